#pragma once

// A bounds-checked reader of the protobuf wire format, for model file files that may
// be truncated or hostile. Every length is checked against the enclosing buffer before it is
// used, nesting is limited, and groups (wire types 3 and 4) are refused. Internal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::ml {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// One field as read from the wire. `value` holds the varint or the fixed-width bits; `bytes`
// the payload of a length-delimited field (a view into the reader's buffer).
struct ProtoField {
    std::uint32_t number = 0;
    WireType wire = WireType::varint;
    std::uint64_t value = 0;
    std::span<const std::byte> bytes;
    std::size_t offset = 0; // of the field's key, from the start of the outermost buffer
};

class ProtoReader {
public:
    static constexpr int kMaxDepth = 64;

    // `fileName` names the file in errors; `baseOffset` is the position of `data` in the
    // outermost buffer, so errors point at the right byte.
    ProtoReader(std::span<const std::byte> data, std::string fileName, int depth = 0,
                std::size_t baseOffset = 0);

    // Reads the next field into `field`; false at the end of the buffer. Throws MLModelError
    // (corrupt) naming the file and the byte offset for a truncated or malformed field.
    bool next(ProtoField& field);

    // A reader over a length-delimited field's payload, one level deeper. Throws MLModelError
    // (corrupt) for another wire type or when nesting is too deep.
    [[nodiscard]] ProtoReader message(const ProtoField& field) const;

    // Typed views of a field; each throws MLModelError (corrupt) when the wire type does not fit.
    [[nodiscard]] std::uint64_t uint64(const ProtoField& field) const;
    [[nodiscard]] std::int64_t int64(const ProtoField& field) const;  // two's complement varint
    [[nodiscard]] std::int32_t int32(const ProtoField& field) const;  // truncated as the wire format says
    [[nodiscard]] std::int64_t sint64(const ProtoField& field) const; // zigzag varint
    [[nodiscard]] bool boolean(const ProtoField& field) const;
    [[nodiscard]] float float32(const ProtoField& field) const;
    [[nodiscard]] double float64(const ProtoField& field) const;
    [[nodiscard]] std::string string(const ProtoField& field) const;

    // Repeated scalars, appended to `out`: accepts the packed form (one length-delimited field)
    // and the unpacked one (one field per element).
    void appendVarints(const ProtoField& field, std::vector<std::uint64_t>& out) const;
    void appendFixed32(const ProtoField& field, std::vector<std::uint32_t>& out) const;
    void appendFixed64(const ProtoField& field, std::vector<std::uint64_t>& out) const;

    [[nodiscard]] const std::string& fileName() const noexcept { return fileName_; }
    [[nodiscard]] int depth() const noexcept { return depth_; }
    // Where this reader's buffer starts in the outermost one.
    [[nodiscard]] std::size_t baseOffset() const noexcept { return base_; }

    [[noreturn]] void fail(std::size_t offset, const std::string& what) const;

private:
    void expectWire(const ProtoField& field, WireType wire, const char* what) const;

    std::span<const std::byte> data_;
    std::string fileName_;
    int depth_;
    std::size_t base_;
    std::size_t pos_ = 0;
};

// Decodes one varint at `pos` of `data`, advancing `pos`; false when it is truncated or longer
// than ten bytes.
[[nodiscard]] bool decodeVarint(std::span<const std::byte> data, std::size_t& pos,
                                std::uint64_t& value) noexcept;
[[nodiscard]] constexpr std::int64_t zigzagDecode(std::uint64_t v) noexcept {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

} // namespace platform::ml
