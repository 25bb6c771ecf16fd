/*
 * Exercises offline diarization end to end on small fixture models written into a temporary
 * folder: accuracy on two voices, rejected input, failure order, concurrent calls, stops, and
 * recovery of damaged model files. Tests either call prepareModels on the folder, which goes
 * through the real loader, or hand over ready models with initializeModels when loading is not the
 * subject. StoppingSource steers the two concurrent jobs by counting their sample reads. Hub
 * traffic is pointed at a fake server or a closed local port through REGISTRY_URL.
 */
#include "audio/diarization/offline/OfflineDiarizerManager.hpp"

#include "audio/diarization/offline/DiarizationDER.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "audio/testing/TwoVoiceRecording.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Base64.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

using platform::audio::kSpeechSampleRate;
using namespace std::chrono_literals;

namespace corvandeli {
namespace {

using platform::ml::MLModel;

// Gives each test its own folder with the fixture repository under "speaker-diarization", the
// subfolder the loader looks in when it is handed the parent folder.
class OfflineDiarizerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeOfflineDiarizerFixtureModels(folder.path() / "speaker-diarization");
    }

    // Loads the models straight from disk, without the loader or its PLDA file. The initialiser is
    // positional and the four models share one type, so a swapped pair would still compile: the
    // order must stay segmentation, filter bank, embedding, PldaRho.
    OfflineDiarizerModels fixtureModels() {
        const auto load = [&](const char* name) {
            return MLModel::load(folder.path() / "speaker-diarization" / name);
        };
        return {load("Segmentation.mlmodelc"), load("FBank.mlmodelc"),        load("Embedding.mlmodelc"),
                load("PldaRho.mlmodelc"),      std::vector<double>(128, 1.0), 0.25};
    }

    // Collects distinct labels, so a speaker with many segments counts once.
    std::set<std::string> speakers(const DiarizationResult& result) {
        std::set<std::string> ids;
        for (const auto& segment : result.segments) ids.insert(segment.speakerId);
        return ids;
    }

    // Must be declared before the variable below: its path initialises that variable, and reverse
    // destruction restores TMPDIR before the folder goes.
    platform::testing::TemporaryFolder folder;
    // Converted recordings land here, so a test can see that they are removed.
    platform::testing::ScopedEnvironmentVariable temporary{"TMPDIR", folder.path().string()};
};

// Looks only at the direct entries of the folder and matches by name prefix. An empty answer
// proves a cleanup only while TMPDIR points at the same folder.
std::vector<std::filesystem::path> convertedFiles(const std::filesystem::path& where) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(where)) {
        if (entry.path().filename().string().starts_with("corvandeli-streaming-"))
            files.push_back(entry.path());
    }
    return files;
}

TEST_F(OfflineDiarizerManagerTest, DiarizesTwoVoicesTakingTurnsFromAFile) {
    const auto recording = testing::writeTwoVoiceRecording(folder.path() / "audio", 18);
    // Guards the fixture: on a much shorter recording the error rate below would say little.
    ASSERT_GE(recording.durationSeconds, 60.0);
    OfflineDiarizerManager manager;
    manager.prepareModels(folder.path());
    const auto result = manager.processFile(recording.file);

    // Speaker names need not agree between the two lists: the score carries a mapping between
    // them, so "S1" may stand for either voice.
    std::vector<DERSpeakerSegment> reference, hypothesis;
    for (const auto& turn : recording.turns) reference.push_back({turn.speaker, turn.start, turn.end});
    for (const auto& segment : result.segments)
        hypothesis.push_back({segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds});
    const auto score = DiarizationDER::compute(reference, hypothesis, 0.01, 0.5);
    EXPECT_EQ(speakers(result).size(), 2u);
    // The rate combines missed speech, false alarms and confused speakers; the three parts are
    // printed on failure to show which one grew.
    EXPECT_LT(score.der, 0.10) << "miss " << score.miss << " false alarm " << score.falseAlarm
                               << " confusion " << score.confusion;
    EXPECT_EQ(score.mapping.size(), 2u);

    // Both are optional and dereferenced below, so the test has to end here if either is absent.
    ASSERT_TRUE(result.speakerDatabase && result.timings);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    // Above zero because processFile times its conversion; processSamples reports exactly 0
    // instead.
    EXPECT_GT(result.timings->audioLoadingSeconds(), 0.0);
    EXPECT_GE(result.timings->postProcessingSeconds(), 0.0);
    EXPECT_TRUE(convertedFiles(folder.path()).empty());
}

