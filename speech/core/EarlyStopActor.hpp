#pragma once

// Stop flags, one per decoding window: the pipeline sets a window's flag to ask a running decode
// to end early, and the decoder removes the entry when the window is done. Operations run one at
// a time, so set/get/remove on one window take effect in the order they arrive. Thread-safe.

#include "platform/system/Uuid.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace quorincore {

class EarlyStopActor {
public:
    EarlyStopActor() = default;

    // Stores the flag for the window, inserting or overwriting.
    void set(bool shouldStop, const platform::system::Uuid& windowId);

    // The stored flag, or false when the window has no entry.
    [[nodiscard]] bool get(const platform::system::Uuid& windowId) const;

    // Removes the window's entry and returns its flag; nullopt when there was no entry.
    std::optional<bool> remove(const platform::system::Uuid& windowId);

private:
    mutable std::mutex mutex_;
    std::unordered_map<platform::system::Uuid, bool> shouldStop_; // guarded by mutex_
};

} // namespace quorincore
