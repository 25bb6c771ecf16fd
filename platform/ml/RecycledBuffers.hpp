#pragma once

// The storage the kernels keep for reuse once results free it: every run of a model gets its
// large results back without a page fault per page (see recycledBuffer). It is process-wide and
// stays with the sizes of the last runs until handed back, so a long batch job that will not run
// again for a while hands it back when it ends.

#include <cstddef>

namespace platform::ml {

// Bytes of freed storage held for reuse (large buffers and small blocks); storage in use by
// tensors is not counted.
[[nodiscard]] std::size_t recycledBytesHeld();
// Hands every freed buffer held for reuse back to the allocator; buffers still in use return
// to the reuse lists as usual when freed. Safe to call at any time from any thread.
void releaseRecycledBuffers() noexcept;
// Bytes the product kernels keep on each thread to pack operands into (no larger than the
// largest product's tiles need): each thread's next product packs into them again, so they are
// not handed back.
[[nodiscard]] std::size_t packedPanelBytesHeld() noexcept;

} // namespace platform::ml
