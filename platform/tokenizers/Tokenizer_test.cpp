/*
 * Checks tokenizers built from fixture files, from altered copies of the fixture's JSON and from
 * tiny models written inline. Most tests are tables: a loop names the case with SCOPED_TRACE,
 * builds or reuses a tokenizer and compares exact ids, text or error descriptions. Tests of
 * unaltered behaviour share the fixture class that loads both files, while tests of variants parse
 * the data anew for each case, change one part and pass it to fromConfigAndData. The expected ids
 * hold only for the fixture's vocabulary and merge order, so a change to that data means changing
 * the constants and tables here too.
 */
#include "platform/tokenizers/Tokenizer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/text/TextError.hpp"
#include "platform/tokenizers/TokenizerError.hpp"

namespace platform::tokenizers {
namespace {

using Ids = std::vector<int64_t>;

// Ids of the fixture (testdata/make_tokenizer.py): bytes are their own ids; merges follow.
constexpr int64_t kHello = 260, kSpaceThe = 262, kSpaceHello = 263, kSpaceWorld = 268, kKoLead = 269;
// Ids from 300 on are added tokens, not results of merges. The time tokens follow one another in
// steps of 0.02 from kTimeBegin, so "<|0.02|>" is 310 and "<|0.10|>" is 314.
constexpr int64_t kEndOfText = 300, kStartOfTranscript = 301, kEnglish = 302, kJapanese = 303;
constexpr int64_t kNoTimestamps = 308, kTimeBegin = 309;

// The environment variable lets the tests run from any directory; without it the folder is looked
// up relative to the current one. The null check must come first, because a path cannot be built
// from a null pointer.
std::filesystem::path testdata() {
    const char* folder = std::getenv("SORABENI_TESTDATA");
    return folder == nullptr ? std::filesystem::path("testdata") : std::filesystem::path(folder);
}

// Parses the file again on each call and returns the result by value, so a test can alter its copy
// without affecting other cases.
nlohmann::json fixtureData() {
    return platform::system::parseJson(platform::system::readFile(testdata() / "tokenizer.json"));
}

// GoogleTest creates a new fixture object for each test, so both files are loaded once per test. A
// broken fixture file therefore fails these tests before their bodies run.
class TokenizerTest : public ::testing::Test {
protected:
    Tokenizer tokenizer =
        Tokenizer::fromFiles(testdata() / "tokenizer.json", testdata() / "tokenizer_config.json");
};

// Each case is checked in both directions: the text must give exactly these ids, and the ids must
// give back exactly this text.
TEST_F(TokenizerTest, EncodesAndDecodesRoundTrip) {
    // A character literal in the ids is its own byte value. In the Japanese case kKoLead stands
    // for the merged bytes E3 81, which four of the five characters begin with; the second one is
    // E3 82 93 and stays three separate bytes. In "hello  world" the first space stands alone
    // because the second one belongs to the token of " world".
    const struct {
        const char* name;
        std::string text;
        Ids ids;
    } cases[] = {
        {"merged words", " hello world", {kSpaceHello, kSpaceWorld}},
        {"word without space", "hello", {kHello}},
        {"partial merges", " the", {kSpaceThe}},
        {"unmerged bytes", "Hi!", {'H', 'i', '!'}},
        {"double space stays before the word", "hello  world", {kHello, ' ', kSpaceWorld}},
        {"contraction", "it's", {'i', 't', '\'', 's'}},
        {"line break", "a\nb", {'a', '\n', 'b'}},
        {"Japanese",
         "こんにちは",
         {kKoLead, 0x93, 0xE3, 0x82, 0x93, kKoLead, 0xAB, kKoLead, 0xA1, kKoLead, 0xAF}},
        {"emoji", "😀", {0xF0, 0x9F, 0x98, 0x80}},
        {"special tokens inside text",
         "<|startoftranscript|><|en|> hello<|endoftext|>",
         {kStartOfTranscript, kEnglish, kSpaceHello, kEndOfText}},
        {"timestamps", "<|0.00|> the<|0.02|>", {kTimeBegin, kSpaceThe, kTimeBegin + 1}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The template's special tokens are left out, as they would otherwise surround the ids and
        // break the round trip.
        const Ids ids = tokenizer.encode(c.text, false);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(tokenizer.decode(ids), c.text);
    }
}

// A run of white space of any length encodes: a run longer than the regular-expression engine's
// backtracking stack takes (a few hundred thousand characters) is searched in stretches. White
// space is what the pattern's \s takes, beyond ASCII too.
TEST_F(TokenizerTest, EncodesARunOfMillionsOfSpaces) {
    // Builds a run from a unit of several bytes, which the string constructor that repeats a
    // single char cannot do. Reserving the full size first avoids repeated reallocation while
    // megabytes are appended.
    const auto repeated = [](std::string_view unit, std::size_t count) {
        std::string text;
        text.reserve(unit.size() * count);
        for (std::size_t i = 0; i < count; ++i) text += unit;
        return text;
    };
    // The last unit holds eight characters in 13 bytes, so 250,000 repetitions give two million
    // characters. Mixing widths makes a stretch likely to end next to characters of different byte
    // lengths.
    const struct {
        const char* name;
        std::string run;
    } cases[] = {
        {"spaces", std::string(3'000'000, ' ')},
        {"ideographic spaces", repeated("\u3000", 2'000'000)},
        {"no-break spaces", repeated("\u00A0", 2'000'000)},
        {"em spaces, tabs and line breaks", repeated("\u2003\t\u3000\n\u00A0\r\n ", 250'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The letter in front and the word behind show whether the text around the run survives.
        // The space before "hello" must go with the word, not with the run.
        const std::string text = "a" + c.run + " hello";
        const Ids ids = tokenizer.encode(text, false);
        // Has to stop the test on failure, since front and back are undefined on an empty vector.
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids.front(), 'a');
        EXPECT_EQ(ids.back(), kSpaceHello);
        // The ids inside the run are not listed; the round trip is what proves that no character
        // was lost, doubled or cut where stretches meet.
        EXPECT_EQ(tokenizer.decode(ids), text);
    }
}

// The template puts two tokens before the text and one after it. Empty text still gets all three,
// so by default an empty input does not give an empty result.
TEST_F(TokenizerTest, EncodeAddsTheTemplateTokensByDefault) {
    EXPECT_EQ(tokenizer.encode(" hello"), (Ids{kStartOfTranscript, kNoTimestamps, kSpaceHello, kEndOfText}));
    EXPECT_EQ(tokenizer.encode(""), (Ids{kStartOfTranscript, kNoTimestamps, kEndOfText}));
}

// Bytes are gathered across ordinary tokens before they are read as UTF-8: kKoLead alone is E3 81
// and gives U+FFFD, but followed by 0x93 it completes a character. An added token ends that
// gathering, so a character cut before it becomes U+FFFD and the token's text follows whole.
// Unknown ids, negative ones included, are passed over without an error or a replacement
// character.
TEST_F(TokenizerTest, DecodeMarksBrokenCharactersAndSkipsWhatItMustNot) {
    const struct {
        const char* name;
        Ids ids;
        bool skipSpecialTokens;
        std::string text;
    } cases[] = {
        {"first two bytes of a character", {kKoLead}, false, "\uFFFD"},
        {"character completed by the next token", {kKoLead, 0x93}, false, "こ"},
        {"lone continuation byte", {0x93, 'a'}, false, "\uFFFDa"},
        {"cut character before a special token", {kKoLead, kEndOfText}, false, "\uFFFD<|endoftext|>"},
        {"special tokens skipped", {kStartOfTranscript, kSpaceHello, kEndOfText}, true, " hello"},
        {"ids outside the vocabulary", {-1, kHello, 5000}, false, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizer.decode(c.ids, c.skipSpecialTokens), c.text);
    }
}

TEST_F(TokenizerTest, EncodeReadsInvalidUtf8AsReplacementCharacters) {
    // The byte FF cannot occur in UTF-8, so it is read as U+FFFD, whose own encoding EF BF BD then
    // gives three byte ids.
    EXPECT_EQ(tokenizer.encode("a\xFF", false), (Ids{'a', 0xEF, 0xBF, 0xBD}));
}

TEST_F(TokenizerTest, VocabularyLookups) {
    const struct {
        const char* token;
        std::optional<int64_t> id;
    } cases[] = {
        {"\u0120hello", kSpaceHello},
        {"<|ja|>", kJapanese},
        {"<|endoftext|>", kEndOfText},
        {"<|0.10|>", kTimeBegin + 5},
        {"!", 33},
        {"<|fr|>", std::nullopt},
        {" hello", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(tokenizer.convertTokenToId(c.token), c.id);
        // The way back can be checked only for tokens that exist, as there is no id to look up for
        // the others.
        if (c.id) {
            EXPECT_EQ(tokenizer.convertIdToToken(*c.id), c.token);
        }
    }
    // An id past the end and a negative one must both give nullopt rather than index out of range.
    EXPECT_EQ(tokenizer.convertIdToToken(5000), std::nullopt);
    EXPECT_EQ(tokenizer.convertIdToToken(-1), std::nullopt);
}

TEST_F(TokenizerTest, SpecialTokensAndConfiguration) {
    const auto special = tokenizer.specialTokens();
    // The special tokens are the ids 300 to 314, time tokens included, which makes 15. The list is
    // in ascending id order, so its two ends are known, and a wrong size stops the test before
    // they are read.
    ASSERT_EQ(special.size(), 15u);
    EXPECT_EQ(special.front(), "<|endoftext|>");
    EXPECT_EQ(special.back(), "<|0.10|>");
    EXPECT_TRUE(tokenizer.isSpecialToken(kEnglish));
    EXPECT_FALSE(tokenizer.isSpecialToken(kSpaceHello));
    // These three come from the configuration file, which names the same token for all of them.
    EXPECT_EQ(tokenizer.bosToken(), "<|endoftext|>");
    EXPECT_EQ(tokenizer.eosToken(), "<|endoftext|>");
    EXPECT_EQ(tokenizer.unkToken(), "<|endoftext|>");
}

TEST_F(TokenizerTest, CopiesShareOneTokenizerAcrossThreads) {
    const Ids expected{kSpaceHello, kSpaceWorld, kSpaceThe};
    // The vector gets its final size before any thread starts, because each thread holds a
    // reference to one element and a later reallocation would leave it dangling.
    std::vector<Ids> results(4);
    {
        // The inner block is needed: leaving it destroys the jthreads, which joins them, so the
        // results are read only after the last write.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t) {
            // Each thread captures its own Tokenizer copy and writes only its own result. What
            // they have in common is the loaded tokenizer behind the copies, and that is what the
            // test puts under concurrent use.
            threads.emplace_back([copy = tokenizer, &result = results[t]] {
                for (int i = 0; i < 100; ++i) result = copy.encode(" hello world the", false);
            });
        }
    }
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

// Variations of the fixture's data that must encode alike or as stated.
TEST(Tokenizer, FileVariants) {
    // Makes an entry for the added_tokens list. It is not marked special, so it shows that
    // ordinary added tokens are also matched before the text is split and merged.
    const auto addedToken = [](int64_t id, const char* content, bool lstrip, bool rstrip) {
        return nlohmann::json{
            {"id", id}, {"content", content}, {"special", false}, {"lstrip", lstrip}, {"rstrip", rstrip}};
    };
    // The change function receives a fresh copy of the fixture's data, and the ids are what the
    // text gives after that one change.
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string text;
        Ids ids;
    } cases[] = {
        {"merges as pairs",
         [](nlohmann::json& data) {
             for (auto& merge : data["model"]["merges"]) {
                 // The string is copied out first because assigning to merge replaces the value it
                 // came from. An entry "a b" becomes ["a","b"], the other form in which merges may
                 // be written.
                 const auto text = merge.get<std::string>();
                 const auto space = text.find(' ');
                 merge = nlohmann::json::array({text.substr(0, space), text.substr(space + 1)});
             }
         },
         " hello world",
         {kSpaceHello, kSpaceWorld}},
        {"split pattern in a sequence",
         [](nlohmann::json& data) {
             // The Split step cuts " hello world" into " hello" and " world". ByteLevel then only
             // maps bytes to the vocabulary's alphabet, since use_regex is false; without that
             // step the spaces would not be found in the vocabulary.
             data["pre_tokenizer"] = {
                 {"type", "Sequence"},
                 {"pretokenizers",
                  {{{"type", "Split"},
                    {"pattern", {{"Regex", R"( ?\p{L}+|\s+(?!\S)|\s+|[^\s\p{L}]+)"}}},
                    {"behavior", "Isolated"},
                    {"invert", false}},
                   {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}};
         },
         " hello world",
         {kSpaceHello, kSpaceWorld}},
        {"split on a literal, removed",
         [](nlohmann::json& data) {
             // With "Removed" the matched text disappears, so "hello|hello" leaves two words and
             // no id for the bar. A "String" pattern is taken literally; as a regular expression,
             // "|" would mean a choice between two empty patterns.
             data["pre_tokenizer"] = {
                 {"type", "Sequence"},
                 {"pretokenizers",
                  {{{"type", "Split"}, {"pattern", {{"String", "|"}}}, {"behavior", "Removed"}},
                   {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}};
         },
         "hello|hello",
         {kHello, kHello}},
        {"inverted removal keeps only the matches",
         [](nlohmann::json& data) {
             // Inversion swaps the roles of matches and gaps, so "Removed" now drops what lies
             // between the letter runs: ", " and "!" vanish from "hello, hello!" and both words
             // stay.
             data["pre_tokenizer"] = {
                 {"type", "Sequence"},
                 {"pretokenizers",
                  {{{"type", "Split"},
                    {"pattern", {{"Regex", R"(\p{L}+)"}}},
                    {"behavior", "Removed"},
                    {"invert", true}},
                   {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}};
         },
         "hello, hello!",
         {kHello, kHello}},
        {"prefix space",
         [](nlohmann::json& data) { data["pre_tokenizer"]["add_prefix_space"] = true; },
         "hello world",
         {kSpaceHello, kSpaceWorld}},
        // Without ByteLevel the text is not mapped to the byte alphabet: the plain space is not
        // in the vocabulary and is dropped.
        {"no pre-tokenizer",
         [](nlohmann::json& data) { data["pre_tokenizer"] = nullptr; },
         " hello",
         {kHello}},
        {"longest added token wins",
         [&](nlohmann::json& data) {
             // Both tokens fit at the "a" after "x", and the longer one has to win although it
             // comes later in the list and has the higher id. The rest, "ab", then matches the
             // shorter one.
             data["added_tokens"].push_back(addedToken(400, "ab", false, false));
             data["added_tokens"].push_back(addedToken(401, "abc", false, false));
         },
         "xabcab",
         {'x', 401, 400}},
        {"added token takes the white space around it",
         [&](nlohmann::json& data) { data["added_tokens"].push_back(addedToken(402, "<x>", true, true)); },
         "a  <x> b",
         {'a', 402, 'b'}},
        {"whole words from the vocabulary",
         [](nlohmann::json& data) {
             // No merge produces "hel", so the entry can be reached only by looking up the whole
             // word, which ignore_merges turns on. The next case adds the same entry without the
             // flag, and merging stops at 261 followed by "l".
             data["model"]["vocab"]["hel"] = 500;
             data["model"]["ignore_merges"] = true;
         },
         "hel",
         {500}},
        {"merges without whole words",
         [](nlohmann::json& data) { data["model"]["vocab"]["hel"] = 500; },
         "hel",
         {261, 'l'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json data = fixtureData();
        c.change(data);
        // There is no configuration here, so strict mode has no class name to refuse and the data
        // alone decides.
        EXPECT_EQ(Tokenizer::fromConfigAndData(nullptr, data).encode(c.text, false), c.ids);
    }
}

// For "aab" with "a b" ranked before "a a", the later pair merges first and leaves "a", "ab",
// which is 0, 4. With "a a" first the result is "aa", "b", and the rule "aa b" then joins them
// into 5. Among equal ranks the leftmost pair goes first, so "aaa" becomes "aa", "a" and not "a",
// "aa".
TEST(Tokenizer, MergesLowestRankFirstAndLeftmostAmongEqualRanks) {
    const nlohmann::json vocabulary = {{"a", 0}, {"b", 1}, {"aa", 2}, {"aaaa", 3}, {"ab", 4}, {"aab", 5}};
    const struct {
        const char* name;
        // A merge's position in this list is its rank, so the order of the entries is part of what
        // each case tests.
        std::vector<std::string> merges;
        std::string text;
        Ids ids;
    } cases[] = {
        {"odd run", {"a a"}, "aaa", {2, 0}},
        {"even run", {"a a"}, "aaaa", {2, 2}},
        {"merged pairs merge again", {"a a", "aa aa"}, "aaaaa", {3, 0}},
        {"lower rank wins over position", {"a b", "a a"}, "aab", {0, 4}},
        {"chain of ranks", {"a a", "aa b", "a b"}, "aab", {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A model with a vocabulary and merges is enough: the type, pre-tokenizer and
        // post-processor may be absent. With no template, the default encode below adds no special
        // tokens.
        const nlohmann::json data = {{"model", {{"vocab", vocabulary}, {"merges", c.merges}}}};
        EXPECT_EQ(Tokenizer::fromConfigAndData(nullptr, data).encode(c.text), c.ids);
    }
}

// In "abxcx" the first two letters merge into 3, and x, c and x are not in the vocabulary. They
// give three unknown ids, a single one when fused although the characters differ, or nothing when
// no unknown token is set.
TEST(Tokenizer, UnknownCharacters) {
    const struct {
        const char* name;
        // Held as JSON rather than as a string so that a case can put null into the data.
        nlohmann::json unknownToken;
        bool fuse;
        Ids ids;
    } cases[] = {
        {"each unknown character", "<unk>", false, {3, 2, 2, 2}},
        {"unknown run fused", "<unk>", true, {3, 2}},
        {"no unknown token: dropped", nullptr, false, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json data = {{"model",
                                      {{"type", "BPE"},
                                       {"vocab", {{"a", 0}, {"b", 1}, {"<unk>", 2}, {"ab", 3}}},
                                       {"merges", {"a b"}},
                                       {"unk_token", c.unknownToken},
                                       {"fuse_unk", c.fuse}}}};
        const auto tokenizer = Tokenizer::fromConfigAndData(nullptr, data);
        EXPECT_EQ(tokenizer.encode("abxcx"), c.ids);
        // Without a decoder entry the token texts are simply joined, with no byte mapping and no
        // spaces between them.
        EXPECT_EQ(tokenizer.decode(Ids{3, 0}), "aba");
    }
}

// Each case damages one place in otherwise valid data, so the expected kind, key path and wording
// can come only from that place.
TEST(Tokenizer, MalformedDataNamesFileAndKey) {
    // Sequences inside sequences, far deeper than any real file and than the stack allows.
    const auto nestedSequences = [](int depth) {
        // The nesting is written as text and parsed, which avoids building it by recursive calls;
        // the parser keeps its own stack on the heap.
        std::string text;
        for (int i = 0; i < depth; ++i) text += R"({"type":"Sequence","pretokenizers":[)";
        text += R"({"type":"ByteLevel"})";
        for (int i = 0; i < depth; ++i) text += "]}";
        return nlohmann::json::parse(text);
    };
    // The outermost sequence has the plain key and each level below adds one step. After 64 steps
    // the path names the 65th sequence, the first one past the limit, so the key shows exactly
    // where reading stopped.
    std::string refusedKey = "pre_tokenizer";
    for (int i = 0; i < 64; ++i) refusedKey += ".pretokenizers[0]";
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        TokenizerError::Kind kind;
        // The full expected description, or empty where only the kind is checked, as for the bad
        // pattern. A merge of "x yz" names only "yz" because "x" is a byte token and is found.
        std::string text;
    } cases[] = {
        {"no model", [](nlohmann::json& data) { data.erase("model"); }, TokenizerError::Kind::missingKey,
         R"(tokenizer.json: missing key "model")"},
        {"no merges", [](nlohmann::json& data) { data["model"].erase("merges"); },
         TokenizerError::Kind::missingKey, R"(tokenizer.json: missing key "model.merges")"},
        {"merge without space", [](nlohmann::json& data) { data["model"]["merges"][2] = "ell"; },
         TokenizerError::Kind::invalidValue,
         R"(tokenizer.json: invalid value at "model.merges[2]": expected two tokens separated by one space, found "ell")"},
        {"merge of unknown tokens", [](nlohmann::json& data) { data["model"]["merges"][0] = "x yz"; },
         TokenizerError::Kind::invalidValue,
         R"(tokenizer.json: invalid value at "model.merges[0]": token "yz" is not in the vocabulary)"},
        {"negative id", [](nlohmann::json& data) { data["model"]["vocab"]["a"] = -4; },
         TokenizerError::Kind::invalidValue,
         R"(tokenizer.json: invalid value at "model.vocab.a": expected a token id from 0 to 2147483647, found -4)"},
        {"dropout nested without end",
         [](nlohmann::json& data) {
             // The description must say just "an array": writing out a value nested this deeply
             // could exhaust the stack or fill the message with brackets.
             data["model"]["dropout"] =
                 nlohmann::json::parse(std::string(100'000, '[') + std::string(100'000, ']'));
         },
         TokenizerError::Kind::unsupported,
         R"(tokenizer.json: unsupported value at "model.dropout": an array)"},
        {"suffix given", [](nlohmann::json& data) { data["model"]["end_of_word_suffix"] = "</w>"; },
         TokenizerError::Kind::unsupported,
         R"(tokenizer.json: unsupported value at "model.end_of_word_suffix": "</w>")"},
        {"vocabulary as a list",
         [](nlohmann::json& data) { data["model"]["vocab"] = nlohmann::json::array(); },
         TokenizerError::Kind::invalidValue,
         R"(tokenizer.json: invalid value at "model.vocab": expected an object, found an array)"},
        {"other model", [](nlohmann::json& data) { data["model"]["type"] = "Unigram"; },
         TokenizerError::Kind::unsupported,
         R"(tokenizer.json: unsupported value at "model.type": model type "Unigram")"},
        {"normalizer",
         [](nlohmann::json& data) {
             data["normalizer"] = {{"type", "NFKC"}};
         },
         TokenizerError::Kind::unsupported,
         R"(tokenizer.json: unsupported value at "normalizer.type": normalizer type "NFKC")"},
        {"pre-tokenizer inside a sequence",
         [](nlohmann::json& data) {
             // The extra pair of braces makes a list with one object in it, which is why the
             // expected key contains the index 0.
             data["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {{{"type", "Metaspace"}}}}};
         },
         TokenizerError::Kind::unsupported,
         R"(tokenizer.json: unsupported value at "pre_tokenizer.pretokenizers[0].type": pre-tokenizer type "Metaspace")"},
        {"sequences nested without end",
         [&](nlohmann::json& data) { data["pre_tokenizer"] = nestedSequences(100'000); },
         TokenizerError::Kind::invalidValue,
         "tokenizer.json: invalid value at \"" + refusedKey + "\": sequences nested more than 64 deep"},
        {"bad split pattern",
         [](nlohmann::json& data) {
             data["pre_tokenizer"] = {
                 {"type", "Split"}, {"pattern", {{"Regex", "("}}}, {"behavior", "Isolated"}};
         },
         TokenizerError::Kind::invalidValue, ""},
        {"added token without id", [](nlohmann::json& data) { data["added_tokens"][1].erase("id"); },
         TokenizerError::Kind::missingKey, R"(tokenizer.json: missing key "added_tokens[1].id")"},
        {"template with an unknown special token",
         [](nlohmann::json& data) { data["post_processor"]["special_tokens"].erase("<|notimestamps|>"); },
         TokenizerError::Kind::invalidValue,
         R"(tokenizer.json: invalid value at "post_processor.single[1].SpecialToken.id": "<|notimestamps|>" is not among the special_tokens)"},
        {"other decoder",
         [](nlohmann::json& data) {
             data["decoder"] = {{"type", "WordPiece"}};
         },
         TokenizerError::Kind::unsupported,
         R"(tokenizer.json: unsupported value at "decoder.type": decoder type "WordPiece")"},
        {"not an object", [](nlohmann::json& data) { data = nlohmann::json::array(); },
         TokenizerError::Kind::invalidValue,
         R"x(tokenizer.json: invalid value at "(top level)": expected an object, found an array)x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json data = fixtureData();
        c.change(data);
        try {
            (void)Tokenizer::fromConfigAndData(nullptr, data);
            // Reached only if the data was accepted. An exception of another type is not caught
            // below, and GoogleTest reports it as a failure too.
            ADD_FAILURE() << "no error";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            if (!c.text.empty()) {
                EXPECT_EQ(error.description(), c.text);
            }
        }
    }
}

// A file's split pattern may take time exponential in the text's length; encoding must give up
// rather than never return.
TEST(Tokenizer, EncodingGivesUpOnASplitPatternOfExponentialTime) {
    nlohmann::json data = fixtureData();
    // The nested stars allow a run of n letters to be divided in 2^(n-1) ways. When no "c"
    // follows, a backtracking engine may try them all, which for 60 letters is 2^59 from the first
    // position alone.
    data["pre_tokenizer"] = {
        {"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", "(a*)*c"}}}, {"behavior", "Isolated"}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}};
    const Tokenizer tokenizer = Tokenizer::fromConfigAndData(nullptr, data);
    // Shows that the pattern is accepted and works when it matches, so the failure below comes
    // from the search and not from building the tokenizer.
    EXPECT_EQ(tokenizer.encode("aac", false), (Ids{'a', 'a', 'c'}));
    try {
        (void)tokenizer.encode(std::string(60, 'a'), false);
        ADD_FAILURE() << "no error";
    } catch (const platform::text::TextError& error) {
        // The error is a TextError, not a TokenizerError: the file was loaded without complaint,
        // and only this text makes the search too long.
        EXPECT_EQ(error.kind(), platform::text::TextError::Kind::matchFailed);
    }
}

// The data is the same in all cases, so acceptance depends only on the class name and the flag.
// The same unknown class is refused in strict mode and ignored otherwise.
TEST(Tokenizer, StrictModeRefusesUnknownTokenizerClasses) {
    const nlohmann::json data = fixtureData();
    const struct {
        const char* tokenizerClass;
        bool strict;
        bool accepted;
    } cases[] = {
        {"WhisperTokenizer", true, true},
        {"GPT2TokenizerFast", true, true},
        {"BertTokenizer", true, false},
        {"BertTokenizer", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokenizerClass);
        const nlohmann::json config = {{"tokenizer_class", c.tokenizerClass}};
        if (c.accepted) {
            EXPECT_NO_THROW((void)Tokenizer::fromConfigAndData(&config, data, c.strict));
            // Accepted cases must not reach the try block, which reports a failure when nothing is
            // thrown.
            continue;
        }
        try {
            (void)Tokenizer::fromConfigAndData(&config, data, c.strict);
            ADD_FAILURE() << "no error";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.kind(), TokenizerError::Kind::unsupportedTokenizer);
            EXPECT_EQ(error.description(),
                      R"(tokenizer_config.json: unsupported tokenizer class "BertTokenizer")");
        }
    }
}

// Gives each test a folder of its own. The test's name is part of the path, so tests of this class
// do not see each other's files, and TearDown removes the folder with its contents.
class TokenizerFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("sorabeni-tokenizer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                  "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

// Errors of fromFiles carry the path as given, unlike those of fromConfigAndData, which use the
// bare file name. The folder holds only broken.json, so the other two names in it are missing; the
// missing-config case pairs one with valid data, so only the configuration can fail.
TEST_F(TokenizerFilesTest, UnreadableOrInvalidFilesAreNamed) {
    // The object ends before its value, so the file can be read but not parsed, which separates
    // invalidJson from unreadableFile.
    platform::system::writeFileAtomically(folder / "broken.json", "{\"model\": ");
    const struct {
        const char* name;
        std::filesystem::path data;
        std::optional<std::filesystem::path> config;
        TokenizerError::Kind kind;
        std::string text;
    } cases[] = {
        {"missing data", folder / "tokenizer.json", std::nullopt, TokenizerError::Kind::unreadableFile,
         "Cannot read tokenizer file " + (folder / "tokenizer.json").string() +
             ": No such file or directory"},
        {"invalid data", folder / "broken.json", std::nullopt, TokenizerError::Kind::invalidJson,
         (folder / "broken.json").string() + " is not valid JSON: The given data was not valid JSON."},
        {"missing config", testdata() / "tokenizer.json", folder / "tokenizer_config.json",
         TokenizerError::Kind::unreadableFile,
         "Cannot read tokenizer file " + (folder / "tokenizer_config.json").string() +
             ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)Tokenizer::fromFiles(c.data, c.config);
            ADD_FAILURE() << "no error";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

TEST_F(TokenizerFilesTest, ConfigurationIsOptional) {
    const auto tokenizer = Tokenizer::fromFiles(testdata() / "tokenizer.json", std::nullopt);
    EXPECT_EQ(tokenizer.encode(" hello", false), (Ids{kSpaceHello}));
    // The end token comes from the configuration alone, so without one it is absent even though
    // the data has a token that would serve.
    EXPECT_EQ(tokenizer.eosToken(), std::nullopt);
}

} // namespace
} // namespace platform::tokenizers
