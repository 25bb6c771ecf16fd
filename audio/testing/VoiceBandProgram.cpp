/*
 * Writes the program text that turns audio frames into band energies, and those into class scores
 * or a voice embedding. The energies are named "log_energies", a fixed name that the scoring step
 * reads, so it must come after the energy step in the same program; the embedding step takes the
 * names of its inputs as arguments. Scores and embedding share one band-ratio boundary, so both
 * change from one voice to the other at the same ratio. Along the last axis the values are ordered
 * low band, high band, whole frame, and the weight matrices rely on that order.
 */
#include "audio/testing/VoiceBandProgram.hpp"

#include "audio/testing/FixtureProgramText.hpp"

#include "platform/audio/SampleRate.hpp"

#include <bit>
#include <cmath>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace corvandeli::testing::detail {

namespace {

using platform::ml::testing::ModelBuilder;

constexpr double kSampleRate = kSpeechSampleRate;
// Both band widths must be whole multiples of this step, or the rounded count of low frequencies
// could differ from the list. Here the bands hold 6 and 12 frequencies, 18 in all.
constexpr double kFrequencyStep = 20.0;
// Band edges in Hz: the low voice's fundamental, then the high voice's.
constexpr double kLowBand[2] = {60.0, 160.0};
constexpr double kHighBand[2] = {180.0, 400.0};
// Below this frame energy (sum of squares, about -35 dB) a frame is silence.
const double kLogSilence = std::log(3.16e-4);
// The low-to-high band ratio (natural log) halfway between the two voices (about -15 dB).
constexpr double kLogRatioBoundary = -3.45;

// The low band must come first: the band sums tell the bands apart by index alone, through
// lowBandCount().
std::vector<double> bandFrequencies() {
    std::vector<double> frequencies;
    for (const auto* band : {kLowBand, kHighBand}) {
        // The small tolerance keeps the upper edge in the list should the repeated additions land
        // just above it.
        for (double f = band[0]; f <= band[1] + 1e-9; f += kFrequencyStep) frequencies.push_back(f);
    }
    return frequencies;
}

int64_t lowBandCount() {
    return static_cast<int64_t>(std::round((kLowBand[1] - kLowBand[0]) / kFrequencyStep)) + 1;
}

// Unit 256-value direction made of the Hadamard rows first ... first + 7.
std::vector<double> direction(int64_t first) {
    std::vector<double> values(256, 0.0);
    for (int64_t row = first; row < first + 8; ++row) {
        // Flipping the sign of whole rows changes neither the length of the sum nor its
        // orthogonality to sums of other rows.
        const double sign = row % 3 == 0 ? -1.0 : 1.0;
        for (int64_t j = 0; j < 256; ++j) values[static_cast<std::size_t>(j)] += sign * hadamard(row, j);
    }
    // Eight orthogonal rows of 256 values of ±1 have a squared length of 8 * 256 together, so this
    // gives unit length.
    for (double& v : values) v /= std::sqrt(8.0 * 256.0);
    return values;
}

} // namespace

double hadamard(int64_t row, int64_t column) {
    // The sign is the parity of the bits that row and column share: (3, 1) shares one bit and
    // gives -1, (3, 3) shares two and gives +1.
    return std::popcount(static_cast<std::uint64_t>(row & column)) % 2 ? -1.0 : 1.0;
}

void bandLogEnergies(ModelBuilder& b, const std::string& batch, int64_t frames, int64_t frameSamples,
                     const std::string& source) {
    const auto frequencies = bandFrequencies();
    const auto m = static_cast<int64_t>(frequencies.size());
    const auto dft = hannDftWeights(frameSamples, frequencies, kSampleRate);
    // A row-major [2m, 2] matrix of zeros and ones. Each frequency owns two neighbouring
    // projection columns, whose squares both go to its band: frequency 6, the first of the high
    // band, sets rows 12 and 13 in column 1.
    std::vector<double> bands(static_cast<std::size_t>(2 * m * 2), 0.0);
    for (int64_t k = 0; k < m; ++k) {
        const int64_t column = k < lowBandCount() ? 0 : 1;
        bands[static_cast<std::size_t>((2 * k) * 2 + column)] = 1.0;
        bands[static_cast<std::size_t>((2 * k + 1) * 2 + column)] = 1.0;
    }
    // An unfinished type: each statement below adds its own last dimension and the closing
    // bracket.
    const std::string f = "tensor<fp32, [" + batch + ", " + std::to_string(frames) + ", ";
    // The order follows the data: cut into frames, project, square, sum by band, then append the
    // energy of the frame itself. The floor is added before the logarithm so that digital silence
    // gives about -23.03 instead of minus infinity.
    b.constant("dft", "fp32", {frameSamples, 2 * m}, dft)
        .constant("band_sum", "fp32", {2 * m, 2}, bands)
        .constant("floor", "fp32", {}, {1e-10})
        .statement(f + std::to_string(frameSamples) +
                   "]> frames = reshape(shape = " + ProgramText(b).ints({-1, frames, frameSamples}) +
                   ", x = " + source + ")[name = " + b.str("frames") + "];")
        .statement(f + std::to_string(2 * m) +
                   "]> projected = matmul(x = frames, y = dft)[name = " + b.str("projected") + "];")
        .statement(f + std::to_string(2 * m) + "]> power = square(x = projected)[name = " + b.str("power") +
                   "];")
        .statement(f + "2]> band_energy = matmul(x = power, y = band_sum)[name = " + b.str("band_energy") +
                   "];")
        .statement(f + std::to_string(frameSamples) +
                   "]> squares = square(x = frames)[name = " + b.str("squares") + "];")
        .statement(f + "1]> frame_energy = reduce_sum(axes = " + ProgramText(b).ints({-1}) +
                   ", keep_dims = bool(true), x = squares)[name = " + b.str("frame_energy") + "];")
        .statement(f +
                   "3]> energies = concat(axis = int32(-1), interleave = bool(false), values = (band_energy, "
                   "frame_energy))[name = " +
                   b.str("energies") + "];")
        .statement(f + "3]> floored = add(x = energies, y = floor)[name = " + b.str("floored") + "];")
        .statement(f + "3]> log_energies = log(x = floored)[name = " + b.str("log_energies") + "];");
}

