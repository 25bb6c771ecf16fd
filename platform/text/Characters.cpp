/*
 * Splits UTF-8 text into extended grapheme clusters with ICU and answers questions about them from
 * a list of byte offsets. boundariesOfValid produces that list, n + 1 offsets for n characters,
 * using one break iterator per thread. Functions that hand offsets to the caller reject invalid
 * input, since offsets into a repaired copy need not fit the caller's bytes. The others repair
 * first and slice the repaired text.
 */
#include "platform/text/Characters.hpp"

#include <memory>
#include <stdexcept>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "platform/text/Utf8.hpp"

namespace platform::text {

namespace {

// Closes the UText on every way out of the scope, exceptions included.
struct UTextClose {
    void operator()(UText* text) const noexcept { utext_close(text); }
};
using UTextHandle = std::unique_ptr<UText, UTextClose>;

// Break iterators are not thread-safe and costly to create: one per thread, reused.
icu::BreakIterator& characterIterator() {
    // If creation throws, the variable stays uninitialised and the thread's next call tries again.
    // The root locale keeps the results independent of the user's settings.
    thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !created) {
            throw std::runtime_error(std::string("ICU character break iterator unavailable: ") +
                                     u_errorName(status));
        }
        return created;
    }();
    return *iterator;
}

// Boundaries of valid UTF-8: the UTF-8 UText makes ICU's indexes byte offsets.
std::vector<int64_t> boundariesOfValid(std::string_view text) {
    // next() reports only boundaries after the start, so the leading 0 is added by hand: "日本"
    // gives 3 and 6 from ICU and {0, 3, 6} in all.
    std::vector<int64_t> boundaries{0};
    if (text.empty()) return boundaries;
    UErrorCode status = U_ZERO_ERROR;
    UTextHandle utext(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    auto& iterator = characterIterator();
    // setText does nothing if opening the UText already failed, so the single check below covers
    // both calls.
    iterator.setText(utext.get(), status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU break iterator failed: ") + u_errorName(status));
    for (int32_t boundary = iterator.next(); boundary != icu::BreakIterator::DONE;
         boundary = iterator.next()) {
        boundaries.push_back(boundary);
    }
    // Leave no pointer to the caller's bytes in the shared iterator.
    iterator.setText(icu::UnicodeString());
    return boundaries;
}

// The caller owns `storage` and `valid`, because the view may refer to the storage and is sliced
// after this returns.
std::vector<int64_t> repairedBoundaries(std::string_view text, std::string& storage,
                                        std::string_view& valid) {
    valid = detail::validUtf8View(text, storage);
    return boundariesOfValid(valid);
}

std::string_view slice(std::string_view text, int64_t begin, int64_t end) {
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

} // namespace

std::vector<int64_t> characterBoundaries(std::string_view text) {
    requireValidUtf8(text);
    return boundariesOfValid(text);
}

std::optional<int64_t> characterOffset(std::string_view text, int64_t index) {
    const auto boundaries = characterBoundaries(text);
    // The last entry, text.size(), is a legal answer here, so an index equal to the character
    // count passes; characterAt stops one earlier.
    if (index < 0 || index >= std::ssize(boundaries)) return std::nullopt;
    return boundaries[static_cast<std::size_t>(index)];
}

int64_t characterCount(std::string_view text) {
    std::string storage;
    std::string_view valid;
    // The list holds at least the 0, so the empty text counts 0 characters.
    return std::ssize(repairedBoundaries(text, storage, valid)) - 1;
}

std::vector<std::string> characters(std::string_view text) {
    std::string storage;
    std::string_view valid;
    const auto boundaries = repairedBoundaries(text, storage, valid);
    std::vector<std::string> result;
    // Cannot wrap below zero, as the list is never empty.
    result.reserve(boundaries.size() - 1);
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        result.emplace_back(slice(valid, boundaries[i - 1], boundaries[i]));
    }
    return result;
}

std::optional<std::string> characterAt(std::string_view text, int64_t index) {
    std::string storage;
    std::string_view valid;
    const auto boundaries = repairedBoundaries(text, storage, valid);
    // The final boundary is an end and not a start. Excluding it also guarantees that boundaries[i
    // + 1] exists.
    if (index < 0 || index >= std::ssize(boundaries) - 1) return std::nullopt;
    const auto i = static_cast<std::size_t>(index);
    return std::string(slice(valid, boundaries[i], boundaries[i + 1]));
}

std::string prefixCharacters(std::string_view text, int64_t count) {
    if (count <= 0) return {};
    std::string storage;
    std::string_view valid;
    const auto boundaries = repairedBoundaries(text, storage, valid);
    // Comparing in int64_t before indexing lets a huge count simply mean the whole text.
    if (count >= std::ssize(boundaries) - 1) return std::string(valid);
    return std::string(slice(valid, 0, boundaries[static_cast<std::size_t>(count)]));
}

std::string suffixCharacters(std::string_view text, int64_t count) {
    if (count <= 0) return {};
    std::string storage;
    std::string_view valid;
    const auto boundaries = repairedBoundaries(text, storage, valid);
    const int64_t total = std::ssize(boundaries) - 1;
    if (count >= total) return std::string(valid);
    // For "日本" and count 1, total is 2 and boundaries[1] is 3, so bytes 3 to 5, "本", are returned.
    // The early returns keep total - count between 1 and total - 1.
    return std::string(slice(valid, boundaries[static_cast<std::size_t>(total - count)], std::ssize(valid)));
}

} // namespace platform::text
