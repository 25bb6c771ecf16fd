/*
 * Drives sessions on a small fixture pack whose output can be calculated by hand, so the tests can
 * tell from sample values which state was carried over and which was started afresh. The session
 * tests cover utterance numbering, seeding, finishing, cancelling and refused input. The last two
 * use the frame stream alone with hand-written producers, to pin down how errors and cancellation
 * reach the reader.
 */
#include "audio/tts/pockettts/PocketTtsSession.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "audio/tts/pockettts/PocketTtsTextPreparation.hpp"
#include "audio/tts/pockettts/testing/PocketTtsFixturePack.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;

class PocketTtsSessionTest : public ::testing::Test {
protected:
    // The pack is written where the store expects it below its base folder, and it must be there
    // before loadIfNeeded.
    void SetUp() override {
        testing::writePocketTtsPack(folder.path() / "Models" / "pocket-tts" / "v2" / "english");
        store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, folder.path(),
                                                      PocketTtsPrecision::fp16);
        store->loadIfNeeded();
        voice = store->voiceData("alba");
    }

    TemporaryFolder folder;
    std::shared_ptr<PocketTtsModelStore> store;
    std::shared_ptr<const PocketTtsVoiceData> voice;
};

// Uses temperature 0 so that noise, which is scaled by the temperature's square root, drops out
// and the samples can be predicted exactly.
TEST_F(PocketTtsSessionTest, EachTextIsAnUtteranceAndTheCodecStateRunsOn) {
    auto session = PocketTtsSession::make(store, *voice, 3, 0.0F);
    session->enqueue("Hi.");
    session->enqueue("  \n ");
    session->enqueue("Yes.");
    session->finish();
    // Comes after finish() and must vanish silently; if it were spoken, the last utterance index
    // would be 2.
    session->enqueue("Never spoken.");
    const auto frames = session->frames().collect();
    ASSERT_FALSE(frames.empty());

    int64_t utterance = 0;
    int64_t step = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        ASSERT_TRUE(frame.utteranceIndex);
        // Indices may only rise by one, and the frame count starts over with each utterance. Every
        // text here is a single chunk, so this is also where the chunk's own step counter
        // restarts.
        if (*frame.utteranceIndex != utterance) {
            EXPECT_EQ(*frame.utteranceIndex, utterance + 1);
            utterance = *frame.utteranceIndex;
            step = 0;
        }
        EXPECT_EQ(frame.frameIndex, step++);
        EXPECT_EQ(frame.chunkIndex, 0);
        EXPECT_EQ(frame.chunkCount, 1);
        // The decoder's offset counts every frame of the session (sample 0 of the wave is 0).
        EXPECT_NEAR(frame.samples[0], 0.001 * (testing::kFixtureMimiStartOffset + static_cast<double>(i)),
                    1e-5);
    }
    EXPECT_EQ(utterance, 1); // the blank text counted no utterance, the late one was dropped

    // Every chunk starts from the voice's prefill: the second text's first frame is the fixture's.
    const auto ids = store->constants()->tokenizer.encode(PocketTtsSynthesizer::prepareText("Yes.").first);
    // Rebuilds the cache content after the text prefill: the voice's value plus 0.001 * (id + 1)
    // for each token. Ids 4 and 9, for instance, would add 0.005 and 0.010. Any trace of the first
    // text would shift the sum.
    double value = testing::kFixtureVoiceCacheValue;
    for (const int32_t id : ids) value += 0.001 * (id + 1);
    const auto secondStart =
        std::find_if(frames.begin(), frames.end(), [](const auto& f) { return *f.utteranceIndex == 1; });
    // Two counters differ on purpose: the cache position is the voice's length plus this text's
    // tokens only, while the codec offset includes all frames before it. If "Hi." gave 5 frames,
    // the offset would be the start value plus 5.
    const auto expected = testing::expectedFixtureFrame(
        value, static_cast<double>(testing::kFixtureVoicePositions + std::ssize(ids)),
        testing::kFixtureMimiStartOffset + static_cast<double>(secondStart - frames.begin()));
    // Sample 0 depends on the codec offset alone because the wave is 0 there, so a later sample is
    // needed to see the cache value.
    EXPECT_NEAR(secondStart->samples[700], expected[700], 1e-4);
}

