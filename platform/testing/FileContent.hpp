#pragma once

// Test support: whole files as byte strings.

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::testing {

// The file's bytes, unchanged. Throws std::system_error naming the path when it cannot be read
// (missing, a folder, no permission): a test must not mistake "absent" for "empty".
[[nodiscard]] std::string readFileBytes(const std::filesystem::path& path);

// Replaces the file with `content`, making its parent folders first. Throws std::system_error
// naming the path.
void writeFileBytes(const std::filesystem::path& path, std::string_view content);

} // namespace platform::testing
