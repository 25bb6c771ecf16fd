#include "audio/asr/streaming/SlidingWindowSchedule.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace corvandeli {
namespace {

struct Cut {
    int64_t start;
    int64_t end;
    bool isLast;
    int64_t received;
    bool operator==(const Cut&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Cut& c) {
    return out << "[" << c.start << "," << c.end << (c.isLast ? " last" : "") << " of " << c.received << "]";
}

// Feeds samples 0, 1, 2, ... in blocks and records the windows, checking each holds exactly the
// samples of its absolute range.
std::vector<Cut> run(SlidingWindowSamples sizes, int64_t total, int64_t block) {
    SlidingWindowSchedule schedule(sizes);
    std::vector<Cut> cuts;
    const auto record = [&](const std::vector<SlidingWindowSchedule::Window>& windows) {
        for (const auto& w : windows) {
            const int64_t end = w.start + std::ssize(w.samples);
            for (int64_t i = 0; i < std::ssize(w.samples); ++i)
                EXPECT_EQ(w.samples[static_cast<std::size_t>(i)], static_cast<float>(w.start + i));
            cuts.push_back({w.start, end, w.isLast, w.receivedSamples});
        }
    };
    for (int64_t at = 0; at < total; at += block) {
        std::vector<float> samples(static_cast<std::size_t>(std::min(block, total - at)));
        std::iota(samples.begin(), samples.end(), static_cast<float>(at));
        record(schedule.append(samples));
        // The buffer holds no more than one window and one block.
        EXPECT_LE(schedule.bufferedSamples(), sizes.left + sizes.chunk + sizes.right + block);
    }
    record(schedule.drainTail());
    return cuts;
}

TEST(SlidingWindowSchedule, WindowsAdvanceByTheChunkAndOverlapByTheContext) {
    struct Row {
        SlidingWindowSamples sizes;
        int64_t total;
        int64_t block;
        std::vector<Cut> expected;
    };
    const SlidingWindowSamples s{4, 2, 1, 2};
    const std::vector<Row> rows{
        // Shorter than chunk + right: one tail window with no right context.
        {s, 3, 3, {{0, 3, true, 3}}},
        {s, 0, 1, {}},
        {s, 13, 5, {{0, 5, false, 5}, {2, 9, false, 10}, {6, 13, false, 13}, {10, 13, true, 13}}},
        // The same audio in blocks of one sample: the same windows, cut as soon as complete.
        {s, 13, 1, {{0, 5, false, 5}, {2, 9, false, 9}, {6, 13, false, 13}, {10, 13, true, 13}}},
        // The tail is cut into chunks; only the window reaching the end is the last.
        {{4, 2, 0, 2}, 11, 11, {{0, 4, false, 11}, {2, 8, false, 11}, {6, 11, true, 11}}},
        {{3, 0, 0, 0}, 7, 7, {{0, 3, false, 7}, {3, 6, false, 7}, {6, 7, true, 7}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(run(row.sizes, row.total, row.block), row.expected) << row.total << "/" << row.block;
    }
}

TEST(SlidingWindowSchedule, TrimsToTheNextLeftContextAndResets) {
    SlidingWindowSchedule schedule({4, 2, 1, 2});
    std::vector<float> samples(12, 1.0F);
    EXPECT_EQ(schedule.append(samples).size(), 2U);
    EXPECT_EQ(schedule.nextWindowCenterStart(), 8);
    EXPECT_EQ(schedule.bufferStartIndex(), 6);
    EXPECT_EQ(schedule.bufferEnd(), 12);

    schedule.reset();
    EXPECT_EQ(schedule.bufferEnd(), 0);
    const auto windows = schedule.append(samples);
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.front().start, 0); // starts again with no left context
}

} // namespace
} // namespace corvandeli
