/*
 * Assembles small programs as text, runs them in memory, and converts between plain doubles and
 * the literals and tensors they use. programText names its function main and runProgram looks up
 * that name, so the two must change together. Values travel as doubles, so 64-bit integers beyond
 * 2^53 may be rounded.
 */
#include "platform/ml/testing/ProgramRunner.hpp"

#include "platform/ml/Interpreter.hpp"
#include "platform/ml/MilParser.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

namespace platform::ml::testing {

std::string programText(const std::string& opset, const std::vector<std::string>& params,
                        const std::vector<std::string>& statements, const std::vector<std::string>& outputs) {
    std::string s = "program(1.0)\n{\n    func main<" + opset + ">(";
    // The separator precedes each item but the first, so an empty list gives `()`.
    for (std::size_t i = 0; i < params.size(); ++i) s += (i ? ", " : "") + params[i];
    s += ") {\n";
    for (const auto& st : statements) s += "        " + st + "\n";
    s += "    } -> (";
    for (std::size_t i = 0; i < outputs.size(); ++i) s += (i ? ", " : "") + outputs[i];
    return s + ");\n}\n";
}

std::vector<Tensor> runProgram(const std::string& text, std::vector<Tensor> inputs,
                               const std::filesystem::path& folder) {
    auto program = std::make_shared<Program>(parseProgram(text, "test.mil"));
    const CompiledFunction function(
        program, "main", folder.empty() ? std::filesystem::temp_directory_path() : folder, "test.mil");
    return function.run(std::move(inputs), {});
}

std::string constantText(const std::string& name, const std::string& dtype, const Shape& shape,
                         const std::vector<double>& values) {
    // Floats are spelled in hexadecimal to avoid decimal rounding; integers are truncated toward
    // zero, so 2.7 becomes 2.
    const bool isFloat = dtype == "fp16" || dtype == "fp32" || dtype == "fp64";
    std::string items;
    for (std::size_t i = 0; i < values.size(); ++i) {
        items += i ? ", " : "";
        if (dtype == "bool")
            items += values[i] != 0 ? "true" : "false";
        else if (isFloat)
            items += hexFloat(values[i]);
        else
            items += std::to_string(static_cast<long long>(values[i]));
    }
    const std::string type = "tensor<" + dtype + ", " + dimsText(shape) + ">";
    // An empty shape gives the scalar form, such as `int32(3)`, and expects exactly one value;
    // shape {2} gives `tensor<int32, [2]>([1, 2])`.
    const std::string value = shape.empty() ? dtype + "(" + items + ")" : type + "([" + items + "])";
    return (shape.empty() ? dtype : type) + " " + name + " = const()[name = string(\"" + name +
           "\"), val = " + value + "];";
}

Tensor tensorOf(DType type, Shape shape, const std::vector<double>& values) {
    Tensor t(type, std::move(shape));
    // Stops at the shorter of the two: surplus values are dropped, and missing ones leave elements
    // as the constructor set them.
    for (std::size_t i = 0; i < values.size() && static_cast<std::int64_t>(i) < t.count(); ++i)
        storeNumber(t, static_cast<std::int64_t>(i), values[i]);
    return t;
}

std::vector<double> valuesOf(const Tensor& t) {
    std::vector<double> v;
    for (std::int64_t i = 0; i < t.count(); ++i) v.push_back(t.number(i));
    return v;
}

} // namespace platform::ml::testing
