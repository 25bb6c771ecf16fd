/*
 * Connects to a C text normaliser that may or may not be present in the process, and falls back to
 * handing text back when it is not. The constructor looks up the functions once and treats three
 * of them as required; the others may stay null and are checked where they are used. Sentence
 * calls first tidy the text if it names spoken punctuation, then go to the most specific function
 * bound. Strings the normaliser returns are copied and then released through its own free
 * function.
 */
#include "audio/foundation/text/TextNormalizer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <dlfcn.h>

namespace corvandeli {

namespace {

void* processSymbol(const char* name) {
    // The process's own namespace, kept open for the life of the process.
    static void* const handle = ::dlopen(nullptr, RTLD_NOW);
    // RTLD_DEFAULT is itself a null handle on some platforms, so a failed dlopen is answered here
    // instead of being passed to dlsym.
    return handle == nullptr ? nullptr : ::dlsym(handle, name);
}

// A null symbol stays null, which the callers test for. The cast checks nothing: F has to match
// the real C signature, so the aliases in the class must change together with the library.
template <class F>
F bind(const TextNormalizer::SymbolLookup& lookup, const char* name) {
    return reinterpret_cast<F>(lookup(name));
}

// Words joined by single spaces when one of them names spoken punctuation; the text unchanged
// otherwise.
std::string prepareSentence(const std::string& text) {
    static constexpr std::array<std::string_view, 9> kSpokenPunctuation = {
        "period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent"};
    // Only the space character separates words; a tab stays inside its word. Empty stretches
    // between spaces are skipped: "twenty  dash one" gives "twenty", "dash" and "one".
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        // The min turns npos, returned when no space is left, into the text's length; at then
        // becomes size + 1 and ends the loop.
        const auto end = std::min(text.find(' ', at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Each word is taken by value, so lower-casing it for the comparison leaves the words to be
    // joined in their own case. The whole word must match: "Dash" does, "period." with its full
    // stop does not.
    const bool trigger = std::any_of(words.begin(), words.end(), [](std::string word) {
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return std::find(kSpokenPunctuation.begin(), kSpokenPunctuation.end(), word) !=
               kSpokenPunctuation.end();
    });
    if (!trigger) return text;
    std::string joined;
    for (const auto& word : words) {
        // The words are never empty, so joined is empty only before the first one and no leading
        // space appears.
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

} // namespace

// Symbols are bound at the first call, so a library that enters the process later is not seen by
// this instance.
TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer(const SymbolLookup& lookup) : logger_("Corvandeli", "ITN") {
    // An empty std::function throws when called, so the default lookup is put in its place before
    // the first use.
    const SymbolLookup find = lookup ? lookup : SymbolLookup(processSymbol);
    const auto normalize = bind<Normalize>(find, "nemo_normalize");
    const auto freeString = bind<FreeString>(find, "nemo_free_string");
    const auto version = bind<Version>(find, "nemo_version");
    // Nothing has been stored yet, so if one required symbol is missing all members stay null,
    // including those of optional functions that do exist.
    if (normalize == nullptr || freeString == nullptr || version == nullptr) return;
    nemoNormalize_ = normalize;
    nemoFreeString_ = freeString;
    nemoVersion_ = version;
    // From here on a missing symbol is accepted; the methods that use these pointers test them for
    // null.
    nemoNormalizeSentence_ = bind<Normalize>(find, "nemo_normalize_sentence");
    nemoNormalizeSentenceMaxSpan_ = bind<NormalizeMaxSpan>(find, "nemo_normalize_sentence_with_max_span");
    nemoAddRule_ = bind<AddRule>(find, "nemo_add_rule");
    nemoRemoveRule_ = bind<RemoveRule>(find, "nemo_remove_rule");
    nemoClearRules_ = bind<ClearRules>(find, "nemo_clear_rules");
    nemoRuleCount_ = bind<RuleCount>(find, "nemo_rule_count");
    isNativeAvailable_ = true;
}

// Runs one library function and takes over its result. Both the function and nemoFreeString_ must
// be non-null, which the callers check first. The text crosses as a C string, so anything after an
// embedded zero byte is not passed on.
std::string TextNormalizer::call(Normalize function, const std::string& text,
                                 const std::string& fallback) const {
    char* result = function(text.c_str());
    if (result == nullptr) return fallback;
    std::string decoded(result);
    // The library allocated the buffer, so its own function must release it, and only after the
    // copy has been made.
    nemoFreeString_(result);
    return decoded;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    if (!isNativeAvailable_ || nemoNormalize_ == nullptr || nemoFreeString_ == nullptr) return text;
    return call(nemoNormalize_, text, text);
}

// Prefers the sentence function and drops to the plain one when that symbol was not found.
std::string TextNormalizer::sentenceWith(const std::string& prepared) const {
    const Normalize function = nemoNormalizeSentence_ != nullptr ? nemoNormalizeSentence_ : nemoNormalize_;
    if (function == nullptr || nemoFreeString_ == nullptr) return prepared;
    return call(function, prepared, prepared);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    // Tested before preparing, because prepareSentence may already change the spacing and text
    // must come back exactly as given when there is no library.
    if (!isNativeAvailable_) return text;
    return sentenceWith(prepareSentence(text));
}

std::string TextNormalizer::normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const {
    if (!isNativeAvailable_) return text;
    const std::string prepared = prepareSentence(text);
    // Without the span function the limit is dropped and the sentence is normalised as in the
    // other overload.
    if (nemoNormalizeSentenceMaxSpan_ == nullptr || nemoFreeString_ == nullptr) return sentenceWith(prepared);
    char* result = nemoNormalizeSentenceMaxSpan_(prepared.c_str(), maxSpanTokens);
    // The fallback is the prepared text, so runs of spaces may have been collapsed even though the
    // call failed.
    if (result == nullptr) return prepared;
    std::string decoded(result);
    nemoFreeString_(result);
    return decoded;
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    if (!isNativeAvailable_) return result;
    auto text = normalizeSentence(result.text);
    // Any difference counts, even one made by prepareSentence alone: "twenty  dash one" becoming
    // "twenty dash one" yields a new result without metrics.
    if (text == result.text) return result;
    ASRResult normalized =
        result.replacingText(std::move(text), result.ctcDetectedTerms, result.ctcAppliedTerms);
    normalized.performanceMetrics.reset();
    return normalized;
}

// The object stores no rules itself; they are kept behind the C functions, which is why the
// methods that change them can be const. Without the function the call does nothing.
void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    if (nemoAddRule_ != nullptr) nemoAddRule_(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
    return nemoRemoveRule_ != nullptr && nemoRemoveRule_(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_ != nullptr) nemoClearRules_();
}

int64_t TextNormalizer::ruleCount() const {
    return nemoRuleCount_ != nullptr ? static_cast<int64_t>(nemoRuleCount_()) : 0;
}

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || nemoVersion_ == nullptr) return std::nullopt;
    // The version is a const string that is copied and not released, unlike the results of the
    // normalising functions.
    const char* text = nemoVersion_();
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

} // namespace corvandeli
