#pragma once

// Runs program text straight through the interpreter, without a model folder: for operation
// tests that state a few statements, feed tensors and compare the results.
//
//   auto out = runProgram(programText("ios17", {"tensor<fp32, [2]> x"},
//                                     {"tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];"}, {"y"}),
//                         {tensorOf(DType::fp32, {2}, {-1, 2})});

#include "platform/ml/Tensor.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace platform::ml::testing {

// A whole program with one function "main".
[[nodiscard]] std::string programText(const std::string& opset, const std::vector<std::string>& params,
                                      const std::vector<std::string>& statements,
                                      const std::vector<std::string>& outputs);

// Parses, checks and runs `text` (file name "test.mil"; weights resolved under `folder`).
// Throws MLModelError like a model load or prediction would.
[[nodiscard]] std::vector<Tensor> runProgram(const std::string& text, std::vector<Tensor> inputs,
                                             const std::filesystem::path& folder = {});

// A const statement with an inline value, e.g. `tensor<fp32, [2]> w = const()[...]`; a scalar
// when `shape` is empty.
[[nodiscard]] std::string constantText(const std::string& name, const std::string& dtype, const Shape& shape,
                                       const std::vector<double>& values);

[[nodiscard]] Tensor tensorOf(DType type, Shape shape, const std::vector<double>& values);
[[nodiscard]] std::vector<double> valuesOf(const Tensor& t);

} // namespace platform::ml::testing
