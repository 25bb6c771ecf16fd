// Memory the application's offline relabelling keeps after it ends: the service diarizes a
// recording of two tone voices taking turns (30 or 60 minutes) on the offline fixture models,
// and the counters give the process's resident size and the allocator's accounts before the pass
// (models prepared) and after it. One pass per process, so run one size at a time:
//
//   build/<dir>/bench/offline_diarization_memory_bench --benchmark_filter=/30
//   build/<dir>/bench/offline_diarization_memory_bench --benchmark_filter=/60
//
// Counters, in MB: rss_* the resident size; in_use_* the allocator's chunks in use (mmapped
// ones included); free_* what its arenas hold free; mmapped_* its mmapped chunks; recycled_* the
// storage the interpreter holds for reuse (counted in in_use_*). The model hub is a loopback port
// where nothing listens: the models are written in place.

#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/testing/TwoVoiceTones.hpp"
#include "audio/diarization/offline/OfflineDiarizerModels.hpp"
#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/ml/RecycledBuffers.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / kMegabyte;
}

void account(benchmark::State& state, const std::string& when) {
    const struct mallinfo2 info = ::mallinfo2();
    state.counters["rss_" + when] = residentMegabytes();
    state.counters["in_use_" + when] = static_cast<double>(info.uordblks + info.hblkhd) / kMegabyte;
    state.counters["free_" + when] = static_cast<double>(info.fordblks) / kMegabyte;
    state.counters["mmapped_" + when] = static_cast<double>(info.hblkhd) / kMegabyte;
    state.counters["recycled_" + when] = static_cast<double>(platform::ml::recycledBytesHeld()) / kMegabyte;
}

void BM_ResidentAfterRelabelling(benchmark::State& state) {
    const platform::testing::TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
    corvandeli::testing::writeOfflineDiarizerFixtureModels(
        corvandeli::OfflineDiarizerModels::defaultModelsDirectory() /
        corvandeli::folderName(corvandeli::Repo::diarizer));
    const auto file = folder.path() / "system.wav";
    {
        // Turns of 20 s, the two voices in alternation.
        std::vector<sorabeni::testing::ToneVoiceTurn> turns;
        for (int64_t i = 0; i < state.range(0) * 3; ++i)
            turns.push_back(
                {i % 2 == 0 ? sorabeni::testing::ToneVoice::low : sorabeni::testing::ToneVoice::high, 20.0});
        platform::system::writeFileAtomically(
            file, corvandeli::AudioWAV::data(sorabeni::testing::twoVoiceTones(turns, kSpeechSampleRate),
                                             kSpeechSampleRate));
    }
    ::malloc_trim(0);

    sorabeni::OfflineSpeakerDiarizationService service;
    service.preload();
    account(state, "before");
    // On a thread of its own that lives on past the pass, as the application's background task
    // runs it on a pool thread: that thread's allocator arena is counted too.
    std::promise<void> measured;
    std::promise<void> ran;
    std::thread worker;
    for (auto _ : state) {
        worker = std::thread([&] {
            benchmark::DoNotOptimize(service.diarize(file));
            ran.set_value();
            measured.get_future().wait();
        });
        ran.get_future().wait();
    }
    account(state, "after");
    measured.set_value();
    worker.join();
}
BENCHMARK(BM_ResidentAfterRelabelling)
    ->Arg(30)
    ->Arg(60)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
