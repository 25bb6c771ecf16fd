/*
 * Runs the chain end to end on small fixture models written to a temporary folder, and checks
 * samples, frame counts, error texts and the reading of padded outputs. The store() helper writes
 * the models for a set of options and loads them; synthesize then runs against that store.
 * Expected audio is computed from a sine formula instead of being kept as data. Only the rounding
 * test needs no store, since it calls integerDurations directly.
 */
#include "audio/tts/kokoroane/KokoroAneSynthesizer.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/testing/KokoroAneFixtureRepository.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArrayDataType;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using testing::KokoroAneFixtureOptions;
using Kind = KokoroAneError::Kind;

// A loaded English store over a fixture folder at "<models>/kokoro-82m-coreml/ANE".
class KokoroAneChainTest : public ::testing::Test {
protected:
    // Each call clears and rewrites the same folder, so a test can go through several option sets
    // without files left from the previous one. The files must be in place before loadAll.
    std::shared_ptr<KokoroAneModelStore> store(const KokoroAneFixtureOptions& options) {
        const fs::path folder = models.path() / "kokoro-82m-coreml" / "ANE";
        fs::remove_all(folder);
        testing::writeKokoroAneFixtureStages(folder, options);
        platform::system::writeFileAtomically(folder / "af_heart.bin", testing::kokoroAneFixtureVoicePack());
        auto s = std::make_shared<KokoroAneModelStore>(models.path(), KokoroAneComputeUnits::cpuOnly(),
                                                       KokoroAneVariant::english);
        s->loadAll();
        return s;
    }
    // The first and last ids stay 0 and those between count up: n = 5 gives 0, 1, 2, 3, 0. For n
    // of 1 or 2 the loop body does not run.
    static std::vector<int32_t> ids(int64_t n) {
        std::vector<int32_t> out(static_cast<std::size_t>(n));
        for (int64_t i = 1; i + 1 < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
        return out;
    }

    TemporaryFolder models;
    // Has the 128 values synthesize demands; 0.5 is exact in half precision, so the conversion
    // does not alter it.
    const std::vector<float> style = std::vector<float>(128, 0.5F);
};

TEST_F(KokoroAneChainTest, EveryTokenSoundsItsToneForItsDuration) {
    struct Row {
        const char* name;
        KokoroAneFixtureOptions options;
    };
    const Row rows[] = {
        {"single precision", {}},
        {"half-precision durations and audio",
         {.durationType = MLMultiArrayDataType::float16, .audioType = MLMultiArrayDataType::float16}},
        {"one frame each", {.tokens = 6, .framesPerToken = 1}},
    };
    for (const auto& row : rows) {
        const auto s = store(row.options);
        const int64_t n = row.options.tokens;
        const int64_t k = row.options.framesPerToken;
        const auto result = KokoroAneSynthesizer::synthesize(ids(n), style, style, 1.0F, *s);
        EXPECT_EQ(result.encoderTokens, n) << row.name;
        EXPECT_EQ(result.acousticFrames, n * k) << row.name;
        // A frame yields 600 samples. The third row has 6 tokens of one frame, hence 3600 samples,
        // or 0.15 seconds at 24000 Hz.
        ASSERT_EQ(std::ssize(result.samples), n * k * 600) << row.name;
        EXPECT_DOUBLE_EQ(result.durationSeconds(), static_cast<double>(n * k * 600) / 24000.0);
        EXPECT_EQ(result.sampleRate, 24000);
        // Between 0.25 and 0.5 half-precision values lie about 0.00024 apart, so rounding alone
        // can miss by about 0.00012, more than the tolerance used for single precision.
        const double tolerance = row.options.audioType == MLMultiArrayDataType::float16 ? 1e-3 : 1e-4;
        for (const int64_t token : {int64_t{0}, int64_t{3}}) {
            // Picks the sample 50 places into that frame. For token 3 with one frame per token
            // this is (3 + 0) * 600 + 50 = 1850, and the sine below uses the same 50 as its time
            // within the frame.
            const int64_t at = (token * k + k - 1) * 600 + 50; // the token's last frame
            // ids() puts 0 at position 0 and 3 at position 3, so the position can stand for the id
            // when asking for its tone.
            const double hz = testing::kokoroAneFixtureToneHz(static_cast<int32_t>(token == 0 ? 0 : token));
            EXPECT_NEAR(result.samples[static_cast<std::size_t>(at)],
                        0.5 * std::sin(2 * std::numbers::pi * hz * 50 / 24000.0), tolerance)
                << row.name;
        }
        EXPECT_DOUBLE_EQ(result.timings.total(), result.timings.albert + result.timings.postAlbert +
                                                     result.timings.alignment + result.timings.prosody +
                                                     result.timings.noise + result.timings.vocoder +
                                                     result.timings.tail);
        // The sum above would also hold if every timing had stayed 0; this shows that the last
        // stage was really measured.
        EXPECT_GT(result.timings.tail, 0.0);
    }
}

TEST_F(KokoroAneChainTest, DurationsAreRoundedAwayFromZeroAndRaisedToOne) {
    // 2.5 giving 3 rules out rounding halves to even, and -3 giving 1 shows that the minimum is
    // applied after rounding.
    EXPECT_EQ(KokoroAneSynthesizer::integerDurations({0.2F, 1.5F, 2.5F, 3.49F, -3.0F, 0.4F}),
              (std::vector<int32_t>{1, 2, 3, 3, 1, 1}));
    // The last value is finite but above 2147483647, so it tests the range limit apart from the
    // finiteness test. The leading 1 in each call is valid, which leaves the second value as the
    // cause.
    for (const float bad : {std::nanf(""), INFINITY, 3.0e9F}) {
        const auto error = thrown<KokoroAneError>([&] {
            (void)KokoroAneSynthesizer::integerDurations({1, bad});
        });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind(), Kind::unexpectedOutputShape);
        // Only the text up to "got " is compared, because what follows depends on the bad value.
        EXPECT_TRUE(std::string(error->what())
                        .starts_with("KokoroAne stage 'postAlbert' returned unexpected shape (expected "
                                     "finite 32-bit durations for 'duration', got "))
            << error->what();
    }
}

