/*
 * Runs TextDecoder against scripted models, so that each token, cache column and alignment row can
 * be predicted by hand. The fixture joins a test tokenizer to a decoder, and each test then loads
 * a model whose function maps a position and token to the next token. Inputs are prepared from the
 * loaded model's dimensions and given their prompt before a sampler and decodeText or
 * detectLanguage use them. The scripted model writes the token it was fed and its position into
 * its outputs, which lets the tests check what the loop stored and where. Further tests cover
 * limits, fallback, errors, early stopping and language detection.
 */
#include "speech/stages/TextDecoder.hpp"

#include "speech/stages/testing/StagesTestSupport.hpp"

#include "speech/config/WhisperError.hpp"

#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/testing/Thrown.hpp"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace velonskrit {
namespace {

using platform::dsp::Half;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::testing::thrown;
using testing::arrayFeature;
using testing::kEndOfText;
using testing::kEnglish;
using testing::kJapanese;
using testing::kNoTimestamps;
using testing::kStartOfPrevious;
using testing::kStartOfTranscript;
using testing::kTimeBegin;
using testing::kTranscribe;
using testing::kTranslate;
using testing::timestampToken;

constexpr auto i32 = MLMultiArrayDataType::int32;
constexpr auto f16 = MLMultiArrayDataType::float16;
// Timestamps advance by 0.02, so 40 of them run from 0.00 to 39 × 0.02 = 0.78. A scripted id must
// stay below this count, as it is used as an index into the logits.
constexpr int64_t kVocabulary = kTimeBegin + 40; // the test tokenizer's ids: the last is "<|0.78|>"
constexpr int64_t kEmbed = 2;
constexpr int64_t kFrames = 3;

// What the scripted decoder predicts after seeing `token` at `position`.
using NextToken = std::function<int64_t(int64_t position, int64_t token)>;

// How far the logits peak over 0 at each position.
using PeakAt = std::function<float(int64_t position)>;

// The logits peak at the scripted token (by `peakAt` over 0 elsewhere); the key row is the fed
// token, the value row the position, and the alignment row puts `position` in column 0.
std::shared_ptr<platform::ml::MLModel> decoderModel(int64_t cacheLength, NextToken next, PeakAt peakAt,
                                                    bool alignment = true) {
    // The decoder reads its dimensions from this description: the vocabulary from the logits, and
    // the embedding size and cache length from the caches. That is why the tests can vary
    // cacheLength alone.
    MLModelDescription d;
    d.inputs = {arrayFeature("input_ids", {1}, i32),
                arrayFeature("cache_length", {1}, i32),
                arrayFeature("key_cache", {1, kEmbed, 1, cacheLength}, f16),
                arrayFeature("value_cache", {1, kEmbed, 1, cacheLength}, f16),
                arrayFeature("kv_cache_update_mask", {1, cacheLength}, i32),
                arrayFeature("encoder_output_embeds", {1, 4, 1, kFrames}, f16),
                arrayFeature("decoder_key_padding_mask", {1, cacheLength}, f16)};
    d.outputs = {arrayFeature("logits", {1, 1, kVocabulary}, f16),
                 arrayFeature("key_cache_updates", {1, kEmbed, 1, 1}, f16),
                 arrayFeature("value_cache_updates", {1, kEmbed, 1, 1}, f16)};
    // The decoder reports support for word timestamps by this output, so leaving it out models a
    // decoder without them.
    if (alignment) d.outputs.push_back(arrayFeature("alignment_heads_weights", {1, kFrames}, f16));
    // Captures by copy, because the model outlives this call. A script that itself captured
    // references still needs the objects it refers to.
    return std::make_shared<platform::ml::testing::ScriptedModel>(d, [=](const auto& in, auto*) {
        const auto token = static_cast<int64_t>(in.featureValue("input_ids")->multiArrayValue()->valueAt(0));
        const auto position =
            static_cast<int64_t>(in.featureValue("cache_length")->multiArrayValue()->valueAt(0));
        MLMultiArray logits({1, 1, kVocabulary}, f16);
        // The first two dimensions are 1, so the flat index equals the token id.
        logits.setValueAt(next(position, token), peakAt(position));
        MLMultiArray keys({1, kEmbed, 1, 1}, f16);
        MLMultiArray values({1, kEmbed, 1, 1}, f16);
        for (int64_t c = 0; c < kEmbed; ++c) {
            keys.setValueAt(c, static_cast<double>(token));
            values.setValueAt(c, static_cast<double>(position));
        }
        MLDictionaryFeatureProvider out({{"logits", MLFeatureValue(logits)},
                                         {"key_cache_updates", MLFeatureValue(keys)},
                                         {"value_cache_updates", MLFeatureValue(values)}});
        if (alignment) {
            MLMultiArray weights({1, kFrames}, f16);
            // Column 0 then names the step that produced the row, which shows later whether a row
            // was stored at the right place.
            weights.setValueAt(0, static_cast<double>(position));
            out.set("alignment_heads_weights", MLFeatureValue(weights));
        }
        return out;
    });
}

// Uses the same peak at every position. The default of 20 leaves the scripted token a probability
// close to 1 and a log-probability close to 0, so no threshold interferes.
std::shared_ptr<platform::ml::MLModel> decoderModel(int64_t cacheLength, NextToken next, float peak = 20.0f,
                                                    bool alignment = true) {
    return decoderModel(
        cacheLength, std::move(next), [peak](int64_t) { return peak; }, alignment);
}

// The prefill model: `positions` cache columns, key = 7, value = language input.
std::shared_ptr<platform::ml::MLModel> prefillModel(int64_t positions) {
    MLModelDescription d;
    d.inputs = {arrayFeature("task", {1}, i32), arrayFeature("language", {1}, i32)};
    d.outputs = {arrayFeature("key_cache_prefill", {1, kEmbed, 1, positions}, f16),
                 arrayFeature("value_cache_prefill", {1, kEmbed, 1, positions}, f16)};
    return std::make_shared<platform::ml::testing::ScriptedModel>(d, [=](const auto& in, auto*) {
        MLMultiArray keys({1, kEmbed, 1, positions}, f16);
        MLMultiArray values({1, kEmbed, 1, positions}, f16);
        // Fills every channel and position through the flat index. The constant key and the
        // language id as value let a test tell prefilled columns from untouched zeros, and show
        // that the language reached the model.
        for (int64_t i = 0; i < keys.count(); ++i) {
            keys.setValueAt(i, 7);
            values.setValueAt(i, in.featureValue("language")->multiArrayValue()->valueAt(0));
        }
        return MLDictionaryFeatureProvider(
            {{"key_cache_prefill", MLFeatureValue(keys)}, {"value_cache_prefill", MLFeatureValue(values)}});
    });
}

// Sets up a multilingual decoder with a tokenizer but no model. Each test loads its own, which
// also leaves the state without a model open to testing.
class TextDecoderTest : public ::testing::Test {
protected:
    TextDecoderTest() {
        // Also fills ids with the token ids of the test words, so it must run before speech()
        // reads them.
        tokenizer = testing::makeTestTokenizer(&ids);
        decoder.setTokenizer(tokenizer);
        decoder.setIsModelMultilingual(true);
    }

