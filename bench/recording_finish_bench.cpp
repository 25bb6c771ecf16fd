// The end of an hour-long meeting's recording: the finish of its two float tracks (both
// converted to AAC, then the meta), and the offline diarizer's decoding of the system track back
// into samples, which comes before its first checkpoint. Both run on their own threads while the
// program ends or waits, so their length says what a quit may wait for.

#include <benchmark/benchmark.h>

#include "app/transcripts/RecordingStorage.hpp"
#include "audio/foundation/audio/AudioSampleSource.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include "bench/TestSignals.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <vector>

using platform::audio::kSpeechSampleRate;
using sorabeni::bench::noiseAndTone;

namespace {

constexpr int64_t kMinutes = 60;

// An hour recorded in one session of "root", both tracks, block by block as capture hands them on.
void recordHour(sorabeni::RecordingStorage& storage) {
    const auto mic = noiseAndTone(kSpeechSampleRate, kSpeechSampleRate, 220.0);
    const auto system = noiseAndTone(kSpeechSampleRate, kSpeechSampleRate, 440.0);
    storage.startSession("20250301_1400", std::chrono::system_clock::now(), std::nullopt);
    for (int64_t second = 0; second < kMinutes * 60; ++second) {
        storage.appendSamples(mic, sorabeni::AudioSource::mic);
        storage.appendSamples(system, sorabeni::AudioSource::system);
    }
}

void BM_FinishHourOfTwoTracks(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const platform::testing::TemporaryFolder root("recording-bench");
        sorabeni::RecordingStorage storage(root.path());
        recordHour(storage);
        std::promise<void> finished;
        state.ResumeTiming();
        storage.finishSession([&](const sorabeni::RecordingStorage::FinishResult& result) {
            if (result.error) state.SkipWithError(result.error->what());
            finished.set_value();
        });
        finished.get_future().wait();
    }
}
BENCHMARK(BM_FinishHourOfTwoTracks)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_DecodeHourForOfflineDiarization(benchmark::State& state) {
    const platform::testing::TemporaryFolder root("recording-bench");
    {
        sorabeni::RecordingStorage storage(root.path());
        recordHour(storage);
        storage.finishSession();
    }
    const auto track = root.path() / "20250301_1400" / "system.m4a";
    const corvandeli::AudioSourceFactory factory;
    for (auto _ : state) {
        auto made = factory.makeDiskBackedSource(track, kSpeechSampleRate);
        benchmark::DoNotOptimize(made.source.sampleCount());
    }
}
BENCHMARK(BM_DecodeHourForOfflineDiarization)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
