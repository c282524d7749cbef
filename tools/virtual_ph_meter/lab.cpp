/*
 * Builds the list of simulated meters from the options, deriving each meter's object name and
 * variable ids from its number.
 */
#include "tools/virtual_ph_meter/lab.hpp"

#include <cstdio>

namespace virtual_ph_meter {

std::string meter_object(int meter) {
    // Fits any int: 14 letters, at most 11 characters of number and the final NUL.
    char name[32];
    std::snprintf(name, sizeof name, "VirtualPhMeter%02d", meter);
    return name;
}

std::vector<LabMeter> make_lab(const Options &options) {
    std::vector<LabMeter> lab;
    lab.reserve(static_cast<std::size_t>(options.meters));
    // Numbers start at 1, so a drift_out of 0 matches no meter.
    for (int meter = 1; meter <= options.meters; ++meter) {
        const std::string object = meter_object(meter);
        lab.push_back({object, object + ".pH", object + ".temperature",
                       PhSimulation(meter, options.drift_out == meter, options.fixed_ph, options.fixed_temperature)});
    }
    return lab;
}

} // namespace virtual_ph_meter
