#include "signal_core/average.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>

// Every sum runs in index order from +0.0 and every product is rounded on its own, so results
// are reproducible to the last bit; the library is built with -ffp-contract=off for that.

namespace brenlow {
namespace {

std::string lowered(std::string name) {
    for (char &c : name) {
        // Through unsigned char: a byte above 127 must not reach tolower as a negative value.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

double weighted_mean(const std::vector<double> &samples, const std::vector<double> &weights) {
    const double weight_sum = vector_sum(weights);
    if (weight_sum == 0.0) {
        return 0.0;
    }
    double total = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        total += samples[i] * weights[i];
    }
    return total / weight_sum;
}

// Zero samples are left out of the reciprocal sum but still count in n.
double harmonic_mean(const std::vector<double> &samples, double n) {
    double reciprocal_sum = 0.0;
    for (const double x : samples) {
        if (x != 0.0) {
            reciprocal_sum += 1.0 / x;
        }
    }
    return reciprocal_sum == 0.0 ? 0.0 : n / reciprocal_sum;
}

double geometric_mean(const std::vector<double> &samples, double n) {
    double log_sum = 0.0;
    for (const double x : samples) {
        if (x <= 0.0) {
            throw std::invalid_argument("geometric mean is only defined for positive values");
        }
        log_sum += std::log(x);
    }
    return std::exp(log_sum / n);
}

} // namespace

double vector_sum(const std::vector<double> &samples) {
    double sum = 0.0;
    for (const double x : samples) {
        sum += x;
    }
    return sum;
}

std::pair<double, double> average(const std::vector<double> &samples, const std::string &method,
                                  const std::vector<double> *weights) {
    if (samples.empty()) {
        return {0.0, 0.0};
    }
    const std::string name = lowered(method);
    const double n = static_cast<double>(static_cast<std::uint64_t>(samples.size()));

    double mean;
    if (name == "weighted" && weights != nullptr && weights->size() == samples.size()) {
        mean = weighted_mean(samples, *weights);
    } else if (name == "harmonic") {
        mean = harmonic_mean(samples, n);
    } else if (name == "geometric") {
        mean = geometric_mean(samples, n);
    } else {
        mean = vector_sum(samples) / n;
    }

    double squares = 0.0;
    for (const double x : samples) {
        const double deviation = x - mean;
        squares += deviation * deviation;
    }
    return {mean, std::sqrt(squares / n / n)};
}

} // namespace brenlow
