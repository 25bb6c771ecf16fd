/*
 * Exercises the pipeline at three depths. Static helpers get literal input; the decoder loop runs
 * against ScriptedDecoder, which records what it is fed at each step and answers with scores the
 * test chose; whole transcriptions run on fixture models written to a temporary folder. In the
 * fixture audio each half-second tone is a word, so the expected text follows from the list of
 * tones. The CohereEndToEnd tests share one loaded set of models, while the variant and loading
 * tests write their own.
 */
#include "audio/asr/encdec/CoherePipeline.hpp"

#include "audio/asr/encdec/testing/CohereFixtureModels.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/audio/AudioWAV.hpp"

#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

namespace corvandeli {
namespace {

using CohereAsrConfig::Language;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureDescription;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureType;
using platform::ml::MLFeatureValue;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;
using platform::testing::TemporaryFolder;

// Replaces a file that already exists, which lets a test reuse one path. The temporary stream
// closes at the end of its statement, so the content is on disk before a loader opens it.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// ---- vocabulary and detokenisation

TEST(CohereVocabulary, LoadsDecimalKeysAndRefusesOtherShapes) {
    TemporaryFolder folder;
    // Keys are read as decimal numbers with an optional sign, so "+7" becomes 7, and a key that is
    // no number is skipped without an error.
    writeText(folder.path() / "ok" / "vocab.json",
              R"({"5": "a", "word": "skipped", "-2": "neg", "+7": "b"})");
    const auto vocabulary = CoherePipeline::loadVocabulary(folder.path() / "ok");
    EXPECT_EQ(vocabulary, (CoherePipeline::Vocabulary{{-2, "neg"}, {5, "a"}, {7, "b"}}));

    // Unlike an odd key, a wrong shape refuses the whole file: an array at the top, or a value
    // that is no string, even though the entry for 1 is fine.
    for (const char* bad : {R"(["a", "b"])", R"({"1": "a", "2": 3})"}) {
        SCOPED_TRACE(bad);
        writeText(folder.path() / "bad" / "vocab.json", bad);
        const auto error = platform::testing::thrown<CohereAsrError>(
            [&] { (void)CoherePipeline::loadVocabulary(folder.path() / "bad"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CohereAsrError::Kind::modelNotFound);
        EXPECT_EQ(error->description(), "Model not found: Invalid vocab.json format");
    }
    // Brackets nested 100000 deep could exhaust the stack of a recursive reader; the limit of 64
    // levels turns them into an ordinary error.
    writeText(folder.path() / "deep" / "vocab.json",
              "{\"1\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    const auto deep = platform::testing::thrown<CohereAsrError>(
        [&] { (void)CoherePipeline::loadVocabulary(folder.path() / "deep"); });
    ASSERT_TRUE(deep);
    // The message differs from the one for a wrong shape, so the two causes can be told apart.
    EXPECT_EQ(deep->description(), "Model not found: vocab.json: JSON nested deeper than 64 levels");
}

// Keys that name one id resolve the same way every time: the first in the file wins.
TEST(CohereVocabulary, OfKeysNamingOneIdTheFirstInTheFileWins) {
    TemporaryFolder folder;
    // All three spellings parse to 1. Sorted as text, "+1" would come first, so getting "first"
    // shows that file order decides.
    writeText(folder.path() / "vocab.json", R"({"01": "first", "1": "second", "+1": "third"})");
    EXPECT_EQ(CoherePipeline::loadVocabulary(folder.path()).at(1), "first");
    // The same keys in reverse order give the other answer, which rules out a preference for one
    // spelling.
    writeText(folder.path() / "vocab.json", R"({"+1": "third", "1": "second", "01": "first"})");
    EXPECT_EQ(CoherePipeline::loadVocabulary(folder.path()).at(1), "third");
}

TEST(CohereVocabulary, DecodesTokensToText) {
    // The bytes E2 96 81 are U+2581, which marks the start of a word and is decoded as a space.
    // Ids 0, 3 and 4 have names here so that the test can show them being left out all the same.
    const CoherePipeline::Vocabulary vocabulary{
        {0, "zero"},    {3, "eos"},
        {4, "four"},    {10, "\xE2\x96\x81Hel"},
        {11, "lo"},     {12, "\xE2\x96\x81world"},
        {20, "<0xE2>"}, {21, "<0x82>"},
        {22, "<0xAC>"}, {23, "<|en|>"},
        {24, "<0xZZ>"}, {25, "<0xA>"},
        {26, ""},       {27, "x"},
    };
    // Byte tokens are gathered and read together as UTF-8, so E2 82 AC gives one character. With
    // "x" in between, E2 is cut short and 82 and AC have no lead byte, so each becomes U+FFFD,
    // bytes EF BF BD. The space of the first word is trimmed: "Hello world" has none in front.
    const struct {
        std::vector<int32_t> ids;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{0, 1, 2, 3, 4}, ""},
        {{10, 11, 12}, "Hello world"},
        {{20, 21, 22}, "\xE2\x82\xAC"},                              // the euro sign
        {{20, 27, 21, 22}, "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"}, // split: each part replaced
        {{23, 10, 23, 11, 23}, "Hello"},                             // control tokens dropped anywhere
        {{24, 25}, "<0xZZ><0xA>"},                                   // not byte tokens
        {{26, 99, 27}, "x"},                                         // empty and unknown left out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CoherePipeline::decodeTokens(c.ids, vocabulary), c.text);
    }
    // An id the vocabulary lacks adds nothing, so an empty vocabulary gives empty text.
    EXPECT_EQ(CoherePipeline::decodeTokens({{10}}, {}), "");
    // Hex digits count in either case: ff is 255 and 0A is 10.
    EXPECT_EQ(CoherePipeline::byteTokenValue("<0xff>"), 255);
    EXPECT_EQ(CoherePipeline::byteTokenValue("<0x0A>"), 10);
}

// ---- merging and the decoder's rules

TEST(CoherePipeline, MergesOverlappingTokenLists) {
    // In the first case the run 3 4 5 6 has length 4 and 7 alone is appended. In the second the
    // run 2 3 is shorter than 4, so it is not treated as an overlap and both lists are kept whole.
    const struct {
        std::vector<int32_t> previous, next, merged;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
        {{1, 2, 3}, {2, 3, 9}, {1, 2, 3, 2, 3, 9}},
        {{}, {4, 5}, {4, 5}},
        {{4, 5}, {}, {4, 5}},
        // The match ends inside the tail: what follows it in the previous list is kept.
        {{1, 2, 3, 4, 5, 8}, {2, 3, 4, 5, 9}, {1, 2, 3, 4, 5, 8, 9}},
    };
    // 32 and 4 are the values transcribeLong passes.
    for (const auto& c : cases)
        EXPECT_EQ(CoherePipeline::mergeOverlappingTokens(c.previous, c.next, 32, 4), c.merged);
}

TEST(CoherePipeline, RepetitionPenaltyAndNoRepeatNgrams) {
    std::vector<float> scores{4.0f, -4.0f, 1.0f, 0.5f};
    // A positive score is divided and a negative one multiplied, so both drop: 4 becomes 2 and -4
    // becomes -8. Id 0 occurs twice yet is penalised once, or it would be 1. Ids 9 and -1 lie
    // outside the four scores and are ignored.
    CoherePipeline::applyRepetitionPenalty(scores, std::vector<int32_t>{0, 1, 0, 9, -1}, 2.0f);
    EXPECT_EQ(scores, (std::vector<float>{2.0f, -8.0f, 1.0f, 0.5f}));
    // A penalty of 1 changes nothing.
    CoherePipeline::applyRepetitionPenalty(scores, std::vector<int32_t>{0, 1}, 1.0f);
    EXPECT_EQ(scores, (std::vector<float>{2.0f, -8.0f, 1.0f, 0.5f}));

    // Twelve tokens ending in 13, which also stands before the 100. For n = 2 the open bigram
    // starts with 13, so 100 is banned.
    const std::vector<int32_t> history{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13, 100, 13};
    const struct {
        int64_t n;
        std::vector<int32_t> banned;
    } cases[] = {{2, {100}}, {0, {}}, {-1, {}}, {1, {4, 5, 7, 9, 11, 13, 16, 62, 100}}, {13, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<float> all(200, 1.0f);
        CoherePipeline::applyNoRepeatNgram(all, history, c.n);
        std::vector<int32_t> banned;
        // Ids are collected in ascending order, which is why the expected lists are sorted.
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == -1e9f) banned.push_back(static_cast<int32_t>(i));
        EXPECT_EQ(banned, c.banned);
    }
}

// ---- the decoder loop on a scripted decoder

struct Step {
    // The record holds copied values and not the arrays themselves, so it stays true if the loop
    // writes to its inputs again for the next step.
    int32_t inputId = 0;
    int32_t position = 0;
    std::vector<float> selfMask;
    std::vector<float> crossMask;
    // Taken from k_cache_0 as a sample of all the caches.
    MLMultiArrayDataType cacheType = MLMultiArrayDataType::float16;
};

MLFeatureDescription arrayFeature(const std::string& name, std::vector<int64_t> shape,
                                  MLMultiArrayDataType type, std::vector<MLSizeRange> ranges = {}) {
    MLFeatureDescription d{.name = name, .type = MLFeatureType::multiArray};
    d.multiArrayConstraint =
        platform::ml::MLMultiArrayConstraint{.shape = std::move(shape), .dataType = type};
    // Without ranges the shape is fixed; with them each dimension may vary inside its own range.
    if (!ranges.empty()) {
        d.multiArrayConstraint->shapeConstraint.type = platform::ml::MLMultiArrayShapeConstraint::Type::range;
        d.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
    }
    return d;
}

// A decoder that records every step and answers logits[next(step)] = 1 over 256 ids (or the
// given scores), handing the caches back unchanged, except where `omit` names an output.
class ScriptedDecoder {
public:
    // Gets the step number, counted from 0, and must return no more than 256 values, the size of
    // the logits buffer they are copied into.
    std::function<std::vector<float>(int64_t step)> scores;
    std::string omitOutput;
    // The name above is left out at this one step; -1 matches no step, so nothing is omitted.
    int64_t omitAtStep = -1;
    std::vector<Step> steps;

    // The returned model calls back into this object through a captured pointer, so the
    // ScriptedDecoder must stay in place for as long as the model is used.
    std::shared_ptr<platform::ml::testing::ScriptedModel> model(bool isV2, MLMultiArrayDataType type) {
        MLModelDescription d;
        d.inputs.push_back(arrayFeature("input_id", {1, 1}, MLMultiArrayDataType::int32));
        d.inputs.push_back(arrayFeature("position_id", {1, 1}, MLMultiArrayDataType::int32));
        // Eight positions, the same number as the columns of the cross-attention mask below.
        d.inputs.push_back(arrayFeature("encoder_hidden_states", {1, 8, 4}, MLMultiArrayDataType::float32));
        d.inputs.push_back(arrayFeature("cross_attention_mask", {1, 1, 1, 8}, type));
        // v2 declares a mask of fixed width 108, the length of the cache. v1 declares a last
        // dimension of 1 to 108, as its mask widens with each step.
        if (isV2)
            d.inputs.push_back(arrayFeature("attention_mask", {1, 1, 1, 108}, type));
        else
            d.inputs.push_back(
                arrayFeature("attention_mask", {1, 1, 1, 1}, type, {{1, 1}, {1, 1}, {1, 1}, {1, 108}}));
        // Eight key and value pairs, all in the type under test, so the loop can be checked for
        // building its caches to match the description.
        for (int i = 0; i < 8; ++i) {
            d.inputs.push_back(arrayFeature("k_cache_" + std::to_string(i), {1, 8, 108, 128}, type));
            d.inputs.push_back(arrayFeature("v_cache_" + std::to_string(i), {1, 8, 108, 128}, type));
        }
        d.outputs.push_back(arrayFeature("logits", {1, 1, 256}, MLMultiArrayDataType::float32));
        return std::make_shared<platform::ml::testing::ScriptedModel>(
            d, [this](const MLFeatureProvider& in, platform::ml::MLState*) { return run(in); });
    }

private:
    MLDictionaryFeatureProvider run(const MLFeatureProvider& in) {
        const auto array = [&](const char* name) { return *in.featureValue(name)->multiArrayValue(); };
        // Read before the push below, so the first call is step 0.
        const auto step = static_cast<int64_t>(steps.size());
        steps.push_back({static_cast<int32_t>(array("input_id").valueAt(0)),
                         static_cast<int32_t>(array("position_id").valueAt(0)),
                         array("attention_mask").floatValues(), array("cross_attention_mask").floatValues(),
                         array("k_cache_0").dataType()});
        MLDictionaryFeatureProvider out;
        const auto values = scores(step);
        const MLMultiArray logits({1, 1, 256}, MLMultiArrayDataType::float32);
        std::copy(values.begin(), values.end(), logits.data<float>());
        // Leaving an output out is how the tests provoke the loop's errors for missing results.
        if (!(omitOutput == "logits" && omitAtStep == step)) out.set("logits", MLFeatureValue(logits));
        for (int i = 0; i < 8; ++i)
            for (const std::string kind : {"k", "v"}) {
                const auto name = kind + "_cache_" + std::to_string(i);
                if (omitOutput == name + "_out" && omitAtStep == step) continue;
                // The input comes back under the name with "_out", the form in which the loop
                // looks for the cache of its next step.
                out.set(name + "_out", MLFeatureValue(array(name.c_str())));
            }
        return out;
    }
};

// The id must be in 0 to 255. Its score is the highest, so a greedy choice picks it as long as no
// penalty or ban applies.
std::vector<float> oneHot(int32_t id) {
    std::vector<float> v(256, 0.0f);
    v[static_cast<size_t>(id)] = 1.0f;
    return v;
}

// The scripted decoder does not read the hidden states, so just the shape matters: one batch of
// eight positions.
const MLMultiArray kHidden({1, 8, 4}, MLMultiArrayDataType::float32);

TEST(CohereDecoderLoop, FeedsThePromptThenItsOwnPredictionsAtEveryPosition) {
    const CoherePipeline pipeline;
    ScriptedDecoder scripted;
    // Each prediction names its step, 109 for step 9, so a token in the result shows which step it
    // came from.
    scripted.scores = [](int64_t step) { return oneHot(static_cast<int32_t>(100 + step)); };
    const auto tokens = pipeline.decode(kHidden, 5, Language::english, 3, 0,
                                        *scripted.model(true, MLMultiArrayDataType::float16), true, 1.0f);
    // Ten prompt steps and three more; the last step's prediction is returned but never fed.
    EXPECT_EQ(tokens, (std::vector<int32_t>{109, 110, 111, 112}));
    ASSERT_EQ(scripted.steps.size(), 13u);
    // The first ten ids are the English prompt. Predictions made while the prompt is being fed are
    // dropped; the one at step 9 is the first to be kept, and it is fed at step 10.
    const std::vector<int32_t> fed{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13, 109, 110, 111};
    for (size_t s = 0; s < scripted.steps.size(); ++s) {
        SCOPED_TRACE(s);
        const auto& step = scripted.steps[s];
        EXPECT_EQ(step.inputId, fed[s]);
        EXPECT_EQ(step.position, static_cast<int32_t>(s));
        ASSERT_EQ(step.selfMask.size(), 108u);
        // The mask is added to attention scores: 0 leaves a position open and -10000 shuts it.
        // Step s sees itself and the s positions before it.
        for (size_t i = 0; i < 108; ++i) EXPECT_EQ(step.selfMask[i], i <= s ? 0.0f : -10'000.0f) << i;
        // An encoder length of 5 opens positions 0 to 4 of the eight.
        EXPECT_EQ(step.crossMask, (std::vector<float>{0, 0, 0, 0, 0, -10'000, -10'000, -10'000}));
        EXPECT_EQ(step.cacheType, MLMultiArrayDataType::float16);
    }
}

TEST(CohereDecoderLoop, LengthLimitsStopAndMaskForms) {
    const CoherePipeline pipeline;
    // Without a stop the loop runs 10 + maxNewTokens steps, at most 108, and steps 0 to 8 yield no
    // token: 10 steps give 1 and 108 give 99. A stop at step 9 leaves none, and one at step 14
    // leaves the five from steps 9 to 13, as the stop token is not returned.
    const struct {
        const char* name;
        int64_t maxNewTokens;
        bool isV2;
        MLMultiArrayDataType type;
        int32_t stopAtStep; // end of sequence predicted here; -1 never
        size_t expectedSteps;
        size_t expectedTokens;
    } cases[] = {
        {"no new tokens", 0, true, MLMultiArrayDataType::float16, -1, 10, 1},
        {"the cache's length", 500, true, MLMultiArrayDataType::float16, -1, 108, 99},
        {"stop at the last prompt step", 50, true, MLMultiArrayDataType::float16, 9, 10, 0},
        {"stop later", 50, false, MLMultiArrayDataType::float32, 14, 15, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDecoder scripted;
        // Id 3 ends the sequence. The remainder keeps the other ids between 100 and 199, inside
        // the 256 scores and away from 3.
        scripted.scores = [&](int64_t step) { return oneHot(step == c.stopAtStep ? 3 : 100 + (step % 100)); };
        // The stopping step's caches are never read.
        scripted.omitOutput = "k_cache_0_out";
        // In the cases that never stop this is -1, so every step hands back its caches.
        scripted.omitAtStep = c.stopAtStep;
        const auto tokens = pipeline.decode(kHidden, 8, Language::german, c.maxNewTokens, 0,
                                            *scripted.model(c.isV2, c.type), c.isV2, 1.0f);
        EXPECT_EQ(tokens.size(), c.expectedTokens);
        ASSERT_EQ(scripted.steps.size(), c.expectedSteps);
        for (size_t s = 0; s < scripted.steps.size(); ++s) {
            EXPECT_EQ(scripted.steps[s].cacheType, c.type);
            // The encoder length equals the eight positions, so none is shut.
            EXPECT_EQ(scripted.steps[s].crossMask, std::vector<float>(8, 0.0f));
            if (!c.isV2) {
                // The v1 mask covers just the positions filled so far, so it has s + 1 columns and
                // nothing to shut.
                EXPECT_EQ(scripted.steps[s].selfMask, std::vector<float>(s + 1, 0.0f));
            }
        }
    }
}

TEST(CohereDecoderLoop, MissingOutputsAreDecodingFailures) {
    const CoherePipeline pipeline;
    const struct {
        const char* output;
        const char* text;
    } cases[] = {
        {"logits", "Decoding failed: Decoder output missing 'logits'"},
        {"v_cache_3_out", "Decoding failed: Missing updated cache for layer 3"},
    };
    for (const auto& c : cases) {
        ScriptedDecoder scripted;
        scripted.scores = [](int64_t) { return oneHot(100); };
        scripted.omitOutput = c.output;
        // Step 2 is still inside the prompt, where the prediction is thrown away, yet both outputs
        // are required there as well.
        scripted.omitAtStep = 2;
        const auto error = platform::testing::thrown<CohereAsrError>([&] {
            (void)pipeline.decode(kHidden, 8, Language::english, 5, 0,
                                  *scripted.model(true, MLMultiArrayDataType::float16), true, 1.0f);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CohereAsrError::Kind::decodingFailed);
        EXPECT_EQ(error->description(), c.text);
    }
}

// The penalty and the n-gram rule act on the prefix that the next token follows, which ends with
// the token fed at this step.
TEST(CohereDecoderLoop, RepetitionRulesSeeTheTokenFedAtThisStep) {
    const CoherePipeline pipeline;
    {
        ScriptedDecoder scripted;
        scripted.scores = [](int64_t) {
            auto v = oneHot(13);
            // The penalty of 2 cuts 13 from 4 to 2, below the 3 of id 20. If the token fed at this
            // step were missing from the history, 13 would win.
            v[13] = 4.0f, v[20] = 3.0f;
            return v;
        };
        const auto tokens = pipeline.decode(kHidden, 8, Language::english, 0, 0,
                                            *scripted.model(true, MLMultiArrayDataType::float16), true, 2.0f);
        EXPECT_EQ(tokens, std::vector<int32_t>{20}); // 13 was fed at the last prompt step
    }
    {
        ScriptedDecoder scripted;
        // Step 9 feeds 13 and picks 100, and step 10 feeds 100 and picks 13. Step 11 feeds 13
        // again, where 100 would score highest but is banned, so 99 is next.
        scripted.scores = [](int64_t step) {
            std::vector<float> v(256, 0.0f);
            if (step == 10) {
                v[13] = 2.0f;
            } else {
                v[100] = 2.0f, v[99] = 1.0f;
            }
            return v;
        };
        const auto tokens = pipeline.decode(kHidden, 8, Language::english, 2, 2,
                                            *scripted.model(true, MLMultiArrayDataType::float16), true, 1.0f);
        // After 13, 100 followed 13 once already: the bigram (13, 100) is not repeated.
        EXPECT_EQ(tokens, (std::vector<int32_t>{100, 13, 99}));
    }
}

// ---- loading

TEST(CoherePipeline, LoadingRefusesAMissingVariantAndADecoderWithoutExternalCache) {
    TemporaryFolder folder;
    // The default fixture holds the v2 decoder, so asking for v1 below finds no folder.
    testing::writeCohereFixtureModels(folder.path());
    {
        const auto error = platform::testing::thrown<CohereAsrError>([&] {
            (void)CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(),
                                             CoherePipeline::DecoderVariant::v1,
                                             platform::ml::MLComputeUnits::cpuOnly);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CohereAsrError::Kind::modelNotFound);
        EXPECT_EQ(error->description(),
                  "Model not found: Decoder not found at " +
                      (folder.path() / "cohere_decoder_cache_external.mlmodelc").string() +
                      " (variant: v1).");
    }
    // A decoder folder holding some other model: both open, then the decoder is refused.
    std::filesystem::remove_all(folder.path() / "cohere_decoder_cache_external_v2.mlmodelc");
    // The encoder under the decoder's name opens without trouble, so the refusal can come only
    // from the check for k_cache_0.
    std::filesystem::copy(folder.path() / "cohere_encoder.mlmodelc",
                          folder.path() / "cohere_decoder_cache_external_v2.mlmodelc",
                          std::filesystem::copy_options::recursive);
    // Started after the first attempt, so the lines counted below belong to the second one.
    platform::system::LogCapture capture;
    const auto error = platform::testing::thrown<CohereAsrError>([&] {
        (void)CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(),
                                         CoherePipeline::DecoderVariant::v2,
                                         platform::ml::MLComputeUnits::cpuOnly);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "Decoding failed: Decoder at " +
                  (folder.path() / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                  " is not cache-external (missing k_cache_0).");
    // The pipeline's own lines: the runtime may add one naming its kernels at the first load.
    std::vector<std::string> lines;
    for (const auto& record : capture.records())
        if (record.category == "CoherePipeline") lines.push_back(record.message);
    // Both models were opened, encoder first, before the decoder was refused.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Loading encoder from "));
    EXPECT_TRUE(lines[1].starts_with("Loading decoder from "));
}

// ---- end to end through the interpreter

class CohereEndToEnd : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the fixture is written and loaded a single time. Sharing
    // is possible because transcription takes the models as const.
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder;
        testing::writeCohereFixtureModels(folder_->path());
        models_ = new CoherePipeline::LoadedModels(CoherePipeline::loadModels(
            folder_->path(), folder_->path(), folder_->path(), CoherePipeline::DecoderVariant::v2,
            platform::ml::MLComputeUnits::cpuOnly));
    }
    static void TearDownTestSuite() {
        // The models go before the folder that holds the files they were loaded from.
        delete models_;
        delete folder_;
    }
    // Static because the suite's set-up runs without a test object. Pointers let the tear-down
    // decide when the models and the folder go, instead of leaving it to program exit.
    static TemporaryFolder* folder_;
    static CoherePipeline::LoadedModels* models_;
    CoherePipeline pipeline_;
};
TemporaryFolder* CohereEndToEnd::folder_ = nullptr;
CoherePipeline::LoadedModels* CohereEndToEnd::models_ = nullptr;

TEST_F(CohereEndToEnd, AWavFileOfTonesBecomesItsWords) {
    const std::vector<int64_t> tones{0, 3, 5, 1, 7, 2};
    // The audio passes through a WAV file and the resampler, so this test covers the path from a
    // file on disk and not just samples in memory.
    const auto wav = AudioWAV::data(testing::cohereFixtureAudio(tones), 16'000);
    const auto path = folder_->path() / "tones.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::ssize(wav));
    const auto samples = AudioConverter().resampleAudioFile(path);
    const auto result = pipeline_.transcribe(samples, *models_, Language::english, 50, 1.0f, 0);
    EXPECT_EQ(result.text, testing::cohereFixtureText(tones));
    // The fixture's token for tone t is 200 + t, so tone 3 gives 203.
    EXPECT_EQ(result.tokenIds, (std::vector<int32_t>{200, 203, 205, 201, 207, 202}));
    // The total also covers the finite check, feature extraction and detokenisation, so it cannot
    // be below the sum of the model times.
    EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
}

TEST(CohereEndToEndVariants, BothDecoderFormsAndCacheTypesGiveTheWords) {
    // Each case changes one thing from the default fixture, which has the v2 decoder and
    // half-precision caches.
    const struct {
        const char* name;
        testing::CohereFixtureOptions options;
    } cases[] = {
        {"v1, half-precision caches", {.variant = CoherePipeline::DecoderVariant::v1}},
        {"v2, single-precision caches", {.float32Caches = true}},
    };
    const std::vector<int64_t> tones{6, 1, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        testing::writeCohereFixtureModels(folder.path(), c.options);
        const auto models =
            CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), c.options.variant,
                                       platform::ml::MLComputeUnits::cpuOnly);
        // The cache type is read from the loaded decoder's description, so one pipeline serves
        // both without being told.
        EXPECT_EQ(CoherePipeline::cacheDataType(*models.decoder),
                  c.options.float32Caches ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16);
        EXPECT_EQ(CoherePipeline()
                      .transcribe(testing::cohereFixtureAudio(tones), models, Language::french, 20, 1.0f, 0)
                      .text,
                  testing::cohereFixtureText(tones));
    }
}

TEST_F(CohereEndToEnd, TooShortAudioIsRefusedBeforeAnyModelRuns) {
    // 159 samples are one short of a hop and give no valid frame.
    for (const int64_t count : {0, 159}) {
        const auto error = platform::testing::thrown<CohereAsrError>([&] {
            (void)pipeline_.transcribe(platform::testing::silence(count), *models_, Language::english, 5,
                                       1.0f, 0);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Invalid input: Audio too short to extract mel features");
    }
    // One hop of silence is the shortest audio accepted, and it holds no words.
    EXPECT_EQ(
        pipeline_.transcribe(platform::testing::silence(160), *models_, Language::english, 5, 1.0f, 0).text,
        "");
    // A single valid frame rounds up to one encoder position, not down to none.
    EXPECT_EQ(
        pipeline_
            .encode(std::vector<std::vector<float>>(128, std::vector<float>(3'500)), 1, *models_->encoder)
            .encoderLength,
        1);
    // One row short of 128 is refused before the encoder is called.
    const auto error = platform::testing::thrown<CohereAsrError>([&] {
        (void)pipeline_.encode(std::vector<std::vector<float>>(127, std::vector<float>(3'500)), 1,
                               *models_->encoder);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Invalid input: Features must hold 128 rows of 3500 frames");
}

// NaN or infinite samples spread over every feature frame: refused before any model runs, in one
// window and in the long form alike.
TEST_F(CohereEndToEnd, AudioThatIsNotFiniteIsRefused) {
    // The cases place the bad sample near the start, at the very last index, and at 39 s of 40.
    // That last one lies outside the first 35-s window, so it shows that the long form checks all
    // of its audio before it starts.
    const struct {
        const char* name;
        int64_t count;
        int64_t at;
        float value;
        bool long_;
        std::string description;
    } cases[] = {
        {"NaN", 16'000, 3, std::numeric_limits<float>::quiet_NaN(), false,
         "Invalid input: Audio is not finite: sample 3 of 16000 is NaN"},
        {"infinity", 16'000, 15'999, std::numeric_limits<float>::infinity(), false,
         "Invalid input: Audio is not finite: sample 15999 of 16000 is +infinity"},
        {"long audio", 16'000 * 40, 16'000 * 39, std::numeric_limits<float>::quiet_NaN(), true,
         "Invalid input: Audio is not finite: sample 624000 of 640000 is NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> audio(static_cast<std::size_t>(c.count), 0.1F);
        audio[static_cast<std::size_t>(c.at)] = c.value;
        const auto error = platform::testing::thrown<CohereAsrError>([&] {
            if (c.long_)
                (void)pipeline_.transcribeLong(audio, *models_, Language::english, 5, 1.0f, 0);
            else
                (void)pipeline_.transcribe(audio, *models_, Language::english, 5, 1.0f, 0);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CohereAsrError::Kind::invalidInput);
        EXPECT_EQ(error->description(), c.description);
    }
}

TEST_F(CohereEndToEnd, OneWindowTranscribesTheFirst35SecondsAndSaysSo) {
    std::vector<int64_t> tones;
    // Steps of 5 visit all eight words in each group of eight, and i / 8 shifts the next group by
    // one. Neighbours always differ, even across groups: i = 7 gives 3 and i = 8 gives 1.
    for (int64_t i = 0; i < 80; ++i) tones.push_back((i * 5 + i / 8) % 8); // 40 s
    platform::system::LogCapture capture;
    const auto result =
        pipeline_.transcribe(testing::cohereFixtureAudio(tones), *models_, Language::english, 98, 1.0f, 0);
    // 35 s hold 70 words of half a second, and a limit of 98 new tokens leaves room for them all.
    EXPECT_EQ(result.text, testing::cohereFixtureText({tones.begin(), tones.begin() + 70}));
    const auto lines = capture.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Audio is 40.00 s long; only its first 35.00 s are transcribed (transcribeLong takes "
                        "any length)"),
              lines.end());
}

TEST_F(CohereEndToEnd, TwoMinutesInOverlappingWindowsGiveEveryWordOnce) {
    std::vector<int64_t> tones;
    // A fixed seed gives the same words on every run, so a failure can be repeated.
    uint32_t state = 7;
    for (int64_t i = 0; i < 240; ++i) { // 2 minutes of half-second words
        // A linear congruential step; unsigned arithmetic wraps at 2^32, which serves as the
        // modulus.
        state = state * 1'103'515'245u + 12'345u;
        // The low bits of such a generator repeat after short periods, so the word is taken from
        // bits 16 to 18.
        tones.push_back((state >> 16) % 8);
    }
    // The windows start at 0, 30, 60 and 90 s. Each overlap of 5 s holds ten words, above the
    // minimum match of 4 and within the 32 tokens compared.
    const auto result = pipeline_.transcribeLong(testing::cohereFixtureAudio(tones), *models_,
                                                 Language::english, 98, 1.0f, 0);
    // A word lost or doubled at one of the seams would change the text.
    EXPECT_EQ(result.text, testing::cohereFixtureText(tones));
}

} // namespace
} // namespace corvandeli
