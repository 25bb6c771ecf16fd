/*
 * Checks the synthesizer from prepared input to samples, against fixture models written to a
 * temporary folder once for the suite. With these models each token is the previous one plus one,
 * up to 330, where the chain stops; so the expected tokens and samples follow from the prompt's
 * last token. The decode model is wrapped in a recorder that test and synthesizer share, which
 * shows the position, caches and backings given to each step. One set of models accepts output
 * backings; the other refuses them and gives a half-precision Flow mel.
 */
#include "audio/tts/cosyvoice3/CosyVoice3Synthesizer.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "audio/tts/cosyvoice3/testing/CosyVoice3FixtureRepository.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace K = CosyVoice3Constants;
using platform::ml::MLModel;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// Forwards to a model and records what each decode step was given.
class RecordingModel final : public MLModel {
public:
    explicit RecordingModel(std::shared_ptr<MLModel> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] const platform::ml::MLModelDescription& modelDescription() const noexcept override {
        return inner_->modelDescription();
    }
    [[nodiscard]] const platform::ml::MLModelConfiguration& configuration() const noexcept override {
        return inner_->configuration();
    }
    [[nodiscard]] platform::ml::MLDictionaryFeatureProvider
    prediction(const platform::ml::MLFeatureProvider& input, const platform::ml::MLPredictionOptions& options,
               std::stop_token stop) const override {
        // Recorded before the call is forwarded, so a refused call leaves an entry too; the
        // fallback test counts on that. The first element of each cache is enough to tell which
        // step wrote it, since the fixture model raises it at each step.
        curLens.push_back(static_cast<int64_t>(input.featureValue("cur_len")->multiArrayValue()->valueAt(0)));
        firstKey.push_back(input.featureValue("kv_k")->multiArrayValue()->valueAt(0));
        firstValue.push_back(input.featureValue("kv_v")->multiArrayValue()->valueAt(0));
        withBackings.push_back(!options.outputBackings.empty());
        return inner_->prediction(input, options, stop);
    }
    mutable std::vector<int64_t> curLens;
    mutable std::vector<double> firstKey;
    mutable std::vector<double> firstValue;
    mutable std::vector<bool> withBackings;

private:
    std::shared_ptr<MLModel> inner_;
};

// decode is the same object as the decode model inside models, so what the synthesizer's calls
// record can be read here after a run.
struct Loaded {
    CosyVoice3Models models;
    std::shared_ptr<RecordingModel> decode;
    std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings;
};

class CosyVoice3SynthesizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder("cosyvoice3-synth");
        testing::writeCosyVoice3Models(folder_->path() / "accepting", {.chainStop = 330});
        testing::writeCosyVoice3Models(
            folder_->path() / "refusing",
            {.chainStop = 330, .decodeRefusesBackings = true, .flowMelFloat16 = true});
        testing::writeCosyVoice3Embeddings(folder_->path() / "accepting");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static Loaded load(const std::string& variant) {
        const fs::path dir = folder_->path() / variant;
        auto decode = std::make_shared<RecordingModel>(MLModel::load(dir / "LLM-Decode-M768-fp16.mlmodelc"));
        CosyVoice3Models models{MLModel::load(dir / "LLM-Prefill-T256-M768-fp16.mlmodelc"), decode,
                                MLModel::load(dir / "Flow-N250-fp16.mlmodelc"),
                                MLModel::load(dir / "HiFT-T500-fp16.mlmodelc")};
        // The embedding table is written only under "accepting", so both variants read it from
        // there.
        auto embeddings = std::make_shared<const CosyVoice3SpeechEmbeddings>(
            folder_->path() / "accepting" / "embeddings" / "speech_embedding-fp16.safetensors");
        return {std::move(models), std::move(decode), std::move(embeddings)};
    }

    // A prompt of `count` speech tokens ending in `last`; the input embeddings end in last's row.
    static CosyVoice3SynthesisInput fixture(int64_t count, int32_t last, int64_t tPre = 40) {
        CosyVoice3SynthesisInput f;
        // Consecutive ids: a count of 20 ending in 319 gives 300 to 319.
        for (int64_t i = 0; i < count; ++i)
            f.promptSpeechIds.push_back(static_cast<int32_t>(last - count + 1 + i));
        f.tPre = tPre;
        f.lmInputEmbeds.assign(static_cast<std::size_t>(tPre * K::embedDim), 0.0f);
        // The single 1 in the last row, at column last, marks the token the chain goes on from.
        // For tPre 40 and last 319 its index is 39 * 896 + 319 = 35263. The row number tPre - 1
        // needs a tPre of at least 1.
        f.lmInputEmbeds[static_cast<std::size_t>((tPre - 1) * K::embedDim + last)] = 1.0f;
        f.promptMelFrames = 2 * count;
        f.promptMel.assign(static_cast<std::size_t>(f.promptMelFrames * K::melBins), 0.5f);
        f.spkEmbedding.assign(K::speakerEmbeddingDim, 0.1f);
        return f;
    }

    static std::vector<int32_t> range(int32_t from, int32_t to) {
        std::vector<int32_t> ids;
        for (int32_t t = from; t <= to; ++t) ids.push_back(t);
        return ids;
    }

    static TemporaryFolder* folder_;
};
TemporaryFolder* CosyVoice3SynthesizerTest::folder_ = nullptr;

