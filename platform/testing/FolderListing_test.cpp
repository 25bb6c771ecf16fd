/*
 * Builds a small tree with a file, a skipped folder and a link to a second temporary folder, then
 * compares the whole listing with an exact map, so an extra entry fails as surely as a missing
 * one.
 */
#include "platform/testing/FolderListing.hpp"

#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(FolderListing, ListsLinksAsLinksAndLeavesTheSkippedTreeOut) {
    const TemporaryFolder folder("support-test");
    const TemporaryFolder elsewhere("support-test");
    writeFileBytes(folder.path() / "a" / "b.txt", "hello");
    writeFileBytes(folder.path() / "skipped" / "c.txt", "x");
    writeFileBytes(elsewhere.path() / "inside.txt", "not listed");
    fs::create_directory_symlink(elsewhere.path(), folder.path() / "link");
    const auto listed = listFolder(folder.path(), folder.path() / "skipped");
    // Neither "skipped" nor "link/inside.txt" appears: the first is left out with its content, and
    // the link is recorded without being entered.
    const std::map<std::string, std::string> expected = {
        {"a", "folder"},
        {"a/b.txt", "file 5 11831194018420276491"},
        {"link", "link -> " + elsewhere.path().string()},
    };
    EXPECT_EQ(listed, expected);
    // Still 5 bytes, so the size cannot tell the two versions apart and only the hash can.
    writeFileBytes(folder.path() / "a" / "b.txt", "hellO");
    EXPECT_NE(listFolder(folder.path(), folder.path() / "skipped"), expected);
}

} // namespace
} // namespace platform::testing
