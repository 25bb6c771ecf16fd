#pragma once

// Writes small compiled model folders from C++ for tests: program text (model.mil), a weight
// file, metadata.json and coremldata.bin. A test states the inputs and outputs a caller
// expects, writes the program statements, and chooses weights so the answer is known.
//
//   ModelBuilder b;
//   b.input({.name = "x", .dataType = MLMultiArrayDataType::float32, .shape = {1, 2}})
//    .output({.name = "y", .dataType = MLMultiArrayDataType::float32, .shape = {1, 2}})
//    .constant("w", "fp32", {2, 2}, {1, 0, 0, 1})
//    .statement("tensor<fp32, [1, 2]> y = linear(weight = w, x = x)[name = " + b.str("y") + "];");
//   auto model = MLModel::load(b.write(folder.path() / "Tiny.mlmodelc"));

#include "platform/ml/MLModelDescription.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace platform::ml::testing {

// A temporary folder removed with its content at destruction.
using platform::testing::TemporaryFolder;

// Blob storage version 2, as written by the model tools: header, then per blob a 64-byte
// record and its data, each at a multiple of 64.
class WeightFileWriter {
public:
    // Appends a blob and returns the offset of its record.
    std::uint64_t add(std::uint32_t typeCode, std::span<const std::byte> data, std::uint64_t paddingBits = 0);
    std::uint64_t addFloat32(std::span<const float> values);
    std::uint64_t addFloat16(std::span<const float> values); // rounded to half precision
    std::uint64_t addInt8(std::span<const std::int8_t> values);
    std::uint64_t addUInt8(std::span<const std::uint8_t> values);
    std::uint64_t addInt32(std::span<const std::int32_t> values);
    // Sub-byte elements (uint1/2/3/4/6, int4 given as its low bits), packed least significant first.
    std::uint64_t addPacked(std::uint32_t typeCode, int bits, std::span<const std::uint8_t> values);
    [[nodiscard]] std::vector<std::byte> bytes() const;
    [[nodiscard]] std::uint32_t count() const noexcept { return count_; }

private:
    std::vector<std::byte> body_; // everything after the 64-byte header
    std::uint32_t count_ = 0;
};

struct FeatureSpec {
    std::string name{};
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    std::vector<std::int64_t> shape{};
    bool isOptional = false;
    std::vector<MLSizeRange> ranges{};                         // flexible: one range per dimension
    std::vector<std::vector<std::int64_t>> enumeratedShapes{}; // flexible: the accepted shapes
};

class ModelBuilder {
public:
    enum class ScalarSpelling { short_, long_ }; // `int32(1)` or `tensor<int32, []>(1)`

    explicit ModelBuilder(std::string opset = "ios17", ScalarSpelling spelling = ScalarSpelling::short_);

    // A model input; `programType` overrides the type in the program's signature (e.g. an fp16
    // program input behind a Float32 feature). By default it follows the feature.
    ModelBuilder& input(FeatureSpec spec, std::string programType = {});
    ModelBuilder& state(std::string name, std::vector<std::int64_t> shape); // fp16 state
    ModelBuilder& output(FeatureSpec spec);
    ModelBuilder& metadata(std::string key, std::string value);
    ModelBuilder& functionName(std::string name);

    // A const statement: fp16/fp32 with 10 or more elements go to the weight file, the rest inline.
    ModelBuilder& constant(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                           std::vector<double> values);
    // One statement of program text (e.g. "tensor<fp32, [2]> y = add(x = x, y = b)[name = string(\"y\")];").
    ModelBuilder& statement(std::string text);
    // The names the function returns; by default the outputs' names.
    ModelBuilder& returns(std::vector<std::string> names);

    // Literal texts in the chosen spelling.
    [[nodiscard]] std::string str(const std::string& value) const;
    [[nodiscard]] std::string scalar(const std::string& dtype, const std::string& value) const;
    // A weight-file value of the given type; the values are rounded to the type.
    [[nodiscard]] std::string weight(const std::string& dtype, const std::vector<std::int64_t>& shape,
                                     const std::vector<double>& values);

    [[nodiscard]] WeightFileWriter& weights() noexcept { return weights_; }
    [[nodiscard]] std::string programText() const;
    [[nodiscard]] std::string metadataJson() const;
    // Creates `folder` (normally "<Name>.mlmodelc") with every file, and returns it.
    std::filesystem::path write(const std::filesystem::path& folder) const;

private:
    struct InputEntry {
        FeatureSpec spec;
        std::string programType;
        bool isState = false;
    };
    [[nodiscard]] std::string blobText(const std::string& dtype, const std::vector<std::int64_t>& shape,
                                       std::uint64_t offset) const;

    std::string opset_;
    ScalarSpelling spelling_;
    std::string functionName_ = "main";
    std::vector<InputEntry> inputs_;
    std::vector<FeatureSpec> outputs_;
    std::map<std::string, std::string> metadata_;
    std::vector<std::string> statements_;
    std::vector<std::string> returns_;
    WeightFileWriter weights_;
};

// Hexadecimal float text as the model tools write it (exact).
[[nodiscard]] std::string hexFloat(double value);
// "[1, 2, 3]"
[[nodiscard]] std::string dimsText(const std::vector<std::int64_t>& shape);

} // namespace platform::ml::testing
