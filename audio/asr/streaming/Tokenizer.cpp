/*
 * Loads a vocabulary into two lookups and turns token ids into text. Both ways of construction end
 * in fromJson(), which fills one map by name and one by parsed id; decode() reads only the second.
 */
#include "audio/asr/streaming/Tokenizer.hpp"

#include "audio/asr/common/VocabularyJson.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/text/StringUtils.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/text/CharacterSet.hpp"

#include <nlohmann/json.hpp>

namespace corvandeli {

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath)
    : Tokenizer(fromJson(platform::system::readFile(vocabPath), vocabPath.string())) {}

Tokenizer Tokenizer::fromJson(std::string_view json, const std::string& origin) {
    const auto document = platform::system::parseJson(json);
    const auto invalid = [&] {
        return ASRError(ASRError::Kind::processingFailed, "Invalid vocabulary file: " + origin);
    };
    if (!document.is_object()) throw invalid();
    Tokenizer tokenizer;
    // Names that are not ids stay in vocab_ alone. With "007" and "7" both present, "7" comes
    // later and supplies the text of id 7, while vocab_ keeps both.
    for (const auto& [name, value] : document.items()) {
        if (!value.is_string()) throw invalid();
        auto text = value.get<std::string>();
        // Two names of one id ("7", "007"): the later name in byte order wins.
        if (const auto id = parseTokenId(name)) tokenizer.idToToken_[*id] = text;
        // The text is moved last, after the id map has taken its copy.
        tokenizer.vocab_.emplace(name, std::move(text));
    }
    return tokenizer;
}

std::string Tokenizer::decode(std::span<const int64_t> ids) const {
    std::string joined;
    for (const auto id : ids)
        if (const auto found = idToToken_.find(id); found != idToToken_.end()) joined += found->second;
    // Marks become spaces before trimming; in the other order the first word's mark would survive
    // as a leading space.
    return platform::text::trimmingCharacters(StringUtils::replaceWordMarks(joined),
                                              platform::text::CharacterSet::whitespaces());
}

} // namespace corvandeli
