/*
 * Checks the transcription engine first against a scripted pipeline, whose answers and errors a
 * test sets, and then against the real pipeline on fixture models in a temporary folder. The
 * script is shared between a test and the pipelines its factory builds, so a test assigns an
 * answer or an error there, calls the engine, and reads back the configurations, languages and
 * number of recognitions. A load has to come before a request, since a request without a loaded
 * model yields nothing. Stage reports from the load's callback are collected and compared as whole
 * lists, so a missing, doubled or reordered stage fails a test.
 */
#include "app/session/TranscriptionEngine.hpp"

#include "app/session/ModelLoadError.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/ExceptionText.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"
#include "platform/testing/Tones.hpp"
#include "speech/config/DecodingOptions.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "speech/config/WhisperError.hpp"
#include "speech/core/ModelState.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using quorincore::ModelState;

using Report = std::pair<std::string, double>;

// A successful load's stage texts and progress, as the window shows them.
const std::vector<Report> kLoadStages{
    {"モデルを準備中...", 0.0},     {"モデルを設定中...", 0.1},
    {"モデルを読み込み中...", 0.5}, {"モデル読み込み完了", 0.8},
    {"ウォームアップ中...", 0.9},   {"ウォームアップ中...", 0.9},
    {"ウォームアップ完了", 0.95},   {"準備完了", 1.0},
};

// What the scripted pipelines of one test saw and answer, shared between the test and the
// pipelines that the engine owns.
struct PipelineScript {
    // Held by the factory and by transcribe while they record what they were given. The tests
    // assign the answers and errors below without it, so do that only between calls of the engine.
    std::mutex mutex;
    std::vector<velonskrit::VelonskritConfig> configs;
    std::vector<std::string> languages;
    // Called for each recognition; may throw.
    std::function<std::vector<std::string>(std::span<const float>)> respond = [](std::span<const float>) {
        return std::vector<std::string>{"text"};
    };
    // These three make one step of a load fail when set; null lets the step succeed. An
    // exception_ptr keeps the thrown type, so a test can check that the type survives the way
    // through the engine.
    std::exception_ptr constructionError;
    std::exception_ptr loadError;
    std::exception_ptr prewarmError;
    // Counted as a recognition begins, so one that throws or is stopped midway counts too.
    int recognitions = 0;
    // The stop token of the recognition running now.
    std::stop_token stop;

    int recognitionCount() {
        const std::scoped_lock lock(mutex);
        return recognitions;
    }
};

// Goes through the state changes that the engine turns into stage reports: loading and loaded,
// then prewarming and prewarmed. A step with an error set throws between its two states, so the
// last stage reported tells where the load broke off.
class ScriptedPipeline : public TranscriptionEngine::Pipeline {
public:
    explicit ScriptedPipeline(std::shared_ptr<PipelineScript> script) : script_(std::move(script)) {}

    void setModelStateCallback(ModelStateCallback callback) override {
        const std::scoped_lock lock(mutex_);
        callback_ = std::move(callback);
    }
    void loadModels(std::stop_token /*stop*/) override {
        change(ModelState::loading);
        if (script_->loadError) std::rethrow_exception(script_->loadError);
        change(ModelState::loaded);
    }
    void prewarmModels(std::stop_token /*stop*/) override {
        change(ModelState::prewarming);
        if (script_->prewarmError) std::rethrow_exception(script_->prewarmError);
        change(ModelState::prewarmed);
    }
    std::vector<std::string> transcribe(std::span<const float> samples,
                                        const velonskrit::DecodingOptions& options,
                                        std::stop_token stop) override {
        // The answer is copied under the lock and called after it is released. It may block for
        // long, as in the concurrency test, and recognitionCount needs the same mutex meanwhile.
        std::function<std::vector<std::string>(std::span<const float>)> respond;
        {
            const std::scoped_lock lock(script_->mutex);
            ++script_->recognitions;
            script_->stop = std::move(stop);
            // A request without a language leaves a visible mark in the list, which no comparison
            // with a real language code can match.
            script_->languages.push_back(options.language.value_or("<none>"));
            respond = script_->respond;
        }
        return respond(samples);
    }

