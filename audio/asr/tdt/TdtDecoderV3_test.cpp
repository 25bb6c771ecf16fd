/*
 * Checks the greedy decoder from two sides: once from audio to tokens through fixture models, then
 * step by step against a scripted prediction network and joint. In the scripted tests a function
 * answers each joint call from the frame, the label behind the current prediction and the running
 * call index, while the models record how they were called. A test can therefore compare the
 * hypothesis, the frames read, the labels run through the network and what is left in
 * TdtDecoderState. Decoding changes that state in place, so every table case builds its own state
 * and models.
 */
#include "audio/asr/tdt/TdtDecoderV3.hpp"

#include "audio/asr/tdt/TdtJointStep.hpp"
#include "audio/testing/ScriptedModels.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "audio/testing/TdtScriptedModels.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::testing::TemporaryFolder;
using testing::ScriptedJointAnswer;
using testing::TdtFixtureVersion;
using testing::TdtScriptedModels;

// The fixture's front end and encoder on tone audio, then the decoder: the tones' words come out
// once each, at the frame each tone starts.
TEST(TdtDecoderV3, FixtureTonesDecodeToTheirWords) {
    TemporaryFolder folder;
    testing::writeTdtFixtureModels(folder.path(), TdtFixtureVersion::v2);
    const auto preprocessor = MLModel::load(folder.path() / "Preprocessor.mlmodelc");
    const auto encoder = MLModel::load(folder.path() / "Encoder.mlmodelc");
    const auto decoder = MLModel::load(folder.path() / "Decoder.mlmodelc");
    const auto joint = MLModel::load(folder.path() / "JointDecision.mlmodelc");
    std::vector<int64_t> starts;
    // Tone k is expected to come out as token 100 + k, so the repeated tone 1 must give 101 twice.
    // The call also fills the start positions the timestamps are compared with.
    auto audio = testing::tdtFixtureToneAudio({0, 1, 2, 3, 1}, &starts);
    // Taken before the resize below, because the encoder must be told the length of the real audio
    // and not of the zero padding that fills the fixed input of 240000 samples.
    const auto length = std::ssize(audio);
    audio.resize(240000, 0.0F);
    MLMultiArray signal({1, 240000}, MLMultiArrayDataType::float32);
    std::copy(audio.begin(), audio.end(), signal.data<float>());
    MLMultiArray audioLength({1}, MLMultiArrayDataType::int32);
    *audioLength.data<int32_t>() = static_cast<int32_t>(length);
    MLDictionaryFeatureProvider input;
    input.set("audio_signal", MLFeatureValue(signal));
    input.set("audio_length", MLFeatureValue(audioLength));
    const auto mel = preprocessor->prediction(input);
    // The preprocessor's outputs are handed on as they are, so their names have to be the ones the
    // encoder looks for as inputs.
    const auto encoded = encoder->prediction(mel);
    const auto frames = encoded.featureValue("encoder")->multiArrayValue();
    const auto encoderLength = encoded.featureValue("encoder_length")->multiArrayValue();
    ASSERT_TRUE(frames && encoderLength);
    const int64_t valid = static_cast<int64_t>(encoderLength->valueAt(0));
    // Rounded up: one encoder frame covers 1280 samples, and a started frame counts as a whole
    // one. 1280 samples give 1 frame, 1281 give 2.
    EXPECT_EQ(valid, (length + 1279) / 1280);
    TdtDecoderState state(2);
    const TdtDecoderV3 tdt(ASRConfig::defaultConfig().withBlankId1024());
    // The whole audio is one chunk that is both first and last: no context, no frame offset and no
    // language, so the tokens are the joint's own choices.
    const auto hypothesis = tdt.decodeWithTimings(*frames, valid, valid, *decoder, *joint, state, 0, true, 0,
                                                  std::nullopt, nullptr);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int64_t>{100, 101, 102, 103, 101}));
    ASSERT_EQ(hypothesis.timestamps.size(), starts.size());
    // A token may be placed one frame off the tone's start; the tokens themselves and their
    // durations must match exactly.
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(hypothesis.timestamps[i], starts[i], 1) << i;
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int64_t>{4, 4, 4, 4, 4}));
    for (const float c : hypothesis.tokenConfidences) EXPECT_GT(c, 0.9F);
}

