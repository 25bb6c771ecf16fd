#pragma once

// Test support for the session (header-only, for *_test.cpp files): a capture manager whose
// chunks the test delivers, an engine whose texts and loads the test scripts, and a fixture with
// an AppState on the real writer, recording store and backend clients (against a fake backend),
// in a pinned temporary home.

#include "app/services/testing/FakeBackend.hpp"
#include "app/session/AppState.hpp"
#include "app/session/TranscriptionEngine.hpp"
#include "app/session/testing/FakeSessionServices.hpp"
#include "app/testing/QtTesting.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"

#include <QCoreApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorabeni::testing {

// A tone of `frequency` Hz at `sampleRate`, loud enough to count as speech.
inline std::vector<float> tone(double frequency, int64_t count, double sampleRate) {
    std::vector<float> samples(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        samples[static_cast<size_t>(i)] = static_cast<float>(
            0.3 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    }
    return samples;
}

// Makes the real on-device engine, taking its models from `folder` instead of the model hub.
inline std::function<std::unique_ptr<TranscriptionEngine>()> engineOnModels(std::filesystem::path folder) {
    return [folder = std::move(folder)] {
        return std::make_unique<TranscriptionEngine>(pipelineOnModels(folder));
    };
}

// A chunk whose first sample carries `key` (k / 1000) under a quiet 440 Hz tone; the scripted
// engine answers by the key.
inline std::vector<float> chunkSamples(int key, int64_t count = 80'000) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        samples[static_cast<std::size_t>(i)] =
            0.001f * static_cast<float>(key) +
            0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) /
                                               platform::audio::kSpeechSampleRate));
    }
    return samples;
}

inline int chunkKey(std::span<const float> samples) {
    return samples.empty() ? -1 : static_cast<int>(std::lround(samples[0] * 1000.0f));
}

// Runs while started; the test hands chunks to its handlers from a capture thread of its own.
class ScriptedCaptureManager : public AudioCaptureManager {
public:
    void setMicEnabled(bool enabled) override {
        std::scoped_lock lock(mutex_);
        micEnabled_ = enabled;
    }
    void setSelectedMicDeviceUID(std::string uid) override {
        std::scoped_lock lock(mutex_);
        selectedMicDeviceUID_ = std::move(uid);
    }
    void setSourceHandler(SourceHandler handler) override {
        std::scoped_lock lock(mutex_);
        sourceHandler_ = std::move(handler);
    }
    void start(ChunkHandler chunkHandler, RawHandler rawHandler, EndHandler endHandler) override {
        std::scoped_lock lock(mutex_);
        ++starts_;
        runningSourceHandler_ = sourceHandler_;
        if (std::exchange(endDuringNextStart_, false) && endHandler)
            endHandler(std::make_exception_ptr(std::runtime_error("ended while starting")));
        if (std::exchange(failNextStart_, false)) throw std::runtime_error("capture refused");
        chunkHandler_ = std::move(chunkHandler);
        rawHandler_ = std::move(rawHandler);
        endHandler_ = std::move(endHandler);
    }
    void stop() override {
        std::scoped_lock lock(mutex_);
        ++stops_;
        chunkHandler_ = {};
        rawHandler_ = {};
        endHandler_ = {};
        runningSourceHandler_ = {};
    }

    // Tells the running capture's source handler of `change` on a thread of its own, as a device
    // that went away or came back would. False when capture is not running.
    bool changeSource(const SourceChange& change) {
        SourceHandler handler;
        {
            std::scoped_lock lock(mutex_);
            if (!chunkHandler_) return false;
            handler = runningSourceHandler_;
        }
        if (handler) std::jthread([&] { handler(change); }).join();
        return true;
    }

    // Ends the running capture with `error`, as a sound server that went away would, on a thread
    // of its own. False when capture is not running.
    bool end(const std::string& error) {
        EndHandler handler;
        {
            std::scoped_lock lock(mutex_);
            handler = endHandler_;
        }
        if (!handler) return false;
        std::jthread([&] { handler(std::make_exception_ptr(std::runtime_error(error))); }).join();
        return true;
    }

