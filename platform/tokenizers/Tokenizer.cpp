/*
 * Builds a byte-level BPE tokenizer from parsed JSON and converts between text and token ids with
 * it. build reads the data into an Impl, the model first and the optional configuration last;
 * normalizers and unsupported decoder or post-processor types raise a TokenizerError. The finished
 * Impl is held as const, and the public methods only read it. encode cuts the text at added
 * tokens, pre-tokenizes the stretches between them, hands each piece to the model and may frame
 * the ids with the template. decode goes the other way, id by id, with added tokens taking
 * precedence over the model's.
 */
#include "platform/tokenizers/Tokenizer.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/text/Utf8.hpp"
#include "platform/tokenizers/BpeModel.hpp"
#include "platform/tokenizers/ByteLevel.hpp"
#include "platform/tokenizers/JsonFields.hpp"
#include "platform/tokenizers/PreTokenizer.hpp"
#include "platform/tokenizers/TokenizerError.hpp"

namespace platform::tokenizers {

using detail::JsonWhere;
using detail::optionalBool;
using detail::optionalMember;
using detail::requireArray;
using detail::requiredMember;
using detail::requireId;
using detail::requireObject;
using detail::requireString;

namespace {

constexpr std::string_view kDataFile = "tokenizer.json";
constexpr std::string_view kConfigFile = "tokenizer_config.json";

// Tokenizer classes whose files are byte-level BPE, as the configuration names them.
constexpr std::array<std::string_view, 2> kSupportedClasses{"WhisperTokenizer", "GPT2Tokenizer"};

// One entry of "added_tokens": a text matched in the input before pre-tokenization, so it reaches
// neither the pre-tokenizer nor the model. With lstrip or rstrip the match also takes in the ASCII
// white space on that side; special lets decode leave the token out.
struct AddedToken {
    int64_t id = 0;
    std::string content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
};

// One element of the post-processor's template: the encoded text, or fixed ids.
struct TemplatePart {
    bool isSequence = false;
    std::vector<int64_t> ids;
};

// A stretch of the input: plain text to pre-tokenize, or one added token.
struct Segment {
    // A view into the text given to splitOnAddedTokens, which must outlive the segment. With
    // addedId set, it spans the token and the white space it absorbed.
    std::string_view text;
    std::optional<int64_t> addedId;
};

// Tests single bytes, which works on UTF-8 since bytes below 0x80 do not occur inside longer
// characters. White space such as U+3000 does not count, so lstrip and rstrip leave it in the
// plain text.
bool isAsciiWhitespace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

struct Tokenizer::Impl {
    std::unique_ptr<detail::BpeModel> model;
    detail::PreTokenizer preTokenizer{nullptr, {}};
    bool byteLevelDecoder = false;
    std::vector<AddedToken> addedTokens;
    // Added tokens by their first byte, longest first, so that the longest match wins.
    std::array<std::vector<std::size_t>, 256> addedByFirstByte;
    detail::TokenIds addedIds;
    // Id to position in addedTokens. A position stays valid while the vector grows, which a
    // pointer would not.
    std::unordered_map<int64_t, std::size_t> addedById;
    std::optional<std::vector<TemplatePart>> singleTemplate;
    std::optional<std::string> bosToken;
    std::optional<std::string> eosToken;
    std::optional<std::string> unkToken;

    void readAddedTokens(const nlohmann::json& data, const JsonWhere& root);
    void readNormalizer(const nlohmann::json& data, const JsonWhere& root) const;
    void readDecoder(const nlohmann::json& data, const JsonWhere& root);
    void readPostProcessor(const nlohmann::json& data, const JsonWhere& root);
    void readTemplate(const nlohmann::json& processor, const JsonWhere& where);
    void readConfig(const nlohmann::json& config, const JsonWhere& root, bool strict);