// ---- the greedy loop on a scripted prediction network and joint

constexpr int64_t kHidden = 8;
// Also the label a fresh stream is primed with. A script that tests for label == kBlank therefore
// answers only until the first token is emitted, which keeps a word from being repeated.
constexpr int64_t kBlank = 50;

// The first limit is on the tokens emitted at one frame before the position is moved on, the
// second on the tokens recorded in one call. Cases lower them to reach the limits within a few
// frames.
TdtConfig tdtWith(int64_t maxSymbolsPerStep = 10, int64_t maxTokensPerChunk = 150) {
    TdtConfig tdt;
    tdt.blankId = kBlank;
    tdt.maxSymbolsPerStep = maxSymbolsPerStep;
    tdt.maxTokensPerChunk = maxTokensPerChunk;
    return tdt;
}

// With the configuration used here a duration index stands for the same number of frames, so the
// default moves one frame on and the joint is asked at each frame in turn.
ScriptedJointAnswer blank(int64_t durationIndex = 1) {
    return {.tokenId = kBlank, .probability = 1.0F, .durationIndex = durationIndex};
}
// The probability is fixed, so a case's confidences and score follow from its number of tokens
// alone.
ScriptedJointAnswer word(int64_t id, int64_t durationIndex) {
    return {.tokenId = id, .probability = 0.9F, .durationIndex = durationIndex};
}

// The arguments of one decoding call, with defaults for a middle chunk of 40 frames. The two
// lengths fall back in a chain: actualFrames on encoderLength, and that on frames. {.frames = 200,
// .encoderLength = 188} thus decodes 188 frames.
struct Chunk {
    int64_t frames = 40;        // the encoder output's frames
    int64_t encoderLength = -1; // -1: all frames
    int64_t actualFrames = -1;  // -1: the encoder length
    int64_t context = 0;
    bool isLast = false;
    int64_t offset = 0;
    std::optional<Language> language{};
    const std::map<int64_t, std::string>* vocabulary = nullptr;
    std::stop_token stop{};
};

// Builds a new decoder for each call, so whatever carries over between two calls has to travel in
// `state`. The caller keeps `models` to look at the recorded calls afterwards.
TdtHypothesis decode(const TdtScriptedModels& models, TdtDecoderState& state, const Chunk& chunk,
                     const TdtConfig& tdt = tdtWith()) {
    const TdtDecoderV3 decoder(ASRConfig(16000, tdt, kHidden, 1, true, 480000));
    const int64_t length = chunk.encoderLength < 0 ? chunk.frames : chunk.encoderLength;
    return decoder.decodeWithTimings(testing::scriptedEncoderOutput(kHidden, chunk.frames), length,
                                     chunk.actualFrames < 0 ? length : chunk.actualFrames, models.decoder(),
                                     models.joint(), state, chunk.context, chunk.isLast, chunk.offset,
                                     chunk.language, chunk.vocabulary, chunk.stop);
}

// Half open: range(0, 100, 3) ends with 99, and range(51, 61) holds ten values.
std::vector<int64_t> range(int64_t from, int64_t to, int64_t step = 1) {
    std::vector<int64_t> values;
    for (int64_t v = from; v < to; v += step) values.push_back(v);
    return values;
}

// The scripted network adds one to this value on each run, so it tells how many runs the state has
// been through since it was zeroed.
float firstHidden(const TdtDecoderState& state) {
    return static_cast<float>(state.hiddenState.valueAt(0));
}

