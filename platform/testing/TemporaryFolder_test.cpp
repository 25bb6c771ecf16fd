/*
 * Checks a temporary folder's whole life on disk: its name, place and emptiness while it exists,
 * its removal with nested content, and the exception when the parent folder is missing.
 */
#include "platform/testing/TemporaryFolder.hpp"

#include "platform/testing/FileContent.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryFolder, IsFreshAndGoesWithItsContent) {
    // A copy of the path that outlives the folder object, for the check after the block.
    fs::path kept;
    {
        const TemporaryFolder folder("support-test");
        const TemporaryFolder other("support-test");
        kept = folder.path();
        EXPECT_NE(folder.path(), other.path());
        EXPECT_TRUE(fs::is_directory(folder.path()));
        EXPECT_TRUE(fs::is_empty(folder.path()));
        // Compares the folders themselves, not their spelling, so a symbolic link or a trailing
        // slash in TMPDIR does no harm.
        EXPECT_TRUE(fs::equivalent(folder.path().parent_path(), fs::temp_directory_path()));
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(folder.path().filename().string().rfind("support-test-", 0), 0u);
        writeFileBytes(folder.path() / "a" / "b" / "file", "x");
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(TemporaryFolder, FailsLoudlyWhenItCannotBeMade) {
    // temp_directory_path() already rejects a missing folder, with a filesystem_error, which is a
    // std::system_error.
    const ScopedEnvironmentVariable tmpdir("TMPDIR", "/nonexistent-sorabeni-tmp");
    EXPECT_THROW(TemporaryFolder("x"), std::system_error);
}

} // namespace
} // namespace platform::testing
