#include "platform/ml/RecycledBuffers.hpp"

#include "platform/ml/KernelSupport.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace platform::ml {
namespace {

// Both reuse lists: a large buffer and a small block.
constexpr std::size_t kLarge = std::size_t{3} << 20;
constexpr std::size_t kSmall = 4096;

TEST(RecycledBuffersTest, ReleaseHandsBackFreedStorageAndKeepsWhatIsInUse) {
    releaseRecycledBuffers();
    ASSERT_EQ(recycledBytesHeld(), 0u);

    // Freed storage is held for reuse until released.
    recycledBuffer(kLarge).reset();
    recycledBuffer(kSmall).reset();
    EXPECT_EQ(recycledBytesHeld(), kLarge + kSmall);
    releaseRecycledBuffers();
    EXPECT_EQ(recycledBytesHeld(), 0u);

    // Storage in use during a release is neither counted nor handed back: it stays usable, and
    // comes back to the lists when freed.
    auto large = recycledBuffer(kLarge);
    auto small = recycledBuffer(kSmall);
    releaseRecycledBuffers();
    std::memset(large.get(), 1, kLarge);
    std::memset(small.get(), 1, kSmall);
    EXPECT_EQ(recycledBytesHeld(), 0u);
    large.reset();
    small.reset();
    EXPECT_EQ(recycledBytesHeld(), kLarge + kSmall);
}

} // namespace
} // namespace platform::ml