// The start is the time jump plus the context, not below 0: -3 + 2 gives 0 and 5 + 2 gives 7. A
// jump and a context that are both 0 are the exception and start at 25. Without a jump the context
// alone counts. 7 + 33 reaches the 40 frames, so nothing is left to decode.
TEST(TdtDecoderV3Loop, StartIndexFromTimeJumpAndContext) {
    const struct {
        const char* name;
        std::optional<int64_t> timeJump;
        int64_t context;
        std::optional<int64_t> firstFrame; // none: nothing is decoded
    } cases[] = {
        {"ended exactly at the chunk's end: past the standard overlap", 0, 0, 25},
        {"stopped early, with context", -3, 2, 0},
        {"went past the end, with context", 5, 2, 7},
        {"a new stream starts at its context", std::nullopt, 10, 10},
        {"a start at the end decodes nothing", 7, 33, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Blanks of one frame make the joint visit every frame from the start to the end, so the
        // first recorded frame is the start index.
        const TdtScriptedModels models(2, kHidden, [](int64_t, int64_t, int64_t) { return blank(); });
        TdtDecoderState state(2);
        state.timeJump = c.timeJump;
        const auto hypothesis = decode(models, state, {.context = c.context});
        EXPECT_TRUE(hypothesis.ySequence.empty());
        ASSERT_TRUE(hypothesis.decState);
        if (!c.firstFrame) {
            EXPECT_TRUE(models.jointCalls().empty());
            EXPECT_TRUE(models.decoderCalls().empty());
            // A call that decodes nothing must leave the jump as it was, or the next chunk would
            // start from a position that was not reached.
            EXPECT_EQ(state.timeJump, c.timeJump);
            continue;
        }
        EXPECT_EQ(models.jointFrames(), range(*c.firstFrame, 40));
        // The jump is the position reached minus the chunk's frames: 40 - 40.
        EXPECT_EQ(state.timeJump, 0);
    }

    // One valid frame is no chunk: not even the encoder output's shape is looked at.
    const TdtScriptedModels models(2, kHidden, [](int64_t, int64_t, int64_t) { return blank(); });
    TdtDecoderState state(2);
    state.timeJump = 4;
    const TdtDecoderV3 decoder(ASRConfig(16000, tdtWith(), kHidden, 1, true, 480000));
    const auto hypothesis =
        decoder.decodeWithTimings(MLMultiArray({1, 3}, MLMultiArrayDataType::float32), 1, 1, models.decoder(),
                                  models.joint(), state, 0, false, 0, std::nullopt, nullptr);
    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_TRUE(models.jointCalls().empty());
    EXPECT_EQ(state.timeJump, 4);
}

// Blanks advance by their duration (never by 0) over the frames of real audio only.
TEST(TdtDecoderV3Loop, BlanksAdvanceWithinTheAudioFrames) {
    const struct {
        int64_t durationIndex;
        std::vector<int64_t> frames;
        int64_t timeJump;
    } cases[] = {
        {0, range(0, 100), 0},
        {2, range(0, 100, 2), 0},
        {3, range(0, 100, 3), 2},
    };
    // The jump is measured against the 100 audio frames, not the 188 valid or 200 stored ones.
    // Steps of 3 read frame 99 last and arrive at 102, which leaves a jump of 2. Index 0 behaves
    // like a step of 1, since a blank that did not move would be asked for again forever.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.durationIndex);
        const TdtScriptedModels models(2, kHidden,
                                       [&](int64_t, int64_t, int64_t) { return blank(c.durationIndex); });
        TdtDecoderState state(2);
        (void)decode(models, state, {.frames = 200, .encoderLength = 188, .actualFrames = 100});
        EXPECT_EQ(models.jointFrames(), c.frames);
        EXPECT_EQ(state.timeJump, c.timeJump);
    }
}