    // Multilingual prompt [SOT, en, transcribe, <|0.00|>] then "hello world <|0.10|>" and the end.
    NextToken speech() const {
        // Captured by copy below, so the script doesn't depend on the fixture's members once it is
        // made.
        const std::vector<int64_t> sequence{kStartOfTranscript, kEnglish,  kTranscribe,          kTimeBegin,
                                            ids.hello,          ids.world, timestampToken(0.10), kEndOfText};
        return [sequence](int64_t position, int64_t) {
            // Goes by position alone and ignores the token fed. Position 3 gives entry 4, hello;
            // from position 6 on it gives the last entry, the end token. It therefore fits only a
            // prompt of exactly four tokens.
            return sequence[static_cast<size_t>(std::min<int64_t>(position + 1, std::ssize(sequence) - 1))];
        };
    }

    // Needs a loaded model, as the arrays are sized from it. The prompt starts as the lone start
    // of transcript, and prefillDecoderInputs extends it according to the options.
    std::shared_ptr<DecodingInputs> preparedInputs(const DecodingOptions& options) {
        auto inputs = decoder.prepareDecoderInputs({kStartOfTranscript});
        (void)decoder.prefillDecoderInputs(*inputs, options);
        return inputs;
    }

    // The scripted decoder never reads these values; only the type held by the std::any matters to
    // decodeText.
    std::any encoderOutput() const { return std::any(MLMultiArray({1, 4, 1, kFrames}, f16)); }

