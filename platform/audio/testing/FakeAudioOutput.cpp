/*
 * Passes zeroed blocks to the stored render function on the thread that calls advance, and appends
 * the results to one record that start and stop leave intact. One non-recursive mutex covers
 * function and record, so a render function that calls back into this object would deadlock.
 */
#include "platform/audio/testing/FakeAudioOutput.hpp"

#include <algorithm>

namespace platform::audio {

void FakeAudioOutput::start(Render render) {
    std::scoped_lock lock(mutex_);
    render_ = std::move(render);
}

void FakeAudioOutput::stop() {
    std::scoped_lock lock(mutex_);
    render_ = nullptr;
}

bool FakeAudioOutput::isStarted() const {
    std::scoped_lock lock(mutex_);
    return static_cast<bool>(render_);
}

int64_t FakeAudioOutput::advance(int64_t frames, int64_t blockFrames) {
    // The render function runs under the lock, like a device callback that stop() waits for.
    std::scoped_lock lock(mutex_);
    if (!render_ || frames <= 0) return 0;
    std::vector<float> block;
    for (int64_t done = 0; done < frames;) {
        const int64_t count = std::min(blockFrames, frames - done);
        // Zeroed again each round, so samples the function leaves untouched are silent instead of
        // repeating the last block.
        block.assign(static_cast<std::size_t>(count), 0.0f);
        render_(block);
        rendered_.insert(rendered_.end(), block.begin(), block.end());
        done += count;
    }
    return frames;
}

std::vector<float> FakeAudioOutput::rendered() const {
    std::scoped_lock lock(mutex_);
    return rendered_;
}

} // namespace platform::audio