// A fresh stream zeroes the recurrent state and primes the network with the blank; a stream that
// goes on runs the network on its last token again, on the state as it stands.
TEST(TdtDecoderV3Loop, PrimesAFreshStreamAndContinuesAnother) {
    const TdtScriptedModels models(2, kHidden, [](int64_t frame, int64_t label, int64_t) {
        return frame == 3 && label == kBlank ? word(12, 1) : blank();
    });
    TdtDecoderState state(2);
    // A leftover value that must not reach the network: the priming call below is expected to see
    // 0, not 7.
    state.hiddenState.setValueAt(0, 7.0);
    const auto first = decode(models, state, {.frames = 10});
    EXPECT_EQ(first.ySequence, std::vector<int64_t>{12});
    using DecoderCall = TdtScriptedModels::DecoderCall;
    // Primed on zeros, then run on the emitted token.
    EXPECT_EQ(models.decoderCalls(), (std::vector<DecoderCall>{{kBlank, 0.0F}, {12, 1.0F}}));
    EXPECT_EQ(state.lastToken, 12);
    EXPECT_FALSE(state.predictorOutput); // a primed call leaves none
    // Two runs since the state was zeroed: the priming with the blank and the run on token 12.
    EXPECT_EQ(firstHidden(state), 2.0F);

    // Ended at the chunk's end: with one frame of context the next call starts at frame 1.
    const auto second = decode(models, state, {.frames = 10, .context = 1});
    EXPECT_TRUE(second.ySequence.empty());
    EXPECT_EQ(second.lastToken, 12); // nothing emitted: the state's at entry
    ASSERT_EQ(models.decoderCalls().size(), 3U);
    // The state enters with the 2 that the first call left, which shows it was neither zeroed nor
    // primed with the blank again.
    EXPECT_EQ(models.decoderCalls()[2], (DecoderCall{12, 2.0F}));
    // Ten joint calls from the first chunk and nine from the second. The script's word at frame 3
    // needs the blank as label, so it does not come again under label 12.
    ASSERT_EQ(models.jointCalls().size(), 19U);
    for (std::size_t i = 10; i < 19; ++i) EXPECT_EQ(models.jointCalls()[i].label, 12);
}

