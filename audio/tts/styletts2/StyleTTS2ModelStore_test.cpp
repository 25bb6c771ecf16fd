/*
 * Checks the store against a fixture bundle on disk, with the real model loader in place. The
 * bucket functions are tested as plain arithmetic, and a store that was never loaded shows which
 * error wins when several apply. The fixture class shares one bundle between its tests and treats
 * it as read-only; the test that deletes files works on a copy. Whether something was cached is
 * seen from outside: by equal pointers, by the number of log lines, or by a request that still
 * succeeds after its file is gone.
 */
#include "audio/tts/styletts2/StyleTTS2ModelStore.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "audio/tts/styletts2/testing/StyleTTS2FixtureBundle.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::testing::thrown;

// Fails if the call throws no StyleTTS2Error. An ASSERT inside a helper leaves the helper only, so
// the calling test goes on to its next check; the streamed description tells which call it was.
void expectError(const std::function<void()>& call, StyleTTS2Error::Kind kind,
                 const std::string& description) {
    const auto error = thrown<StyleTTS2Error>(call);
    ASSERT_TRUE(error) << description;
    EXPECT_EQ(error->kind(), kind);
    EXPECT_EQ(error->description(), description);
}

// Holds no hub, as its tests find a complete bundle below the root they pass to the store.
class StyleTTS2ModelStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new platform::testing::TemporaryFolder("styletts2-store");
        testing::writeStyleTTS2Bundle(root_->path() / "Models" / "styletts2");
    }
    // Deleted by hand because the pointer is static and outlives the single test objects.
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static fs::path bundle() { return root_->path() / "Models" / "styletts2"; }
    static platform::testing::TemporaryFolder* root_;
};
platform::testing::TemporaryFolder* StyleTTS2ModelStoreTest::root_ = nullptr;

TEST(StyleTTS2ModelStoreBuckets, TheFirstBucketThatHoldsTheCountOrTheLargest) {
    // Each pair is a count and its expected bucket. The values sit on the edges: 32 still fits 32,
    // 33 moves on to 64, and 513 falls back to 512, the largest.
    const std::pair<int64_t, int64_t> textPredictor[] = {{0, 32},    {1, 32},    {32, 32},  {33, 64},
                                                         {100, 128}, {512, 512}, {513, 512}};
    for (const auto& [count, bucket] : textPredictor)
        EXPECT_EQ(StyleTTS2ModelStore::textPredictorBucket(count), bucket);
    // 2049 goes straight to 4096, so no decoder bucket lies between the two; 4097 exceeds them all
    // and gets 4096 as well.
    const std::pair<int64_t, int64_t> decoder[] = {
        {1, 256}, {256, 256}, {257, 512}, {2049, 4096}, {4097, 4096}};
    for (const auto& [count, bucket] : decoder) EXPECT_EQ(StyleTTS2ModelStore::decoderBucket(count), bucket);
}

TEST(StyleTTS2ModelStoreUnloaded, EveryRequestNeedsTheBundleButUnlistedBucketsFailFirst) {
    // The folder need not exist: the constructor only keeps the path, and `load` is not called
    // here.
    StyleTTS2ModelStore store(fs::path("/nonexistent"));
    const auto notLoaded = "StyleTTS2 model StyleTTS2 repo not loaded not found";
    const auto missing = StyleTTS2Error::Kind::modelNotFound;
    // 32 and 4096 are listed sizes, so these two calls get past the bucket check and fail for want
    // of the bundle.
    expectError([&] { (void)store.textPredictor(32); }, missing, notLoaded);
    expectError([&] { (void)store.decoder(4096); }, missing, notLoaded);
    expectError([&] { (void)store.diffusionStep(); }, missing, notLoaded);
    expectError([&] { (void)store.f0nEnergy(); }, missing, notLoaded);
    expectError([&] { (void)store.vocab(); }, missing, notLoaded);
    expectError([&] { (void)store.bundleConfig(); }, missing, notLoaded);
    expectError([&] { (void)store.repoRoot(); }, missing, notLoaded);
    // The getter does not round: 100 lies between two buckets and is refused, though
    // `textPredictorBucket` would turn it into 128.
    expectError([&] { (void)store.textPredictor(100); }, StyleTTS2Error::Kind::invalidConfiguration,
                "StyleTTS2 invalid configuration: Unsupported text_predictor bucket: 100");
    expectError([&] { (void)store.decoder(300); }, StyleTTS2Error::Kind::invalidConfiguration,
                "StyleTTS2 invalid configuration: Unsupported decoder bucket: 300");
}