    void splitOnAddedTokens(std::string_view text, std::vector<Segment>& segments) const;
    [[nodiscard]] std::optional<int64_t> tokenToId(std::string_view token) const;
};

void Tokenizer::Impl::readAddedTokens(const nlohmann::json& data, const JsonWhere& root) {
    const nlohmann::json* list = optionalMember(data, "added_tokens");
    if (list == nullptr) return;
    const JsonWhere listWhere = root.child("added_tokens");
    requireArray(*list, listWhere);
    for (std::size_t i = 0; i < list->size(); ++i) {
        const nlohmann::json& entry = (*list)[i];
        const JsonWhere where = listWhere.element(i);
        requireObject(entry, where);
        AddedToken token{.id = requireId(requiredMember(entry, "id", where), where.child("id")),
                         .content =
                             requireString(requiredMember(entry, "content", where), where.child("content")),
                         .special = optionalBool(entry, "special", where, false),
                         .lstrip = optionalBool(entry, "lstrip", where, false),
                         .rstrip = optionalBool(entry, "rstrip", where, false)};
        // An empty text would have no first byte to index by, and splitOnAddedTokens could match
        // it without moving forward.
        if (token.content.empty())
            where.child("content").fail(TokenizerError::Kind::invalidValue, "empty text");
        // Valid UTF-8 does not begin with a continuation byte, so a match in valid text cannot
        // start in the middle of a character.
        if (!platform::text::isValidUtf8(token.content)) {
            where.child("content").fail(TokenizerError::Kind::invalidValue, "not UTF-8");
        }
        if (optionalBool(entry, "single_word", where, false)) {
            where.child("single_word").fail(TokenizerError::Kind::unsupported, "true");
        }
        // A repeated text is dropped whole, with its id and flags, though only after its fields
        // have passed the checks above.
        if (addedIds.contains(token.content)) continue; // the first listing wins
        addedIds.emplace(token.content, token.id);
        // Two texts may share an id. emplace keeps the earlier one, so both encode to that id but
        // it decodes to the first text.
        addedById.emplace(token.id, addedTokens.size());
        addedTokens.push_back(std::move(token));
    }
    for (std::size_t i = 0; i < addedTokens.size(); ++i) {
        addedByFirstByte[static_cast<unsigned char>(addedTokens[i].content.front())].push_back(i);
    }
    for (auto& bucket : addedByFirstByte) {
        // With "<a>" and "<a><b>" both listed, the second is tried first, so the text "<a><b>"
        // matches as a whole and not just in its first three bytes.
        std::stable_sort(bucket.begin(), bucket.end(), [&](std::size_t a, std::size_t b) {
            return addedTokens[a].content.size() > addedTokens[b].content.size();
        });
    }
}

void Tokenizer::Impl::readNormalizer(const nlohmann::json& data, const JsonWhere& root) const {
    // Only an absent or null normalizer passes. Any other is refused, and its type is read to name
    // it in the error.
    if (const nlohmann::json* normalizer = optionalMember(data, "normalizer")) {
        const JsonWhere where = root.child("normalizer");
        const std::string type = detail::typeOf(*normalizer, where);
        where.child("type").fail(TokenizerError::Kind::unsupported, "normalizer type \"" + type + "\"");
    }
}

void Tokenizer::Impl::readDecoder(const nlohmann::json& data, const JsonWhere& root) {
    const nlohmann::json* decoder = optionalMember(data, "decoder");
    // Without a decoder byteLevelDecoder stays false, and decode joins the token texts as they
    // are.
    if (decoder == nullptr) return;
    const JsonWhere where = root.child("decoder");
    const std::string type = detail::typeOf(*decoder, where);
    if (type != "ByteLevel")
        where.child("type").fail(TokenizerError::Kind::unsupported, "decoder type \"" + type + "\"");
    byteLevelDecoder = true;
}

// Turns the "single" list into parts with their ids already resolved through "special_tokens", so
// encode needs no lookups by name. A list of SpecialToken, Sequence "A", SpecialToken becomes
// fixed ids, the place of the text's ids, and fixed ids again.
void Tokenizer::Impl::readTemplate(const nlohmann::json& processor, const JsonWhere& where) {
    const nlohmann::json* specialTokens = optionalMember(processor, "special_tokens");
    const JsonWhere specialWhere = where.child("special_tokens");
    if (specialTokens != nullptr) requireObject(*specialTokens, specialWhere);
    const JsonWhere singleWhere = where.child("single");
    const nlohmann::json& single = requiredMember(processor, "single", where);
    requireArray(single, singleWhere);
    std::vector<TemplatePart> parts;
    for (std::size_t i = 0; i < single.size(); ++i) {
        const JsonWhere itemWhere = singleWhere.element(i);
        const nlohmann::json& item = single[i];
        requireObject(item, itemWhere);
        if (const nlohmann::json* sequence = optionalMember(item, "Sequence")) {
            const JsonWhere idWhere = itemWhere.child("Sequence").child("id");
            const std::string id =
                requireString(requiredMember(*sequence, "id", itemWhere.child("Sequence")), idWhere);
            if (id != "A")
                idWhere.fail(TokenizerError::Kind::invalidValue,
                             "a single-sequence template holds only \"A\"");
            parts.push_back({.isSequence = true, .ids = {}});
        } else if (const nlohmann::json* special = optionalMember(item, "SpecialToken")) {
            const JsonWhere idWhere = itemWhere.child("SpecialToken").child("id");
            const std::string name =
                requireString(requiredMember(*special, "id", itemWhere.child("SpecialToken")), idWhere);
            const nlohmann::json* entry =
                specialTokens == nullptr ? nullptr : optionalMember(*specialTokens, name);
            if (entry == nullptr) {
                idWhere.fail(TokenizerError::Kind::invalidValue,
                             "\"" + name + "\" is not among the special_tokens");
            }
            const JsonWhere entryWhere = specialWhere.child(name);
            const JsonWhere idsWhere = entryWhere.child("ids");
            const nlohmann::json& ids = requiredMember(*entry, "ids", entryWhere);
            requireArray(ids, idsWhere);
            TemplatePart part;
            // One special token may stand for several ids, or for none if its list is empty.
            for (std::size_t j = 0; j < ids.size(); ++j)
                part.ids.push_back(requireId(ids[j], idsWhere.element(j)));
            parts.push_back(std::move(part));
        } else {
            itemWhere.fail(TokenizerError::Kind::invalidValue, "expected \"Sequence\" or \"SpecialToken\"");
        }
    }
    singleTemplate = std::move(parts);
}

void Tokenizer::Impl::readPostProcessor(const nlohmann::json& data, const JsonWhere& root) {
    const nlohmann::json* processor = optionalMember(data, "post_processor");
    if (processor == nullptr) return;
    const JsonWhere where = root.child("post_processor");
    const std::string type = detail::typeOf(*processor, where);
    if (type == "ByteLevel") return; // it only adjusts offsets, which this library does not report
    if (type == "TemplateProcessing") {
        readTemplate(*processor, where);
        return;
    }
    if (type == "Sequence") {
        const JsonWhere listWhere = where.child("processors");
        const nlohmann::json& list = requiredMember(*processor, "processors", where);
        requireArray(list, listWhere);
        // Items are ByteLevel or TemplateProcessing; a Sequence inside this one is refused as
        // unsupported.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const JsonWhere itemWhere = listWhere.element(i);
            const std::string itemType = detail::typeOf(list[i], itemWhere);
            if (itemType == "TemplateProcessing") {
                readTemplate(list[i], itemWhere);
            } else if (itemType != "ByteLevel") {
                itemWhere.child("type").fail(TokenizerError::Kind::unsupported,
                                             "post-processor type \"" + itemType + "\"");
            }
        }
        return;
    }
    where.child("type").fail(TokenizerError::Kind::unsupported, "post-processor type \"" + type + "\"");
}

// With strict set, a "tokenizer_class" outside kSupportedClasses is an error. An absent one passes
// either way, and without strict any name does, as long as it is a string.
void Tokenizer::Impl::readConfig(const nlohmann::json& config, const JsonWhere& root, bool strict) {
    requireObject(config, root);
    if (const nlohmann::json* tokenizerClass = optionalMember(config, "tokenizer_class")) {
        std::string name = requireString(*tokenizerClass, root.child("tokenizer_class"));
        std::string_view base = name;
        // "GPT2TokenizerFast" is looked up as "GPT2Tokenizer", while `name` keeps the full text
        // for the error and the storage that `base` views.
        if (base.ends_with("Fast")) base.remove_suffix(4);
        const bool supported =
            std::find(kSupportedClasses.begin(), kSupportedClasses.end(), base) != kSupportedClasses.end();
        if (strict && !supported) {
            throw TokenizerError(TokenizerError::Kind::unsupportedTokenizer, root.file, "tokenizer_class",
                                 name);
        }
    }
    // Either a text or an added-token object whose "content" is the text.
    const auto tokenText = [&](std::string_view key) -> std::optional<std::string> {
        const nlohmann::json* value = optionalMember(config, key);
        if (value == nullptr) return std::nullopt;
        const JsonWhere where = root.child(key);
        if (value->is_object())
            return requireString(requiredMember(*value, "content", where), where.child("content"));
        return requireString(*value, where);
    };
    bosToken = tokenText("bos_token");
    eosToken = tokenText("eos_token");
    if (auto unknown = tokenText("unk_token")) unkToken = std::move(unknown);
}

// Added tokens come first, so their id wins when the model's vocabulary holds the same text.
std::optional<int64_t> Tokenizer::Impl::tokenToId(std::string_view token) const {
    const auto added = addedIds.find(token);
    if (added != addedIds.end()) return added->second;
    return model->tokenToId(token);
}

// Scans byte by byte for the leftmost added token and, at one position, the longest. `pieceStart`
// marks the end of the last segment and `position` the byte being tried; the segments cover the
// text in order, without gaps or overlap. For "a  <x> b" with <x> stripping both sides, they are
// "a", "  <x> " and "b".
void Tokenizer::Impl::splitOnAddedTokens(std::string_view text, std::vector<Segment>& segments) const {
    std::size_t pieceStart = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const AddedToken* match = nullptr;
        for (const std::size_t index : addedByFirstByte[static_cast<unsigned char>(text[position])]) {
            const AddedToken& candidate = addedTokens[index];
            // compare cuts the range off at the end of the text, so a candidate longer than what
            // is left does not match.
            if (text.compare(position, candidate.content.size(), candidate.content) == 0) {
                match = &candidate;
                break;
            }
        }
        if (match == nullptr) {
            // May step into the middle of a character; no bucket holds tokens for a continuation
            // byte, so nothing matches there.
            ++position;
            continue;
        }
        std::size_t start = position;
        std::size_t end = position + match->content.size();
        // Stops at pieceStart, since what lies before it is already in an earlier segment.
        if (match->lstrip) {
            while (start > pieceStart && isAsciiWhitespace(text[start - 1])) --start;
        }
        if (match->rstrip) {
            while (end < text.size() && isAsciiWhitespace(text[end])) ++end;
        }
        if (start > pieceStart)
            segments.push_back({text.substr(pieceStart, start - pieceStart), std::nullopt});
        segments.push_back({text.substr(start, end - start), match->id});
        position = end;
        pieceStart = end;
    }
    if (pieceStart < text.size()) segments.push_back({text.substr(pieceStart), std::nullopt});
}

