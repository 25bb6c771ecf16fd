#include "app/core/InstanceLock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sorabeni {

InstanceLock::InstanceLock(const std::filesystem::path& path) {
    std::error_code ignored; // a folder that cannot be made fails the open below
    std::filesystem::create_directories(path.parent_path(), ignored);
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor_ < 0) return;
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) == 0) {
        outcome_ = Outcome::acquired;
        return;
    }
    outcome_ = errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
    ::close(descriptor_);
    descriptor_ = -1;
}

InstanceLock::~InstanceLock() {
    if (descriptor_ >= 0) ::close(descriptor_); // releases the lock
}

} // namespace sorabeni
