/*
 * Exercises the speech manager end to end and piece by piece. The transcription tests write a
 * fixture model set to a temporary folder, load it through AsrModels, hand the result to an
 * AsrManager and transcribe synthetic tones whose words are known in advance. A decoder state
 * sized to the set's layer count accompanies each call. The table tests at the end need no model
 * files: they call the manager's token, confidence, overlap and padding helpers directly with
 * small inputs. The array cache is shared by the whole process, so its counts are checked just
 * after the calls that fill or empty it.
 */
#include "audio/asr/tdt/AsrManager.hpp"

#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvandeli {
namespace {

using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using testing::TdtFixtureVersion;

// One model set to try: the label for failure traces, the fixture to write, the version to load it
// as, and the encoder choice, which stays int8 unless a row sets the last field.
struct VersionCase {
    const char* name;
    TdtFixtureVersion fixture;
    AsrModelVersion version;
    bool int4 = false;
};

// Loads a fixture set through the model-set loader, with the hub out of reach: a set that is
// complete on disk never asks it.
AsrModels loadFixture(const TemporaryFolder& folder, const VersionCase& c) {
    // The folder must carry the name AsrModels derives from the version, because loading looks for
    // modelsRoot(directory) / folderName(repo(version)); under another name the files would count
    // as absent.
    const auto repositoryFolder = folder.path() / folderName(repo(c.version));
    testing::writeTdtFixtureModels(repositoryFolder, c.fixture);
    // Declared before the return statement so that the override lasts for the whole load and is
    // undone when the function leaves.
    const ScopedEnvironmentVariable hub(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
    return AsrModels::load(repositoryFolder, std::nullopt, c.version, c.int4);
}

// Joins the fixture words with single spaces and no leading one: words {0, 1} give the first word,
// a space, then the second.
std::string expectedText(const std::vector<int64_t>& words) {
    std::string text;
    for (const auto w : words)
        text +=
            (text.empty() ? "" : " ") + std::string(testing::kTdtFixtureWords[static_cast<std::size_t>(w)]);
    return text;
}

TEST(AsrManager, EveryVersionTranscribesTonesToTheirWords) {
    const VersionCase cases[] = {
        {"v2", TdtFixtureVersion::v2, AsrModelVersion::v2},
        {"v3 int8", TdtFixtureVersion::v3, AsrModelVersion::v3},
        {"v3 int4", TdtFixtureVersion::v3, AsrModelVersion::v3, true},
        {"tdtCtc110m", TdtFixtureVersion::tdtCtc110m, AsrModelVersion::tdtCtc110m},
        {"tdtJa", TdtFixtureVersion::tdtJa, AsrModelVersion::tdtJa},
    };
    // All four fixture words occur, two of them twice, and no two neighbours are equal, so each
    // word has a distinct tone on either side.
    const std::vector<int64_t> words{0, 1, 2, 3, 1, 0};
    std::vector<int64_t> starts;
    const auto audio = testing::tdtFixtureToneAudio(words, &starts);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto models = loadFixture(folder, c);
        EXPECT_EQ(models.version, c.version);
        // The 110m set has its encoder fused into the preprocessor, so a null encoder is right for
        // it and wrong for the others.
        EXPECT_EQ(models.encoder == nullptr, c.version == AsrModelVersion::tdtCtc110m);
        AsrManager manager(ASRConfig::defaultConfig(), models);
        ASSERT_TRUE(manager.isAvailable());
        // The layer count differs between sets (1 for tdtCtc110m, 2 for the rest), so the state is
        // sized from the manager and not from a constant.
        TdtDecoderState state(manager.decoderLayerCount());
        const auto result = manager.transcribe(std::span<const float>(audio), state, Language::english);
        EXPECT_EQ(result.text, expectedText(words));
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(audio.size()) / 16000.0);
        EXPECT_GT(result.confidence, 0.9F);
        // These two assertions stop the test before the loop below would dereference an absent
        // list or index past its end.
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto& timing = (*result.tokenTimings)[i];
            EXPECT_EQ(timing.token,
                      " " + std::string(testing::kTdtFixtureWords[static_cast<std::size_t>(words[i])]));
            // Starts are in encoder frames of 0.08 s, so a word at frame 10 belongs at 0.80 s. One
            // frame of drift either way is accepted; the 1e-9 absorbs floating-point rounding.
            EXPECT_LE(std::abs(timing.startTime - static_cast<double>(starts[i]) * 0.08), 0.08 + 1e-9) << i;
        }
        EXPECT_FALSE(state.timeJump); // a single pass is the stream's last chunk
    }
}

