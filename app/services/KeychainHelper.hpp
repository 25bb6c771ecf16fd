#pragma once

// The session token store: texts in the keychain (platform::system::keychain*), one item per key
// under the service "com.sorabeni.app". None of these throws; every failure folds into absent or
// false, without a message. Nothing is cached: each call asks the keychain.

#include <optional>
#include <string>
#include <string_view>

namespace sorabeni {

// The keychain service of every item of the application.
inline constexpr std::string_view kKeychainService = "com.sorabeni.app";

// The stored text, or nullopt when there is none, it is not valid UTF-8, or the keychain fails.
[[nodiscard]] std::optional<std::string> keychainLoadString(std::string_view key);

// Replaces the key's text in one step, so a failed save keeps the old text. False when `value`
// is not valid UTF-8 or the keychain fails.
bool keychainSaveString(std::string_view value, std::string_view key);

// Removes the key's item; a missing item is no error.
void keychainDelete(std::string_view key);

// Logs once, when no Secret Service answers, that the token is kept in the private fallback file
// (the keychain's warning); silent otherwise. Called at start-up.
void announceKeychainStorage();

} // namespace sorabeni
