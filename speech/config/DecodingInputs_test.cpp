/*
 * Checks the rewinding of decoder inputs and the verdict on a finished decoding, mostly through
 * tables of named cases. The reset cases first put the masks into a mid-decoding state, then
 * rewind and compare every element, so a stale position shows up as a mismatch. The verdict cases
 * feed measures on both sides of the thresholds and compare the whole result. makeInputs()
 * supplies the arrays and values() flattens them for comparison.
 */
#include "speech/config/DecodingInputs.hpp"

#include "speech/config/DecodingOptions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace velonskrit {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Inputs as the text decoder makes them, for a cache of `length` positions (E = 2, W = 3).
std::shared_ptr<DecodingInputs> makeInputs(int64_t length) {
    // Const applies to the handle only: the elements are still written below, before the masks are
    // placed in the inputs.
    const MLMultiArray updateMask({1, length}, MLMultiArrayDataType::int32);
    const MLMultiArray paddingMask({1, length}, MLMultiArrayDataType::float16);
    updateMask.setValueAt(0, 1);
    for (int64_t i = 1; i < length; ++i) paddingMask.setValueAt(i, -10000);
    return std::make_shared<DecodingInputs>(
        std::vector<int64_t>{50258, 50359},
        DecodingInputsArrays{
            .inputIds = MLMultiArray({1}, MLMultiArrayDataType::int32),
            .cacheLength = MLMultiArray({1}, MLMultiArrayDataType::int32),
            .keyCache = MLMultiArray({1, 2, 1, length}, MLMultiArrayDataType::float16),
            .valueCache = MLMultiArray({1, 2, 1, length}, MLMultiArrayDataType::float16),
            .alignmentWeights = MLMultiArray({length, 3}, MLMultiArrayDataType::float16),
            .kvCacheUpdateMask = updateMask,
            .decoderKeyPaddingMask = paddingMask,
            .prefillKeyCache = MLMultiArray({1, 2, 1, length}, MLMultiArrayDataType::float16),
            .prefillValueCache = MLMultiArray({1, 2, 1, length}, MLMultiArrayDataType::float16),
        });
}

// Reads by flat index, so a [1, L] mask becomes a plain list. Exact comparison of the results is
// sound because the values used here, such as 0.5 and -10000, are exactly representable in
// float16.
std::vector<double> values(const MLMultiArray& array) {
    std::vector<double> out;
    for (int64_t i = 0; i < array.count(); ++i) out.push_back(array.valueAt(i));
    return out;
}

