#include "audio/tts/common/ResourceFolders.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;

// A file where a parent folder should be: nothing is present below it, and the folder cannot be
// made, which is reported with the folder's path rather than swallowed.
TEST(ResourceFolders, AFileInTheWayIsAbsenceAndAFailureToCreate) {
    const platform::testing::TemporaryFolder root;
    std::ofstream(root.path() / "file") << "x";
    const fs::path below = root.path() / "file" / "voices";
    EXPECT_TRUE(ResourceFolders::present(root.path() / "file"));
    EXPECT_FALSE(ResourceFolders::present(below / "a.json"));

    const auto error =
        platform::testing::thrown<platform::system::FileError>([&] { ResourceFolders::createFolder(below); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), std::make_error_code(std::errc::not_a_directory));
    EXPECT_EQ(std::string(error->what()),
              "Could not create folder \"" + below.string() + "\": Not a directory");

    ResourceFolders::createFolder(root.path() / "a" / "b");
    ResourceFolders::createFolder(root.path() / "a" / "b"); // already there: nothing happens
    EXPECT_TRUE(fs::is_directory(root.path() / "a" / "b"));
}

} // namespace
} // namespace corvandeli
