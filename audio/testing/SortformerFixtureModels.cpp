/*
 * Writes a speaker model as program text with hand-set weights. Mel frames are pooled into
 * embeddings, which are joined with the cache and FIFO inputs into one table; its valid rows are
 * then packed to the front and turned into speaker probabilities. The statements refer to each
 * other by name, so a statement has to follow the ones whose results it reads.
 */
#include "audio/testing/SortformerFixtureModels.hpp"

#include "audio/testing/FixtureProgramText.hpp"

#include "platform/audio/SampleRate.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace corvandeli::testing {
namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

constexpr int64_t kMelBands = 128;
constexpr int64_t kChunkFrames = 112; // (6 + 1 + 7) x 8 mel frames
constexpr int64_t kSubsampling = 8;
constexpr int64_t kEncoderFrames = kChunkFrames / kSubsampling;
constexpr int64_t kDims = 512;
constexpr int64_t kCacheFrames = 188;
constexpr int64_t kFifoFrames = 40;
// 188 + 40 + 14 = 242 rows, the size of the table and of the predictions, however few rows are
// valid.
constexpr int64_t kRows = kCacheFrames + kFifoFrames + kEncoderFrames;
constexpr int64_t kSpeakers = 4;

} // namespace

std::filesystem::path writeSortformerFixtureModel(const std::filesystem::path& directory,
                                                  const SortformerFixtureOptions& options) {
    const std::string suffix = options.outputNamesWithOutSuffix ? "_out" : "";
    const std::string predsName = "speaker_preds" + suffix;
    const std::string embsName = "chunk_pre_encoder_embs" + suffix;
    const std::string lengthsName = "chunk_pre_encoder_lengths" + suffix;
    constexpr auto f32 = MLMultiArrayDataType::float32;
    constexpr auto i32 = MLMultiArrayDataType::int32;

    ModelBuilder b;
    b.input({.name = "chunk", .dataType = f32, .shape = {1, kChunkFrames, kMelBands}})
        .input({.name = "chunk_lengths", .dataType = i32, .shape = {1}})
        .input({.name = "spkcache", .dataType = f32, .shape = {1, kCacheFrames, kDims}})
        .input({.name = "spkcache_lengths", .dataType = i32, .shape = {1}})
        .input({.name = "fifo", .dataType = f32, .shape = {1, kFifoFrames, kDims}})
        .input({.name = "fifo_lengths", .dataType = i32, .shape = {1}})
        .output({.name = predsName, .dataType = f32, .shape = {1, kRows, kSpeakers}})
        .output({.name = embsName,
                 .dataType = options.float16Embeddings ? MLMultiArrayDataType::float16 : f32,
                 .shape = {1, kEncoderFrames, kDims}})
        .output({.name = lengthsName, .dataType = i32, .shape = {1}});

    detail::ProgramText p(b);
    const auto op = [&p](const std::string& dtype, const std::vector<int64_t>& shape, const std::string& name,
                         const std::string& call) { p.op(dtype, shape, name, call); };
    const auto ints = [&p](const std::vector<int64_t>& values) { return p.ints(values); };

    // Embeddings: each encoder frame pools its 8 mel frames; value 0 is the low band's mean,
    // value 1 the high band's, the rest 0.
    std::vector<double> embed(static_cast<size_t>(kDims * kMelBands), 0.0);
    // One weight row for each of the two bands, with an entry for each mel band.
    std::vector<double> lowRow(kMelBands, 0.0), highRow(kMelBands, 0.0);
    detail::setMean(lowRow, detail::melBandsBetween(kSpeechSampleRate, kMelBands, 250, 700));
    detail::setMean(highRow, detail::melBandsBetween(kSpeechSampleRate, kMelBands, 1700, 2800));
    // The weight matrix is row-major [512, 128], so its second row starts at offset 128. The other
    // 510 rows stay zero, and so do embedding values 2 to 511.
    std::copy(lowRow.begin(), lowRow.end(), embed.begin());
    std::copy(highRow.begin(), highRow.end(), embed.begin() + kMelBands);
    b.constant("embed_weight", "fp32", {kDims, kMelBands}, embed);
    // Splits the time axis into 14 groups of 8 consecutive mel frames, so that the mean over axis
    // 2 pools within a group.
    op("fp32", {1, kEncoderFrames, kSubsampling, kMelBands}, "frames",
       "reshape(shape = " + ints({1, kEncoderFrames, kSubsampling, kMelBands}) + ", x = chunk)");
    op("fp32", {1, kEncoderFrames, kMelBands}, "pooled",
       "reduce_mean(axes = " + ints({2}) + ", keep_dims = " + b.scalar("bool", "false") + ", x = frames)");
    // In half precision the fp32 result needs a name of its own, because the output name goes to
    // the cast. The table below keeps reading the fp32 value, so its three parts share one type.
    const std::string embsFloat = options.float16Embeddings ? "embs_fp32" : embsName;
    op("fp32", {1, kEncoderFrames, kDims}, embsFloat, "linear(weight = embed_weight, x = pooled)");
    if (options.float16Embeddings) {
        op("fp16", {1, kEncoderFrames, kDims}, embsName,
           "cast(dtype = " + b.str("fp16") + ", x = " + embsFloat + ")");
    }
    // Rounds down: 104 valid mel frames give 13 encoder frames, and 7 give none.
    op("int32", {1}, lengthsName,
       "floor_div(x = chunk_lengths, y = " + b.scalar("int32", std::to_string(kSubsampling)) + ")");

    // Predictions of [valid cache rows | valid FIFO rows | chunk rows], as the real model packs
    // them: row r reads table row r, or r + (188 - S) past the cache, or r + (228 - S - F) past the
    // FIFO, clamped to the table.
    op("fp32", {1, kRows, kDims}, "table",
       "concat(axis = " + b.scalar("int32", "1") + ", interleave = " + b.scalar("bool", "false") +
           ", values = (spkcache, fifo, " + embsFloat + "))");
    std::vector<double> rows(static_cast<size_t>(kRows));
    for (int64_t r = 0; r < kRows; ++r) rows[static_cast<size_t>(r)] = static_cast<double>(r);
    b.constant("row", "int32", {kRows}, rows);
    // The two shifts are the unused rows at the end of the cache and of the FIFO, which the packed
    // order has to jump over.
    op("int32", {1}, "cache_shift",
       "sub(x = " + b.scalar("int32", std::to_string(kCacheFrames)) + ", y = spkcache_lengths)");
    op("int32", {1}, "fifo_shift",
       "sub(x = " + b.scalar("int32", std::to_string(kFifoFrames)) + ", y = fifo_lengths)");
    op("int32", {1}, "queued", "add(x = spkcache_lengths, y = fifo_lengths)");
    // Both tests count in packed rows. With S = 1 and F = 1, row 0 stays at 0, row 1 is past the
    // cache and reads 1 + 187 = 188, the first FIFO row, and row 2 is past both and reads 2 + 187
    // + 39 = 228, the first chunk row.
    op("bool", {kRows}, "past_cache", "greater_equal(x = row, y = spkcache_lengths)");
    op("bool", {kRows}, "past_fifo", "greater_equal(x = row, y = queued)");
    op("int32", {kRows}, "shift_a",
       "select(a = cache_shift, b = " + b.scalar("int32", "0") + ", cond = past_cache)");
    op("int32", {kRows}, "shift_b",
       "select(a = fifo_shift, b = " + b.scalar("int32", "0") + ", cond = past_fifo)");
    op("int32", {kRows}, "index_a", "add(x = row, y = shift_a)");
    op("int32", {kRows}, "index_b", "add(x = index_a, y = shift_b)");
    // Without the limit the last rows would index beyond the table. With S = 1 and F = 1, row 15
    // reads 241, and rows 16 to 241 read that same last chunk row again, so a caller has to ignore
    // rows past the valid ones.
    op("int32", {kRows}, "index",
       "minimum(x = index_b, y = " + b.scalar("int32", std::to_string(kRows - 1)) + ")");
    op("fp32", {1, kRows, kDims}, "gathered",
       "gather(axis = " + b.scalar("int32", "1") + ", indices = index, x = table)");

    // Slot 0: low - high - 4; slot 1: high - low - 4; slots 2 and 3 stay silent.
    std::vector<double> predWeight(static_cast<size_t>(kSpeakers * kDims), 0.0);
    // A low mean of 2 and a high mean of -16 give slot 0 a logit of 2 + 16 - 4 = 14 and slot 1 one
    // of -22. Equal means, as in silence, leave both at -4, a probability of about 0.02.
    predWeight[0] = 1, predWeight[1] = -1;
    predWeight[kDims] = -1, predWeight[kDims + 1] = 1;
    b.constant("pred_weight", "fp32", {kSpeakers, kDims}, predWeight);
    b.constant("pred_bias", "fp32", {kSpeakers}, {-4, -4, -8, -8});
    op("fp32", {1, kRows, kSpeakers}, "logits",
       "linear(bias = pred_bias, weight = pred_weight, x = gathered)");
    op("fp32", {1, kRows, kSpeakers}, predsName, "sigmoid(x = logits)");

    return b.write(directory / "Sortformer_v2.1.mlmodelc");
}

} // namespace corvandeli::testing
