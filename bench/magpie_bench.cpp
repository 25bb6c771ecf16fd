// The Magpie engine's host-side work per audio frame: the local transformer and sampler drawing
// the codes of one frame at the model's real shapes (width 768, 8 codebooks of 2,024 codes), with
// and without classifier-free guidance. The counter "matmul_flops" is the multiply-adds of the
// frame's matrix products, so that the time can be set against the machine's product bound.
// The products are small (at most 10 rows), so they run on one BLAS thread: threaded BLAS spends
// more time handing such products out than computing them.
//
// BM_MagpieFrameProductsBound runs only the matrix products of one unguided frame, at the same
// shapes and through the same calls: the bound the sampler's frame time is set against.
//
// BM_MagpieHostLoopPerSecondOfAudio runs the synthesizer's per-frame host work for one second of
// audio (22 frames of 1,024 samples at 22,050 Hz): the mean code embedding, the decoder-step call
// with its key-value cache inputs, output backings and buffer swap, the hidden state's conversion,
// and the sampler. The decoder itself is a stand-in that only writes a fixed hidden state into
// its backing, so the time is the host's alone.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <vector>

#include "audio/tts/magpie/MagpieKvCache.hpp"
#include "audio/tts/magpie/MagpieLocalSampler.hpp"
#include "audio/tts/magpie/MagpieMT19937.hpp"
#include "audio/tts/magpie/MagpieSynthesizer.hpp"
#include "platform/dsp/Matrix.hpp"
#include "platform/ml/MLModel.hpp"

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

