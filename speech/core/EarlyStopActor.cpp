/*
 * Keeps one boolean per window id in a map, each operation holding the same mutex for its whole
 * length.
 */
#include "speech/core/EarlyStopActor.hpp"

namespace quorincore {

void EarlyStopActor::set(bool shouldStop, const platform::system::Uuid& windowId) {
    const std::scoped_lock lock(mutex_);
    shouldStop_[windowId] = shouldStop;
}

bool EarlyStopActor::get(const platform::system::Uuid& windowId) const {
    const std::scoped_lock lock(mutex_);
    // Uses find because operator[] would insert an entry and cannot be called on a const map.
    const auto found = shouldStop_.find(windowId);
    return found != shouldStop_.end() && found->second;
}

std::optional<bool> EarlyStopActor::remove(const platform::system::Uuid& windowId) {
    const std::scoped_lock lock(mutex_);
    const auto found = shouldStop_.find(windowId);
    if (found == shouldStop_.end()) return std::nullopt;
    // Copied out first, because erase invalidates the iterator.
    const bool flag = found->second;
    shouldStop_.erase(found);
    return flag;
}

} // namespace quorincore
