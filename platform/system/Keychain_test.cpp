/*
 * Runs the same public calls against both stores, choosing the store through the environment
 * alone. One fixture points the session bus address at a private Secret Service shared by its
 * tests, the other at a socket path where nothing listens, so that calls fall back to the file.
 * Both redirect XDG_DATA_HOME, which keeps the fallback file out of the user's own data folder.
 * This works within one process because each keychain call looks up the bus address anew.
 */
#include "platform/system/Keychain.hpp"

#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/PrivateSecretService.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::system {
namespace {

using platform::testing::PrivateSecretService;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;

std::vector<std::byte> bytes(std::string_view text) {
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

constexpr std::string_view kService = "com.sorabeni.test";

class KeychainOnSecretService : public ::testing::Test {
protected:
    // One service serves the whole suite, so items outlive a test unless they are removed.
    static void SetUpTestSuite() { secrets_ = std::make_unique<PrivateSecretService>(); }
    static void TearDownTestSuite() { secrets_.reset(); }

    void SetUp() override {
        // Stops the test before the next line would dereference a null pointer.
        ASSERT_NE(secrets_, nullptr);
        bus_.emplace("DBUS_SESSION_BUS_ADDRESS", secrets_->address());
        dataHome_.emplace("XDG_DATA_HOME", secrets_->dataHome().string());
    }
    // Clears the accounts the tests use under kService, while the bus address still points at the
    // private service. A test that stores under another service name must remove that item itself.
    void TearDown() override {
        for (const char* account : {"a", "b", "token"}) keychainRemove(kService, account);
    }

    static std::unique_ptr<PrivateSecretService> secrets_;
    std::optional<ScopedEnvironmentVariable> bus_;
    std::optional<ScopedEnvironmentVariable> dataHome_;
};

std::unique_ptr<PrivateSecretService> KeychainOnSecretService::secrets_;

TEST_F(KeychainOnSecretService, StoresFindsReplacesAndRemoves) {
    const struct {
        const char* name;
        std::vector<std::byte> first;
        std::vector<std::byte> second;
    } cases[] = {
        {"text", bytes("first"), bytes("second")},
        {"empty then text", {}, bytes("x")},
        {"text then empty", bytes("x"), {}},
        {"not UTF-8", bytes("\xff\xfe\x00\x01"), bytes("\xc3")},
    };
    // Every case starts and ends without the item, so the cases do not depend on their order. An
    // empty secret has to come back as an empty vector, which differs from the nullopt of a
    // missing item. The last removal finds nothing and must not throw.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keychainFind(kService, "token"), std::nullopt);
        keychainStore(kService, "token", c.first);
        EXPECT_EQ(keychainFind(kService, "token"), c.first);
        keychainStore(kService, "token", c.second);
        EXPECT_EQ(keychainFind(kService, "token"), c.second);
        keychainRemove(kService, "token");
        EXPECT_EQ(keychainFind(kService, "token"), std::nullopt);
        keychainRemove(kService, "token");
    }
    // Proves that no call above quietly went to the file.
    EXPECT_FALSE(std::filesystem::exists(keychainFallbackFile()));
}

TEST_F(KeychainOnSecretService, KeepsItemsApartByServiceAndAccount) {
    keychainStore(kService, "a", bytes("one"));
    keychainStore(kService, "b", bytes("two"));
    keychainStore("com.sorabeni.other", "a", bytes("three"));

    // Shares its account with one remaining item and its service with the other, so a match on
    // just one attribute would delete too much.
    keychainRemove(kService, "a");
    EXPECT_EQ(keychainFind(kService, "a"), std::nullopt);
    EXPECT_EQ(keychainFind(kService, "b"), bytes("two"));
    EXPECT_EQ(keychainFind("com.sorabeni.other", "a"), bytes("three"));
    // TearDown covers kService only.
    keychainRemove("com.sorabeni.other", "a");
}

TEST_F(KeychainOnSecretService, StorageIsTheServiceAndNothingIsLogged) {
    LogCapture log;
    EXPECT_EQ(keychainStorage(), KeychainStorage::secretService);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(KeychainOnSecretService, SeesItemsWrittenByOtherTools) {
    // secret-tool reads the secret from standard input.
    const std::string command =
        "printf 'by hand' | secret-tool store --label=x service " + std::string(kService) + " account token";
    // Needs secret-tool on the PATH. printf adds no newline, so the secret is exactly the 7 bytes
    // of "by hand". The label "x" differs from the one keychainStore would give, which shows that
    // items are found by their attributes.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(keychainFind(kService, "token"), bytes("by hand"));
}

class KeychainWithoutSecretService : public ::testing::Test {
protected:
    // The order of these members matters: each initializer uses the ones above it.
    TemporaryFolder folder_{"keychain-test"};
    const std::filesystem::path root_ = folder_.path();
    // No socket exists at this path, so connecting fails and openSecretService gives nullopt.
    ScopedEnvironmentVariable bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()};
    ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", (root_ / "data").string()};
};

TEST_F(KeychainWithoutSecretService, KeepsItemsInAPrivateFileAndSaysSo) {
    LogCapture log;
    EXPECT_EQ(keychainFind(kService, "token"), std::nullopt);
    keychainStore(kService, "token", bytes("secret"));
    keychainStore(kService, "other", bytes(""));
    keychainStore("com.sorabeni.other", "token", bytes("elsewhere"));
    EXPECT_EQ(keychainFind(kService, "token"), bytes("secret"));
    EXPECT_EQ(keychainFind(kService, "other"), bytes(""));
    keychainStore(kService, "token", bytes("replaced"));
    EXPECT_EQ(keychainFind(kService, "token"), bytes("replaced"));
    keychainRemove(kService, "token");
    // The second removal finds no item and must pass without an error.
    keychainRemove(kService, "token");
    EXPECT_EQ(keychainFind(kService, "token"), std::nullopt);
    EXPECT_EQ(keychainFind("com.sorabeni.other", "token"), bytes("elsewhere"));

    const auto file = root_ / "data" / "sorabeni" / "keychain.json";
    EXPECT_EQ(keychainFallbackFile(), file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Counts the folder's entries: the store alone gives 1, a leftover temporary file would give
    // 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left behind";

    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().category, "Keychain");
    EXPECT_EQ(records.front().level, LogLevel::warning);
    EXPECT_THAT(records.front().message, ::testing::HasSubstr(file.string()));
}

TEST_F(KeychainWithoutSecretService, StorageIsTheFileAndTheWarningComesOnceBeforeAnyItem) {
    LogCapture log;
    EXPECT_EQ(keychainStorage(), KeychainStorage::fallbackFile);
    // Asking for the storage may log, but must not write the file.
    EXPECT_FALSE(std::filesystem::exists(keychainFallbackFile())) << "asking creates nothing";
    EXPECT_EQ(keychainStorage(), KeychainStorage::fallbackFile);
    keychainStore(kService, "token", bytes("x"));
    const auto records = log.records();
    // Three calls, one record. The announced paths are remembered for the life of the process, so
    // this count needs a file path that no earlier test has used.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "Keychain");
    EXPECT_EQ(records[0].level, LogLevel::warning);
    EXPECT_EQ(records[0].message,
              "No Secret Service answers; secrets are kept in " + keychainFallbackFile().string());
}

TEST_F(KeychainWithoutSecretService, AFailedWriteKeepsTheOldSecret) {
    keychainStore(kService, "token", bytes("old"));
    {
        // A file-size limit makes the write of the new content fail part-way.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // write return an error that becomes a KeychainError.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered, so it can be raised again afterwards. The 4096 bytes
        // become 5464 characters of Base64, far over 256, so the write loop gets its first part
        // out and then fails.
        small.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_THROW(keychainStore(kService, "token", std::vector<std::byte>(4096, std::byte{'x'})),
                     KeychainError);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, oldHandler);
    }
    // The failure hit the temporary file before the rename, so the old document is untouched; the
    // count below shows that the temporary file was removed.
    EXPECT_EQ(keychainFind(kService, "token"), bytes("old"));
    const auto folder = keychainFallbackFile().parent_path();
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(KeychainWithoutSecretService, ADamagedFileIsAnErrorNotAnEmptyStore) {
    // Nothing has been stored yet, so the folder has to be made here.
    std::filesystem::create_directories(keychainFallbackFile().parent_path());
    writeFileAtomically(keychainFallbackFile(), std::string_view("{not json"));
    EXPECT_THROW((void)keychainFind(kService, "token"), KeychainError);
    // A store reads the document before it writes, so it fails on the damaged text and leaves it
    // in place, as the next line checks. Starting from an empty document would wipe out whatever
    // could still be rescued.
    EXPECT_THROW(keychainStore(kService, "token", bytes("x")), KeychainError);
    EXPECT_EQ(readFile(keychainFallbackFile()), "{not json");
}

} // namespace
} // namespace platform::system
