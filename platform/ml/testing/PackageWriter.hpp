#pragma once

// Writes the model a ModelBuilder describes as a model package (`Name.mlpackage/`) in the layout
// the model tools use: Manifest.json, the model file (the program and the description as
// protobuf) and its weights/weight.bin beside it. Test-only.
//
//   ModelBuilder b;  ... as for a folder ...
//   auto model = MLModel::load(writePackage(b, folder.path() / "Tiny.mlpackage"));

#include "platform/ml/MLModelDescription.hpp"
#include "platform/ml/Program.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml::testing {

// Protobuf wire-format writer, enough for model specifications and for hand-made malformed
// messages in tests.
class ProtoWriter {
public:
    ProtoWriter& varint(std::uint32_t field, std::uint64_t value);
    ProtoWriter& int64(std::uint32_t field, std::int64_t value) {
        return varint(field, static_cast<std::uint64_t>(value));
    }
    ProtoWriter& fixed32(std::uint32_t field, std::uint32_t bits);
    ProtoWriter& fixed64(std::uint32_t field, std::uint64_t bits);
    ProtoWriter& bytes(std::uint32_t field, std::span<const std::byte> data);
    ProtoWriter& string(std::uint32_t field, std::string_view text);
    ProtoWriter& message(std::uint32_t field, const ProtoWriter& body) { return bytes(field, body.data()); }
    ProtoWriter& packedVarints(std::uint32_t field, std::span<const std::int64_t> values);
    // Bytes as they are, for malformed input.
    ProtoWriter& raw(std::span<const std::byte> data);
    ProtoWriter& rawVarint(std::uint64_t value);

    [[nodiscard]] const std::vector<std::byte>& data() const noexcept { return data_; }

private:
    std::vector<std::byte> data_;
};

// The model file message of a program model with `description`.
[[nodiscard]] std::vector<std::byte> encodeModelSpec(const Program& program,
                                                     const MLModelDescription& description,
                                                     std::int64_t specificationVersion);

// A manifest whose root item is at `specPath` (relative to Data/).
[[nodiscard]] std::string manifestJson(const std::string& specPath = "com.apple.CoreML/model.mlmodel");

// Creates `package` (normally "<Name>.mlpackage") with every file, and returns it.
std::filesystem::path writePackage(ModelBuilder& builder, const std::filesystem::path& package);

} // namespace platform::ml::testing