TEST(DecodingInputs, ResetRewindsTheMasksToThePrefilledPrompt) {
    constexpr double h = -10000;
    // The edge rows follow the loop in reset(). A prefill of 10 over 4 positions never reaches the
    // hiding branch, so the 1 ends at position 3. A context of 0 runs no iteration, so the masks
    // keep the state set for position 5. With a prefill of -1, even position 0 lies beyond it, so
    // nothing is visible and no 1 is written. A context of 224 over 4 positions is cut to 4.
    const struct {
        const char* name;
        int64_t length;
        int64_t prefilledCacheSize;
        int64_t maxTokenContext;
        std::vector<double> padding;
        std::vector<double> update;
        double cacheLength;
    } cases[] = {
        {"prefill 3 of 8", 8, 3, 8, {0, 0, 0, 0, h, h, h, h}, {0, 0, 0, 1, 0, 0, 0, 0}, 3},
        {"prefill 0 of 8", 8, 0, 8, {0, h, h, h, h, h, h, h}, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"prefill beyond the range", 4, 10, 4, {0, 0, 0, 0}, {0, 0, 0, 1}, 10},
        {"no context: only the length", 8, 5, 0, {0, 0, 0, 0, 0, 0, h, h}, {0, 0, 0, 0, 0, 1, 0, 0}, 5},
        {"negative prefill hides everything", 4, -1, 4, {h, h, h, h}, {0, 0, 0, 0}, -1},
        {"context longer than the masks", 4, 1, 224, {0, 0, h, h}, {0, 1, 0, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto inputs = makeInputs(c.length);
        // Decoding advanced to position 5 (where the masks allow): visible up to 5, writing at 5.
        for (int64_t i = 0; i < c.length; ++i) {
            inputs->decoderKeyPaddingMask().setValueAt(i, i <= 5 ? 0 : h);
            // With 4 positions the mark goes to 3, the last one, so each row starts with a 1 that
            // reset() has to clear or keep.
            inputs->kvCacheUpdateMask().setValueAt(i, i == std::min<int64_t>(5, c.length - 1) ? 1 : 0);
        }
        // Marker values in arrays that reset() must leave alone; the last two expectations look
        // for them again.
        inputs->keyCache().setValueAt(0, 0.5);
        inputs->inputIds().setValueAt(0, 440);

        inputs->reset(c.prefilledCacheSize, c.maxTokenContext);

        EXPECT_EQ(inputs->cacheLength().valueAt(0), c.cacheLength);
        EXPECT_EQ(values(inputs->decoderKeyPaddingMask()), c.padding);
        EXPECT_EQ(values(inputs->kvCacheUpdateMask()), c.update);
        EXPECT_EQ(inputs->keyCache().valueAt(0), 0.5);
        EXPECT_EQ(inputs->inputIds().valueAt(0), 440);
    }
}

TEST(DecodingInputs, ResetOfTheFullContextAfterNoPrefill) {
    const auto inputs = makeInputs(224);
    inputs->reset(0, 224);
    const auto padding = values(inputs->decoderKeyPaddingMask());
    const auto update = values(inputs->kvCacheUpdateMask());
    EXPECT_EQ(padding[0], 0);
    EXPECT_EQ(update[0], 1);
    // ASSERT stops at the first wrong position and prints its index, instead of reporting up to
    // 223 failures.
    for (int64_t i = 1; i < 224; ++i) {
        ASSERT_EQ(padding[i], -10000) << i;
        ASSERT_EQ(update[i], 0) << i;
    }
}

TEST(DecodingInputs, IsSeenThroughItsInterface) {
    const std::shared_ptr<DecodingInputsType> inputs = makeInputs(4);
    // Replaces the two tokens from makeInputs() with three, which shows that the old prompt is
    // dropped rather than extended.
    inputs->setInitialPrompt({1, 2, 3});
    EXPECT_EQ(inputs->initialPrompt(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_NE(std::dynamic_pointer_cast<DecodingInputs>(inputs), nullptr);
}

TEST(DecodingFallback, FirstRuleThatFiresDecides) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows depend on the default thresholds: 0.6, 2.4 and -1.0 must not fire, while 0.7, 2.5
    // and -1.01 must. Changing the defaults in DecodingOptions can therefore break rows here
    // without any change to make().
    const DecodingOptions defaults;
    const DecodingOptions noThresholds{.compressionRatioThreshold = std::nullopt,
                                       .logProbThreshold = std::nullopt,
                                       .firstTokenLogProbThreshold = std::nullopt,
                                       .noSpeechThreshold = std::nullopt};
    // Several rows break more than one rule to pin the order. In "silence beats compression", the
    // ratio 3.0 and the average -2.0 would each ask for a retry, but 0.7 is tested earlier and
    // ends the matter without one.
    const struct {
        const char* name;
        DecodingOptions options;
        bool firstTokenTooLow;
        float noSpeech;
        float ratio;
        float avgLogProb;
        std::optional<DecodingFallback> verdict;
    } cases[] = {
        {"accepted", defaults, false, 0.1f, 1.5f, -0.5f, std::nullopt},
        {"thresholds met exactly", defaults, false, 0.6f, 2.4f, -1.0f, std::nullopt},
        {"first token beats silence", defaults, true, 0.9f, 1.0f, 0.0f,
         DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {"silence beats compression", defaults, false, 0.7f, 3.0f, -2.0f, DecodingFallback{false, "silence"}},
        {"compression", defaults, false, 0.1f, 2.5f, -2.0f,
         DecodingFallback{true, "compressionRatioThreshold"}},
        {"log probability", defaults, false, 0.1f, 2.0f, -1.01f, DecodingFallback{true, "logProbThreshold"}},
        {"infinite ratio", defaults, false, 0.0f, std::numeric_limits<float>::infinity(), 0.0f,
         DecodingFallback{true, "compressionRatioThreshold"}},
        {"not-a-number measures never fire", defaults, false, nan, nan, nan, std::nullopt},
        {"no thresholds", noThresholds, false, 0.99f, 9.0f, -9.0f, std::nullopt},
        {"no thresholds, flag set", noThresholds, true, 0.0f, 0.0f, 0.0f,
         DecodingFallback{true, "firstTokenLogProbThreshold"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Equality covers both members of the verdict, so a right reason with the wrong retry flag
        // still fails.
        EXPECT_EQ(DecodingFallback::make(c.options, c.firstTokenTooLow, c.noSpeech, c.ratio, c.avgLogProb),
                  c.verdict);
    }
}

} // namespace
} // namespace velonskrit