    // Also called by a test directly, to play a state change outside a load. The callback is
    // copied and then called without the lock, so one that sets or clears the callback of this
    // same pipeline does not lock the mutex a second time.
    void change(ModelState to) {
        ModelStateCallback callback;
        {
            const std::scoped_lock lock(mutex_);
            callback = callback_;
        }
        if (callback) callback(to);
    }

private:
    std::shared_ptr<PipelineScript> script_;
    // Guards callback_, which the engine may replace while a state change is being reported.
    std::mutex mutex_;
    ModelStateCallback callback_;
};

class TranscriptionEngineTest : public ::testing::Test {
protected:
    // The engine keeps the pipelines; the test keeps a pointer to each for poking its state.
    TranscriptionEngine::PipelineFactory factory() {
        return [this](const velonskrit::VelonskritConfig& config,
                      std::stop_token) -> std::unique_ptr<TranscriptionEngine::Pipeline> {
            {
                const std::scoped_lock lock(script->mutex);
                // Recorded before the construction error is thrown, so an attempt that fails here
                // still shows in configs.
                script->configs.push_back(config);
            }
            if (script->constructionError) std::rethrow_exception(script->constructionError);
            auto pipeline = std::make_unique<ScriptedPipeline>(script);
            // Valid only while the engine keeps this pipeline. Entries are not removed when a
            // pipeline goes, so use one only where the test knows that its pipeline is still the
            // loaded one.
            pipelines.push_back(pipeline.get());
            return pipeline;
        };
    }

    void load(const std::string& modelName = "openai_whisper-small") {
        engine.loadModel(modelName, [this](const std::string& stage, double progress) {
            // The lock spares the tests from relying on which thread the engine reports from.
            const std::scoped_lock lock(reportsMutex);
            reports.emplace_back(stage, progress);
        });
    }

    std::vector<Report> takeReports() {
        const std::scoped_lock lock(reportsMutex);
        // Empties the list as it reads it, so the next call returns just the reports made since
        // this one.
        return std::exchange(reports, {});
    }

    std::shared_ptr<PipelineScript> script = std::make_shared<PipelineScript>();
    std::vector<ScriptedPipeline*> pipelines;
    std::mutex reportsMutex;
    std::vector<Report> reports;
    // Declared last, so that the engine and its pipelines are destroyed before the script and the
    // lists they refer to.
    TranscriptionEngine engine{factory()};
};

