/*
 * Pins down the numeric behaviour of vector_sum and average through their public functions, down
 * to the last bit in most cases. A table of samples, method name and optional weights is run
 * through average and compared with exact doubles, which also fixes the order of the arithmetic.
 * The separate tests cover what a table row can't: rounded geometric results, the exception for
 * samples that are not positive, empty input and NaN.
 */
#include "signal_core/average.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Samples = std::vector<double>;

// Exact sums matter here, because 0.0 == -0.0 under EXPECT_EQ and a reordered sum may differ only
// by rounding.
TEST(VectorSum, AddsInIndexOrderFromPositiveZero) {
    EXPECT_EQ(brenlow::vector_sum({}), 0.0);
    EXPECT_EQ(brenlow::vector_sum({1, 2, 3.5}), 6.5);
    // 1e16 + 1 rounds back to 1e16, so only strict left-to-right order gives these.
    EXPECT_EQ(brenlow::vector_sum({1e16, 1.0, -1e16}), 0.0);
    EXPECT_EQ(brenlow::vector_sum({1e16, -1e16, 1.0}), 1.0);
    // Adding -0.0 to a start value of +0.0 gives +0.0; starting from the first sample would keep
    // the minus sign, which only signbit can see.
    EXPECT_FALSE(std::signbit(brenlow::vector_sum({-0.0})));
}

// One call and its exact result. A null weights pointer means that none are passed; otherwise it
// must point to something that outlives the table, hence the constants below.
struct Case {
    const char *label;
    Samples samples;
    std::string method;
    const Samples *weights;
    double mean;
    double se;
};

const Samples weights_1_3{1, 3};
const Samples weights_1_minus1{1, -1};
const Samples weights_too_short{1};

// The standard error is the root of the mean squared deviation over n. For {1, 2, 3, 4} that is
// sqrt(1.25 / 4) = 0.559. The harmonic mean of {0, 2} is 2 / (1/2) = 4, with squared deviations 16
// + 4, so sqrt(20 / 2 / 2) = sqrt(5). Weights shape only the mean: (2*1 + 4*3) / 4 = 3.5, then
// sqrt((2.25 + 0.25) / 2 / 2). Unknown names and unusable weights fall back to the arithmetic
// mean.
TEST(Average, MeansAndStandardErrors) {
    const Case cases[] = {
        {"arithmetic", {1, 2, 3, 4}, "arithmetic", nullptr, 2.5, 0.5590169943749475},
        {"arithmetic in capitals", {1, 2, 3, 4}, "ARITHMETIC", nullptr, 2.5, 0.5590169943749475},
        {"arithmetic capital initial", {1, 2, 3, 4}, "Arithmetic", nullptr, 2.5, 0.5590169943749475},
        {"unknown name", {1, 2, 3, 4}, "median", nullptr, 2.5, 0.5590169943749475},
        {"empty name", {1, 2, 3, 4}, "", nullptr, 2.5, 0.5590169943749475},
        {"leading blank", {0, 2}, " harmonic", nullptr, 1.0, std::sqrt(0.5)},
        {"trailing blank", {0, 2}, "harmonic ", nullptr, 1.0, std::sqrt(0.5)},
        {"byte above 127", {0, 2}, "harmonic\xC9", nullptr, 1.0, std::sqrt(0.5)},
        {"only a high byte", {0, 2}, "\xFF", nullptr, 1.0, std::sqrt(0.5)},
        {"single sample", {7.25}, "arithmetic", nullptr, 7.25, 0.0},
        {"harmonic skips zero, counts it in n", {0, 2}, "harmonic", nullptr, 4.0, std::sqrt(5.0)},
        {"harmonic capital initial", {0, 2}, "Harmonic", nullptr, 4.0, std::sqrt(5.0)},
        {"harmonic all zero", {0, 0}, "harmonic", nullptr, 0.0, 0.0},
        {"harmonic negative zero skipped", {-0.0, 2}, "harmonic", nullptr, 4.0, std::sqrt(5.0)},
        {"harmonic reciprocals cancel", {1, -1}, "harmonic", nullptr, 0.0, std::sqrt(0.5)},
        {"weighted", {2, 4}, "weighted", &weights_1_3, 3.5, std::sqrt(2.5 / 2 / 2)},
        {"weighted in capitals", {2, 4}, "WEIGHTED", &weights_1_3, 3.5, std::sqrt(2.5 / 2 / 2)},
        {"weights summing to zero", {2, 4}, "weighted", &weights_1_minus1, 0.0, std::sqrt(5.0)},
        {"weights of another length", {2, 4}, "weighted", &weights_too_short, 3.0, std::sqrt(0.5)},
        {"weighted without weights", {2, 4}, "weighted", nullptr, 3.0, std::sqrt(0.5)},
        {"weights ignored for other methods", {2, 4}, "arithmetic", &weights_1_3, 3.0, std::sqrt(0.5)},
    };
    for (const Case &c : cases) {
        const auto [mean, se] = brenlow::average(c.samples, c.method, c.weights);
        EXPECT_EQ(mean, c.mean) << c.label;
        EXPECT_EQ(se, c.se) << c.label;
    }
}

TEST(Average, GeometricMean) {
    const auto [mean, se] = brenlow::average({1, 2, 4}, "Geometric", nullptr);
    // The cube root of 8 is 2, and the squared deviations 1 + 0 + 4 give 5 / 3 / 3; both are
    // compared with a tolerance for rounding.
    EXPECT_DOUBLE_EQ(mean, 2.0);
    EXPECT_NEAR(se, std::sqrt(5.0 / 3 / 3), 1e-15);
}

TEST(Average, GeometricRefusesSamplesThatAreNotPositive) {
    // Zero, negative zero and a tiny negative value each have to be refused, wherever they stand
    // in the list.
    for (const Samples &samples : {Samples{1, 2, 0}, Samples{1, 2, -0.0}, Samples{-3, 2, 4}, Samples{1, 4, -1e-300}}) {
        try {
            brenlow::average(samples, "geometric", nullptr);
            ADD_FAILURE() << "no exception for a sample <= 0";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "geometric mean is only defined for positive values");
        }
    }
}

TEST(Average, NoSamplesGiveZerosForEveryMethod) {
    for (const char *method : {"arithmetic", "harmonic", "geometric", "GEOMETRIC", "weighted", ""}) {
        // The weights stay at length two while there are no samples, so emptiness has to win over
        // the length mismatch and over the geometric check.
        const auto result = brenlow::average({}, method, &weights_1_3);
        EXPECT_EQ(result, (std::pair<double, double>{0.0, 0.0})) << method;
    }
}

// NaN <= 0 is false, so the geometric method must return NaN here and not throw.
TEST(Average, NanSamplesPropagate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const char *method : {"arithmetic", "harmonic", "geometric"}) {
        const auto [mean, se] = brenlow::average({nan, 1.0}, method, nullptr);
        EXPECT_TRUE(std::isnan(mean)) << method;
        EXPECT_TRUE(std::isnan(se)) << method;
    }
}

} // namespace
