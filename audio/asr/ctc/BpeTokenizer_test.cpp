/*
 * Writes small tokenizer files into temporary folders and checks the ids they produce, the errors
 * for refused files, and how CtcTokenizer passes on the results and failures of BpeTokenizer. One
 * shared file drives the encoding cases and the comparison of the two classes. The refusal cases
 * go through both loaders, so each pins an inner description and the wrapper's longer one.
 */
#include "audio/asr/ctc/BpeTokenizer.hpp"
#include "audio/asr/ctc/CtcTokenizer.hpp"

#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;

// Returns the folder and not the file, because both loaders take a folder and add the file name
// themselves.
std::filesystem::path writeTokenizer(const TemporaryFolder& folder, const std::string& name,
                                     const std::string& json) {
    const auto path = folder.path() / name;
    std::filesystem::create_directories(path);
    platform::system::writeFileAtomically(path / "tokenizer.json", json);
    return path;
}

// The tables overlap on purpose of the checks: "▁ab" has id 91 as an added token and 7 in the
// vocabulary, so the id shows which table was asked first. The added token "x" has no id and is
// skipped, leaving 9 from the vocabulary.
constexpr const char* kFile = R"({
  "added_tokens": [{"id": 90, "content": "<unk>"}, {"content": "x"}, {"id": 91, "content": "▁ab"}],
  "model": {"type": "BPE",
            "vocab": {"▁": 1, "a": 2, "b": 3, "c": 4, "ab": 5, "bc": 6, "▁ab": 7, "xx": 8, "x": 9,
                      "\t": 10, "fi": 11, "f": 12, "i": 13, "▁a": 14},
            "merges": ["a b", "b c", "  x x", "f i", "bad", "▁ ab", "▁ a"]}
})";

TEST(BpeTokenizer, EncodesByRank) {
    TemporaryFolder folder;
    const auto tokenizer = BpeTokenizer::load(writeTokenizer(folder, "t", kFile));
    EXPECT_EQ(tokenizer->merges().size(), 6U); // "bad" has no second symbol and takes no rank
    const struct {
        const char* text;
        std::vector<int64_t> ids;
    } cases[] = {
        {"", {1}},             // "▁" alone
        {"ABC", {91, 4}},      // lower-cased; (a, b) first, then (▁, ab) from the added tokens
        {"bc", {1, 6}},        // (b, c) ranks below (a, b) but nothing else applies
        {"xxx", {1, 8, 9}},    // one pass merges non-overlapping pairs: xx, x
        {"ﬁ", {1, 11}},        // NFKC folds the ligature into f, i
        {"a\tb", {14, 10, 3}}, // only U+0020 becomes the word mark
        {"a b", {14, 1, 3}},   // the space becomes ▁
        {"zq", {1, 90, 90}},   // unknown symbols become the added <unk>
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // "ABC" starts as ▁ a b c. The pair (a, b) has rank 0 and gives ▁ ab c; then (▁, ab) with
        // rank 4 gives ▁ab c, hence 91 and 4. In "a b" the pair (▁, a) with rank 5 joins only at
        // the front, since the second ▁ is followed by b.
        EXPECT_EQ(tokenizer->encode(c.text), c.ids);
    }
}

TEST(BpeTokenizer, StopsWhenNoPairHasARank) {
    TemporaryFolder folder;
    // This file has no "added_tokens" entry, which load accepts; the vocabulary and the merges are
    // required.
    const auto tokenizer = BpeTokenizer::load(writeTokenizer(
        folder, "t",
        R"({"model": {"type": "BPE", "vocab": {"▁": 0, "ab": 1, "c": 2}, "merges": ["a b", "b c"]}})"));
    // ab, c: (ab, c) has no rank although (b, c) is listed; no <unk> anywhere gives 0.
    EXPECT_EQ(tokenizer->encode("abc"), (std::vector<int64_t>{0, 1, 2}));
}

TEST(BpeTokenizer, RefusedFiles) {
    const struct {
        const char* name;
        std::string json;
        BpeTokenizerError::Kind kind;
        std::string description;
    } cases[] = {
        {"array root", "[]", BpeTokenizerError::Kind::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {"nested past any tokenizer",
         "{\"model\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         BpeTokenizerError::Kind::invalidJSON, "Invalid JSON: JSON nested deeper than 64 levels"},
        {"no model", "{}", BpeTokenizerError::Kind::missingField, "Missing required field: model"},
        {"no type", R"({"model": {}})", BpeTokenizerError::Kind::missingField,
         "Missing required field: model.type"},
        {"lower-case type", R"({"model": {"type": "bpe"}})",
         BpeTokenizerError::Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {"vocab with a text id", R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})",
         BpeTokenizerError::Kind::missingField, "Missing required field: model.vocab"},
        {"merges as pairs", R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})",
         BpeTokenizerError::Kind::missingField, "Missing required field: model.merges"},
    };
    // The cases follow the order of the checks in load. Each file is sound up to the part it
    // tests, since an earlier fault would be reported in its place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto path = writeTokenizer(folder, "t", c.json);
        const auto error =
            platform::testing::thrown<BpeTokenizerError>([&] { (void)BpeTokenizer::load(path); });
        // Ends the test when nothing was thrown, before the error is dereferenced below.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.description);
        // The wrapper names the reader's failure.
        const auto wrapped =
            platform::testing::thrown<CtcTokenizerError>([&] { (void)CtcTokenizer::load(path); });
        ASSERT_TRUE(wrapped);
        EXPECT_EQ(wrapped->kind(), CtcTokenizerError::Kind::initializationFailed);
        EXPECT_EQ(wrapped->description(), "Failed to initialize HuggingFace tokenizer: " + c.description);
    }
}

// A missing file has a kind of its own in the wrapper and is not reported as a failed
// initialization. The two texts also differ: the wrapper names the folder, the inner reader the
// full path of the file.
TEST(CtcTokenizer, FolderWithoutTheFileIsNamed) {
    TemporaryFolder folder;
    const auto error =
        platform::testing::thrown<CtcTokenizerError>([&] { (void)CtcTokenizer::load(folder.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CtcTokenizerError::Kind::tokenizerNotFound);
    EXPECT_EQ(error->description(), "tokenizer.json not found at " + folder.path().string());
    const auto inner =
        platform::testing::thrown<BpeTokenizerError>([&] { (void)BpeTokenizer::load(folder.path()); });
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->description(),
              "tokenizer.json not found at " + (folder.path() / "tokenizer.json").string());
}

// Both classes load the same folder separately, so equal ids show that the wrapper adds no tokens
// and changes none for this text.
TEST(CtcTokenizer, EncodesAsItsBpeTokenizer) {
    TemporaryFolder folder;
    const auto path = writeTokenizer(folder, "t", kFile);
    EXPECT_EQ(CtcTokenizer::load(path)->encode("ABC"), BpeTokenizer::load(path)->encode("ABC"));
}

} // namespace
} // namespace corvandeli
