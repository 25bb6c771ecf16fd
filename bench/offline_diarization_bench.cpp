// Offline diarization over one hour of audio. The clustering stages run on the embeddings such an
// hour yields (1800 windows at a 2 s hop, two local speakers each: 3600 embeddings of four
// speakers, with noise); the whole pass runs the manager over an hour built from a two-voice
// recording with the fixture models.
//
//   taskset -c 6-7 build/release/bench/offline_diarization_bench

#include "audio/diarization/offline/AHCClustering.hpp"
#include "audio/diarization/offline/OfflineClusterAssignment.hpp"
#include "audio/diarization/offline/OfflineDiarizerManager.hpp"
#include "audio/diarization/offline/VBxClustering.hpp"
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "audio/testing/TwoVoiceRecording.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>

using platform::audio::kSpeechSampleRate;

namespace {

using namespace corvandeli;

// Has to stay even, because consecutive embeddings are paired into chunks: embedding 3599 falls in
// chunk 1799, the last of the 1800.
constexpr int64_t kHourEmbeddings = 3600;

// The three vectors run in parallel: index i stands for the same embedding in embeddings, rhos and
// timed, so they must be filled and reordered together.
struct HourOfEmbeddings {
    std::vector<std::vector<double>> embeddings; // 256 values
    std::vector<std::vector<double>> rhos;       // 128 values
    std::vector<TimedEmbedding> timed;
    SegmentationOutput segmentation;
};

// Built on the first call and shared read-only afterwards. The benchmarks call it ahead of their
// timed loops, so the construction is not measured, and the fixed seed gives them the same input
// from run to run.
const HourOfEmbeddings& hourOfEmbeddings() {
    static const HourOfEmbeddings hour = [] {
        HourOfEmbeddings h;
        std::mt19937 random(5);
        std::normal_distribution<double> normal;
        std::vector<std::vector<double>> speakers(4, std::vector<double>(256));
        for (auto& s : speakers)
            for (auto& v : s) v = normal(random);
        std::vector<std::vector<double>> projection(128, std::vector<double>(256));
        // 16 is the square root of 256, so a projected value, a sum of 256 products, keeps about
        // the same variance as a single embedding value.
        for (auto& row : projection)
            for (auto& v : row) v = normal(random) / 16.0;
        h.segmentation.numChunks = kHourEmbeddings / 2;
        // Three speakers are declared per chunk, but the embeddings below use only indices 0 and
        // 1, so index 2 has no embedding in any chunk.
        h.segmentation.numSpeakers = 3;
        for (int64_t i = 0; i < kHourEmbeddings; ++i) {
            // The speaker changes every seven embeddings, and seven is odd, so some chunks hold
            // two voices: chunk 0 has embeddings 0 and 1, both of speaker 0, while chunk 3 has
            // embedding 6 of speaker 0 and embedding 7 of speaker 1.
            const auto& speaker = speakers[static_cast<std::size_t>((i / 7) % 4)];
            std::vector<double> e(256);
            // With unit variance for the voice and 0.36 for the noise, two embeddings of one
            // speaker have a cosine similarity near 1 / 1.36, about 0.74, and those of different
            // speakers one near 0.
            for (std::size_t j = 0; j < 256; ++j) e[j] = speaker[j] + 0.6 * normal(random);
            std::vector<double> rho(128, 0.0);
            for (std::size_t r = 0; r < 128; ++r)
                for (std::size_t j = 0; j < 256; ++j) rho[r] += projection[r][j] * e[j];
            TimedEmbedding t;
            t.chunkIndex = i / 2;
            t.speakerIndex = i % 2;
            t.embedding256.assign(e.begin(), e.end());
            t.rho128 = rho;
            // The moves come last because t is filled from e and rho above.
            h.embeddings.push_back(std::move(e));
            h.rhos.push_back(std::move(rho));
            h.timed.push_back(std::move(t));
        }
        return h;
    }();
    return hour;
}

void BM_AgglomerativeClustering(benchmark::State& state) {
    const auto& hour = hourOfEmbeddings();
    for (auto _ : state) benchmark::DoNotOptimize(AHCClustering().cluster(hour.embeddings, 0.6));
}
BENCHMARK(BM_AgglomerativeClustering)->Unit(benchmark::kMillisecond);

void BM_VBxClustering(benchmark::State& state) {
    const auto& hour = hourOfEmbeddings();
    const auto labels = AHCClustering().cluster(hour.embeddings, 0.6);
    // The highest label plus one equals the number of clusters as long as the labels count up from
    // 0 without gaps.
    state.counters["ahc_clusters"] = static_cast<double>(*std::max_element(labels.begin(), labels.end()) + 1);
    const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(128, 1.0));
    for (auto _ : state)
        benchmark::DoNotOptimize(vbx.cluster(hour.rhos, hour.embeddings, labels, std::nullopt));
}
BENCHMARK(BM_VBxClustering)->Unit(benchmark::kMillisecond);

