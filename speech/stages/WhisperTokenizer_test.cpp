/*
 * Checks the tokenizer wrapper against a small test vocabulary whose special tokens sit around id
 * 300, far below the default ids in SpecialTokens, so a value that was looked up can be told from
 * a default. The first three tests get their tokenizer from makeTestTokenizer, which can also
 * report the ids of its text tokens through a TestTokens. The last two call free functions on
 * plain text and need no tokenizer. Every test builds what it uses, so their order does not
 * matter.
 */
#include "speech/stages/WhisperTokenizer.hpp"

#include "speech/stages/testing/StagesTestSupport.hpp"

#include <gtest/gtest.h>

namespace velonskrit {
namespace {

using testing::makeTestTokenizer;
using testing::TestTokens;

TEST(WhisperTokenizer, SpecialTokensComeFromTheVocabularyOrTheirFixedIds) {
    const auto multilingual = makeTestTokenizer();
    // Without the token in the vocabulary, noSpeechToken keeps its default member value, 50362,
    // while the ids that are found replace theirs.
    const auto withoutNoSpeech = makeTestTokenizer(nullptr, false);
    const auto englishOnly = makeTestTokenizer(nullptr, true, true);
    const SpecialTokens expected{.endToken = 300,
                                 .englishToken = 302,
                                 .noSpeechToken = 307,
                                 .noTimestampsToken = 308,
                                 .specialTokenBegin = 300,
                                 .startOfPreviousToken = 306,
                                 .startOfTranscriptToken = 301,
                                 .timeTokenBegin = 309,
                                 .transcribeToken = 305,
                                 .translateToken = 304,
                                 .whitespaceToken = 220};
    EXPECT_EQ(multilingual->specialTokens(), expected);
    EXPECT_EQ(withoutNoSpeech->specialTokens().noSpeechToken, 50362);
    // The English-only vocabulary puts the end token one lower, at 299, and specialTokenBegin
    // moves with it; isTextToken would accept 0 to 298 there.
    EXPECT_EQ(englishOnly->specialTokens().endToken, 299);
    EXPECT_EQ(englishOnly->specialTokens().specialTokenBegin, 299);
    EXPECT_EQ(multilingual->allLanguageTokens(), (std::set<int64_t>{302, 303}));
    EXPECT_TRUE(englishOnly->allLanguageTokens().empty()); // "<|en|>" lies below the end token
}

TEST(WhisperTokenizer, EncodesAndDecodesKeepingSpecialTokens) {
    TestTokens ids;
    const auto tokenizer = makeTestTokenizer(&ids);
    // The leading space belongs to the token, so " hello" and " world" are one id each and no
    // separate space token appears between them.
    EXPECT_EQ(tokenizer->encode(" hello world"), (std::vector<int64_t>{ids.hello, ids.world}));
    const std::vector<int64_t> tokens{301, 302, 305, 309, ids.hello, ids.world, 310, 300};
    EXPECT_EQ(tokenizer->decode(tokens),
              "<|startoftranscript|><|en|><|transcribe|><|0.00|> hello world<|0.02|><|endoftext|>");
    EXPECT_EQ(tokenizer->convertTokenToId("<|ja|>"), 303);
    // An unknown token gives no id at all, so a caller can tell it from a token that exists.
    EXPECT_EQ(tokenizer->convertTokenToId("<|xx|>"), std::nullopt);
    EXPECT_EQ(tokenizer->convertIdToToken(305), "<|transcribe|>");
}

TEST(WhisperTokenizer, SplitsTokensIntoWords) {
    TestTokens ids;
    const auto tokenizer = makeTestTokenizer(&ids);
    const auto bytes = [&](std::string_view text) { return tokenizer->encode(text); };
    const auto concat = [](std::vector<std::vector<int64_t>> parts) {
        std::vector<int64_t> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<int64_t> kana = bytes("こんにちは"); // 15 byte tokens, 3 per character
    // The literals ',', 'x' and 0xE3 serve directly as token ids: these cases rely on such byte
    // tokens having their byte value as id.
    const struct {
        const char* name;
        std::vector<int64_t> tokens;
        std::vector<std::string> words;
        std::vector<std::vector<int64_t>> wordTokens;
    } cases[] = {
        {"empty", {}, {}, {}},
        {"two words and a comma",
         {ids.hello, ids.world, ','},
         {" hello", " world", ","},
         {{ids.hello}, {ids.world}, {','}}},
        {"continuation without a space", {ids.hello, 'x'}, {" hellox"}, {{ids.hello, 'x'}}},
        {"timestamp between words",
         {ids.hello, 310, ids.world},
         {" hello", "<|0.02|>", " world"},
         {{ids.hello}, {310}, {ids.world}}},
        {"character split across tokens",
         concat({{ids.hello}, bytes(" é")}),
         {" hello", " é"},
         {{ids.hello}, bytes(" é")}},
        {"japanese by character",
         kana,
         {"こ", "ん", "に", "ち", "は"},
         {{kana[0], kana[1], kana[2]},
          {kana[3], kana[4], kana[5]},
          {kana[6], kana[7], kana[8]},
          {kana[9], kana[10], kana[11]},
          {kana[12], kana[13], kana[14]}}},
        {"real replacement character",
         bytes(" a\xEF\xBF\xBD"),
         {" a\xEF\xBF\xBD"},
         {bytes(" a\xEF\xBF\xBD")}},
        // The whole text ends in the same U+FFFD, so the lone byte counts as text.
        {"trailing cut byte", {ids.hello, 0xE3}, {" hello\xEF\xBF\xBD"}, {{ids.hello, 0xE3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Words and token lists are compared separately, since a split could give the right text
        // and still assign a byte token to the wrong word.
        const auto split = tokenizer->splitToWordTokens(c.tokens);
        EXPECT_EQ(split.words, c.words);
        EXPECT_EQ(split.wordTokens, c.wordTokens);
    }
}

TEST(WhisperTokenizer, GuessesUnspacedLanguagesByScript) {
    // The Japanese sample has three Han characters and two kana. It still gives "ja", because the
    // presence of kana decides between Japanese and Chinese, not which of the two is more
    // frequent.
    const struct {
        const char* text;
        std::optional<std::string> language;
    } cases[] = {
        {"hello world", std::nullopt},
        {"今日は晴れ", "ja"},
        {"今天天气很好", "zh"},
        {"สวัสดี", "th"},
        {"ສະບາຍດີ", "lo"},
        {"မင်္ဂလာပါ", "my"},
        {"", std::nullopt},
        {"123 !", std::nullopt},
        {"hello 今日", std::nullopt}, // a tie decides nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dominantUnspacedLanguage(c.text), c.language);
    }
}

TEST(WhisperTokenizer, TrimsSpecialTokenCharacters) {
    // Only the ends are trimmed: the "<" inside "<|a<b|>" survives. A text made of nothing but
    // these characters becomes empty.
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {{"<|en|>", "en"}, {"<|yue|>", "yue"}, {"plain", "plain"}, {"<||>", ""}, {"<|a<b|>", "a<b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trimmingSpecialTokenCharacters(c.text), c.trimmed);
    }
}

} // namespace
} // namespace velonskrit
