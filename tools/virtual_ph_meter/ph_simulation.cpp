/*
 * Produces the readings of one simulated meter. The constructor shifts both centres by the meter's
 * number; each step() then moves the two random walks on, drawing from one shared generator, and
 * puts fixed values in place at the end.
 */
#include "tools/virtual_ph_meter/ph_simulation.hpp"

#include <algorithm>

namespace virtual_ph_meter {

namespace {

constexpr double ph_spacing = 0.1;
constexpr double temperature_spacing = 0.5;
constexpr double drift_out_ph = 9.0;
constexpr double drift_out_rise_per_second = 0.1; // from 7 to 9 in about 20 s

// How many spacings meter `meter` sits from the usual centre: 0, +1, -1, +2, -2, ... +4, -4,
// and again from 0 for meter 10.
int centre_shift(int meter) {
    // Meter 4 has slot 3 and distance 2, odd, so +2 (pH centre 7.2); meter 5 has slot 4, so -2
    // (6.8).
    const int slot = (meter - 1) % 9;
    const int distance = (slot + 1) / 2;
    return slot % 2 == 1 ? distance : -distance;
}

} // namespace

PhSimulation::PhSimulation(int meter, bool drifts_out, std::optional<double> fixed_ph,
                           std::optional<double> fixed_temperature)
    : drifts_out_(drifts_out), fixed_ph_(fixed_ph), fixed_temperature_(fixed_temperature),
      random_(std::random_device{}()) {
    ph_.centre += ph_spacing * centre_shift(meter);
    temperature_.centre += temperature_spacing * centre_shift(meter);
}

double PhSimulation::advance(Drift &drift) {
    std::normal_distribution<double> walk(0.0, drift.step_sd);
    std::normal_distribution<double> noise(0.0, drift.noise_sd);
    // The noise below stays out of `offset`, so it never accumulates in the walk.
    drift.offset += -drift.reversion * drift.offset + walk(random_);
    return drift.centre + drift.offset + noise(random_);
}

Reading PhSimulation::step() {
    if (drifts_out_) {
        // Adds 0.05 per step: 40 steps from 7.0 to the cap.
        ph_.centre = std::min(drift_out_ph, ph_.centre + drift_out_rise_per_second * step_seconds);
    }
    const double ph = advance(ph_);
    const double temperature = advance(temperature_);
    return {fixed_ph_.value_or(ph), fixed_temperature_.value_or(temperature)};
}

} // namespace virtual_ph_meter
