/*
 * Checks the decoder state's start values, its reset and its update from network output. Beyond
 * the values, the tests look at storage identity, since it matters to holders of copies whether an
 * array was rewritten in place or replaced by another.
 */
#include "audio/asr/common/TdtDecoderState.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Exact comparison is enough because zeros are stored, not computed. A NaN counts as non-zero,
// since it compares unequal to everything.
bool allZero(const MLMultiArray& array) {
    for (const float v : array.floatValues())
        if (v != 0.0F) return false;
    return true;
}

TEST(TdtDecoderState, NewStatesAreZeroedPerLayerCount) {
    for (const int64_t layers : {1, 2}) {
        SCOPED_TRACE(layers);
        const TdtDecoderState state(layers);
        for (const auto* array : {&state.hiddenState, &state.cellState}) {
            EXPECT_EQ(array->shape(), (std::vector<int64_t>{layers, 1, 640}));
            EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float32);
            EXPECT_TRUE(allZero(*array));
        }
        EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    }
}

TEST(TdtDecoderState, ResetZeroesTheSameArraysAndCopiesShareThem) {
    TdtDecoderState state(2);
    const TdtDecoderState copy = state;
    // This is the last element of a [2, 1, 640] array, so a reset that cleared only the first
    // layer would be noticed.
    state.hiddenState.setValue({1, 0, 639}, 3.0);
    EXPECT_EQ(copy.hiddenState.value({1, 0, 639}), 3.0);
    state.cellState.setValue({0, 0, 0}, -1.0);
    state.lastToken = 5;
    state.predictorOutput = MLMultiArray({1, 640, 1}, MLMultiArrayDataType::float32);
    state.timeJump = 2;
    state.reset();
    // Had reset allocated new arrays, the values would still be zero but this check would fail.
    EXPECT_TRUE(state.hiddenState.sharesStorageWith(copy.hiddenState));
    EXPECT_TRUE(allZero(state.hiddenState) && allZero(state.cellState));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
}

TEST(TdtDecoderState, UpdateTakesOnlyTheOutputsPresent) {
    TdtDecoderState state(1);
    // Copies the handle, not the numbers, so that the storage can be compared after the update.
    const MLMultiArray oldHidden = state.hiddenState;
    const MLMultiArray cell({1, 1, 640}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider output;
    output.set("c_out", MLFeatureValue(cell));
    output.set("h_out", MLFeatureValue(std::int64_t{3})); // not an array: ignored
    state.update(output);
    // The provider's array itself is taken over; copying its contents into the old array would
    // fail here.
    EXPECT_TRUE(state.cellState.sharesStorageWith(cell));
    EXPECT_TRUE(state.hiddenState.sharesStorageWith(oldHidden));
}

} // namespace
} // namespace corvandeli