    // The raw handler gets the block, then the chunk handler the chunk, on a thread of their
    // own. False when capture is not running.
    bool deliver(const std::vector<float>& samples, AudioSource source,
                 std::chrono::system_clock::time_point timestamp) {
        ChunkHandler chunk;
        RawHandler raw;
        {
            std::scoped_lock lock(mutex_);
            chunk = chunkHandler_;
            raw = rawHandler_;
        }
        if (!chunk) return false;
        std::jthread([&] {
            if (raw) raw(samples, source);
            chunk(samples, source, timestamp);
        }).join();
        return true;
    }

    // The raw handler alone gets the block, on a thread of its own: samples that a stop or pause
    // leaves uncut, in the recording but in no chunk. False when capture is not running.
    bool record(const std::vector<float>& samples, AudioSource source) {
        RawHandler raw;
        {
            std::scoped_lock lock(mutex_);
            if (!chunkHandler_) return false;
            raw = rawHandler_;
        }
        if (raw) std::jthread([&] { raw(samples, source); }).join();
        return true;
    }

    void failNextStart() {
        std::scoped_lock lock(mutex_);
        failNextStart_ = true;
    }
    // The next start ends its capture before it returns, with "ended while starting".
    void endDuringNextStart() {
        std::scoped_lock lock(mutex_);
        endDuringNextStart_ = true;
    }
    [[nodiscard]] bool isRunning() const {
        std::scoped_lock lock(mutex_);
        return static_cast<bool>(chunkHandler_);
    }
    [[nodiscard]] int starts() const {
        std::scoped_lock lock(mutex_);
        return starts_;
    }
    [[nodiscard]] bool micEnabled() const {
        std::scoped_lock lock(mutex_);
        return micEnabled_;
    }
    [[nodiscard]] std::string selectedMicDeviceUID() const {
        std::scoped_lock lock(mutex_);
        return selectedMicDeviceUID_;
    }

private:
    mutable std::mutex mutex_; // guards every field
    ChunkHandler chunkHandler_;
    RawHandler rawHandler_;
    EndHandler endHandler_;
    SourceHandler sourceHandler_;
    SourceHandler runningSourceHandler_;
    bool failNextStart_ = false;
    bool endDuringNextStart_ = false;
    int starts_ = 0;
    int stops_ = 0;
    bool micEnabled_ = true;
    std::string selectedMicDeviceUID_;
};

// Answers each chunk with the text scripted for its key (nullopt when none), and loads by script:
// it reports two stages, may hold the load until released, and may fail.
class ScriptedTranscriptionEngine : public TranscriptionEngine {
public:
    void setText(int key, std::optional<std::string> text) {
        std::scoped_lock lock(mutex_);
        texts_[key] = std::move(text);
    }
    // The text of the chunks whose key has none (audio read back from a recording carries none).
    void setOtherText(std::string text) {
        std::scoped_lock lock(mutex_);
        otherText_ = std::move(text);
    }
    // The next loads wait in the middle until released.
    void holdLoads() {
        std::scoped_lock lock(mutex_);
        holdLoads_ = true;
    }
    void releaseLoads() {
        {
            std::scoped_lock lock(mutex_);
            holdLoads_ = false;
        }
        changed_.notify_all();
    }
    // Recognitions wait until released.
    void holdRecognitions(bool hold) {
        {
            std::scoped_lock lock(mutex_);
            holdRecognitions_ = hold;
            holdFrom_ = 0;
        }
        changed_.notify_all();
    }
    // The recognitions from the `request`-th on (the first is 1) wait until released.
    void holdRecognitionsFrom(std::size_t request) {
        std::scoped_lock lock(mutex_);
        holdFrom_ = request;
    }
    void failNextLoad(std::exception_ptr error) {
        std::scoped_lock lock(mutex_);
        loadFailure_ = std::move(error);
    }
    // Every load of `modelName` fails with `error` (none again after a null one).
    void failLoadsOf(const std::string& modelName, std::exception_ptr error) {
        std::scoped_lock lock(mutex_);
        modelFailures_[modelName] = std::move(error);
    }
    // The models whose complete copy is on disk.
    void setCompleteCopies(std::set<std::string> models) {
        std::scoped_lock lock(mutex_);
        completeCopies_ = std::move(models);
    }
    [[nodiscard]] bool hasCompleteModelCopy(const std::string& modelName) const override {
        std::scoped_lock lock(mutex_);
        return completeCopies_.contains(modelName);
    }

