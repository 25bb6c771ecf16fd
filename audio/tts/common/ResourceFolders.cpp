#include "audio/tts/common/ResourceFolders.hpp"

#include <system_error>

#include "platform/system/Files.hpp"

namespace corvandeli::ResourceFolders {

namespace fs = std::filesystem;

bool present(const fs::path& path) noexcept {
    std::error_code error;
    return fs::exists(path, error);
}

void createFolder(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throw platform::system::FileError("create folder", path, error);
}

} // namespace corvandeli::ResourceFolders
