/*
 * Turns the bytes of an .npy file into a shape and a vector of floats. load maps the file and
 * passes its bytes to parse, which checks magic, version and header length, has parseHeader search
 * the header text for its three keys, and compares the payload size with the shape before convert
 * reads a single element. Each step relies on the bounds settled by the one before, so their order
 * matters. Failed checks end in fail, which throws.
 */
#include "audio/tts/magpie/NpyReader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::NpyReader {

namespace {

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// Being noreturn, it lets callers go on after a failed check without an else or a dummy return
// value.
[[noreturn]] void fail(std::string_view name, std::string reason) {
    throw MagpieError::invalidNpyFile(std::string(name), std::move(reason));
}

// The index is not checked here; callers compare it with the size first.
unsigned byteAt(std::span<const std::byte> bytes, std::size_t index) {
    return std::to_integer<unsigned>(bytes[index]);
}

// Needs four bytes from offset on. The bytes 00 10 00 00 give 0x10 << 8 = 4096, whatever the
// host's byte order.
uint32_t littleEndian32(std::span<const std::byte> bytes, std::size_t offset) {
    return byteAt(bytes, offset) | (byteAt(bytes, offset + 1) << 8) | (byteAt(bytes, offset + 2) << 16) |
           (static_cast<uint32_t>(byteAt(bytes, offset + 3)) << 24);
}

// Finds "'key'"; npos when absent.
std::size_t findQuotedKey(std::string_view header, std::string_view key) {
    // The quotes are part of the search, so shape is not found inside a longer key such as
    // 'reshape'.
    const std::string quoted = "'" + std::string(key) + "'";
    const auto at = header.find(quoted);
    // Points just past the closing quote, so that a search for the value cannot hit the key
    // itself. In "{'descr': '<f4'" the key starts at 1 and the result is 8.
    return at == std::string_view::npos ? at : at + quoted.size();
}

bool isHorizontalSpace(char c) {
    return c == ' ' || c == '\t';
}

// Reads one comma-separated piece of the shape. Nothing is returned for an empty piece, a lone
// sign, a non-digit or a number beyond int64_t; headerShape drops such pieces.
std::optional<int64_t> parseDimension(std::string_view piece) {
    while (!piece.empty() && isHorizontalSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isHorizontalSpace(piece.back())) piece.remove_suffix(1);
    bool negative = false;
    // One sign is taken off; a second one, as in "+-3", fails the digit check below.
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Digits accumulate as a negative number so that the most negative value parses too.
    int64_t value = 0;
    for (const char c : piece) {
        // "12" runs 0, -1, -12 and is negated on return. An overflow in either step rejects the
        // piece.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
            return std::nullopt;
        }
    }
    if (negative) return value;
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    if (value == INT64_MIN) return std::nullopt;
    return -value;
}

// The payload must be a whole number of elements, because the memcpy below writes payload.size()
// bytes into count floats. parse guarantees this with its exact size check.
std::vector<float> convert(std::span<const std::byte> payload, DType dtype) {
    const std::size_t count = payload.size() / static_cast<std::size_t>(byteSize(dtype));
    std::vector<float> data(count);
    switch (dtype) {
    case DType::float32:
        if constexpr (std::endian::native == std::endian::little) {
            // On a little-endian host the stored bytes already are the floats. Copying also works
            // when the payload starts at an unaligned address, which a header of arbitrary length
            // can cause.
            std::memcpy(data.data(), payload.data(), payload.size());
        } else {
            for (std::size_t i = 0; i < count; ++i)
                data[i] = std::bit_cast<float>(littleEndian32(payload, i * 4));
        }
        break;
    case DType::int32:
        for (std::size_t i = 0; i < count; ++i) {
            // The bits are assembled unsigned and then reinterpreted, so 0xFFFFFFFE becomes -2
            // before the conversion to float.
            data[i] = int32ToFloat(static_cast<int32_t>(littleEndian32(payload, i * 4)));
        }
        break;
    case DType::float16:
        for (std::size_t i = 0; i < count; ++i) {
            const auto bits =
                static_cast<uint16_t>(byteAt(payload, 2 * i) | (byteAt(payload, 2 * i + 1) << 8));
            data[i] = halfToFloat(bits);
        }
        break;
    }
    return data;
}

} // namespace

