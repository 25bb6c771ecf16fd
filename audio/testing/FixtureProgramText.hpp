#pragma once

// Terse program text for the audio fixture models, on top of ModelBuilder.

#include "platform/ml/testing/ModelBuilder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvandeli::testing::detail {

class ProgramText {
public:
    explicit ProgramText(platform::ml::testing::ModelBuilder& builder) : b_(builder) {}

    // "<type> <name> = <call>[name = ...];"
    void op(const std::string& dtype, const std::vector<int64_t>& shape, const std::string& name,
            const std::string& call);
    [[nodiscard]] std::string ints(const std::vector<int64_t>& values) const;
    [[nodiscard]] std::string int32(int64_t value) const;
    [[nodiscard]] std::string boolean(bool value) const;

private:
    platform::ml::testing::ModelBuilder& b_;
};

// The mel bands (the front end's scale from 0 Hz to half the sample rate) whose centres lie in
// [fromHz, toHz): the bands a tone of that range lights up in the log-mel front end.
[[nodiscard]] std::vector<int64_t> melBandsBetween(double sampleRate, int64_t melCount, double fromHz,
                                                   double toHz);

// The weights [frameSamples, 2 x frequencies] that turn a frame of samples into the real and
// imaginary parts (interleaved) of its Hann-windowed spectrum at each frequency.
[[nodiscard]] std::vector<double> hannDftWeights(int64_t frameSamples, const std::vector<double>& frequencies,
                                                 double sampleRate);

// Statements from `input` [1, channels, inFrames] to `output` [1, outFrames, channels]: the input
// padded with `padValue` to outFrames x perFrame frames, and each run of perFrame frames averaged.
void poolFrames(platform::ml::testing::ModelBuilder& b, const std::string& input, int64_t channels,
                int64_t inFrames, int64_t outFrames, int64_t perFrame, double padValue,
                const std::string& output);

// A weight row that averages the given bands.
void setMean(std::vector<double>& row, const std::vector<int64_t>& bands, double scale = 1.0);

} // namespace corvandeli::testing::detail
