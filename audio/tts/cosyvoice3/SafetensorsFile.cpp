/*
 * Maps a safetensors file and hands out its tensors as raw bytes or as converted vectors. The
 * constructor lets the shared layout reader check the header and copies the result into a name
 * table with absolute file offsets. Later reads look the name up through info(), cut the range out
 * of the mapping in bytes(), and copy or convert it in asFloat32() or asInt32(). Layout failures
 * are reworded by invalid() into CosyVoice3Error.
 */
#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/common/SafetensorsLayout.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"

namespace corvandeli {

// The conversions below copy the file's little-endian numbers without swapping bytes; a big-endian
// machine would read the I32 value 1 as 16777216.
static_assert(std::endian::native == std::endian::little, "tensor bytes are read as they lie");

namespace {

// One table serves both directions. The constructor dereferences fromRaw(), so a type name the
// strict layout reader accepts needs a row here.
constexpr std::array<std::pair<SafetensorsFile::DType, std::string_view>, 13> kDTypes{{
    {SafetensorsFile::DType::f16, "F16"},
    {SafetensorsFile::DType::bf16, "BF16"},
    {SafetensorsFile::DType::f32, "F32"},
    {SafetensorsFile::DType::f64, "F64"},
    {SafetensorsFile::DType::i8, "I8"},
    {SafetensorsFile::DType::i16, "I16"},
    {SafetensorsFile::DType::i32, "I32"},
    {SafetensorsFile::DType::i64, "I64"},
    {SafetensorsFile::DType::u8, "U8"},
    {SafetensorsFile::DType::u16, "U16"},
    {SafetensorsFile::DType::u32, "U32"},
    {SafetensorsFile::DType::u64, "U64"},
    {SafetensorsFile::DType::boolean, "BOOL"},
}};

CosyVoice3Error invalid(std::string message) {
    return CosyVoice3Error::invalidSafetensors(std::move(message));
}

// The layout's failure in this reader's words.
CosyVoice3Error invalid(const SafetensorsLayoutError& error, const std::filesystem::path& url) {
    using Kind = SafetensorsLayoutError::Kind;
    const auto& f = error.facts();
    switch (f.kind) {
    case Kind::tooSmall:
        return invalid("file smaller than 8 byte header: " + url.string());
    case Kind::headerLengthOutOfRange:
    case Kind::headerOverflow:
        return invalid("header length " + std::to_string(f.headerLength) + " exceeds file size " +
                       std::to_string(f.fileSize));
    case Kind::headerNestedTooDeep:
        return invalid("header " + jsonNestingReason());
    case Kind::headerNotObject:
        return invalid("header is not a JSON object");
    // The offsets count from the start of the data area, whose size is what remains after the 8
    // length bytes and the header. With 16 bytes there, [0, 20] runs past the end and [8, 4] ends
    // before it begins.
    case Kind::negativeSpan:
    case Kind::negativeOffset:
    case Kind::overflowsFile:
        return invalid("data offsets [" + std::to_string(f.begin) + ", " + std::to_string(f.end) +
                       "] of tensor " + f.tensor + " lie outside the data area of " +
                       std::to_string(f.fileSize - 8 - static_cast<int64_t>(f.headerLength)) + " bytes");
    // Shape [2, 3] of F32 needs 2 * 3 * 4 = 24 bytes. When no byte count is given, as for
    // [4611686018427387904, 4] with its 2^64 elements, the text says "more".
    case Kind::shortOfShape:
        return invalid("tensor " + f.tensor + " holds " + std::to_string(f.end - f.begin) +
                       " bytes but its shape " + SafetensorsFile::shapeText(f.shape) + " of " + f.dtype +
                       " needs " + (f.bytesNeeded ? std::to_string(*f.bytesNeeded) : std::string("more")));
    // These kinds share the general message after the switch, which names just the tensor.
    case Kind::malformedEntry:
    case Kind::badShape:
    case Kind::badOffsets:
        break;
    }
    return invalid("bad entry for tensor " + f.tensor);
}

} // namespace

std::string_view SafetensorsFile::toRaw(DType dtype) noexcept {
    for (const auto& [d, raw] : kDTypes)
        if (d == dtype) return raw;
    return {};
}

std::optional<SafetensorsFile::DType> SafetensorsFile::fromRaw(std::string_view raw) noexcept {
    for (const auto& [d, r] : kDTypes)
        if (r == raw) return d;
    return std::nullopt;
}

int64_t SafetensorsFile::byteSize(DType dtype) noexcept {
    // Goes through the type's text so that element sizes come from the layout reader; a type it
    // does not know gives 0.
    return safetensorsElementBytes(toRaw(dtype)).value_or(0);
}

std::string SafetensorsFile::shapeText(std::span<const int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url)
    : data_(platform::system::MappedFile::open(url)) {
    SafetensorsLayout layout;
    try {
        // Only layout failures are caught here. JSON syntax errors pass through, and file errors
        // have already left from the initializer of data_.
        layout = readSafetensorsLayout(data_.bytes(), SafetensorsEntries::strict);
    } catch (const SafetensorsLayoutError& error) {
        throw invalid(error, url);
    }
    payloadStart_ = layout.payloadStart;
    // The shapes are moved out of the local layout. byteOffset is already absolute, so bytes()
    // must not add payloadStart_ again.
    for (auto& [name, entry] : layout.tensors)
        tensors_.emplace(name, TensorInfo{.dtype = *fromRaw(entry.dtype),
                                          .shape = std::move(entry.shape),
                                          .dataStart = entry.byteOffset,
                                          .dataEnd = entry.end});
}

const SafetensorsFile::TensorInfo& SafetensorsFile::info(std::string_view name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) throw invalid("tensor not found: " + std::string(name));
    // The reference stays valid while this object lives in place, as the table does not change
    // after construction.
    return it->second;
}

