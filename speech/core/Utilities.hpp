#pragma once

// Small stateless helpers of the speech package: rounding, paths, list and text operations and
// glob filtering. All are thread-safe.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorincore {

// value × 10^places rounded to the nearest whole number (halves away from zero), divided by
// 10^places, all in single precision. Negative places round to tens, hundreds...
[[nodiscard]] float roundToPlaces(float value, int64_t places);

// Expands a leading "~" or "~user"; returns a path starting with "/" unchanged (no "." or ".."
// resolved, no link followed); otherwise appends the path to the current working folder.
[[nodiscard]] std::string resolveAbsolutePath(std::string_view path);

// Consecutive chunks of `chunkSize` elements in order; the last one holds the remainder. An
// empty array gives no chunks. `chunkSize` must be positive (no chunks otherwise).
template <typename T>
[[nodiscard]] std::vector<std::vector<T>> chunkedArray(const std::vector<T>& array, int64_t chunkSize) {
    assert(chunkSize > 0);
    std::vector<std::vector<T>> chunks;
    if (chunkSize <= 0) return chunks;
    const int64_t count = std::ssize(array);
    for (int64_t start = 0; start < count; start += chunkSize) {
        const int64_t end = std::min(start + chunkSize, count);
        chunks.emplace_back(array.begin() + start, array.begin() + end);
    }
    return chunks;
}

// The first occurrence of every element, in their order.
template <typename T>
[[nodiscard]] std::vector<T> removingDuplicates(const std::vector<T>& array) {
    std::unordered_set<T> seen;
    std::vector<T> unique;
    for (const auto& element : array) {
        if (seen.insert(element).second) unique.push_back(element);
    }
    return unique;
}

// Removes `character` (one user-perceived character, UTF-8) from the end of `text`, at most
// `count` times, stopping at the first other last character. A count of 0 or less changes nothing.
[[nodiscard]] std::string dropTrailingCharacter(std::string_view text, std::string_view character,
                                                int64_t count);

// The names that the shell-pattern matcher (fnmatch, no flags) matches whole, in input order:
// "*" and "?" also match "/", and a backslash quotes the next character.
[[nodiscard]] std::vector<std::string> globFilter(std::string_view pattern,
                                                  const std::vector<std::string>& names);

namespace detail {
// Candidate cuts of prefixEndingAtBoundary, longest kind first, each already trimmed.
[[nodiscard]] std::optional<std::string> cutAtLastSentenceMark(std::string_view text);
[[nodiscard]] std::optional<std::string> cutAtLastClauseMark(std::string_view text);
[[nodiscard]] std::optional<std::string> cutBeforeLastSpace(std::string_view text);
} // namespace detail

// The longest prefix of `text` that ends at a sentence mark (". ! ?" or a line feed), else at a
// clause mark (", ; : -" or an en dash), else just before the last space, trimmed of white space
// at both ends; each cut counts only when std::size(measure(cut)) is at least `minimumLength`.
// nullopt when no cut reaches the minimum.
template <typename Measure>
[[nodiscard]] std::optional<std::string> prefixEndingAtBoundary(std::string_view text, int64_t minimumLength,
                                                                Measure&& measure) {
    const auto longEnough = [&](const std::optional<std::string>& cut) {
        return cut && std::ssize(measure(std::string_view(*cut))) >= minimumLength;
    };
    if (auto cut = detail::cutAtLastSentenceMark(text); longEnough(cut)) return cut;
    if (auto cut = detail::cutAtLastClauseMark(text); longEnough(cut)) return cut;
    if (auto cut = detail::cutBeforeLastSpace(text); longEnough(cut)) return cut;
    return std::nullopt;
}

// The bytes up to the first zero byte (the whole buffer when it has none), decoded as UTF-8 with
// each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string stringFromCBuffer(std::span<const char> buffer);

} // namespace quorincore
