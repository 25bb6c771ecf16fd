/*
 * Unrolls a model that handles one audio step into a program that handles eight in one call. The
 * step program is read as text and split into statements: constants are kept once, and the others
 * are copied per step with suffixed names so that every copy defines its own values. The copies
 * are chained through their state, the eight probabilities are averaged, and the final state is
 * split into hidden and cell parts. All of this works line by line and depends on the layout of
 * the program text.
 */
#include "audio/testing/UnifiedVadModel.hpp"

#include "audio/testing/FixtureProgramText.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvandeli::testing {

namespace {

// The input is therefore 64 + 8 * 512 = 4160 samples: one leading context and eight steps.
constexpr int kSteps = 8;
constexpr int64_t kStep = 512;
constexpr int64_t kContext = 64;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("unified VAD model: cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

// The statements of the step program's function body, one per line.
std::vector<std::string> bodyStatements(const std::string& program) {
    // Each search starts at the previous hit, which skips braces ahead of the function. A search
    // from npos finds nothing, so the single check below covers all three.
    const auto open = program.find("func main");
    const auto bodyStart = program.find("{\n", open);
    const auto bodyEnd = program.find("} -> (output, stateN);", bodyStart);
    if (open == std::string::npos || bodyStart == std::string::npos || bodyEnd == std::string::npos)
        throw std::runtime_error(
            "unified VAD model: the step program is not main(input, state) -> (output, stateN)");
    std::vector<std::string> statements;
    std::size_t at = bodyStart + 2;
    while (at < bodyEnd) {
        auto end = program.find('\n', at);
        // The text before the closing brace may lack a line break of its own, so the last line is
        // cut at the body's end. If only indentation remains there, it is dropped as blank.
        if (end == std::string::npos || end > bodyEnd) end = bodyEnd;
        const auto line = program.substr(at, end - at);
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos) statements.push_back(line.substr(first));
        at = end + 1;
    }
    return statements;
}

// The cast matters because isalnum is undefined for negative char values.
bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The value names a statement defines: the word after each ">" before its " = ".
std::vector<std::string> definedNames(const std::string& statement) {
    // Cutting at the first " = " keeps the arguments out. For "tensor<fp32, [1]> a, tensor<fp32,
    // [1]> b = split(...)" the result is a and b.
    const auto lhs = statement.substr(0, statement.find(" = "));
    std::vector<std::string> names;
    for (auto at = lhs.find('>'); at != std::string::npos; at = lhs.find('>', at + 1)) {
        auto begin = lhs.find_first_not_of(' ', at + 1);
        auto end = begin;
        while (end < lhs.size() && isWordCharacter(lhs[end])) ++end;
        // A ">" directly followed by another symbol, as in a nested type, or by nothing at all,
        // yields no name.
        if (begin != std::string::npos && end > begin) names.push_back(lhs.substr(begin, end - begin));
    }
    return names;
}

// `statement` with every whole word found in `renames` replaced, also inside its op name.
std::string renamed(const std::string& statement, const std::map<std::string, std::string>& renames) {
    // Works in one pass and never rescans replaced text. Whole words are compared, so renaming
    // "input" leaves "input_1" alone unless that name is in the map itself.
    std::string out;
    std::size_t at = 0;
    while (at < statement.size()) {
        if (!isWordCharacter(statement[at])) {
            out += statement[at++];
            continue;
        }
        auto end = at;
        while (end < statement.size() && isWordCharacter(statement[end])) ++end;
        const auto word = statement.substr(at, end - at);
        const auto found = renames.find(word);
        out += found == renames.end() ? word : found->second;
        at = end;
    }
    return out;
}

} // namespace

