/*
 * Converts transcription values to and from JSON, gathers and logs their contents, and hashes
 * words and segments. Encoding runs from the result down through segments to words, and decoding
 * mirrors it, passing a path along so that an error can name the place it occurred. Code working
 * on a TranscriptionResult goes through its locking getters, each of which returns a copy, so no
 * lock is held while encoding or logging. The plain twin shares the segment encoding but treats a
 * missing seek time differently.
 */
#include "speech/config/TranscriptionResult.hpp"

#include "platform/system/NumberText.hpp"
#include "speech/core/Logging.hpp"

#include <charconv>
#include <functional>
#include <string_view>
#include <system_error>

namespace velonskrit {

namespace {

using platform::system::decodeJson;
using platform::system::decodeKey;
using platform::system::decodeKeyIfPresent;
using platform::system::JsonDecodingError;
using platform::system::jsonNumber;
using platform::system::JsonPath;

// JSON member names are strings, so each id is written in decimal. A default nlohmann object sorts
// names as text, so "10" comes before "9" in the output; reading back into the integer-keyed map
// restores numeric order.
nlohmann::json tokenLogProbsToJson(const std::vector<TokenLogProbs>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& probs : list) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [token, logProb] : probs) object[std::to_string(token)] = jsonNumber(logProb);
        out.push_back(std::move(object));
    }
    return out;
}

// Decodes with string keys first, then converts each key to an integer id. List order is kept, and
// an empty object stays as an empty map, so positions still match the tokens.
std::vector<TokenLogProbs> tokenLogProbsFromJson(const nlohmann::json& value, const JsonPath& path) {
    const auto objects = decodeJson<std::vector<std::map<std::string, float>>>(value, path);
    std::vector<TokenLogProbs> list;
    list.reserve(objects.size());
    for (std::size_t index = 0; index < objects.size(); ++index) {
        TokenLogProbs probs;
        for (const auto& [key, logProb] : objects[index]) {
            int64_t token = 0;
            const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), token);
            // Both checks are needed: an empty or out-of-range key sets `error`, while "12x"
            // parses as 12 without one and is caught only because `end` stops before the "x".
            if (error != std::errc() || end != key.data() + key.size()) {
                throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch,
                                        path.index(static_cast<int64_t>(index)).key(key),
                                        "Expected Int key but found String key instead.");
            }
            // Two spellings of one id, such as "07" and "7", collapse into one entry. `emplace`
            // keeps the first, and the string map visits "07" first.
            probs.emplace(token, logProb);
        }
        list.push_back(std::move(probs));
    }
    return list;
}

// Starting from an explicit array makes an empty list encode as [] rather than null.
nlohmann::json segmentsToJson(const std::vector<TranscriptionSegment>& segments) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& segment : segments) out.push_back(segment.toJson());
    return out;
}

// Equal values hash alike: 0.0f and -0.0f compare equal, so both hash as +0.
std::size_t hashFloat(float value) noexcept {
    return std::hash<float>{}(value == 0.0f ? 0.0f : value);
}

// Order matters: the shifts feed the earlier seed into each step, so swapping two fields generally
// changes the hash. The added constant lets a zero value alter a zero seed. Unsigned arithmetic
// simply wraps on overflow.
void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Seeding with the length makes the token count part of the hash.
std::size_t hashTokens(const std::vector<int64_t>& tokens) noexcept {
    std::size_t seed = tokens.size();
    for (const int64_t token : tokens) combine(seed, std::hash<int64_t>{}(token));
    return seed;
}

} // namespace

nlohmann::json WordTiming::toJson() const {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object in
    // nlohmann; an element of another shape would turn the whole value into an array.
    return {{"word", word},
            {"tokens", tokens},
            {"start", jsonNumber(start)},
            {"end", jsonNumber(end)},
            {"probability", jsonNumber(probability)}};
}

WordTiming WordTiming::fromJson(const nlohmann::json& value, const JsonPath& path) {
    // Braced initialisers are evaluated left to right, so with several bad keys the first in this
    // order is the one reported.
    return {.word = decodeKey<std::string>(value, "word", path),
            .tokens = decodeKey<std::vector<int64_t>>(value, "tokens", path),
            .start = decodeKey<float>(value, "start", path),
            .end = decodeKey<float>(value, "end", path),
            .probability = decodeKey<float>(value, "probability", path)};
}

