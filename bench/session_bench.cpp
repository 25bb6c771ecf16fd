// Latency of the session's main road: from the moment capture cuts a chunk to the moment its
// line is appended to AppState's transcript, through the session's chunk handling and the
// on-device engine on speech-model-shaped fixture models (real layer sizes, random weights). Not
// signed in, so recognition is local and no correction runs. "one_source" cuts one system chunk
// at a time; "two_sources" cuts a system and a microphone chunk together, as one capture pass
// does, and reports the later line (the counters give both). A live meeting keeps up while the
// later line comes within the 4 s that separate one source's chunks.
//
//   build/<dir>/bench/session_bench                   all cores
//   taskset -c 0-1 build/<dir>/bench/session_bench    two cores
//   SORABENI_FIXTURE_SIZE=<size>  "small" (the default), "medium" or "large-v3"
//   SORABENI_FIXTURE_DIR=<dir>  reuse the fixture written by an earlier run into <dir>/<size>
//                               (default: written into a temporary folder, which takes minutes)
//   SORABENI_DECODE_TOKENS=n    each chunk's decoding runs n steps, once, as a real model's
//                               decoding of five seconds of speech does (random weights otherwise
//                               end the greedy attempt at once and fall back to sampling five
//                               times, some 225 steps in all)
//
// Random weights decode no text, and a chunk without text makes no line. So the benchmark's
// pipeline runs the real recognition in full and then adds a fixed text to its results: the
// model's cost is all there, and every chunk becomes a line.

#include "app/services/Analytics.hpp"
#include "app/services/AuthManager.hpp"
#include "app/services/UserDictionary.hpp"
#include "app/session/AppState.hpp"
#include "app/session/TranscriptionEngine.hpp"
#include "app/session/testing/FakeSessionServices.hpp"
#include "app/settings/AssistantSkill.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/transcripts/TranscriptFileQueues.hpp"
#include "bench/FixedDecoding.hpp"
#include "bench/WhisperFixtureFolder.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/UserDefaults.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "speech/config/DecodingOptions.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace {

using sorabeni::AppState;
using sorabeni::AudioSource;
using Clock = std::chrono::steady_clock;

constexpr int64_t kChunkSamples = 80'000;
// Only guards against a hang; a chunk of random weights takes seconds, not minutes.
constexpr std::chrono::minutes kLineLimit{10};

// A spoken-level tone with a slow tremolo, so the chunk is neither quiet nor constant.
std::vector<float> chunk(float frequency) {
    std::vector<float> samples(static_cast<size_t>(kChunkSamples));
    for (int64_t i = 0; i < kChunkSamples; ++i) {
        const float t = static_cast<float>(i) / kSpeechSampleRate;
        samples[static_cast<size_t>(i)] =
            0.2f * std::sin(2.0f * std::numbers::pi_v<float> * frequency * t) *
            (0.6f + 0.4f * std::sin(2.0f * std::numbers::pi_v<float> * 3.0f * t));
    }
    return samples;
}

// Capture whose chunks the benchmark cuts: the chunk handler runs on a thread of its own, as it
// does on the sound server's.
class CutCapture : public sorabeni::AudioCaptureManager {
public:
    void setMicEnabled(bool) override {}
    void setSelectedMicDeviceUID(std::string) override {}
    void start(ChunkHandler chunkHandler, RawHandler, EndHandler) override {
        const std::scoped_lock lock(mutex_);
        handler_ = std::move(chunkHandler);
    }
    void stop() override {
        const std::scoped_lock lock(mutex_);
        handler_ = {};
    }
    void cut(const std::vector<std::pair<AudioSource, const std::vector<float>*>>& chunks) {
        ChunkHandler handler;
        {
            const std::scoped_lock lock(mutex_);
            handler = handler_;
        }
        if (!handler) throw std::runtime_error("capture is not running");
        std::jthread([&] {
            for (const auto& [source, samples] : chunks)
                handler(*samples, source, std::chrono::system_clock::now());
        }).join();
    }

private:
    std::mutex mutex_; // guards handler_
    ChunkHandler handler_;
};

// The real pipeline, with a fixed text after whatever it recognised.
class AlwaysSpeaksPipeline : public sorabeni::TranscriptionEngine::Pipeline {
public:
    AlwaysSpeaksPipeline(std::unique_ptr<Pipeline> real, std::optional<int64_t> tokens)
        : real_(std::move(real)), tokens_(tokens) {}
    void setModelStateCallback(ModelStateCallback callback) override {
        real_->setModelStateCallback(std::move(callback));
    }
    void loadModels(std::stop_token stop) override { real_->loadModels(std::move(stop)); }
    void prewarmModels(std::stop_token stop) override { real_->prewarmModels(std::move(stop)); }
    std::vector<std::string> transcribe(std::span<const float> samples,
                                        const velonskrit::DecodingOptions& options,
                                        std::stop_token stop) override {
        velonskrit::DecodingOptions used = options;
        if (tokens_) sorabeni::bench::decodeExactly(used, *tokens_);
        auto texts = real_->transcribe(samples, used, std::move(stop));
        texts.emplace_back("line");
        return texts;
    }

private:
    std::unique_ptr<Pipeline> real_;
    std::optional<int64_t> tokens_;
};

