#include "audio/tts/cosyvoice3/Qwen2BpeTokenizer.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Ids = std::vector<int32_t>;

fs::path testdata(const std::string& name) {
    return fs::path(std::getenv("SORABENI_TESTDATA")) / name;
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// "Ġ" is the byte-level character of the space.
const char* const kVocab = R"({"h": 1, "e": 2, "l": 3, "o": 4, "w": 5, "r": 6, "d": 7, "Ġ": 8,
    "he": 10, "ll": 11, "llo": 12, "hello": 13, "Ġw": 14, "or": 15, "Ġwor": 16, "Ġworld": 17, "x": 20})";

Qwen2BpeTokenizer tiny(const std::string& merges, Qwen2BpeTokenizer::Vocabulary special = {}) {
    const TemporaryFolder folder;
    write(folder.path() / "vocab.json", kVocab);
    write(folder.path() / "merges.txt", merges);
    return Qwen2BpeTokenizer::load(folder.path(), std::move(special));
}

const std::string kMerges = "#version: 0.2\nh e\nl l\nll o\nhe llo\nĠ w\no r\nĠw or\nĠwor l\nĠworl d\n";

TEST(Qwen2BpeTokenizer, AgreesWithARealVocabularysOwnTokenizer) {
    // Expected ids and the tables' used part come from an outside implementation of the same
    // vocabulary (see testdata/make_qwen2_tokenizer_fixture.js).
    const fs::path dir = testdata("qwen2-tokenizer");
    Qwen2BpeTokenizer::Vocabulary special;
    const auto specialJson = nlohmann::json::parse(platform::system::readFile(dir / "special_tokens.json"));
    for (const auto& [text, id] : specialJson.items()) special.emplace(text, id.get<int32_t>());
    const auto tokenizer = Qwen2BpeTokenizer::load(dir, special);
    std::istringstream cases(platform::system::readFile(dir / "cases.jsonl"));
    int64_t checked = 0;
    int64_t failed = 0;
    for (std::string line; std::getline(cases, line);) {
        const auto c = nlohmann::json::parse(line);
        const auto text = c["text"].get<std::string>();
        const auto ids = tokenizer.encode(text);
        ++checked;
        if (ids != c["ids"].get<Ids>() && ++failed <= 5)
            ADD_FAILURE() << "differs on " << nlohmann::json(text).dump();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_GT(checked, 0);
}

TEST(Qwen2BpeTokenizer, MergesByRankAndDropsUnknownSymbols) {
    const auto tokenizer = tiny(kMerges);
    const struct {
        const char* text;
        Ids ids;
    } cases[] = {
        {"", {}},
        {"hello world", {13, 17}}, // the space starts the next word's pre-token, as "Ġ"
        {"hello  world", {13, 8, 17}},
        {"helloz", {13}},     // "z" is in no table: dropped
        {"hellox", {13, 20}}, // one letter run, two symbols left after merging
        {"lll", {11, 3}},     // one left-to-right pass merges non-overlapping pairs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text), c.ids);
    }
}

TEST(Qwen2BpeTokenizer, ReadsMergesFilesOfEitherLineEnd) {
    const struct {
        const char* name;
        std::string merges;
        Ids helloIds;
    } cases[] = {
        {"LF", kMerges, {13}},
        // Lines ending in CR LF read their merges too, instead of none.
        {"CR LF", "#version: 0.2\r\nh e\r\nl l\r\nll o\r\nhe llo\r\n", {13}},
        // Only a first line beginning with "#" is a header; without it "h e" is a merge.
        {"no header", "h e\nl l\n", {10, 11, 4}},
        {"header later", "l l\n#version: 0.2\n", {1, 2, 11, 4}},
        // Lines that yield no pair are skipped without error.
        {"malformed lines", "nospace\n\n   \nl l\n", {1, 2, 11, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tiny(c.merges).encode("hello"), c.helloIds);
    }
}

TEST(Qwen2BpeTokenizer, FindsSpecialTokensAnywhere) {
    const auto tokenizer = tiny(kMerges, {{"<|end|>", 100}, {"<|end|>x", 101}, {"<|sp|>", 102}});
    const struct {
        const char* text;
        Ids ids;
    } cases[] = {
        {"<|end|>x", {101}}, // the longer of two overlapping tokens wins
        {"hello<|sp|>world", {13, 102, 5, 15, 3, 7}},
        {"<|sp|><|end|>", {102, 100}},
        {"<|sp|> world", {102, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text), c.ids);
    }
}

TEST(Qwen2BpeTokenizer, RefusesMissingAndMalformedFiles) {
    const TemporaryFolder folder;
    const fs::path dir = folder.path();
    const auto error = [&] {
        return thrown<Qwen2BpeTokenizerError>([&] { (void)Qwen2BpeTokenizer::load(dir, {}); });
    };

    auto e = error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "file not found: " + (dir / "vocab.json").string());
    write(dir / "vocab.json", "{}");
    e = error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "file not found: " + (dir / "merges.txt").string());
    write(dir / "merges.txt", "");

    const struct {
        std::string vocab;
        const char* text;
    } cases[] = {
        {R"(["a"])", "invalid JSON: vocab.json is not {String: Int}"},
        {std::string(100'000, '[') + std::string(100'000, ']'),
         "invalid JSON: vocab.json: JSON nested deeper than 64 levels"},
        {R"({"a": 1.5})", "invalid JSON: vocab.json is not {String: Int}"},
        {R"({"a": "1"})", "invalid JSON: vocab.json is not {String: Int}"},
        // An id beyond 32 bits would wrap into another token's id.
        {R"({"a": 4294967297})", "invalid JSON: vocab.json id 4294967297 of a is outside 32 bits"},
        {R"({"a": -2147483649})", "invalid JSON: vocab.json id -2147483649 of a is outside 32 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vocab.substr(0, 40));
        write(dir / "vocab.json", c.vocab);
        e = error();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), Qwen2BpeTokenizerError::Kind::invalidJSON);
        EXPECT_EQ(e->description(), c.text);
    }
}

} // namespace
} // namespace corvandeli
