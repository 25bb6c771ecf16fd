// Cost of one live speaker-label query late in a long meeting: the service scans every finalized
// segment of the session, and the repair pass asks once per line still without a label on every
// new line. The timeline is scripted: two speakers taking turns of `turnSeconds` for an hour.
//
//   taskset -c 6 build/release/bench/speaker_label_bench

#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/testing/ScriptedDiarizer.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using sorabeni::testing::ScriptedDiarizer;

void BM_LabelQueryAfterAnHour(benchmark::State& state) {
    const auto turnFrames = state.range(0);
    constexpr int64_t kHourFrames = 45'000; // of 80 ms
    sorabeni::testing::ScriptedDiarizers made;
    sorabeni::LiveSpeakerDiarizationService service(made.diarizers());
    service.start("相手");
    std::vector<ScriptedDiarizer::Segment> segments;
    for (int64_t start = 0; start < kHourFrames; start += turnFrames)
        segments.push_back(
            {.slot = (start / turnFrames) % 2, .startFrame = start, .endFrame = start + turnFrames});
    made.latest()->script(segments);
    service.addAudio(std::vector<float>(16'000, 0.1f), 16'000);
    service.drain();

    const std::optional<std::string> previous = "相手 A";
    for (auto _ : state) {
        benchmark::DoNotOptimize(service.dominantSpeakerLabel(previous, 3'592.5, 3'600.0));
    }
    state.counters["segments"] = static_cast<double>(segments.size());
    service.stop();
}
BENCHMARK(BM_LabelQueryAfterAnHour)->Arg(25)->Arg(125)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