// Each case gives a script and the tokens, timestamps, durations and jump it must lead to. A
// recorded duration is the one used to advance, which can differ from the joint's choice.
TEST(TdtDecoderV3Loop, EmissionsDurationsAndTheTokenLimit) {
    const struct {
        const char* name;
        TdtConfig tdt;
        int64_t frames;
        int64_t offset;
        TdtScriptedModels::Answer answer;
        std::vector<int64_t> tokens, timestamps, durations;
        std::optional<int64_t> timeJump;
    } cases[] = {
        {"a second zero-duration token at one frame moves one frame on",
         tdtWith(),
         6,
         0,
         [](int64_t frame, int64_t label, int64_t) {
             // Token 7 keeps the position at frame 0 and changes the label, so the joint is asked
             // there again and gives 8. That second zero duration is recorded as 1, which takes
             // the loop to frame 1.
             if (frame == 0 && label == kBlank) return word(7, 0);
             if (frame == 0 && label == 7) return word(8, 0);
             return blank();
         },
         {7, 8},
         {0, 0},
         {0, 1},
         0},
        {"timestamps carry the global frame offset",
         tdtWith(),
         6,
         375,
         [](int64_t frame, int64_t label, int64_t) {
             // Found at frame 4 of the chunk and reported as 375 + 4 = 379. The offset changes the
             // timestamp only; the jump is still counted in the chunk's own frames.
             return frame == 4 && label == kBlank ? word(7, 1) : blank();
         },
         {7},
         {379},
         {1},
         0},
        // With one symbol per step every emission moves one frame on, but never past the last frame,
        // so a token that keeps coming there runs into the token limit; the token over the limit is
        // not recorded and the loop ends where it would have gone (frame 4 of 5).
        {"one symbol per step and a limit of five",
         tdtWith(1, 5),
         5,
         0,
         [](int64_t frame, int64_t, int64_t) { return frame % 2 == 0 ? word(7, 0) : blank(); },
         {7, 7, 7, 7, 7},
         {0, 2, 4, 4, 4},
         {0, 0, 0, 0, 0},
         -1},
        {"the default limit of 150", tdtWith(), 200, 0, [](int64_t, int64_t, int64_t) { return word(7, 1); },
         std::vector<int64_t>(150, 7), range(0, 150), std::vector<int64_t>(150, 1), 151 - 200},
        {"a token carried past the last frame is left to the next chunk",
         tdtWith(),
         4,
         0,
         [](int64_t frame, int64_t, int64_t) { return frame == 3 ? word(7, 1) : blank(); },
         {},
         {},
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TdtScriptedModels models(2, kHidden, c.answer);
        TdtDecoderState state(2);
        const auto hypothesis = decode(models, state, {.frames = c.frames, .offset = c.offset}, c.tdt);
        EXPECT_EQ(hypothesis.ySequence, c.tokens);
        EXPECT_EQ(hypothesis.timestamps, c.timestamps);
        EXPECT_EQ(hypothesis.tokenDurations, c.durations);
        EXPECT_EQ(hypothesis.tokenConfidences, std::vector<float>(c.tokens.size(), 0.9F));
        // The score is the sum of the token probabilities; the tolerance covers float rounding
        // over up to 150 additions.
        EXPECT_NEAR(hypothesis.score, 0.9 * static_cast<double>(c.tokens.size()), 1e-3);
        // In the case with 150 tokens, the token over the limit is found at frame 150 and dropped,
        // but its duration still counts: the position is 151 and the jump 151 - 200 = -49.
        EXPECT_EQ(state.timeJump, c.timeJump);
    }
}

// A last chunk's flush reads frames in the order p, L - 1, L - 2 (capped by the encoder's frames)
// and ends after five blanks in a row or ten passes.
TEST(TdtDecoderV3Loop, FinalFlushOfALastChunk) {
    const struct {
        const char* name;
        int64_t actualFrames;
        TdtScriptedModels::Answer answer;
        std::vector<int64_t> flushFrames, tokens, timestamps;
    } cases[] = {
        {"five blanks end it", 6, [](int64_t, int64_t, int64_t) { return blank(); }, {6, 5, 4, 6, 5}, {}, {}},
        {"ten passes at most",
         6,
         [](int64_t, int64_t label, int64_t call) { return call < 6 ? blank() : word(label + 1, 0); },
         {6, 5, 4, 6, 5, 4, 6, 5, 4, 6},
         range(51, 61),
         std::vector<int64_t>(10, 5)},
        {"a token at the last frame comes out in the flush",
         10,
         [](int64_t frame, int64_t label, int64_t) {
             // The main loop finds this token at frame 9, but its duration leads past the end and
             // it is not recorded. The flush reads frame 9 again, emits it there, and then needs
             // five blanks to finish.
             return frame == 9 && label == kBlank ? word(7, 1) : blank();
         },
         {9, 9, 8, 9, 9, 8},
         {7},
         {9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TdtScriptedModels models(2, kHidden, c.answer);
        TdtDecoderState state(2);
        // Together with the context of 2 this starts the main loop at frame 0. With steps of one
        // frame it then makes exactly actualFrames joint calls, and the check below can cut those
        // off to leave the flush.
        state.timeJump = -2;
        const auto hypothesis = decode(
            models, state, {.frames = 10, .actualFrames = c.actualFrames, .context = 2, .isLast = true});
        const auto frames = models.jointFrames();
        EXPECT_EQ(std::vector<int64_t>(frames.begin() + c.actualFrames, frames.end()), c.flushFrames);
        EXPECT_EQ(hypothesis.ySequence, c.tokens);
        EXPECT_EQ(hypothesis.timestamps, c.timestamps);
        // No chunk follows a last one, so no position is carried over.
        EXPECT_EQ(state.timeJump, std::nullopt);
    }
}

// The cached prediction a stream starts with survives a call, except after a token that ends a
// sentence: the next call then runs the network on it.
TEST(TdtDecoderV3Loop, BoundaryTokensDropTheCachedPrediction) {
    for (const int64_t id : {7883L, 7952L, 7948L, 42L}) {
        SCOPED_TRACE(id);
        const TdtScriptedModels models(2, kHidden, [&](int64_t frame, int64_t label, int64_t) {
            return frame == 0 && label == 5 ? word(id, 1) : blank();
        });
        TdtDecoderState state(2);
        // The value 5 in this array is what the scripted joint sees as its label. The word at
        // frame 0 can therefore only come if the cached prediction is used, as the network is not
        // run on 5.
        const auto cached = testing::floatArray({1, 640, 1}, std::vector<float>{5.0F});
        state.lastToken = 5;
        state.predictorOutput = cached;
        (void)decode(models, state, {.frames = 10});
        EXPECT_EQ(state.lastToken, id);
        // Not primed: the only run of the network is on the emitted token.
        EXPECT_EQ(models.decoderCalls(), (std::vector<TdtScriptedModels::DecoderCall>{{id, 0.0F}}));
        if (id == 42) {
            ASSERT_TRUE(state.predictorOutput);
            // The same storage, so it is the prediction handed in that is kept, not the network's
            // output for token 42.
            EXPECT_EQ(state.predictorOutput->dataPointer(), cached.dataPointer());
        } else {
            EXPECT_FALSE(state.predictorOutput);
        }
    }
}

// The joint's top-K outputs are read, checked and used only with a language hint.
TEST(TdtDecoderV3Loop, TopKOutputsOnlyWithALanguage) {
    const std::map<int64_t, std::string> vocabulary{{1, "\u2581hello"}, {2, "\u2581\u043f\u0440\u0438"}};
    // One emission at frame 0, token 2 with candidates 2 and 1. Unpaired, it carries ids but no
    // logits, which matters only once the top-K outputs are read.
    const auto answer = [](bool paired) {
        return [paired](int64_t frame, int64_t label, int64_t) {
            if (frame != 0 || label != kBlank) return blank();
            auto a = word(2, 1);
            a.topKIds = std::vector<int64_t>{2, 1};
            if (paired) a.topKLogits = std::vector<float>{2.0F, 1.0F};
            return a;
        };
    };
    const struct {
        const char* name;
        bool paired;
        std::optional<Language> language;
        std::vector<int64_t> tokens;
        const char* message;
    } cases[] = {
        {"no language: the chosen token stays", true, std::nullopt, {2}, nullptr},
        {"a Latin language takes the Latin candidate", true, Language::english, {1}, nullptr},
        {"no language: an unpaired output is not read", false, std::nullopt, {2}, nullptr},
        {"with a language an unpaired output fails",
         false,
         Language::english,
         {},
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
    };
    // Token 2 is Cyrillic text and token 1 Latin, so English replaces 2 by 1. The unpaired answer
    // passes without a language and throws with one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TdtScriptedModels models(2, kHidden, answer(c.paired));
        TdtDecoderState state(2);
        const Chunk chunk{.frames = 10, .language = c.language, .vocabulary = &vocabulary};
        if (c.message) {
            const auto error =
                platform::testing::thrown<ASRError>([&] { (void)decode(models, state, chunk); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error->detail(), c.message);
            continue;
        }
        EXPECT_EQ(decode(models, state, chunk).ySequence, c.tokens);
    }
}

TEST(TdtDecoderV3Loop, StopsAtTheStepAfterCancellation) {
    std::stop_source stop;
    const TdtScriptedModels models(2, kHidden, [&](int64_t, int64_t, int64_t call) {
        // Call indexes start at 0, so the stop is requested while the fourth joint call is being
        // answered. That call is still recorded, and no fifth follows although 36 frames remain.
        if (call == 3) stop.request_stop();
        return blank();
    });
    TdtDecoderState state(2);
    const auto error = platform::testing::thrown<platform::system::CancellationError>(
        [&] { (void)decode(models, state, {.frames = 40, .stop = stop.get_token()}); });
    EXPECT_TRUE(error);
    EXPECT_EQ(models.jointCalls().size(), 4U);
}

} // namespace
} // namespace corvandeli
