/*
 * Checks the detector from one model run up to whole signals, files, streams and model loading,
 * with a small fixture model whose outputs can be worked out by hand. Most tests build a detector
 * on that model and compare its probability, hidden state, cell state and context with fixed
 * numbers; the hidden state shows which samples reached the model, the cell state counts the
 * chunks run. Failure tests compare error kinds and exact texts, and a LogCapture created before
 * the calls it observes counts log records. The loading tests replace the hub with a local server,
 * so each one starts from a chosen cache and can see whether anything was requested.
 */
#include "audio/vad/VadManager.hpp"

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/testing/ScriptedModels.hpp"
#include "audio/testing/VadFixtureModel.hpp"
#include "audio/vad/VadError.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLModel;
using platform::system::LogCapture;
using platform::system::LogLevel;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// Both the folder name in the local cache and the name published on the fake hub. It has to equal
// the name the loader asks for, otherwise the loading tests would find nothing to download or to
// damage.
constexpr const char* kModelFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

// The count is in samples; 4096 of them make exactly one chunk, so no padding or cutting takes
// part.
std::vector<float> constant(float value, int64_t count) {
    return std::vector<float>(static_cast<std::size_t>(count), value);
}

// Counts records that match in category, level and whole message text. A changed word in a log
// message therefore gives 0 rather than a partial match.
int64_t countOf(const LogCapture& capture, const std::string& category, LogLevel level,
                const std::string& message) {
    // Held in a local so that begin and end belong to the same sequence.
    const auto records = capture.records();
    return std::count_if(records.begin(), records.end(), [&](const auto& r) {
        return r.category == category && r.level == level && r.message == message;
    });
}

// Keeps the temporary folder that the fixture model is written to. Each test gets its own folder,
// so options used by one test cannot reach another.
class VadManagerTest : public ::testing::Test {
protected:
    // Writes the model to disk and loads it from there, so the tests run through the real loader
    // and runtime and not through a stub.
    std::shared_ptr<const MLModel> fixture(const testing::VadFixtureOptions& options = {}) {
        return MLModel::load(testing::writeVadFixtureModel(folder.path() / "models", options));
    }
    // Every call writes and loads the model again and returns a new detector with its own warning
    // flag and pooled arrays. Tests that need a fresh detector rely on this.
    std::unique_ptr<VadManager> manager(const VadConfig& config = VadConfig::default_()) {
        return std::make_unique<VadManager>(config, fixture());
    }
    TemporaryFolder folder{"vad-manager"};
};

// Expected values of the fixture's formula, computed in double precision outside this code.
TEST_F(VadManagerTest, OneChunkThroughTheModelGivesTheKnownAnswer) {
    // A state no fresh detector would have, so an input that is dropped or mixed up with another
    // shows in the result. For the 0.01 chunk the expected hidden value is 0.8 × ln(0.01²) + 0.2 ×
    // -10 = -7.368 - 2 = -9.368, and the cell value goes from 3 to 4.
    VadState given = VadState::initial();
    std::fill(given.hiddenState.begin(), given.hiddenState.end(), -10.0f);
    std::fill(given.cellState.begin(), given.cellState.end(), 3.0f);
    std::fill(given.context.begin(), given.context.end(), 0.25f);
    // A context of 10 values: audio positions 10 to 63 stay zero, the chunk still starts at 64.
    VadState shortContext = VadState::initial();
    // The hidden state expected for this case equals that of plain silence, because it depends on
    // the chunk alone; only the probability (0.0047 against 0.0010) shows that the ten context
    // values were read.
    shortContext.context = constant(1.0f, 10);
    const struct {
        const char* name;
        std::vector<float> chunk;
        std::optional<VadState> state;
        double probability;
        double smoothed; // every value of the next hidden state
        float cell;      // every value of the next cell state
    } cases[] = {
        {"loud, no state", constant(0.5f, 4096), std::nullopt, 0.9999696865876103, -1.1090354885759124, 1.0f},
        {"loud, initial state", constant(0.5f, 4096), VadState::initial(), 0.9999696865876103,
         -1.1090354885759124, 1.0f},
        {"silence", constant(0.0f, 4096), std::nullopt, 0.0009990009990009975, -18.420680743952367, 1.0f},
        {"a carried state", constant(0.01f, 4096), given, 0.9410137822879607, -9.368271497581347, 4.0f},
        {"a short context", constant(0.0f, 4096), shortContext, 0.004748081352707552, -18.420680743952367,
         1.0f},
    };
    // One detector serves all cases in turn. The case after a loud chunk still expects the values
    // of a fresh start, which proves that nothing of a signal stays in the detector or its pooled
    // arrays.
    const auto vad = manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = vad->processChunk(c.chunk, c.state);
        EXPECT_NEAR(result.probability, c.probability, 1e-6);
        // 0.85 is the threshold the default configuration is expected to have; the carried state
        // at 0.941 is above it, both silent cases are far below.
        EXPECT_EQ(result.isVoiceActive, c.probability >= 0.85);
        EXPECT_GE(result.processingTime, 0.0);
        ASSERT_EQ(result.outputState.hiddenState.size(), 128U);
        ASSERT_EQ(result.outputState.cellState.size(), 128U);
        for (int64_t i = 0; i < 128; ++i) {
            // The tolerance is relative, since the model computes in single precision and the
            // expected values range from about -1 to -18.
            EXPECT_NEAR(result.outputState.hiddenState[static_cast<std::size_t>(i)], c.smoothed,
                        1e-5 * std::abs(c.smoothed));
            EXPECT_EQ(result.outputState.cellState[static_cast<std::size_t>(i)], c.cell);
        }
        // The context handed on is the end of the chunk itself, not of the 4160 values given to
        // the model, though both end with the same 64 samples.
        EXPECT_EQ(result.outputState.context, std::vector<float>(c.chunk.end() - 64, c.chunk.end()));
    }
}