    // A held load ends with CancellationError once `stop` is requested, as the real one does.
    void loadModel(const std::string& modelName, ModelLoadProgressReporter report,
                   std::stop_token stop) override {
        {
            std::unique_lock lock(mutex_);
            loads_.push_back(modelName);
        }
        report("モデルを準備中...", 0.0);
        report("モデルを読み込み中...", 0.5);
        std::exception_ptr failure;
        {
            std::unique_lock lock(mutex_);
            // Waiting once its reports are on their way: a report the test makes then comes after them.
            ++waitingLoads_;
            changed_.notify_all();
            const bool released = changed_.wait(lock, stop, [&] { return !holdLoads_; });
            --waitingLoads_;
            if (!released) throw platform::system::CancellationError();
            failure = std::exchange(loadFailure_, nullptr);
            if (const auto each = modelFailures_.find(modelName); !failure && each != modelFailures_.end())
                failure = each->second;
        }
        if (failure) std::rethrow_exception(failure);
        report("準備完了", 1.0);
    }

    // A held recognition ends without text once `stop` is requested, as the real one is cancelled.
    [[nodiscard]] Recognition recognize(std::span<const float> samples, std::string_view language,
                                        std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        languages_.emplace_back(language);
        const std::size_t request = languages_.size();
        if (!changed_.wait(lock, stop,
                           [&] { return !holdRecognitions_ && (holdFrom_ == 0 || request < holdFrom_); }))
            return {};
        ++recognitions_;
        if (failing_.contains(chunkKey(samples)))
            return {.text = std::nullopt, .failure = "scripted failure"};
        const auto text = texts_.find(chunkKey(samples));
        return {.text = text == texts_.end() ? otherText_ : text->second, .failure = std::nullopt};
    }
    // The recognition of each chunk of `key` fails (or no longer does).
    void setFailing(int key, bool failing) {
        std::scoped_lock lock(mutex_);
        if (failing) {
            failing_.insert(key);
        } else {
            failing_.erase(key);
        }
    }

    [[nodiscard]] std::vector<std::string> loads() const {
        std::scoped_lock lock(mutex_);
        return loads_;
    }
    [[nodiscard]] int waitingLoads() const {
        std::scoped_lock lock(mutex_);
        return waitingLoads_;
    }
    // Requests received / answered.
    [[nodiscard]] std::size_t requests() const {
        std::scoped_lock lock(mutex_);
        return languages_.size();
    }
    [[nodiscard]] int recognitions() const {
        std::scoped_lock lock(mutex_);
        return recognitions_;
    }
    [[nodiscard]] std::vector<std::string> languages() const {
        std::scoped_lock lock(mutex_);
        return languages_;
    }

private:
    mutable std::mutex mutex_; // guards every field
    std::condition_variable_any changed_;
    std::map<int, std::optional<std::string>> texts_;
    std::set<int> failing_;
    bool holdLoads_ = false;
    bool holdRecognitions_ = false;
    std::size_t holdFrom_ = 0; // none when 0
    std::optional<std::string> otherText_;
    int recognitions_ = 0;
    int waitingLoads_ = 0;
    std::exception_ptr loadFailure_;
    std::map<std::string, std::exception_ptr> modelFailures_;
    std::set<std::string> completeCopies_;
    std::vector<std::string> loads_;
    std::vector<std::string> languages_;
};

