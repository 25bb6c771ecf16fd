#pragma once

// Test support: a fresh folder that goes away with everything in it.

#include <filesystem>
#include <string_view>

namespace platform::testing {

// A new, empty folder under the temporary folder ($TMPDIR or /tmp), named `<prefix>-XXXXXX`,
// removed with its content when the object dies. Throws std::system_error when it cannot be made.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::string_view prefix = "sorabeni-test");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace platform::testing
