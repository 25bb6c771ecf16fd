/*
 * Checks table decoding, encoding and loading, and then segmentation, mostly on tables assembled
 * byte by byte in memory. The helpers build the file layout without using the writers under test,
 * so a mistake in byte order there cannot cancel itself out. kStart and kTrans serve as
 * well-formed tables in several tests, which vary the emission records around them. The last test
 * runs a Python script and compares the cuts with the ones it wrote.
 */
#include "audio/tts/mandarin/MandarinJiebaHmm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Tables = MandarinJiebaHmmTables;
using Bytes = std::vector<std::byte>;

// Low byte first, as the table files have it: 0x4E2D becomes 2D 4E 00 00.
void putU32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

void putFloats(Bytes& out, std::initializer_list<float> values) {
    for (const float value : values) putU32(out, std::bit_cast<uint32_t>(value));
}

Bytes floats(std::initializer_list<float> values) {
    Bytes out;
    putFloats(out, values);
    return out;
}

// Gives a whole 20-byte record only when four values are passed: 4 bytes of code point and 4 * 4
// of floats.
Bytes emitRecord(uint32_t codePoint, std::initializer_list<float> values) {
    Bytes out;
    putU32(out, codePoint);
    putFloats(out, values);
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const float kInf = std::numeric_limits<float>::infinity();
// Order is begin, middle, end, single. The two infinities say that no run opens in the middle or
// at the end of a word.
const Bytes kStart = floats({-0.26f, -kInf, -kInf, -1.47f});
// Rows begin, middle, end, single; only the transitions a word allows are finite.
const Bytes kTrans = floats({-kInf, -0.92f, -0.51f, -kInf, //
                             -kInf, -1.26f, -0.33f, -kInf, //
                             -0.59f, -kInf, -kInf, -0.81f, //
                             -0.72f, -kInf, -kInf, -0.67f});

// The separator goes before each word but the first, so an empty list gives an empty string and a
// single word stands without one.
std::string join(const std::vector<std::string>& words, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? separator : "") + words[i];
    return out;
}

