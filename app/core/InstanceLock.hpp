#pragma once

// The lock that makes a process the one running instance of the program for a data folder. A
// second instance would take the first one's recording, still being written, for one left by a
// crash and finish it under it.

#include <filesystem>

namespace sorabeni {

class InstanceLock {
public:
    enum class Outcome {
        acquired,      // this process holds the lock
        heldElsewhere, // another running instance holds it
        unavailable,   // the lock file cannot be made (for instance a read-only folder)
    };

    // Locks the file at `path`, making it and its folder when missing. The system releases the
    // lock when its holder ends, however it ends, so a crash leaves nothing in the way.
    explicit InstanceLock(const std::filesystem::path& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    [[nodiscard]] Outcome outcome() const { return outcome_; }

    // For a lock held elsewhere: takes it now if its holder has ended meanwhile. Returns the new
    // outcome.
    Outcome tryAgain();
    // Lets the lock go before the object ends, so that what has to follow the release (telling
    // the launches that wait for this end) can.
    void release();

private:
    void take();

    std::filesystem::path path_;
    int descriptor_ = -1;
    Outcome outcome_ = Outcome::unavailable;
};

} // namespace sorabeni
