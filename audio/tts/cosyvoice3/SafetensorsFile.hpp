#pragma once

// A safetensors file: an unsigned 64-bit little-endian header length N, N bytes of JSON header
// (tensor name -> {"dtype", "shape", "data_offsets"}; "__metadata__" skipped), then the data
// area. The file is memory-mapped; opening reads the header through the package's one layout
// reader (SafetensorsLayout, strict entries), which checks every tensor's byte range against the
// data area and against what its shape needs, so no later read can leave the file. Tensor bytes
// are read when asked for.
//
//   const SafetensorsFile file("voice.safetensors");
//   const std::vector<float> mel = file.asFloat32("prompt_mel");
//
// Every failure of its own is CosyVoice3Error (invalidSafetensors); file-system errors
// (platform::system::FileError) and JSON syntax errors (nlohmann::json::exception) pass unchanged.
// Immutable after construction; one object may be read from several threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/Files.hpp"

namespace corvandeli {

class SafetensorsFile {
public:
    enum class DType { f16, bf16, f32, f64, i8, i16, i32, i64, u8, u16, u32, u64, boolean };
    // "F16", "BF16", "F32", "F64", "I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "BOOL".
    [[nodiscard]] static std::string_view toRaw(DType dtype) noexcept;
    // Exact, case-sensitive; nothing for any other text.
    [[nodiscard]] static std::optional<DType> fromRaw(std::string_view raw) noexcept;
    [[nodiscard]] static int64_t byteSize(DType dtype) noexcept;

    struct TensorInfo {
        DType dtype = DType::f32;
        std::vector<int64_t> shape;
        int64_t dataStart = 0; // absolute file offset of the first byte
        int64_t dataEnd = 0;   // absolute file offset one past the last byte
        bool operator==(const TensorInfo&) const = default;
    };

    explicit SafetensorsFile(const std::filesystem::path& url);

    [[nodiscard]] int64_t payloadStart() const noexcept { return payloadStart_; }
    [[nodiscard]] const std::map<std::string, TensorInfo, std::less<>>& tensors() const noexcept {
        return tensors_;
    }
    [[nodiscard]] bool contains(std::string_view name) const { return tensors_.find(name) != tensors_.end(); }

    // "tensor not found: <name>" for an absent name.
    [[nodiscard]] const TensorInfo& info(std::string_view name) const;
    // The tensor's bytes, valid while this object lives.
    [[nodiscard]] std::span<const std::byte> bytes(std::string_view name) const;
    // F32 as stored, F64 rounded to the nearest float; any other type is refused.
    [[nodiscard]] std::vector<float> asFloat32(std::string_view name) const;
    // I32 as stored, I64 cut to its low 32 bits (two's complement, no range check); any other
    // type is refused.
    [[nodiscard]] std::vector<int32_t> asInt32(std::string_view name) const;
    // The first value of asInt32; "tensor <name> is empty" when there is none.
    [[nodiscard]] int64_t scalarInt32(std::string_view name) const;

    // "[1, 2, 3]"
    [[nodiscard]] static std::string shapeText(std::span<const int64_t> shape);

private:
    platform::system::MappedFile data_;
    int64_t payloadStart_ = 0;
    std::map<std::string, TensorInfo, std::less<>> tensors_;
};

} // namespace corvandeli
