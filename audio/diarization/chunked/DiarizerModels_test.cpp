/*
 * Exercises the static functions of DiarizerModels on fixture models written into temporary
 * folders. The outcome depends on two outside things, the environment variable CI and the folder
 * layout, so the tests set both up before calling. The models returned by download and load are
 * then recognised by looking up an input or output by name, which would also expose the two being
 * swapped.
 */
#include "audio/diarization/chunked/DiarizerModels.hpp"

#include "audio/testing/ChunkedDiarizerFixtureModels.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvandeli {
namespace {

using platform::ml::MLComputeUnits;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;

// The empty case shows that the presence of CI decides, not its content: set to an empty string it
// still selects CPU and Neural Engine.
TEST(DiarizerModels, ComputeUnitsFollowTheCIVariable) {
    const struct {
        const char* name;
        std::optional<std::string> value;
        MLComputeUnits units;
    } cases[] = {
        {"unset", std::nullopt, MLComputeUnits::all},
        {"true", "true", MLComputeUnits::cpuAndNeuralEngine},
        {"empty", "", MLComputeUnits::cpuAndNeuralEngine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before defaultConfiguration() runs, because the variable is read at that
        // call. The unset case needs it too, or a CI variable inherited from the build machine
        // would change the result.
        const ScopedEnvironmentVariable ci("CI", c.value);
        const auto configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, c.units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
}

TEST(DiarizerModels, DefaultDirectoryIsTheRepositoryFolder) {
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), "speaker-diarization");
}

// The loader works in the parent of the given directory, so the models always come from its
// "speaker-diarization" folder, whatever the given directory's last component.
TEST(DiarizerModels, DownloadLoadsFromTheRepositoryFolderBesideTheDirectory) {
    TemporaryFolder folder;
    testing::writeChunkedDiarizerFixtureModels(folder.path() / "speaker-diarization");
    // In std::filesystem a trailing slash leaves an empty last component, so parent_path() of the
    // second directory is "speaker-diarization" itself and not the folder above it. The three
    // spellings must still lead to the same models.
    for (const auto& directory : {folder.path() / "speaker-diarization",
                                  folder.path() / "speaker-diarization/", folder.path() / "elsewhere"}) {
        SCOPED_TRACE(directory.string());
        platform::system::LogCapture capture;
        const auto models = DiarizerModels::download(directory, platform::ml::MLModelConfiguration{});
        ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
        EXPECT_NE(models.segmentationModel->modelDescription().output("segments"), nullptr);
        EXPECT_NE(models.embeddingModel->modelDescription().output("embedding"), nullptr);
        EXPECT_GE(models.compilationDuration, 0.0);
        const auto& records = capture.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
            return r.category == "DiarizerModels" && r.message == "Checking for diarizer models...";
        }));
        // The third round names this folder, which was never created; loading must not create it
        // as a side effect.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere"));
    }
}

TEST(DiarizerModels, LoadReadsGivenFoldersAndPassesLoadErrorsOn) {
    TemporaryFolder folder;
    testing::writeChunkedDiarizerFixtureModels(folder.path());
    const auto segmentation = folder.path() / "pyannote_segmentation.mlmodelc";
    const auto embedding = folder.path() / "wespeaker_v2.mlmodelc";
    // load() gets no configuration below and falls back to the default one, which gives all
    // compute units just when CI is unset.
    const ScopedEnvironmentVariable ci("CI", std::nullopt);
    const auto models = DiarizerModels::load(segmentation, embedding);
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_NE(models.embeddingModel->modelDescription().input("mask"), nullptr);
    // The embedding path is valid, so the error stems from the segmentation path. It must arrive
    // as MLModelError; a wrapped error of another type would escape this catch and fail the test.
    try {
        (void)DiarizerModels::load(folder.path() / "missing.mlmodelc", embedding);
        ADD_FAILURE() << "no error";
    } catch (const platform::ml::MLModelError& error) {
        EXPECT_EQ(error.kind(), platform::ml::MLModelError::Kind::io);
    }
}

} // namespace
} // namespace corvandeli
