/*
 * Runs ICU's regular expressions over UTF-8 text and reports matches as byte ranges. The
 * constructor compiles the pattern once, and copies of the object share the result. A search
 * converts its text to UTF-16 together with a table of byte offsets, makes its own matcher, and
 * maps the engine's indexes back through the table. Replacement builds on the list of matches and
 * expands the template for each one. Engine errors are collected in a status code and thrown as
 * TextError once a search stops.
 */
#include "platform/text/RegularExpression.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "platform/text/TextError.hpp"
#include "platform/text/Utf8.hpp"

namespace platform::text {

// Keeps ICU's types out of the header, where only the name is declared.
struct RegularExpression::Impl {
    std::unique_ptr<icu::RegexPattern> compiled; // only read: matchers are made per call
};

namespace {

// The text in UTF-16 for the engine, with the UTF-8 offset of every UTF-16 index.
struct Utf16Text {
    icu::UnicodeString units;
    std::vector<int64_t> byteOffsets; // one per unit, then the end
};

// Expects valid UTF-8, so callers check or repair the text first. "é😀" with a precomposed "é"
// becomes three units with the offsets 0, 2, 2 and the end 6.
Utf16Text toUtf16(std::string_view valid) {
    Utf16Text result;
    // UTF-8 never has fewer bytes than UTF-16 has units, so this is enough for every offset and
    // the end.
    result.byteOffsets.reserve(valid.size() + 1);
    std::size_t offset = 0;
    while (offset < valid.size()) {
        const auto decoded = detail::decodeUtf8(valid, offset);
        result.units.append(static_cast<UChar32>(decoded.scalar));
        result.byteOffsets.push_back(static_cast<int64_t>(offset));
        // A scalar above 0xFFFF takes two UTF-16 units. Without a second entry, all later offsets
        // would be read one place too early in the text.
        if (decoded.scalar > 0xFFFF) result.byteOffsets.push_back(static_cast<int64_t>(offset));
        offset += static_cast<std::size_t>(decoded.length);
    }
    // Match ends are exclusive and can equal the number of units, so the end needs an entry as
    // well.
    result.byteOffsets.push_back(static_cast<int64_t>(valid.size()));
    return result;
}

// matchWorkLimit is no compile flag; it is set on each matcher in makeMatcher.
uint32_t icuFlags(const RegexOptions& options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
    if (options.ignoreMetacharacters) flags |= UREGEX_LITERAL;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    return flags;
}

// Full-width digits do not count here, although \d matches them in a pattern.
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// The match the matcher stands on, with ranges in bytes of `text` (the UTF-8 form of `utf16`).
RegexMatch currentMatch(const icu::RegexMatcher& matcher, const Utf16Text& utf16, std::string_view text,
                        const std::string& pattern) {
    RegexMatch match;
    const int32_t groupCount = matcher.groupCount();
    match.groups.reserve(static_cast<std::size_t>(groupCount) + 1);
    // ICU's group count leaves out group 0, the whole match, hence the inclusive bound.
    for (int32_t group = 0; group <= groupCount; ++group) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t start = matcher.start(group, status);
        const int32_t end = matcher.end(group, status);
        if (U_FAILURE(status)) throw TextError::matchFailed(pattern, u_errorName(status));
        // ICU gives -1 for a group that took no part. The empty entry keeps later groups at their
        // own index.
        if (start < 0) {
            match.groups.emplace_back();
            continue;
        }
        // In "😀 9:05" the time spans units 3 to 7, which the table maps to bytes 5 to 9: offset 5,
        // length 4.
        const int64_t from = utf16.byteOffsets[static_cast<std::size_t>(start)];
        const int64_t to = utf16.byteOffsets[static_cast<std::size_t>(end)];
        match.groups.emplace_back(RegexCapture{
            .range = {.offset = from, .length = to - from},
            .text =
                std::string(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))),
        });
    }
    return match;
}

} // namespace

std::optional<std::string> RegexMatch::group(std::size_t index) const {
    if (index >= groups.size() || !groups[index]) return std::nullopt;
    return groups[index]->text;
}

std::optional<TextRange> RegexMatch::groupRange(std::size_t index) const {
    if (index >= groups.size() || !groups[index]) return std::nullopt;
    return groups[index]->range;
}

RegularExpression::RegularExpression(std::string pattern, RegexOptions options)
    : pattern_(std::move(pattern)), options_(options) {
    // This must precede the conversion, which would replace bad bytes with U+FFFD and so compile a
    // different pattern.
    if (!isValidUtf8(pattern_)) throw TextError::invalidPattern(pattern_, "the pattern is not UTF-8");
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    const auto source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern_.data(), static_cast<int32_t>(pattern_.size())));
    auto impl = std::make_shared<Impl>();
    impl->compiled.reset(icu::RegexPattern::compile(source, icuFlags(options_), parseError, status));
    if (U_FAILURE(status) || !impl->compiled) throw TextError::invalidPattern(pattern_, u_errorName(status));
    impl_ = std::move(impl);
}

namespace {

// A matcher over `units`, with the pattern's work limit.
std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& compiled,
                                               const icu::UnicodeString& units, const RegexOptions& options,
                                               UErrorCode& status) {
    // The matcher refers to `units` without copying them, so the caller must keep them alive and
    // unchanged while it searches. A failure is left in `status` for the caller to test.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled.matcher(units, status));
    if (U_SUCCESS(status) && options.matchWorkLimit > 0)
        matcher->setTimeLimit(options.matchWorkLimit, status);
    return matcher;
}

} // namespace

