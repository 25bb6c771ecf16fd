#pragma once

// Reader of the NumPy ".npy" files that hold Magpie's constant tables: format versions 1, 2 and 3,
// little-endian half floats, floats and 32-bit integers, C order only, always delivered as floats.
// Strict: every departure from that layout throws MagpieError invalidNpyFile (name, reason).
//
//   const auto array = NpyReader::load(folder / "pos_emb.npy");
//   array.requireShape({10, 256}, "pos_emb.npy");

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvandeli::NpyReader {

enum class DType { float16, float32, int32 };

[[nodiscard]] constexpr int64_t byteSize(DType dtype) noexcept {
    return dtype == DType::float16 ? 2 : 4;
}

struct Array {
    // Outermost first; never empty.
    std::vector<int64_t> shape;
    DType dtype = DType::float32;
    // Row-major, converted from dtype; as many as the product of shape.
    std::vector<float> data;

    [[nodiscard]] int64_t elementCount() const noexcept { return std::ssize(data); }
    // Throws invalidNpyFile (name, "expected shape [a, b], got [c, d]") unless shape == expected.
    void requireShape(std::span<const int64_t> expected, std::string_view name) const;
    void requireShape(std::initializer_list<int64_t> expected, std::string_view name) const {
        requireShape(std::span<const int64_t>(expected.begin(), expected.size()), name);
    }
};

struct ShapeAndData {
    std::vector<int64_t> shape;
    std::vector<float> data;
};

struct Header {
    DType dtype = DType::float32;
    std::vector<int64_t> shape;
    bool fortranOrder = false;
};

// Reads the file (memory-mapped) and parses it under its last path component. Errors of the file
// read itself are passed on unchanged (platform::system::FileError).
[[nodiscard]] Array load(const std::filesystem::path& path);
// `name` appears only in error texts.
[[nodiscard]] Array parse(std::span<const std::byte> bytes, std::string_view name);
[[nodiscard]] ShapeAndData parseShapeAndData(std::span<const std::byte> bytes, std::string_view name);

// The steps of parse; each throws invalidNpyFile (name, reason).
[[nodiscard]] Header parseHeader(std::string_view header, std::string_view name);
[[nodiscard]] std::string headerString(std::string_view header, std::string_view key, std::string_view name);
[[nodiscard]] bool headerBool(std::string_view header, std::string_view key, std::string_view name);
[[nodiscard]] std::vector<int64_t> headerShape(std::string_view header, std::string_view name);

// Exact IEEE binary16 to binary32, subnormals, infinities and NaN included.
[[nodiscard]] float halfToFloat(uint16_t bits) noexcept;
// Nearest float (exact up to 2^24 in magnitude).
[[nodiscard]] float int32ToFloat(int32_t value) noexcept;

// "[1, 256]".
[[nodiscard]] std::string shapeText(std::span<const int64_t> shape);

} // namespace corvandeli::NpyReader
