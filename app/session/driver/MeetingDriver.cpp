// Test driver: a meeting as the program runs one, on the real parts — the on-device engine on the
// fixture models in <models>, the transcript writer, the recording store and, with --labels, the
// live and offline speaker labels on the diarizers' fixture models (found where the program looks
// for them) — fed the captured audio directly: each source gets <chunks> chunks of five seconds
// (the other side's two tone voices in turns, or with --one-voice its low voice alone, and a tone
// on the microphone with its third chunk quiet; with --quiet-start N the first N chunks of both are
// silence), as the capture hands them on; with --tail, two more seconds of each source reach the
// recording without becoming a chunk, as a stop leaves them. With --pause N S the meeting pauses
// after the N-th chunk of each source and resumes S seconds later; with --end-paused it pauses
// once everything is handed on, and stays paused (with --end-paused-for S, S seconds before the
// stop or the quit). With --quit the meeting is ended as quitting at once ends it (the window's
// "quit now", the first SIGTERM): nothing more is recognised, and the recording is left to the
// next start. The meeting runs on a clock of its own, which moves only with the audio handed on
// and the pauses: the chunks are timed five seconds apart from the session's start, a pause
// lasts its seconds. Recognition waits until every chunk
// is taken and the recording store has written all the audio and the pauses (and, with --stop,
// the meeting stopped), so that they wait behind each other and a kill finds the whole recording
// on disk.
//
// Usage: meeting-driver <recordings> <transcripts> <models> <chunks> [--stop | --quit] [--tail]
//                       [--labels] [--one-voice] [--quiet-start N] [--pause N S]
//                       [--end-paused | --end-paused-for S]
//                       [--block-at N] [--fail-at N] [--signed-in]
//        meeting-driver --fill <recordings> <transcripts> <models> [--labels] [--fail-at N]
//                       [--hold-at STEP]
//
// It reports on standard output, a line each: "session <id>" once recording, "paused" and
// "resumed" as the meeting does, "delivered", with --stop "stopped", with --quit "quit" once the
// store and the transcript have written what the quit left them, "recording saved" once the
// ended meeting's recording is saved and the transcript's writes before it are on disk,
// "recognising <n>" as the n-th recognition begins, once what every recognition before it brought is on disk
// (its line written, or its chunk held as needing none), so that a kill there finds it there, "lines <n>" as
// the window's line list reaches n lines, "closed" once the stopped meeting's transcript closed,
// "relabelling" as an offline relabelling begins. With --block-at N the N-th recognition never ends
// ("blocked"); with --fail-at N it fails. With --signed-in a user is signed in and every line is corrected by
// a backend on a loopback port, which never answers the first correction.
//
// With --fill it is the next start instead: it finishes and names what a meeting cut short left,
// loads the model and transcribes the named stretches from the recordings, reporting each step
// of the writes that put their lines in ("filling marked", "filling rewritten", "filling
// recorded"); with --hold-at STEP it stops at that step.
//
// It never ends by itself: the crash tests kill it at one of these points and look at what the
// next start makes of what it left.

#include "app/core/MainThread.hpp"
#include "app/services/Analytics.hpp"
#include "app/services/AuthManager.hpp"
#include "app/services/TextCorrector.hpp"
#include "app/services/UserDictionary.hpp"
#include "app/services/testing/FakeBackend.hpp"
#include "app/session/AppState.hpp"
#include "app/session/EventBus.hpp"
#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/TranscriptionEngine.hpp"
#include "app/session/testing/FakeSessionServices.hpp"
#include "app/session/testing/TwoVoiceTones.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/transcripts/TranscriptFileQueues.hpp"
#include "app/transcripts/TranscriptWriter.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/UserDefaults.hpp"
#include "platform/testing/LoopbackPort.hpp"

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

