// libFuzzer target: bytes as a weight file. Walks the records like a loader would and decodes
// each as every declared type; any input must end in tensors or an MLModelError.

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/WeightFile.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::ml;
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    // The aliasing constructor gives a non-null pointer that owns nothing, so decodeBlob can take
    // its zero-copy path. The fuzzer's buffer outlives every tensor made here.
    const std::shared_ptr<const void> owner(std::shared_ptr<void>(), data);
    try {
        checkWeightFileHeader(file, "fuzz.bin");
    } catch (const MLModelError&) {
        return 0;
    }
    std::uint64_t offset = 64;
    // The next offset comes from the input and may point backwards, so the cap of eight rounds is
    // what ends a cycle.
    for (int i = 0; i < 8 && offset < size; ++i) {
        try {
            const BlobRecord record = readBlobRecord(file, offset, "fuzz.bin");
            for (const DType type : {DType::fp16, DType::fp32, DType::uint8, DType::int8, DType::int4,
                                     DType::uint1, DType::uint3, DType::uint6, DType::int32, DType::uint16}) {
                const int bits = subByteBits(type);
                // The count is derived from the record's own size, so that decoding can get past
                // the element count check.
                const std::int64_t count =
                    bits ? static_cast<std::int64_t>((record.sizeInBytes * 8 - record.paddingBits % 8) /
                                                     static_cast<unsigned>(bits))
                         : static_cast<std::int64_t>(record.sizeInBytes /
                                                     static_cast<std::uint64_t>(storageSize(type)));
                try {
                    const Tensor t = decodeBlob(record, type, {count}, owner, "fuzz.bin");
                    for (std::int64_t k = 0; k < t.count(); k += 97) (void)t.number(k);
                } catch (const MLModelError&) {
                }
            }
            // Rounds the end of the data up to the next multiple of 64: data at 128 with 16 bytes
            // ends at 144, giving 192.
            offset = (record.dataOffset + record.sizeInBytes + 63) / 64 * 64;
        } catch (const MLModelError&) {
            offset += 64;
        }
    }
    return 0;
}
