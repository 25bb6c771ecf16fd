/*
 * Loads the written Sortformer fixture and runs it once on a hand-made input with one valid cache
 * row, one valid FIFO row and a chunk of silence, low band and high band. The expected rows show
 * that valid entries are packed without gaps and that the right slot speaks in them.
 */
#include "audio/testing/SortformerFixtureModels.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

namespace corvandeli::testing {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MLFeatureValue lengthOf(int32_t value) {
    MLMultiArray a({1}, MLMultiArrayDataType::int32);
    a.setValueAt(0, value);
    return MLFeatureValue(a);
}

// The chunk's encoder frames 0..13: frame 1 loud in the low band, frame 2 in the high band.
TEST(SortformerFixtureModels, PacksThePredictionsOfCacheFifoAndChunk) {
    platform::testing::TemporaryFolder folder;
    const auto model = MLModel::load(writeSortformerFixtureModel(folder.path()));
    MLMultiArray chunk({1, 112, 128}, MLMultiArrayDataType::float32);
    for (int64_t f = 0; f < 112; ++f) {
        // Both bands at the same low level cancel out in the logits, so these frames are silent.
        for (int64_t m = 0; m < 128; ++m) chunk.setValue({0, f, m}, -16.0);
    }
    // Mel frames 8 to 15 are pooled into encoder frame 1, and 16 to 23 below into encoder frame 2.
    for (int64_t f = 8; f < 16; ++f) {
        for (int64_t m = 0; m < 30; ++m) chunk.setValue({0, f, m}, 2.0);
    }
    for (int64_t f = 16; f < 24; ++f) {
        for (int64_t m = 60; m < 90; ++m) chunk.setValue({0, f, m}, 2.0);
    }
    MLMultiArray cache({1, 188, 512}, MLMultiArrayDataType::float32);
    MLMultiArray fifo({1, 40, 512}, MLMultiArrayDataType::float32);
    // An embedding value of 10 gives its slot a logit of 10 - 4 = 6 and the opposite slot one of
    // -14.
    cache.setValue({0, 0, 0}, 10.0); // cache row 0 speaks as slot 0
    fifo.setValue({0, 0, 1}, 10.0);  // FIFO row 0 as slot 1
    MLDictionaryFeatureProvider input({{"chunk", MLFeatureValue(chunk)},
                                       {"chunk_lengths", lengthOf(104)},
                                       {"spkcache", MLFeatureValue(cache)},
                                       {"spkcache_lengths", lengthOf(1)},
                                       {"fifo", MLFeatureValue(fifo)},
                                       {"fifo_lengths", lengthOf(1)}});
    const auto out = model->prediction(input);
    const auto preds = out.featureValue("speaker_preds_out")->multiArrayValue()->floatValues();
    ASSERT_EQ(preds.size(), 242u * 4);
    // Writes a row as four digits, one for each slot, with 1 for a probability above one half.
    const auto active = [&](int64_t row) {
        std::string slots;
        for (int64_t s = 0; s < 4; ++s) slots += preds[static_cast<size_t>(row * 4 + s)] > 0.5f ? '1' : '0';
        return slots;
    };
    // One valid row each in cache and FIFO puts chunk frame 0 at row 2.
    EXPECT_EQ(active(0), "1000"); // the cache row
    EXPECT_EQ(active(1), "0100"); // the FIFO row
    EXPECT_EQ(active(2), "0000"); // chunk frame 0: silence
    EXPECT_EQ(active(3), "1000"); // chunk frame 1: low band
    EXPECT_EQ(active(4), "0100"); // chunk frame 2: high band
    // The length follows the 104 valid mel frames, 104 / 8 = 13, while the embeddings keep their
    // full 14 frames.
    EXPECT_EQ(out.featureValue("chunk_pre_encoder_lengths_out")->multiArrayValue()->valueAt(0), 13.0);
    EXPECT_EQ(out.featureValue("chunk_pre_encoder_embs_out")->multiArrayValue()->shape(),
              (std::vector<int64_t>{1, 14, 512}));
}

} // namespace
} // namespace corvandeli::testing