std::span<const std::byte> SafetensorsFile::bytes(std::string_view name) const {
    const TensorInfo& t = info(name);
    // subspan() needs a range inside the mapping; the check at opening provides it.
    return data_.bytes().subspan(static_cast<std::size_t>(t.dataStart),
                                 static_cast<std::size_t>(t.dataEnd - t.dataStart));
}

std::vector<float> SafetensorsFile::asFloat32(std::string_view name) const {
    const TensorInfo& t = info(name);
    const auto raw = bytes(name);
    if (t.dtype == DType::f32) {
        // The count comes from the byte range and not from the shape: 12 bytes give 3 values. An
        // empty tensor skips memcpy, which must not be given a null pointer even for zero bytes.
        std::vector<float> values(raw.size() / 4);
        if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * 4);
        return values;
    }
    if (t.dtype == DType::f64) {
        std::vector<float> values(raw.size() / 8);
        for (std::size_t i = 0; i < values.size(); ++i) {
            double v = 0;
            // Copied through a local because a tensor may start at an offset that is not aligned
            // for a double.
            std::memcpy(&v, raw.data() + i * 8, 8);
            values[i] = static_cast<float>(v);
        }
        return values;
    }
    throw invalid("asFloat32 unsupported for dtype " + std::string(toRaw(t.dtype)));
}

std::vector<int32_t> SafetensorsFile::asInt32(std::string_view name) const {
    const TensorInfo& t = info(name);
    const auto raw = bytes(name);
    if (t.dtype == DType::i32) {
        std::vector<int32_t> values(raw.size() / 4);
        if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * 4);
        return values;
    }
    if (t.dtype == DType::i64) {
        std::vector<int32_t> values(raw.size() / 8);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Read as unsigned so that the cut simply keeps the low half: 4294967301 becomes 5,
            // and the all-ones pattern of -1 stays -1.
            std::uint64_t v = 0;
            std::memcpy(&v, raw.data() + i * 8, 8);
            values[i] = static_cast<int32_t>(static_cast<std::uint32_t>(v));
        }
        return values;
    }
    throw invalid("asInt32 unsupported for dtype " + std::string(toRaw(t.dtype)));
}

int64_t SafetensorsFile::scalarInt32(std::string_view name) const {
    // Converts the whole tensor to take its first value, so an I64 scalar is cut to 32 bits here
    // too, despite the wider return type.
    const auto values = asInt32(name);
    if (values.empty()) throw invalid("tensor " + std::string(name) + " is empty");
    return values.front();
}

} // namespace corvandeli