// Ten minutes of tones go through the long-audio processor; four workers give exactly what one
// does, and no word is doubled or lost where chunks overlap.
TEST(AsrManager, LongAudioWithFourWorkersMatchesOneWorker) {
    TemporaryFolder folder;
    const auto models = loadFixture(folder, {"v2", TdtFixtureVersion::v2, AsrModelVersion::v2});
    std::vector<int64_t> words;
    // Neighbours always differ (by 1 or 2), and the pattern is not periodic at the chunk stride.
    for (int64_t i = 0; i < 760; ++i) words.push_back((i + i / 7) % 4);
    const auto audio = testing::tdtFixtureToneAudio(words);
    // More than 9,600,000 samples, which confirms that the 760 words really fill ten minutes
    // before the results are compared.
    ASSERT_GT(audio.size(), 600u * 16000u);
    // Builds a fresh manager for each run from the same loaded models, so the worker count is the
    // one setting that differs.
    const auto run = [&](int64_t workers) {
        AsrManager manager(ASRConfig(16000, {}, 1024, workers, true, 480000), models);
        TdtDecoderState unused(2);
        return manager.transcribe(std::span<const float>(audio), unused);
    };
    const auto one = run(1);
    const auto four = run(4);
    // Anchors the single-worker text to the known words; comparing the two runs alone would also
    // pass if both were wrong in the same way.
    EXPECT_EQ(one.text, expectedText(words));
    EXPECT_EQ(four.text, one.text);
    // Compared without tolerance: merging must not let the order in which workers finish alter a
    // time or a confidence.
    EXPECT_EQ(four.tokenTimings, one.tokenTimings);
}

// NaN or infinite samples decode to tokens of noise: refused as invalid audio, wherever they sit,
// whether the audio takes one pass or goes through the long-audio processor, and a chunk handed
// straight to the inference (as the streaming recognizers and disk-backed sources do) as well.
TEST(AsrManager, RefusesAudioThatIsNotFinite) {
    TemporaryFolder folder;
    AsrManager manager(ASRConfig::defaultConfig(),
                       loadFixture(folder, {"v2", TdtFixtureVersion::v2, AsrModelVersion::v2}));
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        int64_t count;
        // Index of the single bad sample; all the others hold 0.25, so nothing else can cause the
        // refusal.
        int64_t at;
        float value;
        bool oneChunk; // straight to runChunkInference
        std::string description;
    } cases[] = {
        {"NaN first", 16'000, 0, nan, false, "Invalid audio data provided: sample 0 of 16000 is NaN"},
        {"infinity in the middle", 16'000, 8'000, inf, false,
         "Invalid audio data provided: sample 8000 of 16000 is +infinity"},
        {"long audio, last sample", 320'000, 319'999, -inf, false,
         "Invalid audio data provided: sample 319999 of 320000 is -infinity"},
        {"one chunk", AsrManager::maxModelSamples, 5, nan, true,
         "Invalid audio data provided: sample 5 of 240000 is NaN"},
    };
    // One manager serves all the rows, so each later row also shows that a refusal leaves it
    // usable. The 320,000-sample row exceeds the 240,000 of one model pass and so takes the long
    // path; its bad index 319,999 is the very last sample.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> audio(static_cast<std::size_t>(c.count), 0.25F);
        audio[static_cast<std::size_t>(c.at)] = c.value;
        // A fresh state per row keeps a refused call from influencing the next one.
        TdtDecoderState state(manager.decoderLayerCount());
        const auto error = platform::testing::thrown<ASRError>([&] {
            if (c.oneChunk)
                (void)manager.runChunkInference(audio, c.count, std::nullopt, state, 0, true, 0,
                                                std::nullopt);
            else
                (void)manager.transcribe(std::span<const float>(audio), state);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::invalidAudioData);
        EXPECT_EQ(error->description(), c.description);
    }
}