namespace {

std::shared_ptr<const Tokenizer::Impl> build(const nlohmann::json* config, const nlohmann::json& data,
                                             bool strict, const std::string& dataFile,
                                             const std::string& configFile) {
    auto impl = std::make_shared<Tokenizer::Impl>();
    const JsonWhere root{dataFile, ""};
    requireObject(data, root);
    impl->model =
        std::make_unique<detail::BpeModel>(requiredMember(data, "model", root), root.child("model"));
    // Set before readConfig runs, which overwrites it only if the configuration names an unknown
    // token.
    impl->unkToken = impl->model->unknownToken();
    impl->readAddedTokens(data, root);
    impl->readNormalizer(data, root);
    impl->preTokenizer =
        detail::PreTokenizer(optionalMember(data, "pre_tokenizer"), root.child("pre_tokenizer"));
    impl->readDecoder(data, root);
    impl->readPostProcessor(data, root);
    if (config != nullptr) impl->readConfig(*config, JsonWhere{configFile, ""}, strict);
    return impl;
}

// Reads and parses in separate steps, so that each failure gets its own kind, unreadableFile or
// invalidJson, with the path and an empty key.
nlohmann::json readJsonFile(const std::filesystem::path& path) {
    std::string text;
    try {
        text = platform::system::readFile(path);
    } catch (const platform::system::FileError& error) {
        throw TokenizerError(TokenizerError::Kind::unreadableFile, path.string(), "", error.code().message());
    }
    try {
        return platform::system::parseJson(text);
    } catch (const platform::system::JsonDecodingError& error) {
        throw TokenizerError(TokenizerError::Kind::invalidJson, path.string(), "", error.description());
    }
}

} // namespace

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Tokenizer Tokenizer::fromConfigAndData(const nlohmann::json* config, const nlohmann::json& data,
                                       bool strict) {
    return Tokenizer(build(config, data, strict, std::string(kDataFile), std::string(kConfigFile)));
}

