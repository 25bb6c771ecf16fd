#pragma once

// Regular expressions in the dialect and with the semantics of ICU's engine, the one behind
// the platform's regular-expression class: Unicode \d, \s, \w and \b (a full-width digit is a
// \d, a CJK ideograph a \w), searches over the whole text, non-overlapping matches from left to
// right, an empty match moving the search on by one character.
//
//   const RegularExpression times(R"((\d{1,2}):(\d{2}))");
//   for (const auto& match : times.matches("9:05 and 10:30")) use(match.range(), match.group(1));
//   times.replacingMatches("at 9:05", "$2 past $1") == "at 05 past 9"
//
// Ranges are UTF-8 byte offsets into the searched text. A RegularExpression is immutable; one
// object may be used from several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

struct RegexOptions {
    bool caseInsensitive = false;
    bool allowCommentsAndWhitespace = false; // white space and #-comments in the pattern are ignored
    bool ignoreMetacharacters = false;       // the whole pattern is a literal text
    bool dotMatchesLineSeparators = false;
    bool anchorsMatchLines = false; // ^ and $ also match at the start and end of every line
    // The work one search may do before it gives up (TextError matchFailed), in units of the
    // engine's steps that take about a millisecond each; counted in steps, not clock time, so it
    // ends at the same point on any machine. 0: no limit. For patterns read from files: some
    // patterns take time exponential in the text's length.
    int32_t matchWorkLimit = 0;
    bool operator==(const RegexOptions&) const = default;
};

// A span of UTF-8 bytes.
struct TextRange {
    int64_t offset = 0;
    int64_t length = 0;
    [[nodiscard]] int64_t end() const noexcept { return offset + length; }
    bool operator==(const TextRange&) const = default;
};

struct RegexCapture {
    TextRange range;
    std::string text;
    bool operator==(const RegexCapture&) const = default;
};

struct RegexMatch {
    // groups[0] is the whole match, groups[i] capture group i; a group that took no part in the
    // match is absent. There is one entry per group of the pattern.
    std::vector<std::optional<RegexCapture>> groups;

    [[nodiscard]] const TextRange& range() const { return groups.front()->range; }
    [[nodiscard]] const std::string& text() const { return groups.front()->text; }
    // The text of group `index`; nullopt when it took no part or does not exist.
    [[nodiscard]] std::optional<std::string> group(std::size_t index) const;
    // The range of group `index`; nullopt when it took no part or does not exist.
    [[nodiscard]] std::optional<TextRange> groupRange(std::size_t index) const;
};

class RegularExpression {
public:
    // Compiles `pattern` (UTF-8). Throws TextError (invalidPattern, naming the pattern).
    explicit RegularExpression(std::string pattern, RegexOptions options = {});

    [[nodiscard]] const std::string& pattern() const noexcept { return pattern_; }
    [[nodiscard]] const RegexOptions& options() const noexcept { return options_; }
    [[nodiscard]] int64_t numberOfCaptureGroups() const noexcept;

    // Every match, in order. Throws TextError: invalidUtf8 for a text that is not UTF-8 (the
    // ranges would not fit it), matchFailed when the engine gives up.
    [[nodiscard]] std::vector<RegexMatch> matches(std::string_view text) const;
    [[nodiscard]] std::optional<RegexMatch> firstMatch(std::string_view text) const;

    // These two repair invalid UTF-8 first; they throw TextError (matchFailed).
    [[nodiscard]] int64_t numberOfMatches(std::string_view text) const;
    // Every match replaced by `replacementTemplate`, in which "$n" (the longest run of digits
    // naming an existing group) stands for group n, "$0" for the whole match, "\" makes the
    // next character literal and a "$" without a digit is literal. A group that took no part,
    // or does not exist, gives the empty text.
    [[nodiscard]] std::string replacingMatches(std::string_view text,
                                               std::string_view replacementTemplate) const;

    // `text` with every character that has a meaning in a pattern made literal.
    [[nodiscard]] static std::string escapedPattern(std::string_view text);
    // `text` with "\" and "$" escaped, so that as a template it stands for itself.
    [[nodiscard]] static std::string escapedTemplate(std::string_view text);

private:
    struct Impl;
    std::string pattern_;
    RegexOptions options_;
    std::shared_ptr<const Impl> impl_;
};

} // namespace platform::text
