#pragma once

// The layout of a safetensors file, read and checked in one place for every reader of the
// package: an unsigned 64-bit little-endian header length N, N bytes of JSON header (tensor name
// -> {"dtype", "shape", "data_offsets"}; the key "__metadata__" skipped whatever it holds), then
// the data area, which each tensor's two offsets address. Reading checks every entry's form and
// that its bytes lie inside the data area, so no read through an entry leaves the file.
//
//   const auto layout = readSafetensorsLayout(bytes, SafetensorsEntries::strict);
//   const SafetensorsTensor& t = layout.tensors.at("prompt_mel");
//   const auto data = bytes.subspan(static_cast<std::size_t>(t.byteOffset),
//   static_cast<std::size_t>(t.byteCount()));
//
// A failure is a SafetensorsLayoutError carrying what was found (kind, tensor, offsets, sizes),
// so each reader words it as its own format's documents do; JSON syntax errors of the header
// (nlohmann::json::exception) pass unchanged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvandeli {

// How entries are read. Both refuse an entry without a text "dtype", an array "shape" and an
// array of exactly two "data_offsets", and an entry whose bytes end before they begin or lie past
// the file's end.
enum class SafetensorsEntries {
    // Every entry is a tensor of one of the thirteen element types (safetensorsElementBytes),
    // dimensions and offsets are non-negative whole numbers, and its bytes cover its shape;
    // anything else is malformedEntry (or shortOfShape).
    strict,
    // An entry that is not an object is skipped; "dtype" may be any text; dimensions and offsets
    // are numbers taken as whole numbers (the fraction cut off, held within 64 bits); a shape
    // element or an offset that is no number is badShape or badOffsets, a negative begin
    // negativeOffset.
    lenient,
};

struct SafetensorsTensor {
    std::string dtype; // as written: "F32", "I64", ...
    std::vector<int64_t> shape;
    int64_t byteOffset = 0; // absolute file offset of the first byte: 8 + N + begin
    int64_t end = 0;        // absolute file offset one past the last byte
    [[nodiscard]] int64_t byteCount() const noexcept { return end - byteOffset; }
    bool operator==(const SafetensorsTensor&) const = default;
};

struct SafetensorsLayout {
    int64_t payloadStart = 0; // 8 + N: where the data area begins
    std::map<std::string, SafetensorsTensor, std::less<>> tensors;
};

class SafetensorsLayoutError : public std::runtime_error {
public:
    enum class Kind {
        tooSmall,               // fewer than 8 bytes
        headerLengthOutOfRange, // N above the largest signed 64-bit value
        headerOverflow,         // N larger than the bytes after the length
        headerNestedTooDeep,    // see JsonNesting
        headerNotObject,
        malformedEntry, // `tensor`: the entry's form (see SafetensorsEntries)
        badShape,       // `tensor`, lenient: a dimension that is no number
        badOffsets,     // `tensor`, lenient: an offset that is no number
        negativeSpan,   // `tensor`: end before begin
        negativeOffset, // `tensor`, lenient: begin below 0
        overflowsFile,  // `tensor`: end past the data area
        shortOfShape,   // `tensor`, strict: fewer bytes than the shape needs
    };

    // What was found; fields a kind does not concern are zero or empty.
    struct Facts {
        Kind kind = Kind::tooSmall;
        int64_t fileSize = 0;
        std::uint64_t headerLength = 0; // N, as stored
        std::string tensor{};
        std::string dtype{};
        std::vector<int64_t> shape{};
        int64_t begin = 0;                    // relative to the data area, as written
        int64_t end = 0;                      // relative to the data area, as written
        std::optional<int64_t> bytesNeeded{}; // shortOfShape: nothing when the count overflows
    };

    explicit SafetensorsLayoutError(Facts facts);

    [[nodiscard]] Kind kind() const noexcept { return facts_.kind; }
    [[nodiscard]] const Facts& facts() const noexcept { return facts_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Facts facts_;
};

// The element size of a safetensors dtype ("F16", "BF16", "F32", "F64", "I8", "I16", "I32",
// "I64", "U8", "U16", "U32", "U64", "BOOL"; exact, case-sensitive); nothing for any other text.
[[nodiscard]] std::optional<int64_t> safetensorsElementBytes(std::string_view dtype) noexcept;

// Reads the header of the file's bytes. Throws SafetensorsLayoutError and
// nlohmann::json::exception (a header that is not JSON). Entries are examined in key order; the
// first failure is thrown.
[[nodiscard]] SafetensorsLayout readSafetensorsLayout(std::span<const std::byte> file,
                                                      SafetensorsEntries entries);

} // namespace corvandeli
