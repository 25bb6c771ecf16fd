/*
 * Runs the synthesizer end to end on a small fixture model repository whose output can be computed
 * in advance, so codes and samples are compared exactly. Engine builds that setup for every test
 * but the last, which needs only the static audio helpers. Expected values follow one path: the
 * tokenizer gives a text's real length, expectedFixtureCodes turns the length into codes, and
 * expectedFixtureAudio turns the codes into samples. The tests compare this with whole results,
 * single frame generations and streamed chunks, then check limits, cancellation and refused input.
 */
#include "audio/tts/magpie/MagpieSynthesizer.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpieResourceDownloader.hpp"
#include "audio/tts/magpie/testing/MagpieFixtureRepository.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using testing::expectedFixtureAudio;
using testing::expectedFixtureCodes;
using testing::MagpieFixtureOptions;

// Options for sample-by-sample comparison. Peak normalisation would rescale the codec's audio and
// break equality with expectedFixtureAudio, and the fixed seed makes sampler draws repeatable.
MagpieSynthesisOptions exact() {
    MagpieSynthesisOptions options;
    options.peakNormalize = false;
    options.seed = 7;
    return options;
}

// A whole synthesizer over its own temporary repository. The construction order matters: the files
// must exist before the store loads them, and the tokenizer needs the end-of-text id from
// constants that are there only after load().
struct Engine {
    explicit Engine(const MagpieFixtureOptions& options = {}) {
        testing::writeMagpieRepository(folder.path() / "magpie-tts", options);
        store = std::make_shared<MagpieModelStore>(folder.path(), platform::ml::MLComputeUnits::cpuOnly,
                                                   std::set<MagpieLanguage>{MagpieLanguage::english});
        // Must come before requireConstants() below, which reads what this loads.
        store->load();
        tokenizer = std::make_shared<MagpieTokenizer>(folder.path() / "magpie-tts" / "tokenizer",
                                                      store->requireConstants()->textEosId);
        synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
    }
    // Counts the ids before padding, the closing end-of-text id included, so even a text without
    // tokens of its own has length 1.
    [[nodiscard]] int64_t realLength(std::string_view text,
                                     MagpieLanguage language = MagpieLanguage::english) const {
        return tokenizer->tokenize(text, language, exact()).realLength;
    }
    // The fixture's codes depend only on the text's real length, not on speaker or wording. That
    // lets a test predict a result from the tokenizer alone, without running the decoder.
    [[nodiscard]] std::vector<int32_t> codes(std::string_view text,
                                             MagpieLanguage language = MagpieLanguage::english) const {
        return expectedFixtureCodes(realLength(text, language));
    }

    // Declared first so that it is destroyed last: members go in reverse order, so the
    // synthesizer, tokenizer and store release their files before the folder is removed.
    TemporaryFolder folder;
    std::shared_ptr<MagpieModelStore> store;
    std::shared_ptr<MagpieTokenizer> tokenizer;
    std::shared_ptr<MagpieSynthesizer> synthesizer;
};

TEST(MagpieSynthesizerTest, AnEnglishSentenceBecomesTheFixturesAudioAndAWav) {
    Engine engine;
    const std::string text = "Hello world, this is a test.";
    const auto codes = engine.codes(text);
    // Guards the comparison below against passing on a trivially short result.
    ASSERT_GT(codes.size(), 10u);
    const auto result =
        engine.synthesizer->synthesize(text, MagpieSpeaker::aria, MagpieLanguage::english, exact());
    EXPECT_EQ(result.sampleRate, 22050);
    EXPECT_EQ(result.codeCount, static_cast<int64_t>(codes.size()));
    EXPECT_TRUE(result.finishedOnEos);
    // Exact float equality holds because exact() switches normalisation off and a single chunk
    // gets neither pause nor fade here.
    EXPECT_EQ(result.samples, expectedFixtureAudio(codes));

    // A 44-byte header followed by two bytes per sample, so 1000 samples would make 2044 bytes.
    const auto wav = AudioWAV::data(result.samples, 22050.0);
    EXPECT_EQ(wav.size(), 44 + 2 * result.samples.size());
}