void report(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Closed until opened; a wait asked to stop leaves at once.
class Gate {
public:
    void open() {
        {
            const std::scoped_lock lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // False when stopped first.
    bool pass(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        return changed_.wait(lock, stop, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false; // guarded by mutex_
};

// Lets a recognition wait until what the session made of the ones before it is on disk: their
// results, posted to the main thread before it began, and the transcript writes those queued.
class DiskBarrier {
public:
    explicit DiskBarrier(TranscriptFileQueues& queues) : queues_(queues) {}
    // The session's transcript, once it is known (main thread).
    void setTranscript(std::filesystem::path transcript) {
        const std::scoped_lock lock(mutex_);
        transcript_ = std::move(transcript);
    }
    // False when stopped first.
    bool pass(const std::stop_token& stop) {
        std::optional<std::filesystem::path> transcript;
        {
            const std::scoped_lock lock(mutex_);
            transcript = transcript_;
        }
        if (!transcript) return true;
        auto written = std::make_shared<Gate>();
        postToMainThread(QCoreApplication::instance(), [this, transcript = *transcript, written] {
            queues_.async(transcript, [written] { written->open(); });
        });
        return written->pass(stop);
    }

private:
    TranscriptFileQueues& queues_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> transcript_; // guarded by mutex_
};

// The real engine, waiting at the gate, telling each recognition as it begins.
class ReportingEngine : public TranscriptionEngine {
public:
    ReportingEngine(std::filesystem::path models, std::shared_ptr<Gate> gate,
                    std::shared_ptr<DiskBarrier> disk, int64_t blockAt, int64_t failAt)
        : TranscriptionEngine(testing::pipelineOnModels(std::move(models))), gate_(std::move(gate)),
          disk_(std::move(disk)), blockAt_(blockAt), failAt_(failAt) {}

    [[nodiscard]] Recognition recognize(std::span<const float> samples, std::string_view language,
                                        std::stop_token stop) override {
        const int64_t number = ++recognitions_;
        if (!gate_->pass(stop) || !disk_->pass(stop)) return {};
        report("recognising " + std::to_string(number));
        if (number == blockAt_) {
            report("blocked");
            Gate never;
            static_cast<void>(never.pass(stop));
            return {};
        }
        if (number == failAt_) return {.text = std::nullopt, .failure = "a failure of the driver"};
        return TranscriptionEngine::recognize(samples, language, std::move(stop));
    }

private:
    std::shared_ptr<Gate> gate_;
    std::shared_ptr<DiskBarrier> disk_;
    int64_t blockAt_;
    int64_t failAt_;
    std::atomic<int64_t> recognitions_ = 0;
};

// The real offline service, telling each relabelling as it begins.
class ReportingOfflineService : public OfflineDiarizationService {
public:
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path& audioFile,
                                                          std::stop_token stop) override {
        report("relabelling");
        return service_.diarize(audioFile, std::move(stop));
    }
    void preload(std::stop_token stop) override { service_.preload(std::move(stop)); }

private:
    OfflineSpeakerDiarizationService service_;
};

// The meeting's wall clock: the system's until the meeting starts, then held, and moved on only by
// the driver, as it hands on audio and pauses. Any thread.
class MeetingClock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point now() const {
        const auto held = held_.load();
        if (held == 0) return std::chrono::system_clock::now();
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(held));
    }
    // Holds the clock where it is.
    void hold() { held_ = std::chrono::system_clock::now().time_since_epoch().count(); }
    // Moves the held clock on by `by`; returns the time then.
    std::chrono::system_clock::time_point advance(std::chrono::system_clock::duration by) {
        return std::chrono::system_clock::time_point(
            std::chrono::system_clock::duration(held_ += by.count()));
    }

private:
    std::atomic<std::chrono::system_clock::rep> held_ = 0; // 0: not held
};

// Hands the chunks of the driver to the session, as the capture manager does: the raw handler
// gets each block as it is captured, the chunk handler the chunk once it is cut.
class DrivenCapture : public AudioCaptureManager {
public:
    void setMicEnabled(bool) override {}
    void setSelectedMicDeviceUID(std::string) override {}
    void setSourceHandler(SourceHandler) override {}
    void start(ChunkHandler chunk, RawHandler raw, EndHandler) override {
        const std::scoped_lock lock(mutex_);
        chunk_ = std::move(chunk);
        raw_ = std::move(raw);
    }
    void stop() override {
        const std::scoped_lock lock(mutex_);
        chunk_ = {};
        raw_ = {};
    }
    void record(const std::vector<float>& samples, AudioSource source) {
        RawHandler raw;
        {
            const std::scoped_lock lock(mutex_);
            raw = raw_;
        }
        if (raw) raw(samples, source);
    }
    void cut(const std::vector<float>& samples, AudioSource source,
             std::chrono::system_clock::time_point at) {
        ChunkHandler chunk;
        {
            const std::scoped_lock lock(mutex_);
            chunk = chunk_;
        }
        if (chunk) chunk(samples, source, at);
    }

private:
    std::mutex mutex_; // guards the handlers
    ChunkHandler chunk_;
    RawHandler raw_;
};

std::vector<float> microphoneTone(int64_t frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (int64_t i = 0; i < frames; ++i)
        samples[static_cast<std::size_t>(i)] = static_cast<float>(
            0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kSpeechSampleRate));
    return samples;
}

// The other side's chunk `index`: the low voice in the first two, the high one in the next two,
// and so on; with `oneVoice` the low voice always.
std::vector<float> othersChunk(int64_t index, double seconds, bool oneVoice) {
    using testing::ToneVoice;
    const bool low = oneVoice || (index / 2) % 2 == 0;
    return testing::twoVoiceTones({{low ? ToneVoice::low : ToneVoice::high, seconds}}, kSpeechSampleRate);
}

void waitFor(const std::function<bool()>& condition) {
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

struct Options {
    std::filesystem::path recordings;
    std::filesystem::path transcripts;
    std::filesystem::path models;
    int64_t chunks = 0;
    bool fill = false;
    bool stop = false;
    bool tail = false;
    bool labels = false;
    bool oneVoice = false;
    bool signedIn = false;
    bool endPaused = false;
    int64_t endPauseSeconds = 0;
    bool quit = false;
    int64_t quietStart = 0;
    int64_t pauseAfter = 0; // chunks; 0: no pause
    int64_t pauseSeconds = 0;
    int64_t blockAt = 0;
    int64_t failAt = 0;
    std::string holdAt;
};

std::optional<Options> parse(int argc, char* argv[]) {
    Options options;
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--fill") {
            options.fill = true;
        } else if (option == "--stop") {
            options.stop = true;
        } else if (option == "--tail") {
            options.tail = true;
        } else if (option == "--labels") {
            options.labels = true;
        } else if (option == "--one-voice") {
            options.oneVoice = true;
        } else if (option == "--signed-in") {
            options.signedIn = true;
        } else if (option == "--end-paused") {
            options.endPaused = true;
        } else if (option == "--end-paused-for" && i + 1 < argc) {
            options.endPaused = true;
            options.endPauseSeconds = std::atoll(argv[++i]);
        } else if (option == "--quit") {
            options.quit = true;
        } else if (option == "--pause" && i + 2 < argc) {
            options.pauseAfter = std::atoll(argv[++i]);
            options.pauseSeconds = std::atoll(argv[++i]);
        } else if (option == "--quiet-start" && i + 1 < argc) {
            options.quietStart = std::atoll(argv[++i]);
        } else if (option == "--block-at" && i + 1 < argc) {
            options.blockAt = std::atoll(argv[++i]);
        } else if (option == "--fail-at" && i + 1 < argc) {
            options.failAt = std::atoll(argv[++i]);
        } else if (option == "--hold-at" && i + 1 < argc) {
            options.holdAt = argv[++i];
        } else if (option.starts_with("--")) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return std::nullopt;
        } else {
            positional.push_back(option);
        }
    }
    if (positional.size() != (options.fill ? 3u : 4u)) return std::nullopt;
    options.recordings = positional[0];
    options.transcripts = positional[1];
    options.models = positional[2];
    if (!options.fill) options.chunks = std::atoll(std::string(positional[3]).c_str());
    return options;
}