// Multiply-adds of one frame's products: per codebook c one new row (its query, key and value,
// attention over the c + 1 rows so far, output projection, feed-forward block) and the logits, per
// pass; the frame's first projection and each drawn code's projection once.
double frameMultiplyAdds(int64_t passes) {
    double total = kD * kDModel;
    for (int64_t c = 0; c < kCodebooks; ++c) {
        const double rows = static_cast<double>(c + 1);
        const double row = kD * 3 * kD + 2 * rows * kD + kD * kD + 2 * kD * kFfn;
        total += passes * (row + kCodes * kD) + kD * kDModel;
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

void BM_MagpieFrameProductsBound(benchmark::State& state) {
    namespace dsp = platform::dsp;
    MagpieMT19937 mt(4);
    const auto qkv = randomValues(mt, 3 * kD * kD, 0.1f);
    const auto o = randomValues(mt, kD * kD, 0.1f);
    const auto ffn1 = randomValues(mt, kFfn * kD, 0.1f);
    const auto ffn2 = randomValues(mt, kD * kFfn, 0.1f);
    const auto inProj = randomValues(mt, kD * kDModel, 0.1f);
    std::vector<std::vector<float>> outProj;
    for (int64_t c = 0; c < kCodebooks; ++c) outProj.push_back(randomValues(mt, kCodes * kD, 0.5f));
    const auto x = randomValues(mt, kDModel, 1.0f);
    const auto keys = randomValues(mt, kPositions * kD, 1.0f);
    std::vector<float> row(kD), wide(3 * kD), hidden(kFfn), logits(kCodes), scores(kPositions);
    openblas_set_num_threads(1);
    for (auto _ : state) {
        dsp::multiplyMatrices(inProj, x, row, kD, kDModel, 1);
        for (int64_t c = 0; c < kCodebooks; ++c) {
            const int64_t rows = c + 1;
            const auto k = std::span<const float>(keys).first(static_cast<std::size_t>(rows * kD));
            const auto w = std::span<float>(scores).first(static_cast<std::size_t>(rows));
            dsp::multiplyMatrices(qkv, row, wide, 3 * kD, kD, 1);
            dsp::multiplyMatrices(k, row, w, rows, kD, 1);
            dsp::multiplyMatrices(w, dsp::Transpose::no, k, dsp::Transpose::no, row, 1, rows, kD);
            dsp::multiplyMatrices(o, std::span<const float>(wide).first(kD), row, kD, kD, 1);
            dsp::multiplyMatrices(ffn1, row, hidden, kFfn, kD, 1);
            dsp::multiplyMatrices(ffn2, hidden, row, kD, kFfn, 1);
            dsp::multiplyMatrices(outProj[static_cast<std::size_t>(c)], row, logits, kCodes, kD, 1);
            dsp::multiplyMatrices(inProj, x, row, kD, kDModel, 1);
            benchmark::DoNotOptimize(logits.data());
        }
    }
    state.counters["matmul_flops"] = benchmark::Counter(
        2 * frameMultiplyAdds(1) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MagpieFrameProductsBound)->Unit(benchmark::kMicrosecond);

// Writes a fixed hidden state into the "input" backing and hands the backings back as outputs.
class StandInDecoder final : public platform::ml::MLModel {
public:
    explicit StandInDecoder(std::vector<float> hidden) : hidden_(std::move(hidden)) {}
    [[nodiscard]] const platform::ml::MLModelDescription& modelDescription() const noexcept override {
        return description_;
    }
    [[nodiscard]] const platform::ml::MLModelConfiguration& configuration() const noexcept override {
        return configuration_;
    }
    [[nodiscard]] platform::ml::MLDictionaryFeatureProvider
    prediction(const platform::ml::MLFeatureProvider&, const platform::ml::MLPredictionOptions& options,
               std::stop_token) const override {
        platform::ml::MLDictionaryFeatureProvider outputs;
        for (const auto& [name, backing] : options.outputBackings) {
            if (name == "input") {
                auto* target = backing.data<platform::ml::Float16>();
                for (std::size_t i = 0; i < hidden_.size(); ++i)
                    target[i] = platform::ml::Float16(hidden_[i]);
            }
            outputs.set(name, platform::ml::MLFeatureValue(backing));
        }
        return outputs;
    }

private:
    std::vector<float> hidden_;
    platform::ml::MLModelDescription description_;
    platform::ml::MLModelConfiguration configuration_;
};

void BM_MagpieHostLoopPerSecondOfAudio(benchmark::State& state) {
    namespace ml = platform::ml;
    const bool guided = state.range(0) != 0;
    constexpr int64_t kFramesPerSecond = 22; // 22,050 / 1,024 = 21.5
    MagpieMT19937 mt(5);
    const auto sampler = makeSampler();
    std::vector<std::vector<float>> embeddings;
    for (int64_t c = 0; c < kCodebooks; ++c) embeddings.push_back(randomValues(mt, kCodes * kDModel, 1.0f));
    const StandInDecoder decoder(randomValues(mt, kDModel, 2.0f));
    const MagpieSynthesizer synthesizer(nullptr, nullptr);
    // The cache tensors are the decoder's business; one position keeps them out of the figure.
    MagpieKvCache cache(12, 1, 1, 1);
    MagpieKvCache unconditionalCache(12, 1, 1, 1);
    ml::MLMultiArray audioEmbedding({1, 1, kDModel}, ml::MLMultiArrayDataType::float32);
    ml::MLMultiArray hidden({1, 1, kDModel}, ml::MLMultiArrayDataType::float16);
    ml::MLMultiArray unconditionalHidden({1, 1, kDModel}, ml::MLMultiArrayDataType::float16);
    ml::MLMultiArray encoderOutput({1, 256, kDModel}, ml::MLMultiArrayDataType::float32);
    ml::MLMultiArray encoderMask({1, 256}, ml::MLMultiArrayDataType::float32);
    MagpieSynthesisOptions options;
    options.cfgScale = guided ? 2.5f : 1.0f;
    MagpieSamplerRng rng(3);
    openblas_set_num_threads(1);
    std::vector<int32_t> codes(kCodebooks, 2016);
    const std::span<float> embedding(audioEmbedding.data<float>(), kDModel);
    for (auto _ : state) {
        for (int64_t t = 0; t < kFramesPerSecond; ++t) {
            MagpieSynthesizer::fillAudioEmbedding(embedding, kDModel, codes, embeddings);
            const auto conditional = synthesizer.decoderStep(audioEmbedding, encoderOutput, encoderMask,
                                                             cache, hidden, kDModel, decoder);
            std::optional<std::vector<float>> unconditional;
            if (guided)
                unconditional =
                    synthesizer.decoderStep(audioEmbedding, encoderOutput, encoderMask, unconditionalCache,
                                            unconditionalHidden, kDModel, decoder);
            std::optional<std::span<const float>> other;
            if (unconditional) other = std::span<const float>(*unconditional);
            codes = sampler.sampleCodes(conditional, other, true, options, rng);
            benchmark::DoNotOptimize(codes.data());
        }
    }
    state.counters["audio_seconds"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MagpieHostLoopPerSecondOfAudio)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("guided")
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