    testing::TestTokens ids;
    std::shared_ptr<WhisperTokenizerWrapper> tokenizer;
    TextDecoder decoder;
};

TEST_F(TextDecoderTest, PreparesInputsFromTheModelDimensions) {
    // No model is loaded yet, so there are no dimensions to size the caches with.
    try {
        (void)decoder.prepareDecoderInputs({kStartOfTranscript});
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::prepareDecoderInputsFailed);
        EXPECT_EQ(std::string(error.what()), "Unable to determine kvCacheEmbedDim");
    }
    decoder.setModel(decoderModel(16, speech(), 20.0f, false));
    EXPECT_FALSE(decoder.supportsWordTimestamps());
    EXPECT_EQ(decoder.logitsSize(), kVocabulary);
    EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), 16);
    const auto inputs = decoder.prepareDecoderInputs({kStartOfTranscript});
    EXPECT_EQ(inputs->keyCache().shape(), (std::vector<int64_t>{1, kEmbed, 1, 16}));
    // The array for alignment weights is allocated even though this model has no such output. It
    // has one row per cache position.
    EXPECT_EQ(inputs->alignmentWeights().shape(), (std::vector<int64_t>{16, kFrames}));
    // At the start only position 0 is marked for writing and open in the padding mask. All later
    // positions hold -10000 there until the loop opens them one by one.
    EXPECT_EQ(inputs->kvCacheUpdateMask().valueAt(0), 1);
    EXPECT_EQ(inputs->kvCacheUpdateMask().valueAt(1), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask().valueAt(0), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask().valueAt(1), -10000);
}

TEST_F(TextDecoderTest, BuildsThePromptFromTheOptions) {
    decoder.setModel(decoderModel(16, speech()));
    std::vector<int64_t> longPrompt;
    // Every odd entry is a special token, so the prompt shows both how many tokens are kept and
    // which of them are filtered out.
    for (int64_t i = 0; i < 150; ++i) longPrompt.push_back(i % 2 == 0 ? 'a' : kStartOfTranscript);
    std::vector<int64_t> expectedLong{kStartOfPrevious};
    // Only the last 111 entries, 39 to 149, are considered, and the special ones are dropped
    // afterwards. That leaves the even indices 40 to 148, which are 55 tokens. Filtering before
    // cutting would have kept all 75.
    for (int64_t i = 150 - 111; i < 150; ++i) {
        if (i % 2 == 0) expectedLong.push_back('a');
    }
    expectedLong.insert(expectedLong.end(), {kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin});
    const struct {
        const char* name;
        bool multilingual;
        DecodingOptions options;
        std::vector<int64_t> prompt;
    } cases[] = {
        {"japanese translation",
         true,
         {.task = DecodingTask::translate, .language = "ja"},
         {kStartOfTranscript, kJapanese, kTranslate, kTimeBegin}},
        {"english-only model", false, {.language = "ja"}, {kStartOfTranscript, kTimeBegin}},
        {"unknown language",
         true,
         {.language = "xx"},
         {kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin}},
        {"without timestamps",
         true,
         {.withoutTimestamps = true},
         {kStartOfTranscript, kEnglish, kTranscribe, kNoTimestamps}},
        {"previous text", true, {.promptTokens = longPrompt}, expectedLong},
        {"prefix",
         true,
         {.prefixTokens = std::vector<int64_t>{'x', kEndOfText, 'y'}},
         {kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin, 'x', 'y'}},
        // Ids below 0 name no token: fed to the model they would read another token's embedding.
        {"ids below 0",
         true,
         {.promptTokens = std::vector<int64_t>{-1, 'a'}, .prefixTokens = std::vector<int64_t>{'x', -5}},
         {kStartOfPrevious, 'a', kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin, 'x'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag must be set before the prompt is built. It decides whether the language and
        // task tokens appear at all, which is why the English-only case ignores its language.
        decoder.setIsModelMultilingual(c.multilingual);
        EXPECT_EQ(preparedInputs(c.options)->initialPrompt(), c.prompt);
    }
    // Without options the prompt isn't extended and stays as it was prepared.
    auto inputs = decoder.prepareDecoderInputs({kStartOfTranscript});
    (void)decoder.prefillDecoderInputs(*inputs, std::nullopt);
    EXPECT_EQ(inputs->initialPrompt(), (std::vector<int64_t>{kStartOfTranscript}));
}

// Three prefilled columns stand for the prompt up to the task token, so decoding begins at
// position 3 with the timestamp token. A prefilled cache can't be used when previous text comes
// first, because the prompt tokens would then sit at other positions.
TEST_F(TextDecoderTest, PrefillsTheCacheUnlessThereIsPreviousText) {
    decoder.setModel(decoderModel(16, speech()));
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    prefill->setModel(prefillModel(3));
    decoder.setPrefillData(prefill);
    const auto inputs = preparedInputs(DecodingOptions{.language = "ja"});
    EXPECT_EQ(inputs->cacheLength().valueAt(0), 3);
    for (int64_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Position 3 is the next to be written, and it must already be open in the padding mask,
        // hence i <= 3 there. The caches hold prefilled values for i < 3 only.
        EXPECT_EQ(inputs->kvCacheUpdateMask().valueAt(i), i == 3 ? 1 : 0);
        EXPECT_EQ(inputs->decoderKeyPaddingMask().valueAt(i), i <= 3 ? 0 : -10000);
        EXPECT_EQ(inputs->keyCache().value({0, 1, 0, i}), i < 3 ? 7 : 0);
        EXPECT_EQ(inputs->valueCache().value({0, 0, 0, i}), i < 3 ? kJapanese : 0);
    }
    // The same prefill model is still loaded, so the 0 comes from the previous text alone.
    const auto withPrevious = preparedInputs(DecodingOptions{.promptTokens = std::vector<int64_t>{'a'}});
    EXPECT_EQ(withPrevious->cacheLength().valueAt(0), 0);

    prefill->unloadModel(); // a holder without a model gives no cache: decoding starts at 0
    EXPECT_EQ(preparedInputs(DecodingOptions{})->cacheLength().valueAt(0), 0);
}

// Follows one complete window without prefill: steps 0 to 2 force the prompt, steps 3 to 5 keep
// hello, world and the timestamp, and step 6 samples the end token.
TEST_F(TextDecoderTest, DecodesAWindowThroughThePromptFiltersAndSampler) {
    decoder.setModel(decoderModel(16, speech()));
    const auto inputs = preparedInputs(DecodingOptions{});
    // At temperature 0 the sampler takes the highest logit, so the outcome follows the script
    // exactly.
    GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
    const auto result = decoder.decodeText(encoderOutput(), *inputs, sampler, DecodingOptions{});
    EXPECT_EQ(result.tokens, (std::vector<int64_t>{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin,
                                                   ids.hello, ids.world, timestampToken(0.10), kEndOfText}));
    EXPECT_EQ(result.text,
              "<|startoftranscript|><|en|><|transcribe|><|0.00|> hello world<|0.10|><|endoftext|>");
    EXPECT_EQ(result.language, "en");
    // No language option is given, so the language comes from the prompt's language token, whose
    // forced log-probability is 0.
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"en", 0.0f}}));
    EXPECT_EQ(result.tokenLogProbs.size(), result.tokens.size());
    EXPECT_LE(result.avgLogProb, 0.0f);
    EXPECT_GT(result.avgLogProb, -0.01f);
    EXPECT_FALSE(result.fallback.has_value());
    ASSERT_TRUE(result.timings.has_value());
    // Steps 0 to 6 make 7 loops. The last one samples the end token and leaves before the caches
    // are written, so there are only 6 updates.
    EXPECT_EQ(result.timings->totalDecodingLoops, 7);
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 6);
    EXPECT_LT(result.timings->firstTokenTime, TranscriptionTimings::notYet);
    // The cache holds the fed tokens by position; alignment rows sit one below their step.
    const std::vector<int64_t> fed{kStartOfTranscript, kEnglish,  kTranscribe,
                                   kTimeBegin,         ids.hello, ids.world};
    for (int64_t t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(inputs->keyCache().value({0, 0, 0, t}), static_cast<double>(fed[static_cast<size_t>(t)]));
        EXPECT_EQ(inputs->alignmentWeights().value({t + 1, 0}), static_cast<double>(t));
    }
    // Step 5 was the last to write the caches and moved the marker to position 6. Step 6 ended the
    // window without moving it on.
    EXPECT_EQ(inputs->kvCacheUpdateMask().valueAt(6), 1);
    ASSERT_TRUE(result.cache.has_value());
    EXPECT_TRUE(result.cache->alignmentWeights.has_value());
}