TEST_F(OfflineDiarizerManagerTest, OneVoiceIsOneSpeakerAndTheEmbeddingsCanBeExported) {
    const auto recording = testing::writeTwoVoiceRecording(folder.path() / "audio", 6, false);
    OfflineDiarizerConfig config;
    // Set before the manager is built, since the manager keeps its own constant copy of the
    // configuration.
    config.export_.embeddingsPath = (folder.path() / "embeddings.json").string();
    OfflineDiarizerManager manager(config);
    manager.initializeModels(fixtureModels());
    const auto result = manager.processFile(recording.file);
    EXPECT_EQ(speakers(result), (std::set<std::string>{"S1"}));
    const auto exported =
        platform::system::parseJson(platform::system::readFile(*config.export_.embeddingsPath));
    ASSERT_TRUE(exported.is_array());
    EXPECT_FALSE(exported.empty());
    // Clusters in the export count from 0 while speaker labels count from 1, so the single speaker
    // "S1" appears here as cluster 0.
    EXPECT_EQ(exported[0].at("cluster"), 0);
}

// Three refusals at different depths: silence found by the pipeline, a configuration stopped
// before anything else, and a file the decoder cannot open.
TEST_F(OfflineDiarizerManagerTest, RefusesBadInputBeforeWork) {
    OfflineDiarizerManager silenceOnly;
    silenceOnly.initializeModels(fixtureModels());
    try {
        (void)silenceOnly.processSamples(std::vector<float>(64000, 0.0f));
        // Reached only if the call returns. An exception of another type is not caught here and
        // fails the test through the framework.
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }

    // The file named below does not exist either, so getting the configuration error shows that
    // the check comes before the file is touched.
    OfflineDiarizerConfig badRate;
    badRate.segmentation.sampleRate = 0;
    OfflineDiarizerManager refused(badRate);
    try {
        (void)refused.processFile(folder.path() / "missing.wav");
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorDescription(), "Invalid configuration: sampleRate must be positive");
    }
    EXPECT_FALSE(refused.models()); // nothing was prepared

    OfflineDiarizerManager unreadable;
    unreadable.initializeModels(fixtureModels());
    // The file exists but holds plain text, so the failure comes from opening it as audio and not
    // from a missing path.
    platform::system::writeFileAtomically(folder.path() / "noise.wav", "not audio");
    const auto noise = platform::testing::thrown<AudioSourceError>(
        [&] { (void)unreadable.processFile(folder.path() / "noise.wav"); });
    ASSERT_TRUE(noise);
    EXPECT_EQ(noise->kind(), AudioSourceError::Kind::processingFailed);
    // The decoder's own reason follows the fixed part.
    EXPECT_TRUE(
        noise->description().starts_with("Processing failed: Streaming audio source creation failed: The "
                                         "audio file could not be opened \u201cnoise.wav\u201d: "))
        << noise->description();
    // A failed conversion must leave no temporary file behind either.
    EXPECT_TRUE(convertedFiles(folder.path()).empty());
}

// The segmentation job fails at its first prediction; the embedding extractor cannot even be built.
// The segmentation error is the one reported, and neither job outlives the call.
TEST_F(OfflineDiarizerManagerTest, TheFirstFailureInAwaitOrderWins) {
    // An identity model that loads without trouble, so its failure appears only once the job uses
    // it.
    platform::ml::testing::ModelBuilder seg;
    seg.input({.name = "samples", .shape = {1, 1, 160000}})
        .output({.name = "log_probs", .shape = {1, 1, 160000}})
        .statement("tensor<fp32, [1, 1, 160000]> log_probs = identity(x = samples)[name = " +
                   seg.str("log_probs") + "];");
    // Its input is called "wave" where the extractor asks for "audio"; the extractor's constructor
    // rejects it by that name.
    platform::ml::testing::ModelBuilder fbank;
    fbank.input({.name = "wave", .shape = {1, 1, 160000}})
        .output({.name = "fbank_features", .shape = {1, 1, 160000}})
        .statement("tensor<fp32, [1, 1, 160000]> fbank_features = identity(x = wave)[name = " +
                   fbank.str("fbank_features") + "];");
    auto models = fixtureModels();
    const auto brokenFbank = MLModel::load(fbank.write(folder.path() / "BrokenFBank.mlmodelc"));

    // Copying the struct shares the loaded models through their pointers; replacing one pointer
    // leaves the other sets as they were.
    auto embeddingFails = models;
    embeddingFails.fbankModel = brokenFbank;
    // Run first with a working segmentation model, to prove that the embedding side really fails.
    // Without this the second half could pass with only one broken job.
    OfflineDiarizerManager onlyEmbedding;
    onlyEmbedding.initializeModels(embeddingFails);
    try {
        (void)onlyEmbedding.processSamples(std::vector<float>(400000, 0.1f));
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorDescription(), "Processing failed: FBANK model is missing `audio` multiarray "
                                            "input; required for offline pipeline");
    }

    auto bothFail = embeddingFails;
    bothFail.segmentationModel = MLModel::load(seg.write(folder.path() / "BrokenSegmentation.mlmodelc"));
    OfflineDiarizerManager both;
    both.initializeModels(bothFail);
    try {
        (void)both.processSamples(std::vector<float>(400000, 0.1f));
        ADD_FAILURE() << "no error";
    } catch (const platform::ml::MLModelError& error) {
        // The exception type already tells the jobs apart; the model's name in the text confirms
        // that the segmentation model caused it.
        EXPECT_NE(std::string(error.what()).find("BrokenSegmentation"), std::string::npos) << error.what();
    }
}

