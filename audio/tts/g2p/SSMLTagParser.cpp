#include "audio/tts/g2p/SSMLTagParser.hpp"

#include <algorithm>
#include <array>

#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

namespace text = platform::text;

constexpr auto npos = std::string_view::npos;

// Case-insensitive matching folds the long s (U+017F) to "s", so "<ſub" opens a "sub" element.
constexpr std::string_view kLongS = "\xC5\xBF";

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The bytes a case-insensitive match of `name` (ASCII, lower case) takes at `at`; 0 when there
// is none.
std::size_t matchName(std::string_view s, std::size_t at, std::string_view name) {
    const std::size_t start = at;
    for (const char expected : name) {
        if (at < s.size() && asciiLower(s[at]) == expected) {
            ++at;
        } else if (expected == 's' && s.substr(at).starts_with(kLongS)) {
            at += kLongS.size();
        } else {
            return 0;
        }
    }
    return at - start;
}

// The length of the white-space scalar (the White_Space property, line breaks included) at `at`;
// 0 when there is none.
std::size_t whiteSpaceAt(std::string_view s, std::size_t at) {
    if (at >= s.size()) return 0;
    const auto byte = static_cast<unsigned char>(s[at]);
    if (byte < 0x80) return byte == ' ' || (byte >= 0x09 && byte <= 0x0D) ? 1 : 0;
    const auto decoded = text::detail::decodeUtf8(s, at);
    return text::hasWhiteSpaceProperty(decoded.scalar) ? static_cast<std::size_t>(decoded.length) : 0;
}

