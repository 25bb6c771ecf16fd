/*
 * Streams synthetic tones through the engine on small fixture models and checks the transcript,
 * chunk counts and carried state. The models turn each of four tones into one word, so the
 * expected text follows from a list of word numbers. The tests append audio, let
 * processBufferedAudio() take the whole chunks, and call finish() to run the padded remainder.
 * They share one fixture folder written on first use, while the engines are built anew. A failing
 * prediction and the calls made before loading, after reset() and after cleanup() are covered too.
 */
#include "audio/asr/streaming/StreamingNemotronAsrManager.hpp"

#include "audio/asr/streaming/testing/StreamingFixtureModels.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::audio::AudioPCMBuffer;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using testing::failingOn;
using testing::monoBuffer;
namespace fs = std::filesystem;

// The engine's step: 8960 samples, or 560 ms at 16 kHz. The chunk counts and remainders expected
// below follow from it.
constexpr int64_t kChunk = testing::kStreamingFixtureNemotronChunkSamples;

// The models are written once per process, by the initialiser of the second static. The root is
// declared first so that it exists before the lambda runs and is destroyed after the path.
const fs::path& fixtureFolder() {
    static const TemporaryFolder root;
    static const fs::path folder = [] {
        const auto path = root.path() / "nemotron-streaming" / "560ms";
        testing::writeNemotronFixtureModels(path);
        return path;
    }();
    return folder;
}

std::vector<float> zeros(int64_t n) {
    return std::vector<float>(static_cast<std::size_t>(n), 0.0F);
}

TEST(StreamingNemotronAsrManager, TonesStreamedInCaptureBlocksBecomeTheirWords) {
    const std::vector<int64_t> words{0, 1, 2, 3, 1};
    const auto audio = testing::tdtFixtureToneAudio(words);
    // Neither size divides 8960 (8.75 and about 1.87 blocks to a chunk), so chunks have to be put
    // together across appends and chunk borders fall inside blocks.
    for (const int64_t block : {1024, 4800}) {
        SCOPED_TRACE(block);
        StreamingNemotronAsrManager engine({}, NemotronChunkSize::ms560);
        // The name says 1120ms until models are loaded, even with ms560 requested; 560 arrives
        // with the folder, whose metadata.json has chunk_ms 560.
        EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (1120ms)");
        engine.loadModelsFrom(fixtureFolder());
        EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (560ms)");
        // Before any word the last token is the blank, id 1024 in this fixture.
        EXPECT_EQ(engine.lastToken(), 1024);
        std::vector<std::string> partials;
        engine.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
        for (int64_t at = 0; at < std::ssize(audio); at += block) {
            // The final block is cut to the samples left, which keeps subspan within the audio.
            const auto n = std::min<int64_t>(block, std::ssize(audio) - at);
            engine.appendAudio(monoBuffer(std::span<const float>(audio).subspan(
                static_cast<std::size_t>(at), static_cast<std::size_t>(n))));
            engine.processBufferedAudio();
        }
        // The second bravo is heard because other words lie between; the fixture's joint holds
        // back a word only directly after itself.
        EXPECT_EQ(engine.finish(), "alpha bravo charlie delta bravo");
        ASSERT_FALSE(partials.empty());
        EXPECT_EQ(partials.back(), "alpha bravo charlie delta bravo");
        // Partial text may only grow: each callback has to begin with the text of the one before.
        for (std::size_t i = 1; i < partials.size(); ++i)
            EXPECT_TRUE(partials[i].starts_with(partials[i - 1]));
        // The encoder's cache outputs are carried: it counted every chunk.
        EXPECT_EQ(engine.cacheLength(), engine.processedChunks());
        // finish() hands over the transcript and leaves the partial text empty.
        EXPECT_EQ(engine.getPartialTranscript(), "");
    }
}

// Each row appends silence and follows it through both calls: processBufferedAudio() takes whole
// chunks only, and finish() pads a non-empty remainder into one more.
TEST(StreamingNemotronAsrManager, ChunksDoNotOverlapAndFinishLeavesNoSampleBehind) {
    struct Row {
        int64_t pending, chunks, left, finishChunks;
    };
    // 20000 samples give two chunks (17920) and leave 2080, which finish() turns into a third. An
    // exact chunk leaves nothing to pad, and an empty stream runs no chunk at all.
    for (const auto& row : {Row{kChunk - 1, 0, kChunk - 1, 1}, Row{kChunk, 1, 0, 0}, Row{20000, 2, 2080, 1},
                            Row{1000, 0, 1000, 1}, Row{0, 0, 0, 0}}) {
        SCOPED_TRACE(row.pending);
        StreamingNemotronAsrManager engine;
        engine.loadModelsFrom(fixtureFolder());
        engine.appendAudio(monoBuffer(zeros(row.pending)));
        engine.processBufferedAudio();
        EXPECT_EQ(engine.processedChunks(), row.chunks);
        EXPECT_EQ(engine.pendingSamples(), row.left);
        EXPECT_EQ(engine.finish(), "");
        EXPECT_EQ(engine.processedChunks(), row.chunks + row.finishChunks);
        EXPECT_EQ(engine.pendingSamples(), 0);
    }
    // Audio appended but never processed: the word in the second chunk is not dropped.
    StreamingNemotronAsrManager engine;
    engine.loadModelsFrom(fixtureFolder());
    // One silent chunk in front moves the whole word past the first chunk, so finish() has to loop
    // over whole chunks before it pads the rest.
    auto audio = zeros(kChunk);
    const auto word = testing::tdtFixtureToneAudio({3});
    audio.insert(audio.end(), word.begin(), word.end());
    engine.appendAudio(monoBuffer(audio));
    EXPECT_EQ(engine.finish(), "delta");
    EXPECT_EQ(engine.processedChunks(), 4); // 8960 + 19200 samples: three whole chunks and one padded
}

