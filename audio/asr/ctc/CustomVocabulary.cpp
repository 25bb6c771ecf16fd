/*
 * Reads a custom vocabulary from JSON or from a plain term list and turns it into terms plus
 * thresholds. Both loaders pass each term text and alias through the same sanitising step and drop
 * a term whose text ends up empty; the JSON loader also logs the warnings, which the list loader
 * discards. JSON is checked strictly, and its errors name the place of the wrong value, such as
 * "terms[2].weight". The token variant builds on the list loader and adds ids from the CTC
 * tokenizer.
 */
#include "audio/asr/ctc/CustomVocabulary.hpp"

#include <nlohmann/json.hpp>

#include "audio/asr/ctc/CtcModels.hpp"
#include "audio/asr/ctc/CtcTokenizer.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/text/StringUtils.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Lines.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using nlohmann::json;
using platform::text::CharacterSet;

// Covers line feed, vertical tab, form feed and carriage return as one range, then next line, line
// separator and paragraph separator.
bool isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

// A member that is absent or null counts as absent.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// Marked as not returning, so callers can go on to use the value right after the check without an
// else branch.
[[noreturn]] void wrongType(const std::string& where, const char* expected) {
    throw CustomVocabularyError(CustomVocabularyError::Kind::wrongType,
                                "Expected " + std::string(expected) + " at " + where);
}

std::optional<float> optionalFloat(const json& object, const char* key, const std::string& where) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    // Whole numbers pass too: a weight of 1 is read as 1.0. Text such as "1" is refused.
    if (!value->is_number()) wrongType(where + "." + key, "a number");
    return value->get<float>();
}

std::optional<std::vector<int64_t>> optionalIds(const json& object, const char* key,
                                                const std::string& where) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) wrongType(where + "." + key, "an array of integers");
    std::vector<int64_t> ids;
    for (const auto& id : *value) {
        // A number written with a fraction is refused, even 4.0, because the parser stores it as
        // floating point.
        if (!id.is_number_integer()) wrongType(where + "." + key, "an array of integers");
        ids.push_back(id.get<int64_t>());
    }
    // An empty array gives a list with no ids, which is not the same as an absent list:
    // scoringTokens() tells the two apart.
    return ids;
}

// Sanitised aliases that are not empty; absent when none is kept.
std::optional<std::vector<std::string>> keptAliases(const std::vector<std::string>& aliases) {
    std::vector<std::string> kept;
    for (const auto& alias : aliases) {
        // Warnings raised for aliases are dropped here; just the text counts. For example, "ecole"
        // and a lone line feed leave one alias, "ecole".
        auto sanitized = sanitizeTerm(alias).text;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

} // namespace

// The lower-cased copy is made from the member, not from the parameter, which has been moved from
// by then. This relies on `text` being declared before `textLowercased`. The copy is made once, so
// code that changes `text` later must renew it.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<int64_t>> tokenIds_,
                                           std::optional<std::vector<int64_t>> ctcTokenIds_)
    : text(std::move(text_)), weight(weight_), aliases(std::move(aliases_)), tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)), textLowercased(platform::text::lowercased(text)) {}

// The pointer leads into this term and ends with it. Presence decides, not content: CTC ids that
// are present but empty still win over the caller's ids.
const std::vector<int64_t>* CustomVocabularyTerm::scoringTokens() const noexcept {
    if (ctcTokenIds) return &*ctcTokenIds;
    if (tokenIds) return &*tokenIds;
    return nullptr;
}

CustomVocabularyError::CustomVocabularyError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms_, float alpha_,
                                                 float minCtcScore_, float minSimilarity_,
                                                 float minCombinedConfidence_, int64_t minTermLength_)
    : terms(std::move(terms_)), alpha(alpha_), minCtcScore(minCtcScore_), minSimilarity(minSimilarity_),
      minCombinedConfidence(minCombinedConfidence_), minTermLength(minTermLength_) {}