nlohmann::json TranscriptionSegment::toJson() const {
    nlohmann::json out = {{"id", id},
                          {"seek", seek},
                          {"start", jsonNumber(start)},
                          {"end", jsonNumber(end)},
                          {"text", text},
                          {"tokens", tokens},
                          {"tokenLogProbs", tokenLogProbsToJson(tokenLogProbs)},
                          {"temperature", jsonNumber(temperature)},
                          {"avgLogprob", jsonNumber(avgLogprob)},
                          {"compressionRatio", jsonNumber(compressionRatio)},
                          {"noSpeechProb", jsonNumber(noSpeechProb)}};
    // Absent words leave the key out, while an empty list writes "words": []. Equality tells the
    // two apart, so merging them would break a round trip.
    if (words) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& word : *words) list.push_back(word.toJson());
        out["words"] = std::move(list);
    }
    return out;
}

// "tokenLogProbs" is fetched as raw JSON and parsed separately because its keys need converting to
// integers. Its path is extended by hand so that errors inside it still name the key.
TranscriptionSegment TranscriptionSegment::fromJson(const nlohmann::json& value, const JsonPath& path) {
    return {.id = decodeKey<int64_t>(value, "id", path),
            .seek = decodeKey<int64_t>(value, "seek", path),
            .start = decodeKey<float>(value, "start", path),
            .end = decodeKey<float>(value, "end", path),
            .text = decodeKey<std::string>(value, "text", path),
            .tokens = decodeKey<std::vector<int64_t>>(value, "tokens", path),
            .tokenLogProbs = tokenLogProbsFromJson(decodeKey<nlohmann::json>(value, "tokenLogProbs", path),
                                                   path.key("tokenLogProbs")),
            .temperature = decodeKey<float>(value, "temperature", path),
            .avgLogprob = decodeKey<float>(value, "avgLogprob", path),
            .compressionRatio = decodeKey<float>(value, "compressionRatio", path),
            .noSpeechProb = decodeKey<float>(value, "noSpeechProb", path),
            .words = decodeKeyIfPresent<std::vector<WordTiming>>(value, "words", path)};
}

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)), segments_(std::move(segments)), language_(std::move(language)),
      timings_(timings), seekTime_(seekTime) {}

// The loop runs over a temporary copy of the segments that lives until the loop ends. The lock is
// held only for that copy, and changes made meanwhile do not show up.
std::vector<WordTiming> TranscriptionResult::allWords() const {
    std::vector<WordTiming> words;
    for (const auto& segment : segments()) {
        if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
    }
    return words;
}

// Prints the position in the list, not the segment's `id`. One copy is taken up front, so the
// bound and the indexing refer to the same list.
void TranscriptionResult::logSegments() const {
    const auto list = segments();
    for (std::size_t position = 0; position < list.size(); ++position) {
        const auto& segment = list[position];
        quorincore::Logging::debug(
            "[Segment " + std::to_string(position) + "] [" +
            platform::system::formatString("%.2f", static_cast<double>(segment.start)) + " --> " +
            platform::system::formatString("%.2f", static_cast<double>(segment.end)) + "] " + segment.text);
    }
}

// Adds up the tokens of all segments; two segments with 3 and 5 tokens report 8. Segments and
// timings are read under separate locks, so a concurrent change can land between the two reads.
void TranscriptionResult::logTimings() const {
    int64_t totalTokens = 0;
    for (const auto& segment : segments()) totalTokens += static_cast<int64_t>(segment.tokens.size());
    quorincore::Logging::info(timingsReport(timings(), totalTokens));
}

nlohmann::json TranscriptionResult::toJson() const {
    // Read once, so the presence test and the dereference below see the same value; a second call
    // could find it cleared by another thread.
    const auto seek = seekTime();
    return {{"text", text()},
            {"segments", segmentsToJson(segments())},
            {"language", language()},
            {"timings", timings().toJson()},
            {"seekTime", seek ? nlohmann::json(jsonNumber(*seek)) : nlohmann::json(nullptr)}};
}