// Checks the largest single difference, not an average. The size check must come first, because
// the loop indexes both vectors by the first one's size; when it fails, ASSERT_EQ leaves this
// helper only and the calling test goes on.
void expectSamples(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    float worst = 0;
    for (std::size_t i = 0; i < actual.size(); ++i)
        worst = std::max(worst, std::abs(actual[i] - expected[i]));
    EXPECT_LE(worst, tolerance);
}

TEST_F(CosyVoice3SynthesizerTest, SpeechComesOutThroughTheInterpreterWithRotatingCaches) {
    auto loaded = load("accepting");
    CosyVoice3Synthesizer synthesizer(loaded.models, loaded.embeddings);
    // The prefill gives 320 and ten decode steps give 321 to 330. An eleventh step gives the stop,
    // which is not among the decoded tokens.
    const auto result = synthesizer.synthesize(fixture(20, 319), {.seed = 7});

    EXPECT_EQ(result.decodedTokens, range(320, 330));
    EXPECT_EQ(result.generatedTokenCount, 11);
    EXPECT_TRUE(result.finishedOnEos);
    EXPECT_EQ(result.sampleRate, 24'000);
    expectSamples(result.samples, testing::expectedFixtureSamples(range(320, 330)), 1e-6f);

    // Step s is at position tPre + s and reads the caches step s - 1 wrote (keys +1, values +2
    // a step), all through output backings.
    EXPECT_EQ(loaded.decode->curLens, (std::vector<int64_t>{40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50}));
    // Step 0 reads the prefill's caches, which start at 0, and step 4 must see key 4 and value 8.
    // A step that read another buffer than the one just written would see a different number.
    for (std::size_t s = 0; s < loaded.decode->firstKey.size(); ++s) {
        EXPECT_EQ(loaded.decode->firstKey[s], static_cast<double>(s));
        EXPECT_EQ(loaded.decode->firstValue[s], 2.0 * static_cast<double>(s));
        EXPECT_TRUE(loaded.decode->withBackings[s]);
    }
}

TEST_F(CosyVoice3SynthesizerTest, ARefusedBackingFallsBackForTheRestOfTheObjectsLife) {
    auto loaded = load("refusing");
    CosyVoice3Synthesizer synthesizer(loaded.models, loaded.embeddings);
    // Both runs use one object, because that is where the choice to go without backings is kept.
    // The recorder outlives a run, so its lists are cleared to let each run's entries start at
    // index 0.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        loaded.decode->curLens.clear();
        loaded.decode->firstKey.clear();
        loaded.decode->withBackings.clear();
        const auto result = synthesizer.synthesize(fixture(20, 319), {.seed = 7});
        EXPECT_EQ(result.decodedTokens, range(320, 330));
        // A half-precision Flow mel is widened; its rounding is within 1e-3 of the level.
        expectSamples(result.samples, testing::expectedFixtureSamples(range(320, 330)), 2e-4f);
        // The first run tries backings once, at its first step, which is then asked again
        // without; the second run never tries them. The copied caches rotate as the backed ones.
        const auto& tries = loaded.decode->withBackings;
        EXPECT_EQ(std::count(tries.begin(), tries.end(), true), run == 0 ? 1 : 0);
        const std::size_t skipped = run == 0 ? 1 : 0;
        // In the first run entries 0 and 1 are the same step, refused and then repeated, and both
        // read key 0. Entry s therefore belongs to step s - 1 there, while in the second run it
        // belongs to step s.
        for (std::size_t s = skipped; s < loaded.decode->firstKey.size(); ++s)
            EXPECT_EQ(loaded.decode->firstKey[s], static_cast<double>(s - skipped));
    }
}