void BM_ClusterAssignment(benchmark::State& state) {
    const auto& hour = hourOfEmbeddings();
    const auto labels = AHCClustering().cluster(hour.embeddings, 0.6);
    // Both clusterings run once here as setup, so the loop times only the steps that follow them.
    const auto vbx =
        VBxClustering(OfflineDiarizerConfig{}, std::vector<double>(128, 1.0)).cluster(hour.rhos, labels);
    for (auto _ : state) {
        // The result is computed for its cost alone: the calls below take all the embeddings,
        // which are finite in this fixture.
        const auto kept = finiteEmbeddingIndices(hour.timed);
        const auto centroids = selectCentroids(hour.embeddings, vbx, labels);
        const auto assignments = assignToCentroids(hour.embeddings, centroids);
        benchmark::DoNotOptimize(
            buildChunkAssignments(hour.segmentation, hour.timed, assignments, std::ssize(centroids)));
        benchmark::DoNotOptimize(kept);
    }
}
BENCHMARK(BM_ClusterAssignment)->Unit(benchmark::kMillisecond);

void BM_WholePassOneHour(benchmark::State& state) {
    platform::testing::TemporaryFolder folder;
    testing::writeOfflineDiarizerFixtureModels(folder.path() / "speaker-diarization");
    const auto recording = testing::writeTwoVoiceRecording(folder.path() / "audio", 12);
    const auto raw = folder.path() / "turns.raw";
    // The raw output has no header, just 32-bit floats, so its bytes can be copied directly into a
    // float vector.
    if (std::system(
            ("sox '" + recording.file.string() + "' -t raw -e floating-point -b 32 '" + raw.string() + "'")
                .c_str()) != 0) {
        state.SkipWithError("sox failed");
        return;
    }
    const std::string bytes = platform::system::readFile(raw);
    std::vector<float> once(bytes.size() / sizeof(float));
    std::memcpy(once.data(), bytes.data(), once.size() * sizeof(float));
    std::vector<float> hour;
    // The room for one extra recording covers the overshoot of the last insert, so the vector does
    // not reallocate while it grows.
    hour.reserve(3600 * kSpeechSampleRate + once.size());
    while (std::ssize(hour) < 3600 * kSpeechSampleRate) hour.insert(hour.end(), once.begin(), once.end());
    // Cuts the overshoot, leaving exactly 3600 seconds, which is 57,600,000 samples at 16 kHz.
    hour.resize(3600 * kSpeechSampleRate);

    OfflineDiarizerModels models;
    const auto load = [&](const char* name) {
        return platform::ml::MLModel::load(folder.path() / "speaker-diarization" / name);
    };
    models.segmentationModel = load("Segmentation.mlmodelc");
    models.fbankModel = load("FBank.mlmodelc");
    models.embeddingModel = load("Embedding.mlmodelc");
    models.pldaRhoModel = load("PldaRho.mlmodelc");
    models.pldaPsi = OfflineDiarizerModels::loadPldaPsi(folder.path() / "speaker-diarization");
    OfflineDiarizerManager manager;
    manager.initializeModels(models);
    for (auto _ : state) {
        const auto result = manager.processSamples(hour);
        // The counters are assigned, not added up, so with more iterations they would show the
        // last pass only.
        state.counters["segments"] = static_cast<double>(result.segments.size());
        state.counters["segmentation_s"] = result.timings->segmentationSeconds();
        state.counters["embedding_s"] = result.timings->embeddingExtractionSeconds();
        state.counters["clustering_s"] = result.timings->speakerClusteringSeconds();
    }
}
// Wall-clock time also covers work done on other threads, which the CPU time of the benchmark's
// own thread would miss.
BENCHMARK(BM_WholePassOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
