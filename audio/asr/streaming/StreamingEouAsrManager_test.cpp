/*
 * Runs the engine end to end on fixture models that turn test tones into known words.
 * fixtureFolder() writes the models once per build, loadedEngine() opens them and stream() feeds
 * audio in blocks the way a capture device would. The tests follow the text and the end of the
 * utterance, the window arithmetic, the retry of a failed window, refused input and the life
 * cycle, the debounce, and loading with the feature dump. Sample counts are at 16 kHz, so 16
 * samples make a millisecond.
 */
#include "audio/asr/streaming/StreamingEouAsrManager.hpp"

#include "audio/asr/streaming/testing/StreamingFixtureModels.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

namespace corvandeli {
namespace {

using platform::audio::AudioPCMBuffer;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using testing::failingOn;
using testing::monoBuffer;
namespace fs = std::filesystem;

// One fixture folder per chunk size for the whole suite.
fs::path fixtureFolder(StreamingChunkSize size) {
    // Static, so the folder and the models in it outlast the single test and are shared by later
    // ones.
    static const TemporaryFolder root;
    static std::map<StreamingChunkSize, fs::path> folders;
    // operator[] inserts an empty path for a new size, which marks its models as not yet written.
    auto& folder = folders[size];
    if (folder.empty()) {
        folder = root.path() / geometry(size).modelSubdirectory;
        testing::writeEouFixtureModels(folder, size);
    }
    return folder;
}

std::unique_ptr<StreamingEouAsrManager> loadedEngine(StreamingChunkSize size, int64_t debounceMs = 1280,
                                                     bool debugFeatures = false) {
    // Each call returns a new engine, so no caches, tokens or counters pass from one case to the
    // next; just the model files are shared.
    auto engine = std::make_unique<StreamingEouAsrManager>(platform::ml::MLModelConfiguration{}, size,
                                                           debounceMs, debugFeatures);
    engine->loadModelsFrom(fixtureFolder(size));
    return engine;
}

// Feeds `audio` in capture blocks, processing after each, and notes the samples processed
// when the end of the utterance was confirmed.
struct Run {
    std::vector<std::string> partials;
    std::vector<std::string> eous;
    // Stays empty when no end was confirmed, which the test tells apart from a confirmation at
    // some sample count.
    std::optional<int64_t> eouAtSamples;
    std::string finalText;
};

// The callbacks refer to the local `run`, so the engine must not process further windows once this
// has returned.
Run stream(StreamingEouAsrManager& engine, const std::vector<float>& audio, int64_t block) {
    Run run;
    engine.setPartialCallback([&](const std::string& text) { run.partials.push_back(text); });
    engine.setEouCallback([&](const std::string& text) {
        run.eous.push_back(text);
        run.eouAtSamples = engine.totalSamplesProcessed(); // the lock lets callbacks re-enter
    });
    for (int64_t at = 0; at < std::ssize(audio); at += block) {
        // The last block may be shorter: with 10,000 samples in blocks of 4,800, it holds 400.
        const auto n = std::min<int64_t>(block, std::ssize(audio) - at);
        engine.appendAudio(monoBuffer(std::span<const float>(audio).subspan(static_cast<std::size_t>(at),
                                                                            static_cast<std::size_t>(n))));
        engine.processBufferedAudio();
    }
    // Pads and runs what is left over from the last full window, so the final text covers all the
    // audio.
    run.finalText = engine.finish();
    return run;
}

TEST(StreamingEouAsrManager, TonesBecomeWordsAndSilenceEndsTheUtteranceForEveryBuild) {
    const std::vector<int64_t> words{0, 1, 2, 3};
    auto audio = testing::tdtFixtureToneAudio(words);
    // The fixture audio ends with 6,400 samples (0.4 s) of silence, which count towards the
    // debounce.
    const auto speechEnd = std::ssize(audio) - 6400; // the last tone's end
    audio.resize(audio.size() + 2 * 16000, 0.0F);    // 2.4 s of silence after it in all
    for (const auto size :
         {StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280}) {
        // 1,024 samples are less than any window, so some calls run none. 4,800 run two windows of
        // the ms160 build at once (4,800, then 3,520 pending) and leave 2,240.
        for (const int64_t block : {1024, 4800}) {
            SCOPED_TRACE(std::string(geometry(size).modelSubdirectory) + " block " + std::to_string(block));
            auto engine = loadedEngine(size);
            const auto run = stream(*engine, audio, block);
            EXPECT_EQ(run.finalText, "alpha bravo charlie delta");
            // The whole transcript after each window that added words, growing to the final text.
            ASSERT_FALSE(run.partials.empty());
            EXPECT_EQ(run.partials.back(), run.finalText);
            // The added space makes sure a partial grows by whole words: "alpha" may become "alpha
            // bravo" but not "alphabet".
            for (std::size_t i = 1; i < run.partials.size(); ++i)
                EXPECT_TRUE(run.partials[i].starts_with(run.partials[i - 1] + " ")) << run.partials[i];
            // Comparing the whole list also proves that the end was reported once, with the full
            // text, despite the windows of silence that follow.
            ASSERT_EQ(run.eous, std::vector<std::string>{"alpha bravo charlie delta"});
            EXPECT_TRUE(engine->eouDetected());
            // The candidate starts with the first window without any tone and counts from its
            // end: confirmed the debounce time after the speech, at most one window and one
            // shift late.
            ASSERT_TRUE(run.eouAtSamples);
            // The debounce of 1,280 ms is 20,480 samples. For ms160 the confirmation may then come
            // up to 2,560 + 1,280 = 3,840 samples later.
            const auto due = speechEnd + 1280 * 16;
            EXPECT_GE(*run.eouAtSamples, due);
            EXPECT_LE(*run.eouAtSamples, due + geometry(size).chunkSamples + geometry(size).shiftSamples);
            // The cache the encoder returns is carried: it counted every window.
            EXPECT_EQ(engine->cachedChannelLength(), engine->processedChunks());
        }
    }
}

TEST(StreamingEouAsrManager, WindowsAdvanceByTheShiftAndFinishLeavesNoSampleBehind) {
    struct Row {
        StreamingChunkSize size;
        int64_t pending;
        int64_t windows;       // by processBufferedAudio()
        int64_t left;          // pending afterwards
        int64_t finishWindows; // windows finish() then adds
    };
    // The rows sit at the edges of a window: one sample short, exactly one, and one plus a shift.
    // With ms320, 10,080 samples run one window and drop 5,120, so 4,960 stay and finish() pads
    // them. With ms1280 the shift equals the window, so 40,960 samples leave nothing and finish()
    // adds no window.
    const Row rows[] = {
        {StreamingChunkSize::ms160, 2559, 0, 2559, 1},  {StreamingChunkSize::ms160, 2560, 1, 1280, 1},
        {StreamingChunkSize::ms160, 3840, 2, 1280, 1},  {StreamingChunkSize::ms160, 1000, 0, 1000, 1},
        {StreamingChunkSize::ms320, 10080, 1, 4960, 1}, {StreamingChunkSize::ms1280, 40960, 2, 0, 0},
        {StreamingChunkSize::ms160, 0, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(geometry(row.size).modelSubdirectory) + " " + std::to_string(row.pending));
        auto engine = loadedEngine(row.size);
        engine->appendAudio(monoBuffer(std::vector<float>(static_cast<std::size_t>(row.pending), 0.0F)));
        engine->processBufferedAudio();
        EXPECT_EQ(engine->processedChunks(), row.windows);
        EXPECT_EQ(engine->pendingSamples(), row.left);
        // The input is silence, so no words come out however many windows run.
        EXPECT_EQ(engine->finish(), "");
        EXPECT_EQ(engine->processedChunks(), row.windows + row.finishWindows);
        EXPECT_EQ(engine->pendingSamples(), 0);
    }
    // More than a window pending at finish (audio appended but never processed): every window
    // runs before the padded rest, so the word in the second window is not lost.
    auto engine = loadedEngine(StreamingChunkSize::ms1280);
    // Exactly one window of silence, which places the whole word in the second one.
    std::vector<float> audio(20480, 0.0F);
    const auto word = testing::tdtFixtureToneAudio({2});
    audio.insert(audio.end(), word.begin(), word.end()); // charlie from 1.68 s
    engine->appendAudio(monoBuffer(audio));
    EXPECT_EQ(engine->finish(), "charlie");
    EXPECT_EQ(engine->processedChunks(), 2); // 20480 + 19200 samples: one full window and one padded
}

TEST(StreamingEouAsrManager, AFailedWindowChangesNothingAndItsRetryDoesNotDoubleTokens) {
    const auto folder = fixtureFolder(StreamingChunkSize::ms1280);
    // Loads a model by file name, so that one of the three can be wrapped to fail while the others
    // stay as they are.
    const auto load = [&](const char* name) -> std::shared_ptr<const platform::ml::MLModel> {
        return platform::ml::MLModel::load(folder / name);
    };
    struct Row {
        const char* name;
        bool failEncoder;
    };
    // The two rows fail on either side of the decoder: in the encoder, before any token exists,
    // and in the joint, when the decoder state has already moved on.
    for (const auto& row : {Row{"encoder", true}, Row{"joint after the first word", false}}) {
        SCOPED_TRACE(row.name);
        StreamingEouAsrManager engine({}, StreamingChunkSize::ms1280, 1280);
        auto encoder = load("streaming_encoder.mlmodelc");
        auto joint = load("joint_decision.mlmodelc");
        // The joint's second call of the first window comes after "alpha" was emitted.
        if (row.failEncoder)
            encoder = failingOn(encoder, [](int64_t call) { return call == 0; });
        else
            joint = failingOn(joint, [](int64_t call) { return call == 8; });
        engine.installModels(encoder, load("decoder.mlmodelc"), joint, Tokenizer(folder / "vocab.json"));
        int64_t partials = 0;
        engine.setPartialCallback([&](const std::string&) { ++partials; });
        auto audio = testing::tdtFixtureToneAudio({0, 1});
        // 40,960 = 2 x 20,480, and ms1280 windows don't overlap, so both run in one call and
        // finish() has nothing to pad.
        audio.resize(40960, 0.0F); // two windows
        engine.appendAudio(monoBuffer(audio));
        const auto failed = thrown<std::runtime_error>([&] { engine.processBufferedAudio(); });
        ASSERT_TRUE(failed);
        EXPECT_STREQ(failed->what(), "prediction failed");
        // Each getter looks at a different part of the state: tokens, window count, sample count
        // and encoder cache. None may show a trace of the failed window.
        EXPECT_EQ(engine.getPartialTranscript(), "");
        EXPECT_EQ(engine.processedChunks(), 0);
        EXPECT_EQ(engine.totalSamplesProcessed(), 0);
        EXPECT_EQ(engine.cachedChannelLength(), 0);
        EXPECT_EQ(partials, 0);
        // No audio is appended again; the failed window is still pending and runs now, followed by
        // the second.
        engine.processBufferedAudio();
        EXPECT_EQ(engine.getPartialTranscript(), "alpha bravo");
        // Two successful windows are counted. A cache kept from the failed attempt would make it
        // three in the joint row.
        EXPECT_EQ(engine.cachedChannelLength(), 2);
        EXPECT_EQ(engine.finish(), "alpha bravo");
    }
}

TEST(StreamingEouAsrManager, RefusalsAndLifecycle) {
    StreamingEouAsrManager fresh;
    EXPECT_EQ(fresh.displayName(), "Parakeet EOU 120M (160ms)");
    EXPECT_EQ(StreamingEouAsrManager({}, StreamingChunkSize::ms320).displayName(),
              "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(fresh.getPartialTranscript(), "");
    // With nothing pending, no window runs and the missing models go unnoticed.
    EXPECT_EQ(fresh.finish(), ""); // nothing pending: nothing to run
    fresh.injectSilence(0.1);      // less than a window: nothing is run, nothing fails
    fresh.processBufferedAudio();
    // Brings the pending audio from 1,600 to 3,200 samples, enough for a window of 2,560, which
    // then finds no models.
    fresh.injectSilence(0.1);
    const auto notLoaded = thrown<ASRError>([&] { fresh.processBufferedAudio(); });
    ASSERT_TRUE(notLoaded);
    EXPECT_EQ(notLoaded->kind(), ASRError::Kind::notInitialized);
    EXPECT_EQ(fresh.pendingSamples(), 3200); // the window stays pending

    struct SilenceRow {
        double seconds;
        std::optional<int64_t> appended; // nothing: refused
    };
    // 0.00001 s is valid but comes to 0.16 samples, so it appends none. 1e300 is finite and gets
    // refused for its sample count, which exceeds 2^63.
    for (const auto& row : {SilenceRow{0.5, 8000}, SilenceRow{0.00001, 0}, SilenceRow{-0.5, std::nullopt},
                            SilenceRow{std::numeric_limits<double>::infinity(), std::nullopt},
                            SilenceRow{std::nan(""), std::nullopt}, SilenceRow{1e300, std::nullopt}}) {
        SCOPED_TRACE(row.seconds);
        // A new engine per row makes pendingSamples() exactly what this row appended; for a
        // refused duration it must be 0.
        StreamingEouAsrManager engine;
        const auto error = thrown<ASRError>([&] { engine.injectSilence(row.seconds); });
        EXPECT_EQ(error.has_value(), !row.appended);
        if (error) {
            EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
            EXPECT_TRUE(
                std::string(error->what()).starts_with("ASR processing failed: Invalid silence duration: "));
        }
        EXPECT_EQ(engine.pendingSamples(), row.appended.value_or(0));
    }
    const auto negative =
        thrown<ASRError>([] { StreamingEouAsrManager engine({}, StreamingChunkSize::ms160, -1); });
    ASSERT_TRUE(negative);
    EXPECT_STREQ(negative->what(), "ASR processing failed: Invalid end-of-utterance debounce: -1ms");

    // After cleanup the engine needs its models again; its callbacks stay.
    auto engine = loadedEngine(StreamingChunkSize::ms160);
    std::vector<std::string> partials;
    engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    engine->cleanup();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    // Long enough for at least one window, so the call reaches the model check and throws; the
    // audio stays pending.
    engine->appendAudio(monoBuffer(testing::tdtFixtureToneAudio({3})));
    EXPECT_TRUE(thrown<ASRError>([&] { engine->processBufferedAudio(); }));
    engine->loadModelsFrom(fixtureFolder(StreamingChunkSize::ms160)); // empties the pending audio
    engine->appendAudio(monoBuffer(testing::tdtFixtureToneAudio({3})));
    engine->processBufferedAudio();
    // Exactly one "delta": had loading kept the earlier audio, the tone would have been recognised
    // twice.
    EXPECT_EQ(partials, std::vector<std::string>{"delta"});
}

TEST(StreamingEouAsrManager, DebounceOfZeroConfirmsInTheFirstSilentWindowOnceUntilReset) {
    auto engine = loadedEngine(StreamingChunkSize::ms320, 0);
    int64_t eous = 0;
    engine->setEouCallback([&](const std::string&) { ++eous; });
    auto audio = testing::tdtFixtureToneAudio({1});
    // Adds 30,240 zeros. As windows advance by 5,120, several of them are silent, which gives a
    // repeated confirmation the chance to show up.
    audio.resize(audio.size() + 3 * 10080, 0.0F);
    engine->appendAudio(monoBuffer(audio));
    engine->processBufferedAudio();
    EXPECT_TRUE(engine->eouDetected());
    EXPECT_EQ(eous, 1); // later silent windows do not confirm again
    // Clears the confirmed state, so the same audio can confirm a second time; the callback stays
    // set and counts on.
    engine->reset();
    EXPECT_FALSE(engine->eouDetected());
    engine->appendAudio(monoBuffer(audio));
    engine->processBufferedAudio();
    EXPECT_EQ(eous, 2);
}

TEST(StreamingEouAsrManager, LoadsACachedFolderAndDumpsDebugFeatures) {
    TemporaryFolder base;
    // The models lie where loadModels() looks below the given directory, so it finds a complete
    // folder and needs no download.
    testing::writeEouFixtureModels(base.path() / "parakeet-eou-streaming" / "160ms",
                                   StreamingChunkSize::ms160);
    // Created before loading, so that the line about the cached folder is captured.
    platform::system::LogCapture log;
    StreamingEouAsrManager engine({}, StreamingChunkSize::ms160, 1280, true);
    platform::ml::MLModelConfiguration configuration;
    // Differs from the configuration given to the constructor, which shows that the argument of
    // loadModels() replaces it.
    configuration.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
    engine.loadModels(base.path(), configuration);
    EXPECT_EQ(engine.configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
    // The log line is the evidence that the cached branch was taken; a successful load alone would
    // not tell.
    const auto lines = log.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Using cached Parakeet EOU models at " +
                            (base.path() / "parakeet-eou-streaming" / "160ms").string()),
              lines.end());
    engine.injectSilence(0.32); // 5,120 samples: three windows of 2,560 advancing by 1,280
    engine.processBufferedAudio();
    ASSERT_EQ(engine.processedChunks(), 3);
    const auto file = base.path() / "features.json";
    engine.saveDebugFeatures(file);
    const auto document = nlohmann::json::parse(platform::system::readFile(file));
    // Each window adds 128 bands x 17 frames = 2,176 values, so three give 6,528. Features of the
    // overlap are stored with each window they belong to.
    EXPECT_EQ(document["count"], 3 * 128 * 17);
    EXPECT_EQ(document["mel_features"].size(), 3U * 128U * 17U);
}

} // namespace
} // namespace corvandeli
