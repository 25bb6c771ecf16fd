/*
 * Writes a small streaming model whose speaker probabilities can be worked out by hand. Mel
 * features are averaged into one row per output frame, reduced to a low-band and a high-band unit,
 * delayed through a carried window, and turned into two opposing logits, a sigmoid and a mask.
 * State passes through the caller: each state input has an output of the same shape with "_new"
 * added to its name, to be fed back in the next step. The statements go to one builder in order,
 * each using names defined before it.
 */
#include "audio/testing/LSEENDFixtureModels.hpp"

#include "audio/testing/FixtureProgramText.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace corvandeli::testing {
namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

constexpr int64_t kChunk = 10;
constexpr int64_t kSpeakers = 2;
constexpr int64_t kMels = 23;
constexpr int64_t kContext = 7;
constexpr int64_t kSubsampling = 10;
constexpr int64_t kDelay = 4;
constexpr int64_t kUnits = 8;
constexpr int64_t kHeads = 2;
constexpr int64_t kHead = kUnits / kHeads;
constexpr int64_t kEncLayers = 1;
constexpr int64_t kDecLayers = 1;
constexpr int64_t kMaxNspks = 3;
constexpr int64_t kKernel = 3;
// Ten centres spaced 10 mel frames apart span 90 frames, plus 7 frames of context on each side and
// the last centre itself.
constexpr int64_t kFrames = (kChunk - 1) * kSubsampling + 2 * kContext + 1; // 105

} // namespace

// These numbers repeat the constants above by hand, so a change to one needs the same change in
// the other. The frame duration follows from them: 10 subsampled hops of 80 samples at 8000 Hz
// make 0.1 s.
std::string lseendFixtureConfig() {
    return R"({"chunk_size": 10, "frame_duration_seconds": 0.1, "max_speakers": 2, "sample_rate": 8000,
"max_nspks": 3, "hop_length": 80, "win_length": 200, "n_mels": 23, "context_size": 7, "subsampling": 10,
"conv_delay": 4, "n_units": 8, "n_heads": 2, "enc_n_layers": 1, "dec_n_layers": 1, "conv_kernel_size": 3})";
}

