/*
 * Runs the codec wrapper against small models written into a temporary folder, each with 2
 * codebooks, a window of 4 frames and 8 samples per frame. Decoded audio is compared with a
 * reference computed from the codes by the expected helper. The first test varies the number of
 * frames around the window size, the second reads audio of another element type, and the last
 * checks the exact error texts.
 */
#include "audio/tts/magpie/MagpieNanocodec.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/testing/MagpieFixtureRepository.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace ml = platform::ml;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// Frame f of the fixture codec is 0.01 x (code + 1) x a sine of `samplesPerFrame` samples.
std::vector<float> expected(const std::vector<int32_t>& codes, int64_t samplesPerFrame) {
    // The sine restarts with each code because i restarts at 0, so a frame's samples depend on its
    // code and not on its position or window. The result holds codes.size() x samplesPerFrame
    // values.
    std::vector<float> samples;
    for (const auto code : codes)
        for (int64_t i = 0; i < samplesPerFrame; ++i)
            samples.push_back(static_cast<float>(code + 1) * static_cast<float>(0x1.47ae147ae147bp-7) *
                              static_cast<float>(std::sin(2.0 * M_PI * 4 * static_cast<double>(i) /
                                                          static_cast<double>(samplesPerFrame))));
    return samples;
}

// Gives both codebooks the same codes, which satisfies the row count of 2 that the codecs here are
// built with.
std::vector<std::vector<int32_t>> rows(const std::vector<int32_t>& codes) {
    return {codes, codes};
}

TEST(MagpieNanocodecTest, DecodesEveryFrameWindowByWindow) {
    TemporaryFolder folder;
    // A window of 4 frames of 8 samples.
    testing::writeMagpieCodec(folder.path(), 2, 4, 8);
    const auto model = ml::MLModel::load(folder.path() / "nanocodec_decoder.mlmodelc");
    const MagpieNanocodec codec(model, 2, 4, 8);
    // The frame counts are 0, 1, 4 and 10: no frame, a partly filled window, an exactly full one,
    // and three windows of 4, 4 and 2 frames giving 80 samples. In the last case the two rows
    // differ, and the reference is built from the first row alone.
    const std::vector<std::vector<int32_t>> cases[] = {
        {{}, {}},
        {{3}, {3}},
        {{0, 1, 2, 3}, {0, 1, 2, 3}},
        {{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0].size());
        // Frames past the first window come from further windows rather than being dropped.
        EXPECT_EQ(codec.decode(c), expected(c[0], 8));
    }
}

TEST(MagpieNanocodecTest, HalfPrecisionAudioIsReadByItsType) {
    TemporaryFolder folder;
    testing::writeMagpieCodec(folder.path(), 2, 4, 8, true);
    const MagpieNanocodec codec(ml::MLModel::load(folder.path() / "nanocodec_decoder.mlmodelc"), 2, 4, 8);
    const auto samples = codec.decode(rows({1, 2}));
    const auto reference = expected({1, 2}, 8);
    // Must stop the test on a mismatch, since the loop below indexes both vectors up to
    // samples.size(). The comparison allows a tolerance because half-precision values are rounded
    // more coarsely than the float reference.
    ASSERT_EQ(samples.size(), reference.size());
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(samples[i], reference[i], 1e-4);
}

TEST(MagpieNanocodecTest, RefusesWhatItCannotDecode) {
    TemporaryFolder folder;
    testing::writeMagpieCodec(folder.path(), 2, 4, 8);
    const auto model = ml::MLModel::load(folder.path() / "nanocodec_decoder.mlmodelc");
    // This model accepts the same "tokens" input as the real fixture but names its output
    // "samples". Prediction can therefore succeed, and the failure comes from the lookup of
    // "audio" afterwards.
    platform::ml::testing::ModelBuilder b;
    b.input({.name = "tokens", .dataType = ml::MLMultiArrayDataType::int32, .shape = {1, 2, 4}})
        .output({.name = "samples", .dataType = ml::MLMultiArrayDataType::int32, .shape = {1, 2, 4}})
        .statement("tensor<int32, [1, 2, 4]> samples = add(x = tokens, y = " + b.scalar("int32", "1") +
                   ")[name = " + b.str("samples") + "];");
    const auto misnamed = ml::MLModel::load(b.write(folder.path() / "misnamed.mlmodelc"));

    struct Case {
        std::shared_ptr<ml::MLModel> model;
        std::vector<std::vector<int32_t>> rows;
        const char* text;
    };
    // The first case gets as far as a prediction. The other two are refused by the row checks
    // before the model is used: one row where 2 are expected, then rows of 2 and 1 codes.
    const Case cases[] = {
        {misnamed, rows({1}), "Magpie nanocodec inference failed: missing 'audio' output key"},
        {model, {{1, 2}}, "Magpie nanocodec inference failed: expected 2 code rows, got 1"},
        {model, {{1, 2}, {1}}, "Magpie nanocodec inference failed: code rows differ in length"},
    };
    for (const auto& c : cases) {
        // The constructor checks nothing, so the error comes from decode. A codec is built per
        // case because the model differs between cases.
        const auto error =
            thrown<MagpieError>([&] { (void)MagpieNanocodec(c.model, 2, 4, 8).decode(c.rows); });
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(error->kind(), MagpieError::Kind::inferenceFailed);
        EXPECT_STREQ(error->what(), c.text);
    }
}

} // namespace
} // namespace corvandeli
