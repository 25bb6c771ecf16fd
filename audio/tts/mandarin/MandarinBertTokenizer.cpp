/*
 * Loads a vocabulary and turns characters into fixed-length model input. fromVocabFile maps each
 * line to its index and hands the map to the constructor, which looks up the four special ids
 * once. encode then needs only that map and those ids, and changes no state.
 */
#include "audio/tts/mandarin/MandarinBertTokenizer.hpp"

#include <cassert>

#include "platform/system/Files.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

MandarinBertTokenizer::LoadError
MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
    return {Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'"};
}

MandarinBertTokenizer::LoadError
MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& path) {
    return {Kind::emptyVocab, "BERT vocab at " + path.string() + " is empty"};
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab)
    : vocab_(std::move(vocab)) {
    // The two arrays run in parallel, so their order must match. The first name not found is the
    // one reported.
    int32_t* ids[] = {&clsId_, &sepId_, &padId_, &unkId_};
    const char* names[] = {"[CLS]", "[SEP]", "[PAD]", "[UNK]"};
    for (int i = 0; i < 4; ++i) {
        const auto found = vocab_.find(names[i]);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(names[i]);
        *ids[i] = found->second;
    }
}

MandarinBertTokenizer MandarinBertTokenizer::fromVocabFile(const std::filesystem::path& path) {
    const auto text = platform::system::readFile(path);
    if (!platform::text::isValidUtf8(text)) {
        throw platform::system::FileError("read UTF-8 text", path,
                                          std::make_error_code(std::errc::illegal_byte_sequence));
    }
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        lines.push_back(
            std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (lines.empty()) throw LoadError::emptyVocab(path);
    std::unordered_map<std::string, int32_t> vocab;
    // The line index is the id, so a blank line in the middle still uses one up. A token listed
    // twice keeps its later id.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto line = lines[i];
        // Files with Windows line ends would otherwise store "[CLS]\r", which no lookup matches.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (i + 1 == lines.size() && line.empty()) continue; // the usual final line feed
        vocab.insert_or_assign(std::string(line), static_cast<int32_t>(i));
    }
    return MandarinBertTokenizer(std::move(vocab));
}

// Two characters with maxLength 6 give [CLS], a, b, [SEP], [PAD], [PAD], mask 1 1 1 1 0 0 and
// positions 1, 2. Characters that were cut off have no position entry.
MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& characters,
                                                             int64_t maxLength) const {
    assert(maxLength >= 2);
    // Two places are reserved for [CLS] and [SEP].
    const auto count = std::min<int64_t>(static_cast<int64_t>(characters.size()), maxLength - 2);
    Encoded encoded;
    encoded.inputIds.reserve(static_cast<std::size_t>(maxLength));
    encoded.inputIds.push_back(clsId_);
    for (int64_t i = 0; i < count; ++i) {
        const auto found = vocab_.find(characters[static_cast<std::size_t>(i)]);
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
        encoded.tokenPositionForChar.push_back(i + 1);
    }
    encoded.inputIds.push_back(sepId_);
    // The mask is sized before padding is added, so its ones cover exactly the real tokens.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(static_cast<std::size_t>(maxLength), padId_);
    encoded.attentionMask.resize(static_cast<std::size_t>(maxLength), 0);
    encoded.tokenTypeIds.assign(static_cast<std::size_t>(maxLength), 0);
    return encoded;
}

} // namespace corvandeli