Tokenizer Tokenizer::fromFiles(const std::filesystem::path& tokenizerData,
                               const std::optional<std::filesystem::path>& tokenizerConfig, bool strict) {
    const nlohmann::json data = readJsonFile(tokenizerData);
    // With no configuration there is no tokenizer_class to check, so strict has no effect, and the
    // bos and eos tokens stay unset.
    if (!tokenizerConfig) return Tokenizer(build(nullptr, data, strict, tokenizerData.string(), ""));
    const nlohmann::json config = readJsonFile(*tokenizerConfig);
    return Tokenizer(build(&config, data, strict, tokenizerData.string(), tokenizerConfig->string()));
}

std::vector<int64_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    std::string repaired;
    // The steps below rely on valid UTF-8: the pre-tokenizer requires it, and added-token matching
    // keeps to character boundaries because of it. `repaired` lives in this scope since the view
    // may point into it, and the segments are views of the same text.
    const std::string_view valid = platform::text::detail::validUtf8View(text, repaired);
    std::vector<Segment> segments;
    impl_->splitOnAddedTokens(valid, segments);
    std::vector<int64_t> ids;
    std::vector<std::string> pieces;
    for (const Segment& segment : segments) {
        // Added tokens in the text become ids whatever addSpecialTokens says; that flag governs
        // only the template.
        if (segment.addedId) {
            ids.push_back(*segment.addedId);
            continue;
        }
        pieces.clear();
        impl_->preTokenizer.split(segment.text, pieces);
        for (const std::string& piece : pieces) impl_->model->encodePiece(piece, ids);
    }
    if (!addSpecialTokens || !impl_->singleTemplate) return ids;
    std::vector<int64_t> framed;
    // With parts {1}, sequence, {2} and ids {7, 8}, the result is {1, 7, 8, 2}; an empty text
    // gives {1, 2}.
    for (const TemplatePart& part : *impl_->singleTemplate) {
        const auto& source = part.isSequence ? ids : part.ids;
        framed.insert(framed.end(), source.begin(), source.end());
    }
    return framed;
}

