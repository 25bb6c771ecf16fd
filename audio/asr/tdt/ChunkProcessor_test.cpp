/*
 * Checks how the token lists of two chunks are merged, which settings are refused, and how whole
 * runs behave on generated tones. The merge table calls mergeChunks directly with hand-made
 * tokens, while the run tests load fixture models from a temporary folder and go through process.
 * The ordering test transcribes the same audio with one worker and then with two, where a wrapped
 * preprocessor holds back the first chunk, and expects identical results. The sample numbers
 * follow from chunks of 238,080 samples that start 206,080 apart.
 */
#include "audio/asr/tdt/ChunkProcessor.hpp"

#include "audio/asr/tdt/AsrManager.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace corvandeli {
namespace {

using Tokens = std::vector<TimedToken>;

// Tokens (id, frame) with confidence 1 and no duration.
Tokens tokens(std::initializer_list<std::pair<int64_t, int64_t>> entries, float confidence = 1.0F) {
    // TimedToken equality covers the confidence too, so a differing confidence shows which side of
    // a merge a token was taken from.
    Tokens out;
    for (const auto& [id, frame] : entries) out.push_back({id, frame, confidence, 0});
    return out;
}

TEST(ChunkProcessor, MergeTable) {
    const ArrayAudioSampleSource source({});
    const ChunkProcessor processor(source, 0, AppLogger("ChunkProcessor"), 2.0, 1280);
    // At 80 ms a frame, 12 frames are 0.96 s and ids still match, while 13 are 1.04 s and do not.
    // In the last row the left list ends at 0.96 s and the right starts at 0.72 s, so the cut lies
    // at 0.84 s, frame 10.5: the left token at 12 and the right one at 9 go.
    const struct {
        const char* name;
        Tokens left, right, merged;
    } cases[] = {
        {"left empty", {}, tokens({{1, 0}}), tokens({{1, 0}})},
        {"right empty", tokens({{1, 0}}), {}, tokens({{1, 0}})},
        {"left ends where right starts", tokens({{1, 0}, {2, 9}}), tokens({{3, 10}}),
         tokens({{1, 0}, {2, 9}, {3, 10}})},
        // Nothing matches: cut at the midpoint (0.88 + 0.40) / 2 = 0.64 s, frame 8 exactly; a left token
        // there goes, a right one stays.
        {"midpoint cut", tokens({{1, 2}, {2, 8}, {3, 10}}), tokens({{4, 5}, {5, 8}}),
         tokens({{1, 2}, {5, 8}})},
        {"one-token window", tokens({{1, 2}}), tokens({{4, 0}, {5, 8}}), tokens({{5, 8}})},
        {"ids 12 frames apart match", tokens({{7, 0}, {8, 20}}), tokens({{7, 12}, {9, 30}}),
         tokens({{7, 0}, {9, 30}})},
        {"ids 13 frames apart do not", tokens({{7, 0}, {8, 20}}), tokens({{7, 13}, {9, 30}}),
         tokens({{7, 0}, {9, 30}})},
        {"run keeps the left tokens", tokens({{1, 10}, {2, 11}, {3, 12}}, 0.5F),
         tokens({{2, 11}, {3, 12}, {4, 13}}),
         [] {
             // The expected list mixes both sides: three tokens with the left's 0.5 and one with
             // the right's 1.0. Taking the matched 2 and 3 from the right would give the same ids
             // and frames but fail on confidence.
             auto t = tokens({{1, 10}, {2, 11}, {3, 12}}, 0.5F);
             t.push_back({4, 13, 1.0F, 0});
             return t;
         }()},
        // Runs of one pair in a left window of four go to the subsequence search.
        {"right gap is longer", tokens({{1, 10}, {5, 12}, {3, 14}, {8, 16}}),
         tokens({{1, 10}, {6, 11}, {7, 12}, {3, 14}, {9, 16}}),
         tokens({{1, 10}, {6, 11}, {7, 12}, {3, 14}, {9, 16}})},
        {"equal gaps keep the left", tokens({{1, 10}, {5, 12}, {3, 14}, {8, 16}}),
         tokens({{1, 10}, {6, 12}, {3, 14}, {9, 16}}), tokens({{1, 10}, {5, 12}, {3, 14}, {9, 16}})},
        // A run of one pair in a left window of three is used as it is: the right side follows it.
        {"short run is used", tokens({{1, 10}, {5, 12}, {3, 14}}), tokens({{1, 10}, {6, 12}, {3, 14}}),
         tokens({{1, 10}, {6, 12}, {3, 14}})},
        {"first of equal runs", tokens({{1, 10}, {2, 11}, {1, 12}, {2, 13}}),
         tokens({{1, 10}, {2, 11}, {9, 30}}), tokens({{1, 10}, {2, 11}, {9, 30}})},
        {"nothing matches", tokens({{1, 10}, {2, 12}}), tokens({{3, 9}, {4, 13}}),
         tokens({{1, 10}, {4, 13}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processor.mergeChunks(c.left, c.right), c.merged);
    }
}

// NaN needs its own row because comparisons such as `overlap < 0` are false for it. The context
// 238,561 is one above the largest accepted value.
TEST(ChunkProcessor, RefusesSettingsThatCannotAdvance) {
    const ArrayAudioSampleSource source({});
    for (const auto& [overlap, context] :
         {std::pair{-1.0, 1280L}, std::pair{std::nan(""), 1280L}, std::pair{2.0, 238561L}}) {
        SCOPED_TRACE(context);
        const auto error = platform::testing::thrown<ASRError>(
            [&] { (void)ChunkProcessor(source, 10, AppLogger("ChunkProcessor"), overlap, context); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
    }
}

// Loads the models once per test from files written into a temporary folder. Members are destroyed
// in reverse order, so the models go before the folder that holds their files.
struct Fixture {
    platform::testing::TemporaryFolder folder;
    AsrModels models;
    Fixture() {
        const auto repositoryFolder = folder.path() / "parakeet-tdt-0.6b-v2";
        testing::writeTdtFixtureModels(repositoryFolder, testing::TdtFixtureVersion::v2);
        // Points the registry at a local port without a listener while the models load; the
        // setting ends with this constructor.
        const platform::testing::ScopedEnvironmentVariable hub(
            "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
        models = AsrModels::load(repositoryFolder, std::nullopt, AsrModelVersion::v2);
    }
};

TEST(ChunkProcessor, ProgressAndEmptyAudio) {
    const Fixture fixture;
    AsrManager manager(ASRConfig::defaultConfig(), fixture.models);
    const auto audio =
        testing::tdtFixtureToneAudio({0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0});
    const ArrayAudioSampleSource source(audio);
    const auto total = std::ssize(audio);
    // Above 240,000 samples the audio no longer fits one chunk, so the run below has to merge.
    ASSERT_GT(total, 240000);
    std::vector<double> reported;
    const ChunkProcessor processor(source, total, AppLogger("ChunkProcessor"), 2.0, 1280);
    const auto result = processor.process(
        manager, std::chrono::steady_clock::now(), [&](double f) { reported.push_back(f); }, std::nullopt);
    // The one report is the end of the first chunk, sample 238,080, as a share of the total; the
    // final chunk adds none.
    EXPECT_EQ(reported, std::vector<double>{238080.0 / static_cast<double>(total)});
    // The 21 words are joined by 20 spaces, so a word lost or doubled in the overlap would change
    // the count.
    EXPECT_EQ(std::count(result.text.begin(), result.text.end(), ' '), 20);

    // The total given here decides how much is read, not the length of the source: the same audio
    // with a total of 0 gives an empty result. This call also passes an empty progress handler.
    const ChunkProcessor nothing(source, 0, AppLogger("ChunkProcessor"), 2.0, 1280);
    const auto empty = nothing.process(manager, std::chrono::steady_clock::now(), {}, std::nullopt);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.duration, 0.0);
    EXPECT_FLOAT_EQ(empty.confidence, 0.1F);
    // The timings must be present but empty, which differs from having no timings.
    ASSERT_TRUE(empty.tokenTimings);
    EXPECT_TRUE(empty.tokenTimings->empty());
}

// A preprocessor that holds the first chunk until the third has begun. With two workers the third
// chunk can only begin once the second has finished and been collected, so the chunks finish out
// of order (second, then first or third).
class HoldFirstChunk final : public platform::ml::MLModel {
public:
    // These values are written into the audio and compared with == in prediction, so a chunk's
    // first sample must reach the model unchanged.
    static constexpr float firstMark = 0.011F, thirdMark = 0.033F;
    explicit HoldFirstChunk(std::shared_ptr<const platform::ml::MLModel> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] const platform::ml::MLModelDescription& modelDescription() const noexcept override {
        return inner_->modelDescription();
    }
    [[nodiscard]] const platform::ml::MLModelConfiguration& configuration() const noexcept override {
        return inner_->configuration();
    }
    [[nodiscard]] platform::ml::MLDictionaryFeatureProvider
    prediction(const platform::ml::MLFeatureProvider& input, const platform::ml::MLPredictionOptions& options,
               std::stop_token stop) const override {
        const auto first =
            static_cast<float>(input.featureValue("audio_signal")->multiArrayValue()->valueAt(0));
        // Guards both flags, since two workers can be in this method at once.
        std::unique_lock lock(mutex_);
        if (first == thirdMark) {
            thirdBegun_ = true;
            changed_.notify_all();
        } else if (first == firstMark) {
            // Waiting releases the mutex, which lets the third chunk in to set the flag. The
            // predicate covers a third chunk that came earlier and spurious wake-ups. After one
            // minute the wait returns false, so the test fails instead of hanging.
            heldUntilThird_ = changed_.wait_for(lock, std::chrono::minutes(1), [&] { return thirdBegun_; });
        }
        // The model runs without the lock; otherwise the two workers' predictions would take
        // turns.
        lock.unlock();
        return inner_->prediction(input, options, stop);
    }
    [[nodiscard]] bool heldUntilThird() const {
        const std::scoped_lock lock(mutex_);
        return heldUntilThird_;
    }

private:
    std::shared_ptr<const platform::ml::MLModel> inner_;
    // The members below are mutable because prediction is const but has to record what it saw.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool thirdBegun_ = false;
    mutable bool heldUntilThird_ = false;
};

TEST(ChunkProcessor, ChunksFinishingOutOfOrderMergeAsInOrder) {
    const Fixture fixture;
    std::vector<int64_t> words;
    // Adding i / 4 rotates the order every four words (0 1 2 3, 1 2 3 0, 2 3 0 1, 3 0 1 2), so the
    // pattern repeats after 16 words rather than 4.
    for (int64_t i = 0; i < 40; ++i) words.push_back((i + i / 4) % 4); // never one word twice in a row
    auto audio = testing::tdtFixtureToneAudio(words);
    // Chunks start 206,080 samples apart and read one frame of context first: mark each chunk's first
    // sample (all in silence).
    audio[0] = HoldFirstChunk::firstMark;
    // The second chunk starts at 206,080 and reads from 1,280 earlier. Its mark equals neither
    // constant, so it passes through without waiting.
    audio[204800] = 0.022F;
    audio[410880] = HoldFirstChunk::thirdMark;
    const ArrayAudioSampleSource source(audio);
    const auto total = std::ssize(audio);
    // Two chunks reach 206,080 + 238,080 = 444,160 samples and three reach 412,160 + 238,080 =
    // 650,240.
    ASSERT_GT(total, 444160); // three chunks
    ASSERT_LE(total, 650240);
    const ChunkProcessor processor(source, total, AppLogger("ChunkProcessor"), 2.0, 1280);

    AsrManager inOrder(ASRConfig(16000, TdtConfig{}, 1024, 1, true, 480000), fixture.models);
    const auto expected = processor.process(inOrder, std::chrono::steady_clock::now(), {}, std::nullopt);

    // Only the preprocessor is replaced in this set; the other models are those of the first run.
    auto held = fixture.models;
    const auto gate = std::make_shared<HoldFirstChunk>(fixture.models.preprocessor);
    held.preprocessor = gate;
    AsrManager pooled(ASRConfig(16000, TdtConfig{}, 1024, 2, true, 480000), held);
    const auto result = processor.process(pooled, std::chrono::steady_clock::now(), {}, std::nullopt);
    // Without this check a timed-out wait could let the comparison pass although the chunks never
    // ran out of order.
    EXPECT_TRUE(gate->heldUntilThird());

    std::string text;
    for (const auto w : words)
        text +=
            (text.empty() ? "" : " ") + std::string(testing::kTdtFixtureWords[static_cast<std::size_t>(w)]);
    // Checks the one-worker run against the spoken words first, so that two equally wrong runs
    // cannot pass.
    EXPECT_EQ(expected.text, text);
    EXPECT_EQ(result.text, expected.text);
    EXPECT_EQ(result.tokenTimings, expected.tokenTimings);
    EXPECT_EQ(result.confidence, expected.confidence);
}

// A stop requested while chunks run ends the run with the cancellation error once every chunk
// has ended; nothing partial comes back.
TEST(ChunkProcessor, CancellationEndsTheRun) {
    const Fixture fixture;
    AsrManager manager(ASRConfig::defaultConfig(), fixture.models);
    std::vector<int64_t> words;
    for (int64_t i = 0; i < 60; ++i) words.push_back(i % 4);
    const auto audio = testing::tdtFixtureToneAudio(words);
    const ArrayAudioSampleSource source(audio);
    std::stop_source stop;
    const ChunkProcessor processor(source, std::ssize(audio), AppLogger("ChunkProcessor"), 2.0, 1280);
    // The stop comes from inside the progress handler, so it arrives while the run is under way.
    // Requesting it again on a later report has no further effect.
    const auto error = platform::testing::thrown<platform::system::CancellationError>([&] {
        (void)processor.process(
            manager, std::chrono::steady_clock::now(), [&](double) { stop.request_stop(); }, std::nullopt,
            stop.get_token());
    });
    EXPECT_TRUE(error);
}

} // namespace
} // namespace corvandeli
