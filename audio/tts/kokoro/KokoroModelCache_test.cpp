/*
 * Tests the model cache with tiny generated models and a downloader that records each request
 * instead of fetching anything. Every fixture model is built with chosen input widths, so the
 * expected token lengths and reference widths can be read off the call that made it. The recorded
 * requests show when the cache went to the downloader and for which variants.
 */
#include "audio/tts/kokoro/KokoroModelCache.hpp"

#include <gtest/gtest.h>

#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLMultiArrayDataType;
using platform::testing::TemporaryFolder;
using Variant = KokoroModelCache::Variant;

// A model whose description declares "input_ids" [1, tokens] and "ref_s" [1, reference]; a
// zero leaves that input out.
std::shared_ptr<MLModel> fixtureModel(const std::filesystem::path& folder, int64_t tokens,
                                      int64_t reference) {
    platform::ml::testing::ModelBuilder b;
    if (tokens > 0)
        b.input({.name = "input_ids", .dataType = MLMultiArrayDataType::int32, .shape = {1, tokens}});
    // The graph needs some input to compute from, so without "ref_s" it gets one named "style" of
    // width 4, a name the reference width is not read from.
    b.input({.name = reference > 0 ? "ref_s" : "style", .shape = {1, reference > 0 ? reference : 4}});
    const std::string in = reference > 0 ? "ref_s" : "style";
    const int64_t width = reference > 0 ? reference : 4;
    // The output is the input plus one (0x1p+0 is 1.0), just enough to make a complete model.
    b.output({.name = "y", .shape = {1, width}})
        .statement("tensor<fp32, [1, " + std::to_string(width) + "]> y = add(x = " + in +
                   ", y = " + b.scalar("fp32", "0x1p+0") + ")[name = " + b.str("y") + "];");
    // Both sizes go into the name, such as "50_128.mlmodelc", so models of different sizes can
    // share one folder.
    return MLModel::load(
        b.write(folder / (std::to_string(tokens) + "_" + std::to_string(reference) + ".mlmodelc")));
}

class KokoroModelCacheTest : public ::testing::Test {
protected:
    KokoroModelCache cacheServing(std::map<Variant, std::shared_ptr<MLModel>> served) {
        // Returned as a temporary because the cache holds a mutex and can be neither copied nor
        // moved. The lambda keeps its own copy of the served models but refers to the fixture for
        // requests, so the cache must not outlive the test.
        return KokoroModelCache(
            std::nullopt, MLComputeUnits::cpuOnly,
            [this, served](const std::set<Variant>& variants, const auto&, MLComputeUnits) {
                requests.push_back(variants);
                TtsModels models;
                // Variants that are not served are left out silently, which is how a test imitates
                // an incomplete download.
                for (const auto v : variants)
                    if (served.contains(v)) models.kokoroModels[v] = served.at(v);
                return models;
            });
    }
    TemporaryFolder folder;
    std::vector<std::set<Variant>> requests;
};

TEST_F(KokoroModelCacheTest, LoadsBothVariantsOnceWithTheirMeasurements) {
    auto cache = cacheServing({{Variant::fiveSecond, fixtureModel(folder.path(), 50, 128)},
                               {Variant::fifteenSecond, fixtureModel(folder.path(), 150, 64)}});
    // An empty set and no set both mean all variants. The second call finds both installed and
    // returns before reaching the downloader, hence one request.
    cache.loadModelsIfNeeded(std::set<Variant>{});
    cache.loadModelsIfNeeded();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0], (std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 50);
    EXPECT_EQ(cache.tokenLength(Variant::fifteenSecond), 150);
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 64); // the 15-second model's
}

TEST_F(KokoroModelCacheTest, DefaultsForModelsWithoutTheInputs) {
    auto cache = cacheServing({});
    // Neither "input_ids" nor "ref_s" is declared, so the values below are the fallbacks. The
    // downloader serves nothing, so any attempt to load would throw.
    cache.registerPreloadedModels({{Variant::fiveSecond, fixtureModel(folder.path(), 0, 0)}});
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 124);
    EXPECT_EQ(cache.referenceDimension(), 256); // from the only model, the 5-second one
    EXPECT_TRUE(requests.empty());
}

TEST_F(KokoroModelCacheTest, ReferenceDimensionOfAnEmptyCacheLoadsTheLongModelOnly) {
    auto cache = cacheServing({{Variant::fifteenSecond, fixtureModel(folder.path(), 150, 96)}});
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 96);
    ASSERT_EQ(requests.size(), 1U);
    // Asking for the width alone must not pull in the 5-second model as well.
    EXPECT_EQ(requests[0], std::set<Variant>{Variant::fifteenSecond});
}

TEST_F(KokoroModelCacheTest, AVariantTheDownloadLacksIsNotFound) {
    // Serves just the other variant, so the download itself succeeds and the error comes from the
    // check after it.
    auto cache = cacheServing({{Variant::fifteenSecond, fixtureModel(folder.path(), 150, 96)}});
    const auto error = platform::testing::thrown<TTSError>([&] { (void)cache.model(Variant::fiveSecond); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TTSError::Kind::modelNotFound);
    EXPECT_STREQ(error->what(), "Model kokoro_21_5s.mlmodelc not found");

    auto empty = cacheServing({});
    const auto none = platform::testing::thrown<TTSError>([&] { (void)empty.referenceEmbeddingDimension(); });
    ASSERT_TRUE(none);
    // The error names the bundle because loadLocked throws before referenceEmbeddingDimension
    // reaches its own check for a missing model.
    EXPECT_EQ(none->message(), "kokoro_21_15s.mlmodelc");
}

} // namespace
} // namespace corvandeli
