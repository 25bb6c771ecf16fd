/*
 * Assembles a tiny model program operation by operation and writes it out as a model on disk. The
 * declared inputs feed a chain of named values, each operation reading values named before it, and
 * the last three operations give the declared outputs. Nothing is kept between runs, so a caller
 * must feed the two state outputs back in as the next run's state inputs.
 */
#include "audio/testing/VadFixtureModel.hpp"

#include "audio/testing/FixtureProgramText.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

#include <cmath>
#include <vector>

namespace corvandeli::testing {

namespace {

constexpr int64_t kAudio = 4160;
constexpr int64_t kContext = 64;
constexpr int64_t kState = 128;

} // namespace

std::filesystem::path writeVadFixtureModel(const std::filesystem::path& directory,
                                           const VadFixtureOptions& options) {
    using platform::ml::testing::ModelBuilder;
    ModelBuilder b;
    b.input({.name = "audio_input", .shape = {1, kAudio}})
        .input({.name = "hidden_state", .shape = {1, kState}})
        .input({.name = "cell_state", .shape = {1, kState}})
        .output({.name = options.probabilityName, .shape = {1, 1}})
        .output({.name = options.hiddenName, .shape = {1, kState}})
        .output({.name = options.cellName, .shape = {1, kState}});
    detail::ProgramText p(b);
    // Reducing the last axis with its dimension kept turns [1, n] into [1, 1], the shape the
    // outputs and later broadcasts need.
    const std::string lastAxis = "axes = " + p.ints({-1}) + ", keep_dims = " + p.boolean(true);
    // The floor keeps the logarithm finite: an all-zero chunk gives ln(1e-10) = -23.03. With a
    // zero hidden state the logit is then 0.8 * -23.03 + 11.51 = -6.9, a probability of about
    // 0.001.
    b.constant("floor", "fp32", {}, {1e-10})
        .constant("level_weight", "fp32", {}, {0.8})
        .constant("memory_weight", "fp32", {}, {0.2})
        .constant("offset", "fp32", {}, {-std::log(1e-5)})
        .constant("one", "fp32", {}, {1.0})
        .constant("recent_weight", "fp32", {}, {10.0})
        .constant("ones", "fp32", {1, kState}, std::vector<double>(kState, 1.0));
    p.op("fp32", {1, kAudio}, "squares", "square(x = audio_input)");
    // Slice ends are exclusive, so sample 64 belongs to the chunk and to no other slice.
    p.op("fp32", {1, kContext}, "context_squares",
         "slice_by_index(begin = " + p.ints({0, 0}) + ", end = " + p.ints({1, kContext}) + ", x = squares)");
    p.op("fp32", {1, kAudio - kContext}, "chunk_squares",
         "slice_by_index(begin = " + p.ints({0, kContext}) + ", end = " + p.ints({1, kAudio}) +
             ", x = squares)");
    p.op("fp32", {1, 1}, "recent", "reduce_mean(" + lastAxis + ", x = context_squares)");
    p.op("fp32", {1, 1}, "recent_part", "mul(x = recent, y = recent_weight)");
    p.op("fp32", {1, 1}, "energy", "reduce_mean(" + lastAxis + ", x = chunk_squares)");
    p.op("fp32", {1, 1}, "floored", "add(x = energy, y = floor)");
    p.op("fp32", {1, 1}, "level", "log(x = floored)");
    p.op("fp32", {1, 1}, "memory", "reduce_mean(" + lastAxis + ", x = hidden_state)");
    p.op("fp32", {1, 1}, "level_part", "mul(x = level, y = level_weight)");
    p.op("fp32", {1, 1}, "memory_part", "mul(x = memory, y = memory_weight)");
    p.op("fp32", {1, 1}, "smoothed", "add(x = level_part, y = memory_part)");
    p.op("fp32", {1, 1}, "shifted", "add(x = smoothed, y = offset)");
    p.op("fp32", {1, 1}, "logit", "add(x = shifted, y = recent_part)");
    p.op("fp32", {1, 1}, options.probabilityName, "sigmoid(x = logit)");
    // Every value is the same, so the next run's mean over the hidden state gives back exactly
    // this level.
    p.op("fp32", {1, kState}, options.hiddenName, "mul(x = ones, y = smoothed)");
    p.op("fp32", {1, kState}, options.cellName, "add(x = cell_state, y = one)");
    return b.write(directory / options.fileName);
}

} // namespace corvandeli::testing