std::string shapeText(std::span<const int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

void Array::requireShape(std::span<const int64_t> expected, std::string_view name) const {
    // The form of equal with two end iterators also compares lengths, so [256] does not match [1,
    // 256] although the element counts agree.
    if (std::equal(shape.begin(), shape.end(), expected.begin(), expected.end())) return;
    fail(name, "expected shape " + shapeText(expected) + ", got " + shapeText(shape));
}

// Widens by moving the bit fields: the sign goes from bit 15 to bit 31, the 10-bit fraction moves
// up 13 places to fill 23 bits, and the exponent bias changes from 15 to 127, hence the 112. For
// 0x3C00 the exponent 15 becomes 127 with fraction 0, which is 1.0.
float halfToFloat(uint16_t bits) noexcept {
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    uint32_t exponent = (bits >> 10) & 0x1Fu;
    uint32_t fraction = bits & 0x3FFu;
    uint32_t result = 0;
    if (exponent == 31) {
        // A zero fraction gives infinity; otherwise it is a NaN, whose fraction bits are carried
        // over unchanged.
        result = sign | 0x7F800000u | (fraction << 13);
    } else if (exponent != 0) {
        result = sign | ((exponent + 112) << 23) | (fraction << 13);
    } else if (fraction == 0) {
        // Keeps the sign, so negative zero stays negative. Handling zero here also ensures that
        // the loop below finds a set bit and ends.
        result = sign;
    } else {
        // Subnormal: shift the leading one up to bit 10, lowering the exponent once per shift.
        exponent = 113;
        // 0x0001 needs ten shifts, which takes the exponent from 113 to 103 and gives 2^(103 -
        // 127) = 2^-24.
        while ((fraction & 0x400u) == 0) {
            fraction <<= 1;
            --exponent;
        }
        // The leading one is masked off because a normal float implies it.
        result = sign | (exponent << 23) | ((fraction & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(result);
}

float int32ToFloat(int32_t value) noexcept {
    return static_cast<float>(value);
}

// Takes the text between the next two single quotes after the key, so 'descr': '<f4' yields <f4.
// Escapes are not interpreted.
std::string headerString(std::string_view header, std::string_view key, std::string_view name) {
    const auto afterKey = findQuotedKey(header, key);
    if (afterKey == std::string_view::npos) fail(name, "missing header key '" + std::string(key) + "'");
    const auto open = header.find('\'', afterKey);
    if (open == std::string_view::npos) fail(name, "missing value for '" + std::string(key) + "'");
    const auto close = header.find('\'', open + 1);
    if (close == std::string_view::npos) fail(name, "unterminated value for '" + std::string(key) + "'");
    return std::string(header.substr(open + 1, close - open - 1));
}

bool headerBool(std::string_view header, std::string_view key, std::string_view name) {
    const auto afterKey = findQuotedKey(header, key);
    if (afterKey == std::string_view::npos) fail(name, "missing header key '" + std::string(key) + "'");
    const auto rest = header.substr(afterKey);
    const auto trueAt = rest.find("True");
    const auto falseAt = rest.find("False");
    if (trueAt == std::string_view::npos && falseAt == std::string_view::npos) {
        fail(name, "missing bool value for '" + std::string(key) + "'");
    }
    // Whichever word comes first after the key is its value; later keys may hold the other one.
    // npos is the largest size_t, so an absent word loses the comparison.
    return trueAt < falseAt;
}

std::vector<int64_t> headerShape(std::string_view header, std::string_view name) {
    const auto afterKey = findQuotedKey(header, "shape");
    if (afterKey == std::string_view::npos) fail(name, "missing 'shape' key");
    const auto open = header.find('(', afterKey);
    if (open == std::string_view::npos) fail(name, "missing '(' in shape");
    const auto close = header.find(')', open + 1);
    if (close == std::string_view::npos) fail(name, "missing ')' in shape");
    const auto inside = header.substr(open + 1, close - open - 1);
    std::vector<int64_t> shape;
    std::size_t start = 0;
    // With <= the piece after a trailing comma is visited too: "3," gives "3" and an empty piece,
    // which is dropped, leaving [3]. An empty tuple gives one empty piece and so ends in the
    // failure below.
    while (start <= inside.size()) {
        auto end = inside.find(',', start);
        if (end == std::string_view::npos) end = inside.size();
        if (const auto dimension = parseDimension(inside.substr(start, end - start)))
            shape.push_back(*dimension);
        start = end + 1;
    }
    if (shape.empty()) fail(name, "could not parse shape '" + std::string(inside) + "'");
    return shape;
}

Header parseHeader(std::string_view header, std::string_view name) {
    // The three keys are looked up before the type is judged, so a missing key is reported ahead
    // of an unsupported dtype.
    const auto descr = headerString(header, "descr", name);
    const bool fortranOrder = headerBool(header, "fortran_order", name);
    auto shape = headerShape(header, name);
    DType dtype{};
    // The prefixes '|' and '=' are read as little-endian, just like '<'. A big-endian '>' falls
    // through to the error.
    if (descr == "<f2" || descr == "|f2" || descr == "=f2") {
        dtype = DType::float16;
    } else if (descr == "<f4" || descr == "|f4" || descr == "=f4") {
        dtype = DType::float32;
    } else if (descr == "<i4" || descr == "|i4" || descr == "=i4") {
        dtype = DType::int32;
    } else {
        fail(name, "unsupported dtype '" + descr + "'");
    }
    return {dtype, std::move(shape), fortranOrder};
}

Array parse(std::span<const std::byte> bytes, std::string_view name) {
    // Six magic bytes, two version bytes and a two-byte header length make ten, so the reads up to
    // index 9 are in bounds.
    if (bytes.size() < 10) fail(name, "file too small");
    for (std::size_t i = 0; i < std::size(kMagic); ++i) {
        if (byteAt(bytes, i) != kMagic[i]) fail(name, "bad magic byte " + std::to_string(i));
    }
    const unsigned major = byteAt(bytes, 6);
    const unsigned minor = byteAt(bytes, 7);
    uint64_t headerLength = 0;
    uint64_t headerStart = 0;
    // These versions store the header length in four bytes instead of two, which moves the header
    // start from 10 to 12.
    if (major == 2 || major == 3) {
        if (bytes.size() < 12) fail(name, "truncated v2 header");
        headerLength = littleEndian32(bytes, 8);
        headerStart = 12;
    } else if (major == 1) {
        headerLength = byteAt(bytes, 8) | (byteAt(bytes, 9) << 8);
        headerStart = 10;
    } else {
        fail(name, "unsupported NPY version " + std::to_string(major) + "." + std::to_string(minor));
    }
    // Both terms are 64-bit and the length is below 2^32, so the sum cannot wrap.
    const uint64_t headerEnd = headerStart + headerLength;
    // Comes before the header string is allocated, so an oversized length field is refused without
    // reserving that much memory.
    if (bytes.size() < headerEnd) fail(name, "header out of range");
    std::string header(headerLength, '\0');
    for (uint64_t i = 0; i < headerLength; ++i) {
        const unsigned c = byteAt(bytes, headerStart + i);
        if (c > 127) fail(name, "non-ASCII header");
        header[i] = static_cast<char>(c);
    }
    auto parsed = parseHeader(header, name);
    if (parsed.fortranOrder) fail(name, "Fortran-order arrays are not supported");
    // Starting from the element size makes the product a byte count: float32 with shape (10, 256)
    // gives 4 * 10 * 256 = 10240.
    int64_t expected = byteSize(parsed.dtype);
    for (const int64_t dimension : parsed.shape) {
        // Tested for each dimension before multiplying, since two negative ones would give a
        // plausible positive product.
        if (dimension < 0) fail(name, "negative dimension in shape " + shapeText(parsed.shape));
        if (__builtin_mul_overflow(expected, dimension, &expected)) {
            fail(name, "shape " + shapeText(parsed.shape) + " is too large");
        }
    }
    const auto remaining = static_cast<int64_t>(bytes.size() - headerEnd);
    // Both missing and surplus bytes are refused. Equality is also what makes the element count
    // match the shape.
    if (remaining != expected) {
        fail(name, "payload size mismatch (expected " + std::to_string(expected) + ", file has " +
                       std::to_string(remaining) + ")");
    }
    auto data = convert(bytes.subspan(headerEnd), parsed.dtype);
    return {std::move(parsed.shape), parsed.dtype, std::move(data)};
}

ShapeAndData parseShapeAndData(std::span<const std::byte> bytes, std::string_view name) {
    auto array = parse(bytes, name);
    return {std::move(array.shape), std::move(array.data)};
}

// The mapping has to stay open until parse returns. The result owns copies of the data, so it may
// outlive the file object.
Array load(const std::filesystem::path& path) {
    const auto file = platform::system::MappedFile::open(path);
    return parse(file.bytes(), path.filename().string());
}

} // namespace corvandeli::NpyReader
