/*
 * Holds a non-blocking flock for as long as the descriptor stays open. The constructor and
 * tryAgain() both go through take(), which keeps a descriptor only when it got the lock.
 */
#include "app/core/InstanceLock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sorabeni {

InstanceLock::InstanceLock(const std::filesystem::path& path) : path_(path) {
    std::error_code ignored; // a folder that cannot be made fails the open below
    std::filesystem::create_directories(path.parent_path(), ignored);
    take();
}

InstanceLock::~InstanceLock() {
    release();
}

InstanceLock::Outcome InstanceLock::tryAgain() {
    // Taking again while the lock is held would overwrite the open descriptor.
    if (outcome_ == Outcome::heldElsewhere) take();
    return outcome_;
}

void InstanceLock::release() {
    if (descriptor_ >= 0) ::close(descriptor_); // releases the lock
    descriptor_ = -1;
}

void InstanceLock::take() {
    // Without O_CLOEXEC, a program started from this one could inherit the descriptor and keep the
    // lock after this process ends.
    descriptor_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor_ < 0) {
        outcome_ = Outcome::unavailable;
        return;
    }
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) == 0) {
        outcome_ = Outcome::acquired;
        return;
    }
    // errno is read before close(), which may change it.
    outcome_ = errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
    ::close(descriptor_);
    descriptor_ = -1;
}

} // namespace sorabeni
