#include "platform/system/Files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/SecureRandom.hpp"

namespace platform::system {

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Owns one file descriptor; closing reports its error only where callers ask (close()).
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes now and returns the error of close(), which may be a delayed write error.
    std::error_code close() noexcept {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) return lastError();
        return {};
    }

private:
    int fd_;
};

FileDescriptor openFile(const std::string& operation, const std::filesystem::path& path, int flags,
                        mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError(operation, path, lastError());
    return FileDescriptor(fd);
}

void writeAll(const std::string& operation, const std::filesystem::path& path, int fd,
              std::span<const std::byte> data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FileError(operation, path, lastError());
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
}

std::span<const std::byte> asBytes(std::string_view text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// An environment variable when set to an absolute path; relative values are ignored, as the
// XDG base-directory rules ask.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// "/home/u/", "/home/./u" and "/home/u" name one folder; code that compares paths with the home
// folder, or cuts it from them, must see one spelling.
std::filesystem::path folderSpelling(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return folderSpelling(home);
    // No $HOME (a service, a stripped environment): ask the password database.
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 16384));
    passwd entry{};
    passwd* found = nullptr;
    const int result = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (result != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        throw FileError("find the home folder", {},
                        std::error_code(result != 0 ? result : ENOENT, std::generic_category()));
    }
    return folderSpelling(found->pw_dir);
}

std::filesystem::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
    if (auto path = absoluteFromEnvironment(variable)) return *path;
    return homeFolder() / fallbackUnderHome;
}

std::string hexText(std::span<const std::byte> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::byte byte : bytes) {
        text += kDigits[std::to_integer<unsigned>(byte) >> 4];
        text += kDigits[std::to_integer<unsigned>(byte) & 0xF];
    }
    return text;
}

// Flushes the folder holding `path` (its entry) to the disk. File systems that cannot sync a
// folder say EINVAL.
void syncFolder(const std::string& operation, const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    FileDescriptor folderDescriptor = openFile(operation, folder, O_RDONLY | O_DIRECTORY);
    if (::fsync(folderDescriptor.get()) != 0 && errno != EINVAL)
        throw FileError(operation, path, lastError());
}

} // namespace

FileError::FileError(std::string operation, std::filesystem::path path, std::error_code code)
    : std::runtime_error("Could not " + operation + (path.empty() ? "" : " \"" + path.string() + "\"") +
                         ": " + code.message()),
      path_(std::move(path)), code_(code) {}

bool FileError::isNotFound() const noexcept {
    return code_ == std::errc::no_such_file_or_directory;
}

std::filesystem::path standardFolder(StandardFolder folder) {
    switch (folder) {
    case StandardFolder::applicationSupport:
        return xdgFolder("XDG_DATA_HOME", ".local/share");
    case StandardFolder::caches:
        return xdgFolder("XDG_CACHE_HOME", ".cache");
    case StandardFolder::configuration:
        return xdgFolder("XDG_CONFIG_HOME", ".config");
    case StandardFolder::documents:
        return homeFolder() / "Documents";
    case StandardFolder::temporary:
        return absoluteFromEnvironment("TMPDIR").value_or(std::filesystem::path("/tmp"));
    case StandardFolder::home:
        return homeFolder();
    }
    throw std::invalid_argument("unknown standard folder");
}

namespace {

// What an atomic write's temporary name adds to the file's own: the mark, then this many random
// bytes as hex digits.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryRandomBytes = 8;

// Writes `data` to a new file beside `path` with a random hidden name (".<name>.tmp-<16 hex
// digits>"), with the permissions of the file at `path` when there is one, and flushes it to the
// disk. Returns its name. On failure nothing is left, and the FileError names `path`.
std::filesystem::path writeTemporaryBeside(const std::string& operation, const std::filesystem::path& path,
                                           std::span<const std::byte> data) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // A random name, so that two writers of the same file never share a temporary file.
    const std::string suffix =
        std::string(kTemporaryMark) + hexText(secureRandomBytes(kTemporaryRandomBytes));
    // The file's own name is cut (at a character's start) where the temporary name would pass
    // the longest name a folder holds, so that a file whose name is that long can still be written.
    std::string name = path.filename().string();
    if (1 + name.size() + suffix.size() > NAME_MAX) {
        std::size_t keep = NAME_MAX - 1 - suffix.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
    }
    const std::filesystem::path temporary = folder / ("." + name + suffix);