// A stop is no failure: no line `log` caught (of `category`, or of any when empty) is an error,
// or says "failed".
inline void expectNoFailureLogged(const platform::system::LogCapture& log, std::string_view category = {}) {
    for (const auto& record : log.records()) {
        if (!category.empty() && record.category != category) continue;
        EXPECT_LT(record.level, platform::system::LogLevel::error)
            << "a stop is no failure: [" << record.category << "] " << record.message;
        EXPECT_EQ(record.message.find("failed"), std::string::npos)
            << "a stop is no failure: [" << record.category << "] " << record.message;
    }
}

// Blocks until `stop` is requested: a recognition held until the program's end cancels it.
inline void waitUntilStopped(const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    static_cast<void>(never.wait(lock, stop, [] { return false; }));
}

// Ends `state` on this thread, as the program's end does; false when that had to wait a minute,
// after which `release` frees what it waited for so that a failing test still ends.
inline bool endsWithoutWaiting(std::unique_ptr<AppState>& state, const std::function<void()>& release) {
    bool forced = false;
    {
        std::jthread watchdog([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            if (never.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; }) ||
                stop.stop_requested())
                return;
            forced = true;
            release();
        });
        state.reset();
    }
    return !forced;
}

// An AppState over the scripted capture and engine, the real transcript writer and recording
// store in a temporary home (Tokyo time, C locale), and the real backend clients talking to a
// fake backend with a stored token. Diarization services do nothing.
class SessionFixture : public ::testing::Test {
protected:
    SessionFixture() { settings->setOutputDirectory(QString::fromStdString(outputFolder.string())); }

    // Before the members of derived fixtures go, which late background work may still reach.
    void TearDown() override {
        state.reset();
        waitForBackgroundWork();
    }

    // The transcript as it stands once the writes queued for it so far have run.
    std::string readTranscript(const std::filesystem::path& path) {
        return queues.sync(path, [&] { return platform::system::readFile(path); });
    }

    // Waits until the thread pool is idle, then runs what it handed to the main thread. Background
    // work (requests, summaries) may need the main thread meanwhile, so the loop keeps running.
    static void waitForBackgroundWork() {
        static_cast<void>(waitUntil([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }));
        QCoreApplication::processEvents();
    }

    AppStateServices services() {
        const auto account = [] {
            return BackendAccount{.sessionToken = [] { return std::optional<std::string>("token"); },
                                  .recognitionPrompt = {},
                                  .correctionPrompt = {}};
        };
        return {
            .makeAudioCapturer =
                [this] {
                    auto made = std::make_unique<ScriptedCaptureManager>();
                    capture = made.get();
                    return made;
                },
            .makeTranscriptionEngine =
                [this] {
                    auto made = std::make_unique<ScriptedTranscriptionEngine>();
                    engine = made.get();
                    return made;
                },
            .makeCloudEngine =
                [this, account] {
                    return std::make_unique<CloudTranscriptionEngine>(backendConfig(), account());
                },
            .makeTextCorrector =
                [this, account] { return std::make_unique<TextCorrector>(backendConfig(), account()); },
            .makeTranscriptWriter =
                [this] { return std::make_unique<TranscriptWriter>(*settings, queues, recordingsFolder); },
            .makeRecordingStorage = [this] { return std::make_unique<RecordingStorage>(recordingsFolder); },
            .makeSummaryService =
                [this, account] { return std::make_unique<SummaryService>(backendConfig(), account()); },
            .makeSpeakerDiarizationService =
                [this] {
                    auto made = std::make_unique<FakeSpeakerDiarizationService>();
                    diarization = made.get();
                    return made;
                },
            .makeOfflineDiarizationService = [] { return std::make_unique<FakeOfflineDiarizationService>(); },
            .rewriteTranscriptAfterRename =
                [this](const TranscriptRenameRewrite& rename) {
                    rewriteTranscriptAfterRename(queues, rename);
                },
            .writeTranscriptSummary =
                [this](const std::string& summary, const std::filesystem::path& path) {
                    TranscriptWriter::writeSummary(summary, path, queues);
                },
            .rewriteTranscript =
                [this](const std::filesystem::path& path,
                       const std::function<bool(TranscriptDocument&)>& change) {
                    return queues.rewriteWithHeldLines(path, change);
                },
            .watchKeptTranscriptRewrites =
                [this](TranscriptFileQueues::KeptRewritesHandler handler) {
                    queues.setKeptRewritesHandler(std::move(handler));
                },
        };
    }