// The count is asked of a matcher made without a text. Since the method may not throw, a failure
// gives 0.
int64_t RegularExpression::numberOfCaptureGroups() const noexcept {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->compiled->matcher(status));
    return U_SUCCESS(status) && matcher ? matcher->groupCount() : 0;
}

std::vector<RegexMatch> RegularExpression::matches(std::string_view text) const {
    requireValidUtf8(text);
    const Utf16Text utf16 = toUtf16(text);
    UErrorCode status = U_ZERO_ERROR;
    const auto matcher = makeMatcher(*impl_->compiled, utf16.units, options_, status);
    std::vector<RegexMatch> result;
    // find returns false both at the end of the text and on an error, so only the status check
    // after the loop tells them apart. Each match is copied out before the next find moves the
    // matcher on.
    while (U_SUCCESS(status) && matcher->find(status))
        result.push_back(currentMatch(*matcher, utf16, text, pattern_));
    if (U_FAILURE(status)) throw TextError::matchFailed(pattern_, u_errorName(status));
    return result;
}

std::optional<RegexMatch> RegularExpression::firstMatch(std::string_view text) const {
    requireValidUtf8(text);
    const Utf16Text utf16 = toUtf16(text);
    UErrorCode status = U_ZERO_ERROR;
    const auto matcher = makeMatcher(*impl_->compiled, utf16.units, options_, status);
    const bool found = U_SUCCESS(status) && matcher->find(status);
    // Tested before `found`, since a failed search would otherwise look like a text without a
    // match.
    if (U_FAILURE(status)) throw TextError::matchFailed(pattern_, u_errorName(status));
    if (!found) return std::nullopt;
    return currentMatch(*matcher, utf16, text, pattern_);
}

// Returns no ranges, so it can count in a repaired copy of the text where matches has to throw.
int64_t RegularExpression::numberOfMatches(std::string_view text) const {
    std::string storage;
    const std::string_view valid = detail::validUtf8View(text, storage);
    const Utf16Text utf16 = toUtf16(valid);
    UErrorCode status = U_ZERO_ERROR;
    const auto matcher = makeMatcher(*impl_->compiled, utf16.units, options_, status);
    int64_t count = 0;
    while (U_SUCCESS(status) && matcher->find(status)) ++count;
    if (U_FAILURE(status)) throw TextError::matchFailed(pattern_, u_errorName(status));
    return count;
}

// `copiedUpTo` is the byte of the source up to which the output is complete. For "x12y3", the
// pattern \d+ and the template "<$0>", the first match has offset 1 and length 2: "x" and "<12>"
// are written and `copiedUpTo` becomes 3. The second adds "y" and "<3>".
std::string RegularExpression::replacingMatches(std::string_view text,
                                                std::string_view replacementTemplate) const {
    std::string textStorage;
    const std::string_view valid = detail::validUtf8View(text, textStorage);
    std::string templateStorage;
    const std::string_view templ = detail::validUtf8View(replacementTemplate, templateStorage);
    // The ranges refer to the repaired text, so everything below must cut from `valid`, not from
    // `text`.
    const auto found = matches(valid);
    if (found.empty()) return std::string(valid);

    std::string out;
    out.reserve(valid.size());
    int64_t copiedUpTo = 0;
    for (const auto& match : found) {
        out.append(valid.substr(static_cast<std::size_t>(copiedUpTo),
                                static_cast<std::size_t>(match.range().offset - copiedUpTo)));
        for (std::size_t i = 0; i < templ.size(); ++i) {
            const char c = templ[i];
            // A backslash at the very end has nothing to escape and falls through to the literal
            // branch.
            if (c == '\\' && i + 1 < templ.size()) {
                // The escaped character may be several bytes long; copy all of them.
                const auto decoded = detail::decodeUtf8(templ, i + 1);
                out.append(templ.substr(i + 1, static_cast<std::size_t>(decoded.length)));
                // Leaves `i` on the last byte of the escaped character; the loop's increment then
                // steps past it.
                i += static_cast<std::size_t>(decoded.length);
            } else if (c == '$' && i + 1 < templ.size() && isAsciiDigit(templ[i + 1])) {
                // The first digit is always taken, even when no such group exists; "$7" with two
                // groups then writes nothing.
                std::size_t group = static_cast<std::size_t>(templ[i + 1] - '0');
                ++i;
                while (i + 1 < templ.size() && isAsciiDigit(templ[i + 1])) {
                    const std::size_t longer = group * 10 + static_cast<std::size_t>(templ[i + 1] - '0');
                    // With one group, "$10" stops here because 10 is not below the size 2; group 1
                    // is written and the "0" stays literal. The check also keeps the number from
                    // growing without bound.
                    if (longer >= match.groups.size()) break;
                    group = longer;
                    ++i;
                }
                if (const auto captured = match.group(group)) out += *captured;
            } else {
                // Copying single bytes keeps multi-byte characters whole, since none of their
                // bytes can equal "\" or "$".
                out.push_back(c);
            }
        }
        // An empty match ends where it starts, so no source text is dropped: "x*" replaced by "-"
        // turns "ab" into "-a-b-".
        copiedUpTo = match.range().end();
    }
    out.append(valid.substr(static_cast<std::size_t>(copiedUpTo)));
    return out;
}

// Works byte by byte: all metacharacters are ASCII, so longer characters pass through unchanged.
std::string RegularExpression::escapedPattern(std::string_view text) {
    static constexpr std::string_view kMetacharacters = "\\^$.|?*+()[]{}";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (kMetacharacters.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Escapes exactly the two characters that replacingMatches treats specially; "$1" becomes "\$1".
std::string RegularExpression::escapedTemplate(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '$') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace platform::text
