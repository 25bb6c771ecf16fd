/*
 * Walks a byte buffer one protobuf field at a time and turns raw wire values into typed ones.
 * next() splits the key and leaves the result in a ProtoField; the accessors then check that
 * field's wire type through expectWire before converting it. message() opens a payload as a child
 * reader with its own position, so parent and child advance independently. Offsets given to fail()
 * count from the outermost buffer, which is why base_ is added to local positions. The caller's
 * buffer must outlive the readers and the fields taken from them.
 */
#include "platform/ml/ProtoReader.hpp"

#include "platform/ml/MLModelError.hpp"

#include <cstring>

namespace platform::ml {

// Bytes carry seven bits each, lowest group first, and a set high bit means another byte follows:
// 96 01 gives 22 + (1 << 7) = 150. On failure `value` is left untouched, but `pos` has already
// moved past the bytes read.
bool decodeVarint(std::span<const std::byte> data, std::size_t& pos, std::uint64_t& value) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= data.size()) return false;
        const auto b = static_cast<std::uint8_t>(data[pos++]);
        // The tenth byte holds only the top bit of a 64-bit value.
        if (i == 9 && b > 1) return false;
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            value = v;
            return true;
        }
    }
    return false;
}

ProtoReader::ProtoReader(std::span<const std::byte> data, std::string fileName, int depth,
                         std::size_t baseOffset)
    : data_(data), fileName_(std::move(fileName)), depth_(depth), base_(baseOffset) {}

void ProtoReader::fail(std::size_t offset, const std::string& what) const {
    throw MLModelError(MLModelError::Kind::corrupt,
                       fileName_ + ": malformed protobuf at byte " + std::to_string(offset) + ": " + what);
}

