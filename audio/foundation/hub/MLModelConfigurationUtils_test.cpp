/*
 * Checks the path building and the configuration defaults against a temporary data home, so the
 * expected paths hold on whatever machine runs the test.
 */
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"

#include <gtest/gtest.h>

#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace corvandeli {
namespace {

TEST(MLModelConfigurationUtils, ModelsDirectoryAndConfiguration) {
    const platform::testing::TemporaryFolder folder;
    // Must be in place before the path calls below, which expect application support to resolve to
    // this folder.
    const platform::testing::ScopedEnvironmentVariable data("XDG_DATA_HOME", folder.path().string());
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), folder.path() / "Corvandeli" / "Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::sortformer),
              folder.path() / "Corvandeli" / "Models" / "sortformer");
    // Comes after both path calls, so it shows that neither form created a folder.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "Corvandeli"));
    const auto configuration =
        MLModelConfigurationUtils::defaultConfiguration(platform::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(configuration.computeUnits, platform::ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

} // namespace
} // namespace corvandeli
