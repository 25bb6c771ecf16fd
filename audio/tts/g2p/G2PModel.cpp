/*
 * Turns one word into phonemes with a JSON vocabulary and an encoder and decoder pair of Core ML
 * models. phonemize loads what is missing, maps the word's characters to ids between a start and
 * an end id, runs the encoder once and passes its states to decode, which calls the decoder once
 * per token; the ids that come back are looked up as phoneme text. Vocabulary, token ids and
 * models are shared state under one mutex. The public methods take it themselves, whereas
 * loadLocked and decode expect it to be held already.
 */
#include "audio/tts/g2p/G2PModel.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/common/CacheRootDirectory.hpp"
#include "audio/tts/g2p/G2PDecoding.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr const char* kVocabFile = "g2p_vocab.json";
constexpr const char* kEncoderFolder = "G2PEncoder.mlmodelc";
constexpr const char* kDecoderFolder = "G2PDecoder.mlmodelc";

bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// An optional "+" or "-", then ASCII digits only, within 64 bits.
std::optional<int64_t> parseSignedDecimal(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the sign is taken off here and only
    // a minus is put back: "+5" is converted as "5", "-1" as "-1".
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as empty text.
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Converting with the minus in place, not negating afterwards, lets -9223372036854775808
    // through, whose magnitude has no positive 64-bit counterpart.
    const std::string signedText = (negative ? "-" : "") + std::string(text);
    int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc{} || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// The value of an integer JSON number within 64 bits.
std::optional<int64_t> jsonInteger(const nlohmann::json& value) {
    // Must come before the is_number_integer test, which is also true for unsigned numbers: a
    // value above 2^63 - 1 would otherwise be converted to a negative one.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<uint64_t>();
        if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

} // namespace

G2PModel::G2PModelError::G2PModelError(Kind kind, std::string message, const std::string& text)
    : std::runtime_error(text), kind_(kind), message_(std::move(message)) {}

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(const std::string& message) {
    return {Kind::vocabLoadFailed, message, std::string("Failed to load G2P ") + kVocabFile + ": " + message};
}

G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(const std::string& message) {
    return {Kind::modelLoadFailed, message, "Failed to load G2P CoreML model: " + message};
}

G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
    return {Kind::encoderPredictionFailed, "", "G2P encoder prediction failed."};
}

G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
    return {Kind::decoderPredictionFailed, "", "G2P decoder prediction failed."};
}

// The same fragment serves as message() and as the tail of what(), so both carry the same numbers.
G2PModel::G2PModelError G2PModel::G2PModelError::wordTooLong(int64_t characters, int64_t most) {
    std::string message = "a word of " + std::to_string(characters) +
                          " characters: the encoder takes at most " + std::to_string(most);
    return {Kind::wordTooLong, message, "G2P cannot phonemize " + message};
}

G2PModel::G2PModel() = default;

G2PModel& G2PModel::shared() {
    // Built on the first call, which C++ makes thread-safe. No file is read until something asks
    // for the models.
    static G2PModel instance;
    return instance;
}

// Locks and delegates. phonemize calls loadLocked directly instead, because locking a std::mutex
// twice on one thread is undefined.
void G2PModel::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    loadLocked();
}