std::filesystem::path writeLSEENDFixtureModel(const std::filesystem::path& directory,
                                              const LSEENDFixtureOptions& options) {
    constexpr auto f32 = MLMultiArrayDataType::float32;
    // This one table declares both the state inputs and their "_new" outputs, which keeps their
    // shapes equal. Every entry needs a statement below that defines its "_new" value.
    const struct {
        const char* name;
        std::vector<int64_t> shape;
    } states[] = {
        {"enc_kv", {kEncLayers, 1, kHeads, kHead, kHead}},         {"enc_scale", {kEncLayers, 1}},
        {"enc_conv_cache", {kEncLayers, 1, kKernel, kUnits}},      {"cnn_window", {1, kUnits, 2 * kDelay}},
        {"dec_kv", {kDecLayers, kMaxNspks, kHeads, kHead, kHead}}, {"dec_scale", {kDecLayers, 1}},
    };

    ModelBuilder b;
    b.input({.name = "features", .dataType = f32, .shape = {1, kFrames, kMels}});
    for (const auto& s : states) b.input({.name = s.name, .dataType = f32, .shape = s.shape});
    b.input({.name = "valid_mask", .dataType = f32, .shape = {kChunk}});
    b.output({.name = "probs", .dataType = f32, .shape = {1, kChunk, kSpeakers}});
    for (const auto& s : states)
        b.output({.name = std::string(s.name) + "_new", .dataType = f32, .shape = s.shape});
    if (const auto config = options.config.value_or(lseendFixtureConfig()); !config.empty()) {
        b.metadata("config", config);
    }

    detail::ProgramText p(b);
    // One value per output frame: the mean of the ten mel frames around its centre.
    p.op("fp32", {1, kChunk * kSubsampling, kMels}, "core",
         "slice_by_index(begin = " + p.ints({0, 2, 0}) +
             ", end = " + p.ints({1, 2 + kChunk * kSubsampling, kMels}) + ", x = features)");
    p.op("fp32", {kChunk, kSubsampling, kMels}, "grouped",
         "reshape(shape = " + p.ints({kChunk, kSubsampling, kMels}) + ", x = core)");
    p.op("fp32", {kChunk, kMels}, "pooled",
         "reduce_mean(axes = " + p.ints({1}) + ", keep_dims = " + p.boolean(false) + ", x = grouped)");
    // Unit 0 is four times the low band, unit 1 four times the high band: the features are already
    // relative to their running mean, so a band well above its mean means a voice in it.
    std::vector<double> lowRow(kMels, 0.0), highRow(kMels, 0.0);
    // At 8 kHz with 23 bands, the low range holds bands 2 and 3, with a weight of 2 each, and the
    // high range holds bands 12 to 15, with a weight of 1 each.
    detail::setMean(lowRow, detail::melBandsBetween(8'000, kMels, 200, 450), 4.0);
    detail::setMean(highRow, detail::melBandsBetween(8'000, kMels, 1200, 1900), 4.0);
    // The weight is row-major, one row of kMels per unit, so unit 1 starts at offset kMels. Units
    // 2 to 7 keep zero weights and stay at 0.
    std::vector<double> embed(static_cast<size_t>(kUnits * kMels), 0.0);
    std::copy(lowRow.begin(), lowRow.end(), embed.begin());
    std::copy(highRow.begin(), highRow.end(), embed.begin() + kMels);
    b.constant("embed_weight", "fp32", {kUnits, kMels}, embed);
    // Only a band more than 2 (a hundredfold in energy) above its mean counts.
    std::vector<double> embedBias(static_cast<size_t>(kUnits), 0.0);
    // A band mean of 5 gives 4 * 5 - 8 = 12, while -5 gives -28, which the relu below turns into
    // 0.
    embedBias[0] = embedBias[1] = -8.0;
    b.constant("embed_bias", "fp32", {kUnits}, embedBias);
    p.op("fp32", {kChunk, kUnits}, "projected",
         "linear(bias = embed_bias, weight = embed_weight, x = pooled)");
    p.op("fp32", {kChunk, kUnits}, "embedded", "relu(x = projected)");
    p.op("fp32", {kUnits, kChunk}, "channels", "transpose(perm = " + p.ints({1, 0}) + ", x = embedded)");
    p.op("fp32", {1, kUnits, kChunk}, "batch", "expand_dims(axes = " + p.ints({0}) + ", x = channels)");
    // The delay line: the output of this step is the input of `kDelay` frames earlier.
    p.op("fp32", {1, kUnits, 2 * kDelay + kChunk}, "line",
         "concat(axis = " + p.int32(2) + ", interleave = " + p.boolean(false) +
             ", values = (cnn_window, batch))");
    // The line is 8 carried frames followed by the 10 new ones, so starting at 4 makes output
    // frame i read input frame i - 4. The first four outputs come from the second half of the
    // carried window.
    p.op("fp32", {1, kUnits, kChunk}, "delayed",
         "slice_by_index(begin = " + p.ints({0, 0, kDelay}) +
             ", end = " + p.ints({1, kUnits, kDelay + kChunk}) + ", x = line)");
    // The last 8 of the 18 frames are kept. Output 0 of the next step then reads this step's input
    // frame 6, so the delay runs on across the step boundary.
    p.op("fp32", {1, kUnits, 2 * kDelay}, "cnn_window_new",
         "slice_by_index(begin = " + p.ints({0, 0, kChunk}) +
             ", end = " + p.ints({1, kUnits, 2 * kDelay + kChunk}) + ", x = line)");
    p.op("fp32", {1, kChunk, kUnits}, "frames", "transpose(perm = " + p.ints({0, 2, 1}) + ", x = delayed)");
    std::vector<double> predWeight(static_cast<size_t>(kSpeakers * kUnits), 0.0);
    // Slot 0: low - high - 3; slot 1: high - low - 3.
    predWeight[0] = 1, predWeight[1] = -1;
    // Units of 12 and 0 give logits 9 and -15. Equal units, including both at 0, give -3 twice, a
    // probability of about 0.047, so two equally strong bands activate neither slot.
    predWeight[kUnits] = -1, predWeight[kUnits + 1] = 1;
    b.constant("pred_weight", "fp32", {kSpeakers, kUnits}, predWeight);
    b.constant("pred_bias", "fp32", {kSpeakers}, {-3, -3});
    p.op("fp32", {1, kChunk, kSpeakers}, "logits",
         "linear(bias = pred_bias, weight = pred_weight, x = frames)");
    p.op("fp32", {1, kChunk, kSpeakers}, "activity", "sigmoid(x = logits)");
    // The added last axis lets one mask value apply to both speakers of its frame; a mask of 0
    // forces their probabilities to exactly 0.
    p.op("fp32", {1, kChunk, 1}, "mask", "reshape(shape = " + p.ints({1, kChunk, 1}) + ", x = valid_mask)");
    p.op("fp32", {1, kChunk, kSpeakers}, "probs", "mul(x = activity, y = mask)");
    // Carried state: a step counter, the rest passed on.
    p.op("fp32", {kEncLayers, 1}, "enc_scale_new",
         "add(x = enc_scale, y = " + b.scalar("fp32", "0x1p+0") + ")");
    for (const char* name : {"enc_kv", "enc_conv_cache", "dec_kv", "dec_scale"}) {
        // The search result is dereferenced unchecked, so each name in this list must also be in
        // `states`. "cnn_window" and "enc_scale" are left out because their new values are
        // computed above.
        const auto& shape = std::find_if(std::begin(states), std::end(states), [&](const auto& s) {
                                return std::string(s.name) == name;
                            })->shape;
        p.op("fp32", shape, std::string(name) + "_new", "identity(x = " + std::string(name) + ")");
    }
    return b.write(directory / options.fileName);
}

} // namespace corvandeli::testing
