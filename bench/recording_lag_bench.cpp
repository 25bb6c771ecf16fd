// How long captured audio waits before it is in the recording's float files while recognition
// keeps the processor busy: what a kill at any moment of a meeting would lose of it.
//
// Two capture threads hand the recording store a block of 20 ms of each source every 20 ms, as
// the sound server's streams do, for kSeconds. Meanwhile `recognitions` threads each run the
// on-device engine on fixture models over five-second chunks without pause (0: an idle
// processor). A watcher woken by every write to the float files (inotify) notes how many frames
// each file holds; a block's lag is from the moment capture handed it on to the first note that
// the file holds it, that is, its write(2) returned (the page cache is what a kill leaves). The
// watcher competes for the processor too, so the figures are upper bounds.
//
//   build/release/bench/recording_lag_bench                  every core
//   taskset -c 0 build/release/bench/recording_lag_bench     one core, the sound server's too
//   SORABENI_PIN_CORES=0 build/release/bench/recording_lag_bench
//                                 the program on one core, the sound server and its player not
//   SORABENI_FIXTURE_SIZE=<size>  "tiny" (the default), "small", "medium" or "large-v3"
//   SORABENI_FIXTURE_DIR=<dir>    reuse the fixture written by an earlier run into <dir>/<size>
//
// Counters: worst_ms, p99_ms and mean_ms of the lag over every block of both sources; busy_cores,
// the processor time the program used over the run's wall time; machine_busy, the share of the
// whole machine's processor time that was busy (any program's) during the run.

#include "app/session/AudioCaptureBackend.hpp"
#include "app/session/LiveAudioCaptureManager.hpp"
#include "app/session/TranscriptionEngine.hpp"
#include "app/transcripts/RecordingStorage.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include "bench/TestSignals.hpp"
#include "bench/WhisperFixtureFolder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::audio::kSpeechSampleRate;

namespace {

using Clock = std::chrono::steady_clock;
using sorabeni::AudioSource;

constexpr int64_t kSeconds = 20;
constexpr int64_t kBlockFrames = kSpeechSampleRate / 50; // 20 ms
constexpr int64_t kBlocks = kSeconds * 50;
constexpr const char* kSessionId = "20250301_1400";

std::filesystem::path models;

// Plays the tone of BM_ServerToFile through the private sound server, from a thread made before
// the program pins itself: the player it starts is not pinned with it.
class Player {
public:
    Player() {
        thread_ = std::jthread([this](const std::stop_token& stop) {
            std::unique_lock lock(mutex_);
            while (changed_.wait(lock, stop, [&] { return asked_; })) {
                lock.unlock();
                const auto tone = sorabeni::bench::noiseAndTone(kSeconds * 48'000, 48'000.0, 440.0);
                const int status = daemon_.play("meeting", tone, 48'000, 1);
                lock.lock();
                asked_ = false;
                status_ = status;
                changed_.notify_all();
            }
        });
    }
    // Returns once the whole tone has played.
    void play() {
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !asked_; });
        if (status_ != 0) throw std::runtime_error("the player failed");
    }

private:
    platform::audio::testing::PulseCaptureTestDaemon daemon_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool asked_ = false;
    int status_ = 0;
    std::jthread thread_; // last: stops before the daemon goes
};

Player* player = nullptr;

void play() {
    player->play();
}

// The processors this process may run on.
int allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// The machine's processor time so far, busy and in all, in clock ticks (/proc/stat).
std::pair<double, double> machineTicks() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, wait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> wait >> irq >> softirq >> steal;
    const double busy = user + nice + system + irq + softirq + steal;
    return {busy, busy + idle + wait};
}

