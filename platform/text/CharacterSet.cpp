/*
 * Builds sets of Unicode scalars on ICU's UnicodeSet and uses them to trim and test UTF-8 text.
 * Every set passes through freeze before it is shared, and copies of a CharacterSet point to the
 * same Impl. The standard sets are parsed from patterns once, on first use, and kept for the life
 * of the process. Trimming repairs the text, then moves inwards from both ends one whole scalar at
 * a time, so a cut never falls inside a multi-byte sequence.
 */
#include "platform/text/CharacterSet.hpp"

#include <cassert>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "platform/text/Utf8.hpp"

namespace platform::text {

struct CharacterSet::Impl {
    icu::UnicodeSet set; // frozen: read-only, so safe to share between threads
};

namespace {

std::shared_ptr<const CharacterSet::Impl> freeze(icu::UnicodeSet set) {
    auto impl = std::make_shared<CharacterSet::Impl>();
    impl->set = std::move(set);
    // Must come after the contents are in place: a frozen set ignores later changes.
    impl->set.freeze();
    return impl;
}

std::shared_ptr<const CharacterSet::Impl> fromPattern(const char* pattern) {
    // ICU calls do nothing when handed a failed status, so it has to start as success.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(pattern, -1, US_INV), status);
    // The patterns are our own constants; a failure means ICU's data is missing.
    assert(U_SUCCESS(status));
    return freeze(std::move(set));
}

// The byte offset of the first scalar of `text` that is not in `set`, or the text's size.
std::size_t skipForward(std::string_view text, const CharacterSet& set) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto decoded = detail::decodeUtf8(text, offset);
        // Stopping before the advance leaves `offset` at the start of the first scalar outside the
        // set.
        if (!set.contains(decoded.scalar)) break;
        offset += static_cast<std::size_t>(decoded.length);
    }
    return offset;
}

// The start of the scalar that ends at `end` in valid UTF-8.
std::size_t previousScalarStart(std::string_view text, std::size_t end) {
    // Requires end > 0. Continuation bytes have the form 10xxxxxx, so for "会" (E4 BC 9A) with end
    // = 3 the scan goes from index 2 back to the lead byte at 0.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

} // namespace

CharacterSet CharacterSet::whitespaces() {
    // A function-local static is initialised once even when threads race; later calls only copy
    // the shared pointer.
    static const auto impl = fromPattern("[\\p{Zs}\\u0009]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::newlines() {
    static const auto impl = fromPattern("[\\u000A-\\u000D\\u0085\\u2028\\u2029]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::whitespacesAndNewlines() {
    // \p{Z} covers Zs, Zl and Zp, so U+2028 and U+2029 need no entry of their own.
    static const auto impl = fromPattern("[\\p{Z}\\u0009-\\u000D\\u0085]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::punctuationCharacters() {
    static const auto impl = fromPattern("[\\p{P}]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::symbols() {
    static const auto impl = fromPattern("[\\p{S}]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::letters() {
    static const auto impl = fromPattern("[\\p{L}\\p{M}]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::decimalDigits() {
    static const auto impl = fromPattern("[\\p{Nd}]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::alphanumerics() {
    static const auto impl = fromPattern("[\\p{L}\\p{M}\\p{N}]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::controlCharacters() {
    static const auto impl = fromPattern("[\\p{Cc}\\p{Cf}]");
    return CharacterSet(impl);
}

CharacterSet CharacterSet::fromCharacters(std::string_view characters) {
    return fromScalars(unicodeScalars(characters));
}

CharacterSet CharacterSet::fromScalars(std::u32string_view scalars) {
    icu::UnicodeSet set;
    for (const char32_t scalar : scalars) {
        // Values beyond the Unicode range are dropped here, because ICU would clamp them and add a
        // different code point.
        if (scalar <= 0x10FFFF) set.add(static_cast<UChar32>(scalar));
    }
    return CharacterSet(freeze(std::move(set)));
}

CharacterSet CharacterSet::united(const CharacterSet& other) const {
    // A copy of a frozen set is frozen too and would ignore the addition.
    const std::unique_ptr<icu::UnicodeSet> set(impl_->set.cloneAsThawed());
    set->addAll(other.impl_->set);
    return CharacterSet(freeze(std::move(*set)));
}

bool CharacterSet::contains(char32_t scalar) const noexcept {
    // The range check comes first, so the cast to the signed UChar32 cannot turn a huge value
    // negative.
    return scalar <= 0x10FFFF && impl_->set.contains(static_cast<UChar32>(scalar));
}

std::string trimmingCharacters(std::string_view text, const CharacterSet& set) {
    std::string storage;
    // `valid` may refer to `storage`, which therefore has to live until the result is copied out.
    const std::string_view valid = detail::validUtf8View(text, storage);
    const std::size_t start = skipForward(valid, set);
    std::size_t end = valid.size();
    // The bound keeps the backward scan from passing the front. For " 会 " start is 1, end goes
    // from 5 to 4, and "会" stops the loop, leaving bytes 1 to 3. If every scalar is in the set,
    // start equals the size and the result is empty.
    while (end > start) {
        const std::size_t previous = previousScalarStart(valid, end);
        if (!set.contains(detail::decodeUtf8(valid, previous).scalar)) break;
        end = previous;
    }
    return std::string(valid.substr(start, end - start));
}

bool containsAnyScalar(std::string_view text, const CharacterSet& set) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto decoded = detail::decodeUtf8(text, offset);
        if (set.contains(decoded.scalar)) return true;
        offset += static_cast<std::size_t>(decoded.length);
    }
    return false;
}

bool containsOnlyScalars(std::string_view text, const CharacterSet& set) {
    // The scan reaches the size only if it met no scalar outside the set; for the empty text 0 ==
    // 0 holds.
    return skipForward(text, set) == text.size();
}

} // namespace platform::text
