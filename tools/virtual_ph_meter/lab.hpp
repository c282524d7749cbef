// The meters one server serves: objects VirtualPhMeter01 to VirtualPhMeterNN, each with its
// variables "<object>.pH" and "<object>.temperature" and its own simulation.
#pragma once

#include <string>
#include <vector>

#include "tools/virtual_ph_meter/options.hpp"
#include "tools/virtual_ph_meter/ph_simulation.hpp"

namespace virtual_ph_meter {

struct LabMeter {
    std::string object;
    std::string ph_id;
    std::string temperature_id;
    PhSimulation simulation;
};

// "VirtualPhMeter07" for meter 7.
std::string meter_object(int meter);

std::vector<LabMeter> make_lab(const Options &options);

} // namespace virtual_ph_meter
