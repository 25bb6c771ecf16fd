/*
 * Checks the queue by feeding it counting numbers, so that each popped value shows its own
 * position in the stream. The cases cover single pops, the bulk pop, and many small appends that
 * force consumed floats to be erased.
 */
#include "audio/diarization/streaming/StreamingChunkQueue.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace corvandeli {
namespace {

std::vector<float> sequence(int64_t count, float from) {
    std::vector<float> v(static_cast<size_t>(count));
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(StreamingChunkQueue, HandsOutOverlappingChunksAfterTheLeftContextZeros) {
    // Chunks of 3 frames of 2 floats, 1 frame of context on the left and 2 on the right.
    StreamingChunkQueue queue(3, 1, 2, 2);
    EXPECT_EQ(queue.paddedChunkFloats(), 12);
    EXPECT_EQ(queue.unreadFloats(), 2);
    EXPECT_FALSE(queue.popNextChunk().has_value());
    // The 2 context zeros plus 9 floats make 11, one short of a padded chunk.
    queue.append(sequence(9, 1));
    EXPECT_FALSE(queue.hasChunk());
    queue.append(sequence(7, 10)); // 18 unread floats
    EXPECT_EQ(queue.readyChunks(), 2);
    auto chunk = queue.popNextChunk();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(*chunk, (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(queue.unreadFloats(), 12);
    chunk = queue.popNextChunk();
    ASSERT_TRUE(chunk.has_value());
    // The first pop advanced 6 floats, two zeros and 1 to 4, so this chunk starts at 5 and its 12
    // floats end at 16.
    EXPECT_EQ(chunk->front(), 5.0f);
    EXPECT_EQ(chunk->back(), 16.0f);
    EXPECT_FALSE(queue.popNextChunk().has_value());
}

TEST(StreamingChunkQueue, PopAllTakesEveryWholeChunkWithOneContext) {
    StreamingChunkQueue queue(4, 2, 1, 1);
    queue.append(sequence(13, 1)); // 15 unread: 3 whole chunks of 4 plus 3 of context
    EXPECT_EQ(queue.readyChunks(), 3);
    const auto run = queue.popAllChunks();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(*run, (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(queue.unreadFloats(), 3);
    EXPECT_FALSE(queue.popAllChunks().has_value());
    queue.append(0.5f, 4);
    // The 3 floats left as context and the 4 new ones make exactly one padded chunk of 7.
    EXPECT_EQ(*queue.popNextChunk(), (std::vector<float>{11, 12, 13, 0.5f, 0.5f, 0.5f, 0.5f}));
}

TEST(StreamingChunkQueue, CompactionAndCopiesKeepTheContent) {
    StreamingChunkQueue queue(2, 1, 1, 1);
    std::vector<float> expected{0};
    std::vector<float> popped;
    for (int i = 0; i < 50; ++i) {
        const auto block = sequence(3, static_cast<float>(3 * i + 1));
        queue.append(block);
        expected.insert(expected.end(), block.begin(), block.end());
        // The copy is taken before the pops, so it still holds the unread count that the check
        // below starts from.
        const StreamingChunkQueue copy = queue;
        while (auto chunk = queue.popNextChunk())
            popped.insert(popped.end(), chunk->begin(), chunk->begin() + 2);
        // Each pop consumes 2 floats and 2 must remain as context: 5 unread allow one pop, 6 allow
        // two.
        EXPECT_EQ(copy.unreadFloats() - queue.unreadFloats(), 2 * ((copy.unreadFloats() - 2) / 2));
    }
    // The first 2 floats of each chunk join up into the original stream, leading zero included.
    // The last 3 of the 151 floats are still unread, so only the popped length is compared.
    popped.resize(std::min(popped.size(), expected.size()));
    EXPECT_EQ(popped, std::vector<float>(expected.begin(), expected.begin() + std::ssize(popped)));
    queue.reset();
    EXPECT_EQ(queue.unreadFloats(), 1);
    EXPECT_FALSE(queue.isEmpty());
    // Without left context nothing is stored at the start, whereas the reset queue above holds one
    // zero.
    EXPECT_TRUE(StreamingChunkQueue(2, 0, 0, 1).isEmpty());
}

} // namespace
} // namespace corvandeli
