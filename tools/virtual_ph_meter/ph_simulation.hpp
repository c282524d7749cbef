// The simulated instrument: a pH drifting slowly around 7 and a temperature around 25 degrees
// Celsius, each a mean-reverting random walk with a little measurement noise on top.
#pragma once

#include <optional>
#include <random>

namespace virtual_ph_meter {

struct Reading {
    double ph;
    double temperature;
};

class PhSimulation {
public:
    // A fixed value replaces the simulated one for that quantity.
    PhSimulation(std::optional<double> fixed_ph, std::optional<double> fixed_temperature);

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

    std::optional<double> fixed_ph_;
    std::optional<double> fixed_temperature_;
    std::mt19937_64 random_;
    Drift ph_{7.0, 0.02, 0.01, 0.003, 0.0};
    Drift temperature_{25.0, 0.02, 0.02, 0.01, 0.0};
};

} // namespace virtual_ph_meter
