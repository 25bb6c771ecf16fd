#pragma once

// Test support: a Secret Service of the test's own, so that keychain code meets a real keyring
// without touching the user's.

#include <filesystem>
#include <memory>
#include <string>

namespace platform::testing {

// A private session bus with an unlocked keyring (gnome-keyring) in a temporary home, started by
// the constructor and stopped by process id in the destructor. This process's environment is left
// alone: point DBUS_SESSION_BUS_ADDRESS at address() (and XDG_DATA_HOME at dataHome(), where
// the keyring keeps its files) for the code under test. Throws std::runtime_error when the bus
// or the keyring cannot be started; whatever was started by then is stopped again.
class PrivateSecretService {
public:
    PrivateSecretService();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    // The bus address, as DBUS_SESSION_BUS_ADDRESS takes it.
    [[nodiscard]] const std::string& address() const;
    [[nodiscard]] std::filesystem::path dataHome() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::testing