// A chunk counts only when all of its predictions succeed. After a failure the tokens, caches,
// counters and pending samples must be as before, so that calling again processes the same audio
// once.
TEST(StreamingNemotronAsrManager, AFailedChunkChangesNothingAndItsRetryDoesNotDoubleTokens) {
    const auto load = [](const char* name) -> std::shared_ptr<const platform::ml::MLModel> {
        return platform::ml::MLModel::load(fixtureFolder() / name);
    };
    struct Row {
        const char* name;
        bool failEncoder;
    };
    for (const auto& row : {Row{"encoder", true}, Row{"joint after the first word", false}}) {
        SCOPED_TRACE(row.name);
        StreamingNemotronAsrManager engine;
        engine.loadModelsFrom(fixtureFolder()); // the fixture's configuration
        auto encoder = load("encoder/encoder_int8.mlmodelc");
        auto joint = load("joint.mlmodelc");
        if (row.failEncoder)
            encoder = failingOn(encoder, [](int64_t call) { return call == 0; });
        else // frames 0 to 4 are silent (one call each), then alpha and its closing blank; frame 6 fails
            joint = failingOn(joint, [](int64_t call) { return call == 7; });
        // Swaps in the failing model while the configuration read by loadModelsFrom() stays in
        // force.
        engine.installModels(load("preprocessor.mlmodelc"), encoder, load("decoder.mlmodelc"), joint,
                             Tokenizer(fixtureFolder() / "tokenizer.json"));
        auto audio = testing::tdtFixtureToneAudio({0});
        // Cuts the clip to exactly one chunk, so a single call covers all of it and the expected
        // counts are 0 or 1.
        audio.resize(kChunk, 0.0F);
        engine.appendAudio(monoBuffer(audio));
        const auto failed = thrown<std::runtime_error>([&] { engine.processBufferedAudio(); });
        ASSERT_TRUE(failed);
        EXPECT_STREQ(failed->what(), "prediction failed");
        // In the joint row alpha was already decoded and the encoder had already run when the
        // error came, yet neither may show.
        EXPECT_EQ(engine.getPartialTranscript(), "");
        EXPECT_EQ(engine.lastToken(), 1024);
        EXPECT_EQ(engine.cacheLength(), 0);
        EXPECT_EQ(engine.processedChunks(), 0);
        EXPECT_EQ(engine.pendingSamples(), kChunk);
        // The wrapper's call counter has moved past the failing number, so the retry succeeds. A
        // cache length of 1, not 2, shows that the failed attempt was not counted.
        engine.processBufferedAudio();
        EXPECT_EQ(engine.getPartialTranscript(), "alpha");
        EXPECT_EQ(engine.lastToken(), 100);
        EXPECT_EQ(engine.cacheLength(), 1);
    }
}

TEST(StreamingNemotronAsrManager, LifecycleWithoutAndAfterModels) {
    StreamingNemotronAsrManager engine;
    EXPECT_EQ(engine.getPartialTranscript(), "");
    engine.appendAudio(monoBuffer(zeros(100))); // only buffers
    // Both entry points refuse to run without models, even though samples are waiting.
    for (const auto& call : std::vector<std::function<void()>>{[&] { engine.processBufferedAudio(); },
                                                               [&] { (void)engine.finish(); }}) {
        const auto error = thrown<ASRError>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::notInitialized);
        EXPECT_STREQ(error->what(), "AsrManager not initialized. Call initialize() first.");
    }

    // A cached folder under the requested size's repository folder is loaded without a download.
    TemporaryFolder base;
    testing::writeNemotronFixtureModels(base.path() / "nemotron-streaming" / "560ms");
    // The capture has to exist before loadModels(), whose log line is the evidence that the cached
    // folder was used.
    platform::system::LogCapture log;
    StreamingNemotronAsrManager sized({}, NemotronChunkSize::ms560);
    sized.loadModels(base.path(), std::nullopt);
    const auto lines = log.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Using cached Nemotron models at " +
                            (base.path() / "nemotron-streaming" / "560ms").string()),
              lines.end());

    // reset() keeps the models and starts a fresh stream; cleanup() drops them.
    sized.appendAudio(monoBuffer(testing::tdtFixtureToneAudio({2})));
    sized.processBufferedAudio();
    EXPECT_EQ(sized.getPartialTranscript(), "charlie");
    sized.reset();
    EXPECT_EQ(sized.getPartialTranscript(), "");
    EXPECT_EQ(sized.lastToken(), 1024);
    EXPECT_EQ(sized.cacheLength(), 0);
    EXPECT_EQ(sized.pendingSamples(), 0);
    // The joint would hold back charlie directly after charlie, so hearing it again depends on
    // reset() having put the last token back to blank.
    sized.appendAudio(monoBuffer(testing::tdtFixtureToneAudio({2})));
    EXPECT_EQ(sized.finish(), "charlie"); // the same word again: the decoder state was fresh
    sized.cleanup();
    EXPECT_TRUE(thrown<ASRError>([&] { sized.processBufferedAudio(); }));
}

} // namespace
} // namespace corvandeli