// Runs the main loop until `done` holds after a change of the transcript or of `signal`.
template <typename Signal>
void runUntil(AppState& state, Signal signal, const std::function<bool()>& done) {
    if (done()) return;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] { loop.exit(1); });
    QObject::connect(&state, signal, &loop, [&] {
        if (done()) loop.quit();
    });
    limit.start(std::chrono::duration_cast<std::chrono::milliseconds>(kLineLimit));
    if (loop.exec() != 0) throw std::runtime_error("timed out waiting for the session");
}

// One application state with a running session, shared by the benchmarks.
struct Session {
    AppState* state = nullptr;
    CutCapture* capture = nullptr;
    std::vector<float> systemChunk = chunk(220.0f);
    std::vector<float> micChunk = chunk(330.0f);

    // Cuts the chunks together and returns, for each in order, the seconds until its line.
    std::vector<double>
    linesAfterCut(const std::vector<std::pair<AudioSource, const std::vector<float>*>>& chunks) {
        const size_t before = state->transcriptLines().size();
        const auto start = Clock::now();
        capture->cut(chunks);
        std::vector<double> seconds;
        for (size_t n = 1; n <= chunks.size(); ++n) {
            runUntil(*state, &AppState::transcriptLinesChanged,
                     [&] { return state->transcriptLines().size() >= before + n; });
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        return seconds;
    }
};

Session session;

void BM_ChunkToLine_OneSource(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const auto seconds = session.linesAfterCut({{AudioSource::system, &session.systemChunk}});
        state.SetIterationTime(seconds[0]);
        total += seconds[0];
    }
    state.counters["line_s"] = total / static_cast<double>(state.iterations());
}

void BM_ChunkToLine_TwoSources(benchmark::State& state) {
    double first = 0;
    double second = 0;
    for (auto _ : state) {
        const auto seconds = session.linesAfterCut(
            {{AudioSource::system, &session.systemChunk}, {AudioSource::mic, &session.micChunk}});
        state.SetIterationTime(seconds[1]);
        first += seconds[0];
        second += seconds[1];
    }
    state.counters["first_line_s"] = first / static_cast<double>(state.iterations());
    state.counters["second_line_s"] = second / static_cast<double>(state.iterations());
}

} // namespace

int main(int argc, char** argv) {
    // Settings, transcripts and recordings go to a home of the run's own.
    const platform::testing::TemporaryFolder home("sorabeni-session-bench-home");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);

    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::unique_ptr<platform::testing::TemporaryFolder> fixtureFolder;
    const auto size = sorabeni::bench::fixtureSize(sorabeni::tools::FixtureSize::small);
    const auto models = sorabeni::bench::whisperFixtureFolder(size, fixtureFolder);
    const std::string sizeName(sorabeni::tools::toRaw(size));
    using Benchmark = void (*)(benchmark::State&);
    const std::pair<std::string, Benchmark> benchmarks[] = {
        {"chunk_to_line/one_source/", BM_ChunkToLine_OneSource},
        {"chunk_to_line/two_sources/", BM_ChunkToLine_TwoSources}};
    for (const auto& [name, run] : benchmarks)
        benchmark::RegisterBenchmark((name + sizeName).c_str(), run)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);

    using platform::system::UserDefaults;
    sorabeni::TranscriberSettings settings(UserDefaults(UserDefaults::kStandardDomain),
                                           sorabeni::AssistantSkillLocation::inHome(home.path()));
    settings.setOutputDirectory(QString::fromStdString((home.path() / "meetings").string()));
    sorabeni::TranscriptFileQueues queues;
    sorabeni::EventBus eventBus;
    sorabeni::AuthManager authManager(UserDefaults(UserDefaults::kStandardDomain), sorabeni::BackendConfig{},
                                      sorabeni::AuthManagerHooks{});
    sorabeni::UserDictionary userDictionary(UserDefaults(UserDefaults::kStandardDomain));
    sorabeni::Analytics analytics(
        sorabeni::BackendConfig{}, [] { return std::optional<std::string>(); },
        [](const std::function<void()>&) {});

    auto services = sorabeni::fakeAppStateServices(settings, queues, home.path() / "recordings");
    services.makeAudioCapturer = [] {
        auto made = std::make_unique<CutCapture>();
        session.capture = made.get();
        return made;
    };
    services.makeTranscriptionEngine = [models, tokens = sorabeni::bench::decodeTokens()] {
        return std::make_unique<sorabeni::TranscriptionEngine>(
            [models, tokens](velonskrit::VelonskritConfig config, std::stop_token stop) {
                config.modelFolder = models.string();
                config.load = false;
                return std::make_unique<AlwaysSpeaksPipeline>(
                    sorabeni::TranscriptionEngine::makeVelonskritPipeline(config, std::move(stop)), tokens);
            });
    };
    AppState state(std::move(services), {.settings = settings,
                                         .eventBus = eventBus,
                                         .authManager = authManager,
                                         .userDictionary = userDictionary,
                                         .analytics = analytics});
    session.state = &state;

    state.loadModel();
    runUntil(state, &AppState::isLoadingModelChanged, [&] { return !state.isLoadingModel(); });
    if (!state.isModelLoaded()) {
        std::cerr << "model load failed: " << state.modelLoadFailureMessage().toStdString() << "\n";
        return 1;
    }
    state.startCapture();
    runUntil(state, &AppState::isCapturingChanged, [&] { return state.isCapturing(); });

    // The first chunk loads the models that the prewarm pass released; not measured.
    session.linesAfterCut({{AudioSource::system, &session.systemChunk}});

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    state.stopCapture({});
    return 0;
}