double processorSeconds() {
    timespec time{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Recognition without pause on `count` threads, each with an engine of its own, until destroyed.
class Recognition {
public:
    explicit Recognition(int count) {
        for (int i = 0; i < count; ++i) {
            auto engine = std::make_unique<sorabeni::TranscriptionEngine>(
                [](velonskrit::VelonskritConfig config, std::stop_token stop) {
                    config.modelFolder = models.string();
                    config.load = false;
                    return sorabeni::TranscriptionEngine::makeVelonskritPipeline(config, std::move(stop));
                });
            engine->loadModel("openai_whisper-tiny", {});
            engines_.push_back(std::move(engine));
        }
        for (auto& engine : engines_) {
            threads_.emplace_back([this, engine = engine.get()](const std::stop_token& stop) {
                while (!stop.stop_requested()) {
                    static_cast<void>(engine->transcribe(chunk_, "ja", stop));
                    ++chunks_;
                }
            });
        }
    }
    ~Recognition() {
        for (auto& thread : threads_) thread.request_stop();
        threads_.clear();
    }
    Recognition(const Recognition&) = delete;
    Recognition& operator=(const Recognition&) = delete;

    [[nodiscard]] int64_t chunks() const { return chunks_; }

private:
    const std::vector<float> chunk_ = sorabeni::bench::noiseAndTone(80'000, kSpeechSampleRate, 330.0);
    std::vector<std::unique_ptr<sorabeni::TranscriptionEngine>> engines_;
    std::atomic<int64_t> chunks_ = 0;
    std::vector<std::jthread> threads_; // last: they stop before the engines go
};

// When each float file was seen to hold how many bytes.
struct Seen {
    Clock::time_point at;
    std::array<int64_t, 2> bytes;
};

// Notes the sizes of `files` at every write to them, until stopped.
class Watcher {
public:
    explicit Watcher(const std::array<std::filesystem::path, 2>& files) : files_(files) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
        for (const auto& file : files_)
            if (::inotify_add_watch(fd_, file.c_str(), IN_MODIFY) < 0)
                throw std::runtime_error("inotify_add_watch failed for " + file.string());
        note();
        thread_ = std::jthread([this](const std::stop_token& stop) {
            std::array<char, 64 * 1024> events{};
            while (!stop.stop_requested()) {
                pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
                if (::poll(&ready, 1, 50) <= 0) continue;
                while (::read(fd_, events.data(), events.size()) > 0) {
                }
                note();
            }
        });
    }
    ~Watcher() {
        thread_ = {};
        ::close(fd_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    std::vector<Seen> stop() {
        thread_ = {};
        note();
        return seen_;
    }

private:
    void note() {
        Seen now{.at = Clock::now(), .bytes = {}};
        for (std::size_t i = 0; i < files_.size(); ++i) {
            struct stat status {};
            now.bytes[i] = ::stat(files_[i].c_str(), &status) == 0 ? status.st_size : 0;
        }
        seen_.push_back(now);
    }

    std::array<std::filesystem::path, 2> files_;
    int fd_ = -1;
    std::vector<Seen> seen_; // the watcher thread's until it is joined
    std::jthread thread_;
};

// Finishes the session and waits until its tracks are converted.
void finish(sorabeni::RecordingStorage& storage) {
    std::promise<void> finished;
    storage.finishSession([&](const sorabeni::RecordingStorage::FinishResult&) { finished.set_value(); });
    finished.get_future().wait();
}

// The run's time is its worst lag; the counters give the worst, the 99th percentile and the mean.
void reportLags(benchmark::State& state, std::vector<double> lags) {
    std::sort(lags.begin(), lags.end());
    double total = 0;
    for (const double lag : lags) total += lag;
    state.SetIterationTime(lags.back() / 1000.0);
    state.counters["worst_ms"] = lags.back();
    state.counters["p99_ms"] = lags[lags.size() * 99 / 100];
    state.counters["mean_ms"] = total / static_cast<double>(lags.size());
}

// A session of the recording store in a folder of its own, its two float files just created.
struct Recording {
    platform::testing::TemporaryFolder root{"recording-lag-bench"};
    sorabeni::RecordingStorage storage{root.path()};
    std::array<std::filesystem::path, 2> files;
    std::array<int64_t, 2> header{}; // the files' sizes as created: what follows is audio

    Recording() {
        storage.startSession(kSessionId, std::chrono::system_clock::now(), std::nullopt);
        const auto folder = root.path() / kSessionId;
        files = {folder / "mic.caf", folder / "system.caf"};
        for (std::size_t i = 0; i < 2; ++i)
            header[i] = static_cast<int64_t>(std::filesystem::file_size(files[i]));
    }
};

void BM_CaptureToFile(benchmark::State& state) {
    const int recognitions = static_cast<int>(state.range(0));
    std::vector<double> lags;
    double busyCores = 0;
    double machineBusy = 0;
    int64_t chunks = 0;
    for (auto _ : state) {
        Recording recording;
        auto& [root, storage, files, header] = recording;
        Recognition recognition(recognitions);
        Watcher watcher(files);

        const double processorBefore = processorSeconds();
        const auto machineBefore = machineTicks();
        const auto start = Clock::now();
        std::array<std::vector<Clock::time_point>, 2> handedOn;
        {
            std::vector<std::jthread> capture;
            for (std::size_t i = 0; i < 2; ++i) {
                capture.emplace_back([&, i] {
                    const auto block = sorabeni::bench::noiseAndTone(kBlockFrames, kSpeechSampleRate,
                                                                     i == 0 ? 220.0 : 440.0);
                    auto& times = handedOn[i];
                    times.reserve(kBlocks);
                    for (int64_t n = 0; n < kBlocks; ++n) {
                        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (n + 1)));
                        times.push_back(Clock::now());
                        storage.appendSamples(block, i == 0 ? AudioSource::mic : AudioSource::system);
                    }
                });
            }
        }
        // Whatever is still queued is written before the session's finish.
        finish(storage);
        const auto seen = watcher.stop();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        busyCores = (processorSeconds() - processorBefore) / wall;
        const auto machineAfter = machineTicks();
        machineBusy =
            (machineAfter.first - machineBefore.first) / (machineAfter.second - machineBefore.second);
        chunks = recognition.chunks();

        for (std::size_t i = 0; i < 2; ++i) {
            auto note = seen.begin();
            for (int64_t n = 0; n < kBlocks; ++n) {
                const int64_t bytes =
                    header[i] + (n + 1) * kBlockFrames * static_cast<int64_t>(sizeof(float));
                while (note != seen.end() && note->bytes[i] < bytes) ++note;
                if (note == seen.end()) {
                    state.SkipWithError("a block never reached its file");
                    return;
                }
                const auto& handed = handedOn[i][static_cast<std::size_t>(n)];
                lags.push_back(
                    std::max(0.0, std::chrono::duration<double, std::milli>(note->at - handed).count()));
            }
        }
    }
    reportLags(state, std::move(lags));
    state.counters["busy_cores"] = busyCores;
    state.counters["machine_busy"] = machineBusy;
    state.counters["allowed_cores"] = allowedCores();
    state.counters["chunks"] = static_cast<double>(chunks);
}

// Through the sound server, as in a meeting: a private server (started before the program pins
// itself, so it and its player keep every core) plays kSeconds of tone into its output, the
// session's capture records it and hands it to the store. The lag of the tone's n-th frame is
// from when it must have played (the tone's first frame in the file, then the sample rate) to
// when the file held it. zeros_ms counts the silence inside the tone in the file: audio the
// capture never delivered.
void BM_ServerToFile(benchmark::State& state) {
    const int recognitions = static_cast<int>(state.range(0));
    std::vector<double> lags;
    double busyCores = 0;
    double zeros = 0;
    for (auto _ : state) {
        Recording recording;
        auto& [root, storage, files, header] = recording;
        Recognition recognition(recognitions);
        sorabeni::LiveAudioCaptureManager capture(sorabeni::makeSoundServerCaptureBackend());
        capture.setMicEnabled(false);
        capture.start({}, [&](const std::vector<float>& samples, AudioSource source) {
            storage.appendSamples(samples, source);
        });
        Watcher watcher(files);
        const double processorBefore = processorSeconds();
        const auto start = Clock::now();
        play();
        capture.stop();
        finish(storage);
        const auto seen = watcher.stop();
        busyCores = (processorSeconds() - processorBefore) /
                    std::chrono::duration<double>(Clock::now() - start).count();
        // The track as the finish left it: where the tone begins and ends, and the silence inside.
        const auto track = platform::audio::decodeAudioFile(root.path() / kSessionId / "system.m4a").samples;
        const auto loud = [](float s) { return std::fabs(s) > 0.01F; };
        const auto first = std::find_if(track.begin(), track.end(), loud);
        const auto last = std::find_if(track.rbegin(), track.rend(), loud).base();
        if (first == track.end()) {
            state.SkipWithError("no tone was recorded");
            return;
        }
        int64_t quiet = 0, run = 0;
        for (auto sample = first; sample != last; ++sample) {
            run = loud(*sample) ? 0 : run + 1;
            if (run == 160)
                quiet += 160; // 10 ms of silence or more counts
            else if (run > 160)
                ++quiet;
        }
        zeros = 1000.0 * static_cast<double>(quiet) / kSpeechSampleRate;
        const auto firstFrame = static_cast<int64_t>(first - track.begin());
        const auto toneFrames = static_cast<int64_t>(last - first);
        // When the file first held the tone's first frame; then one frame every 1/16000 s.
        const auto firstSeen = std::find_if(seen.begin(), seen.end(), [&](const Seen& note) {
            return (note.bytes[1] - header[1]) / 4 > firstFrame;
        });
        for (auto note = firstSeen; note != seen.end(); ++note) {
            const int64_t held = std::min((note->bytes[1] - header[1]) / 4 - firstFrame, toneFrames);
            if (held >= toneFrames) break;
            const double played = std::chrono::duration<double>(note->at - firstSeen->at).count();
            lags.push_back(std::max(0.0, 1000.0 * (played - static_cast<double>(held) / kSpeechSampleRate)));
        }
    }
    if (lags.empty()) {
        state.SkipWithError("the file was never seen growing");
        return;
    }
    reportLags(state, std::move(lags));
    state.counters["zeros_ms"] = zeros;
    state.counters["busy_cores"] = busyCores;
    state.counters["allowed_cores"] = allowedCores();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<platform::testing::TemporaryFolder> fixtureFolder;
    models = sorabeni::bench::whisperFixtureFolder(
        sorabeni::bench::fixtureSize(sorabeni::tools::FixtureSize::tiny), fixtureFolder);
    Player playing;
    player = &playing;
    if (const char* pinned = std::getenv("SORABENI_PIN_CORES")) {
        // This thread and every one it starts from now on; the sound server and its player stay.
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const char* at = pinned; *at != 0;) {
            char* end = nullptr;
            const long core = std::strtol(at, &end, 10);
            if (end == at) throw std::runtime_error("SORABENI_PIN_CORES: cores separated by commas");
            CPU_SET(static_cast<int>(core), &set);
            at = *end == ',' ? end + 1 : end;
        }
        if (sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity failed");
    }
    const int cores = allowedCores();
    // Idle; one recognition, as a session runs it (its products spread over every core); one per
    // core; two per core, as a slow model and the speaker labels on a busy machine.
    const std::set<int> loads{0, 1, cores, 2 * cores};
    using Benchmark = void (*)(benchmark::State&);
    const std::pair<const char*, Benchmark> benchmarks[] = {{"capture_to_file", BM_CaptureToFile},
                                                            {"server_to_file", BM_ServerToFile}};
    for (const auto& [name, run] : benchmarks) {
        auto* registered = benchmark::RegisterBenchmark(name, run);
        for (const int load : loads) registered->Arg(load);
        registered->ArgName("recognitions")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
