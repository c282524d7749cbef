// The ops of _fieldtap, one file each; the module registers them in this order.
#pragma once

#include "frame/module_entry.hpp"

namespace fieldtap {

extern const frame::OpEntry opcua_ph_source_entry;

} // namespace fieldtap
