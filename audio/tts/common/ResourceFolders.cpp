/*
 * Wraps the std::filesystem calls so that a failed look counts as absence while a failed creation
 * becomes a FileError.
 */
#include "audio/tts/common/ResourceFolders.hpp"

#include <system_error>

#include "platform/system/Files.hpp"

namespace corvandeli::ResourceFolders {

namespace fs = std::filesystem;

bool present(const fs::path& path) noexcept {
    std::error_code error;
    // With an error_code, exists returns false on failure where the other overload would throw out
    // of this noexcept function.
    return fs::exists(path, error);
}

std::optional<std::string> firstMissing(const fs::path& folder,
                                        const std::set<std::string, std::less<>>& names) {
    for (const auto& name : names)
        if (!present(folder / name)) return name;
    return std::nullopt;
}

void createFolder(const fs::path& path) {
    std::error_code error;
    // An existing folder leaves the error clear, so repeated calls pass.
    fs::create_directories(path, error);
    if (error) throw platform::system::FileError("create folder", path, error);
}

} // namespace corvandeli::ResourceFolders