// The early cases are wrong in more than one table, which pins the order of the checks: the first
// has three bad sizes and must report start, the second has two and must report trans.
TEST(MandarinJiebaHmmTables, RefusesMalformedFilesInCheckOrder) {
    const struct {
        const char* name;
        Bytes start, trans, emit;
        Tables::LoadError::Kind kind;
        const char* description;
    } cases[] = {
        {"short start", Bytes(15), Bytes(60), Bytes(21), Tables::LoadError::Kind::wrongSize,
         "Jieba HMM table start has size 15 bytes, expected 16"},
        {"short trans", kStart, Bytes(60), Bytes(21), Tables::LoadError::Kind::wrongSize,
         "Jieba HMM table trans has size 60 bytes, expected 64"},
        {"partial record", kStart, kTrans, Bytes(21), Tables::LoadError::Kind::truncated,
         "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {"surrogate", kStart, kTrans, emitRecord(0xD800, {0, 0, 0, 0}), Tables::LoadError::Kind::truncated,
         "Jieba HMM table emit codepoint U+D800 is truncated"},
        {"beyond Unicode", kStart, kTrans, emitRecord(0x110000, {0, 0, 0, 0}),
         Tables::LoadError::Kind::truncated, "Jieba HMM table emit codepoint U+110000 is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<Tables::LoadError>([&] { (void)Tables::decode(c.start, c.trans, c.emit); });
        // Stops the test here if nothing was thrown, because the next lines dereference the error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.description);
    }
}

// Four records go in and three entries come out, since 0x4E2D occurs twice. They are given out of
// order so that the encoded bytes also prove the sorting.
TEST(MandarinJiebaHmmTables, DecodesAndEncodesRecords) {
    const auto tables =
        Tables::decode(kStart, kTrans,
                       joined({emitRecord(0x4E2D, {1, 2, 3, 4}), emitRecord(0x10FFFF, {0, 0, 0, 0}),
                               emitRecord(0x4E00, {5, 6, 7, 8}), emitRecord(0x4E2D, {9, 9, 9, 9})}));
    EXPECT_EQ(tables.emit().size(), 3U);
    EXPECT_EQ(tables.emit().at("中"), (Tables::Vector{9, 9, 9, 9})); // the later record wins
    // Compared with the widened float, because -1.47f and the double -1.47 are different numbers.
    EXPECT_EQ(tables.start()[3], static_cast<double>(-1.47f));
    EXPECT_EQ(tables.trans()[2][3], static_cast<double>(-0.81f));
    EXPECT_TRUE(Tables::decode(kStart, kTrans, {}).emit().empty());

    const auto encoded = tables.encode();
    EXPECT_EQ(encoded.start, kStart);
    EXPECT_EQ(encoded.trans, kTrans);
    EXPECT_EQ(encoded.emit, joined({emitRecord(0x4E00, {5, 6, 7, 8}), emitRecord(0x4E2D, {9, 9, 9, 9}),
                                    emitRecord(0x10FFFF, {0, 0, 0, 0})}));
    const auto again = Tables::decode(encoded.start, encoded.trans, encoded.emit);
    EXPECT_EQ(again.emit().size(), 3U);
    EXPECT_EQ(again.emit().at("一"), (Tables::Vector{5, 6, 7, 8}));
}

TEST(MandarinJiebaHmmTables, LoadsTheThreeFilesFromAFolder) {
    TemporaryFolder folder("jieba");
    const auto write = [&](const char* name, const Bytes& bytes) {
        platform::system::writeFileAtomically(folder.path() / name, bytes);
    };
    write("jieba_hmm_start.bin", kStart);
    // Only the start file exists at this point, so reading the transition file must fail, before
    // any size is checked.
    EXPECT_TRUE(thrown<platform::system::FileError>([&] { (void)Tables::load(folder.path()); }));
    write("jieba_hmm_trans.bin", kTrans);
    write("jieba_hmm_emit.bin", emitRecord(0x4E00, {1, 1, 1, 1}));
    EXPECT_EQ(Tables::load(folder.path()).emit().size(), 1U);
}

// Trace of 甲乙丙: 甲 as begin scores -0.26 - 1 = -1.26, 乙 as end -1.26 - 0.51 - 1 = -2.77, 丙 as
// single -2.77 - 0.81 - 1 = -4.58. Other states cost 20 at some character, so the cut falls after
// 乙.
TEST(MandarinJiebaHmm, SegmentsEdgeCases) {
    // 甲 prefers to begin a word, 乙 to end one; 丙 stands alone.
    const auto tables = Tables::decode(
        kStart, kTrans,
        joined({emitRecord(U'甲', {-1, -20, -20, -20}), emitRecord(U'乙', {-20, -20, -1, -20}),
                emitRecord(U'丙', {-20, -20, -20, -1}), emitRecord(U'\u00E9', {-20, -20, -20, -1})}));
    const MandarinJiebaHmm hmm(tables);
    const struct {
        const char* text;
        const char* words;
    } cases[] = {
        {"", ""},
        {"未", "未"},
        {"甲乙丙", "甲乙|丙"},
        {"丙甲乙", "丙|甲乙"},
        {"丙丙", "丙|丙"},
        {"e\u0301", "e\u0301"},      // one character, found or not
        {"e\u0301丙", "e\u0301|丙"}, // decomposed é finds the precomposed entry
        {"未知文字", "未知|文字"},   // no emissions: start and transitions alone decide
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto words = hmm.segment(c.text);
        EXPECT_EQ(join(words, "|"), c.words);
        // Joining without a separator must give the input back byte for byte, so the decomposed é
        // may not be replaced by the precomposed key it was found under.
        EXPECT_EQ(join(words, ""), c.text);
    }
}

// Both states at the second character score the same. If the final comparison let single win the
// tie, its back pointer would lead to single as well and the result would be 一|二.
TEST(MandarinJiebaHmm, ATieAtTheEndChoosesAWordEnd) {
    const auto tables = Tables::decode(
        floats({0, -kInf, -kInf, 0}),
        floats({-kInf, 0, 0, -kInf, -kInf, 0, 0, -kInf, 0, -kInf, -kInf, 0, 0, -kInf, -kInf, 0}), {});
    // Every path scores the same: the last state is "end", its predecessor the first listed.
    EXPECT_EQ(join(MandarinJiebaHmm(tables).segment("一二"), "|"), "一二");
}

// jieba's own HMM tables, converted by its package, and its own cut of a few hundred sentences.
TEST(MandarinJiebaHmm, CutsRealSentencesAsJiebaDoes) {
    const char* testdata = std::getenv("SORABENI_TESTDATA");
    // A missing variable fails the test instead of skipping it, and stops before the null pointer
    // is turned into a path.
    ASSERT_NE(testdata, nullptr);
    const std::filesystem::path data(testdata);
    TemporaryFolder folder("jieba-reference");
    // The paths are in single quotes so that the shell keeps one with spaces as a single argument.
    const std::string command = "/usr/bin/python3 '" + (data / "jieba_reference.py").string() + "' '" +
                                folder.path().string() + "' '" + (data / "jieba_sentences.txt").string() +
                                "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "needs Debian's python3-jieba (scripts/setup)";

    // The script has to finish first: it puts the three table files, and cuts.txt read below, into
    // this folder.
    const MandarinJiebaHmm hmm(Tables::load(folder.path()));
    EXPECT_GT(hmm.tables().emit().size(), 6000U);
    std::ifstream sentences(data / "jieba_sentences.txt");
    std::ifstream cuts(folder.path() / "cuts.txt");
    std::string sentence;
    std::string expected;
    int64_t compared = 0;
    // Sentences and cuts are paired by line, so both files need the same order. The loop ends with
    // the shorter file.
    while (std::getline(sentences, sentence) && std::getline(cuts, expected)) {
        EXPECT_EQ(join(hmm.segment(sentence), " "), expected) << sentence;
        ++compared;
    }
    // Without this count, an empty or shortened cuts file would let the test pass after comparing
    // little or nothing.
    EXPECT_GE(compared, 300);
}

} // namespace
} // namespace corvandeli
