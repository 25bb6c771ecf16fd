/*
 * Turns a safetensors header into absolute byte ranges and refuses files whose header or entries
 * do not fit. readSafetensorsLayout bounds the header length, checks the nesting, parses, and
 * passes each entry to an EntryReader, which knows the mode and the file's sizes. Every layout
 * refusal fills a Facts and goes through fail(), and the exception words it with describe(). The
 * order of the checks matters: the casts and additions further down rely on the header length
 * having been bounded by the file size.
 */
#include "audio/foundation/common/SafetensorsLayout.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"

namespace corvandeli {

namespace {

using Kind = SafetensorsLayoutError::Kind;
using Facts = SafetensorsLayoutError::Facts;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The dtypes a strict entry may name, with their bytes per element. The row count is part of the
// type, so a new row needs a larger count.
constexpr std::array<std::pair<std::string_view, int64_t>, 13> kElementBytes{{
    {"F16", 2},
    {"BF16", 2},
    {"F32", 4},
    {"F64", 8},
    {"I8", 1},
    {"I16", 2},
    {"I32", 4},
    {"I64", 8},
    {"U8", 1},
    {"U16", 2},
    {"U32", 4},
    {"U64", 8},
    {"BOOL", 1},
}};

std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    return text + "]";
}

// Reads only the facts that belong to the kind. The three kinds of misplaced offsets share one
// text, as do the two of an oversized header, so callers that must tell them apart use kind().
std::string describe(const Facts& f) {
    const std::string tensor = "tensor '" + f.tensor + "'";
    switch (f.kind) {
    case Kind::tooSmall:
        return "safetensors file of " + std::to_string(f.fileSize) +
               " bytes is smaller than its 8-byte header";
    case Kind::headerLengthOutOfRange:
    case Kind::headerOverflow:
        return "safetensors header length " + std::to_string(f.headerLength) + " exceeds file size " +
               std::to_string(f.fileSize);
    case Kind::headerNestedTooDeep:
        return "safetensors header " + jsonNestingReason();
    case Kind::headerNotObject:
        return "safetensors header is not a JSON object";
    case Kind::malformedEntry:
        return "safetensors " + tensor + " has a malformed entry";
    case Kind::badShape:
        return "safetensors " + tensor + " has a shape that is not numbers";
    case Kind::badOffsets:
        return "safetensors " + tensor + " has data offsets that are not numbers";
    case Kind::negativeSpan:
    case Kind::negativeOffset:
    case Kind::overflowsFile:
        return "safetensors " + tensor + " has data offsets [" + std::to_string(f.begin) + ", " +
               std::to_string(f.end) + "] outside its data area";
    case Kind::shortOfShape:
        return "safetensors " + tensor + " holds " + std::to_string(f.end - f.begin) +
               " bytes, fewer than its shape " + listText(f.shape) + " of " + f.dtype + " needs";
    }
    // Every enumerator returns inside the switch; this serves only a value outside the
    // enumeration. Leaving out a default lets compilers warn when a new kind is not handled.
    return "safetensors file malformed";
}

[[noreturn]] void fail(Facts facts) {
    throw SafetensorsLayoutError(std::move(facts));
}

// A JSON integer that fits int64 and is not negative: the only numbers a strict entry holds.
std::optional<int64_t> wholeNumber(const nlohmann::json& value) {
    // Unsigned is asked first because is_number_integer() is true for unsigned numbers too, and a
    // value above the int64 range would then wrap to a negative one. A number written as 4.0 is
    // stored as floating point and gives nothing.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < 0) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// A JSON number as a lenient entry takes it: the fraction cut off, the value held within 64 bits.
int64_t truncated(const nlohmann::json& number) {
    if (number.is_number_unsigned())
        return static_cast<int64_t>(std::min<std::uint64_t>(number.get<std::uint64_t>(), kInt64Max));
    if (number.is_number_integer()) return number.get<int64_t>();
    const double value = number.get<double>();
    // The bounds lie just inside the int64 range, about 9.22e18, so the cast below is always
    // defined. The negated comparison also catches NaN. Within the bounds the cast drops the
    // fraction: 1.5 gives 1 and -1.5 gives -1.
    if (!(value > -9.2e18)) return std::numeric_limits<int64_t>::min();
    return value < 9.2e18 ? static_cast<int64_t>(value) : kInt64Max;
}

// The bytes `shape` of `elementBytes`-sized elements needs; nothing when the count overflows.
std::optional<int64_t> bytesNeeded(int64_t elementBytes, const std::vector<int64_t>& shape) {
    // Starting from the element size makes the product a byte count: F32 with shape [1, 2] gives 4
    // * 1 * 2 = 8. An empty shape leaves the size of one element. Dimensions must not be negative,
    // which strict reading has ensured.
    int64_t count = elementBytes;
    for (const int64_t d : shape) {
        // Dividing the limit tests for overflow without causing it, and a zero dimension must skip
        // the division.
        if (d != 0 && count > kInt64Max / d) return std::nullopt;
        count *= d;
    }
    return count;
}

// Reads the entries of one file in one mode. It does not change after construction, so the entries
// do not affect each other. The header length must already be known to fit the file, or the sum
// for payloadStart_ could overflow.
class EntryReader {
public:
    EntryReader(SafetensorsEntries mode, int64_t fileSize, std::uint64_t headerLength)
        : strict_(mode == SafetensorsEntries::strict), fileSize_(fileSize), headerLength_(headerLength),
          payloadStart_(8 + static_cast<int64_t>(headerLength)) {}

    // The entry, or nothing when it is skipped.
    std::optional<SafetensorsTensor> read(const std::string& name, const nlohmann::json& value) const {
        if (!value.is_object()) {
            if (strict_) fail(facts(Kind::malformedEntry, name));
            return std::nullopt;
        }
        const auto dtype = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        // Each lookup is compared with end() before it is dereferenced, so the order inside every
        // pair of conditions matters. These demands hold in both modes.
        if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
            offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
            fail(facts(Kind::malformedEntry, name));
        SafetensorsTensor entry;
        entry.dtype = dtype->get<std::string>();
        // Empty for an unknown dtype, which lenient reading accepts; the value is used below only
        // in strict mode, where the next line has ruled that out.
        const auto elementBytes = safetensorsElementBytes(entry.dtype);
        if (strict_ && !elementBytes) fail(facts(Kind::malformedEntry, name));
        for (const auto& dimension : *shape) entry.shape.push_back(number(dimension, name, Kind::badShape));
        const int64_t begin = number((*offsets)[0], name, Kind::badOffsets);
        const int64_t end = number((*offsets)[1], name, Kind::badOffsets);
        // Must come before the offsets are made absolute: a lenient offset can be as large as the
        // int64 limit, and adding payloadStart_ to it would overflow.
        checkSpan(name, begin, end);
        entry.byteOffset = payloadStart_ + begin;
        entry.end = payloadStart_ + end;
        if (strict_) {
            const auto needed = bytesNeeded(*elementBytes, entry.shape);
            // Only too few bytes are refused; a span longer than the shape needs passes. F32 with
            // shape [2] and offsets [0, 4] needs 8 bytes and holds 4. An overflowing count is more
            // than any file could hold and is refused as well.
            if (!needed || entry.byteCount() < *needed) {
                auto f = facts(Kind::shortOfShape, name);
                f.dtype = entry.dtype;
                f.shape = entry.shape;
                f.begin = begin;
                f.end = end;
                f.bytesNeeded = needed;
                fail(std::move(f));
            }
        }
        return entry;
    }

private:
    Facts facts(Kind kind, const std::string& name) const {
        return {.kind = kind, .fileSize = fileSize_, .headerLength = headerLength_, .tensor = name};
    }

    // Strict reading reports whatever it rejects as malformedEntry and ignores lenientKind, which
    // tells a bad dimension from a bad offset in lenient mode.
    int64_t number(const nlohmann::json& value, const std::string& name, Kind lenientKind) const {
        if (strict_) {
            const auto whole = wholeNumber(value);
            if (!whole) fail(facts(Kind::malformedEntry, name));
            return *whole;
        }
        if (!value.is_number()) fail(facts(lenientKind, name));
        return truncated(value);
    }

    // The order of the tests decides the kind: [-8, -16] is a negativeSpan although its begin is
    // negative too. Equal offsets pass as an empty tensor. The end is compared with the size of
    // the data area, so nothing is added to a value that may be near the int64 limit.
    void checkSpan(const std::string& name, int64_t begin, int64_t end) const {
        Kind kind{};
        if (end < begin)
            kind = Kind::negativeSpan;
        else if (begin < 0) // would be read from the header
            kind = Kind::negativeOffset;
        else if (end > fileSize_ - payloadStart_)
            kind = Kind::overflowsFile;
        else
            return;
        auto f = facts(kind, name);
        f.begin = begin;
        f.end = end;
        fail(std::move(f));
    }

    bool strict_;
    int64_t fileSize_;
    std::uint64_t headerLength_;
    int64_t payloadStart_;
};

} // namespace

// The base class is built before the member, so describe() reads the facts before they are moved
// away.
SafetensorsLayoutError::SafetensorsLayoutError(Facts facts)
    : std::runtime_error(describe(facts)), facts_(std::move(facts)) {}

std::optional<int64_t> safetensorsElementBytes(std::string_view dtype) noexcept {
    for (const auto& [raw, size] : kElementBytes)
        if (raw == dtype) return size;
    return std::nullopt;
}

SafetensorsLayout readSafetensorsLayout(std::span<const std::byte> file, SafetensorsEntries entries) {
    const auto fileSize = static_cast<int64_t>(file.size());
    if (fileSize < 8) fail({.kind = Kind::tooSmall, .fileSize = fileSize});
    std::uint64_t headerLength = 0;
    // Goes from the last byte to the first, so the first ends up lowest whatever the host's byte
    // order: 05 01 followed by zeros gives 0x0105 = 261.
    for (int i = 7; i >= 0; --i)
        headerLength =
            (headerLength << 8) | std::to_integer<std::uint64_t>(file[static_cast<std::size_t>(i)]);
    // Has to precede the cast to int64 in the next check, where a larger length would turn
    // negative and seem to fit.
    if (headerLength > static_cast<std::uint64_t>(kInt64Max))
        fail({.kind = Kind::headerLengthOutOfRange, .fileSize = fileSize, .headerLength = headerLength});
    // Taking 8 from the file size cannot go below zero after the first check, while adding 8 to
    // the length could overflow.
    if (static_cast<int64_t>(headerLength) > fileSize - 8)
        fail({.kind = Kind::headerOverflow, .fileSize = fileSize, .headerLength = headerLength});

    // The view borrows the file's bytes, but names and dtypes are copied into the layout, which
    // therefore does not depend on `file` afterwards.
    const std::string_view headerText(reinterpret_cast<const char*>(file.data()) + 8,
                                      static_cast<std::size_t>(headerLength));
    if (jsonNestsTooDeep(headerText))
        fail({.kind = Kind::headerNestedTooDeep, .fileSize = fileSize, .headerLength = headerLength});
    const auto header = nlohmann::json::parse(headerText);
    if (!header.is_object())
        fail({.kind = Kind::headerNotObject, .fileSize = fileSize, .headerLength = headerLength});

    const EntryReader reader(entries, fileSize, headerLength);
    SafetensorsLayout layout{.payloadStart = 8 + static_cast<int64_t>(headerLength), .tensors = {}};
    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__") continue;
        if (auto entry = reader.read(name, value)) layout.tensors.emplace(name, std::move(*entry));
    }
    return layout;
}

} // namespace corvandeli
