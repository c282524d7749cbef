#include "tools/virtual_ph_meter/ph_simulation.hpp"

namespace virtual_ph_meter {

PhSimulation::PhSimulation(std::optional<double> fixed_ph, std::optional<double> fixed_temperature)
    : fixed_ph_(fixed_ph), fixed_temperature_(fixed_temperature), random_(std::random_device{}()) {}

double PhSimulation::advance(Drift &drift) {
    std::normal_distribution<double> walk(0.0, drift.step_sd);
    std::normal_distribution<double> noise(0.0, drift.noise_sd);
    drift.offset += -drift.reversion * drift.offset + walk(random_);
    return drift.centre + drift.offset + noise(random_);
}

Reading PhSimulation::step() {
    const double ph = advance(ph_);
    const double temperature = advance(temperature_);
    return {fixed_ph_.value_or(ph), fixed_temperature_.value_or(temperature)};
}

} // namespace virtual_ph_meter