// Follows the state over chunk borders and checks how a last, incomplete chunk is filled.
TEST_F(VadManagerTest, ASignalIsCutIntoChunksThatCarryTheState) {
    const auto vad = manager();
    EXPECT_TRUE(vad->processSamples({}).empty());

    // Three chunks of 0.1: the running mean and the chunk counter carry from chunk to chunk.
    const auto results = vad->processSamples(constant(0.1f, 3 * 4096));
    const double probabilities[] = {0.9996020512588775, 0.9992479550214698, 0.9991286513540971};
    // Each value is 0.8 × ln(0.1²) plus 0.2 times the one before: -3.684, then -3.684 + 0.2 ×
    // -3.684 = -4.421, then -3.684 + 0.2 × -4.421 = -4.568. Without the carried state all three
    // would be -3.684.
    const double smoothed[] = {-3.684136140790473, -4.420963368948568, -4.568328814580187};
    ASSERT_EQ(results.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(results[i].probability, probabilities[i], 1e-6);
        EXPECT_NEAR(results[i].outputState.hiddenState[0], smoothed[i], 1e-5 * std::abs(smoothed[i]));
        // The counter starts at 0 and gains 1 per chunk, so the values 1, 2, 3 also prove the
        // order of the results.
        EXPECT_EQ(results[i].outputState.cellState[0], static_cast<float>(i + 1));
    }

    // 4097 samples: the second chunk is the one sample 0.3, repeated to 4096.
    auto samples = constant(0.1f, 4096);
    samples.push_back(0.3f);
    const auto two = vad->processSamples(samples);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_NEAR(two[1].probability, 0.9998702461693486, 1e-6);
    // 0.8 × ln(0.3²) + 0.2 × -3.684 = -1.926 - 0.737 = -2.663. Filling the chunk with zeros
    // instead of the last sample would give a far lower value.
    EXPECT_NEAR(two[1].outputState.hiddenState[0], -2.6631837141907035, 1e-5 * 2.67);
    EXPECT_EQ(two[1].outputState.context, constant(0.3f, 64));
}

