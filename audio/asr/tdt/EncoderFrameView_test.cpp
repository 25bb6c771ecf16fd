/*
 * Checks that a view finds the axes in both layouts, limits itself to the valid frames, copies the
 * right values and refuses arrays it cannot read. Encoder outputs are filled with values computed
 * from their position, so a copied value tells which frame and hidden index it came from.
 */
#include "audio/asr/tdt/EncoderFrameView.hpp"

#include "audio/foundation/common/ASRTypes.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvandeli {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// An encoder output whose element at (hidden h, frame f) is 1000 f + h, in either layout.
MLMultiArray encoderOutput(int64_t hidden, int64_t frames, bool hiddenFirst) {
    // The shape and the index order below must switch together, so that both layouts hold the same
    // logical values.
    MLMultiArray array(hiddenFirst ? std::vector<int64_t>{1, hidden, frames}
                                   : std::vector<int64_t>{1, frames, hidden},
                       MLMultiArrayDataType::float32);
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t h = 0; h < hidden; ++h)
            array.setValue(hiddenFirst ? std::vector<int64_t>{0, h, f} : std::vector<int64_t>{0, f, h},
                           static_cast<double>(1000 * f + h));
    return array;
}

// The square case has a valid length of 600 but only 512 frames, so the count comes from the
// array; in the other two it comes from the valid length.
TEST(EncoderFrameView, LayoutsAndCopies) {
    const struct {
        const char* name;
        int64_t hidden, frames, validLength;
        bool hiddenFirst;
        int64_t hiddenAxis, count;
    } cases[] = {
        {"hidden then frames", 1024, 200, 188, true, 1, 188},
        {"frames then hidden", 1024, 200, 188, false, 2, 188},
        {"square: the first layout wins", 512, 512, 600, true, 1, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EncoderFrameView view(encoderOutput(c.hidden, c.frames, c.hiddenFirst), c.validLength,
                                    c.hidden);
        EXPECT_EQ(view.hiddenAxis(), c.hiddenAxis);
        // The two axes are 1 and 2, so they add up to 3.
        EXPECT_EQ(view.timeAxis(), 3 - c.hiddenAxis);
        EXPECT_EQ(view.count(), c.count);
        EXPECT_EQ(view.timeBaseOffset(), 0);
        // Into a destination of stride 16, as the joint's aligned step array lays out its values.
        std::vector<float> destination(static_cast<std::size_t>(c.hidden * 16), -1.0F);
        // Copies the last usable frame: with a count of 188 that is frame 187, whose values are
        // 187,000 + h.
        view.copyFrame(c.count - 1, destination.data(), 16);
        // Steps of 97 stop at h = 970. Below 1,000 no two pairs of frame and h share a value; h =
        // 1,000 of one frame would equal h = 0 of the next.
        for (int64_t h = 0; h < c.hidden; h += 97)
            EXPECT_EQ(destination[static_cast<std::size_t>(h * 16)],
                      static_cast<float>(1000 * (c.count - 1) + h));
        // Element 1 lies between two copied values and must keep its initial -1.
        EXPECT_EQ(destination[1], -1.0F);
        // Frame 188 exists in the arrays of 200 frames but lies past the valid length, so it must
        // be refused too.
        const auto error =
            platform::testing::thrown<ASRError>([&] { view.copyFrame(c.count, destination.data(), 16); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error->detail(), "Encoder frame index out of range: " + std::to_string(c.count));
    }
}

// Each row breaks one requirement and meets those checked before it, so the message shows which
// check refused it.
TEST(EncoderFrameView, RefusesWhatItCannotRead) {
    const struct {
        const char* name;
        MLMultiArray array;
        int64_t validLength;
        const char* message;
    } cases[] = {
        {"rank 2", MLMultiArray({1, 1024}, MLMultiArrayDataType::float32), 10,
         "Invalid encoder output shape: [1, 1024]"},
        {"batch 2", MLMultiArray({2, 1024, 10}, MLMultiArrayDataType::float32), 10,
         "Unsupported batch dimension: 2"},
        {"no axis of the hidden size", MLMultiArray({1, 768, 10}, MLMultiArrayDataType::float32), 10,
         "Encoder hidden size mismatch: [1, 768, 10], expected 1024"},
        {"valid length 0", MLMultiArray({1, 1024, 10}, MLMultiArrayDataType::float32), 0,
         "Encoder output has no frames"},
        {"half precision", MLMultiArray({1, 1024, 10}, MLMultiArrayDataType::float16), 10,
         "Unsupported encoder output type: Float16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = platform::testing::thrown<ASRError>(
            [&] { (void)EncoderFrameView(c.array, c.validLength, 1024); });
        // Ends the test here if nothing was thrown, before the error is dereferenced.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
        // The description puts a prefix before the message, whereas detail() in the test above
        // gives the message alone.
        EXPECT_EQ(error->description(), std::string("ASR processing failed: ") + c.message);
    }
}

} // namespace
} // namespace corvandeli
