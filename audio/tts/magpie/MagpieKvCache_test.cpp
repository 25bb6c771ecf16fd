/*
 * Checks the decoder's key/value cache on its own and then through the prefill that fills it. The
 * cache tests cover the start state, the names under which buffers reach the model, the front/back
 * swap, and the two ways results come in: per step through updateFromOutputs and in one go through
 * loadFromPrefill. The last tests run a fixture decoder model written to a temporary folder, so
 * cache, model and prefill work together. Failures are compared by kind and often by full message
 * text, so rewording an error breaks these tests.
 */
#include "audio/tts/magpie/MagpieKvCache.hpp"

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpiePrefill.hpp"
#include "audio/tts/magpie/testing/MagpieFixtureRepository.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace ml = platform::ml;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using platform::testing::thrown;

// Fills a float16 array by flat index, so every element holds `value` whatever the shape.
MLMultiArray halves(std::vector<int64_t> shape, double value) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float16);
    for (int64_t i = 0; i < array.count(); ++i) array.setValueAt(i, value);
    return array;
}

TEST(MagpieKvCacheTest, ANewCacheIsZeroAtPositionZero) {
    const MagpieKvCache cache(12, 512, 12, 64);
    ASSERT_EQ(cache.cachesK().size(), 12u);
    // One batch row of 512 positions by 12 by 64 gives 1 * 512 * 12 * 64 = 393,216 elements.
    EXPECT_EQ(cache.cachesK()[11].count(), 393'216);
    EXPECT_EQ(cache.cachesK()[11].shape(), std::vector<int64_t>({1, 512, 12, 64}));
    EXPECT_EQ(cache.cachesK()[11].dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(cache.positions()[0].count(), 1);
    EXPECT_EQ(cache.position(), 0);
    EXPECT_TRUE(cache.useOutputBackings());
    // Zero layers is a valid cache: position() must answer 0 even though there is no layer to ask.
    EXPECT_EQ(MagpieKvCache(0, 8, 1, 4).position(), 0);

    // The decoder step has outputs for 12 layers only.
    const auto error = thrown<MagpieError>([] { (void)MagpieKvCache(13, 8, 1, 4); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::invalidConstants);
    EXPECT_STREQ(error->what(), "Magpie constants invalid: num_decoder_layers 13 is outside 0...12");
}

TEST(MagpieKvCacheTest, InputsAndBackingsUseTheModelsNames) {
    const MagpieKvCache cache(12, 4, 1, 2);
    MagpieKvCache::Inputs inputs;
    cache.addInputs(inputs);
    // 12 layers times three inputs each: keys, values and position.
    EXPECT_EQ(inputs.size(), 36u);
    for (const auto* name : {"cache_k0", "cache_v0", "position0", "cache_k11", "cache_v11", "position11"})
        EXPECT_TRUE(inputs.contains(name)) << name;
    MagpieKvCache::Backings backings;
    cache.addOutputBackings(backings);
    // The output names are irregular and must match the model exactly. Layer 0 writes new_k_1 and
    // layer 1 new_k_3, the suffix growing by two up to 21, while layer 11 has no suffix at all.
    for (const auto* name : {"new_k_1", "new_v_1", "var_169", "new_k_21", "new_k", "new_v", "var_2039"})
        EXPECT_TRUE(backings.contains(name)) << name;
    // The model is handed the back buffers to write into, never the front ones it reads as inputs
    // in the same step.
    EXPECT_TRUE(backings.at("new_k").sharesStorageWith(cache.cachesKBack()[11]));
}

TEST(MagpieKvCacheTest, SwapMakesTheBackBuffersCurrent) {
    MagpieKvCache cache(1, 2, 1, 2);
    // Both handles are taken before the swap, so they keep naming the old storage while the cache
    // exchanges roles.
    const auto back = cache.cachesKBack()[0];
    const auto front = cache.cachesK()[0];
    cache.swapBuffers();
    EXPECT_TRUE(cache.cachesK()[0].sharesStorageWith(back));
    EXPECT_TRUE(cache.cachesKBack()[0].sharesStorageWith(front));
}

TEST(MagpieKvCacheTest, UpdateStopsAtTheFirstMissingOutput) {
    MagpieKvCache cache(2, 2, 1, 2);
    ml::MLDictionaryFeatureProvider outputs;
    const auto k = halves({1, 2, 1, 2}, 1);
    outputs.set("new_k_1", ml::MLFeatureValue(k));
    outputs.set("new_v_1", ml::MLFeatureValue(halves({1, 2, 1, 2}, 2)));
    outputs.set("var_169", ml::MLFeatureValue(halves({1}, 5)));
    // Layer 1 gets its keys but no values, so the update fails halfway through that layer.
    outputs.set("new_k_3", ml::MLFeatureValue(halves({1, 2, 1, 2}, 1)));
    const auto error = thrown<MagpieError>([&] { cache.updateFromOutputs(outputs); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::inferenceFailed);
    EXPECT_STREQ(error->what(), "Magpie decoder_step inference failed: missing V cache output key new_v_3");
    EXPECT_TRUE(cache.cachesK()[0].sharesStorageWith(k)); // layer 0 was taken over
    // The position already follows layer 0, though no position output for layer 1 was ever
    // supplied.
    EXPECT_EQ(cache.position(), 5);
    // The keys for layer 1 were present with value 1, yet nothing of a layer is stored until its
    // values are found too.
    EXPECT_EQ(cache.cachesK()[1].valueAt(0), 0.0); // layer 1 untouched
}

TEST(MagpieKvCacheTest, PrefillOutputsAreCheckedThenCopied) {
    const auto run = [](MLMultiArray layer0) {
        MagpieKvCache cache(1, 4, 1, 2);
        ml::MLDictionaryFeatureProvider outputs;
        outputs.set("var_208", ml::MLFeatureValue(std::move(layer0)));
        cache.loadFromPrefill(outputs, 110);
        return cache;
    };
    // The leading dimension of 2 stacks keys and values. With 8 elements each, flat indices 0 to 7
    // are the keys and 8 to 15 the values, which is why the first value read back is 8.
    MLMultiArray both({2, 1, 4, 1, 2}, MLMultiArrayDataType::float16);
    for (int64_t i = 0; i < both.count(); ++i) both.setValueAt(i, static_cast<double>(i));
    const auto cache = run(both);
    // The position is the number passed to loadFromPrefill; it is not derived from the array's
    // shape.
    EXPECT_EQ(cache.position(), 110);
    EXPECT_EQ(cache.cachesK()[0].valueAt(7), 7.0);
    EXPECT_EQ(cache.cachesV()[0].valueAt(0), 8.0);
    EXPECT_EQ(cache.cachesV()[0].valueAt(7), 15.0);

    struct Case {
        MLMultiArray array;
        const char* text;
    };
    // The first case has the right shape but the wrong type, the second the right type but 2 cache
    // rows where the cache has 4. 65568 is the raw value of float32 as the message prints it.
    const Case cases[] = {
        {MLMultiArray({2, 1, 4, 1, 2}, MLMultiArrayDataType::float32),
         "Magpie decoder_prefill inference failed: prefill output var_208 dtype is 65568, expected fp16"},
        {MLMultiArray({2, 1, 2, 1, 2}, MLMultiArrayDataType::float16),
         "Magpie decoder_prefill inference failed: prefill output var_208 has unexpected shape [2, 1, 2, 1, "
         "2]"},
    };
    for (const auto& c : cases) {
        const auto error = thrown<MagpieError>([&] { (void)run(c.array); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MagpieError::Kind::inferenceFailed);
        EXPECT_STREQ(error->what(), c.text);
    }
    MagpieKvCache empty(1, 4, 1, 2);
    const auto missing =
        thrown<MagpieError>([&] { empty.loadFromPrefill(ml::MLDictionaryFeatureProvider(), 3); });
    ASSERT_TRUE(missing);
    EXPECT_STREQ(missing->what(),
                 "Magpie decoder_prefill inference failed: missing prefill output key var_208");
}

TEST(MagpiePrefillTest, StepwisePrefillRunsOneStepPerRow) {
    platform::testing::TemporaryFolder folder;
    testing::writeMagpieModels(folder.path(), {.maxCacheLength = 8, .withPrefill = false});
    const auto decoder = ml::MLModel::load(folder.path() / "decoder_step.mlmodelc");
    const MagpiePrefill prefill(decoder);
    MLMultiArray encoderOutput({1, 256, testing::kFixtureDModel}, MLMultiArrayDataType::float32);
    MLMultiArray mask({1, 256}, MLMultiArrayDataType::float32);
    // With 0 rows no step runs and the cache stays zero. With 3 rows the fixture decoder adds 1 to
    // the keys and 2 to the values per step, giving 3, 6 and position 3.
    for (const int64_t rows : {0, 3}) {
        MagpieKvCache cache(2, 8, 1, 4);
        const std::vector<float> context(static_cast<std::size_t>(rows * testing::kFixtureDModel), 0.5f);
        prefill.prefillStepwise(context, rows, testing::kFixtureDModel, encoderOutput, mask, cache);
        EXPECT_EQ(cache.position(), rows);
        EXPECT_EQ(cache.cachesK()[1].valueAt(0), static_cast<double>(rows));     // +1 per step
        EXPECT_EQ(cache.cachesV()[0].valueAt(0), static_cast<double>(2 * rows)); // +2 per step
    }
    MagpieKvCache cache(2, 8, 1, 4);
    // Five floats cannot be one row of 4, so the size mismatch has to be reported as an error.
    const auto error = thrown<MagpieError>(
        [&] { prefill.prefillStepwise(std::vector<float>(5), 1, 4, encoderOutput, mask, cache); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::inferenceFailed);
}

TEST(MagpiePrefillTest, UnconditionalInputsAreZeroWithOneMaskedPosition) {
    const auto [output, mask] = MagpiePrefill::makeUnconditionalEncoderInputs({1, 256, 8}, 256);
    EXPECT_EQ(output.shape(), std::vector<int64_t>({1, 256, 8}));
    EXPECT_EQ(output.dataType(), MLMultiArrayDataType::float32);
    for (const float v : output.floatValues()) ASSERT_EQ(v, 0.0f);
    // Only the first of the 256 mask entries is 1; the encoder output behind it is all zeros.
    auto expected = std::vector<float>(256, 0.0f);
    expected[0] = 1.0f;
    EXPECT_EQ(mask.shape(), std::vector<int64_t>({1, 256}));
    EXPECT_EQ(mask.floatValues(), expected);
}

} // namespace
} // namespace corvandeli
