#pragma once

// Reader of weight files (blob storage version 2): a 64-byte header, then per blob a 64-byte
// record and its data. Every offset and size is checked against the file. Internal.

#include "platform/ml/Tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform::ml {

struct BlobRecord {
    std::uint32_t dataType = 0; // blob code: 1 fp16, 2 fp32, 3 uint8, 4 int8, ...
    std::uint64_t sizeInBytes = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t paddingBits = 0; // sub-byte types only
    std::span<const std::byte> data;
};

// The blob code of an element type; 0 when the type cannot be stored in a weight file.
[[nodiscard]] std::uint32_t blobCode(DType type) noexcept;

// Checks the file header. Throws MLModelError (corrupt) naming `fileName`.
void checkWeightFileHeader(std::span<const std::byte> file, const std::string& fileName);

// The record at `offset`, with its data bounds checked. Throws MLModelError (corrupt).
[[nodiscard]] BlobRecord readBlobRecord(std::span<const std::byte> file, std::uint64_t offset,
                                        const std::string& fileName);

// The tensor of element type `type` and `shape` held by a record: zero-copy over `owner` when
// the data is aligned for the type, else copied; sub-byte data is unpacked to one byte per
// element (int4 sign-extended). Throws MLModelError (corrupt) on a type or size mismatch.
[[nodiscard]] Tensor decodeBlob(const BlobRecord& record, DType type, const Shape& shape,
                                const std::shared_ptr<const void>& owner, const std::string& where);

// Unpacks `count` little-endian bit-stream elements of `bits` bits (least significant first).
void unpackBits(std::span<const std::byte> packed, int bits, std::int64_t count,
                std::span<std::uint8_t> out) noexcept;

} // namespace platform::ml