void voiceClassScores(ModelBuilder& b, const std::string& batch, int64_t frames, int64_t smoothingFrames,
                      const std::string& output) {
    // Logits: silence 0; low voice (E - Es) + (L - H - R); high voice (E - Es) - (L - H - R).
    const std::string byBand = "tensor<fp32, [" + batch + ", 3, " + std::to_string(frames) + "]> ";
    const std::string byFrame = "tensor<fp32, [" + batch + ", " + std::to_string(frames) + ", ";
    // Rows are classes, columns are L, H and E, and the voice biases come to about 11.51 and 4.61.
    // For L = -5, H = -4, E = -3 the low voice scores -1 - 3 + 11.51 = 7.51 and the high voice 1 -
    // 3 + 4.61 = 2.61, so the low voice beats silence's 0. The better voice always scores (E - Es)
    // + |L - H - R|. Pooling runs along the last axis, hence the transposes around it; leaving
    // padding out of the average keeps the edge frames from being pulled towards zero.
    b.constant("class_weight", "fp32", {7, 3},
               {0, 0, 0, 1, -1, 1, -1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        .constant("class_bias", "fp32", {7},
                  {0, -kLogSilence - kLogRatioBoundary, -kLogSilence + kLogRatioBoundary, -1000, -1000, -1000,
                   -1000})
        .statement(byBand + "by_band = transpose(perm = " + ProgramText(b).ints({0, 2, 1}) +
                   ", x = log_energies)[name = " + b.str("by_band") + "];")
        .statement(byBand + "smoothed = avg_pool(exclude_padding_from_average = bool(true), kernel_sizes = " +
                   ProgramText(b).ints({smoothingFrames}) + ", pad_type = string(\"same\"), strides = " +
                   ProgramText(b).ints({1}) + ", x = by_band)[name = " + b.str("smoothed") + "];")
        .statement(byFrame + "3]> by_frame = transpose(perm = " + ProgramText(b).ints({0, 2, 1}) +
                   ", x = smoothed)[name = " + b.str("by_frame") + "];")
        .statement(byFrame + "7]> " + output +
                   " = linear(bias = class_bias, weight = class_weight, x = by_frame)[name = " +
                   b.str(output) + "];");
}

void voiceEmbedding(ModelBuilder& b, int64_t frames, const std::string& features,
                    const std::string& weights) {
    // Rows 1 to 8 and 9 to 16 do not overlap, which makes the two directions orthogonal.
    const auto ratio = direction(1);
    const auto constant = direction(9);
    std::vector<double> projection(256 * 2);
    for (int64_t j = 0; j < 256; ++j) {
        // Interleaved because the weight is row-major [256, 2]: one row for each embedding value,
        // one column for each profile value.
        projection[static_cast<std::size_t>(2 * j)] = ratio[static_cast<std::size_t>(j)];
        projection[static_cast<std::size_t>(2 * j + 1)] = constant[static_cast<std::size_t>(j)];
    }
    const std::string row = "tensor<fp32, [1, 1, " + std::to_string(frames) + "]> ";
    // The profile is (L - H + 3.45, 1); the frame energy has weight 0. Band differences of -1 and
    // -6 give (2.45, 1) and (-2.55, 1), a cosine of about -0.72. The constant 1 keeps the
    // embedding's length at 1 or more even exactly on the boundary. With all weights zero, the
    // tiny term avoids 0 / 0: the mean is 0 and the profile (3.45, 1).
    b.constant("profile_weight", "fp32", {2, 3}, {1, -1, 0, 0, 0, 0})
        .constant("profile_bias", "fp32", {2}, {-kLogRatioBoundary, 1.0})
        .constant("projection", "fp32", {256, 2}, projection)
        .constant("tiny", "fp32", {}, {1e-6})
        .statement(row + "row = reshape(shape = " + ProgramText(b).ints({1, 1, frames}) + ", x = " + weights +
                   ")[name = " + b.str("row") + "];")
        .statement("tensor<fp32, [1, 1, 3]> weighted = matmul(x = row, y = " + features +
                   ")[name = " + b.str("weighted") + "];")
        .statement("tensor<fp32, [1, 3]> weighted_flat = reshape(shape = " + ProgramText(b).ints({1, 3}) +
                   ", x = weighted)[name = " + b.str("weighted_flat") + "];")
        .statement("tensor<fp32, [1, 1]> weight_sum = reduce_sum(axes = " + ProgramText(b).ints({-1}) +
                   ", keep_dims = bool(true), x = " + weights + ")[name = " + b.str("weight_sum") + "];")
        .statement("tensor<fp32, [1, 1]> divisor = add(x = weight_sum, y = tiny)[name = " + b.str("divisor") +
                   "];")
        .statement("tensor<fp32, [1, 3]> mean = real_div(x = weighted_flat, y = divisor)[name = " +
                   b.str("mean") + "];")
        .statement("tensor<fp32, [1, 2]> profile = linear(bias = profile_bias, weight = profile_weight, x = "
                   "mean)[name = " +
                   b.str("profile") + "];")
        .statement("tensor<fp32, [1, 256]> embedding = linear(weight = projection, x = profile)[name = " +
                   b.str("embedding") + "];");
}

} // namespace corvandeli::testing::detail
