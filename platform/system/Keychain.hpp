#pragma once

// Generic-password items: one secret (bytes) per service and account, kept by the desktop's
// Secret Service (the items carry the attributes "service" and "account"). When no Secret Service
// answers on the session bus, the items live in a file instead,
// standardFolder(applicationSupport) / "sorabeni" / "keychain.json", mode 0600, replaced whole
// on every change (a failed write leaves the old file as it was); a warning says so once per file
// and process (subsystem "com.sorabeni.platform", category "Keychain").
//
// Every call opens its own bus connection, so a change of $DBUS_SESSION_BUS_ADDRESS takes effect
// at the next call and nothing is cached. Thread-safe; each call blocks until the service has
// answered.
//
//   platform::system::keychainStore("com.sorabeni.app", "auth_sessionToken", bytes);
//   auto token = platform::system::keychainFind("com.sorabeni.app", "auth_sessionToken");

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

// The store failed: the Secret Service refused or broke off (a locked collection, no default
// collection, a D-Bus error), or the fallback file could not be read or written.
class KeychainError : public std::runtime_error {
public:
    explicit KeychainError(std::string detail);
    [[nodiscard]] std::string description() const { return what(); }
};

// The secret of the item, or nullopt when there is none. Throws KeychainError.
[[nodiscard]] std::optional<std::vector<std::byte>> keychainFind(std::string_view service,
                                                                 std::string_view account);

// Stores the secret, replacing the item's old one in one step. Throws KeychainError; the old
// secret is then still in place.
void keychainStore(std::string_view service, std::string_view account, std::span<const std::byte> secret);

// Removes the item; a missing item is no error. Throws KeychainError.
void keychainRemove(std::string_view service, std::string_view account);

enum class KeychainStorage { secretService, fallbackFile };

// Where items are kept now. For start-up: when it is the file, the warning above is logged then,
// before any item is read or stored. Throws KeychainError when the Secret Service breaks off.
[[nodiscard]] KeychainStorage keychainStorage();

// The file that holds the items when no Secret Service answers (it may not exist).
[[nodiscard]] std::filesystem::path keychainFallbackFile();

} // namespace platform::system