// Returns false only when the position is exactly at the end between two fields; an end inside a
// field throws. After a throw, pos_ stays where decoding stopped, so the reader is not positioned
// on a field boundary.
bool ProtoReader::next(ProtoField& field) {
    if (pos_ >= data_.size()) return false;
    const std::size_t start = pos_;
    std::uint64_t key = 0;
    if (!decodeVarint(data_, pos_, key)) fail(base_ + start, "truncated field key");
    // The low three bits are the wire type and the rest the field number: 2A is 42, so wire type 2
    // and field 5.
    const auto wire = static_cast<std::uint32_t>(key & 7);
    const std::uint64_t number = key >> 3;
    // The upper bound is the largest field number protobuf allows, 2^29 - 1, so the narrowing to
    // 32 bits below loses nothing.
    if (number == 0 || number > 0x1FFFFFFF) fail(base_ + start, "invalid field number");
    // Callers reuse one ProtoField across calls, so a stale `bytes` view from the previous field
    // must not survive.
    field = ProtoField{};
    field.number = static_cast<std::uint32_t>(number);
    field.offset = base_ + start;
    switch (wire) {
    case 0:
        field.wire = WireType::varint;
        if (!decodeVarint(data_, pos_, field.value)) fail(base_ + start, "truncated varint");
        break;
    case 1:
    case 5: {
        const std::size_t width = wire == 1 ? 8 : 4;
        // pos_ never exceeds the size, so this subtraction cannot wrap.
        if (data_.size() - pos_ < width) fail(base_ + start, "truncated fixed-width value");
        std::uint64_t v = 0;
        // Assembles the little-endian bytes by shifting, which gives the same value on any host; a
        // 4-byte value leaves the upper half of `v` zero.
        for (std::size_t i = 0; i < width; ++i)
            v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
        pos_ += width;
        field.wire = wire == 1 ? WireType::fixed64 : WireType::fixed32;
        field.value = v;
        break;
    }
    case 2: {
        std::uint64_t length = 0;
        if (!decodeVarint(data_, pos_, length)) fail(base_ + start, "truncated length");
        // Compares with what remains instead of computing pos_ + length, which would wrap for a
        // length near 2^64 and slip through.
        if (length > data_.size() - pos_)
            fail(base_ + start, "length " + std::to_string(length) + " runs past the end of its message");
        field.wire = WireType::lengthDelimited;
        field.value = length;
        field.bytes = data_.subspan(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        break;
    }
    default:
        fail(base_ + start, "unsupported wire type " + std::to_string(wire));
    }
    return true;
}

void ProtoReader::expectWire(const ProtoField& field, WireType wire, const char* what) const {
    if (field.wire != wire) fail(field.offset, "field " + std::to_string(field.number) + " is not " + what);
}

// The field must have been read by this reader, because its payload position is found by
// subtracting pointers into the same buffer. With a top reader at depth 0, 64 nested messages open
// and the 65th is refused.
ProtoReader ProtoReader::message(const ProtoField& field) const {
    expectWire(field, WireType::lengthDelimited, "a message");
    if (depth_ + 1 > kMaxDepth) fail(field.offset, "messages nested too deeply");
    const std::size_t payload = static_cast<std::size_t>(field.bytes.data() - data_.data());
    // A payload starting at byte 4 of this buffer gives the child base_ + 4, so a fault at its
    // local byte 2 is reported as base_ + 6.
    return ProtoReader(field.bytes, fileName_, depth_ + 1, base_ + payload);
}

std::uint64_t ProtoReader::uint64(const ProtoField& field) const {
    expectWire(field, WireType::varint, "a varint");
    return field.value;
}

std::int64_t ProtoReader::int64(const ProtoField& field) const {
    return static_cast<std::int64_t>(uint64(field));
}

std::int32_t ProtoReader::int32(const ProtoField& field) const {
    // Negative int32 values travel as ten-byte, sign-extended varints, so the upper 32 bits are
    // dropped rather than range-checked.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(uint64(field) & 0xFFFFFFFFu));
}

std::int64_t ProtoReader::sint64(const ProtoField& field) const {
    return zigzagDecode(uint64(field));
}

bool ProtoReader::boolean(const ProtoField& field) const {
    return uint64(field) != 0;
}

float ProtoReader::float32(const ProtoField& field) const {
    expectWire(field, WireType::fixed32, "a 32-bit float");
    const auto bits = static_cast<std::uint32_t>(field.value);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double ProtoReader::float64(const ProtoField& field) const {
    expectWire(field, WireType::fixed64, "a 64-bit float");
    double d;
    std::memcpy(&d, &field.value, 8);
    return d;
}

std::string ProtoReader::string(const ProtoField& field) const {
    expectWire(field, WireType::lengthDelimited, "a string");
    // Copies the bytes, so the result does not depend on the buffer; the text encoding is not
    // checked.
    return std::string(reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size());
}

void ProtoReader::appendVarints(const ProtoField& field, std::vector<std::uint64_t>& out) const {
    if (field.wire == WireType::varint) {
        out.push_back(field.value);
        return;
    }
    expectWire(field, WireType::lengthDelimited, "a list of varints");
    std::size_t pos = 0;
    while (pos < field.bytes.size()) {
        std::uint64_t v = 0;
        // Reports the key of the whole list, not the bad element. Elements decoded before it
        // remain in `out`.
        if (!decodeVarint(field.bytes, pos, v)) fail(field.offset, "truncated varint in a packed list");
        out.push_back(v);
    }
}

void ProtoReader::appendFixed32(const ProtoField& field, std::vector<std::uint32_t>& out) const {
    if (field.wire == WireType::fixed32) {
        out.push_back(static_cast<std::uint32_t>(field.value));
        return;
    }
    expectWire(field, WireType::lengthDelimited, "a list of 32-bit values");
    // Checked before `out` grows, so a refused list leaves it unchanged.
    if (field.bytes.size() % 4 != 0)
        fail(field.offset, "a packed list of 32-bit values has a partial element");
    // Earlier elements stay in front, since one repeated field may be split over several wire
    // fields.
    const std::size_t start = out.size();
    out.resize(start + field.bytes.size() / 4);
    for (std::size_t i = 0; i < field.bytes.size() / 4; ++i) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(field.bytes[i * 4 + k])) << (8 * k);
        out[start + i] = v;
    }
}

void ProtoReader::appendFixed64(const ProtoField& field, std::vector<std::uint64_t>& out) const {
    if (field.wire == WireType::fixed64) {
        out.push_back(field.value);
        return;
    }
    expectWire(field, WireType::lengthDelimited, "a list of 64-bit values");
    if (field.bytes.size() % 8 != 0)
        fail(field.offset, "a packed list of 64-bit values has a partial element");
    const std::size_t start = out.size();
    out.resize(start + field.bytes.size() / 8);
    for (std::size_t i = 0; i < field.bytes.size() / 8; ++i) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < 8; ++k)
            v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(field.bytes[i * 8 + k])) << (8 * k);
        out[start + i] = v;
    }
}

} // namespace platform::ml
