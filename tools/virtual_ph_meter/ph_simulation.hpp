// The simulated instrument: a pH drifting slowly around 7 and a temperature around 25 degrees
// Celsius, each a mean-reverting random walk with a little measurement noise on top. Meters
// after the first centre a little apart (pH 6.6 to 7.4, 23 to 27 degrees Celsius), so that the
// meters of a lab differ visibly. A meter that drifts out has its pH centre rise steadily to 9.
#pragma once

#include <optional>
#include <random>

namespace virtual_ph_meter {

// Time between two steps of the simulation.
constexpr double step_seconds = 0.5;

struct Reading {
    double ph;
    double temperature;
};

class PhSimulation {
public:
    // `meter` numbers the meter from 1. A fixed value replaces the simulated one for that
    // quantity.
    PhSimulation(int meter, bool drifts_out, std::optional<double> fixed_ph,
                 std::optional<double> fixed_temperature);

    // Advances the simulation by one step and returns the new reading.
    Reading step();

private:
    struct Drift {
        double centre;
        double reversion; // share of the offset pulled back to the centre per step
        double step_sd;   // standard deviation of the walk's step
        double noise_sd;  // standard deviation of the measurement noise
        double offset;
    };
    double advance(Drift &drift);

    bool drifts_out_;
    std::optional<double> fixed_ph_;
    std::optional<double> fixed_temperature_;
    std::mt19937_64 random_;
    Drift ph_{7.0, 0.02, 0.01, 0.003, 0.0};
    Drift temperature_{25.0, 0.02, 0.02, 0.01, 0.0};
};

} // namespace virtual_ph_meter
