/*
 * Loads a symbol table from a JSON file and turns phoneme text into ids with it. Loading goes from
 * raw text through a nesting check and a parse to a filtered map, then looks the pad symbol up in
 * that map; a failure throws, so no half-filled table is returned. Both encoding methods share one
 * walk over the text and differ in what they do with scalars that have no id.
 */
#include "audio/tts/styletts2/StyleTTS2Vocab.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using Json = nlohmann::json;

bool isOneCharacter(const std::string& key) {
    return !key.empty() && platform::text::isValidUtf8(key) && platform::text::characterCount(key) == 1;
}

// Looks each scalar up on its own, so a key made of several scalars is never matched. Ids keep
// text order, and a miss calls onUnknown instead of leaving a placeholder.
template <class OnUnknown>
std::vector<int32_t> encodeScalars(const StyleTTS2Vocab& vocab, std::string_view phonemes,
                                   OnUnknown&& onUnknown) {
    const auto scalars = platform::text::unicodeScalars(phonemes);
    std::vector<int32_t> ids;
    ids.reserve(scalars.size());
    std::string key;
    for (const char32_t scalar : scalars) {
        // appendUtf8 adds to the buffer, so without the clear the second scalar of "ha" would be
        // looked up as "ha".
        key.clear();
        platform::text::appendUtf8(key, scalar);
        const auto it = vocab.map.find(key);
        if (it != vocab.map.end())
            ids.push_back(it->second);
        else
            onUnknown(scalar);
    }
    return ids;
}

} // namespace

StyleTTS2Vocab StyleTTS2Vocab::load(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::error_code ignored;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // is also reported as not found.
    if (!std::filesystem::exists(path, ignored)) throw StyleTTS2Error::modelNotFound(name);
    const std::string text = platform::system::readFile(path);
    if (jsonNestsTooDeep(text)) throw StyleTTS2Error::invalidConfiguration(name + ": " + jsonNestingReason());
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::exception& error) {
        throw StyleTTS2Error::invalidConfiguration(name + ": " + error.what());
    }
    if (!root.is_object())
        throw StyleTTS2Error::invalidConfiguration(name + ": expected top-level JSON object");
    const auto table = root.find("token_to_id");
    if (table == root.end() || !table->is_object())
        throw StyleTTS2Error::invalidConfiguration(name + ": missing or invalid token_to_id field");

    StyleTTS2Vocab vocab;
    for (const auto& [key, value] : table->items()) {
        // Skipping comes before the range check: "ab": 500 is passed over, while "a": 500 refuses
        // the file.
        if (!value.is_number_integer() || !isOneCharacter(key)) continue;
        // The text predictor looks ids up in its table of nTokens rows: an id outside it would be
        // read past the table or wrap onto another symbol, so the whole file is refused.
        const bool inTable =
            value.is_number_unsigned()
                ? value.get<uint64_t>() < static_cast<uint64_t>(StyleTTS2Constants::nTokens)
                : value.get<int64_t>() >= 0 && value.get<int64_t>() < StyleTTS2Constants::nTokens;
        // This must precede the narrowing cast below, which would turn 4294967296 into id 0.
        if (!inTable) {
            throw StyleTTS2Error::invalidConfiguration(
                name + ": id " + value.dump() + " of '" + key + "' lies outside the model's " +
                std::to_string(StyleTTS2Constants::nTokens) + " symbols");
        }
        vocab.map.insert_or_assign(key, static_cast<int32_t>(value.get<int64_t>()));
    }
    // The pad is resolved after the loop because it needs the filled map.
    const auto pad = root.find("pad_token");
    if (pad != root.end() && pad->is_string()) {
        // Just the first character counts: "!?" takes the id of "!". Without a match the id stays
        // 0.
        const auto first = platform::text::characterAt(pad->get<std::string>(), 0);
        if (first) {
            const auto it = vocab.map.find(*first);
            if (it != vocab.map.end()) vocab.padTokenId = it->second;
        }
    }
    return vocab;
}

std::vector<int32_t> StyleTTS2Vocab::encode(std::string_view phonemes) const {
    return encodeScalars(*this, phonemes, [](char32_t) {});
}

std::pair<std::vector<int32_t>, std::map<char32_t, int64_t>>
StyleTTS2Vocab::encodeReportingUnknown(std::string_view phonemes) const {
    std::map<char32_t, int64_t> unknown;
    auto ids = encodeScalars(*this, phonemes, [&](char32_t scalar) { ++unknown[scalar]; });
    return {std::move(ids), std::move(unknown)};
}

} // namespace corvandeli
