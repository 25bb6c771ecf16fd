#pragma once

// Test helpers of the speech stages: a tiny byte-level tokenizer with Whisper's special tokens,
// built in memory. Ids: bytes are their own ids (0-255); merged pieces follow from 256; the
// special tokens start at 300 (see kTestTokens).

#include "speech/stages/WhisperTokenizer.hpp"

#include "platform/ml/MLModelDescription.hpp"
#include "platform/tokenizers/ByteLevel.hpp"
#include "platform/tokenizers/Tokenizer.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velonskrit::testing {

inline platform::ml::MLFeatureDescription arrayFeature(std::string name, std::vector<int64_t> shape,
                                                       platform::ml::MLMultiArrayDataType type) {
    return {.name = std::move(name),
            .type = platform::ml::MLFeatureType::multiArray,
            .multiArrayConstraint = platform::ml::MLMultiArrayConstraint{std::move(shape), type, {}}};
}

// The special tokens' ids in the test tokenizer, for tests that spell out token sequences.
inline constexpr int64_t kEndOfText = 300;         // "<|endoftext|>"
inline constexpr int64_t kStartOfTranscript = 301; // "<|startoftranscript|>"
inline constexpr int64_t kEnglish = 302;           // "<|en|>"
inline constexpr int64_t kJapanese = 303;          // "<|ja|>"
inline constexpr int64_t kTranslate = 304;         // "<|translate|>"
inline constexpr int64_t kTranscribe = 305;        // "<|transcribe|>"
inline constexpr int64_t kStartOfPrevious = 306;   // "<|startofprev|>"
inline constexpr int64_t kNoSpeech = 307;          // "<|nospeech|>"
inline constexpr int64_t kNoTimestamps = 308;      // "<|notimestamps|>"
inline constexpr int64_t kTimeBegin = 309;         // "<|0.00|>", then one per 0.02 s up to "<|0.78|>"

// The id of the timestamp token of `seconds` (a multiple of 0.02 up to 0.78).
constexpr int64_t timestampToken(double seconds) {
    return kTimeBegin + static_cast<int64_t>(seconds * 50 + 0.5);
}

struct TestTokens {
    int64_t endOfText = kEndOfText;
    int64_t startOfTranscript = kStartOfTranscript;
    int64_t english = kEnglish;
    int64_t japanese = kJapanese;
    int64_t translate = kTranslate;
    int64_t transcribe = kTranscribe;
    int64_t startOfPrevious = kStartOfPrevious;
    int64_t noSpeech = kNoSpeech;
    int64_t noTimestamps = kNoTimestamps;
    int64_t timeBegin = kTimeBegin;
    int64_t hello = 0; // " hello", " world", "Hi" as single tokens
    int64_t world = 0;
    int64_t hi = 0;
};

// UTF-8 of the character that stands for `byte` in the byte-level vocabulary.
inline std::string byteCharacter(int byte) {
    return platform::tokenizers::byteLevelEncode(std::string(1, static_cast<char>(byte)));
}

// Without `noSpeech` the vocabulary lacks "<|nospeech|>"; `englishOnly` puts the end token at 299
// and gives no language tokens but "<|en|>" (below the end token, as a plain entry).
inline nlohmann::json makeTestTokenizerData(TestTokens* ids = nullptr, bool noSpeech = true,
                                            bool englishOnly = false) {
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) vocab[byteCharacter(b)] = b;
    const std::string space = byteCharacter(' ');
    const std::vector<std::pair<std::string, std::string>> merges{
        {space, "h"},
        {"e", "l"},
        {space + "h", "el"},
        {"l", "o"},
        {space + "hel", "lo"},
        {space, "w"},
        {"o", "r"},
        {"l", "d"},
        {space + "w", "or"},
        {space + "wor", "ld"},
        {"H", "i"},
        {byteCharacter(0xEF), byteCharacter(0xBF)},
        {byteCharacter(0xEF) + byteCharacter(0xBF), byteCharacter(0xBD)}}; // U+FFFD as one token
    nlohmann::json mergeTexts = nlohmann::json::array();
    int64_t next = 256;
    for (const auto& [left, right] : merges) {
        if (!vocab.contains(left + right)) vocab[left + right] = next++;
        mergeTexts.push_back(left + " " + right);
    }
    TestTokens tokens;
    tokens.hello = vocab[space + "hello"].get<int64_t>();
    tokens.world = vocab[space + "world"].get<int64_t>();
    tokens.hi = vocab["Hi"].get<int64_t>();
    std::vector<std::pair<std::string, int64_t>> added{{"<|endoftext|>", englishOnly ? 299 : kEndOfText},
                                                       {"<|startoftranscript|>", kStartOfTranscript},
                                                       {"<|en|>", kEnglish},
                                                       {"<|ja|>", kJapanese},
                                                       {"<|translate|>", kTranslate},
                                                       {"<|transcribe|>", kTranscribe},
                                                       {"<|startofprev|>", kStartOfPrevious},
                                                       {"<|notimestamps|>", kNoTimestamps}};
    if (englishOnly) {
        tokens.endOfText = 299;
        added[2].second = 298; // below the end token: not a language token
        added.erase(added.begin() + 3);
    }
    if (noSpeech) added.emplace_back("<|nospeech|>", kNoSpeech);
    for (int i = 0; i < 40; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
        added.emplace_back(text, kTimeBegin + i);
    }
    nlohmann::json addedJson = nlohmann::json::array();
    for (const auto& [content, id] : added) {
        vocab[content] = id;
        addedJson.push_back({{"id", id},
                             {"content", content},
                             {"single_word", false},
                             {"lstrip", false},
                             {"rstrip", false},
                             {"normalized", false},
                             {"special", true}});
    }
    const nlohmann::json data{
        {"version", "1.0"},
        {"added_tokens", addedJson},
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor", nullptr},
        {"decoder",
         {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"vocab", vocab},
          {"merges", mergeTexts}}}};
    if (ids != nullptr) *ids = tokens;
    return data;
}

inline std::shared_ptr<WhisperTokenizerWrapper>
makeTestTokenizer(TestTokens* ids = nullptr, bool noSpeech = true, bool englishOnly = false) {
    const auto data = makeTestTokenizerData(ids, noSpeech, englishOnly);
    return std::make_shared<WhisperTokenizerWrapper>(
        platform::tokenizers::Tokenizer::fromConfigAndData(nullptr, data), std::nullopt);
}

} // namespace velonskrit::testing