TEST(AsrManager, RefusesWithoutModelsAndTooShortAudio) {
    AsrManager empty;
    TdtDecoderState state(2);
    const std::vector<float> audio(16000, 0.0F);
    const auto notReady = platform::testing::thrown<ASRError>(
        [&] { (void)empty.transcribe(std::span<const float>(audio), state); });
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->kind(), ASRError::Kind::notInitialized);
    // Without models the manager reports two layers, the count of every set except the 110m one.
    EXPECT_EQ(empty.decoderLayerCount(), 2);

    TemporaryFolder folder;
    AsrManager manager(ASRConfig::defaultConfig(), loadFixture(folder, {"110m", TdtFixtureVersion::tdtCtc110m,
                                                                        AsrModelVersion::tdtCtc110m}));
    EXPECT_EQ(manager.decoderLayerCount(), 1);
    TdtDecoderState one(1);
    // One sample under the minimum. At 16 kHz, 4,800 samples are 0.3 s, so 4,799 is refused and
    // 4,800 below is accepted.
    const std::vector<float> short_(4799, 0.0F);
    const auto tooShort = platform::testing::thrown<ASRError>(
        [&] { (void)manager.transcribe(std::span<const float>(short_), one); });
    ASSERT_TRUE(tooShort);
    EXPECT_EQ(tooShort->kind(), ASRError::Kind::invalidAudioData);
    const std::vector<float> enough(4800, 0.0F);
    const auto silent = manager.transcribe(std::span<const float>(enough), one);
    EXPECT_EQ(silent.text, "");
    // Silence is a valid result, not an error: the text is empty and the confidence drops to its
    // floor of 0.1.
    EXPECT_FLOAT_EQ(silent.confidence, 0.1F);
    // The manager's front-end input arrays wait in the shared cache until it is emptied.
    const MLArrayCache::CacheKey signal{{1, AsrManager::maxModelSamples},
                                        platform::ml::MLMultiArrayDataType::float32};
    EXPECT_GT(MLArrayCache::shared().freeCount(signal), 0);
    // Clearing returns the cached arrays but keeps the models, so the manager stays available and
    // can transcribe again.
    manager.clearCachedArrays();
    EXPECT_EQ(MLArrayCache::shared().freeCount(signal), 0);
    EXPECT_TRUE(manager.isAvailable());
    (void)manager.transcribe(std::span<const float>(enough), one);
    // The second transcription refills the cache, so the zero after cleanup() shows that cleanup
    // emptied it, not the earlier clear.
    EXPECT_GT(MLArrayCache::shared().freeCount(signal), 0);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(MLArrayCache::shared().freeCount(signal), 0);
}

// A model set with a vocabulary and no loaded models, enough for the methods that turn token ids
// into text and timings.
AsrModels vocabularyOnly(std::map<int64_t, std::string> vocabulary) {
    AsrModels models;
    models.vocabulary = std::move(vocabulary);
    return models;
}

TEST(AsrManager, TokenTimingsTable) {
    const AsrManager manager(ASRConfig::defaultConfig(),
                             vocabularyOnly({{1, "\u2581a"}, {2, "b"}, {3, "\u2581c"}}));
    const struct {
        const char* name;
        std::vector<int64_t> ids, frames;
        std::vector<float> confidences;
        std::vector<int64_t> durations;
        // Expected start and end of each token in seconds, in the order returned, which is by
        // frame and not by input position.
        std::vector<std::pair<double, double>> spans;
        std::vector<int64_t> sortedIds;
    } cases[] = {
        {"no durations reach the next token",
         {1, 2, 3},
         {0, 2, 5},
         {1, 1, 1},
         {},
         {{0.0, 0.16}, {0.16, 0.40}, {0.40, 0.48}},
         {1, 2, 3}},
        {"duration 3", {1}, {10}, {1}, {3}, {{0.80, 1.04}}, {1}},
        {"duration 1", {1}, {10}, {1}, {1}, {{0.80, 0.88}}, {1}},
        {"duration 0 falls back", {1, 2}, {10, 13}, {1, 1}, {0, 0}, {{0.80, 1.04}, {1.04, 1.12}}, {1, 2}},
        {"same frame", {1, 2}, {4, 4}, {1, 1}, {}, {{0.32, 0.40}, {0.32, 0.40}}, {1, 2}},
        {"descending frames",
         {3, 2, 1},
         {9, 5, 1},
         {0.3F, 0.2F, 0.1F},
         {},
         {{0.08, 0.40}, {0.40, 0.72}, {0.72, 0.80}},
         {1, 2, 3}},
        {"misaligned lists", {1, 2}, {0}, {1, 1}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto timings = manager.createTokenTimings(c.ids, c.frames, c.confidences, c.durations);
        ASSERT_EQ(timings.size(), c.spans.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, c.spans[i].first, 1e-9);
            EXPECT_NEAR(timings[i].endTime, c.spans[i].second, 1e-9);
            EXPECT_EQ(timings[i].tokenId, c.sortedIds[i]);
        }
    }
    const auto unknown = manager.createTokenTimings(std::vector<int64_t>{42, 1}, std::vector<int64_t>{0, 1},
                                                    std::vector<float>{1, 1}, {});
    // An id outside the vocabulary gets a placeholder here so the timing list keeps its length,
    // while convertTokensToText below drops id 99 altogether. U+2581 becomes a space, kept in
    // timings but trimmed at the start of the text.
    EXPECT_EQ(unknown[0].token, "token_42");
    EXPECT_EQ(unknown[1].token, " a");
    EXPECT_EQ(manager.convertTokensToText(std::vector<int64_t>{1, 99, 2, 3}), "ab c");
    EXPECT_EQ(manager.convertTokensToText({}), "");
}

