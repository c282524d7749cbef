/*
 * Keeps named sample buffers in one process-wide map. Appending and resetting take the same mutex,
 * so concurrent calls run one after another.
 */
#include "signal_core/fifo_store.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace brenlow {
namespace {

std::unordered_map<std::string, std::vector<double>> g_fifo_store;
std::mutex g_mutex;

} // namespace

std::vector<double> fifo_window_buffer(const std::vector<double> &samples, std::uint64_t window,
                                       const std::string &fifo_id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<double> &fifo = g_fifo_store[fifo_id];
    fifo.insert(fifo.end(), samples.begin(), samples.end());
    if (window != 0 && fifo.size() > window) {
        // With 5 samples and a window of 3, excess is 2: the newest three move to the front and
        // the resize drops the rest.
        const auto excess = static_cast<std::ptrdiff_t>(fifo.size() - window);
        std::move(fifo.begin() + excess, fifo.end(), fifo.begin());
        fifo.resize(window);
    }
    // Copied while the lock is still held.
    return fifo;
}

void reset_fifo(const std::string &fifo_id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fifo_store.erase(fifo_id);
}

void reset_all_fifos() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fifo_store.clear();
}

} // namespace brenlow
