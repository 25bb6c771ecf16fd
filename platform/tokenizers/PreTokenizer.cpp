#include "platform/tokenizers/PreTokenizer.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/text/RegularExpression.hpp"
#include "platform/text/TextError.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"
#include "platform/tokenizers/ByteLevel.hpp"

namespace platform::tokenizers::detail {

using platform::text::RegexOptions;
using platform::text::RegularExpression;

struct PreTokenizer::Step {
    enum class Kind { byteLevel, split };
    Kind kind = Kind::split;
    std::optional<RegularExpression> pattern; // absent: ByteLevel without its pattern
    bool addPrefixSpace = false;              // ByteLevel
    bool removeMatches = false;               // Split: "Removed" rather than "Isolated"
    bool invert = false;                      // Split: the pattern matches what to keep

    // Replaces `pieces` by the pieces this step cuts them into.
    void apply(std::vector<std::string>& pieces, std::vector<std::string>& scratch) const;
};

namespace {

// A split pattern comes from the file, and some patterns take time exponential in the text's
// length: a search gives up (TextError matchFailed) after about a second's work. Real patterns
// scan a long prompt in a hundredth of that.
constexpr RegexOptions kFilePatternOptions{.matchWorkLimit = 1'000};

RegularExpression compile(std::string pattern, const JsonWhere& where) {
    try {
        return RegularExpression(std::move(pattern), kFilePatternOptions);
    } catch (const platform::text::TextError& error) {
        where.fail(TokenizerError::Kind::invalidValue, error.description());
    }
}

// The longest run of white space one search sees, in characters. The regular-expression engine
// keeps a backtracking entry per character of a run that a pattern such as "\s+(?!\S)" spans,
// and gives up (its stack limit) at a few hundred thousand: a longer run is searched in
// stretches of this length, each cut off before the text after the run.
constexpr std::size_t kLongestWhiteSpaceRun = 16 * 1024;

struct Character {
    std::size_t length = 1; // bytes
    bool isWhiteSpace = false;
};

// The character at `text[i]`; white space is what the engine's \s takes (the White_Space
// property: U+3000, U+00A0, U+2003 and line breaks too).
Character characterAt(std::string_view text, std::size_t i) noexcept {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) return {.length = 1, .isWhiteSpace = byte == ' ' || (byte >= '\t' && byte <= '\r')};
    const auto decoded = platform::text::detail::decodeUtf8(text, i);
    return {.length = static_cast<std::size_t>(decoded.length),
            .isWhiteSpace = decoded.valid && platform::text::hasWhiteSpaceProperty(decoded.scalar)};
}

// Cuts `text` at the matches of `pattern`: every match and every stretch between matches is a
// part, in order; `isMatch` tells which is which.
template <typename Visit>
void visitMatches(const RegularExpression& pattern, std::string_view text, Visit&& visit) {
    int64_t position = 0;
    for (const auto& match : pattern.matches(text)) {
        const auto& range = match.range();
        if (range.length == 0) continue;
        if (range.offset > position) visit(text.substr(position, range.offset - position), false);
        visit(text.substr(range.offset, range.length), true);
        position = range.end();
    }
    if (position < std::ssize(text)) visit(text.substr(position), false);
}

// visitMatches, where white-space runs longer than kLongestWhiteSpaceRun are searched apart in
// stretches of that length; text without such a run is searched whole, as it stands.
template <typename Visit>
void visitParts(const RegularExpression& pattern, std::string_view text, Visit&& visit) {
    std::size_t start = 0;    // of the text not searched yet
    std::size_t runStart = 0; // of the white space before `i`
    std::size_t run = 0;      // characters of white space before `i`
    for (std::size_t i = 0; i < text.size();) {
        const Character character = characterAt(text, i);
        if (!character.isWhiteSpace) {
            i += character.length;
            run = 0;
            continue;
        }
        if (run == 0) runStart = i;
        i += character.length;
        if (++run < kLongestWhiteSpaceRun) continue;
        // A stretch of the run ends here; what came before it is searched first.
        if (runStart > start) visitMatches(pattern, text.substr(start, runStart - start), visit);
        visitMatches(pattern, text.substr(runStart, i - runStart), visit);
        start = i;
        run = 0;
    }
    if (start < text.size()) visitMatches(pattern, text.substr(start), visit);
}

std::unique_ptr<const PreTokenizer::Step> byteLevelStep(const nlohmann::json& description,
                                                        const JsonWhere& where) {
    auto step = std::make_unique<PreTokenizer::Step>();
    step->kind = PreTokenizer::Step::Kind::byteLevel;
    step->addPrefixSpace = optionalBool(description, "add_prefix_space", where, true);
    if (optionalBool(description, "use_regex", where, true)) {
        step->pattern.emplace(std::string(kByteLevelPattern));
    }
    return step;
}

std::unique_ptr<const PreTokenizer::Step> splitStep(const nlohmann::json& description,
                                                    const JsonWhere& where) {
    auto step = std::make_unique<PreTokenizer::Step>();
    const JsonWhere patternWhere = where.child("pattern");
    const nlohmann::json& pattern = requiredMember(description, "pattern", where);
    requireObject(pattern, patternWhere);
    if (const nlohmann::json* regex = optionalMember(pattern, "Regex")) {
        step->pattern.emplace(
            compile(requireString(*regex, patternWhere.child("Regex")), patternWhere.child("Regex")));
    } else if (const nlohmann::json* literal = optionalMember(pattern, "String")) {
        const std::string text = requireString(*literal, patternWhere.child("String"));
        if (text.empty()) patternWhere.child("String").fail(TokenizerError::Kind::invalidValue, "empty text");
        step->pattern.emplace(RegularExpression::escapedPattern(text), kFilePatternOptions);
    } else {
        patternWhere.fail(TokenizerError::Kind::invalidValue, "expected \"Regex\" or \"String\"");
    }
    const JsonWhere behaviorWhere = where.child("behavior");
    const std::string behavior = requireString(requiredMember(description, "behavior", where), behaviorWhere);
    if (behavior == "Removed") {
        step->removeMatches = true;
    } else if (behavior != "Isolated") {
        behaviorWhere.fail(TokenizerError::Kind::unsupported, "behavior \"" + behavior + "\"");
    }
    step->invert = optionalBool(description, "invert", where, false);
    return step;
}

// Real files nest a sequence or two; a file nested without end would exhaust the stack.
constexpr int kMaximumSequenceNesting = 64;

void addSteps(const nlohmann::json& description, const JsonWhere& where,
              std::vector<std::unique_ptr<const PreTokenizer::Step>>& steps, int nesting) {
    const std::string type = typeOf(description, where);
    if (type == "ByteLevel") {
        steps.push_back(byteLevelStep(description, where));
    } else if (type == "Split") {
        steps.push_back(splitStep(description, where));
    } else if (type == "Sequence") {
        if (nesting == kMaximumSequenceNesting) {
            where.fail(TokenizerError::Kind::invalidValue,
                       "sequences nested more than " + std::to_string(kMaximumSequenceNesting) + " deep");
        }
        const JsonWhere listWhere = where.child("pretokenizers");
        const nlohmann::json& list = requiredMember(description, "pretokenizers", where);
        requireArray(list, listWhere);
        for (std::size_t i = 0; i < list.size(); ++i)
            addSteps(list[i], listWhere.element(i), steps, nesting + 1);
    } else {
        where.child("type").fail(TokenizerError::Kind::unsupported, "pre-tokenizer type \"" + type + "\"");
    }
}

} // namespace

void PreTokenizer::Step::apply(std::vector<std::string>& pieces, std::vector<std::string>& scratch) const {
    scratch.clear();
    for (const std::string& piece : pieces) {
        if (kind == Kind::byteLevel) {
            std::string text;
            if (addPrefixSpace && piece.front() != ' ') text = " ";
            text += piece;
            if (!pattern) {
                scratch.push_back(byteLevelEncode(text));
                continue;
            }
            visitParts(*pattern, text,
                       [&](std::string_view part, bool) { scratch.push_back(byteLevelEncode(part)); });
        } else {
            visitParts(*pattern, piece, [&](std::string_view part, bool isMatch) {
                const bool isDelimiter = invert ? !isMatch : isMatch;
                if (!(removeMatches && isDelimiter)) scratch.emplace_back(part);
            });
        }
    }
    pieces.swap(scratch);
}

PreTokenizer::PreTokenizer(const nlohmann::json* description, const JsonWhere& where) {
    if (description != nullptr) addSteps(*description, where, steps_, 0);
}

PreTokenizer::~PreTokenizer() = default;
PreTokenizer::PreTokenizer(PreTokenizer&&) noexcept = default;
PreTokenizer& PreTokenizer::operator=(PreTokenizer&&) noexcept = default;

void PreTokenizer::split(std::string_view text, std::vector<std::string>& pieces) const {
    if (text.empty()) return;
    std::vector<std::string> current{std::string(text)};
    std::vector<std::string> scratch;
    for (const auto& step : steps_) step->apply(current, scratch);
    for (auto& piece : current) {
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
}

bool PreTokenizer::isByteLevel() const noexcept {
    for (const auto& step : steps_) {
        if (step->kind == Step::Kind::byteLevel) return true;
    }
    return false;
}

} // namespace platform::tokenizers::detail
