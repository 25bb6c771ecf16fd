#pragma once

// One program function made ready to run: every name resolved to a slot, every weight read
// and checked, constant sub-programs evaluated, and each intermediate's last use known so it
// is released right after. Running is const and thread-safe: each run has its own values.
// Control flow (cond, while_loop) runs its nested blocks on the same run's values; lists exist
// only inside a run and are never a function's input or output.

#include "platform/ml/Program.hpp"
#include "platform/ml/Tensor.hpp"

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::ml {

class CompiledFunction {
public:
    // Throws MLModelError naming `fileName`, the line and the operation: corrupt for malformed
    // or inconsistent content, unsupported for an unknown operation, io for a missing weight file.
    CompiledFunction(std::shared_ptr<const Program> program, std::string_view functionName,
                     const std::filesystem::path& modelFolder, std::string fileName);
    ~CompiledFunction();
    CompiledFunction(const CompiledFunction&) = delete;
    CompiledFunction& operator=(const CompiledFunction&) = delete;

    [[nodiscard]] const Function& function() const noexcept;
    [[nodiscard]] const std::vector<std::string>& outputNames() const noexcept;
    [[nodiscard]] const ValueType& outputType(std::size_t i) const;
    // The operations a run executes in its body, in order, after constants were evaluated at
    // load and chains joined into single kernels (named "matmul_softmax_matmul").
    [[nodiscard]] std::vector<std::string> plannedOperations() const;

    // `inputs` in function input order (a state input is a tensor over the state's buffer,
    // written in place). Returns the outputs in function output order. Throws MLModelError or
    // CancellationError.
    [[nodiscard]] std::vector<Tensor> run(std::vector<Tensor> inputs, std::stop_token stop) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks that `value` fits a declared tensor type (element type, rank, known sizes).
[[nodiscard]] bool fitsType(const Tensor& value, const ValueType& type);

} // namespace platform::ml
