#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"

namespace corvandeli {

static_assert(std::endian::native == std::endian::little, "tensor bytes are read as they lie");

namespace {

struct DTypeEntry {
    SafetensorsFile::DType dtype;
    std::string_view raw;
    int64_t size;
};
constexpr std::array<DTypeEntry, 13> kDTypes{{
    {SafetensorsFile::DType::f16, "F16", 2},
    {SafetensorsFile::DType::bf16, "BF16", 2},
    {SafetensorsFile::DType::f32, "F32", 4},
    {SafetensorsFile::DType::f64, "F64", 8},
    {SafetensorsFile::DType::i8, "I8", 1},
    {SafetensorsFile::DType::i16, "I16", 2},
    {SafetensorsFile::DType::i32, "I32", 4},
    {SafetensorsFile::DType::i64, "I64", 8},
    {SafetensorsFile::DType::u8, "U8", 1},
    {SafetensorsFile::DType::u16, "U16", 2},
    {SafetensorsFile::DType::u32, "U32", 4},
    {SafetensorsFile::DType::u64, "U64", 8},
    {SafetensorsFile::DType::boolean, "BOOL", 1},
}};

CosyVoice3Error invalid(std::string message) {
    return CosyVoice3Error::invalidSafetensors(std::move(message));
}

// A JSON integer that fits int64 and is not negative.
std::optional<int64_t> nonNegative(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < 0) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<SafetensorsFile::TensorInfo> parseEntry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto dtypeIt = entry.find("dtype");
    const auto shapeIt = entry.find("shape");
    const auto offsetsIt = entry.find("data_offsets");
    if (dtypeIt == entry.end() || shapeIt == entry.end() || offsetsIt == entry.end()) return std::nullopt;
    if (!dtypeIt->is_string() || !shapeIt->is_array() || !offsetsIt->is_array() || offsetsIt->size() != 2)
        return std::nullopt;
    const auto dtype = SafetensorsFile::fromRaw(dtypeIt->get_ref<const std::string&>());
    if (!dtype) return std::nullopt;
    SafetensorsFile::TensorInfo info;
    info.dtype = *dtype;
    for (const auto& dim : *shapeIt) {
        const auto d = nonNegative(dim);
        if (!d) return std::nullopt;
        info.shape.push_back(*d);
    }
    const auto begin = nonNegative((*offsetsIt)[0]);
    const auto end = nonNegative((*offsetsIt)[1]);
    if (!begin || !end) return std::nullopt;
    info.dataStart = *begin; // relative until checked against the data area
    info.dataEnd = *end;
    return info;
}

// The bytes a shape of `dtype` needs; nothing when the count overflows.
std::optional<int64_t> bytesNeeded(const SafetensorsFile::TensorInfo& info) {
    int64_t count = SafetensorsFile::byteSize(info.dtype);
    for (const int64_t d : info.shape) {
        if (d != 0 && count > std::numeric_limits<int64_t>::max() / d) return std::nullopt;
        count *= d;
    }
    return count;
}

} // namespace

std::string_view SafetensorsFile::toRaw(DType dtype) noexcept {
    for (const auto& e : kDTypes)
        if (e.dtype == dtype) return e.raw;
    return {};
}

std::optional<SafetensorsFile::DType> SafetensorsFile::fromRaw(std::string_view raw) noexcept {
    for (const auto& e : kDTypes)
        if (e.raw == raw) return e.dtype;
    return std::nullopt;
}

int64_t SafetensorsFile::byteSize(DType dtype) noexcept {
    for (const auto& e : kDTypes)
        if (e.dtype == dtype) return e.size;
    return 0;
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
    const auto file = data_.bytes();
    const auto fileSize = static_cast<std::uint64_t>(file.size());
    if (fileSize < 8) throw invalid("file smaller than 8 byte header: " + url.string());
    std::uint64_t headerLength = 0;
    std::memcpy(&headerLength, file.data(), 8);
    // Compared as fileSize - 8 so that a length near 2^64 cannot wrap.
    if (headerLength > fileSize - 8)
        throw invalid("header length " + std::to_string(headerLength) + " exceeds file size " +
                      std::to_string(fileSize));
    payloadStart_ = static_cast<int64_t>(8 + headerLength);
    const auto* headerBegin = reinterpret_cast<const char*>(file.data()) + 8;
    if (jsonNestsTooDeep(std::string_view(headerBegin, static_cast<std::size_t>(headerLength))))
        throw invalid("header " + jsonNestingReason());
    const auto header = nlohmann::json::parse(headerBegin, headerBegin + headerLength);
    if (!header.is_object()) throw invalid("header is not a JSON object");

    const int64_t dataSize = static_cast<int64_t>(fileSize) - payloadStart_;
    std::map<std::string, TensorInfo, std::less<>> tensors;
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__") continue;
        auto info = parseEntry(entry);
        if (!info) throw invalid("bad entry for tensor " + name);
        if (info->dataStart > info->dataEnd || info->dataEnd > dataSize)
            throw invalid("data offsets [" + std::to_string(info->dataStart) + ", " +
                          std::to_string(info->dataEnd) + "] of tensor " + name +
                          " lie outside the data area of " + std::to_string(dataSize) + " bytes");
        const auto needed = bytesNeeded(*info);
        if (!needed || info->dataEnd - info->dataStart < *needed)
            throw invalid("tensor " + name + " holds " + std::to_string(info->dataEnd - info->dataStart) +
                          " bytes but its shape " + shapeText(info->shape) + " of " +
                          std::string(toRaw(info->dtype)) + " needs " +
                          (needed ? std::to_string(*needed) : std::string("more")));
        info->dataStart += payloadStart_;
        info->dataEnd += payloadStart_;
        tensors.emplace(name, std::move(*info));
    }
    tensors_ = std::move(tensors);
}

const SafetensorsFile::TensorInfo& SafetensorsFile::info(std::string_view name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) throw invalid("tensor not found: " + std::string(name));
    return it->second;
}

std::span<const std::byte> SafetensorsFile::bytes(std::string_view name) const {
    const TensorInfo& t = info(name);
    return data_.bytes().subspan(static_cast<std::size_t>(t.dataStart),
                                 static_cast<std::size_t>(t.dataEnd - t.dataStart));
}

std::vector<float> SafetensorsFile::asFloat32(std::string_view name) const {
    const TensorInfo& t = info(name);
    const auto raw = bytes(name);
    if (t.dtype == DType::f32) {
        std::vector<float> values(raw.size() / 4);
        if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * 4);
        return values;
    }
    if (t.dtype == DType::f64) {
        std::vector<float> values(raw.size() / 8);
        for (std::size_t i = 0; i < values.size(); ++i) {
            double v = 0;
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
            std::uint64_t v = 0;
            std::memcpy(&v, raw.data() + i * 8, 8);
            values[i] = static_cast<int32_t>(static_cast<std::uint32_t>(v));
        }
        return values;
    }
    throw invalid("asInt32 unsupported for dtype " + std::string(toRaw(t.dtype)));
}

int64_t SafetensorsFile::scalarInt32(std::string_view name) const {
    const auto values = asInt32(name);
    if (values.empty()) throw invalid("tensor " + std::string(name) + " is empty");
    return values.front();
}

} // namespace corvandeli
