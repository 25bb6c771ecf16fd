/*
 * Measures and lower-cases text with fast byte loops for plain ASCII, and hands other text to the
 * Unicode-aware functions.
 */
#include "audio/asr/ctc/EditDistance.hpp"

#include <algorithm>
#include <vector>

#include "audio/foundation/text/StringUtils.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli {

namespace {

// CR is excluded because CR LF counts as one character, which would break the rule of one byte per
// character.
bool plainAscii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

} // namespace

int64_t editDistance(std::string_view a, std::string_view b) {
    if (!plainAscii(a) || !plainAscii(b)) return StringUtils::levenshteinDistance(a, b);
    // The distance is symmetric, so the shorter text can set the row length.
    if (a.size() < b.size()) std::swap(a, b);
    if (b.empty()) return std::ssize(a);
    // Kept per thread to reuse its memory; the loop below overwrites every cell.
    thread_local std::vector<int64_t> row;
    row.resize(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int64_t>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        int64_t diagonal = row[0];
        row[0] = static_cast<int64_t>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before being overwritten: it is the diagonal of the next column.
            const int64_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

int64_t characterLength(std::string_view text) {
    return plainAscii(text) ? std::ssize(text) : platform::text::characterCount(text);
}

std::string lowercasedText(std::string_view text) {
    if (!plainAscii(text)) return platform::text::lowercased(text);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace corvandeli