    // A stalled recognition gives up soon; the other requests wait as long as any wait of a test
    // does, so that an answer on a busy machine is never taken for a stalled one.
    [[nodiscard]] BackendConfig backendConfig() const {
        BackendConfig config = backend.config();
        config.timeouts.transcribe = std::chrono::seconds(8);
        config.timeouts.correct = std::chrono::minutes(1);
        config.timeouts.summarize = std::chrono::minutes(1);
        return config;
    }

    AppStateEnvironment environment() {
        return {.settings = *settings,
                .eventBus = eventBus,
                .authManager = authManager,
                .userDictionary = userDictionary,
                .analytics = analytics};
    }

    // Makes the state and loads the model; the capture manager exists afterwards.
    void makeLoadedState(AppStateServices made) {
        state = std::make_unique<AppState>(std::move(made), environment());
        state->loadModel();
        ASSERT_TRUE(waitUntil([&] { return state->isModelLoaded(); }));
        static_cast<void>(state->audioCapturer());
    }
    void makeLoadedState() { makeLoadedState(services()); }

    // Starts a session and waits until capture runs.
    void startSession() {
        // Shared: a start that ends after a failed wait must not write into a frame that is gone.
        const auto finished = std::make_shared<bool>(false);
        state->startCapture([finished] { *finished = true; });
        ASSERT_TRUE(waitUntil([&] { return *finished; }));
        ASSERT_TRUE(state->isCapturing());
    }

    // Hands a chunk of `key` to the running capture.
    void deliver(int key, AudioSource source, std::chrono::system_clock::time_point timestamp) {
        ASSERT_TRUE(capture->deliver(chunkSamples(key), source, timestamp));
    }

    bool waitForLines(std::size_t count) {
        return waitUntil([&] { return state->transcriptLines().size() >= count; });
    }

    std::vector<std::string> lineTexts() const {
        std::vector<std::string> texts;
        for (const auto& line : state->transcriptLines()) texts.push_back(line.text);
        return texts;
    }

    void signIn() {
        authManager.setCurrentUser(
            SorabeniUser{.id = "u1", .email = "a@example.com", .name = "A", .pictureURL = {}});
    }

    PinnedEnvironment pinned;
    std::filesystem::path outputFolder = pinned.home() / "meetings";
    std::filesystem::path recordingsFolder = pinned.home() / "recordings";
    std::unique_ptr<TranscriberSettings> settings = pinned.settings(outputFolder);
    FakeBackend backend;
    TranscriptFileQueues queues;
    EventBus eventBus;
    AuthManager authManager{platform::system::UserDefaults(platform::system::UserDefaults::kStandardDomain),
                            backend.config(), AuthManagerHooks{}};
    UserDictionary userDictionary{
        platform::system::UserDefaults(platform::system::UserDefaults::kStandardDomain)};
    Analytics analytics{backend.config(), [] { return std::optional<std::string>("token"); }};

    // Made by the state; owned by it.
    ScriptedCaptureManager* capture = nullptr;
    ScriptedTranscriptionEngine* engine = nullptr;
    FakeSpeakerDiarizationService* diarization = nullptr;
    std::unique_ptr<AppState> state;
};

} // namespace sorabeni::testing
