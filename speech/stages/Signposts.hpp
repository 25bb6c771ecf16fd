#pragma once

// Signpost intervals around the timed stages of the speech package, for performance tools:
//
//   auto interval = beginSignpostInterval("EncodeAudio", audioEncodingSignposter());
//   ... encode ...
//   endSignpostInterval("EncodeAudio", interval, audioEncodingSignposter());

#include "platform/system/Signpost.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace velonskrit {

// Marks intervals of work for performance tools through the platform's signposter (debug lines
// on the system log), only while signposts are enabled: off unless SORABENI_SIGNPOSTS is set to a
// non-empty value other than "0" when the signposter is made. Thread-safe.
class OSSignposter {
public:
    OSSignposter(std::string subsystem, std::string category);

    [[nodiscard]] bool isEnabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
    void setEnabled(bool enabled) noexcept { enabled_.store(enabled, std::memory_order_relaxed); }
    [[nodiscard]] uint64_t makeSignpostID() const noexcept { return signposter_.makeSignpostID(); }
    // "begin <name> id=<id>" / "end <name> id=<id>", then " <message>" when there is one.
    void emitBegin(std::string_view name, uint64_t id, std::string_view message) const;
    void emitEnd(std::string_view name, uint64_t id, std::string_view message) const;

private:
    platform::system::Signposter signposter_;
    std::atomic<bool> enabled_;
};

struct OSSignpostIntervalState {
    uint64_t signpostID = 0;
    bool isOpen = true;
};

// Process-wide, made on first use; subsystem "com.quorin.velonskrit".
[[nodiscard]] OSSignposter& audioEncodingSignposter();
[[nodiscard]] OSSignposter& featureExtractorSignposter();
[[nodiscard]] OSSignposter& transcribeTaskSignposter();

[[nodiscard]] OSSignpostIntervalState beginSignpostInterval(std::string_view name, OSSignposter& signposter);
// Closes the interval; ending it a second time marks the end with "[Error] Interval already ended".
void endSignpostInterval(std::string_view name, OSSignpostIntervalState& interval, OSSignposter& signposter);

// Ends the interval when it goes out of scope, so that failures end it too.
class ScopedSignpostInterval {
public:
    ScopedSignpostInterval(std::string_view name, OSSignposter& signposter)
        : name_(name), signposter_(signposter), state_(beginSignpostInterval(name, signposter)) {}
    ~ScopedSignpostInterval() { endSignpostInterval(name_, state_, signposter_); }
    ScopedSignpostInterval(const ScopedSignpostInterval&) = delete;
    ScopedSignpostInterval& operator=(const ScopedSignpostInterval&) = delete;

private:
    std::string_view name_;
    OSSignposter& signposter_;
    OSSignpostIntervalState state_;
};

} // namespace velonskrit