TEST_F(CosyVoice3SynthesizerTest, BudgetsReplayAndStops) {
    auto loaded = load("accepting");
    CosyVoice3Synthesizer synthesizer(loaded.models, loaded.embeddings);
    // The budget is the smaller of the cap and what the prompt leaves of 250 tokens: 20 prompt
    // tokens leave 230, so even the largest cap lets the chain reach its stop. eos is false where
    // the budget ran out first.
    const struct {
        const char* name;
        CosyVoice3SynthesisInput fixture;
        CosyVoice3ParityOptions options;
        std::vector<int32_t> tokens;
        bool eos;
    } cases[] = {
        {"a cap of 5", fixture(20, 319), {.maxNewTokens = 5}, range(320, 324), false},
        // A cap below 1 means none, and a cap is never more than the Flow model's 250 tokens allow.
        {"no cap below 1", fixture(20, 319), {.maxNewTokens = 0}, range(320, 330), true},
        {"no cap at -5", fixture(20, 319), {.maxNewTokens = -5}, range(320, 330), true},
        {"a cap of INT64_MAX",
         fixture(20, 319),
         {.maxNewTokens = std::numeric_limits<int64_t>::max()},
         range(320, 330),
         true},
        // 249 prompt tokens leave one: the prefill's token alone, and no decode step.
        {"249 prompt tokens", fixture(249, 300, 256), {}, {301}, false},
        {"249 prompt tokens under a cap of INT64_MAX",
         fixture(249, 300, 256),
         {.maxNewTokens = std::numeric_limits<int64_t>::max()},
         {301},
         false},
        {"replayed tokens first",
         [] {
             auto f = fixture(20, 319);
             // The replayed tokens take the place of the first three choices. The chain then goes
             // on from 327 with 328, 329 and 330, and the stop still ends the run.
             f.replayTokens = {325, 326, 327};
             return f;
         }(),
         {.replayDecodedTokens = true},
         range(325, 330),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = synthesizer.synthesize(c.fixture, c.options);
        EXPECT_EQ(result.decodedTokens, c.tokens);
        EXPECT_EQ(result.finishedOnEos, c.eos);
        // One new token is 960 samples, 40 ms at 24 kHz, and the prompt's tokens add none: five
        // tokens give 4800 samples.
        EXPECT_EQ(std::ssize(result.samples), 960 * std::ssize(c.tokens));
    }
}

TEST_F(CosyVoice3SynthesizerTest, RefusesInputsItCannotRun) {
    auto loaded = load("accepting");
    CosyVoice3Synthesizer synthesizer(loaded.models, loaded.embeddings);
    auto shortEmbeds = fixture(20, 319);
    shortEmbeds.lmInputEmbeds.resize(100);
    // The first case starts the chain at 330, so the prefill's first choice is already the stop.
    // The second fills all 250 tokens with the prompt and leaves none to generate.
    const struct {
        const char* name;
        CosyVoice3SynthesisInput fixture;
        std::string text;
    } cases[] = {
        {"first token stops", fixture(20, 330),
         "CosyVoice3 prediction failed at stage: LLM produced no speech tokens"},
        {"250 prompt tokens", fixture(250, 300, 256), "KV cache length 250 exceeds max 768"},
        {"zero prefill length", fixture(1, 319, 1), ""},
        {"embeddings shorter than tPre rows", shortEmbeds,
         "CosyVoice3 shape mismatch: lmInputEmbeds holds 100 values but tPre=40 needs 35840"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = c.fixture;
        std::string text = c.text;
        if (text.empty()) {
            // Set here and not through fixture(), which writes into row tPre - 1 and so needs at
            // least one row.
            f.tPre = 0;
            text = "Prefill sequence length 0 exceeds max 256";
        }
        const auto error = thrown<CosyVoice3Error>([&] { (void)synthesizer.synthesize(f, {}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), text);
    }
}

} // namespace
} // namespace corvandeli