// The application serialises its calls, but one manager must also stay sound when two come at once.
TEST_F(OfflineDiarizerManagerTest, ConcurrentCallsOnOneManagerEachGetTheirResult) {
    // Ten seconds at 16 kHz with a 100 Hz tone in the first 96000 samples: 96000 / 16000 = 6
    // seconds, the segment end expected below.
    std::vector<float> tone(160000, 0.0f);
    for (std::size_t i = 0; i < 96000; ++i)
        tone[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 100.0 * static_cast<double>(i) /
                                                     kSpeechSampleRate));
    OfflineDiarizerManager manager;
    manager.prepareModels(folder.path());
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed.
    std::vector<DiarizationResult> results(2);
    std::vector<std::string> errors(2);
    const auto run = [&](std::size_t index) {
        // An exception leaving a thread function would terminate the process, so its text is kept
        // for the check after the join.
        try {
            results[index] = manager.processSamples(tone);
        } catch (const std::exception& error) {
            errors[index] = error.what();
        }
    };
    {
        // The inner block ends by joining both threads, which makes it valid to read the results
        // and errors afterwards.
        const std::jthread first(run, 0);
        const std::jthread second(run, 1);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    for (const auto& result : results) {
        // Stops before segments[0] is read from an empty list.
        ASSERT_EQ(result.segments.size(), 1u);
        EXPECT_EQ(result.segments[0].speakerId, "S1");
        EXPECT_NEAR(result.segments[0].endTimeSeconds, 6.0, 0.3);
        EXPECT_EQ(result.timings->audioLoadingSeconds(), 0.0);
    }
}

// Samples that ask for a stop as the jobs read them. The segmentation job reads first, one read
// per window in batches of 32; the embedding job reads each window it is handed. At the first
// read of the segmentation's second batch (its first batch handed over, so both jobs run), the
// segmentation job asks for the stop itself, or waits there until the embedding job has asked.
class StoppingSource : public AudioSampleSource {
public:
    // With none the source only counts reads and never asks for a stop itself.
    enum class StopBy { none, segmentation, embedding };

    // Copies of a stop_source share one stop state, so a request made here reaches the token the
    // test passed to the manager.
    StoppingSource(std::vector<float> samples, StopBy by, std::stop_source stop)
        : samples_(std::move(samples)), by_(by), stop_(std::move(stop)) {}

    [[nodiscard]] int64_t sampleCount() const override { return samples_.sampleCount(); }
    // Tells the jobs apart by thread: the first thread to read is taken as the segmentation job.
    // The bookkeeping runs under the lock, the copying outside it, so the two jobs can copy at the
    // same time.
    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        {
            std::unique_lock lock(mutex_);
            ++reads_;
            // Holds because the embedding job reads only windows that segmentation has already
            // handed over, so it can't come first.
            if (!segmentationThread_) segmentationThread_ = std::this_thread::get_id();
            if (*segmentationThread_ == std::this_thread::get_id()) {
                if (++segmentationReads_ == kSecondBatchRead) {
                    // The read still delivers its samples below; the job meets the stop at its
                    // next checkpoint, not inside the source.
                    if (by_ == StopBy::segmentation) stop_.request_stop();
                    // Waiting releases the mutex, which lets the embedding job enter and set
                    // asked_. The predicate covers a request made before the wait began, and the
                    // one-minute limit keeps a job that never reads from hanging the test.
                    if (by_ == StopBy::embedding) embeddingRead_.wait_for(lock, 1min, [&] { return asked_; });
                }
            } else if (by_ == StopBy::embedding && !asked_) {
                // Only the first read on the other thread gets here, since asked_ stays set from
                // then on.
                stop_.request_stop();
                asked_ = true;
                embeddingRead_.notify_all();
            }
        }
        samples_.copySamples(destination, offset, count);
    }
    // Counts the reads of both jobs together.
    [[nodiscard]] int64_t reads() const {
        std::scoped_lock lock(mutex_);
        return reads_;
    }

    // One read per window and 32 windows per batch, so read 33 opens the second batch.
    static constexpr int64_t kSecondBatchRead = 33;