// Filters first, then judges the filtered text, so a dropped tab raises no further warning.
// Nothing is trimmed or replaced: "new", a tab and "york" become "newyork", and outer spaces stay.
SanitizedTerm sanitizeTerm(std::string_view text) {
    static const CharacterSet control = CharacterSet::controlCharacters();
    static const CharacterSet whitespace = CharacterSet::whitespaces();
    static const CharacterSet digits = CharacterSet::decimalDigits();
    static const CharacterSet allowed =
        CharacterSet::letters().united(whitespace).united(CharacterSet::fromCharacters("-'"));
    SanitizedTerm result;
    // The filter runs just for texts with a control character. Without one, even unusual white
    // space is kept and is left to the later checks.
    if (platform::text::containsAnyScalar(text, control)) {
        result.warnings.emplace_back("contains control characters");
        for (const auto& character : platform::text::characters(text)) {
            // A user-perceived character can hold several scalars, and the first one decides for
            // the whole. CR LF is one such character, so it goes as a unit and "ab", CR LF, "cd"
            // becomes "abcd". A bell is neither a line break nor white space, so it stays.
            const char32_t first = platform::text::firstScalar(character).value_or(U'\0');
            if (isLineBreak(first)) continue;
            if (whitespace.contains(first) && character != " ") continue;
            result.text += character;
        }
    } else {
        result.text = platform::text::repairingUtf8(text);
    }
    // Folding serves as a test and its result is thrown away: "Café" folds to "Cafe", which
    // differs, so the warning is added while the accent stays in the text.
    if (platform::text::foldingDiacritics(result.text) != result.text)
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    if (platform::text::containsAnyScalar(result.text, digits))
        result.warnings.emplace_back("contains numbers");
    // Digits are not in the allowed set, so "R2-D2" gets this warning as well as the one about
    // numbers.
    if (!platform::text::containsOnlyScalars(result.text, allowed))
        result.warnings.emplace_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const AppLogger logger("CustomVocabulary");
    const std::string bytes = platform::system::readFile(file);
    // Checked on the raw bytes, before the parser builds a tree from them.
    if (jsonNestsTooDeep(bytes))
        throw CustomVocabularyError(CustomVocabularyError::Kind::invalidJSON,
                                    "The data isn't valid JSON: " + file.string() + ": " +
                                        jsonNestingReason());
    // With exceptions turned off, broken input gives a discarded value, so callers see this
    // module's own error type and not the parser's.
    const json root = json::parse(bytes, nullptr, false);
    if (root.is_discarded())
        throw CustomVocabularyError(CustomVocabularyError::Kind::invalidJSON,
                                    "The data isn't valid JSON: " + file.string());
    if (!root.is_object()) wrongType("the top level", "an object");
    const json* termsValue = member(root, "terms");
    if (!termsValue)
        throw CustomVocabularyError(CustomVocabularyError::Kind::missingKey,
                                    "No value for the key \"terms\"");
    if (!termsValue->is_array()) wrongType("terms", "an array");

    std::vector<CustomVocabularyTerm> terms;
    for (std::size_t i = 0; i < termsValue->size(); ++i) {
        const json& entry = (*termsValue)[i];
        const std::string where = "terms[" + std::to_string(i) + "]";
        if (!entry.is_object()) wrongType(where, "an object");
        const json* textValue = member(entry, "text");
        if (!textValue)
            throw CustomVocabularyError(CustomVocabularyError::Kind::missingKey,
                                        "No value for the key \"text\" at " + where);
        if (!textValue->is_string()) wrongType(where + ".text", "a string");
        const auto raw = textValue->get<std::string>();
        std::optional<std::vector<std::string>> aliases;
        if (const json* aliasesValue = member(entry, "aliases")) {
            if (!aliasesValue->is_array()) wrongType(where + ".aliases", "an array of strings");
            aliases.emplace();
            for (const auto& alias : *aliasesValue) {
                if (!alias.is_string()) wrongType(where + ".aliases", "an array of strings");
                aliases->push_back(alias.get<std::string>());
            }
        }
        // All fields of an entry are checked before its text is sanitised, so a wrong type fails
        // the load even in a term that would be skipped.
        const auto weight = optionalFloat(entry, "weight", where);
        auto tokenIds = optionalIds(entry, "tokenIds", where);
        auto ctcTokenIds = optionalIds(entry, "ctcTokenIds", where);

        auto sanitized = sanitizeTerm(raw);
        if (!sanitized.warnings.empty()) {
            std::string joined;
            // Gives a list such as "contains numbers, contains unusual characters".
            for (const auto& warning : sanitized.warnings) joined += (joined.empty() ? "" : ", ") + warning;
            logger.warning("Term '" + raw + "': " + joined);
        }
        // The log quotes the raw text, since the sanitised one is empty. Such a term has usually
        // logged its warnings just above, and the load goes on with the next entry.
        if (sanitized.text.empty()) {
            logger.warning("Term '" + raw + "' is empty after sanitization, skipping");
            continue;
        }
        terms.emplace_back(std::move(sanitized.text), weight, aliases ? keptAliases(*aliases) : std::nullopt,
                           std::move(tokenIds), std::move(ctcTokenIds));
    }
    int64_t minTermLength = 3;
    if (const json* value = member(root, "minTermLength")) {
        // A fraction such as 2.5 is refused rather than rounded.
        if (!value->is_number_integer()) wrongType("minTermLength", "an integer");
        minTermLength = value->get<int64_t>();
    }
    // Values in braces are evaluated from left to right, so with several wrong thresholds the
    // error names the first in this order.
    return {
        std::move(terms),
        optionalFloat(root, "alpha", "root").value_or(ContextBiasingConstants::defaultAlpha),
        optionalFloat(root, "minCtcScore", "root").value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
        optionalFloat(root, "minSimilarity", "root").value_or(ContextBiasingConstants::defaultMinSimilarity),
        optionalFloat(root, "minCombinedConfidence", "root")
            .value_or(ContextBiasingConstants::defaultMinCombinedConfidence),
        minTermLength};
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    const std::string text = platform::system::readFile(file);
    // Must come before sanitising, which repairs broken UTF-8: a damaged file is refused as a
    // whole instead of giving altered terms.
    platform::text::requireValidUtf8(text);
    static const CharacterSet trimSet = CharacterSet::whitespacesAndNewlines();
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& rawLine : platform::text::splitLines(text)) {
        const std::string line = platform::text::trimmingCharacters(rawLine, trimSet);
        // Tested after trimming, so an indented "#" also starts a comment; one further along the
        // line belongs to the term.
        if (line.empty() || line.front() == '#') continue;
        // The first colon splits the line, and later ones belong to the aliases: "a:b:c" is the
        // term "a" with the alias "b:c".
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            auto sanitized = sanitizeTerm(line).text;
            if (!sanitized.empty()) terms.emplace_back(std::move(sanitized), 10.0F);
            continue;
        }
        auto sanitized =
            sanitizeTerm(StringUtils::trimmingSpacesAndTabs(std::string_view(line).substr(0, colon))).text;
        // A line such as ":alias" has no term, so its aliases are dropped with it.
        if (sanitized.empty()) continue;
        std::vector<std::string> aliases;
        for (const auto& piece : platform::text::componentsSeparatedBy(line.substr(colon + 1),
                                                                       CharacterSet::fromCharacters(","))) {
            auto trimmed = StringUtils::trimmingSpacesAndTabs(piece);
            if (!trimmed.empty()) aliases.push_back(std::move(trimmed));
        }
        // When no alias is left the field is absent, so "Name:" gives the same term as "Name".
        terms.emplace_back(std::move(sanitized), 10.0F, keptAliases(aliases));
    }
    return CustomVocabularyContext(std::move(terms));
}

std::pair<CustomVocabularyContext, CtcModels>
CustomVocabularyContext::loadWithCtcTokens(const std::filesystem::path& listFile, CtcModelVariant variant) {
    // The models come first, so a faulty list is reported after the download and the loading are
    // done.
    const auto folder = CtcModels::download(std::nullopt, variant, false);
    CtcModels models = CtcModels::load(folder, variant);
    const auto list = loadFromSimpleFormat(listFile);
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : list.terms) {
        auto ids = tokenizer->encode(term.text);
        // A term the tokenizer gives no ids for is left out, so each returned term has at least
        // one id to score with.
        if (ids.empty()) continue;
        // The ids go into the CTC field, the one scoringTokens() prefers; the caller's ids stay
        // absent.
        terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
    }
    return {CustomVocabularyContext(std::move(terms)), std::move(models)};
}

} // namespace corvandeli