// Its pooled input arrays are shared by every caller, so calls from several threads take turns.
TEST_F(VadManagerTest, SignalsOnSeveralThreadsGetTheirOwnAnswers) {
    const auto vad = manager();
    std::vector<std::vector<float>> signals;
    // Every signal is 7 chunks long, (3 + s) of tone and (4 - s) of silence, but pitch, loudness
    // and the place where the tone stops differ, so an answer that went to the wrong thread would
    // not match.
    for (int s = 0; s < 4; ++s) {
        signals.push_back(platform::testing::concatenate(
            {platform::testing::sineTone(200.0 + 100 * s, 0.05 * (s + 1), 16'000, 4096 * (3 + s)),
             platform::testing::silence(4096 * (4 - s))}));
    }
    // The reference answers are computed first, on one thread, with the same detector.
    std::vector<std::vector<VadResult>> alone;
    for (const auto& signal : signals) alone.push_back(vad->processSamples(signal));
    std::vector<std::vector<VadResult>> together(signals.size());
    {
        // The inner block ends the life of the jthreads, which joins them; only then may the
        // results be read. Each thread writes its own element of a vector that is already at full
        // size, so the writes need no lock.
        std::vector<std::jthread> threads;
        for (std::size_t s = 0; s < signals.size(); ++s) {
            threads.emplace_back([&, s] {
                for (int round = 0; round < 5; ++round) together[s] = vad->processSamples(signals[s]);
            });
        }
    }
    for (std::size_t s = 0; s < signals.size(); ++s) {
        SCOPED_TRACE(s);
        ASSERT_EQ(together[s].size(), alone[s].size());
        for (std::size_t i = 0; i < alone[s].size(); ++i) {
            // Compared exactly, without tolerance: the same input on the same model must give the
            // same bits whatever the other threads do.
            EXPECT_EQ(together[s][i].probability, alone[s][i].probability);
            EXPECT_EQ(together[s][i].outputState, alone[s][i].outputState);
        }
    }
}

TEST_F(VadManagerTest, AChunkLongerThan4096IsCutAndWarnsOncePerDetector) {
    std::vector<float> ramp(5000);
    // A ramp makes each sample different, so the result tells which part of the chunk was
    // analysed.
    for (int64_t i = 0; i < 5000; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i) / 5000.0f;
    const std::string warning = "Chunk of 5000 samples: only the first 4096 are analysed";
    LogCapture capture;
    const auto vad = manager();
    const auto result = vad->processChunk(ramp);
    (void)vad->processChunk(ramp);
    // The mean square of the first 4096 ramp values is 0.2236, and 0.8 × ln(0.2236) = -1.198. All
    // 5000 values would give about -0.879.
    EXPECT_NEAR(result.outputState.hiddenState[0], -1.1982660686484476, 1e-5 * 1.2);
    // The context comes from samples 4032 to 4095, the end of the analysed part and not of the
    // chunk that was passed in.
    EXPECT_EQ(result.outputState.context, std::vector<float>(ramp.begin() + 4032, ramp.begin() + 4096));
    // Two long chunks, one record: the flag belongs to the detector. The new detector below logs
    // its own, which brings the count to 2.
    EXPECT_EQ(countOf(capture, "VadManager", LogLevel::error, warning), 1);
    (void)manager()->processChunk(ramp);
    EXPECT_EQ(countOf(capture, "VadManager", LogLevel::error, warning), 2);
}

TEST_F(VadManagerTest, AProbabilityEqualToTheThresholdIsVoice) {
    const auto chunk = constant(0.001f, 4096);
    const float probability = manager()->processChunk(chunk).probability;
    // The probability must lie below 1, because nextafter towards 1.0f would return 1.0f itself
    // unchanged and the second detector would then have the same threshold as the first.
    ASSERT_GT(probability, 0.5f);
    ASSERT_LT(probability, 1.0f);
    EXPECT_TRUE(manager({.defaultThreshold = probability})->processChunk(chunk).isVoiceActive);
    // The threshold is now the next float above the probability, the smallest step that must turn
    // the answer to false.
    EXPECT_FALSE(
        manager({.defaultThreshold = std::nextafter(probability, 1.0f)})->processChunk(chunk).isVoiceActive);
}

// The outputs may carry longer names in other letter cases as long as they contain the expected
// one. When one of the three is not found, the chunk fails with a text that names it.
TEST_F(VadManagerTest, OutputsAreFoundByNameOrByAContainedName) {
    const auto loud = constant(0.5f, 4096);
    const std::string noOutput = "Model processing failed: Model processing failed: ";
    const struct {
        const char* name;
        testing::VadFixtureOptions options;
        const char* missingLog; // empty: read
        const char* missing;
    } cases[] = {
        {"longer names in other letter cases",
         {.probabilityName = "Final_VAD_OUTPUT",
          .hiddenName = "lstm_NEW_HIDDEN_STATE_0",
          .cellName = "New_Cell_State"},
         "",
         ""},
        {"no probability", {.probabilityName = "speech_score"}, "No vad output found", "No VAD output"},
        {"no hidden state",
         {.hiddenName = "hidden_next"},
         "No new hidden state output found",
         "No new hidden state output"},
        {"no cell state",
         {.cellName = "cell_next"},
         "No new cell state output found",
         "No new cell state output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, since each case writes a model with other output names.
        const TemporaryFolder models;
        VadManager vad(VadConfig::default_(),
                       MLModel::load(testing::writeVadFixtureModel(models.path(), c.options)));
        LogCapture capture;
        // The expectations inside run only when processChunk returns, so they apply to the
        // readable case; in the others the exception leaves the lambda before them.
        const auto error = thrown<VadError>([&] {
            const auto result = vad.processChunk(loud);
            EXPECT_NEAR(result.outputState.hiddenState[0], -1.1090354885759124, 1e-5);
            EXPECT_EQ(result.outputState.cellState[0], 1.0f);
        });
        if (std::string(c.missing).empty()) {
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), VadError::Kind::modelProcessingFailed);
        EXPECT_EQ(error->description(), noOutput + c.missing);
        // Two records per failure: a short one for the output that was not found, and one with the
        // full description of the thrown error.
        EXPECT_EQ(countOf(capture, "VadManager", LogLevel::error, c.missingLog), 1);
        EXPECT_EQ(countOf(capture, "VadManager", LogLevel::error, noOutput + c.missing), 1);
    }
}

// A model whose state outputs are shorter than the state would leave the next chunk reading
// past them: the chunk fails instead.
TEST_F(VadManagerTest, AShortStateOutputFailsTheChunk) {
    using platform::ml::MLFeatureValue;
    // The audio input holds 4160 values, the 64 of the context followed by the 4096 of the chunk.
    // The output names are the exact ones and the cell state has its full 128 values, so the short
    // hidden state is the only reason to fail.
    const auto model = testing::scriptedModel(
        {{"audio_input", {1, 4160}}, {"hidden_state", {1, 128}}, {"cell_state", {1, 128}}},
        {{"vad_output", {1, 1}}, {"new_hidden_state", {1, 64}}, {"new_cell_state", {1, 128}}},
        [](const platform::ml::MLFeatureProvider&, platform::ml::MLState*) {
            const std::vector<float> one = {0.9f};
            return platform::ml::MLDictionaryFeatureProvider({
                {"vad_output", MLFeatureValue(testing::floatArray({1, 1}, one))},
                {"new_hidden_state", MLFeatureValue(testing::floatArray({1, 64}, {}))},
                {"new_cell_state", MLFeatureValue(testing::floatArray({1, 128}, {}))},
            });
        });
    VadManager vad(VadConfig::default_(), model);
    const auto error = thrown<VadError>([&] { (void)vad.processChunk(constant(0.5f, 4096)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "Model processing failed: Model processing failed: New hidden state output holds 64 values, "
              "expected 128");
}

TEST_F(VadManagerTest, WithoutAModelOnlyAnEmptySignalSucceeds) {
    // A null model is accepted by the constructor; the error comes with the first call that needs
    // the model.
    VadManager vad(VadConfig::default_(), std::shared_ptr<const MLModel>());
    EXPECT_FALSE(vad.isAvailable());
    EXPECT_TRUE(vad.processSamples({}).empty());
    // The 10-sample signals would be padded to a chunk, so length is no reason for these calls to
    // fail. All four entry points must report the same notInitialized error.
    const auto failures = {
        thrown<VadError>([&] { (void)vad.processChunk(constant(0.5f, 4096)); }),
        thrown<VadError>([&] { (void)vad.processSamples(constant(0.5f, 10)); }),
        thrown<VadError>(
            [&] { (void)vad.segmentSpeech(constant(0.5f, 10), VadSegmentationConfig::default_()); }),
        thrown<VadError>([&] {
            (void)vad.processStreamChunk(constant(0.5f, 10), VadStreamState::initial(),
                                         VadSegmentationConfig::default_(), false, 0);
        }),
    };
    for (const auto& error : failures) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), VadError::Kind::notInitialized);
        EXPECT_EQ(error->description(), "VAD system not initialized");
    }
    // The configuration is refused even though there is no model, and a threshold of 2.0 can never
    // be a probability.
    const auto invalid = thrown<VadError>(
        [] { VadManager bad({.defaultThreshold = 2.0f}, std::shared_ptr<const MLModel>()); });
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->kind(), VadError::Kind::invalidConfiguration);
}

