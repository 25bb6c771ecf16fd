#pragma once

// Test support for this folder: a temporary folder that holds the user defaults and the keychain
// file, with no Secret Service reachable (so the keychain is the private file).

#include "app/testing/QtTesting.hpp"
#include "platform/system/UserDefaults.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sorabeni::testing {

inline std::filesystem::path makeTemporaryFolder(const char* prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

class IsolatedStores {
public:
    IsolatedStores() = default;
    ~IsolatedStores() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    IsolatedStores(const IsolatedStores&) = delete;
    IsolatedStores& operator=(const IsolatedStores&) = delete;

    // A fresh object over the same domain file each time ("a restart" shares the file).
    [[nodiscard]] platform::system::UserDefaults defaults() const {
        return platform::system::UserDefaults("test");
    }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_ = makeTemporaryFolder("services-test");
    ScopedEnvironmentVariable config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
    ScopedEnvironmentVariable data_{"XDG_DATA_HOME", (root_ / "data").string()};
    ScopedEnvironmentVariable bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()};
};

} // namespace sorabeni::testing
