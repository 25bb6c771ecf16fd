/*
 * Runs one contract, checkTokenStore, against both places a token can live: a real Secret Service
 * on a private bus and the fallback file. The tests first point the environment at their own bus
 * and folders, since the keychain calls take no location. Whether the fallback file exists
 * afterwards tells which store was used.
 */
#include "app/services/KeychainHelper.hpp"

#include "app/services/testing/ServicesTesting.hpp"
#include "platform/system/Keychain.hpp"
#include "platform/testing/PrivateSecretService.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace sorabeni {
namespace {

std::vector<std::byte> bytes(std::string_view text) {
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

// The token store's contract, run on a real Secret Service and on the file that stands in for a
// missing one.
void checkTokenStore() {
    constexpr std::string_view key = "auth_sessionToken";
    keychainDelete(key);
    EXPECT_EQ(keychainLoadString(key), std::nullopt) << "never saved";

    // Each row saves twice without a delete between, so the second save must replace the first.
    // The empty texts check that a stored empty string loads as "" and not as absent.
    const struct {
        const char* first;
        const char* second;
    } cases[] = {{"token-1", "token-2"}, {"", "x"}, {"トークン", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_TRUE(keychainSaveString(c.first, key));
        EXPECT_EQ(keychainLoadString(key), c.first);
        EXPECT_TRUE(keychainSaveString(c.second, key));
        EXPECT_EQ(keychainLoadString(key), c.second);
        keychainDelete(key);
        EXPECT_EQ(keychainLoadString(key), std::nullopt);
        keychainDelete(key); // a second delete does nothing
    }

    EXPECT_FALSE(keychainSaveString("\xff", key)) << "not UTF-8";
    EXPECT_EQ(keychainLoadString(key), std::nullopt);

    // Written past keychainSaveString, which would refuse it: 0xC3 opens a two-byte sequence and
    // 0x28 cannot continue one.
    platform::system::keychainStore(kKeychainService, key, bytes("\xc3\x28"));
    EXPECT_EQ(keychainLoadString(key), std::nullopt) << "stored data that is not UTF-8";

    // Same key under another service: keychainDelete must remove only the item of
    // kKeychainService.
    platform::system::keychainStore("com.other.app", key, bytes("other"));
    keychainDelete(key);
    EXPECT_EQ(keychainLoadString(key), std::nullopt);
    EXPECT_EQ(platform::system::keychainFind("com.other.app", key), bytes("other"))
        << "another service's item";
    platform::system::keychainRemove("com.other.app", key);
}

TEST(KeychainHelper, KeepsTheTokenOnASecretService) {
    std::unique_ptr<platform::testing::PrivateSecretService> secrets;
    // The pointer is declared outside because the macro runs its statement in a block of its own,
    // where a local object would end at once.
    ASSERT_NO_THROW(secrets = std::make_unique<platform::testing::PrivateSecretService>());
    const platform::testing::TemporaryFolder data("keychain-data");
    testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", secrets->address());
    testing::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", data.path().string());
    checkTokenStore();
    EXPECT_FALSE(std::filesystem::exists(platform::system::keychainFallbackFile()));
}

TEST(KeychainHelper, KeepsTheTokenInAFileWithoutASecretService) {
    testing::IsolatedStores stores;
    checkTokenStore();
    EXPECT_TRUE(std::filesystem::exists(platform::system::keychainFallbackFile()));
}

TEST(KeychainHelper, AFailedReadIsAbsent) {
    testing::IsolatedStores stores;
    keychainSaveString("t", "auth_sessionToken");
    // The save above has created the file; cut to three bytes it can no longer be read, and the
    // later save fails as well.
    std::filesystem::resize_file(platform::system::keychainFallbackFile(), 3); // damaged
    EXPECT_EQ(keychainLoadString("auth_sessionToken"), std::nullopt);
    EXPECT_FALSE(keychainSaveString("new", "auth_sessionToken"));
}

} // namespace
} // namespace sorabeni
