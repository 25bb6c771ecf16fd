/*
 * Reads and writes whole files through POSIX calls, turning each failure into a std::system_error
 * that names the path. A small owner closes the descriptor on every way out, including exceptions.
 * Both loops retry interrupted calls and accept partial transfers.
 */
#include "platform/testing/FileContent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::testing {
namespace {

// Sole owner of a descriptor. Copying is disabled because two owners would close the same number
// twice. A negative value means there is nothing to close.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes now, so that a failure to flush is reported; returns the errno or 0.
    int close() noexcept {
        const int result = ::close(fd_);
        // Cleared even when closing failed, so the destructor does not try again on a number that
        // may already be reused.
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

[[noreturn]] void fail(int error, const char* operation, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(),
                            std::string("cannot ") + operation + " \"" + path.string() + "\"");
}

} // namespace

std::string readFileBytes(const std::filesystem::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) fail(errno, "read", path);
    std::string content;
    char buffer[65'536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got == 0) return content;
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno, "read", path); // a folder fails here, with EISDIR
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

void writeFileBytes(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) fail(error.value(), "make the folder of", path);
    }
    // The old content is gone as soon as this succeeds, so a later failure leaves a partial file.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) fail(errno, "write", path);
    while (!content.empty()) {
        const ssize_t written = ::write(file.get(), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(errno, "write", path);
        }
        // write() may take fewer bytes than offered; the next turn continues with the rest. Empty
        // content skips the loop and leaves an empty file.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (const int error = file.close()) fail(error, "write", path);
}

} // namespace platform::testing