TEST_F(KokoroAneChainTest, FailuresNameTheirStage) {
    struct Row {
        const char* name;
        KokoroAneFixtureOptions options;
        int64_t ids;
        Kind kind;
        std::string text;
    };
    // In the first row 200.6 rounds to 201, and ten tokens make 2010 frames. In the last, 11 ids
    // do not fit the default fixture, which is given 12 elsewhere, and albert fails because it is
    // the first stage to receive them.
    const Row rows[] = {
        {"over the cap",
         {.tokens = 10, .framesPerToken = 1, .reportedDuration = 200.6},
         10,
         Kind::acousticFramesExceedCap,
         "KokoroAne PostAlbert produced T_a=2010 frames > MAX_FRAMES=2000. Chunk the input."},
        {"missing output",
         {.postAlbertWithoutTEn = true},
         12,
         Kind::unexpectedOutputShape,
         "KokoroAne stage 'postAlbert' returned unexpected shape (expected MLMultiArray for 't_en', got "
         "nil)."},
        {"wrong input length", {}, 11, Kind::predictionFailed, "KokoroAne stage 'albert' failed: "},
    };
    for (const auto& row : rows) {
        const auto s = store(row.options);
        const auto error = thrown<KokoroAneError>(
            [&] { (void)KokoroAneSynthesizer::synthesize(ids(row.ids), style, style, 1.0F, *s); });
        ASSERT_TRUE(error) << row.name;
        EXPECT_EQ(error->kind(), row.kind) << row.name;
        // A prefix match leaves the model's own message after "failed: " open.
        EXPECT_TRUE(std::string(error->what()).starts_with(row.text)) << error->what();
    }
    // Exactly 2000 frames are accepted (the fixture's alignment ignores the durations).
    const auto atCap = store({.tokens = 10, .framesPerToken = 1, .reportedDuration = 200});
    // Ten tokens of 200 frames land on the cap itself, which the check lets through because it
    // refuses only larger sums.
    EXPECT_EQ(KokoroAneSynthesizer::synthesize(ids(10), style, style, 1.0F, *atCap).acousticFrames, 2000);

    const auto s = store({});
    // The 256 values are finite zeros and the models are loaded, so the length is the only thing
    // to object to.
    const auto narrow = thrown<KokoroAneError>(
        [&] { (void)KokoroAneSynthesizer::synthesize(ids(12), std::vector<float>(256), style, 1.0F, *s); });
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->description(),
              "KokoroAne input processing failed: style vectors must hold 128 values (got 256 and 128)");
    // With every model gone, albert is the first one asked for, so its file is named. The text
    // also shows that the store's error is not wrapped as a failed prediction.
    s->unload();
    const auto unloaded = thrown<KokoroAneError>(
        [&] { (void)KokoroAneSynthesizer::synthesize(ids(12), style, style, 1.0F, *s); });
    ASSERT_TRUE(unloaded);
    EXPECT_EQ(unloaded->description(),
              "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
}

