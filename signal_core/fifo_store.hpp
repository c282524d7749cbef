// Named first-in-first-out sample windows that live for the whole process.
// Safe to call from several threads at once; nothing here touches Python.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenlow {

// Appends the samples to the FIFO named fifo_id (created empty on first use), keeps only the
// newest `window` samples when window is not 0, and returns a copy of the FIFO, oldest first.
std::vector<double> fifo_window_buffer(const std::vector<double> &samples, std::uint64_t window,
                                       const std::string &fifo_id);

// Forgets one FIFO; an unknown id is ignored.
void reset_fifo(const std::string &fifo_id);

// Forgets every FIFO.
void reset_all_fifos();

} // namespace brenlow
