// The diarizers' models taken from the package's model cache: a model already there is loaded
// without a request (the registry points at a loopback port where nothing listens).

#include "audio/diarization/streaming/LSEENDDiarizer.hpp"
#include "audio/diarization/streaming/SortformerDiarizer.hpp"
#include "audio/diarization/streaming/SortformerError.hpp"
#include "audio/testing/LSEENDFixtureModels.hpp"
#include "audio/testing/SortformerFixtureModels.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::testing::ScopedEnvironmentVariable;

class ModelCacheLoadingTest : public ::testing::Test {
protected:
    platform::testing::TemporaryFolder cache;
    ScopedEnvironmentVariable registry{
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort())};
};

TEST_F(ModelCacheLoadingTest, SortformerComesFromItsRepositoryFolder) {
    (void)testing::writeSortformerFixtureModel(cache.path() / "sortformer");
    std::vector<double> progress;
    const auto models = SortformerModels::loadFromHuggingFace(
        SortformerConfig::default_(), cache.path(), platform::ml::MLComputeUnits::all,
        [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
    SortformerDiarizer diarizer;
    diarizer.initialize(models);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_GE(models.compilationDuration(), 0.0);
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

TEST_F(ModelCacheLoadingTest, ASortformerConfigurationWithoutVariantTouchesNothing) {
    try {
        (void)SortformerModels::loadFromHuggingFace(SortformerConfig(), cache.path());
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.kind(), SortformerError::Kind::modelLoadFailed);
        EXPECT_EQ(e.description(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

// A model folder an interrupted download left (no "coremldata.bin") is not taken for a model:
// the loader goes to the hub for what is missing (here nothing answers).
TEST_F(ModelCacheLoadingTest, AnLSEENDFolderOfAnInterruptedDownloadIsNotLoaded) {
    const auto folder = cache.path() / "ls-eend" / "dih3" / "optimized" / "dih3" / "100ms";
    (void)testing::writeLSEENDFixtureModel(folder, {.fileName = "ls_eend_dih3_100ms.mlmodelc"});
    std::filesystem::remove(folder / "ls_eend_dih3_100ms.mlmodelc" / "coremldata.bin");
    LSEENDDiarizer diarizer;
    try {
        diarizer.initialize(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms,
                            cache.path(), platform::ml::MLComputeUnits::cpuOnly);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        // The hub was asked for the folder's files: the folder was not loaded as a damaged model.
        EXPECT_NE(std::string(error.what()).find("/tree/main/"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(diarizer.isAvailable());
}

TEST_F(ModelCacheLoadingTest, LSEENDComesFromItsVariantsSubfolder) {
    (void)testing::writeLSEENDFixtureModel(cache.path() / "ls-eend" / "dih3" / "optimized" / "dih3" / "100ms",
                                           {.fileName = "ls_eend_dih3_100ms.mlmodelc"});
    LSEENDDiarizer diarizer;
    diarizer.initialize(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms,
                        cache.path(), platform::ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.numSpeakers(), 2);
}

} // namespace
} // namespace corvandeli