int run(int argc, char* argv[]) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s <recordings> <transcripts> <models> <chunks> [--stop | --quit] [--tail] "
                     "[--labels] [--one-voice] [--quiet-start N] [--pause N S] "
                     "[--end-paused | --end-paused-for S] [--block-at N] [--fail-at N] [--signed-in]\n"
                     "       %s --fill <recordings> <transcripts> <models> [--labels] [--fail-at N] "
                     "[--hold-at STEP]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const auto& recordings = options->recordings;
    const auto& transcripts = options->transcripts;
    const auto& models = options->models;
    const int64_t chunks = options->chunks;
    const bool stop = options->stop;
    const bool labels = options->labels;

    QCoreApplication application(argc, argv);
    const platform::system::UserDefaults defaults(platform::system::UserDefaults::kStandardDomain);
    TranscriberSettings settings(defaults, AssistantSkillLocation::inHome(platform::system::standardFolder(
                                               platform::system::StandardFolder::home)));
    settings.setOutputDirectory(QString::fromStdString(transcripts.string()));
    settings.setSpeakerDiarizationEnabled(labels);
    settings.setOfflineRediarizationEnabled(labels);
    settings.setBoostMode(false);
    // Signed in, the lines are corrected by a backend on a loopback port that keeps the first
    // correction waiting: the later lines land before it. Else recognition stays on the device,
    // and nothing reaches a backend.
    std::optional<testing::FakeBackend> fakeBackend;
    BackendConfig backend;
    backend.baseURL = "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort());
    if (options->signedIn) {
        fakeBackend.emplace();
        fakeBackend->queue("/correct", {{.hang = true}});
        fakeBackend->reply("/correct", {.body = R"({"corrected": "訂正済み"})"});
        backend = fakeBackend->config();
        backend.timeouts.correct = std::chrono::minutes(10);
    }
    TranscriptFileQueues queues;
    EventBus eventBus;
    AuthManager authManager(defaults, backend, AuthManagerHooks{});
    UserDictionary userDictionary(defaults);
    Analytics analytics(backend, [] { return std::optional<std::string>(); });

    const auto gate = std::make_shared<Gate>();
    const auto disk = std::make_shared<DiskBarrier>(queues);
    if (options->fill) gate->open();
    DrivenCapture* capture = nullptr;
    MeetingClock clock;
    AppStateServices services = fakeAppStateServices(settings, queues, recordings);
    services.clock = [&clock] { return clock.now(); };
    services.makeAudioCapturer = [&capture] {
        auto made = std::make_unique<DrivenCapture>();
        capture = made.get();
        return made;
    };
    services.makeTranscriptionEngine = [&] {
        return std::make_unique<ReportingEngine>(models, gate, disk, options->blockAt, options->failAt);
    };
    services.makeTranscriptWriter = [&] {
        return std::make_unique<TranscriptWriter>(settings, queues, recordings);
    };
    services.rewriteTranscript = [&queues](const std::filesystem::path& path,
                                           const std::function<bool(TranscriptDocument&)>& change) {
        return queues.rewriteWithHeldLines(path, change);
    };
    services.rewriteTranscriptAfterRename = [&queues](const TranscriptRenameRewrite& rename) {
        rewriteTranscriptAfterRename(queues, rename);
    };
    if (options->signedIn) {
        services.makeTextCorrector = [backend] {
            return std::make_unique<TextCorrector>(
                backend, BackendAccount{.sessionToken = [] { return std::optional<std::string>("token"); },
                                        .recognitionPrompt = {},
                                        .correctionPrompt = {}});
        };
    }
    services.fillingStep = [holdAt = options->holdAt](std::string_view step) {
        report("filling " + std::string(step));
        if (step == holdAt) {
            Gate never;
            static_cast<void>(never.pass({}));
        }
    };
    if (labels) {
        services.makeSpeakerDiarizationService = [] {
            return std::make_unique<LiveSpeakerDiarizationService>();
        };
        services.makeOfflineDiarizationService = [] { return std::make_unique<ReportingOfflineService>(); };
    }
    AppState state(std::move(services), {.settings = settings,
                                         .eventBus = eventBus,
                                         .authManager = authManager,
                                         .userDictionary = userDictionary,
                                         .analytics = analytics});
    QObject::connect(&state, &AppState::transcriptLinesChanged,
                     [&] { report("lines " + std::to_string(state.transcriptLines().size())); });
    if (options->signedIn)
        authManager.setCurrentUser(
            SorabeniUser{.id = "u1", .email = "a@example.com", .name = "A", .pictureURL = {}});

    if (options->fill) {
        state.recoverUnfinishedRecordings();
        state.loadModel();
        return application.exec();
    }

    state.loadModel();
    waitFor([&] { return state.isModelLoaded() || state.modelLoadFailed(); });
    if (!state.isModelLoaded()) {
        std::fprintf(stderr, "the model did not load\n");
        return 1;
    }
    if (labels) {
        state.preloadSpeakerDiarization();
        waitFor([&] { return state.diarizationStatus() != DiarizationStatus::loading(); });
    }
    // Starts the capture, or resumes it; whether it runs.
    const auto run = [&](bool resume) {
        bool started = false;
        const auto done = [&] { started = true; };
        if (resume) {
            state.resumeCapture(done);
        } else {
            state.startCapture(done);
        }
        waitFor([&] { return started; });
        return state.isCapturing() && capture != nullptr;
    };
    clock.hold();
    if (!run(false)) {
        std::fprintf(stderr, "capture did not start\n");
        return 1;
    }
    const auto transcript = *state.transcriptWriter().filePath();
    disk->setTranscript(transcript);
    report("session " + sessionIdentifier(transcript));
    // After the transcript's writes queued before it: a kill there finds them on disk.
    const auto afterTheTranscriptsWrites = [&](std::string line) {
        queues.async(transcript, [line = std::move(line)] { report(line); });
    };
    QObject::connect(&state, &AppState::recordingSaved,
                     [&] { afterTheTranscriptsWrites("recording saved"); });

    const int64_t chunkFrames = 5 * kSpeechSampleRate;
    // Each chunk's audio as it is captured, then the chunk, cut once its five seconds have passed.
    const auto deliver = [&](int64_t from, int64_t to) {
        std::thread([&] {
            const std::vector<float> silence(chunkFrames, 0.0F);
            for (int64_t index = from; index < to; ++index) {
                const bool quiet = index < options->quietStart;
                const auto others = quiet ? silence : othersChunk(index, 5.0, options->oneVoice);
                const auto own = quiet || index == 2 ? silence : microphoneTone(chunkFrames);
                capture->record(others, AudioSource::system);
                capture->record(own, AudioSource::mic);
                const auto at = clock.advance(std::chrono::seconds(5));
                capture->cut(others, AudioSource::system, at);
                capture->cut(own, AudioSource::mic, at);
            }
            if (to == chunks && options->tail) {
                capture->record(othersChunk(chunks, 2.0, options->oneVoice), AudioSource::system);
                capture->record(microphoneTone(2 * kSpeechSampleRate), AudioSource::mic);
                clock.advance(std::chrono::seconds(2));
            }
        }).join();
    };
    const bool pauses = options->pauseAfter > 0 && options->pauseAfter < chunks;
    deliver(0, pauses ? options->pauseAfter : chunks);
    if (pauses) {
        state.pauseCapture();
        report("paused");
        clock.advance(std::chrono::seconds(options->pauseSeconds));
        if (!run(true)) {
            std::fprintf(stderr, "capture did not resume\n");
            return 1;
        }
        report("resumed");
        deliver(options->pauseAfter, chunks);
    }
    if (options->endPaused) {
        state.pauseCapture();
        report("paused");
        clock.advance(std::chrono::seconds(options->endPauseSeconds));
    }
    waitFor([&] { return state.pendingChunks() == 2 * chunks; });
    // Every point a test kills at comes after this: the recording holds all the audio handed on,
    // the tail included, and its record the pauses, however far behind the store's queue is on a
    // busy machine.
    state.recordingStorage().waitForQueuedWork();
    report("delivered");
    if (stop) {
        state.stopCapture({});
        report("stopped");
    }
    if (options->quit) {
        // As the window's quit at once does it.
        state.finishSessionsNow();
        state.stopCapture({});
        state.recordingStorage().waitForQueuedWork();
        afterTheTranscriptsWrites("quit");
    }
    gate->open();
    if (stop) {
        waitFor([&] { return !state.isFinishingSession(); });
        report("closed");
    }
    return application.exec();
}

} // namespace
} // namespace sorabeni

int main(int argc, char* argv[]) {
    return sorabeni::run(argc, argv);
}

// Qt is not built for ThreadSanitizer: only the instrumented code's accesses are checked, as in
// the test programs.
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