    int fd = -1;
    do {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    // Callers know the file they asked for, not our temporary name: errors name `path`.
    if (fd < 0) throw FileError(operation, path, lastError());
    FileDescriptor file(fd);
    try {
        // Keep the permissions of the file being replaced (a private file stays private).
        struct stat existing {};
        if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
            ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
            throw FileError(operation, path, lastError());
        }
        writeAll(operation, path, file.get(), data);
        if (::fsync(file.get()) != 0) throw FileError(operation, path, lastError());
        if (const auto closeError = file.close()) throw FileError(operation, path, closeError);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    return temporary;
}

// Removes the file of that name when it goes, unless kept.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() {
        if (!kept_) ::unlink(path_.c_str());
    }
    void keep() noexcept { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

void renameOver(const std::string& operation, const std::filesystem::path& from,
                const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileError(operation, to, lastError());
}

// Swaps the files of the two names in one step; returns 0, or the errno of the failure.
int exchangeNames(const std::filesystem::path& a, const std::filesystem::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

std::optional<std::string> contentOrNone(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::span<const std::byte> data) {
    const std::string operation = "write";
    const auto temporary = writeTemporaryBeside(operation, path, data);
    RemovedAtEnd removal(temporary);
    renameOver(operation, temporary, path);
    removal.keep();
    // Make the rename itself durable.
    syncFolder(operation, path);
}

bool replaceFileIfUnchanged(const std::filesystem::path& path, std::string_view text,
                            std::string_view expected) {
    const std::string operation = "write";
    const auto temporary = writeTemporaryBeside(operation, path, asBytes(text));
    RemovedAtEnd removal(temporary);
    if (contentOrNone(path) != expected) return false;
    // No lock of ours binds another program, so this check and the replacement cannot be one step:
    // a save can land between them. The exchange hands back whatever it replaced, so such a save
    // is seen, where a rename over it would have unlinked it unseen.
    if (const int error = exchangeNames(temporary, path); error != 0) {
        if (error == ENOENT) return false; // removed since the check
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
            throw FileError(operation, path, {error, std::generic_category()});
        // A file system without the exchange: the check above is as near as it gets.
        renameOver(operation, temporary, path);
        removal.keep();
        syncFolder(operation, path);
        return true;
    }
    std::optional<std::string> replaced = contentOrNone(temporary);
    if (replaced == expected) {
        syncFolder(operation, path);
        return true;
    }
    // A save landed between the check and the exchange: it goes back in place. A save that lands
    // over what was put in place meanwhile is newer still, and goes back in its turn.
    std::optional<std::string> placed(text);
    constexpr int kMaxRounds = 64;
    for (int round = 0;; ++round) {
        const int error = round == kMaxRounds ? 0 : exchangeNames(temporary, path);
        if (error == ENOENT) return false; // the file was removed after that save
        if (round == kMaxRounds || error != 0) {
            // Saves keep landing between two steps, or the exchange failed: the newest save seen
            // takes the place, whatever is there now.
            renameOver(operation, temporary, path);
            removal.keep();
            break;
        }
        std::optional<std::string> out = contentOrNone(temporary);
        if (out == placed) break;
        placed = std::move(replaced);
        replaced = std::move(out);
    }
    syncFolder(operation, path);
    return false;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view text) {
    writeFileAtomically(path, asBytes(text));
}

std::vector<std::filesystem::path> atomicWriteLeftovers(const std::filesystem::path& folder,
                                                        std::string_view targetSuffix) {
    const auto isLeftover = [&](const std::string& name) {
        const auto at = name.rfind(kTemporaryMark);
        if (name.empty() || name.front() != '.' || at == std::string::npos) return false;
        const std::string_view target = std::string_view(name).substr(1, at - 1);
        const std::string_view random = std::string_view(name).substr(at + kTemporaryMark.size());
        return target.ends_with(targetSuffix) && random.size() == 2 * kTemporaryRandomBytes &&
               std::all_of(random.begin(), random.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file(error) && isLeftover(entry.path().filename().string()))
            found.push_back(entry.path());
    return found;
}

void syncToDisk(const std::filesystem::path& path) {
    const std::string operation = "sync";
    FileDescriptor file = openFile(operation, path, O_RDONLY);
    if (::fsync(file.get()) != 0) throw FileError(operation, path, lastError());
    syncFolder(operation, path);
}

void appendToFile(const std::filesystem::path& path, std::string_view text) {
    const std::string operation = "append to";
    FileDescriptor file = openFile(operation, path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) throw FileError(operation, path, lastError());
    try {
        writeAll(operation, path, file.get(), asBytes(text));
    } catch (const FileError&) {
        // A full disk or a size limit can take part of the text: cut it off again, so that the
        // file never ends in half a record that the next append would be glued to.
        static_cast<void>(::ftruncate(file.get(), before.st_size));
        throw;
    }
    if (const auto closeError = file.close()) throw FileError(operation, path, closeError);
}

std::string readFile(const std::filesystem::path& path) {
    const std::string operation = "read";
    FileDescriptor file = openFile(operation, path, O_RDONLY);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw FileError(operation, path, lastError());
    if (S_ISDIR(status.st_mode))
        throw FileError(operation, path, std::make_error_code(std::errc::is_a_directory));

    std::string content;
    // The size is only a hint: files of /proc and /sys report 0, and a file may grow meanwhile.
    content.reserve(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError(operation, path, lastError());
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

RemoveResult removeItem(const std::filesystem::path& path) {
    const std::string operation = "remove";
    // With a final slash a link names the folder it leads to: removing through it would empty
    // that folder and then fail on the link. The link itself is what goes.
    std::filesystem::path entry = path;
    if (!path.has_filename()) {
        std::filesystem::path named = path;
        while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
        struct stat link {};
        if (::lstat(named.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) entry = named;
    }
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) {
        if (errno == ENOENT) return RemoveResult::notFound;
        throw FileError(operation, path, lastError());
    }
    std::error_code error;
    const auto removed = std::filesystem::remove_all(entry, error);
    if (error) throw FileError(operation, path, error);
    // Someone else removed it between the two calls.
    return removed == 0 ? RemoveResult::notFound : RemoveResult::removed;
}

struct MappedFile::Impl {
    std::filesystem::path path;
    void* address = nullptr;
    std::size_t length = 0;  // of the mapping
    std::size_t visible = 0; // of the file

    Impl(std::filesystem::path path, void* address, std::size_t length)
        : path(std::move(path)), address(address), length(length), visible(length) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (address != nullptr) ::munmap(address, length);
    }
};

MappedFile MappedFile::open(const std::filesystem::path& path, Pages pages) {
    const FileDescriptor file = openFile("map", path, O_RDONLY);
    return fromDescriptor(file.get(), path, pages);
}

MappedFile MappedFile::fromDescriptor(int descriptor, const std::filesystem::path& path, Pages pages) {
    const std::string operation = "map";
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throw FileError(operation, path, lastError());
    if (S_ISDIR(status.st_mode))
        throw FileError(operation, path, std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(status.st_mode))
        throw FileError(operation, path, std::make_error_code(std::errc::no_such_device));

    const auto length = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of zero; an empty file is simply an empty view.
    if (length == 0) return MappedFile(std::make_unique<Impl>(path, nullptr, 0));
    // A file shorter than one large page gains nothing from a copy: it is mapped as it lies.
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    if (pages == Pages::large && length >= kLargePage) {
        // The file's bytes in private memory the kernel may back with large pages: a stream over
        // hundreds of megabytes then misses the address translation caches far less often.
        const std::size_t rounded = (length + kLargePage - 1) / kLargePage * kLargePage;
        // Mapped with room to start on a large page's edge; what lies outside is given back.
        void* reserved =
            ::mmap(nullptr, rounded + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (reserved == MAP_FAILED) throw FileError(operation, path, lastError());
        const auto start = reinterpret_cast<std::uintptr_t>(reserved);
        const std::uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
        if (aligned > start) ::munmap(reserved, aligned - start);
        if (const std::size_t tail = start + rounded + kLargePage - (aligned + rounded); tail > 0)
            ::munmap(reinterpret_cast<void*>(aligned + rounded), tail);
        void* memory = reinterpret_cast<void*>(aligned);
        auto impl = std::make_unique<Impl>(path, memory, rounded);
        (void)::madvise(memory, rounded, MADV_HUGEPAGE); // a hint: without it, ordinary pages
        auto* to = static_cast<char*>(memory);
        for (std::size_t done = 0; done < length;) {
            const ::ssize_t n = ::pread(descriptor, to + done, length - done, static_cast<::off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw FileError(operation, path, lastError());
            if (n == 0) throw FileError(operation, path, std::make_error_code(std::errc::io_error)); // shrank
            done += static_cast<std::size_t>(n);
        }
        if (::mprotect(memory, rounded, PROT_READ) != 0) throw FileError(operation, path, lastError());
        impl->visible = length;
        return MappedFile(std::move(impl));
    }
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (address == MAP_FAILED) throw FileError(operation, path, lastError());
    // The mapping outlives the descriptor.
    return MappedFile(std::make_unique<Impl>(path, address, length));
}

MappedFile::MappedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MappedFile::MappedFile(MappedFile&&) noexcept = default;
MappedFile& MappedFile::operator=(MappedFile&&) noexcept = default;
MappedFile::~MappedFile() = default;

std::span<const std::byte> MappedFile::bytes() const noexcept {
    if (!impl_ || impl_->address == nullptr) return {};
    return {static_cast<const std::byte*>(impl_->address), impl_->visible};
}

const std::filesystem::path& MappedFile::path() const noexcept {
    static const std::filesystem::path kNoPath;
    return impl_ ? impl_->path : kNoPath;
}

} // namespace platform::system
