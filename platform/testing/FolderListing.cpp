/*
 * Walks a tree and turns each entry into a short text keyed by its relative path, so that two
 * listings compare with ==. One error code is shared by the walk and the queries on each entry; a
 * failure leaves the loop and is thrown after it, while readFileBytes throws on its own.
 */
#include "platform/testing/FolderListing.hpp"

#include "platform/testing/FileContent.hpp"

#include <cstdint>
#include <system_error>

namespace platform::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> listFolder(const fs::path& root, const fs::path& skipped) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // Paths are compared as text, so `skipped` must be spelt with the same prefix as `root`; a
        // relative `skipped` under an absolute `root` would match nothing.
        if (!skipped.empty() && it->path() == skipped) {
            // Takes effect at the increment that `continue` leads to, which then steps over the
            // folder instead of into it.
            it.disable_recursion_pending();
            continue;
        }
        const auto status = it->symlink_status(error);
        if (error) break;
        std::string what = "other";
        if (fs::is_symlink(status)) {
            what = "link -> " + fs::read_symlink(it->path(), error).string();
        } else if (fs::is_directory(status)) {
            what = "folder";
        } else if (fs::is_regular_file(status)) {
            const std::string bytes = readFileBytes(it->path());
            std::uint64_t hash = 14695981039346656037ULL; // FNV-1a
            // The cast keeps bytes from 0x80 up from being sign-extended where char is signed,
            // which would change the hash. An empty file keeps the starting value: "file 0
            // 14695981039346656037".
            for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
            what = "file " + std::to_string(bytes.size()) + " " + std::to_string(hash);
        }
        // Catches a failed read_symlink before its empty target is stored as if it were real.
        if (error) break;
        entries[it->path().lexically_relative(root).generic_string()] = what;
    }
    if (error) throw std::system_error(error, "listing " + root.string());
    return entries;
}

} // namespace platform::testing