TEST_F(VadManagerTest, FilesAndBuffersAreConvertedTo16kHzFirst) {
    const auto vad = manager();
    // One second at 8 kHz becomes 16000 samples: four chunks.
    const auto file = folder.path() / "tone.caf";
    {
        // The file is closed before it is read back, so its header and samples are complete.
        auto writer =
            platform::audio::AudioFile::createFloatCaf(file, platform::audio::floatAudioFormat(8'000, 1));
        writer.write(platform::testing::sineTone(440, 0.5, 8'000, 8'000));
        writer.close();
    }
    const auto fromFile = vad->processFile(file);
    // 16000 / 4096 = 3.9, rounded up to 4 because the last chunk is padded.
    ASSERT_EQ(fromFile.size(), 4U);
    EXPECT_TRUE(fromFile[0].isVoiceActive);
    const auto missing = platform::testing::thrown<platform::audio::AudioFileError>(
        [&] { (void)vad->processFile(folder.path() / "missing.wav"); });
    ASSERT_TRUE(missing);
    EXPECT_STREQ(missing->what(), "The audio file could not be opened \u201cmissing.wav\u201d: no such file");

    // Half a second of 48 kHz stereo becomes 8000 samples: two chunks.
    platform::audio::AudioPCMBuffer buffer{.sampleRate = 48'000, .channelCount = 2, .frameLength = 24'000};
    // 24000 frames of two channels need 48000 values, hence a tone of 48000 samples.
    buffer.samples = platform::testing::sineTone(440, 0.5, 48'000, 48'000);
    EXPECT_EQ(vad->processBuffer(buffer).size(), 2U);
    // A buffer without frames is an empty signal: no results, as for an empty sample array.
    EXPECT_TRUE(vad->processBuffer({.sampleRate = 16'000, .channelCount = 1, .frameLength = 0}).empty());
}

// Passes each returned state to the next call, as a stream's owner has to do.
TEST_F(VadManagerTest, StreamChunksAdvanceByTheirLength) {
    const auto vad = manager();
    const auto config = VadSegmentationConfig::default_();
    const auto first =
        vad->processStreamChunk(constant(0.5f, 5000), VadStreamState::initial(), config, true, 2);
    // The position moves by all 5000 samples although only 4096 are analysed; otherwise later
    // event times would drift from the audio.
    EXPECT_EQ(first.state.processedSamples, 5000);
    ASSERT_TRUE(first.event);
    EXPECT_EQ(first.event->kind, VadStreamEvent::Kind::speechStart);
    EXPECT_EQ(first.event->sampleIndex, 0);
    EXPECT_EQ(first.event->time, 0.0);
    EXPECT_EQ(first.state.modelState.cellState[0], 1.0f);
    const auto second = vad->processStreamChunk(constant(0.0f, 100), first.state, config, false, 0);
    EXPECT_EQ(second.state.processedSamples, 5100);
    // The quiet chunk marks a possible end of speech at the new position, 5000 + 100 = 5100.
    EXPECT_EQ(second.state.tempEndSample, 5100);
    // A count of 2 shows that the model state went along with the stream state.
    EXPECT_EQ(second.state.modelState.cellState[0], 2.0f);

    const auto empty =
        thrown<VadError>([&] { (void)vad->processStreamChunk({}, second.state, config, false, 0); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->description(), "Model processing failed: Chunk length must be at least 1 sample, got 0");
}

// Runs the loading constructor against a hub on this machine. The base address is shared by the
// whole process, so it is set for each test and changed again afterwards.
class VadLoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        // The writer's default folder name has to be kModelFile, because the next line publishes
        // that folder.
        testing::writeVadFixtureModel(published.path());
        hub.addFolder("Quillandrovane/silero-vad-coreml", kModelFile, published.path() / kModelFile);
    }
    void TearDown() override {
        // The fake hub ends with the test. An address where nothing listens makes a later,
        // unintended download fail at once instead of reaching a real server.
        ModelRegistry::setBaseURL("http://127.0.0.1:" +
                                  std::to_string(platform::testing::unusedLoopbackPort()));
    }
    fs::path cacheFolder() const { return base.path() / "Models" / "silero-vad"; }
    std::vector<std::string> requests() const { return hub.requestedPaths(); }

    platform::hub::testing::FakeHubServer hub;
    TemporaryFolder published{"vad-published"};
    TemporaryFolder base{"vad-base"};
};

TEST_F(VadLoadingTest, DownloadsIntoTheBaseFolderThenLoadsFromTheCache) {
    LogCapture capture;
    std::vector<double> progress;
    VadManager first(VadConfig::default_(), base.path(), [&](const DownloadUtils::DownloadProgress& p) {
        progress.push_back(p.fractionCompleted);
    });
    EXPECT_TRUE(first.isAvailable());
    EXPECT_TRUE(fs::exists(cacheFolder() / kModelFile / "coremldata.bin"));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_EQ(countOf(capture, "VadManager", LogLevel::info, "VAD model loaded successfully"), 1);
    const auto messages = capture.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        // Requires two decimals: in "0.12s" the point is the fourth character from the end, and it
        // must be the first point of the message.
        return m.starts_with("VAD system initialized in ") && m.ends_with("s") && m.find('.') == m.size() - 4;
    }));

    // The request count is taken before the second detector is built; an unchanged count proves
    // that its model came from the cache alone.
    const auto fetched = requests().size();
    VadManager second(VadConfig::default_(), base.path());
    EXPECT_NEAR(second.processChunk(constant(0.5f, 4096)).outputState.hiddenState[0], -1.1090354885759124,
                1e-5);
    EXPECT_EQ(requests().size(), fetched);
}

TEST_F(VadLoadingTest, ADamagedCacheIsPurgedAndFetchedAgainOnce) {
    testing::writeVadFixtureModel(cacheFolder());
    fs::remove(cacheFolder() / kModelFile / "coremldata.bin");
    // An unrelated file in the same folder tells a purge of the whole folder from a repair of the
    // one missing file.
    std::ofstream(cacheFolder() / "stale.txt") << "left from before";
    LogCapture capture;
    VadManager vad(VadConfig::default_(), base.path());
    EXPECT_TRUE(vad.isAvailable());
    EXPECT_FALSE(fs::exists(cacheFolder() / "stale.txt"));
    EXPECT_TRUE(fs::exists(cacheFolder() / kModelFile / "coremldata.bin"));
    const std::string category = "DownloadUtils";
    // Warnings reach the system log at its error level.
    EXPECT_EQ(countOf(capture, category, LogLevel::error,
                      std::string("First load failed: Missing coremldata.bin in model: ") + kModelFile),
              1);
    EXPECT_EQ(countOf(capture, category, LogLevel::info, "Deleting cache and re-downloading…"), 1);
    EXPECT_EQ(countOf(capture, category, LogLevel::info,
                      "Successfully deleted corrupted cache at " + cacheFolder().string()),
              1);

    // Damaged on the hub too: one purge, one download, and the second failure reaches the caller.
    hub.addFile("Quillandrovane/silero-vad-coreml", std::string(kModelFile) + "/model.mil", "garbage");
    // Breaks the good copy again. With an intact cache the load would succeed and the damaged file
    // on the hub would never be fetched.
    fs::remove(cacheFolder() / kModelFile / "coremldata.bin");
    const auto error = thrown<platform::ml::MLModelError>([&] { vad.loadModel(base.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), platform::ml::MLModelError::Kind::corrupt);
    EXPECT_TRUE(vad.isAvailable()); // the model loaded before stays
}

TEST_F(VadLoadingTest, AnUnsupportedModelKeepsTheCache) {
    testing::writeVadFixtureModel(cacheFolder());
    {
        // The same program with an operation this runtime does not have.
        std::ifstream in(cacheFolder() / kModelFile / "model.mil");
        std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The search includes the bracket to find a call, but only the 7 letters are replaced, so
        // the text becomes "unknown_activation(" and still parses as a call.
        const auto at = program.find("sigmoid(");
        ASSERT_NE(at, std::string::npos);
        program.replace(at, 7, "unknown_activation");
        std::ofstream(cacheFolder() / kModelFile / "model.mil", std::ios::trunc) << program;
    }
    std::ofstream(cacheFolder() / "kept.txt") << "still here";
    LogCapture capture;
    const auto error =
        thrown<platform::ml::MLModelError>([&] { VadManager vad(VadConfig::default_(), base.path()); });
    ASSERT_TRUE(error);
    // An unsupported operation is not damage: the same files would come back from the hub, so
    // nothing is deleted and nothing is requested.
    EXPECT_EQ(error->kind(), platform::ml::MLModelError::Kind::unsupported);
    EXPECT_TRUE(fs::exists(cacheFolder() / "kept.txt"));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(countOf(capture, "DownloadUtils", LogLevel::info, "Deleting cache and re-downloading…"), 0);
}

TEST(VadManager, DefaultBaseDirectoryIsCorvandeliInApplicationSupport) {
    // Only the last part is compared, since the folder above it depends on the user and the
    // system.
    EXPECT_EQ(VadManager::defaultBaseDirectory().filename(), "Corvandeli");
}

} // namespace
} // namespace corvandeli
