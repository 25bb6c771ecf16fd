#include "audio/tts/common/CacheRootDirectory.hpp"

#include <system_error>

#include "platform/system/Files.hpp"

namespace corvandeli {

std::filesystem::path ensureCacheRootDirectory() {
    namespace fs = std::filesystem;
    using platform::system::StandardFolder;
    const fs::path root = platform::system::standardFolder(StandardFolder::home) / ".cache" / "corvandeli";
    std::error_code error;
    if (fs::exists(fs::symlink_status(root, error))) return root;
    // A concurrent first call may make it in between; creating what exists is no failure.
    fs::create_directories(root, error);
    if (error) throw platform::system::FileError("create folder", root, error);
    return root;
}

} // namespace corvandeli