// Needs mutex_ held. It works in three stages: parse the vocabulary into locals, store it, then
// load the models.
void G2PModel::loadLocked() {
    // idToPhoneme_ needs no test of its own, as it is stored together with graphemeToId_. With any
    // of these three missing, the vocabulary is read again too.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder = ensureCacheRootDirectory() / "Models" / "kokoro";
    const fs::path vocabPath = folder / kVocabFile;
    if (!fs::exists(vocabPath)) {
        throw G2PModelError::vocabLoadFailed(std::string(kVocabFile) + " not found at " + vocabPath.string());
    }
    const std::string text = platform::system::readFile(vocabPath);
    // Nesting is judged on the raw text, before a tree is built from it. Text that is not JSON
    // makes parse throw nlohmann's own exception, which passes through.
    if (jsonNestsTooDeep(text)) throw G2PModelError::vocabLoadFailed(jsonNestingReason());
    const auto json = nlohmann::json::parse(text);
    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!json.is_object()) throw invalid();
    const auto graphemes = json.find("grapheme_to_id");
    const auto phonemes = json.find("id_to_phoneme");
    if (graphemes == json.end() || !graphemes->is_object() || phonemes == json.end() ||
        !phonemes->is_object()) {
        throw invalid();
    }

    // Ids are fed to the models as 32-bit integers: a vocabulary whose ids do not fit is refused
    // whole rather than wrapped onto other tokens.
    GraphemeMap graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        // A wrong type is a structure error, while an integer that is too large gets a message
        // naming its grapheme.
        if (!value.is_number_integer()) throw invalid();
        const auto id = jsonInteger(value);
        if (!id || !fitsInt32(*id)) {
            throw G2PModelError::vocabLoadFailed("id " + value.dump() + " of grapheme '" + key +
                                                 "' is outside the 32-bit range");
        }
        // phonemize looks up one character at a time, so a key such as "ab" or "" could never
        // match. The range check comes first, so a bad id under such a key still fails the load.
        if (platform::text::characterCount(key) != 1) continue;
        graphemeToId.insert_or_assign(key, *id);
    }
    std::unordered_map<int64_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        // The value's type is checked before the key is read, so a non-text value fails the load
        // even under a key that would be skipped. Keys that are not numbers are passed over. These
        // ids are only compared with decoded tokens, hence no 32-bit check.
        if (!value.is_string()) throw invalid();
        if (const auto id = parseSignedDecimal(key))
            idToPhoneme.insert_or_assign(*id, value.get<std::string>());
    }
    // Slots in the order start, end, unknown, which the assignments further down rely on. A slot
    // left empty keeps the member's current value.
    std::optional<int64_t> tokenIds[3];
    const char* tokenKeys[3] = {"bos_token_id", "eos_token_id", "unk_token_id"};
    for (int i = 0; i < 3; ++i) {
        const auto entry = json.find(tokenKeys[i]);
        // An absent or non-integer entry, such as 2.5, is ignored; an integer outside 32 bits is
        // refused.
        if (entry == json.end() || !entry->is_number_integer()) continue;
        const auto id = jsonInteger(*entry);
        if (!id || !fitsInt32(*id)) {
            throw G2PModelError::vocabLoadFailed(std::string(tokenKeys[i]) + " " + entry->dump() +
                                                 " is outside the 32-bit range");
        }
        tokenIds[i] = id;
    }
    // Members change only from here on, so a refused vocabulary leaves the earlier state
    // untouched. If the models then fail to load, the vocabulary stays.
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    if (tokenIds[0]) bosTokenId_ = *tokenIds[0];
    if (tokenIds[1]) eosTokenId_ = *tokenIds[1];
    if (tokenIds[2]) unkTokenId_ = *tokenIds[2];
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                 std::to_string(idToPhoneme_->size()) + " phonemes)");

    // Both folders are checked before either is loaded, so a missing decoder is reported without
    // loading the encoder first.
    for (const char* name : {kEncoderFolder, kDecoderFolder}) {
        if (!fs::exists(folder / name)) {
            throw G2PModelError::modelLoadFailed(std::string(name) + " not found at " +
                                                 (folder / name).string());
        }
    }
    const platform::ml::MLModelConfiguration configuration{.computeUnits =
                                                               platform::ml::MLComputeUnits::cpuOnly};
    encoder_ = platform::ml::MLModel::load(folder / kEncoderFolder, configuration);
    // If this throws, encoder_ is already set, but the test at the top still finds decoder_ empty
    // and the next call loads everything again.
    decoder_ = platform::ml::MLModel::load(folder / kDecoderFolder, configuration);
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    // Held for the whole call, decoding included, so no other thread can swap the vocabulary
    // between encoding and lookup.
    const std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (const std::exception&) {
        // Covers every std::exception from loading, not just G2PModelError; the bare throw keeps
        // the original type.
        if (!detail::runningInCI()) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    // With the default ids, "cat" becomes 1, c, a, t, 2: five ids for three characters.
    std::vector<int64_t> inputIds{bosTokenId_};
    for (const auto& character : platform::text::characters(word)) {
        const auto found = graphemeToId_->find(character);
        // An unknown character still takes a place in the row, so the row's length follows from
        // the word alone.
        inputIds.push_back(found == graphemeToId_->end() ? unkTokenId_ : found->second);
    }
    // The row is now two longer than the word, hence the 2 taken off in the error below: an
    // encoder taking 256 ids leaves 254 characters. Without a known limit the check is skipped.
    inputIds.push_back(eosTokenId_);
    // A failed prediction would hide this cause: the runtime refuses a row longer than the
    // encoder's input.
    if (const auto longest = detail::longestInputRow(*encoder_, "input_ids");
        longest && std::ssize(inputIds) > *longest)
        throw G2PModelError::wordTooLong(std::ssize(inputIds) - 2, std::max<int64_t>(*longest - 2, 0));

    // Stays empty when the prediction throws, when the output is absent or when it holds no array;
    // all three end in the same error.
    std::optional<MLMultiArray> encoderStates;
    try {
        const MLDictionaryFeatureProvider input({{"input_ids", MLFeatureValue(detail::int32Row(inputIds))}});
        const auto output = encoder_->prediction(input);
        if (const auto value = output.featureValue("encoder_hidden_states"))
            encoderStates = value->multiArrayValue();
    } catch (const std::exception&) {
        // The runtime's own error is not passed on: the caller learns which half failed.
    }
    if (!encoderStates) throw G2PModelError::encoderPredictionFailed();

    std::vector<std::string> result;
    for (const int64_t id : decode(*encoderStates)) {
        // decode returns its start id as well, so it is dropped here. The special ids are skipped
        // even if the vocabulary gives them text.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        const auto phoneme = idToPhoneme_->find(id);
        // An id without an entry is left out silently, so the result can be shorter than the
        // decoded sequence.
        if (phoneme != idToPhoneme_->end()) result.push_back(phoneme->second);
    }
    if (result.empty()) return std::nullopt;
    return result;
}

