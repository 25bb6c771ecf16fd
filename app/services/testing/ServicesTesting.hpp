#pragma once

// Test support for this folder: a temporary folder that holds the user defaults and the keychain
// file, with no Secret Service reachable (so the keychain is the private file).

#include "app/testing/QtTesting.hpp"
#include "platform/system/UserDefaults.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <filesystem>

namespace sorabeni::testing {

class IsolatedStores {
public:
    IsolatedStores() = default;
    IsolatedStores(const IsolatedStores&) = delete;
    IsolatedStores& operator=(const IsolatedStores&) = delete;

    // A fresh object over the same domain file each time ("a restart" shares the file).
    [[nodiscard]] platform::system::UserDefaults defaults() const {
        return platform::system::UserDefaults("test");
    }
    [[nodiscard]] const std::filesystem::path& root() const { return folder_.path(); }

private:
    platform::testing::TemporaryFolder folder_{"services-test"};
    ScopedEnvironmentVariable config_{"XDG_CONFIG_HOME", (folder_.path() / "config").string()};
    ScopedEnvironmentVariable data_{"XDG_DATA_HOME", (folder_.path() / "data").string()};
    ScopedEnvironmentVariable bus_{"DBUS_SESSION_BUS_ADDRESS",
                                   "unix:path=" + (folder_.path() / "no-bus").string()};
};

} // namespace sorabeni::testing
