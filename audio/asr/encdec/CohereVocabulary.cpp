// The Cohere vocabulary ("vocab.json": decimal ids to token texts) and the conversion of ids to
// text with its SentencePiece conventions: "▁" marks a word boundary, "<0xNN>" is one byte, and
// "<|...|>" a control token.

#include "audio/asr/encdec/CoherePipeline.hpp"

#include "audio/asr/common/VocabularyJson.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/text/StringUtils.hpp"

#include "platform/system/Files.hpp"
#include "platform/text/Utf8.hpp"

#include <nlohmann/json.hpp>

namespace corvandeli {
namespace {

// Byte tokens are gathered into a run before they are repaired, because one character may be
// spread over several: 0xC3 and 0xA9 are "é" together, but neither is valid UTF-8 alone. Clearing
// the buffer lets the next run start fresh.
void flushBytes(std::string& text, std::string& bytes) {
    if (bytes.empty()) return;
    text += platform::text::repairingUtf8(bytes);
    bytes.clear();
}

} // namespace

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const std::filesystem::path& directory) {
    const auto content = platform::system::readFile(directory / "vocab.json");
    const auto invalid = [] {
        return CohereAsrError(CohereAsrError::Kind::modelNotFound, "Invalid vocab.json format");
    };
    // Checked on the raw text, before the parser builds a tree from it.
    if (jsonNestsTooDeep(content))
        throw CohereAsrError(CohereAsrError::Kind::modelNotFound, "vocab.json: " + jsonNestingReason());
    // Ordered, so that of several keys naming one id ("1", "01", "+1") the first in the file wins.
    const auto json = nlohmann::ordered_json::parse(content);
    if (!json.is_object()) throw invalid();
    // One value that is not a string rejects the whole file, whereas a key that yields no id is
    // merely passed over below.
    for (const auto& [key, value] : json.items())
        if (!value.is_string()) throw invalid();
    Vocabulary vocabulary;
    // emplace leaves an existing entry alone, which is what makes the first key for an id win.
    for (const auto& [key, value] : json.items())
        if (const auto id = parseTokenId(key)) vocabulary.emplace(*id, value.get<std::string>());
    static const AppLogger logger("CoherePipeline");
    logger.info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

// Accepts exactly six characters with two hex digits in either case; anything else is ordinary
// text to the caller. "<0xE2>" gives 14 * 16 + 2 = 226.
std::optional<uint8_t> CoherePipeline::byteTokenValue(std::string_view token) {
    if (token.size() != 6 || token.substr(0, 3) != "<0x" || token.back() != '>') return std::nullopt;
    unsigned value = 0;
    for (const char c : token.substr(3, 2)) {
        value *= 16;
        if (c >= '0' && c <= '9')
            value += static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value += static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value += static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    // Two hex digits reach 255 at most, so the cast loses nothing.
    return static_cast<uint8_t>(value);
}

std::string CoherePipeline::decodeTokens(std::span<const int32_t> ids, const Vocabulary& vocabulary) {
    std::string text, bytes;
    for (const int32_t id : ids) {
        if (id <= CohereAsrConfig::SpecialTokens::lastSkippedId) continue;
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end() || found->second.empty()) continue;
        const std::string& token = found->second;
        // Skipped tokens do not flush, so a byte run continues across a control token.
        if (token.starts_with("<|")) continue;
        if (const auto byte = byteTokenValue(token)) {
            bytes.push_back(static_cast<char>(*byte));
            continue;
        }
        // Pending bytes come before this token in the output, so they must be appended first.
        flushBytes(text, bytes);
        text += token;
    }
    // The ids may end in byte tokens, with no later text token to flush them.
    flushBytes(text, bytes);

    // Marks are replaced before trimming so that the space from a leading mark goes too.
    return StringUtils::trimmingSpacesAndTabs(StringUtils::replaceWordMarks(text));
}

} // namespace corvandeli