// Greedy decoding: each step feeds the whole sequence so far and appends the one token chosen.
// Needs mutex_ held and decoder_ set. The result starts with the start id and never holds the end
// id, so it has at most 65 entries.
std::vector<int64_t> G2PModel::decode(const MLMultiArray& encoderStates) const {
    std::vector<int64_t> sequence{bosTokenId_};
    for (int64_t step = 0; step < kMaxDecodeSteps; ++step) {
        const auto length = static_cast<int64_t>(sequence.size());
        std::vector<int64_t> positions(sequence.size());
        // Positions count from 2: a sequence of three ids gets 2, 3, 4.
        for (int64_t j = 0; j < length; ++j) positions[static_cast<std::size_t>(j)] = j + 2;
        MLMultiArray mask({1, length, length}, MLMultiArrayDataType::float32);
        auto* maskData = mask.data<float>();
        // Row r hides the columns after r, so a position sees itself and what came before. For
        // length 3, row 0 hides columns 1 and 2, row 1 hides column 2 and row 2 hides none. Other
        // cells are not written.
        for (int64_t r = 0; r < length; ++r) {
            for (int64_t c = r + 1; c < length; ++c) maskData[r * length + c] = -10000.0f;
        }
        std::optional<int64_t> token;
        try {
            const MLDictionaryFeatureProvider input({
                {"decoder_input_ids", MLFeatureValue(detail::int32Row(sequence))},
                {"encoder_hidden_states", MLFeatureValue(encoderStates)},
                {"position_ids", MLFeatureValue(detail::int32Row(positions))},
                {"causal_mask", MLFeatureValue(mask)},
            });
            const auto output = decoder_->prediction(input);
            // Only the last position matters: with three ids in the sequence, index 2 yields the
            // fourth.
            if (const auto value = output.featureValue("logits")) {
                if (const auto logits = value->multiArrayValue())
                    token = detail::greedyToken(*logits, length - 1);
            }
        } catch (const std::exception&) {
            // As for the encoder: reported as the decoder's failure.
        }
        if (!token) throw G2PModelError::decoderPredictionFailed();
        // Leaving by the step limit instead is no error; the tokens gathered so far are returned.
        if (*token == eosTokenId_) break;
        sequence.push_back(*token);
    }
    return sequence;
}

// Returns a copy made under the lock, so a later load cannot change what the caller holds. Empty
// until a vocabulary has been accepted.
std::optional<G2PModel::GraphemeMap> G2PModel::graphemeToId() const {
    const std::lock_guard lock(mutex_);
    return graphemeToId_;
}

std::optional<std::unordered_map<int64_t, std::string>> G2PModel::idToPhoneme() const {
    const std::lock_guard lock(mutex_);
    return idToPhoneme_;
}

// Before a vocabulary is loaded, this and the two getters below give the defaults 1, 2 and 3.
int64_t G2PModel::bosTokenId() const {
    const std::lock_guard lock(mutex_);
    return bosTokenId_;
}

int64_t G2PModel::eosTokenId() const {
    const std::lock_guard lock(mutex_);
    return eosTokenId_;
}

int64_t G2PModel::unkTokenId() const {
    const std::lock_guard lock(mutex_);
    return unkTokenId_;
}

} // namespace corvandeli
