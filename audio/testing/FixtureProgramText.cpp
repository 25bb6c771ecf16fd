/*
 * Builds the program text and the weight tables that audio fixture models are made of. ProgramText
 * formats typed statements and literals and appends the statements to a ModelBuilder it only
 * refers to, so the builder must outlive it. The remaining functions compute row-major weights for
 * linear layers, or emit a fixed run of statements whose intermediate names derive from the output
 * name.
 */
#include "audio/testing/FixtureProgramText.hpp"

#include <cmath>
#include <numbers>

namespace corvandeli::testing::detail {

// The name is written twice, as the variable that later statements refer to and as the operation's
// name attribute. `call` therefore has to end at its closing parenthesis, as in "relu(x =
// projected)".
void ProgramText::op(const std::string& dtype, const std::vector<int64_t>& shape, const std::string& name,
                     const std::string& call) {
    b_.statement("tensor<" + dtype + ", " + platform::ml::testing::dimsText(shape) + "> " + name + " = " +
                 call + "[name = " + b_.str(name) + "];");
}

std::string ProgramText::ints(const std::vector<int64_t>& values) const {
    std::string text = "tensor<int32, [" + std::to_string(values.size()) + "]>([";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "])";
}

std::string ProgramText::int32(int64_t value) const {
    return b_.scalar("int32", std::to_string(value));
}

std::string ProgramText::boolean(bool value) const {
    return b_.scalar("bool", value ? "true" : "false");
}

std::vector<double> hannDftWeights(int64_t frameSamples, const std::vector<double>& frequencies,
                                   double sampleRate) {
    const auto m = static_cast<int64_t>(frequencies.size());
    std::vector<double> weights(static_cast<std::size_t>(frameSamples * 2 * m));
    for (int64_t i = 0; i < frameSamples; ++i) {
        // Dividing by frameSamples, not frameSamples - 1, gives the periodic Hann window: it is 0
        // at sample 0 and does not return to 0 at the last sample.
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                 static_cast<double>(frameSamples));
        for (int64_t k = 0; k < m; ++k) {
            const double phase = 2.0 * std::numbers::pi * frequencies[static_cast<std::size_t>(k)] *
                                 static_cast<double>(i) / sampleRate;
            weights[static_cast<std::size_t>(i * 2 * m + 2 * k)] = hann * std::cos(phase);
            // The sine is positive where a DFT has a minus sign; this flips the imaginary part but
            // leaves the power, the sum of both squares, unchanged.
            weights[static_cast<std::size_t>(i * 2 * m + 2 * k + 1)] = hann * std::sin(phase);
        }
    }
    return weights;
}

// outFrames * perFrame must be at least inFrames, or the padding turns negative. For 1500 frames
// into 188 runs of 8, 1504 - 1500 = 4 frames are added at the end, and the last mean covers 4 real
// and 4 padded frames.
void poolFrames(platform::ml::testing::ModelBuilder& b, const std::string& input, int64_t channels,
                int64_t inFrames, int64_t outFrames, int64_t perFrame, double padValue,
                const std::string& output) {
    ProgramText p(b);
    p.op("fp32", {1, channels, outFrames * perFrame}, output + "_padded",
         "pad(constant_val = " + b.scalar("fp32", platform::ml::testing::hexFloat(padValue)) +
             ", mode = " + b.str("constant") +
             ", pad = " + p.ints({0, 0, 0, 0, 0, outFrames * perFrame - inFrames}) + ", x = " + input + ")");
    p.op("fp32", {1, channels, outFrames, perFrame}, output + "_grouped",
         "reshape(shape = " + p.ints({1, channels, outFrames, perFrame}) + ", x = " + output + "_padded)");
    p.op("fp32", {1, channels, outFrames}, output + "_means",
         "reduce_mean(axes = " + p.ints({-1}) + ", keep_dims = " + p.boolean(false) + ", x = " + output +
             "_grouped)");
    p.op("fp32", {1, outFrames, channels}, output,
         "transpose(perm = " + p.ints({0, 2, 1}) + ", x = " + output + "_means)");
}

std::vector<int64_t> melBandsBetween(double sampleRate, int64_t melCount, double fromHz, double toHz) {
    // The scale is linear up to 1000 Hz (mel 15, 200/3 Hz per mel) and logarithmic above, with 27
    // mels from 1000 to 6400 Hz.
    const double logStep = std::log(6.4) / 27;
    const auto mel = [&](double hz) {
        return hz < 1000 ? hz / (200.0 / 3) : 15.0 + std::log(hz / 1000) / logStep;
    };
    const auto hz = [&](double m) {
        return m < 15.0 ? m * (200.0 / 3) : 1000 * std::exp((m - 15.0) * logStep);
    };
    const double top = mel(sampleRate / 2);
    std::vector<int64_t> bands;
    for (int64_t b = 0; b < melCount; ++b) {
        // The melCount centres lie evenly between 0 and top on the mel scale, excluding both ends.
        // At 8000 Hz with 23 bands they are about 1.465 mel apart, so band 0 is centred near 98 Hz
        // and band 2 near 293 Hz.
        const double centre = hz(top * static_cast<double>(b + 1) / static_cast<double>(melCount + 1));
        if (centre >= fromHz && centre < toHz) bands.push_back(b);
    }
    return bands;
}

// Other entries of the row keep their values, and an empty band list changes nothing.
void setMean(std::vector<double>& row, const std::vector<int64_t>& bands, double scale) {
    for (const auto band : bands) row[static_cast<size_t>(band)] = scale / static_cast<double>(bands.size());
}

} // namespace corvandeli::testing::detail
