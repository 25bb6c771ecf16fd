/*
 * Runs ensureCacheRootDirectory against throwaway home folders. Each test points HOME at its own
 * TemporaryFolder, lays out what should already be there, makes the call and then looks at the
 * disk. Between them they cover a home with nothing in it, a neighbour in ".cache", a file where
 * the root belongs and a file where its parent belongs.
 */
#include "audio/tts/common/CacheRootDirectory.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/system/Files.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;

TEST(CacheRootDirectory, CreatesTheRootWithItsParentOnceAndReturnsItAgain) {
    const TemporaryFolder home;
    // Declared after the folder and so destroyed before it: the override ends while the folder it
    // names still exists.
    const ScopedEnvironmentVariable env("HOME", home.path().string());
    const fs::path expected = home.path() / ".cache" / "corvandeli";

    EXPECT_EQ(ensureCacheRootDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    std::ofstream(expected / "marker") << "x"; // a second call must not recreate the folder
    EXPECT_EQ(ensureCacheRootDirectory(), expected);
    EXPECT_TRUE(fs::exists(expected / "marker"));
}

TEST(CacheRootDirectory, AddsOnlyTheMissingFolderBesideWhatCacheHolds) {
    const TemporaryFolder home;
    const ScopedEnvironmentVariable env("HOME", home.path().string());
    fs::create_directories(home.path() / ".cache" / "other");

    EXPECT_EQ(ensureCacheRootDirectory(), home.path() / ".cache" / "corvandeli");
    EXPECT_TRUE(fs::is_directory(home.path() / ".cache" / "other"));
}

TEST(CacheRootDirectory, AFileInItsPlaceIsReturnedAsItIs) {
    const TemporaryFolder home;
    const ScopedEnvironmentVariable env("HOME", home.path().string());
    fs::create_directories(home.path() / ".cache");
    // The existence check asks only whether something is there, not whether it is a folder, so the
    // call returns before it tries to create anything.
    std::ofstream(home.path() / ".cache" / "corvandeli") << "not a folder";

    EXPECT_EQ(ensureCacheRootDirectory(), home.path() / ".cache" / "corvandeli");
    EXPECT_TRUE(fs::is_regular_file(home.path() / ".cache" / "corvandeli"));
}

TEST(CacheRootDirectory, AFolderThatCannotBeMadeIsThrown) {
    const TemporaryFolder home;
    const ScopedEnvironmentVariable env("HOME", home.path().string());
    // Nothing can exist below a plain file, so the existence check finds no root and
    // create_directories then fails on the parent.
    std::ofstream(home.path() / ".cache") << "a file where the parent folder should be";

    const auto error =
        platform::testing::thrown<platform::system::FileError>([] { (void)ensureCacheRootDirectory(); });
    ASSERT_TRUE(error);
    // The error names the root that was asked for, not the ".cache" file that blocks it.
    EXPECT_EQ(error->path(), home.path() / ".cache" / "corvandeli");
}

} // namespace
} // namespace corvandeli