// The result is the mean of the token confidences, (0.9 + 0.7 + 0.8) / 3 = 0.8, held at 0.1 or
// above. Empty text gives 0.1 however sure the tokens were, and a confidence list that does not
// match the token count gives a neutral 0.5.
TEST(AsrManager, ConfidenceTable) {
    const AsrManager manager;
    const struct {
        const char* name;
        int64_t count;
        bool empty;
        std::vector<float> confidences;
        float expected;
    } cases[] = {
        {"empty text", 3, true, {0.9F, 0.9F, 0.9F}, 0.1F}, {"mean", 3, false, {0.9F, 0.7F, 0.8F}, 0.8F},
        {"floor", 2, false, {0.02F, 0.02F}, 0.1F},         {"missing confidences", 2, false, {}, 0.5F},
        {"count mismatch", 3, false, {0.9F}, 0.5F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(manager.calculateConfidence(c.count, c.empty, c.confidences), c.expected, 1e-6);
    }
}

// Checks how tokens repeated at a chunk boundary are cut from the front of the later chunk, along
// with the number removed.
TEST(AsrManager, RemoveDuplicateTokenSequenceTable) {
    TdtConfig noSearch;
    // With zero search positions a run that starts past the front of the current chunk is not
    // looked for, which the "no search positions" row depends on.
    noSearch.boundarySearchFrames = 0;
    const AsrManager standard;
    const AsrManager withoutSearch(ASRConfig(16000, noSearch, 1024, 4, true, 480000));
    const struct {
        const char* name;
        const AsrManager* manager;
        std::vector<int64_t> previous, current;
        std::vector<int64_t> result;
        int64_t removed;
    } cases[] = {
        {"exact overlap", &standard, {5, 6, 7}, {6, 7, 8}, {8}, 2},
        {"run near the boundary", &standard, {1, 2, 3, 4}, {9, 3, 4, 5}, {5}, 3},
        {"repeated boundary token", &standard, {1, 7883}, {7883, 9}, {9}, 1},
        {"boundary token then a run", &standard, {4, 5, 7952}, {7952, 4, 5, 6}, {6}, 3},
        {"single token never removed", &standard, {1, 2, 3}, {3, 9}, {3, 9}, 0},
        {"no search positions", &withoutSearch, {1, 2, 3, 4}, {9, 3, 4, 5}, {9, 3, 4, 5}, 0},
        {"empty previous", &standard, {}, {1, 2}, {1, 2}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [result, removed] = c.manager->removeDuplicateTokenSequence(c.previous, c.current, 12);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(removed, c.removed);
    }
}

// Lengths round up to a multiple of 1,280 samples, one 0.08 s frame at 16 kHz: 4,801 becomes 4 *
// 1,280 = 5,120. For 239,361 the next multiple is 240,640, beyond the 240,000 samples of one pass,
// so it is left as it is.
TEST(AsrManager, FramePaddingTable) {
    const struct {
        int64_t count, length, padded;
    } cases[] = {{4801, 5120, 5120},
                 {1280, 1280, 1280},
                 {239361, 239361, 239361},
                 {239360, 239360, 239360},
                 {5, 1280, 1280}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const auto [samples, length] = AsrManager::padAudioToFrameMultiple(
            std::vector<float>(static_cast<std::size_t>(c.count), 1.0F), true);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::ssize(samples), c.padded);
    }
    // With the flag off the length is returned unrounded.
    EXPECT_EQ(AsrManager::padAudioToFrameMultiple(std::vector<float>(4801, 1.0F), false).second, 4801);
}

} // namespace
} // namespace corvandeli