// The first `c` at or after a position that never decreases from one call to the next, so that
// a whole scan reads the text once however many elements start in it.
class ForwardFind {
public:
    ForwardFind(std::string_view s, char c) : s_(s), c_(c) {}
    std::size_t operator()(std::size_t from) {
        if (!searched_ || (found_ != npos && found_ < from)) {
            found_ = s_.find(c_, from);
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view s_;
    char c_;
    bool searched_ = false;
    std::size_t found_ = npos;
};

struct RawElement {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view attributes;
    std::string_view content;
};

// Every element of one kind from left to right, as "<name\s+([^>]+)>([^<]*)</name>" matched
// case-insensitively finds them: the attribute text runs to the first ">", the content to the
// next "<", where the closing tag must stand; a search goes on after the end of what it found.
std::vector<RawElement> scanElements(std::string_view s, std::string_view name) {
    std::vector<RawElement> found;
    ForwardFind nextGreater(s, '>');
    ForwardFind nextLess(s, '<');
    std::size_t from = 0;
    for (std::size_t open = s.find('<'); open != npos; open = s.find('<', from)) {
        from = open + 1;
        const std::size_t nameLength = matchName(s, open + 1, name);
        if (nameLength == 0) continue;
        const std::size_t spaces = open + 1 + nameLength;
        std::size_t attributes = spaces;
        std::size_t lastSpace = spaces;
        int64_t spaceCount = 0;
        for (std::size_t n = whiteSpaceAt(s, attributes); n > 0; n = whiteSpaceAt(s, attributes)) {
            lastSpace = attributes;
            attributes += n;
            ++spaceCount;
        }
        if (spaceCount == 0) continue;
        const std::size_t greater = nextGreater(spaces);
        if (greater == npos) continue;
        // Attributes of white space alone: the pattern gives the last blank to the attribute text.
        if (greater == attributes) {
            if (spaceCount < 2) continue;
            attributes = lastSpace;
        }
        const std::size_t less = nextLess(greater + 1);
        if (less == npos || s.substr(less, 2) != "</") continue;
        const std::size_t closingName = matchName(s, less + 2, name);
        const std::size_t closingEnd = less + 2 + closingName;
        if (closingName == 0 || closingEnd >= s.size() || s[closingEnd] != '>') continue;
        found.push_back({open, closingEnd + 1, s.substr(attributes, greater - attributes),
                         s.substr(greater + 1, less - greater - 1)});
        from = closingEnd + 1;
    }
    return found;
}

// A word character of the patterns' \b: alphabetic, a mark, a decimal digit, a connector, ZWNJ
// or ZWJ.
bool isPatternWordScalar(char32_t scalar) {
    const auto category = text::generalCategory(scalar);
    return text::isAlphabetic(scalar) || text::isMark(scalar) ||
           category == text::GeneralCategory::decimalNumber ||
           category == text::GeneralCategory::connectorPunctuation || scalar == 0x200C || scalar == 0x200D;
}

// Whether a word starts at `at` (which holds a letter) for \b, which looks past combining
// characters and format controls to the character before them.
bool startsWord(std::string_view s, std::size_t at) {
    while (at > 0) {
        std::size_t previous = at - 1;
        while (previous > 0 && (static_cast<unsigned char>(s[previous]) & 0xC0) == 0x80) --previous;
        const char32_t scalar = text::detail::decodeUtf8(s, previous).scalar;
        if (!text::hasGraphemeExtendProperty(scalar) &&
            text::generalCategory(scalar) != text::GeneralCategory::format)
            return !isPatternWordScalar(scalar);
        at = previous;
    }
    return true;
}

std::size_t skipWhiteSpace(std::string_view s, std::size_t at) {
    for (std::size_t n = whiteSpaceAt(s, at); n > 0; n = whiteSpaceAt(s, at)) at += n;
    return at;
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// The first value of `name` in an element's attribute text, as
// "\bname\s*=\s*["']([^"']*)["']" matched case-insensitively finds it.
std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
    for (std::size_t at = 0; at < attributes.size(); ++at) {
        if (asciiLower(attributes[at]) != name.front()) continue;
        const std::size_t nameLength = matchName(attributes, at, name);
        if (nameLength == 0 || !startsWord(attributes, at)) continue;
        std::size_t next = skipWhiteSpace(attributes, at + nameLength);
        if (next >= attributes.size() || attributes[next] != '=') continue;
        next = skipWhiteSpace(attributes, next + 1);
        if (next >= attributes.size() || !isQuote(attributes[next])) continue;
        const std::size_t close = attributes.find_first_of("\"'", next + 1);
        // No later candidate can close either: its opening quote would come after this one.
        if (close == npos) return std::nullopt;
        return std::string(attributes.substr(next + 1, close - next - 1));
    }
    return std::nullopt;
}

platform::text::TextRange rangeOf(const RawElement& element) {
    return {static_cast<int64_t>(element.start), static_cast<int64_t>(element.end - element.start)};
}

} // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view input) {
    std::string storage;
    const std::string_view s = text::detail::validUtf8View(input, storage);
    std::vector<SSMLParsedTag> tags;
    if (s.find('<') == npos) return tags;
    for (const auto& element : scanElements(s, "phoneme")) {
        auto ph = attribute(element.attributes, "ph");
        if (!ph) continue;
        tags.push_back({SSMLParsedTag::Phoneme{attribute(element.attributes, "alphabet").value_or("ipa"),
                                               std::move(*ph), std::string(element.content)},
                        rangeOf(element)});
    }
    for (const auto& element : scanElements(s, "sub")) {
        auto alias = attribute(element.attributes, "alias");
        if (!alias) continue;
        tags.push_back(
            {SSMLParsedTag::Sub{std::move(*alias), std::string(element.content)}, rangeOf(element)});
    }
    for (const auto& element : scanElements(s, "say-as")) {
        auto interpretation = attribute(element.attributes, "interpret-as");
        if (!interpretation) continue;
        tags.push_back(
            {SSMLParsedTag::SayAs{std::move(*interpretation), attribute(element.attributes, "format"),
                                  std::string(element.content)},
             rangeOf(element)});
    }
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
        return a.range.offset > b.range.offset;
    });
    return tags;
}

} // namespace corvandeli
