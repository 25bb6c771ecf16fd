/*
 * Turns the bytes of a weight file into tensors in three steps that a caller runs in order: check
 * the header, read one record, decode that record against a declared type and shape. The record
 * only views the file bytes, so they must outlive it. Decoding ends in a tensor laid over those
 * bytes or in one with its own storage, and each failed check throws through the same helper.
 */
#include "platform/ml/WeightFile.hpp"

#include "platform/ml/MLModelError.hpp"

#include <cstring>

namespace platform::ml {
namespace {

constexpr std::uint64_t kRecordSize = 64;
constexpr std::uint32_t kSentinel = 0xDEADBEEFu;

// Does no bounds check, so the caller must have shown that `at + sizeof(T)` lies within the file.
// The copy through memcpy is needed because the address may not be aligned for T. Bytes are taken
// in host order, which matches the file on a little-endian machine.
template <class T>
T load(std::span<const std::byte> file, std::uint64_t at) noexcept {
    T v;
    std::memcpy(&v, file.data() + at, sizeof(T));
    return v;
}

[[noreturn]] void corrupt(const std::string& where, const std::string& what) {
    throw MLModelError(MLModelError::Kind::corrupt, where + ": " + what);
}

} // namespace

std::uint32_t blobCode(DType type) noexcept {
    switch (type) {
    case DType::fp16:
        return 1;
    case DType::fp32:
        return 2;
    case DType::uint8:
        return 3;
    case DType::int8:
        return 4;
    case DType::bf16:
        return 5;
    case DType::int16:
        return 6;
    case DType::uint16:
        return 7;
    case DType::int4:
        return 8;
    case DType::uint1:
        return 9;
    case DType::uint2:
        return 10;
    case DType::uint4:
        return 11;
    case DType::uint3:
        return 12;
    case DType::uint6:
        return 13;
    case DType::int32:
        return 14;
    case DType::uint32:
        return 15;
    // decodeBlob turns down 0 before it compares codes; without that, a record whose own code is 0
    // would match a type that has none.
    default:
        return 0;
    }
}

void checkWeightFileHeader(std::span<const std::byte> file, const std::string& fileName) {
    if (file.size() < kRecordSize) corrupt(fileName, "weight file is shorter than its header");
    const auto version = load<std::uint32_t>(file, 4);
    if (version != 2) corrupt(fileName, "unsupported weight file version " + std::to_string(version));
}

BlobRecord readBlobRecord(std::span<const std::byte> file, std::uint64_t offset,
                          const std::string& fileName) {
    const std::string where = fileName + " offset " + std::to_string(offset);
    if (offset % kRecordSize != 0) corrupt(where, "weight record is not 64-byte aligned");
    // `offset > file.size()` must come before the subtraction, or the unsigned difference would
    // wrap. With 200 bytes, offset 192 leaves 8 and is refused. Offset 0 passes the alignment test
    // but is the header, hence the lower bound.
    if (offset < kRecordSize || offset > file.size() || file.size() - offset < kRecordSize)
        corrupt(where, "weight record lies outside the file");
    if (load<std::uint32_t>(file, offset) != kSentinel) corrupt(where, "weight record has a bad sentinel");
    BlobRecord r;
    r.dataType = load<std::uint32_t>(file, offset + 4);
    r.sizeInBytes = load<std::uint64_t>(file, offset + 8);
    r.dataOffset = load<std::uint64_t>(file, offset + 16);
    r.paddingBits = load<std::uint64_t>(file, offset + 24);
    // Written as a subtraction because `dataOffset + sizeInBytes` could wrap past 64 bits and look
    // small.
    if (r.dataOffset > file.size() || r.sizeInBytes > file.size() - r.dataOffset)
        corrupt(where, "weight data lies outside the file");
    r.data = file.subspan(r.dataOffset, r.sizeInBytes);
    return r;
}

void unpackBits(std::span<const std::byte> packed, int bits, std::int64_t count,
                std::span<std::uint8_t> out) noexcept {
    // `bits` must be 1 to 8: an element then fits one output byte and spans at most two packed
    // bytes, which is all the loop loads.
    const std::uint32_t mask = (1u << bits) - 1u;
    for (std::int64_t i = 0; i < count && static_cast<std::size_t>(i) < out.size(); ++i) {
        const std::uint64_t bit = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
        const std::size_t byte = bit / 8;
        const unsigned shift = bit % 8;
        // Joins two neighbouring bytes into a 16-bit window, with zeros for bytes past the end.
        // For 3-bit values 7, 1, 6, 5 the bytes are 0x8F 0x0B; element 2 starts at bit 6, and
        // (0x0B8F >> 6) & 7 gives 6.
        std::uint32_t v = byte < packed.size() ? std::to_integer<std::uint32_t>(packed[byte]) : 0u;
        if (byte + 1 < packed.size()) v |= std::to_integer<std::uint32_t>(packed[byte + 1]) << 8;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((v >> shift) & mask);
    }
}

Tensor decodeBlob(const BlobRecord& record, DType type, const Shape& shape,
                  const std::shared_ptr<const void>& owner, const std::string& where) {
    const std::uint32_t code = blobCode(type);
    if (code == 0)
        corrupt(where, "type " + std::string(dtypeName(type)) + " cannot be stored in a weight file");
    if (record.dataType != code)
        corrupt(where, "weight data type code " + std::to_string(record.dataType) +
                           " does not match the declared " + std::string(dtypeName(type)));
    // Must precede elementCount and the allocations, which rely on a bounded shape. A zero
    // dimension does not excuse the others from the limit.
    if (!shapeWithin(shape, kMaxTensorElements)) corrupt(where, "declared shape is too large");
    const std::int64_t expected = elementCount(shape);
    const int bits = subByteBits(type);
    if (bits != 0) {
        // With padding below 8, the subtraction on the next line cannot wrap for a record of at
        // least one byte. An empty record is judged by `expected` alone, so `available` is not
        // used for it.
        if (record.paddingBits >= 8) corrupt(where, "weight padding is 8 bits or more");
        const std::uint64_t available = record.sizeInBytes * 8 - record.paddingBits;
        if (record.sizeInBytes == 0
                ? expected != 0
                : available / bits != static_cast<std::uint64_t>(expected) || available % bits != 0)
            corrupt(where, "weight data holds a different number of elements than " + shapeText(shape));
        Tensor t(type, shape);
        unpackBits(record.data, bits, expected,
                   std::span(t.mut<std::uint8_t>(), static_cast<std::size_t>(expected)));
        if (type == DType::int4) {
            // Unpacked nibbles are 0 to 15, and the upper half stands for negatives: 8 becomes -8
            // and 15 becomes -1.
            auto* p = t.mut<std::int8_t>();
            for (std::int64_t i = 0; i < expected; ++i) {
                const auto u = static_cast<std::uint8_t>(p[i]);
                p[i] = static_cast<std::int8_t>(u >= 8 ? static_cast<int>(u) - 16 : u);
            }
        }
        return t;
    }
    const auto size = static_cast<std::uint64_t>(storageSize(type));
    if (record.sizeInBytes != static_cast<std::uint64_t>(expected) * size)
        corrupt(where, "weight data holds " + std::to_string(record.sizeInBytes) + " bytes but " +
                           shapeText(shape) + " of " + std::string(dtypeName(type)) + " needs " +
                           std::to_string(expected * static_cast<std::int64_t>(size)));
    // The address in memory decides, not the file offset, since the file may be loaded at any
    // address. Without an owner nothing could keep the bytes alive, so the data is copied even
    // when aligned.
    if (reinterpret_cast<std::uintptr_t>(record.data.data()) % size == 0 && owner) {
        return Tensor(type, shape, owner, record.data.data());
    }
    Tensor t(type, shape);
    // Empty data is skipped because memcpy demands valid pointers even for zero bytes.
    if (!record.data.empty()) std::memcpy(t.mutableBytes(), record.data.data(), record.data.size());
    return t;
}

} // namespace platform::ml