// With nothing queued, the closed channel ends the loop on its first pop, and the reader gets an
// empty result instead of waiting.
TEST_F(PocketTtsSessionTest, FinishingAtOnceEndsWithoutFrames) {
    auto session = PocketTtsSession::make(store, *voice, std::nullopt, 0.7F);
    session->finish();
    EXPECT_FALSE(session->frames().next());
}

// The temperature is above 0 so that the noise really enters the samples. They are compared for
// exact equality, since the same seed has to repeat the same draws.
TEST_F(PocketTtsSessionTest, TheSameSeedDrawsTheSameNoise) {
    std::vector<std::vector<float>> runs;
    for (int run = 0; run < 2; ++run) {
        auto session = PocketTtsSession::make(store, *voice, 11, 0.7F);
        session->enqueue("Hi.");
        session->finish();
        std::vector<float> samples;
        for (const auto& frame : session->frames().collect())
            samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
        runs.push_back(std::move(samples));
    }
    EXPECT_FALSE(runs[0].empty());
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(PocketTtsSessionTest, CancellingEndsTheFramesWithoutError) {
    auto session = PocketTtsSession::make(store, *voice, 1, 0.7F);
    session->enqueue("Hi.");
    session->enqueue("There is more to say.");
    // Waiting for one frame makes sure the generation is under way, so the cancel interrupts real
    // work.
    ASSERT_TRUE(session->frames().next());
    session->cancel();
    // Reads whatever is left until the stream reports its end; an error here would escape and fail
    // the test.
    while (session->frames().next()) {
    }
    // After cancellation nothing is spoken any more.
    session->enqueue("Late.");
    EXPECT_FALSE(session->frames().next());
}

TEST_F(PocketTtsSessionTest, AnInconsistentVoiceIsRefusedBeforeThePrefill) {
    // One position needs 1 x 1024 floats and this voice brings 1000, so the sizes contradict each
    // other.
    const PocketTtsVoiceData broken{std::vector<float>(1000), 1, std::nullopt};
    const auto error = platform::testing::thrown<PocketTTSError>(
        [&] { (void)PocketTtsSession::make(store, broken, 1, 0.7F); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "voice prompt holds 1000 floats, expected 1 x 1024");
    // A null store is reported as an error of its own kind with a message, not dereferenced.
    const auto noStore = platform::testing::thrown<PocketTTSError>(
        [&] { (void)PocketTtsSession::make(nullptr, *voice, 1, 0.7F); });
    ASSERT_TRUE(noStore);
    EXPECT_EQ(noStore->message(), "PocketTtsSynthesizer requires a model store context.");
    // Every frame's start noise is scaled by the temperature's square root.
    const auto badTemperature = platform::testing::thrown<PocketTTSError>(
        [&] { (void)PocketTtsSession::make(store, *voice, 1, std::numeric_limits<float>::quiet_NaN()); });
    ASSERT_TRUE(badTemperature);
    EXPECT_EQ(badTemperature->message(), "temperature must be a finite number of at least 0, got nan");
}

TEST(PocketTtsFrameStream, DeliversFramesThenTheProducersError) {
    PocketTtsFrameStream stream([](const PocketTtsFrameStream::Yield& yield, std::stop_token) {
        yield(PocketTtsAudioFrame{{1.0F}, 0, 0, 1, std::nullopt});
        yield(PocketTtsAudioFrame{{2.0F}, 1, 0, 1, std::nullopt});
        throw PocketTTSError::processingFailed("Missing Mimi audio output");
    });
    ASSERT_TRUE(stream.next());
    ASSERT_TRUE(stream.next());
    // The error waits its turn: both frames yielded before the throw are delivered first, and the
    // third call raises it in the reader's thread.
    const auto error = platform::testing::thrown<PocketTTSError>([&] { (void)stream.next(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Missing Mimi audio output");
}

TEST(PocketTtsFrameStream, CancellingStopsAProducerThatWaits) {
    PocketTtsFrameStream stream([](const PocketTtsFrameStream::Yield& yield, std::stop_token stop) {
        yield(PocketTtsAudioFrame{{1.0F}, 0, 0, 1, std::nullopt});
        // Nothing is ever pushed to this channel, so the producer can leave the pop only through
        // the stop request.
        platform::system::Channel<int> never;
        (void)never.pop(stop); // throws CancellationError once cancelled
    });
    ASSERT_TRUE(stream.next());
    stream.cancel();
    // The cancellation error stays inside the stream, so the reader sees an ordinary end.
    EXPECT_FALSE(stream.next());
}

} // namespace
} // namespace corvandeli