TEST_F(TextDecoderTest, AlignmentRowsOfTheResultFollowItsTokens) {
    // The word timings read row r for the result's token r. With previous text the sequence
    // starts before the start of transcript, where the result's tokens begin.
    const auto afterToken = [this](int64_t, int64_t token) -> int64_t {
        if (token == kTimeBegin) return ids.hello;
        if (token == ids.hello) return ids.world;
        if (token == ids.world) return timestampToken(0.10);
        if (token == timestampToken(0.10)) return kEndOfText;
        return 'a';
    };
    const struct {
        const char* name;
        DecodingOptions options;
        int64_t firstPosition; // of the start of transcript in the decoded sequence
    } cases[] = {
        {"no previous text", {}, 0},
        {"previous text", {.promptTokens = std::vector<int64_t>{'a', 'b'}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases need room for the longer sequence: 7 prompt tokens and the 4 that follow.
        decoder.setModel(decoderModel(32, afterToken));
        const auto inputs = preparedInputs(c.options);
        GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
        const auto result = decoder.decodeText(encoderOutput(), *inputs, sampler, c.options);
        ASSERT_EQ(result.tokens,
                  (std::vector<int64_t>{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin, ids.hello,
                                        ids.world, timestampToken(0.10), kEndOfText}));
        ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
        const MLMultiArray& rows = *result.cache->alignmentWeights;
        // The token at position p was predicted by the step at p - 1, which marks its row.
        for (int64_t r = 1; r + 1 < std::ssize(result.tokens); ++r) {
            SCOPED_TRACE(r);
            // With previous text, result row 1 is row 4 of the full weights and was written by
            // step 3, so 3 + 1 - 1 = 3 is expected. Row 0 and the end token's row are left out:
            // the step that samples the end token breaks off before it stores any weights.
            EXPECT_EQ(rows.value({r, 0}), static_cast<double>(c.firstPosition + r - 1));
        }
    }
}

TEST_F(TextDecoderTest, SuppressesOnlyTextTokensOfTheVocabulary) {
    // Ids below 0 name no token: they are left out of the suppression, not written outside the
    // logits (which failed the whole decoding). Special tokens are never suppressed.
    decoder.setModel(decoderModel(16, speech()));
    const DecodingOptions options{.supressTokens = {-1, ids.world, kEndOfText}};
    // The arguments after the options are the prefilled index 0 and the prompt length 4, the same
    // values decodeText would pass for this prompt.
    const auto filters = decoder.createLogitsFilters(options, 0, 4, *tokenizer);
    std::vector<int64_t> suppressed;
    for (const auto& filter : filters) {
        // The list also holds other filters, depending on the options, so the one of interest is
        // picked out by its type.
        if (const auto* tokens = dynamic_cast<const SuppressTokensFilter*>(filter.get()))
            suppressed = tokens->suppressTokens();
    }
    EXPECT_EQ(suppressed, std::vector<int64_t>{ids.world});

    const auto inputs = preparedInputs(DecodingOptions{});
    GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
    // The suppression list holds nothing but an id below 0, so the window must come out as if
    // nothing were suppressed.
    const auto result =
        decoder.decodeText(encoderOutput(), *inputs, sampler, DecodingOptions{.supressTokens = {-1}});
    EXPECT_EQ(result.tokens, (std::vector<int64_t>{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin,
                                                   ids.hello, ids.world, timestampToken(0.10), kEndOfText}));
}

TEST_F(TextDecoderTest, StepLimitsAndContextCaps) {
    // Never predicts the end token, so only the limits can end the window and finalize has to
    // supply the end.
    const auto never = [](int64_t, int64_t) { return int64_t{'a'}; };
    const struct {
        const char* name;
        int64_t cacheLength;
        int64_t sampleLength;
        size_t tokens; // kept tokens, the end token included
    } cases[] = {
        {"sample length", 64, 10, 4 + 7 + 1}, // steps 0..9; steps 3..9 each keep a token
        {"cache length", 8, 224, 7 + 1},      // the context stops at the cache's room
        {"no step", 64, 0, 4 + 1},            // the prompt alone, closed by the end token
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoder.setModel(decoderModel(c.cacheLength, never));
        const auto inputs = preparedInputs(DecodingOptions{});
        GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
        // Only decodeText receives the sample length. The prompt is built from default options, so
        // it has the same 4 tokens in every case.
        const auto result = decoder.decodeText(encoderOutput(), *inputs, sampler,
                                               DecodingOptions{.sampleLength = c.sampleLength});
        EXPECT_EQ(result.tokens.size(), c.tokens);
        EXPECT_EQ(result.tokens.back(), kEndOfText);
    }
}

// Three positions are prefilled and the prompt has four tokens, so the very first step run is also
// the one whose token is sampled. The threshold applies to it at once.
TEST_F(TextDecoderTest, LowFirstTokenAfterPrefillAsksForFallback) {
    decoder.setModel(decoderModel(16, speech(), 1.0f)); // a flat peak: log-probability about -4.9
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    prefill->setModel(prefillModel(3));
    decoder.setPrefillData(prefill);
    const auto inputs = preparedInputs(DecodingOptions{});
    GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
    const auto result = decoder.decodeText(encoderOutput(), *inputs, sampler, DecodingOptions{});
    EXPECT_EQ(result.fallback, (DecodingFallback{true, "firstTokenLogProbThreshold"}));
    EXPECT_EQ(result.timings->totalDecodingLoops, 1);
    // The window breaks off in its first step, before the time of the first token is recorded.
    EXPECT_EQ(result.timings->firstTokenTime, TranscriptionTimings::notYet);
    // The doubtful token itself isn't kept; the prompt is closed by the end token alone.
    EXPECT_EQ(result.tokens,
              (std::vector<int64_t>{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin, kEndOfText}));
}

TEST_F(TextDecoderTest, WithoutPrefillTheThresholdHoldsForTheFirstSampledToken) {
    // Decoding starts at position 0 and forces the prompt up to position 3; the model's guesses
    // there are thrown away, so a doubtful one must not cut the window short.
    const std::vector<int64_t> prompt{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin};
    const std::vector<int64_t> spoken{kStartOfTranscript, kEnglish,  kTranscribe,          kTimeBegin,
                                      ids.hello,          ids.world, timestampToken(0.10), kEndOfText};
    std::vector<int64_t> cut = prompt;
    cut.push_back(kEndOfText);
    const struct {
        const char* name;
        int64_t flatPosition; // a flat peak there: log-probability about -4.9
        std::vector<int64_t> tokens;
        std::optional<DecodingFallback> fallback;
    } cases[] = {
        {"a doubtful guess inside the prompt", 0, spoken, std::nullopt},
        {"a doubtful guess at the prompt's last token", 2, spoken, std::nullopt},
        {"a doubtful first sampled token", 3, cut, DecodingFallback{true, "firstTokenLogProbThreshold"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the chosen position gets the low peak. The scripted token still wins everywhere, so
        // the cases differ in log-probability and not in the tokens predicted.
        decoder.setModel(decoderModel(16, speech(), [flat = c.flatPosition](int64_t position) {
            return position == flat ? 1.0f : 20.0f;
        }));
        const auto inputs = preparedInputs(DecodingOptions{});
        // Makes sure that no prefill took place; otherwise the steps inside the prompt would be
        // skipped and the first two cases would prove nothing.
        ASSERT_EQ(inputs->cacheLength().valueAt(0), 0);
        GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
        const auto result = decoder.decodeText(encoderOutput(), *inputs, sampler, DecodingOptions{});
        EXPECT_EQ(result.tokens, c.tokens);
        EXPECT_EQ(result.fallback, c.fallback);
    }
}

TEST_F(TextDecoderTest, ReportsErrorsInsteadOfStopping) {
    GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
    decoder.setModel(decoderModel(16, speech()));
    const auto inputs = preparedInputs(DecodingOptions{});
    // Prepared while the model is still loaded, since the arrays need its dimensions. The missing
    // prompt comes to light only in decodeText.
    const auto emptyPrompt = decoder.prepareDecoderInputs({});
    // The qualified name calls the base class's own function, bypassing any override in the
    // decoder. From here on a prediction yields no logits, which the first case relies on.
    decoder.WhisperMLModel::unloadModel();
    TextDecoder withoutTokenizer;
    BeamSearchTokenSampler beam(1, kEndOfText);
    const struct {
        const char* name;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"no model", [&] { (void)decoder.decodeText(encoderOutput(), *inputs, sampler, DecodingOptions{}); },
         "Unable to decode logits"},
        {"no tokenizer",
         [&] { (void)withoutTokenizer.decodeText(encoderOutput(), *inputs, sampler, DecodingOptions{}); },
         "Tokenizer is unavailable"},
        {"wrong encoder output",
         [&] {
             // Loads a model again, and the beam sampler case further down depends on it: without
             // logits it would fail before the sampler was reached. The order of the cases
             // therefore matters.
             decoder.setModel(decoderModel(16, speech()));
             (void)decoder.decodeText(std::any(1), *inputs, sampler, DecodingOptions{});
         },
         "Input must be MLMultiArray"},
        {"empty prompt",
         [&] { (void)decoder.decodeText(encoderOutput(), *emptyPrompt, sampler, DecodingOptions{}); },
         "The initial prompt is empty"},
        {"beam sampler", [&] { (void)decoder.decodeText(encoderOutput(), *inputs, beam, DecodingOptions{}); },
         "Not implemented: update(tokens:logits:logProbs:)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have run a step and left its position in the inputs. Resetting gives
        // every case the same empty cache of length 16.
        inputs->reset(0, 16);
        try {
            c.call();
            FAIL() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
}

TEST_F(TextDecoderTest, RejectsCacheUpdatesThatDoNotFit) {
    const MLMultiArray cache({1, 2, 1, 4}, f16);
    const MLMultiArray slice({1, 2, 1, 2}, f16);
    // Two positions written at index 2 fill columns 2 and 3 and end exactly at the cache's length
    // of 4. At index 3 they would need a fifth column.
    EXPECT_NO_THROW(TextDecoding::updateKVCache(cache, slice, cache, slice, 2));
    const auto rejected = [](const std::string& detail) {
        return WhisperError(WhisperError::Kind::decodingFailed, "Cache update rejected: " + detail);
    };
    EXPECT_EQ(thrown<WhisperError>([&] { TextDecoding::updateKVCache(cache, slice, cache, slice, 3); }),
              rejected("2 positions at 3 do not fit a cache of length 4"));
    EXPECT_EQ(thrown<WhisperError>([&] { TextDecoding::updateKVCache(cache, slice, cache, slice, -1); }),
              rejected("2 positions at -1 do not fit a cache of length 4"));
    EXPECT_EQ(thrown<WhisperError>([&] {
                  // The index is valid here, so it is the two-dimensional key slice alone that
                  // causes the error.
                  TextDecoding::updateKVCache(cache, MLMultiArray({1, 2}, f16), cache, slice, 0);
              }),
              rejected("arrays must have four dimensions"));
    const MLMultiArray weights({4, 3}, f16);
    MLMultiArray row({1, 3}, f16);
    row.setValueAt(2, 5);
    TextDecoding::updateAlignmentWeights(weights, row, 1);
    EXPECT_EQ(weights.value({2, 2}), 5); // index 1 writes row 2
    // Index 3 stands for row 4, and an array of four rows ends at row 3.
    EXPECT_EQ(thrown<WhisperError>([&] { TextDecoding::updateAlignmentWeights(weights, row, 3); }),
              rejected("alignment row 4 does not fit"));
}

TEST_F(TextDecoderTest, CallbackReportsProgressAndStopsAfterThePrompt) {
    // From step 2 on, the model waits until the report of the step before has reached the
    // callback. Reports run one at a time in order, so a stop asked for by the report of step t is
    // in place by the flag read of step t + 2: an honoured answer to step 0 would end the window at
    // step 2, before any token is kept; the answer to step 3 ends it at step 3 to 5.
    std::mutex mutex;
    std::condition_variable seen;
    // Counts from -1, so after the report of step t it equals t.
    int64_t reported = -1;
    std::vector<std::string> texts;
    const std::vector<int64_t> prompt{kEnglish, kTranscribe, kTimeBegin};
    // Declared after the state its callback uses: its destruction waits for reports still queued.
    TextDecoder decoder;
    decoder.setTokenizer(tokenizer);
    decoder.setIsModelMultilingual(true);
    decoder.setModel(decoderModel(64, [&](int64_t position, int64_t) {
        if (position >= 2) {
            std::unique_lock lock(mutex);
            // Step 2 waits for the report of step 1, step 3 for that of step 2, and so on. The
            // time limit turns a report that never comes into a failed expectation instead of a
            // hang.
            EXPECT_TRUE(
                seen.wait_for(lock, std::chrono::seconds(30), [&] { return reported >= position - 1; }));
        }
        return position < 3 ? prompt[static_cast<size_t>(position)] : int64_t{'a'};
    }));
    const auto inputs = decoder.prepareDecoderInputs({kStartOfTranscript});
    (void)decoder.prefillDecoderInputs(*inputs, DecodingOptions{});
    GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
    // Changes only the text handed to the callback; the final result is decoded from all its
    // tokens.
    const DecodingOptions options{.skipSpecialTokens = true};
    const auto result = decoder.decodeText(encoderOutput(), *inputs, sampler, options,
                                           [&](const TranscriptionProgress& progress) -> std::optional<bool> {
                                               {
                                                   // The lock ends with the inner block, before
                                                   // notify_all, so a woken waiter can take the mutex
                                                   // straight away.
                                                   std::scoped_lock lock(mutex);
                                                   ++reported;
                                                   texts.push_back(progress.text);
                                               }
                                               seen.notify_all();
                                               // Asks to stop in answer to every report, including
                                               // those made while the prompt is being forced. Those
                                               // early answers must have no effect.
                                               return false;
                                           });
    const std::vector<int64_t> start{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin, 'a'};
    // At least the token of step 3 and the end token must follow the prompt, which gives 6 in all.
    ASSERT_GE(result.tokens.size(), start.size() + 1);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), result.tokens.begin()));
    // At the latest the stop takes effect at step 5, after steps 3, 4 and 5 have each kept a
    // token: 4 + 3 + 1 = 8 tokens.
    EXPECT_LE(result.tokens.size(), start.size() + 3);
    EXPECT_EQ(result.tokens.back(), kEndOfText);
    EXPECT_EQ(result.text.find("<|startoftranscript|>"), 0u); // the result keeps special tokens
    std::unique_lock lock(mutex);
    // decodeText may return while reports are still queued, so entry 3 of texts must be waited
    // for. The lock stays held while it is read.
    ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(30), [&] { return reported >= 3; }));
    EXPECT_EQ(texts[3], "a"); // progress texts leave them out
}

TEST_F(TextDecoderTest, DetectsTheLanguage) {
    GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
    try {
        // Built by hand, because prepareDecoderInputs needs a model and this case must run without
        // one. The size of the arrays doesn't matter, as the error comes before any of them is
        // used.
        auto inputs = std::make_shared<DecodingInputs>(
            std::vector<int64_t>{kStartOfTranscript},
            DecodingInputsArrays{MLMultiArray({1}, i32), MLMultiArray({1}, i32), MLMultiArray({1}, f16),
                                 MLMultiArray({1}, f16), MLMultiArray({1}, f16), MLMultiArray({1}, i32),
                                 MLMultiArray({1}, f16), MLMultiArray({1}, f16), MLMultiArray({1}, f16)});
        (void)decoder.detectLanguage(encoderOutput(), *inputs, sampler, DecodingOptions{},
                                     static_cast<Half>(0.0f));
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to read logits size from model");
    }
    // The model prefers a text token; the filter leaves only languages, of which "ja" scores higher.
    decoder.setModel(decoderModel(16, [](int64_t, int64_t) { return int64_t{'a'}; }));
    const auto inputs = preparedInputs(DecodingOptions{});
    const auto first =
        decoder.detectLanguage(encoderOutput(), *inputs, sampler, DecodingOptions{}, static_cast<Half>(0.0f));
    EXPECT_EQ(first.language, "en"); // all languages tie at 0: the lowest id wins
    // The first model is unloaded before one with another script takes its place.
    decoder.unloadModel();
    decoder.setModel(decoderModel(16, [](int64_t, int64_t) { return int64_t{kJapanese}; }));
    const auto result =
        decoder.detectLanguage(encoderOutput(), *inputs, sampler, DecodingOptions{}, static_cast<Half>(0.0f));
    EXPECT_EQ(result.language, "ja");
    // Only the sampled language has an entry; the start of transcript it was predicted from isn't
    // counted.
    ASSERT_EQ(result.languageProbs.size(), 1u);
    EXPECT_NEAR(result.languageProbs.at("ja"), 0.0f, 1e-3);
    // Detection fills in the language, its probability and the timings, and leaves the rest of the
    // result empty.
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_TRUE(result.text.empty());
    EXPECT_FALSE(result.cache.has_value());
    EXPECT_FALSE(result.fallback.has_value());
    // Shows that the inputs are still at position 0 with the start token, ready for a decoding to
    // follow.
    EXPECT_EQ(inputs->cacheLength().valueAt(0), 0);
    EXPECT_EQ(inputs->inputIds().valueAt(0), kStartOfTranscript);
}

// The test tokenizer, with "<|translate|>" counted as a language token.
class OddLanguageTokenizer final : public WhisperTokenizer {
public:
    explicit OddLanguageTokenizer(std::shared_ptr<WhisperTokenizer> base) : base_(std::move(base)) {}
    std::vector<int64_t> encode(std::string_view text) const override { return base_->encode(text); }
    std::string decode(std::span<const int64_t> tokens) const override { return base_->decode(tokens); }
    std::optional<int64_t> convertTokenToId(std::string_view token) const override {
        return base_->convertTokenToId(token);
    }
    std::optional<std::string> convertIdToToken(int64_t id) const override {
        return base_->convertIdToToken(id);
    }
    const SpecialTokens& specialTokens() const override { return base_->specialTokens(); }
    // detectLanguage reads this set both to filter the logits and to choose which sampled tokens
    // enter languageProbs, so the added token passes both.
    const std::set<int64_t>& allLanguageTokens() const override { return languages_; }
    WordTokens splitToWordTokens(std::span<const int64_t> ids) const override {
        return base_->splitToWordTokens(ids);
    }

private:
    std::shared_ptr<WhisperTokenizer> base_;
    std::set<int64_t> languages_{kEnglish, kJapanese, kTranslate};
};

TEST_F(TextDecoderTest, UnsupportedDetectedLanguageFallsBackToEnglish) {
    // Must be in place before detection, which takes the language set from the decoder's current
    // tokenizer.
    decoder.setTokenizer(std::make_shared<OddLanguageTokenizer>(tokenizer));
    decoder.setModel(decoderModel(16, [](int64_t, int64_t) { return int64_t{kTranslate}; }));
    const auto inputs = preparedInputs(DecodingOptions{});
    GreedyTokenSampler sampler(static_cast<Half>(0.0f), kEndOfText, DecodingOptions{});
    const auto result =
        decoder.detectLanguage(encoderOutput(), *inputs, sampler, DecodingOptions{}, static_cast<Half>(0.0f));
    // The sampled token decodes to "translate", which isn't among the language codes, so the
    // default is reported. The probabilities still name what was sampled.
    EXPECT_EQ(result.language, "en");
    ASSERT_EQ(result.languageProbs.size(), 1u);
    EXPECT_TRUE(result.languageProbs.contains("translate"));
}

} // namespace
} // namespace velonskrit