private:
    // Never changes after construction, which is why copySamples may use it without the lock.
    const ArrayAudioSampleSource samples_;
    const StopBy by_;
    mutable std::stop_source stop_;
    mutable std::mutex mutex_; // guards the fields below
    mutable std::condition_variable embeddingRead_;
    // Empty until the first read. It is set once per source, so a source serves a single run.
    mutable std::optional<std::thread::id> segmentationThread_;
    mutable int64_t reads_ = 0;
    mutable int64_t segmentationReads_ = 0;
    mutable bool asked_ = false;
};

// A stop ends the run at a checkpoint of whichever job sees it, and the other job with it: the
// call returns (no job waits for the other) and throws CancellationError, with no result.
TEST_F(OfflineDiarizerManagerTest, AStopEndsBothJobsWhereverItIsSeen) {
    // 80 seconds: 36 windows at a 2-second hop, so the segmentation takes two batches.
    std::vector<float> tone(80 * 16000, 0.0f);
    // Sound runs through the whole recording, so the windows of both batches hold speech for the
    // embedding job.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 100.0 * static_cast<double>(i) /
                                                     kSpeechSampleRate));
    OfflineDiarizerManager manager;
    manager.initializeModels(fixtureModels());
    using StopBy = StoppingSource::StopBy;
    const struct {
        const char* name;
        StopBy by;
        bool before;
    } cases[] = {
        {"before the call", StopBy::none, true},
        {"by the segmentation job", StopBy::segmentation, false},
        {"by the embedding job", StopBy::embedding, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, because a requested stop can't be taken back.
        std::stop_source stop;
        if (c.before) stop.request_stop();
        const StoppingSource source(tone, c.by, stop);
        const auto cancelled = platform::testing::thrown<platform::system::CancellationError>(
            [&] { (void)manager.processSource(source, 0.0, stop.get_token()); });
        EXPECT_TRUE(cancelled);
        if (c.before) {
            // Only here is the count certain: the stop is seen before any sample is read. In the
            // other cases it depends on how the threads interleave.
            EXPECT_EQ(source.reads(), 0);
        }
    }
    // The manager diarizes the next recording as before.
    const StoppingSource whole(tone, StopBy::none, {});
    // Using the same manager again shows that cancelled runs leave its models usable.
    EXPECT_EQ(speakers(manager.processSource(whole, 0.0)), (std::set<std::string>{"S1"}));
}

