/*
 * Puts together the text of typed statements and constants for a model program, and finds the mel
 * bands a tone falls in. op hands its statement to the builder straight away, so values must be
 * declared in the order they are used, while the constant helpers return text to place inside a
 * later op's call.
 */
#include "audio/asr/encdec/testing/FixtureProgram.hpp"

#include <cmath>

namespace corvandeli::testing::detail {

using platform::ml::testing::hexFloat;

void FixtureProgram::op(const std::string& dtype, const std::vector<int64_t>& shape, const std::string& name,
                        const std::string& call) {
    std::string dims = "[";
    // Sizes keep their order and an empty shape gives "[]", a scalar tensor.
    for (size_t i = 0; i < shape.size(); ++i)
        dims += (i ? ", " : "") + (shape[i] < 0 ? "?" : std::to_string(shape[i]));
    b_.statement("tensor<" + dtype + ", " + dims + "]> " + name + " = " + call + "[name = " + b_.str(name) +
                 "];");
}

std::string FixtureProgram::ints(const std::vector<int64_t>& values) const {
    std::string text = "tensor<int32, [" + std::to_string(values.size()) + "]>([";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "])";
}

std::string FixtureProgram::int32(int64_t value) const {
    return b_.scalar("int32", std::to_string(value));
}

std::string FixtureProgram::fp32(double value) const {
    return b_.scalar("fp32", hexFloat(value));
}

std::string FixtureProgram::fp16(double value) const {
    return b_.scalar("fp16", hexFloat(value));
}

std::string FixtureProgram::boolean(bool value) const {
    return b_.scalar("bool", value ? "true" : "false");
}

std::vector<int64_t> bandsOfTone(std::span<const float> filterbank, int64_t bins, double binHz, double hz) {
    // Rounds to the nearest bin, halves upwards: 1300 Hz with bins 40 Hz apart is 32.5, so bin 33.
    const auto bin = std::lround(hz / binHz);
    std::vector<int64_t> bands;
    // A tone above the last bin has no bands; going on would read weights of the next row.
    if (bin >= bins) return bands;
    for (int64_t m = 0; m < std::ssize(filterbank) / bins; ++m)
        if (filterbank[static_cast<size_t>(m * bins + bin)] > 0.0f) bands.push_back(m);
    return bands;
}

} // namespace corvandeli::testing::detail