TEST(StyleTTS2ModelStoreUnloaded, AFailedDownloadLeavesTheStoreWithoutABundle) {
    platform::hub::testing::FakeHubServer hub; // knows no repository: its listing answers 404
    ModelRegistry::setBaseURL(hub.endpoint());
    // An empty root, so nothing on disk can satisfy `load` and it has to ask the hub.
    platform::testing::TemporaryFolder root("styletts2-store-empty");
    StyleTTS2ModelStore store(root.path());
    // The downloader's own error type comes out of `load`, not wrapped in a StyleTTS2Error.
    const auto error = thrown<DownloadUtils::HuggingFaceDownloadError>([&] { (void)store.load(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadUtils::HuggingFaceDownloadError::Kind::invalidResponse);
    expectError([&] { (void)store.repoRoot(); }, StyleTTS2Error::Kind::modelNotFound,
                "StyleTTS2 model StyleTTS2 repo not loaded not found");
}

TEST_F(StyleTTS2ModelStoreTest, OpensEachModelOnceWithItsKindsComputeUnits) {
    StyleTTS2ModelStore store(root_->path());
    EXPECT_EQ(store.load(), bundle());
    // Started after `load`, so that the records cover the model requests alone.
    platform::system::LogCapture log;
    const auto decoder = store.decoder(256);
    // Compares shared pointers: equality means the same model object, not merely an equal one.
    EXPECT_EQ(store.decoder(256), decoder);
    // The store's own lines: the runtime may add one naming its kernels at the first load.
    std::vector<std::string> loaded;
    for (const auto& record : log.records())
        if (record.category == "StyleTTS2ModelStore") loaded.push_back(record.message);
    // One line for two requests: the second came from the cache. The models opened further down do
    // not count, as the records were read before them.
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0].starts_with("Loaded decoder_256 in ")) << loaded[0];
    EXPECT_NE(loaded[0].find("s :: "), std::string::npos);

    EXPECT_EQ(decoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.textPredictor(64)->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store.diffusionStep()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.f0nEnergy()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(store.vocab().map.at("a"), 43);
    // Validated here by the test, since the store hands out the configuration unchecked.
    EXPECT_NO_THROW(store.bundleConfig().validate());
    EXPECT_EQ(store.vocabURL(), bundle() / "constants/text_cleaner_vocab.json");
    EXPECT_EQ(store.bundleConfigURL(), bundle() / "config.json");
}

TEST_F(StyleTTS2ModelStoreTest, AModelRemovedAfterLoadingFailsAloneAndTheFolderIsNotTestedAgain) {
    platform::testing::TemporaryFolder root("styletts2-store-copy");
    const fs::path copy = root.path() / "Models" / "styletts2";
    // `fs::copy` creates the target folder itself but not its parents.
    fs::create_directories(copy.parent_path());
    fs::copy(bundle(), copy, fs::copy_options::recursive);
    // Loading and reading the symbol table come before the deletions on purpose: both results are
    // then cached, while the F0 and energy model has not been opened and still depends on the
    // disk.
    StyleTTS2ModelStore store(root.path());
    (void)store.load();
    (void)store.vocab();
    fs::remove_all(copy / "compiled/styletts2_f0n_energy.mlmodelc");
    fs::remove(copy / "constants/text_cleaner_vocab.json");

    // The message carries the path relative to the bundle, without the temporary folder.
    expectError([&] { (void)store.f0nEnergy(); }, StyleTTS2Error::Kind::modelNotFound,
                "StyleTTS2 model compiled/styletts2_f0n_energy.mlmodelc not found");
    // Another model of the same bundle still opens, so one missing folder does not spoil the
    // store.
    EXPECT_NE(store.decoder(512), nullptr);
    EXPECT_EQ(store.vocab().map.at("z"), 68); // cached at first read
    EXPECT_EQ(store.load(), copy);            // known: nothing is tested or fetched again
}

} // namespace
} // namespace corvandeli