std::filesystem::path writeUnifiedVadModel(const std::filesystem::path& stepModel,
                                           const std::filesystem::path& directory) {
    const auto statements = bodyStatements(readFile(stepModel / "model.mil"));
    std::vector<std::string> constants;
    std::vector<std::string> step;
    // These two are parameters of the step function, so no statement defines them and they have to
    // be added by hand.
    std::set<std::string> stepNames = {"input", "state"};
    for (const auto& statement : statements) {
        // Constant names stay out of stepNames, so all eight copies refer to the same constant
        // under its original name.
        if (statement.find("= const()") != std::string::npos) {
            constants.push_back(statement);
            continue;
        }
        step.push_back(statement);
        for (const auto& name : definedNames(statement)) stepNames.insert(name);
    }

    using platform::ml::testing::ModelBuilder;
    ModelBuilder b;
    b.input({.name = "audio_input", .shape = {1, kContext + kSteps * kStep}})
        .input({.name = "hidden_state", .shape = {1, 128}})
        .input({.name = "cell_state", .shape = {1, 128}})
        .output({.name = "vad_output", .shape = {1, 1}})
        .output({.name = "new_hidden_state", .shape = {1, 128}})
        .output({.name = "new_cell_state", .shape = {1, 128}});
    // Constants go in ahead of the step copies, which use them.
    for (const auto& constant : constants) b.statement(constant);
    detail::ProgramText p(b);
    // Index 0 on the first axis is the hidden state and index 1 the cell state; the slices at the
    // end rely on this order.
    p.op("fp32", {2, 1, 128}, "state_in",
         "stack(axis = " + p.int32(0) + ", values = (hidden_state, cell_state))");
    std::string outputs;
    for (int k = 0; k < kSteps; ++k) {
        const std::string suffix = "_s" + std::to_string(k);
        std::map<std::string, std::string> renames;
        for (const auto& name : stepNames) renames[name] = name + suffix;
        // Must come after the loop, which has just given "state" an ordinary suffix. In step 3 it
        // becomes "stateN_s2", the state that step 2 produced.
        renames["state"] = k == 0 ? "state_in" : "stateN_s" + std::to_string(k - 1);
        // Each window is 576 samples long and starts 512 after the one before, so its first 64
        // samples repeat the previous window's tail. Step 1 reads 512 to 1088, and step 7 reads
        // 3584 to 4160, the end of the input.
        p.op("fp32", {1, kContext + kStep}, "input" + suffix,
             "slice_by_index(begin = " + p.ints({0, k * kStep}) +
                 ", end = " + p.ints({1, k * kStep + kContext + kStep}) + ", x = audio_input)");
        for (const auto& statement : step) b.statement(renamed(statement, renames));
        outputs += (k ? ", output" : "output") + suffix;
    }
    const std::string last = "stateN_s" + std::to_string(kSteps - 1);
    // The order of the values follows the steps, so column k holds the probability of step k.
    p.op("fp32", {1, kSteps}, "probabilities",
         "concat(axis = " + p.int32(1) + ", interleave = " + p.boolean(false) + ", values = (" + outputs +
             "))");
    p.op("fp32", {1, 1}, "vad_output",
         "reduce_mean(axes = " + p.ints({-1}) + ", keep_dims = " + p.boolean(true) + ", x = probabilities)");
    p.op("fp32", {1, 1, 128}, "last_hidden",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, 1, 128}) + ", x = " + last +
             ")");
    p.op("fp32", {1, 1, 128}, "last_cell",
         "slice_by_index(begin = " + p.ints({1, 0, 0}) + ", end = " + p.ints({2, 1, 128}) + ", x = " + last +
             ")");
    p.op("fp32", {1, 128}, "new_hidden_state", "reshape(shape = " + p.ints({1, 128}) + ", x = last_hidden)");
    p.op("fp32", {1, 128}, "new_cell_state", "reshape(shape = " + p.ints({1, 128}) + ", x = last_cell)");

    // The folder has to be written first, since the weight file is then copied into it over any
    // file of that name.
    const auto folder = b.write(directory / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
    // The shared constants point into the step model's weight file.
    std::filesystem::copy_file(stepModel / "weights" / "weight.bin", folder / "weights" / "weight.bin",
                               std::filesystem::copy_options::overwrite_existing);
    return folder;
}

} // namespace corvandeli::testing
