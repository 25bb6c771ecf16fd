#pragma once

// Files and standard folders: the XDG mapping of the platform's well-known places, atomic
// writes, appends, read-only memory maps and a removal that tells "not found" apart.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::system {

// Any failure of a file operation. `code` is the errno-style cause; `path` the file concerned.
class FileError : public std::runtime_error {
public:
    FileError(std::string operation, std::filesystem::path path, std::error_code code);
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::error_code code() const noexcept { return code_; }
    [[nodiscard]] bool isNotFound() const noexcept;

private:
    std::filesystem::path path_;
    std::error_code code_;
};

enum class StandardFolder {
    applicationSupport, // $XDG_DATA_HOME or ~/.local/share
    caches,             // $XDG_CACHE_HOME or ~/.cache
    configuration,      // $XDG_CONFIG_HOME or ~/.config (user defaults live here)
    documents,          // ~/Documents
    temporary,          // $TMPDIR or /tmp
    home,               // $HOME
};

// The folder's path, read from the environment at each call (relative XDG values are ignored, as
// the XDG rules ask). Does not create it.
[[nodiscard]] std::filesystem::path standardFolder(StandardFolder folder);

// Writes to a temporary file in the same folder, flushes it to disk, then renames it over
// `path`: a reader sees the old content or the new, never half of it. The folder must exist
// (FileError, isNotFound, otherwise). A replaced file keeps its permissions; a new one gets 0666
// less the umask. A symbolic link at `path` is replaced, not followed. On failure the temporary
// file is removed and `path` is untouched. Throws FileError.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::byte> data);
void writeFileAtomically(const std::filesystem::path& path, std::string_view text);
// The temporary files that atomic writes of files named "…<targetSuffix>" left in `folder` when
// they were cut short (a kill, a power cut): the hidden ".<name>.tmp-<16 hex digits>" ones. A
// folder that cannot be read has none.
[[nodiscard]] std::vector<std::filesystem::path> atomicWriteLeftovers(const std::filesystem::path& folder,
                                                                      std::string_view targetSuffix);
// The same, for a file the caller read as `expected` and wants to replace only while no other
// writer (an editor saving through a temporary file and a rename) has changed it since: returns
// false, with the file as that writer left it, when it no longer holds `expected` or is gone. The
// file is compared right before it is swapped for the new one in one step, and what the swap
// took out is compared again: a save that landed between the two is put back in place. Only a
// writer that changes the file in place through a descriptor opened earlier can still be missed;
// on a file system without the swap (RENAME_EXCHANGE) the check is followed by a plain rename.
// Throws FileError.
[[nodiscard]] bool replaceFileIfUnchanged(const std::filesystem::path& path, std::string_view text,
                                          std::string_view expected);
// Flushes the file `path` and the folder holding it to the disk, so that the file, as written and
// under its name, outlives a power cut. File systems that cannot sync a folder count as done.
// Throws FileError.
void syncToDisk(const std::filesystem::path& path);

// Appends, creating the file when absent: all of `text` or nothing (a write that fails part-way
// is cut back to the former end). Throws FileError.
void appendToFile(const std::filesystem::path& path, std::string_view text);

// The whole file. Throws FileError.
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

enum class RemoveResult { removed, notFound };

// Removes a file or a folder with its content; a symbolic link is removed, not its target.
// "Not found" (ENOENT) is a result; any other failure throws FileError, including a path whose
// parent is not a folder (ENOTDIR).
RemoveResult removeItem(const std::filesystem::path& path);

// A read-only memory map of a whole regular file. An empty file maps to an empty span. Movable;
// the bytes stay valid while the object lives. Another writer must replace the file (atomic
// write), never truncate it in place: reading past a truncated end faults.
class MappedFile {
public:
    // How the bytes are held: the file's own pages, shared with the page cache and read on first
    // touch, or a private copy read at once into memory that may use large pages (for data a
    // program streams through again and again, such as a model's weights); a file shorter than one
    // large page is mapped as it lies either way.
    enum class Pages { file, large };
    static MappedFile open(const std::filesystem::path& path, Pages pages = Pages::file); // throws FileError
    // The same for the file open as `descriptor`, which stays the caller's: also one that has no
    // name left (unlinked once open), whose space goes with the last mapping. `path` only names
    // it in errors and path(). Throws FileError.
    static MappedFile fromDescriptor(int descriptor, const std::filesystem::path& path,
                                     Pages pages = Pages::file);
    MappedFile(MappedFile&&) noexcept;
    MappedFile& operator=(MappedFile&&) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    [[nodiscard]] std::span<const std::byte> bytes() const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return bytes().size(); }
    [[nodiscard]] const std::filesystem::path& path() const noexcept;

private:
    struct Impl;
    explicit MappedFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::system
