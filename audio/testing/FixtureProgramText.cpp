#include "audio/testing/FixtureProgramText.hpp"

#include <cmath>

namespace corvandeli::testing::detail {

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

std::vector<int64_t> melBandsBetween(double sampleRate, int64_t melCount, double fromHz, double toHz) {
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
        const double centre = hz(top * static_cast<double>(b + 1) / static_cast<double>(melCount + 1));
        if (centre >= fromHz && centre < toHz) bands.push_back(b);
    }
    return bands;
}

void setMean(std::vector<double>& row, const std::vector<int64_t>& bands, double scale) {
    for (const auto band : bands) row[static_cast<size_t>(band)] = scale / static_cast<double>(bands.size());
}

} // namespace corvandeli::testing::detail
