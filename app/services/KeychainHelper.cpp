#include "app/services/KeychainHelper.hpp"

#include "platform/system/Keychain.hpp"
#include "platform/text/Utf8.hpp"

#include <cstddef>
#include <span>

namespace sorabeni {

std::optional<std::string> keychainLoadString(std::string_view key) {
    try {
        const auto data = platform::system::keychainFind(kKeychainService, key);
        if (!data) return std::nullopt;
        std::string text(reinterpret_cast<const char*>(data->data()), data->size());
        if (!platform::text::isValidUtf8(text)) return std::nullopt;
        return text;
    } catch (const platform::system::KeychainError&) {
        return std::nullopt; // a failed read counts as no token
    }
}

bool keychainSaveString(std::string_view value, std::string_view key) {
    if (!platform::text::isValidUtf8(value)) return false;
    try {
        platform::system::keychainStore(kKeychainService, key, std::as_bytes(std::span(value)));
        return true;
    } catch (const platform::system::KeychainError&) {
        return false;
    }
}

void keychainDelete(std::string_view key) {
    try {
        platform::system::keychainRemove(kKeychainService, key);
    } catch (const platform::system::KeychainError&) {
        // Nothing to report: the next load tells what is stored.
    }
}

void announceKeychainStorage() {
    try {
        (void)platform::system::keychainStorage();
    } catch (const platform::system::KeychainError&) {
        // A Secret Service that answers but fails is reported by the next read or write.
    }
}

} // namespace sorabeni
