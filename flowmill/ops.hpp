// The ops of _flowmill, one file each; the module registers them in this order.
#pragma once

#include "frame/module_entry.hpp"

namespace flowmill {

extern const frame::OpEntry fifo_window_buffer_entry;
extern const frame::OpEntry average_entry;
extern const frame::OpEntry csv_sink_entry;

} // namespace flowmill