// Every way through the decoder gives the same frames: batched or step-by-step prefill, output
// backings taken or refused, with and without guidance.
TEST(MagpieSynthesizerTest, FramesAreTheSameOnEveryDecoderPath) {
    // One decoder path: the fixture decides which models exist and whether output backings are
    // taken, while cfgScale decides whether the unconditional pass runs.
    struct Case {
        const char* name;
        MagpieFixtureOptions fixture;
        float cfgScale;
    };
    // The fixture fields are designated initialisers, which C++ requires in declaration order:
    // withPrefill has to stay before decoderRefusesBackings when both are given. A cfgScale of 1
    // means no guidance, so 2.5 brings in the second pass with its own cache.
    const Case cases[] = {
        {"batched prefill", {}, 1.0f},
        {"step-by-step prefill", {.withPrefill = false}, 1.0f},
        {"backings refused", {.decoderRefusesBackings = true}, 1.0f},
        {"guidance", {}, 2.5f},
        {"guidance, step-by-step, backings refused",
         {.withPrefill = false, .decoderRefusesBackings = true},
         2.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the fixture options are written into the repository
        // and take effect when the store loads it.
        Engine engine(c.fixture);
        auto options = exact();
        options.cfgScale = c.cfgScale;
        const auto text = engine.tokenizer->tokenize("Hello world.", MagpieLanguage::english, options);
        const auto frames = engine.synthesizer->generateFrames(text, MagpieSpeaker::john, options);
        const auto codes = expectedFixtureCodes(text.realLength);
        // An ASSERT, since the loop below would pass without checking anything if there were no
        // rows. The fixture has three codebooks, and all of them carry the same codes.
        ASSERT_EQ(frames.codebookRows.size(), 3u);
        for (const auto& row : frames.codebookRows) EXPECT_EQ(row, codes);
        EXPECT_EQ(frames.numFrames, static_cast<int64_t>(codes.size()));
        EXPECT_TRUE(frames.finishedOnEos);
    }
}

// Checks which limit ends generation when several apply, and that a run without any frame is an
// error and not an empty result.
TEST(MagpieSynthesizerTest, StepLimits) {
    Engine engine({.maxCacheLength = 16}); // 4 context rows leave 12 frame positions
    const auto text =
        engine.tokenizer->tokenize("Hello world, this is a test.", MagpieLanguage::english, exact());
    // The end code must lie beyond the 12 frames the cache can hold. With a shorter text
    // generation could finish on it, and the capacity would not be tested.
    ASSERT_GT(text.realLength, 12);
    // Calls generateFrames directly, so the limits are shown to hold there as well and not only at
    // synthesize or stream.
    const auto run = [&](int64_t maxSteps, int64_t minFrames) {
        auto options = exact();
        options.maxSteps = maxSteps;
        options.minFrames = minFrames;
        return engine.synthesizer->generateFrames(text, MagpieSpeaker::john, options);
    };
    // The cache's capacity ends generation, with the frames so far and no end.
    const auto capped = run(500, 4);
    EXPECT_EQ(capped.numFrames, 12);
    EXPECT_FALSE(capped.finishedOnEos);
    // The codes kept are the first 12 in order: filling the cache loses no frame and repeats none.
    EXPECT_EQ(capped.codebookRows[0], std::vector<int32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

    // The step limit wins over the minimum: asked for at least 20 frames but allowed 5 steps, the
    // loop stops at 5 and reports no end.
    const auto few = run(5, 20);
    EXPECT_EQ(few.numFrames, 5);
    EXPECT_FALSE(few.finishedOnEos);

    // Zero is a permitted limit, so the request check lets it through. The failure comes
    // afterwards, when the loop has produced nothing.
    const auto none = thrown<MagpieError>([&] { (void)run(0, 4); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind(), MagpieError::Kind::inferenceFailed);
    EXPECT_STREQ(none->what(), "Magpie synthesize inference failed: no audio frames generated");

    // A negative limit is refused by its value, with a message different from the one for zero,
    // though both are of the same kind.
    const auto negative = thrown<MagpieError>([&] { (void)run(-1, 4); });
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->kind(), MagpieError::Kind::inferenceFailed);
    EXPECT_STREQ(negative->what(),
                 "Magpie synthesize inference failed: maxSteps must not be negative (got -1)");
}

TEST(MagpieSynthesizerTest, AnEndAtTheFirstAllowedStepGivesNoFrames) {
    Engine engine;
    auto options = exact();
    // Without a minimum the end code is accepted as soon as it is drawn, so the frame count
    // follows from the text length alone.
    options.minFrames = 0;
    // Only the end-of-text id: one real id, so the end code comes at frame 1; one frame.
    const auto one =
        engine.synthesizer->generateFrames(engine.tokenizer->padTokenIds({}), MagpieSpeaker::john, options);
    EXPECT_EQ(one.numFrames, 1);
    EXPECT_TRUE(one.finishedOnEos);
}

TEST(MagpieSynthesizerTest, SeveralChunksAreJoinedWithTheirPauses) {
    // If these sentences are edited, they must stay long enough that the chunker does not merge
    // them, or there is no join to test.
    Engine engine;
    // Two sentences too long to merge: two chunks, the first ending in a full stop (250 ms).
    const std::string first = "Hello world, this is a test, hello world, this is a test, hello world hello.";
    const std::string second =
        "This is a test, hello world, this is a test, hello world, this is a test hello.";
    const auto chunks = MagpieChunker::chunk(first + " " + second, MagpieLanguage::english);
    // An ASSERT because chunks[1] is read below.
    ASSERT_EQ(chunks.size(), 2u);
    const auto result = engine.synthesizer->synthesize(first + " " + second, MagpieSpeaker::leo,
                                                       MagpieLanguage::english, exact());

    // Expected codes come from the chunker's own texts and not from the literals above, since the
    // chunk text is what gets tokenized.
    auto expected = expectedFixtureAudio(engine.codes(chunks[0].text));
    // The pause between the chunks: 250 x 22050 / 1000 = 5512.5, cut to 5512 zero samples. None
    // follows the last chunk.
    expected.resize(expected.size() + 5512, 0.0f);
    const auto tail = expectedFixtureAudio(engine.codes(chunks[1].text));
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(result.samples, expected);
    EXPECT_EQ(result.codeCount, static_cast<int64_t>(engine.codes(chunks[0].text).size() +
                                                     engine.codes(chunks[1].text).size()));

    auto normalized = exact();
    normalized.peakNormalize = true;
    // The scale is taken over the joined audio, so the chunks keep their loudness relative to each
    // other and only the loudest sample of the whole reaches 0.9.
    const auto loud = engine.synthesizer->synthesize(first + " " + second, MagpieSpeaker::leo,
                                                     MagpieLanguage::english, normalized);
    float peak = 0;
    // Takes the absolute value, as the loudest sample may be negative.
    for (const float s : loud.samples) peak = std::max(peak, std::fabs(s));
    EXPECT_FLOAT_EQ(peak, 0.9f);
}

// The chunker finds nothing to speak; the text goes to the tokenizer as it is (two spaces, then
// the end-of-text id) and is synthesized without an error.
TEST(MagpieSynthesizerTest, BlankTextGoesToTheTokenizerUnchanged) {
    Engine engine;
    EXPECT_EQ(engine.realLength("  "), 3);
    const auto result =
        engine.synthesizer->synthesize("  ", MagpieSpeaker::john, MagpieLanguage::english, exact());
    // The code count need not equal the real length: here three ids give four codes.
    EXPECT_EQ(result.codeCount, 4);
    EXPECT_EQ(result.samples, expectedFixtureAudio(expectedFixtureCodes(3)));
}

TEST(MagpieSynthesizerTest, AMandarinSentenceBecomesAudio) {
    Engine engine;
    const std::string text = "你好，世界。";
    // Six ids for each of the two words, one for each punctuation mark and one for the end of
    // text: 6 + 1 + 6 + 1 + 1 = 15. The tokenizer handles Mandarin although the store was given
    // only English.
    const auto length = engine.realLength(text, MagpieLanguage::mandarin);
    // 你好 -> n i #3 h ao #3, ， , 世界 -> sh ir #4 j ie #4, 。, then the end-of-text id.
    EXPECT_EQ(length, 15);
    const auto result =
        engine.synthesizer->synthesize(text, MagpieSpeaker::sofia, MagpieLanguage::mandarin, exact());
    EXPECT_EQ(result.samples, expectedFixtureAudio(expectedFixtureCodes(length)));

    // The same sentence streamed differs from the synthesized result only by the edge fades. As
    // the only chunk it is also the final one, so no pause is added.
    auto stream = engine.synthesizer->stream(text, MagpieSpeaker::sofia, MagpieLanguage::mandarin, exact());
    const auto chunk = stream.next();
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->isFinal);
    auto faded = expectedFixtureAudio(expectedFixtureCodes(length));
    MagpieSynthesizer::applyEdgeFade(faded, 22050);
    EXPECT_EQ(chunk->samples, faded);
    // An empty result from next() marks the normal end of the stream. A failure would be thrown
    // here instead.
    EXPECT_FALSE(stream.next());
}

TEST(MagpieSynthesizerTest, WarmupRunsSixteenStepsAndTheCodec) {
    Engine engine;
    // Created after the engine, so the messages logged while loading are not captured, and before
    // warmup(), whose messages are needed.
    platform::system::LogCapture log;
    engine.synthesizer->warmup();
    // "." ends at once, but not before 32 frames: all 16 steps run.
    std::vector<std::string> steps;
    // Keeps only the synthesizer's two milestones and cuts each at " in ", because the time that
    // follows changes from run to run. A message without " in " is kept whole, as find then
    // returns npos.
    for (const auto& record : log.records()) {
        if (record.category != "MagpieSynthesizer") continue;
        if (record.message.starts_with("AR loop: ") || record.message.starts_with("Warmup complete"))
            steps.push_back(record.message.substr(0, record.message.find(" in ")));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "AR loop: 16 frames",
                         "Warmup complete (text_encoder + prefill + decoder_step + nanocodec)"}));

    // The codec decodes those frames: one whose audio is not finite fails the warm-up.
    Engine nanCodec({.audioNotFinite = true});
    // The error names the nanocodec, which shows that warmup() really decodes its frames and does
    // not swallow a codec failure.
    const auto error = thrown<MagpieError>([&] { nanCodec.synthesizer->warmup(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->description().starts_with("Magpie nanocodec inference failed: audio is not finite: "))
        << error->description();
}

TEST(MagpieSynthesizerTest, AStreamDeliversChunksInOrderWithFadesAndPauses) {
    Engine engine;
    // The first sentence is cut after four words for an early first chunk.
    const std::string text =
        "Hello world this is a test hello world this is a test hello world. This is a test.";
    // Must use the same target as stream() does, here 50, or the expected chunk boundaries would
    // not match the delivered ones.
    const auto chunks = MagpieChunker::chunkForStreaming(text, MagpieLanguage::english, 50);
    ASSERT_GE(chunks.size(), 2u);
    auto stream = engine.synthesizer->stream(text, MagpieSpeaker::john, MagpieLanguage::english, exact());
    std::vector<MagpieAudioChunk> received;
    while (auto chunk = stream.next()) received.push_back(std::move(*chunk));
    // An ASSERT, because the loop below indexes chunks by the position in received.
    ASSERT_EQ(received.size(), chunks.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& chunk = received[i];
        EXPECT_EQ(chunk.sequenceIndex, static_cast<int64_t>(i));
        // Only the last chunk is flagged, so a consumer can tell the end without asking for
        // another one.
        EXPECT_EQ(chunk.isFinal, i + 1 == received.size());
        EXPECT_EQ(chunk.text, chunks[i].text);
        auto expected = expectedFixtureAudio(engine.codes(chunks[i].text));
        // The order matters: the fade goes on the speech first and the silence is added after it.
        // Fading afterwards would put the closing ramp on the zeros and leave the speech ending
        // abruptly.
        MagpieSynthesizer::applyEdgeFade(expected, 22050);
        // Every chunk but the last carries its own trailing pause, so playing the chunks back to
        // back gives the right gaps.
        if (i + 1 < received.size())
            expected.resize(expected.size() + static_cast<std::size_t>(
                                                  MagpieSynthesizer::pauseSamples(chunks[i].pauseAfterMs)),
                            0.0f);
        EXPECT_EQ(chunk.samples, expected);
        EXPECT_EQ(chunk.codeCount, static_cast<int64_t>(engine.codes(chunks[i].text).size()));
    }
    // The cut inside a sentence gets a short pause, 80 ms or 1764 samples, against 250 ms after a
    // full stop in the joining test.
    EXPECT_EQ(chunks[0].pauseAfterMs, 80);
}

TEST(MagpieSynthesizerTest, StreamEndsEmptyForBlankTextAndWithTheErrorOfAFailingChunk) {
    Engine engine;
    // Unlike synthesize, which passes blank text on to the tokenizer, the stream ends without a
    // chunk and without an error.
    auto blank = engine.synthesizer->stream(" \n ", MagpieSpeaker::john, MagpieLanguage::english, exact());
    EXPECT_FALSE(blank.next());

    // French has tokenizer files, Vietnamese none: the first chunk fails and ends the stream.
    auto failing =
        engine.synthesizer->stream("Xin chào.", MagpieSpeaker::john, MagpieLanguage::vietnamese, exact());
    // Vietnamese is one of the eight languages, so the request check accepts it and the stream is
    // created. The missing file shows only when the first chunk is tokenized, hence the error from
    // next().
    const auto error = thrown<MagpieError>([&] { (void)failing.next(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::tokenizerDataMissing);
    EXPECT_STREQ(error->what(),
                 "Tokenizer data missing for vietnamese_phoneme_token2id: vietnamese_phoneme_token2id.json");
}

// Covers both sides of cancel(): the stream must stop early, and the synthesizer must be usable
// afterwards.
TEST(MagpieSynthesizerTest, CancellingAStreamEndsItsWork) {
    Engine engine;
    std::string text;
    // Twelve copies make enough chunks that work is still left when cancel() is called after the
    // first.
    for (int i = 0; i < 12; ++i) text += "Hello world, this is a test, hello world, this is a test. ";
    auto stream = engine.synthesizer->stream(text, MagpieSpeaker::john, MagpieLanguage::english, exact());
    const auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequenceIndex, 0);
    stream.cancel(); // returns only once the producer and the frame generator have stopped
    // After cancelling, next() may still hand out chunks and may finish either normally or with
    // CancellationError. The test accepts each of these and fixes only that fewer chunks arrive
    // than the text has.
    std::vector<int64_t> rest;
    try {
        while (auto chunk = stream.next()) rest.push_back(chunk->sequenceIndex);
    } catch (const platform::system::CancellationError&) {
    }
    // The 1 is the chunk taken before cancel(), which is not in rest.
    EXPECT_LT(rest.size() + 1, MagpieChunker::chunkForStreaming(text, MagpieLanguage::english, 50).size());
    // The synthesizer is free again.
    EXPECT_NO_THROW((void)engine.synthesizer->synthesize("Hello.", MagpieSpeaker::john,
                                                         MagpieLanguage::english, exact()));
}

TEST(MagpieSynthesizerTest, PiecesThatAreNotLoadedAreRefused) {
    Engine engine;
    // The synthesizer shares the store with the engine, so unloading here takes the models away
    // from an already built synthesizer. It must report that at its next call.
    engine.store->unload();
    const auto error = thrown<MagpieError>([&] {
        (void)engine.synthesizer->synthesize("Hello.", MagpieSpeaker::john, MagpieLanguage::english, exact());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::notInitialized);
}

// A speaker value from outside (a stored raw value, say) that has no row in the speaker table is
// refused before any row is read, and the synthesizer stays usable.
TEST(MagpieSynthesizerTest, ASpeakerWithoutARowIsRefused) {
    Engine engine;
    // 5 is the first value past the table's rows 0 to 4, and 255 is the largest a uint8_t can
    // hold.
    for (const uint8_t raw : {uint8_t{5}, uint8_t{255}}) {
        // The cast makes the trace print a number, as a uint8_t would be streamed as a character.
        SCOPED_TRACE(static_cast<int>(raw));
        const auto error = thrown<MagpieError>([&] {
            (void)engine.synthesizer->synthesize("Hello.", static_cast<MagpieSpeaker>(raw),
                                                 MagpieLanguage::english, exact());
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MagpieError::Kind::invalidSpeakerIndex);
        EXPECT_EQ(error->description(),
                  "Invalid Magpie speaker index " + std::to_string(raw) + " (valid range: 0..<5).");
    }
    // A refusal must leave nothing behind, such as a held generation lock, that would stop the
    // next valid request.
    EXPECT_FALSE(
        engine.synthesizer->synthesize("Hello.", MagpieSpeaker::leo, MagpieLanguage::english, exact())
            .samples.empty());
}

// What the engine's doors refuse before any work (a language value outside the eight, options that
// are not finite or a negative step limit) and the codec's audio it refuses after: nothing reads
// past a table and nothing non-finite is handed out, whether synthesized, streamed or prepared.
// Option values that only look out of range are taken with their meaning.
TEST(MagpieSynthesizerTest, BadRequestsAndAudioThatIsNotFiniteAreRefused) {
    Engine engine;
    Engine nanCodec({.audioNotFinite = true});
    // Starts from exact() and changes one option, so each case differs from a good request in a
    // single value.
    const auto with = [](auto change) {
        auto options = exact();
        change(options);
        return options;
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        // Points to the engine the case runs on, since the codec case needs the one with
        // non-finite audio and the others must fail on a sound one.
        Engine* engine;
        MagpieLanguage language;
        MagpieSynthesisOptions options;
        MagpieError::Kind kind;
        std::string description; // a prefix when it ends in "of "
    } cases[] = {
        {"language past the eight", &engine, static_cast<MagpieLanguage>(8), exact(),
         MagpieError::Kind::unsupportedLanguage, "Magpie does not support language code: 8"},
        {"language 255", &engine, static_cast<MagpieLanguage>(255), exact(),
         MagpieError::Kind::unsupportedLanguage, "Magpie does not support language code: 255"},
        {"temperature NaN", &engine, MagpieLanguage::english, with([&](auto& o) { o.temperature = nan; }),
         MagpieError::Kind::inferenceFailed,
         "Magpie synthesize inference failed: temperature must be a finite number (got nan)"},
        {"temperature infinite", &engine, MagpieLanguage::english,
         with([&](auto& o) { o.temperature = inf; }), MagpieError::Kind::inferenceFailed,
         "Magpie synthesize inference failed: temperature must be a finite number (got inf)"},
        {"guidance NaN", &engine, MagpieLanguage::english, with([&](auto& o) { o.cfgScale = nan; }),
         MagpieError::Kind::inferenceFailed,
         "Magpie synthesize inference failed: cfgScale must be a finite number (got nan)"},
        {"negative step limit", &engine, MagpieLanguage::english, with([](auto& o) { o.maxSteps = -1; }),
         MagpieError::Kind::inferenceFailed,
         "Magpie synthesize inference failed: maxSteps must not be negative (got -1)"},
        {"codec audio that is not finite", &nanCodec, MagpieLanguage::english, exact(),
         MagpieError::Kind::inferenceFailed,
         "Magpie nanocodec inference failed: audio is not finite: sample 0 of "},
    };
    // A generic lambda because the case struct has no name to use as a parameter type. ASSERT_TRUE
    // needs a function returning void and leaves only this lambda, so the remaining cases still
    // run.
    const auto check = [](const std::optional<MagpieError>& error, const auto& c) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        // The codec's message goes on with a sample count that depends on the audio's length, so
        // only its start and its closing " is NaN" are compared.
        if (c.description.ends_with("of ")) {
            EXPECT_TRUE(error->description().starts_with(c.description) &&
                        error->description().ends_with(" is NaN"))
                << error->description();
        } else {
            EXPECT_EQ(error->description(), c.description);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& synthesizer = *c.engine->synthesizer;
        // Each case goes through both entries, synthesize and then stream, and must give the same
        // kind and description.
        check(thrown<MagpieError>([&] {
                  (void)synthesizer.synthesize("Hello.", MagpieSpeaker::john, c.language, c.options);
              }),
              c);
        // A stream refuses what it can tell at once before it exists, the rest as its error.
        check(thrown<MagpieError>([&] {
                  // Creating and draining the stream sit in one lambda because the error can come
                  // from either: a bad language or option is thrown by stream() itself, the
                  // codec's audio only by next().
                  auto stream = synthesizer.stream("Hello.", MagpieSpeaker::john, c.language, c.options);
                  while (stream.next()) {
                  }
              }),
              c);
    }
    // Option values with their own meaning are no bad input: a negative temperature draws the
    // most likely code as 0 does, and a top-k below 1 keeps every code, as any k from the codebook's
    // size does. The fixture's most likely codes are its codes.
    const struct {
        const char* name;
        MagpieSynthesisOptions options;
    } accepted[] = {
        {"temperature -1", with([](auto& o) { o.temperature = -1; })},
        {"top-k 0", with([](auto& o) { o.topK = 0; })},
        {"top-k -3", with([](auto& o) { o.topK = -3; })},
    };
    // Each odd value must give the same samples as the fixture's most likely codes, which shows it
    // was neither refused nor changed the outcome.
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        const auto result =
            engine.synthesizer->synthesize("Hello.", MagpieSpeaker::john, MagpieLanguage::english, c.options);
        EXPECT_EQ(result.samples, expectedFixtureAudio(engine.codes("Hello.")));
    }
    // The tokenizer files of a language past the eight are never fetched.
    const auto prepare = thrown<MagpieError>([&] {
        MagpieResourceDownloader::ensureTokenizerFiles(static_cast<MagpieLanguage>(8),
                                                       engine.folder.path() / "magpie-tts");
    });
    ASSERT_TRUE(prepare);
    EXPECT_EQ(prepare->description(), "Magpie does not support language code: 8");
    EXPECT_EQ(toRaw(static_cast<MagpieLanguage>(8)), "");
    EXPECT_EQ(displayName(static_cast<MagpieSpeaker>(5)), "");
}

// The expected values here can be worked out by hand from the ramp length, the peak and the sample
// rate.
TEST(MagpieSynthesizerTest, EdgeFadeAndPeakNormalisation) {
    std::vector<float> three{1, 1, 1};
    MagpieSynthesizer::applyEdgeFade(three, 22050);
    // Half of three samples, rounded down, limits each ramp to one sample. Its gain is 0, so both
    // ends go silent and the middle stays.
    EXPECT_EQ(three, std::vector<float>({0, 1, 0}));
    std::vector<float> one{1};
    MagpieSynthesizer::applyEdgeFade(one, 22050);
    // Half of one sample is none, so there is no ramp and the only sample survives.
    EXPECT_EQ(one, std::vector<float>({1}));
    std::vector<float> long_(1000, 1.0f);
    MagpieSynthesizer::applyEdgeFade(long_, 22050);
    // 5 ms at 22050 Hz is 110.25 samples, cut to 110. Sample 55 is halfway up, 55 / 110 = 0.5,
    // sample 110 is the first at full level, and the ramp at the end mirrors this.
    EXPECT_FLOAT_EQ(long_[55], 0.5f); // 110-sample ramps
    EXPECT_EQ(long_[110], 1.0f);
    EXPECT_FLOAT_EQ(long_[999 - 55], 0.5f);

    std::vector<float> quiet{0.45f, -0.2f};
    MagpieSynthesizer::peakNormalize(quiet);
    // The gain is 0.9 / 0.45 = 2, applied to every sample, so -0.2 becomes -0.4 and keeps its
    // sign.
    EXPECT_FLOAT_EQ(quiet[0], 0.9f);
    EXPECT_FLOAT_EQ(quiet[1], -0.4f);
    std::vector<float> silence(4, 0.0f);
    MagpieSynthesizer::peakNormalize(silence);
    // A peak of zero has no usable gain: dividing by it would turn the silence into NaN.
    EXPECT_EQ(silence, std::vector<float>(4, 0.0f));
    // 5512.5 is rounded down to 5512, while 80 ms comes out even: 80 x 22050 / 1000 = 1764.
    EXPECT_EQ(MagpieSynthesizer::pauseSamples(250), 5512);
    EXPECT_EQ(MagpieSynthesizer::pauseSamples(80), 1764);
}

} // namespace
} // namespace corvandeli