// A chunk of the session's size at a constant level.
std::vector<float> chunk(float level) {
    // 80,000 samples are five seconds at 16 kHz. The root mean square of a constant level is the
    // level itself, so chunk(0.0051f) has a loudness of 0.0051.
    return std::vector<float>(80'000, level);
}

TEST(TranscriptionEngineStages, MapEveryModelState) {
    using Stage = TranscriptionEngine::ModelStateStage;
    const struct {
        ModelState state;
        // nullopt stands for a state that is not reported at all; here that is unloading.
        std::optional<Stage> stage;
    } cases[] = {
        {ModelState::unloading, std::nullopt},
        {ModelState::unloaded, Stage{"モデル未読み込み", 0.0}},
        {ModelState::loading, Stage{"モデルを読み込み中...", 0.5}},
        {ModelState::loaded, Stage{"モデル読み込み完了", 0.8}},
        {ModelState::prewarming, Stage{"ウォームアップ中...", 0.9}},
        {ModelState::prewarmed, Stage{"ウォームアップ完了", 0.95}},
        {ModelState::downloading, Stage{"モデルをダウンロード中...", 0.1}},
        {ModelState::downloaded, Stage{"ダウンロード完了", 0.4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quorincore::description(c.state));
        EXPECT_EQ(TranscriptionEngine::modelStateStage(c.state), c.stage);
    }
}

TEST(TranscriptionEngineOptions, AreTheDefaultsWithTheLanguage) {
    for (const char* language : {"ja", "en"}) {
        SCOPED_TRACE(language);
        velonskrit::DecodingOptions expected;
        expected.language = language;
        // Compared as JSON, so a default that the engine changed by accident shows up in any field
        // written there, not just in the language.
        EXPECT_EQ(TranscriptionEngine::decodingOptions(language).toJson(), expected.toJson());
    }
}

TEST_F(TranscriptionEngineTest, LoadReportsEveryStageInOrderAndConfiguresThePipeline) {
    load("openai_whisper-large-v3");

    // Four of the eight stages come from the pipeline's state changes: 0.5, 0.8, one of the two at
    // 0.9, and 0.95. The engine adds 0.0, 0.1, the other 0.9 and 1.0 itself, which is why the
    // warm-up text appears twice in a row.
    EXPECT_EQ(takeReports(), kLoadStages);
    EXPECT_EQ(engine.currentModel(), "openai_whisper-large-v3");
    ASSERT_EQ(script->configs.size(), 1u);
    const auto& config = script->configs[0];
    EXPECT_EQ(config.model, "openai_whisper-large-v3");
    EXPECT_FALSE(config.verbose);
    EXPECT_EQ(config.logLevel, quorincore::Logging::LogLevel::info);
    EXPECT_EQ(config.prewarm, false);
    EXPECT_FALSE(config.load);
    EXPECT_TRUE(config.download);
    EXPECT_FALSE(config.useBackgroundDownloadSession);
    // Left unset, so that the model is downloaded by its name. The fallback to a copy on disk is
    // the case in which the engine fills the folder in.
    EXPECT_FALSE(config.modelFolder);
    EXPECT_FALSE(config.downloadBase);
    EXPECT_FALSE(config.modelRepo);
}

TEST_F(TranscriptionEngineTest, RequestBeforeAnyLoadYieldsNothing) {
    EXPECT_EQ(engine.transcribe(chunk(0.5f), "ja"), std::nullopt);
    // No configuration was recorded, so the request did not load a model on its own.
    EXPECT_TRUE(script->configs.empty());
}

TEST_F(TranscriptionEngineTest, AnswersEachChunkFromThePipeline) {
    // The loudness that still counts as silence: at 0.005 a chunk is held back, at 0.0051 it goes
    // to the pipeline. The samples x and -x have a mean of zero, so the case also tells a root
    // mean square from a plain average.
    const float x = 0.005f;
    const struct {
        const char* name;
        std::vector<float> samples;
        std::vector<std::string> texts;
        std::optional<std::string> expected;
        // Tells the two reasons for an empty answer apart: the chunk was too quiet to be sent, or
        // it was sent and nothing but blanks came back.
        bool reachesPipeline;
    } cases[] = {
        {"digital silence", chunk(0.0f), {"text"}, std::nullopt, false},
        {"empty chunk", {}, {"text"}, std::nullopt, false},
        // sqrt((x² + x²) / 2) is exactly x in float arithmetic.
        {"root mean square exactly at the threshold", {x, -x}, {"text"}, std::nullopt, false},
        {"just above the threshold", chunk(0.0051f), {"text"}, "text", true},
        {"results joined by one space", chunk(0.1f), {"x", "y"}, "x y", true},
        {"trimmed at both ends", chunk(0.1f), {" Hello", "world.\n"}, "Hello world.", true},
        {"ideographic spaces trimmed", chunk(0.1f), {"\u3000こんにちは\u3000"}, "こんにちは", true},
        {"only blanks and line breaks", chunk(0.1f), {" ", "\n", "\r\n\t"}, std::nullopt, true},
        {"no result", chunk(0.1f), {}, std::nullopt, true},
    };
    load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes a copy of the texts, because the last answer stays in the script after the table
        // of cases is gone.
        script->respond = [texts = c.texts](std::span<const float>) { return texts; };
        const int before = script->recognitionCount();
        // For example " Hello" and "world.\n" are joined by a space and lose the outer blank and
        // line break, giving "Hello world.". Text of which nothing is left after trimming becomes
        // nullopt, not an empty string.
        EXPECT_EQ(engine.transcribe(c.samples, "ja"), c.expected);
        EXPECT_EQ(script->recognitionCount() - before, c.reachesPipeline ? 1 : 0);
    }
    EXPECT_EQ(script->languages.back(), "ja");
}

TEST_F(TranscriptionEngineTest, RecognitionErrorIsLoggedAndTheNextRequestRuns) {
    load();
    const struct {
        const char* name;
        std::function<std::vector<std::string>(std::span<const float>)> respond;
        const char* logLine;
    } cases[] = {
        {"an error with a description",
         [](std::span<const float>) -> std::vector<std::string> {
             // The text of a std::exception is added to the log line after a dash. The 42 of the
             // next case has no text, so its line ends before the dash, and it must not escape
             // from transcribe either.
             throw std::runtime_error("decoder exploded");
         },
         "[TranscriptionEngine] transcription failed \u2014 decoder exploded"},
        {"something else thrown", [](std::span<const float>) -> std::vector<std::string> { throw 42; },
         "[TranscriptionEngine] transcription failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script->respond = c.respond;
        platform::system::LogCapture capture;
        EXPECT_EQ(engine.transcribe(chunk(0.1f), "en"), std::nullopt);
        EXPECT_EQ(capture.messages(), std::vector<std::string>{c.logLine});

        // A second request on the same engine shows that the failure neither dropped the pipeline
        // nor left the engine blocked for later callers.
        script->respond = [](std::span<const float>) { return std::vector<std::string>{"again"}; };
        EXPECT_EQ(engine.transcribe(chunk(0.1f), "en"), "again");
    }
}

// A quit stops what is still waiting: a request stopped while the model runs ends there without
// text and without a failure in the log; one stopped before it started never reaches the model.
TEST_F(TranscriptionEngineTest, AStoppedRequestYieldsNothingAndIsNoFailure) {
    load();
    std::stop_source stop;
    script->respond = [&](std::span<const float>) -> std::vector<std::string> {
        // Stopping from inside the answer makes sure that the recognition has already begun. The
        // check then uses the token the pipeline was handed, so the test fails with "not
        // cancelled" if the engine does not pass the request's stop on.
        stop.request_stop();
        platform::system::throwIfCancelled(script->stop);
        return {"not cancelled"};
    };
    platform::system::LogCapture capture;
    EXPECT_EQ(engine.transcribe(chunk(0.1f), "ja", stop.get_token()), std::nullopt);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{});
    const int before = script->recognitionCount();
    // The stop source stays stopped, so this request arrives with its token already stopped, and
    // the count shows that it was given up before the pipeline.
    EXPECT_EQ(engine.transcribe(chunk(0.1f), "ja", stop.get_token()), std::nullopt);
    EXPECT_EQ(script->recognitionCount(), before);
}

TEST_F(TranscriptionEngineTest, FailedLoadThrowsAndKeepsTheEarlierPipeline) {
    const struct {
        const char* name;
        // Selects the error of the script that this case sets before the load and clears again
        // after it.
        std::exception_ptr PipelineScript::*step;
        std::vector<Report> reports;
    } cases[] = {
        {"construction", &PipelineScript::constructionError, {{"モデルを準備中...", 0.0}}},
        {"load",
         &PipelineScript::loadError,
         {{"モデルを準備中...", 0.0}, {"モデルを設定中...", 0.1}, {"モデルを読み込み中...", 0.5}}},
        {"prewarm",
         &PipelineScript::prewarmError,
         {{"モデルを準備中...", 0.0},
          {"モデルを設定中...", 0.1},
          {"モデルを読み込み中...", 0.5},
          {"モデル読み込み完了", 0.8},
          {"ウォームアップ中...", 0.9},
          {"ウォームアップ中...", 0.9}}},
    };
    load("openai_whisper-small");
    script->respond = [](std::span<const float>) { return std::vector<std::string>{"first"}; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Discards the reports of the load before the loop, so that the comparison below sees only
        // the failing load.
        takeReports();
        (*script).*c.step = std::make_exception_ptr(std::invalid_argument(c.name));
        try {
            load("openai_whisper-medium");
            ADD_FAILURE() << "the load succeeded";
        } catch (const std::invalid_argument& error) {
            // The exception arrives with its own type and text: an error that is not about the hub
            // or the model files is not turned into a ModelLoadError.
            EXPECT_STREQ(error.what(), c.name);
        }
        (*script).*c.step = nullptr;
        EXPECT_EQ(takeReports(), c.reports);
        // The model's name shows that the earlier pipeline is still the current one, and the
        // request after it that this pipeline still answers.
        EXPECT_EQ(engine.currentModel(), "openai_whisper-small");
        EXPECT_EQ(engine.transcribe(chunk(0.1f), "ja"), "first");
    }
}

// The construction's download fails as the speech package reports it, with the hub's error
// nested; a construction given a model folder succeeds.
TEST_F(TranscriptionEngineTest, AHubOutOfReachLoadsACompleteCopyOnDiskInstead) {
    using platform::net::NetError;
    const auto net = [](NetError error) { return std::make_exception_ptr(error); };
    // A copy on disk stands in when the hub cannot be reached, times out or answers with a 5xx
    // status. A 401 is a clear answer from the hub, so the load fails then even with a complete
    // copy present.
    const struct {
        const char* name;
        std::exception_ptr download;
        bool copyOnDisk;
        std::optional<ModelLoadError::Kind> failure; // nullopt: loaded from the copy
        // The failure's detail: the hub's own words, not the package's "Model not found".
        const char* detail;
    } cases[] = {
        {"no network, a copy", net(NetError(NetError::Kind::transport, "http://hub", "refused")), true,
         std::nullopt, nullptr},
        {"a time-out, a copy", net(NetError(NetError::Kind::timedOut, "http://hub", "")), true, std::nullopt,
         nullptr},
        {"a 5xx answer, a copy", net(NetError("http://hub", 502, "")), true, std::nullopt, nullptr},
        {"no network, no copy", net(NetError(NetError::Kind::transport, "http://hub", "refused")), false,
         ModelLoadError::Kind::noNetwork, "Request to http://hub failed: refused"},
        {"the hub refuses the request", net(NetError("http://hub", 401, "")), true,
         ModelLoadError::Kind::hubRefused, "Request to http://hub answered HTTP status 401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that a copy written for one is not found by the next.
        const platform::testing::TemporaryFolder cache("sorabeni-engine-hub");
        std::vector<velonskrit::VelonskritConfig> configs;
        TranscriptionEngine offline(
            [&](const velonskrit::VelonskritConfig& config,
                std::stop_token) -> std::unique_ptr<TranscriptionEngine::Pipeline> {
                configs.push_back(config);
                // Plays the download: without a folder the construction fails with the case's
                // error, with one it succeeds at once.
                if (!config.modelFolder) {
                    try {
                        std::rethrow_exception(c.download);
                    } catch (...) {
                        // Has to be thrown inside the handler, since that is where the current
                        // exception gets nested. The outer error only says that the model was not
                        // found, so the engine must look at the nested one to tell a network
                        // failure from a refusal.
                        std::throw_with_nested(velonskrit::WhisperError(
                            velonskrit::WhisperError::Kind::modelsUnavailable,
                            "Model not found. Please check the model or repo name and try again.\nError: " +
                                platform::system::exceptionText(std::current_exception())));
                    }
                }
                return std::make_unique<ScriptedPipeline>(script);
            },
            {.endpoint = "http://127.0.0.1:9", .downloadBase = cache.path()});
        const auto folder = offline.cachedModelFolder("openai_whisper-small");
        EXPECT_EQ(folder,
                  cache.path() / "models" / "virureruz" / "velonskrit-coreml" / "openai_whisper-small");
        // Written before the load, at the path the engine itself names, so the test also covers
        // that the engine looks for the copy there.
        if (c.copyOnDisk) tools::writeWhisperFixture(folder, tools::FixtureSize::tiny);

        const auto error =
            platform::testing::thrown<ModelLoadError>([&] { offline.loadModel("openai_whisper-small", {}); });
        ASSERT_EQ(error.has_value(), c.failure.has_value());
        ASSERT_FALSE(configs.empty());
        EXPECT_EQ(configs[0].modelEndpoint, "http://127.0.0.1:9");
        EXPECT_EQ(configs[0].downloadBase, cache.path());
        // The expected kind and detail are read only in this branch; the cases that load from the
        // copy leave them empty.
        if (error) {
            EXPECT_EQ(error->kind(), *c.failure);
            EXPECT_EQ(error->detail(), c.detail);
            EXPECT_EQ(error->folder(), folder);
            EXPECT_EQ(offline.currentModel(), "");
            EXPECT_EQ(configs.size(), 1u) << "no copy is tried";
        } else {
            // The first configuration is the attempt to download, the second the retry with the
            // folder filled in. The current model is still the name that was asked for, not the
            // folder.
            ASSERT_EQ(configs.size(), 2u);
            EXPECT_EQ(configs[1].modelFolder, folder.string());
            EXPECT_EQ(configs[1].load, false);
            EXPECT_EQ(offline.currentModel(), "openai_whisper-small");
        }
    }
}

TEST_F(TranscriptionEngineTest, PipelineReportsNothingAfterItsLoad) {
    load();
    ASSERT_EQ(pipelines.size(), 1u);
    // Drops the stages of the load itself, so that anything found below was reported after it.
    takeReports();
    // As when the first chunk loads the released models again, and when the pipeline goes.
    pipelines[0]->change(ModelState::loading);
    pipelines[0]->change(ModelState::unloaded);
    EXPECT_TRUE(takeReports().empty());
}

// Opens once; every wait for it has a generous limit so a fault fails instead of hanging.
class Gate {
public:
    void open() {
        const std::scoped_lock lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns false once the limit has passed. The flag is checked before waiting, so a gate
    // opened earlier lets the caller through at once.
    [[nodiscard]] bool waitOpen() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST_F(TranscriptionEngineTest, ConcurrentRequestsRunOneAtATimeAndEachGetsItsOwnText) {
    constexpr int kCallers = 6;
    std::mutex mutex;
    int running = 0;
    // Two recognitions that overlap would both be counted in running before either leaves, which
    // would raise this to 2.
    int mostRunning = 0;
    std::vector<float> order; // the level of each chunk, in the order the pipeline took them
    std::promise<void> firstEntered;
    Gate release;
    script->respond = [&](std::span<const float> samples) {
        bool first = false;
        {
            const std::scoped_lock lock(mutex);
            ++running;
            mostRunning = std::max(mostRunning, running);
            first = order.empty();
            order.push_back(samples[0]);
        }
        // Only the first recognition signals and waits, because a promise can be set just once. It
        // waits without holding the mutex; otherwise an overlapping recognition would be stuck at
        // the lock above and never be counted.
        if (first) {
            firstEntered.set_value();
            EXPECT_TRUE(release.waitOpen());
        }
        {
            const std::scoped_lock lock(mutex);
            --running;
        }
        // The text is made from the chunk's own level, for example "level 0.100000", so an answer
        // handed to the wrong caller is noticed.
        return std::vector<std::string>{"level " + std::to_string(samples[0])};
    };
    load();

    std::vector<std::future<std::optional<std::string>>> results;
    std::vector<float> levels;
    for (int i = 0; i < kCallers; ++i) {
        // Levels run from 0.1 to 0.6: different for each caller, and well above the level that
        // counts as silence.
        const float level = 0.1f * static_cast<float>(i + 1);
        levels.push_back(level);
        const std::string language = i % 2 == 0 ? "ja" : "en";
        // Needs launch::async: a deferred call would not start until get(), so the requests would
        // never compete and the wait for the first one would fail.
        results.push_back(std::async(std::launch::async, [this, level, language] {
            return engine.transcribe(chunk(level), language);
        }));
        // The others queue up behind the first while it is held inside the pipeline.
        if (i == 0) {
            ASSERT_EQ(firstEntered.get_future().wait_for(60s), std::future_status::ready);
        }
    }
    release.open();

    for (int i = 0; i < kCallers; ++i) {
        ASSERT_EQ(results[i].wait_for(60s), std::future_status::ready);
        EXPECT_EQ(results[i].get(), "level " + std::to_string(levels[i]));
    }
    EXPECT_EQ(mostRunning, 1);
    ASSERT_EQ(order.size(), static_cast<size_t>(kCallers));
    // Only the first place is certain, as that caller was inside the pipeline before the others
    // were started. The rest may reach the engine in any order.
    EXPECT_EQ(order[0], levels[0]);
}

// The real pipeline over a model set in a temporary folder: the load's configuration is kept,
// except that the models come from the folder instead of the model hub.
class TranscriptionEngineOnFixtureTest : public ::testing::Test {
protected:
    // Keeps its own copy of the path, since the factory is used long after this call. Loading is
    // switched off just as the engine does it when it falls back to a copy on disk.
    static TranscriptionEngine::PipelineFactory fromFolder(const std::filesystem::path& folder) {
        return [folder](velonskrit::VelonskritConfig config, std::stop_token stop) {
            config.modelFolder = folder.string();
            config.load = false;
            return TranscriptionEngine::makeVelonskritPipeline(config, std::move(stop));
        };
    }

    // Runs after the members are constructed, so the engine exists before its model files do. That
    // works because the folder is not read until a model is loaded.
    void SetUp() override { tools::writeWhisperFixture(models.path(), tools::FixtureSize::tiny); }

    std::vector<Report> load() {
        std::vector<Report> reports;
        std::mutex mutex;
        // Refers to local variables, which is sound only because the engine reports nothing more
        // once loadModel has returned.
        engine.loadModel("openai_whisper-tiny", [&](const std::string& stage, double progress) {
            const std::scoped_lock lock(mutex);
            reports.emplace_back(stage, progress);
        });
        return reports;
    }

    // Five seconds of a 440 Hz tone at 16 kHz.
    static std::vector<float> tone() {
        // At an amplitude of 0.3 the root mean square is about 0.21, far above the silence
        // threshold of 0.005, so the tone does reach the model.
        return platform::testing::sineTone(440.0, 0.3, kSpeechSampleRate, 80'000);
    }

    // Declared before the engine, which takes its path from here and is destroyed before the
    // folder is.
    platform::testing::TemporaryFolder models{"sorabeni-engine-models"};
    TranscriptionEngine engine{fromFolder(models.path())};
};

// What the fixture's decoder says for any audio, as the engine hands it on.
const std::string kFixtureText = std::string(tools::kFixtureTranscript).substr(1);

TEST_F(TranscriptionEngineOnFixtureTest, LoadsReportingStagesAndTranscribesAChunk) {
    EXPECT_EQ(load(), kLoadStages);
    EXPECT_EQ(engine.currentModel(), "openai_whisper-tiny");
    EXPECT_EQ(engine.transcribe(tone(), "en"), kFixtureText);
    // The fixture answers any audio with its text, so nullopt here shows that the silent chunk was
    // held back before the model.
    EXPECT_EQ(engine.transcribe(chunk(0.0f), "en"), std::nullopt);
    EXPECT_EQ(engine.transcribe(tone(), "ja"), kFixtureText);
}

TEST_F(TranscriptionEngineOnFixtureTest, ConcurrentCallersEachGetTheirText) {
    load();
    const auto samples = tone();
    std::vector<std::future<std::optional<std::string>>> results;
    for (int i = 0; i < 4; ++i) {
        // The samples are declared before the futures, so they outlive them: the destructor of a
        // future from std::async waits for its thread.
        results.push_back(std::async(std::launch::async, [&] { return engine.transcribe(samples, "ja"); }));
    }
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(result.get(), kFixtureText);
    }
}

// A copy on disk that cannot be loaded says which: a file missing, or one cut short. The detail is
// the runtime's own, for the log.
TEST_F(TranscriptionEngineOnFixtureTest, MissingOrDamagedModelFilesAreReportedWithTheModelAndItsFolder) {
    // Halves a weight file and leaves it in place, so the load meets data that ends too early and
    // not a file that is absent.
    const auto cutShort = [](const std::filesystem::path& folder) {
        tools::writeWhisperFixture(folder, tools::FixtureSize::tiny);
        const auto weights = folder / "TextDecoder.mlmodelc" / "weights" / "weight.bin";
        std::filesystem::resize_file(weights, std::filesystem::file_size(weights) / 2);
    };
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        ModelLoadError::Kind kind;
        // The middle of the description, up to the opening bracket. The whole reads "A file of
        // openai_whisper-tiny is missing or cannot be read (", then the folder, "): " and the
        // detail.
        const char* cause;
        const char* detail;
    } cases[] = {
        {"nothing in the folder", [](const std::filesystem::path&) {}, ModelLoadError::Kind::filesMissing,
         " is missing or cannot be read (", "Model file not found at "},
        {"a weight file cut short", cutShort, ModelLoadError::Kind::filesDamaged,
         " is cut short or malformed (", "weight data lies outside the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::testing::TemporaryFolder folder("sorabeni-engine-damaged");
        c.make(folder.path());
        TranscriptionEngine damaged(fromFolder(folder.path()));
        const auto error =
            platform::testing::thrown<ModelLoadError>([&] { damaged.loadModel("openai_whisper-tiny", {}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->model(), "openai_whisper-tiny");
        EXPECT_EQ(error->folder(), folder.path());
        EXPECT_EQ(error->description(), "A file of openai_whisper-tiny" + std::string(c.cause) +
                                            folder.path().string() + "): " + error->detail());
        // Searched for and not compared whole, because the detail goes on with parts that vary,
        // such as the path of the file.
        EXPECT_NE(error->detail().find(c.detail), std::string::npos) << error->detail();
        EXPECT_EQ(damaged.currentModel(), "");
        // The tone is loud enough to be recognised, so the empty answer comes from there being no
        // loaded model.
        EXPECT_EQ(damaged.transcribe(tone(), "ja"), std::nullopt);
    }
}

// Through the speech package, which words any failed download as a model it cannot find: with the
// hub out of reach and nothing on disk, the failure says that the network failed, in the hub
// client's words.
TEST(TranscriptionEngineWithoutTheHub, ANetworkFailureIsReportedAsOne) {
    const platform::testing::TemporaryFolder cache("sorabeni-engine-cache");
    // Nothing listens on this port, so the real download fails on this machine without reaching
    // for an outside network.
    const std::string endpoint =
        "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort());
    TranscriptionEngine engine(&TranscriptionEngine::makeVelonskritPipeline,
                               {.endpoint = endpoint, .downloadBase = cache.path()});
    const auto error =
        platform::testing::thrown<ModelLoadError>([&] { engine.loadModel("openai_whisper-small", {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ModelLoadError::Kind::noNetwork);
    // Only the start is compared, since the requested path and the wording of the connection error
    // follow it.
    EXPECT_TRUE(error->detail().starts_with("Request to " + endpoint + "/")) << error->detail();
    EXPECT_EQ(error->description().find("Model not found"), std::string::npos) << error->description();
}

} // namespace
} // namespace sorabeni
