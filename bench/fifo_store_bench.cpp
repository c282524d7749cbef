// Speed of the FIFO store: one call appends a chunk to a named FIFO and trims it to the window.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "signal_core/fifo_store.hpp"

namespace {

// Steady state of a measurement pipeline: a full window, one new chunk per call.
void BM_FifoWindowBuffer(benchmark::State &state) {
    const auto window = static_cast<std::uint64_t>(state.range(0));
    const std::vector<double> chunk(static_cast<size_t>(state.range(1)), 7.0);
    brenlow::reset_all_fifos();
    brenlow::fifo_window_buffer(std::vector<double>(window, 7.0), window, "bench");
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenlow::fifo_window_buffer(chunk, window, "bench"));
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_FifoWindowBuffer)->Args({60, 1})->Args({1000, 1})->Args({1000, 100})->Args({100000, 1000});

// Many FIFOs in the store: the lookup cost of one id among many.
void BM_FifoManyIds(benchmark::State &state) {
    brenlow::reset_all_fifos();
    std::vector<std::string> ids;
    for (int i = 0; i < state.range(0); ++i) {
        ids.push_back("sensor-" + std::to_string(i));
        brenlow::fifo_window_buffer({1.0}, 8, ids.back());
    }
    const std::vector<double> chunk{7.0};
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenlow::fifo_window_buffer(chunk, 8, ids[next]));
        next = (next + 1) % ids.size();
    }
}
BENCHMARK(BM_FifoManyIds)->Arg(10)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
