// The Magpie engine's host-side work per audio frame: the local transformer and sampler drawing
// the codes of one frame at the model's real shapes (width 768, 8 codebooks of 2,024 codes), with
// and without classifier-free guidance. The counter "matmul_flops" is the multiply-adds of the
// frame's matrix products, so that the time can be set against the machine's product bound.
// The products are small (at most 10 rows), so they run on one BLAS thread: threaded BLAS spends
// more time handing such products out than computing them.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <vector>

#include "audio/tts/magpie/MagpieLocalSampler.hpp"
#include "audio/tts/magpie/MagpieMT19937.hpp"

namespace {

using namespace corvandeli;

constexpr int64_t kD = 256, kFfn = 1024, kPositions = 10, kDModel = 768, kCodebooks = 8, kCodes = 2024;

std::vector<float> randomValues(MagpieMT19937& mt, int64_t count, float scale) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& v : values) v = scale * static_cast<float>(mt.nextDouble() - 0.5);
    return values;
}

MagpieLocalSampler makeSampler() {
    MagpieMT19937 mt(1);
    MagpieLocalTransformerWeights w;
    w.inProjWeight = randomValues(mt, kD * kDModel, 0.1f);
    w.inProjBias = randomValues(mt, kD, 0.1f);
    w.posEmbedding = randomValues(mt, kPositions * kD, 1.0f);
    w.norm1Weight = std::vector<float>(kD, 1.0f);
    w.norm2Weight = std::vector<float>(kD, 1.0f);
    w.saQkvWeight = randomValues(mt, 3 * kD * kD, 0.1f);
    w.saOWeight = randomValues(mt, kD * kD, 0.1f);
    w.ffnConv1Weight = randomValues(mt, kFfn * kD, 0.1f);
    w.ffnConv2Weight = randomValues(mt, kD * kFfn, 0.05f);
    std::vector<std::vector<float>> embeddings;
    for (int64_t c = 0; c < kCodebooks; ++c) {
        w.outProjWeights.push_back(randomValues(mt, kCodes * kD, 0.5f));
        w.outProjBiases.push_back(randomValues(mt, kCodes, 1.0f));
        embeddings.push_back(randomValues(mt, kCodes * kDModel, 1.0f));
    }
    w.dModel = kDModel;
    w.numCodebooks = kCodebooks;
    w.numCodesPerCodebook = kCodes;
    return {MagpieLocalTransformer(std::move(w)), std::move(embeddings)};
}

// Multiply-adds of one frame's products: per codebook c (rows = c + 1) the forward pass, the
// logits, and the projection of the drawn code; the frame's first projection once.
double frameMultiplyAdds(int64_t passes) {
    double total = kD * kDModel;
    for (int64_t c = 0; c < kCodebooks; ++c) {
        const double rows = static_cast<double>(c + 1);
        const double forward =
            rows * kD * 3 * kD + 2 * rows * rows * kD + rows * kD * kD + 2 * rows * kD * kFfn;
        total += passes * (forward + kCodes * kD) + kD * kDModel;
    }
    return total;
}

void BM_MagpieLocalSamplerFrame(benchmark::State& state) {
    const bool guided = state.range(0) != 0;
    const auto sampler = makeSampler();
    MagpieMT19937 mt(2);
    const auto conditional = randomValues(mt, kDModel, 2.0f);
    const auto unconditional = randomValues(mt, kDModel, 2.0f);
    MagpieSynthesisOptions options;
    options.cfgScale = guided ? 2.5f : 1.0f;
    MagpieSamplerRng rng(3);
    openblas_set_num_threads(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler
                                     .sampleCodes(conditional,
                                                  std::optional<std::span<const float>>(unconditional), false,
                                                  options, rng)
                                     .data());
    }
    state.counters["matmul_flops"] =
        benchmark::Counter(2 * frameMultiplyAdds(guided ? 2 : 1) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MagpieLocalSamplerFrame)->Arg(0)->Arg(1)->ArgName("guided")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