// `source` in an array of its shape and type whose elements stand two apart, every stride twice
// the packed one: what a runtime that pads its outputs hands back.
platform::ml::MLMultiArray spreadCopy(const platform::ml::MLMultiArray& source) {
    const auto& shape = source.shape();
    std::vector<int64_t> strides(shape.size());
    // Starts at 2 where a packed layout starts at 1, and the doubling carries outwards: shape {2,
    // 3} gets strides {6, 2} instead of {3, 1}.
    int64_t stride = 2;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        // A dimension of 0 counts as 1 here, which keeps the outer strides from collapsing to 0.
        stride *= std::max<int64_t>(shape[i], 1);
    }
    const platform::ml::MLMultiArray spread(shape, source.dataType(), strides);
    // Copies by element index on both sides, so each array works out its own position from its
    // strides.
    for (int64_t i = 0; i < source.count(); ++i) spread.setValueAt(i, source.valueAt(i));
    return spread;
}

// Every stage's outputs laid out with gaps between the elements give the same durations and the
// same samples as packed ones: each output is read by its element type and strides, as it is
// copied into the next stage and as the audio.
TEST_F(KokoroAneChainTest, StridedStageOutputsAreReadByTheirLayout) {
    // Both precisions are covered because floatValues has a separate quick route for each, and
    // gaps must keep an array off either one.
    const KokoroAneFixtureOptions rows[] = {
        {},
        {.durationType = MLMultiArrayDataType::float16, .audioType = MLMultiArrayDataType::float16},
    };
    for (const auto& options : rows) {
        SCOPED_TRACE(options.audioType == MLMultiArrayDataType::float16 ? "half precision"
                                                                        : "single precision");
        const auto s = store(options);
        // Must run before the models are replaced below, since it supplies the reference result
        // from the same store.
        const auto packed = KokoroAneSynthesizer::synthesize(ids(12), style, style, 1.0F, *s);
        for (const auto stage : allKokoroAneStages) {
            // Captured by value in the wrapper, which still calls the original model after the
            // store has been given the replacement.
            const auto model = s->model(stage);
            s->replaceModel(
                stage, std::make_shared<platform::ml::testing::ScriptedModel>(
                           model->modelDescription(),
                           [model](const platform::ml::MLFeatureProvider& input, platform::ml::MLState*) {
                               const auto outputs = model->prediction(input);
                               platform::ml::MLDictionaryFeatureProvider spread;
                               for (const auto& name : outputs.featureNames()) {
                                   const auto array = outputs.featureValue(name)->multiArrayValue();
                                   // Confirms that the fixture's own outputs are packed; otherwise
                                   // the two runs would not differ in layout as the comparison
                                   // assumes.
                                   EXPECT_TRUE(array && array->isContiguous()) << name;
                                   spread.set(name, platform::ml::MLFeatureValue(spreadCopy(*array)));
                               }
                               return spread;
                           }));
        }
        const auto strided = KokoroAneSynthesizer::synthesize(ids(12), style, style, 1.0F, *s);
        EXPECT_EQ(strided.acousticFrames, packed.acousticFrames);
        ASSERT_EQ(strided.samples.size(), packed.samples.size());
        // Compared without a tolerance, because only the layout differs between the runs and not
        // the numbers.
        EXPECT_EQ(strided.samples, packed.samples);
    }
}

} // namespace
} // namespace corvandeli