std::string Tokenizer::decode(std::span<const int64_t> ids, bool skipSpecialTokens) const {
    // Collects raw bytes and repairs UTF-8 only at the end, because one character may be spread
    // over several tokens: U+3053 is E3 81 93, and a token may hold just its first byte. Repairing
    // token by token would destroy such characters.
    std::string bytes;
    for (const int64_t id : ids) {
        const auto added = impl_->addedById.find(id);
        if (added != impl_->addedById.end()) {
            const AddedToken& token = impl_->addedTokens[added->second];
            // The content of an added token is plain text, not the byte-level alphabet, so it
            // bypasses the byte decoding.
            if (!(skipSpecialTokens && token.special)) bytes += token.content;
            continue;
        }
        const std::string* token = impl_->model->idToToken(id);
        // Ids unknown to both the added tokens and the model add nothing and raise no error.
        if (token == nullptr) continue;
        if (impl_->byteLevelDecoder) {
            appendByteLevelDecoded(bytes, *token);
        } else {
            bytes += *token;
        }
    }
    return platform::text::repairingUtf8(bytes);
}

std::optional<int64_t> Tokenizer::convertTokenToId(std::string_view token) const {
    return impl_->tokenToId(token);
}

std::optional<std::string> Tokenizer::convertIdToToken(int64_t id) const {
    const auto added = impl_->addedById.find(id);
    if (added != impl_->addedById.end()) return impl_->addedTokens[added->second].content;
    if (const std::string* token = impl_->model->idToToken(id)) return *token;
    return std::nullopt;
}

std::vector<std::string> Tokenizer::specialTokens() const {
    // Pointers are sorted by id in place of the tokens themselves, so no texts are copied until
    // the order is known. Tokens sharing an id keep their listing order.
    std::vector<const AddedToken*> special;
    for (const AddedToken& token : impl_->addedTokens) {
        if (token.special) special.push_back(&token);
    }
    std::stable_sort(special.begin(), special.end(),
                     [](const AddedToken* a, const AddedToken* b) { return a->id < b->id; });
    std::vector<std::string> texts;
    texts.reserve(special.size());
    for (const AddedToken* token : special) texts.push_back(token->content);
    return texts;
}

// False for unknown ids and for tokens of the model alone, as only added tokens carry the flag.
bool Tokenizer::isSpecialToken(int64_t id) const {
    const auto added = impl_->addedById.find(id);
    return added != impl_->addedById.end() && impl_->addedTokens[added->second].special;
}

std::optional<std::string> Tokenizer::bosToken() const {
    return impl_->bosToken;
}
std::optional<std::string> Tokenizer::eosToken() const {
    return impl_->eosToken;
}
// The configuration's choice if it made one, else the model's.
std::optional<std::string> Tokenizer::unkToken() const {
    return impl_->unkToken;
}

} // namespace platform::tokenizers
