/*
 * Exercises the process-wide FIFO store through its three public functions. Since the store has no
 * separate read call, the tests look at a FIFO by appending nothing with window 0, which returns
 * its content unchanged. The cases go from trimming and id comparison to resets, and end with
 * eight threads working on the same store.
 */
#include "signal_core/fifo_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<double>;

// The store outlives each test, so it is emptied on both sides; otherwise samples under a reused
// id such as "default" or "a" would leak into the next test.
class FifoStore : public ::testing::Test {
protected:
    void SetUp() override { brenlow::reset_all_fifos(); }
    void TearDown() override { brenlow::reset_all_fifos(); }
};

TEST_F(FifoStore, TrimsToTheNewestSamplesAndKeepsTheTrim) {
    EXPECT_EQ(brenlow::fifo_window_buffer({1, 2, 3}, 2, "default"), (Samples{2, 3}));
    // A later call without a window keeps what the earlier trim left.
    EXPECT_EQ(brenlow::fifo_window_buffer({4}, 0, "default"), (Samples{2, 3, 4}));
    // A larger window does not bring removed samples back.
    EXPECT_EQ(brenlow::fifo_window_buffer({}, 10, "default"), (Samples{2, 3, 4}));
}

// Covers no window, a window equal to the length, one larger, one smaller, and a FIFO with nothing
// in it.
TEST_F(FifoStore, WindowCases) {
    struct Case {
        Samples first;
        std::uint64_t window;
        Samples expected;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, 0, {1, 2, 3, 4, 5}},
        {{1, 2, 3, 4, 5}, 5, {1, 2, 3, 4, 5}},
        {{1, 2, 3, 4, 5}, 6, {1, 2, 3, 4, 5}},
        {{1, 2, 3, 4, 5}, 1, {5}},
        {{}, 3, {}},
    };
    for (const Case &c : cases) {
        // The cases share the id "w", so each must start from an empty FIFO.
        brenlow::reset_all_fifos();
        EXPECT_EQ(brenlow::fifo_window_buffer(c.first, c.window, "w"), c.expected) << "window " << c.window;
    }
}

TEST_F(FifoStore, IdsAreSeparateAndCompareExactly) {
    brenlow::fifo_window_buffer({1}, 0, "a");
    brenlow::fifo_window_buffer({2}, 0, "");
    // The explicit length 3 keeps the NUL inside the id; built from the bare literal, it would end
    // there and equal "a".
    brenlow::fifo_window_buffer({3}, 0, std::string("a\0b", 3));
    EXPECT_EQ(brenlow::fifo_window_buffer({}, 0, "a"), (Samples{1}));
    EXPECT_EQ(brenlow::fifo_window_buffer({}, 0, ""), (Samples{2}));
    // The empty id is an id of its own and not another spelling of "default".
    EXPECT_EQ(brenlow::fifo_window_buffer({}, 0, "default"), Samples{});
    EXPECT_EQ(brenlow::fifo_window_buffer({}, 0, std::string("a\0b", 3)), (Samples{3}));
}

TEST_F(FifoStore, ResetForgetsOneOrAll) {
    brenlow::fifo_window_buffer({1}, 0, "a");
    brenlow::fifo_window_buffer({2}, 0, "b");
    brenlow::reset_fifo("a");
    brenlow::reset_fifo("never-created");
    EXPECT_EQ(brenlow::fifo_window_buffer({}, 0, "a"), Samples{});
    EXPECT_EQ(brenlow::fifo_window_buffer({}, 0, "b"), (Samples{2}));
    brenlow::reset_all_fifos();
    EXPECT_EQ(brenlow::fifo_window_buffer({}, 0, "b"), Samples{});
}

// Several threads append to shared and private FIFOs at once: nothing may be lost, torn or
// reordered within one thread's contributions.
TEST_F(FifoStore, ManyThreadsAtOnce) {
    constexpr int threads = 8;
    constexpr int calls = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        workers.emplace_back([t] {
            const std::string own = "own-" + std::to_string(t);
            for (int i = 0; i < calls; ++i) {
                brenlow::fifo_window_buffer({static_cast<double>(t), static_cast<double>(i)}, 0, "shared");
                brenlow::fifo_window_buffer({static_cast<double>(i)}, 16, own);
                // Resets at 0, 97, 194 and so on mix erasing with other threads' appends to the
                // same FIFO.
                if (i % 97 == 0) {
                    brenlow::reset_fifo("scratch");
                }
                brenlow::fifo_window_buffer({1.0}, 3, "scratch");
            }
        });
    }
    // All appends must be finished before the totals are read.
    for (auto &worker : workers) {
        worker.join();
    }

    const Samples shared = brenlow::fifo_window_buffer({}, 0, "shared");
    // 8 threads * 2000 calls * 2 samples = 32000. This asserts, since the loop below reads in
    // pairs and would run past the end of an odd-sized list.
    ASSERT_EQ(shared.size(), static_cast<size_t>(threads * calls * 2));
    // The next call number expected from each thread. Threads may interleave freely, but each
    // one's numbers must rise 0, 1, 2 without a gap.
    std::vector<int> next(threads, 0);
    for (size_t k = 0; k < shared.size(); k += 2) {
        const int t = static_cast<int>(shared[k]);
        // Checked before t is used as an index into next.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(shared[k + 1], next[t]++) << "thread " << t; // each call's pair stays whole, in order
    }
    // A window of 16 over the values 0 to 1999 leaves 1984 to 1999.
    for (int t = 0; t < threads; ++t) {
        Samples expected;
        for (int i = calls - 16; i < calls; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(brenlow::fifo_window_buffer({}, 0, "own-" + std::to_string(t)), expected);
    }
    // Each append trims to 3, however the resets fall between them.
    EXPECT_LE(brenlow::fifo_window_buffer({}, 0, "scratch").size(), 3u);
}

} // namespace