// Constructor arguments in parentheses have no fixed evaluation order, so with several bad keys it
// is not settled which one is reported.
TranscriptionResult TranscriptionResult::fromJson(const nlohmann::json& value, const JsonPath& path) {
    return TranscriptionResult(decodeKey<std::string>(value, "text", path),
                               decodeKey<std::vector<TranscriptionSegment>>(value, "segments", path),
                               decodeKey<std::string>(value, "language", path),
                               decodeKey<TranscriptionTimings>(value, "timings", path),
                               // Required, but it may hold null.
                               decodeKey<std::optional<float>>(value, "seekTime", path));
}

// An absent seek time leaves the key out here. Such output cannot be read by
// TranscriptionResult::fromJson, which requires the key even if it holds null.
nlohmann::json TranscriptionResultStruct::toJson() const {
    nlohmann::json out = {{"text", text},
                          {"segments", segmentsToJson(segments)},
                          {"language", language},
                          {"timings", timings.toJson()}};
    if (seekTime) out["seekTime"] = jsonNumber(*seekTime);
    return out;
}

TranscriptionResultStruct TranscriptionResultStruct::fromJson(const nlohmann::json& value,
                                                              const JsonPath& path) {
    return {.text = decodeKey<std::string>(value, "text", path),
            .segments = decodeKey<std::vector<TranscriptionSegment>>(value, "segments", path),
            .language = decodeKey<std::string>(value, "language", path),
            .timings = decodeKey<TranscriptionTimings>(value, "timings", path),
            .seekTime = decodeKeyIfPresent<float>(value, "seekTime", path)};
}

} // namespace velonskrit

// The helpers live in the unnamed namespace above and are reachable only within this source file.
// A field added to the struct may be left out here without breaking hash containers, but nothing
// that equality ignores may be mixed in.
std::size_t std::hash<velonskrit::WordTiming>::operator()(const velonskrit::WordTiming& word) const noexcept {
    std::size_t seed = std::hash<std::string>{}(word.word);
    velonskrit::combine(seed, velonskrit::hashTokens(word.tokens));
    velonskrit::combine(seed, velonskrit::hashFloat(word.start));
    velonskrit::combine(seed, velonskrit::hashFloat(word.end));
    velonskrit::combine(seed, velonskrit::hashFloat(word.probability));
    return seed;
}

// Walks the fields in the same order as the struct, nested lists included, so the cost grows with
// the number of tokens, log-probabilities and words.
std::size_t std::hash<velonskrit::TranscriptionSegment>::operator()(
    const velonskrit::TranscriptionSegment& segment) const noexcept {
    std::size_t seed = std::hash<int64_t>{}(segment.id);
    velonskrit::combine(seed, std::hash<int64_t>{}(segment.seek));
    velonskrit::combine(seed, velonskrit::hashFloat(segment.start));
    velonskrit::combine(seed, velonskrit::hashFloat(segment.end));
    velonskrit::combine(seed, std::hash<std::string>{}(segment.text));
    velonskrit::combine(seed, velonskrit::hashTokens(segment.tokens));
    velonskrit::combine(seed, segment.tokenLogProbs.size());
    for (const auto& probs : segment.tokenLogProbs) {
        // The map iterates in ascending id order, so equal maps feed the same sequence however
        // they were filled.
        for (const auto& [token, logProb] : probs) {
            velonskrit::combine(seed, std::hash<int64_t>{}(token));
            velonskrit::combine(seed, velonskrit::hashFloat(logProb));
        }
    }
    velonskrit::combine(seed, velonskrit::hashFloat(segment.temperature));
    velonskrit::combine(seed, velonskrit::hashFloat(segment.avgLogprob));
    velonskrit::combine(seed, velonskrit::hashFloat(segment.compressionRatio));
    velonskrit::combine(seed, velonskrit::hashFloat(segment.noSpeechProb));
    // Mixes in 1 for a present list and 0 for an absent one, which separates an empty word list
    // from none; the loop below adds nothing in either case.
    velonskrit::combine(seed, segment.words.has_value());
    if (segment.words) {
        for (const auto& word : *segment.words)
            velonskrit::combine(seed, std::hash<velonskrit::WordTiming>{}(word));
    }
    return seed;
}
