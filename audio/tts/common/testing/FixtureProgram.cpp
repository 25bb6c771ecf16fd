/*
 * Writes program statements as text and adds them to the ModelBuilder `b`. op and cast add a
 * statement, while ints and fp32 only return literals to be placed inside a call's text.
 */
#include "audio/tts/common/testing/FixtureProgram.hpp"

namespace corvandeli::testing {

void FixtureProgram::op(const std::string& dtype, const std::vector<int64_t>& shape, const std::string& name,
                        const std::string& call) {
    // `call` brings its own parentheses, since the name attribute is appended straight after it.
    b.statement("tensor<" + dtype + ", " + platform::ml::testing::dimsText(shape) + "> " + name + " = " +
                call + "[name = " + b.str(name) + "];");
}

std::string FixtureProgram::ints(const std::vector<int64_t>& values) const {
    std::string text = "tensor<int32, [" + std::to_string(values.size()) + "]>([";
    // {1, 4} gives "tensor<int32, [2]>([1, 4])"; an empty list gives "tensor<int32, [0]>([])".
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "])";
}

std::string FixtureProgram::fp32(double value) const {
    return b.scalar("fp32", platform::ml::testing::hexFloat(value));
}

void FixtureProgram::cast(const std::string& to, const std::vector<int64_t>& shape, const std::string& name,
                          const std::string& x) {
    op(to, shape, name, "cast(dtype = " + b.str(to) + ", x = " + x + ")");
}

} // namespace corvandeli::testing
