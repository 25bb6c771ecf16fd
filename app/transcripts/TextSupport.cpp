/*
 * Trims, splits and rewrites text with free functions that share no state. The two trimmers check
 * the encoding first: valid UTF-8 goes to the platform's Unicode character sets, anything else to
 * a bytewise ASCII trim. The other functions compare bytes without decoding, so malformed input
 * passes through them. The split pieces are views into the caller's buffer, which must outlive
 * them.
 */
#include "app/transcripts/TextSupport.hpp"

#include "platform/text/CharacterSet.hpp"
#include "platform/text/Utf8.hpp"

namespace sorabeni {
namespace {

std::string trimAscii(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

std::string trimSpacesAndTabs(std::string_view text) {
    if (!platform::text::isValidUtf8(text)) return trimAscii(text, " \t");
    return platform::text::trimmingCharacters(text, platform::text::CharacterSet::whitespaces());
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    if (!platform::text::isValidUtf8(text)) return trimAscii(text, " \t\n\r\v\f");
    return platform::text::trimmingCharacters(text, platform::text::CharacterSet::whitespacesAndNewlines());
}

std::vector<std::string_view> splitAtLineFeeds(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // For "a\n" start is 2 here, equal to the size, which substr accepts and turns into
            // the empty last piece; an empty text gives one empty piece.
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(from, start);
        // An empty `from` matches at start without advancing it, so the loop would never end; the
        // text is returned unchanged instead.
        if (at == std::string_view::npos || from.empty()) break;
        out += text.substr(start, at - start);
        out += to;
        start = at + from.size();
    }
    out += text.substr(start);
    return out;
}

std::string withLineBreaksAsSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before the lone CR, or the pair would give two spaces.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += ' ';
            ++i;
        } else if (c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            out += ' ';
        } else if (text.substr(i, 2) == "\xC2\x85") {
            out += ' ';
            // The loop's own ++i steps over the sequence's other byte.
            i += 1;
        } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
            out += ' ';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool isFrontmatterFence(std::string_view line) {
    // "--- " passes; "----" and "---\r" do not.
    return line.starts_with("---") && line.find_first_not_of(" \t", 3) == std::string_view::npos;
}

bool containsLineSeparator(std::string_view text) {
    return text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

} // namespace sorabeni