TEST_F(OfflineDiarizerManagerTest, PreparationSkipsWhenReadyAndKeepsModelsWhenALoadFails) {
    OfflineDiarizerManager manager;
    manager.prepareModels(folder.path());
    ASSERT_TRUE(manager.models());
    // Starts after the first preparation, so the message sought below can only come from the
    // second call.
    const platform::system::LogCapture capture;
    manager.prepareModels(folder.path());
    const auto messages = capture.messages();
    // The message is what separates a skip from a second load that also succeeds.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Offline diarizer models already prepared; skipping load"),
              messages.end());

    // A forced reload deletes the repository folder; with no reachable hub the load fails, and the
    // models prepared before stay.
    const platform::testing::ScopedEnvironmentVariable hub(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
    // Nothing listens on the port, so the connection itself fails and the error is of the
    // transport kind, not an HTTP answer.
    const auto offline = platform::testing::thrown<platform::net::NetError>(
        [&] { manager.prepareModels(folder.path(), true); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->kind(), platform::net::NetError::Kind::transport);
    EXPECT_TRUE(offline->url().ends_with("/api/models/Quillandrovane/speaker-diarization-coreml/tree/main"));
    EXPECT_TRUE(offline->description().starts_with("Request to " + offline->url() + " failed: "));
    // Shows that the old files went before the download was tried: a forced reload that fails
    // leaves the disk without models while the manager keeps its loaded set.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "speaker-diarization" / "Segmentation.mlmodelc"));
    EXPECT_TRUE(manager.models());
    // The caller has the error to report; the package says it at debug level only, so that one
    // failure is not two in the log.
    for (const auto& record : capture.records()) {
        SCOPED_TRACE(record.message);
        EXPECT_LT(record.level, platform::system::LogLevel::warning);
        if (record.message.starts_with("Initial offline diarizer model load failed: ")) {
            EXPECT_EQ(record.level, platform::system::LogLevel::debug);
        }
    }
}

TEST_F(OfflineDiarizerManagerTest, DamagedPldaParametersAreFetchedAgain) {
    // The hub holds an intact copy of the repository.
    const platform::testing::TemporaryFolder hubCopy;
    // Written at the top of the folder, without the "speaker-diarization" level, because entry
    // names here become paths inside the repository.
    testing::writeOfflineDiarizerFixtureModels(hubCopy.path());
    platform::hub::testing::FakeHubServer hub;
    const std::string repository(repoId(Repo::diarizer));
    for (const auto& entry : std::filesystem::directory_iterator(hubCopy.path())) {
        const auto name = entry.path().filename().string();
        // The compiled models are folders and need all their files served; the PLDA parameters are
        // a single file.
        if (entry.is_directory())
            hub.addFolder(repository, name, entry.path());
        else
            hub.addFile(repository, name, platform::system::readFile(entry.path()));
    }
    const platform::testing::ScopedEnvironmentVariable registry("REGISTRY_URL", hub.endpoint());

    const auto parameters = folder.path() / "speaker-diarization" / "plda-parameters.json";
    // Kept from before the damage, to compare byte for byte with what the download puts back.
    const auto intact = platform::system::readFile(parameters);
    std::vector<float> psi(128, 1.0f);
    // One NaN among 128 values passes the JSON, Base64 and size checks, so only the check for
    // finite numbers can reject it.
    psi[5] = std::numeric_limits<float>::quiet_NaN();
    const std::string notFinite = "{\"tensors\": {\"psi\": {\"data_base64\": \"" +
                                  platform::system::base64Encode(std::as_bytes(std::span<const float>(psi))) +
                                  "\"}}}";
    // Each text fails at a different step of loadPldaPsi: cut-off JSON, no "psi" entry, an array
    // in place of an object, "AA==" decoding to one byte where four are needed, and a NaN.
    for (const std::string& damaged :
         {std::string("{\"tensors\": {\"psi\""), std::string("{\"tensors\": {}}"), std::string("[]"),
          std::string("{\"tensors\": {\"psi\": {\"data_base64\": \"AA==\"}}}"), notFinite}) {
        // Cut to 40 characters because the last case carries a long Base64 text.
        SCOPED_TRACE(damaged.substr(0, 40));
        platform::system::writeFileAtomically(parameters, damaged);
        // A new manager per case: one that already holds models would skip the load and never read
        // the damaged file.
        OfflineDiarizerManager manager;
        const platform::system::LogCapture capture;
        manager.prepareModels(folder.path());
        ASSERT_TRUE(manager.models());
        // The first failure is dropped for the fresh download: the log is all that tells it.
        const auto records = capture.records();
        EXPECT_TRUE(
            std::any_of(records.begin(), records.end(), [](const platform::system::LogRecord& record) {
                // Error level here, unlike the failed forced reload, because the retry succeeds
                // and the caller receives no exception.
                return record.level == platform::system::LogLevel::error &&
                       record.message.starts_with("Initial offline diarizer model load failed: ");
            }));
        EXPECT_EQ(platform::system::readFile(parameters), intact);
        EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
        // The file's own value; fixtureModels uses 1.0 throughout, so 10.0 shows that the
        // variances were read from the download.
        EXPECT_EQ(manager.models()->pldaPsi[1], 10.0);
    }

    // Damaged on the hub too: one fresh download, then the damage is reported with the file.
    hub.addFile(repository, "plda-parameters.json", notFinite);
    // The local copy is damaged as well, so the first attempt fails and the retry fetches the
    // hub's equally damaged file.
    platform::system::writeFileAtomically(parameters, notFinite);
    try {
        OfflineDiarizerManager().prepareModels(folder.path());
        FAIL() << "no error";
    } catch (const ModelFileError& error) {
        EXPECT_EQ(error.code(), ModelFileError::Code::fileReadCorruptFile);
        // The path names the copy in the repository folder, where loadPldaPsi looks after finding
        // none directly in the given folder.
        EXPECT_EQ(error.path(), parameters);
        EXPECT_EQ(error.description(), "PLDA psi tensor holds a value that is not a finite number");
    }
}

} // namespace
} // namespace corvandeli
