/*
 * Runs the loader against real files in a temporary folder, built by helpers that write JSON text
 * and minimal .npy tables. The tests start from a small valid folder or an empty one, then
 * overwrite or remove single files to reach one outcome at a time. Because files are changed in
 * place, the later steps of a test depend on what the earlier ones left behind.
 */
#include "audio/tts/magpie/MagpieConstantsLoader.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a loader opens it.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A float .npy file whose value i is `first` + i.
void writeTable(const fs::path& path, int64_t rows, int64_t columns, float first = 0) {
    const std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                               ", " + std::to_string(columns) + "), }\n";
    std::vector<float> data(static_cast<std::size_t>(rows * columns));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = first + static_cast<float>(i);
    std::ofstream out(path, std::ios::binary);
    // The .npy preamble is the magic, version 1.0 and a two-byte little-endian header length. The
    // high length byte is fixed at 0, so the header must stay under 256 characters. The zero bytes
    // are written as single characters because a string literal would stop at the first one.
    out << "\x93NUMPY" << '\x01' << '\x00' << static_cast<char>(header.size()) << '\x00' << header;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
}

// A constants folder of a small model: dModel 4, 2 rows per speaker, 2 codebooks of 20 codes.
void writeSmallConstants(const fs::path& folder) {
    // The start and end codes 16 and 17 lie inside the 20 codes, which validation needs. Keys left
    // out, such as the head count, take their defaults.
    writeText(folder / "constants.json", R"({"d_model": 4, "speaker_context_length": 2, "num_codebooks": 2,
        "num_codes_per_codebook": 20, "audio_bos_id": 16, "audio_eos_id": 17})");
    // Speaker i starts at 100 * i, so the first value of a table tells which file it came from.
    for (int i = 0; i < 5; ++i)
        writeTable(folder / ("speaker_" + std::to_string(i) + ".npy"), 2, 4, 100.0f * i);
    for (int i = 0; i < 2; ++i) writeTable(folder / ("audio_embedding_" + std::to_string(i) + ".npy"), 20, 4);
}

TEST(MagpieConstantsLoader, LoadsTheTablesInIndexOrder) {
    const TemporaryFolder folder;
    writeSmallConstants(folder.path());
    writeText(folder.path() / "tokenizer_metadata.json", R"({"eos_token_id": 2})");
    const auto bundle = MagpieConstantsLoader::load(folder.path());
    EXPECT_EQ(bundle.config.dModel, 4);
    // Not in the written file, so this is the built-in default.
    EXPECT_EQ(bundle.config.numHeads, 12);
    ASSERT_EQ(bundle.speakerEmbeddings.size(), 5u);
    // 100 * 3 + 0: the fourth table really came from speaker_3.npy. Its size below is 2 rows x 4
    // columns = 8.
    EXPECT_EQ(bundle.speakerEmbeddings[3].front(), 300.0f);
    EXPECT_EQ(bundle.speakerEmbeddings[3].size(), 8u);
    ASSERT_EQ(bundle.audioEmbeddings.size(), 2u);
    EXPECT_EQ(bundle.audioEmbeddings[1].size(), 80u);
    EXPECT_EQ(bundle.textEosId, 2);

    // With no codebooks, the load must succeed although table 0 is gone, which shows that the loop
    // opens no codebook file.
    writeText(folder.path() / "constants.json", R"({"d_model": 4, "speaker_context_length": 2,
        "num_codebooks": 0, "num_codes_per_codebook": 20, "audio_bos_id": 16, "audio_eos_id": 17})");
    fs::remove(folder.path() / "audio_embedding_0.npy");
    EXPECT_TRUE(MagpieConstantsLoader::load(folder.path()).audioEmbeddings.empty());
}

TEST(MagpieConstantsLoader, ConfigurationFileCases) {
    const TemporaryFolder folder;
    EXPECT_EQ(MagpieConstantsLoader::loadConfig(folder.path()), MagpieModelConfig::builtInDefaults());

    // Defaults apply key by key: the string width falls back to 768 while the valid head count
    // beside it is kept.
    writeText(folder.path() / "constants.json", R"({"d_model": "wide", "num_heads": 16})");
    const auto config = MagpieConstantsLoader::loadConfig(folder.path());
    EXPECT_EQ(config.dModel, 768);
    EXPECT_EQ(config.numHeads, 16);

    // Valid JSON that is not an object, broken syntax and an empty file must all end in the same
    // error kind with the same prefix.
    for (const char* text : {"[1, 2]", "{not json", ""}) {
        SCOPED_TRACE(text);
        writeText(folder.path() / "constants.json", text);
        const auto error =
            thrown<MagpieError>([&] { (void)MagpieConstantsLoader::loadConfig(folder.path()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MagpieError::Kind::invalidConstants);
        EXPECT_TRUE(error->text().starts_with("constants.json: ")) << error->text();
    }
}

TEST(MagpieConstantsLoader, EndOfTextIdCases) {
    // 4294967296 is above the 32-bit range and -2147483649 is one below its minimum; both must be
    // skipped, not truncated. The first has a second key to fall back on, the other ends at 0.
    const struct {
        const char* metadata;
        int32_t expected;
    } cases[] = {
        {R"({"text_eos_id": 2})", 2},
        {R"({"eos_token_id": 5, "text_eos_id": 2})", 5},
        {R"({"eos_token_id": "5", "text_eos_id": 3})", 3},
        {R"({"eos_token_id": 4294967296, "text_eos_id": 3})", 3},
        {R"({"eos_token_id": -2147483649})", 0},
        {R"({"other": 1})", 0},
        {"[7]", 0},
        {"{broken", 0},
    };
    const TemporaryFolder folder;
    EXPECT_EQ(MagpieConstantsLoader::loadTextEosId(folder.path()), 0);
    for (const auto& [metadata, expected] : cases) {
        SCOPED_TRACE(metadata);
        // Opening the file for writing truncates it, so nothing of the previous case remains.
        writeText(folder.path() / "tokenizer_metadata.json", metadata);
        EXPECT_EQ(MagpieConstantsLoader::loadTextEosId(folder.path()), expected);
    }
}

TEST(MagpieConstantsLoader, MissingOrMisshapenTables) {
    const TemporaryFolder folder;
    writeSmallConstants(folder.path());
    // Speakers 0 to 2 still load, so the error has to name the first table that is absent.
    fs::remove(folder.path() / "speaker_3.npy");
    const auto missing = thrown<MagpieError>([&] { (void)MagpieConstantsLoader::load(folder.path()); });
    ASSERT_TRUE(missing);
    EXPECT_STREQ(missing->what(), "Magpie model file not found: speaker_3.npy");

    // A well-formed file with 5 columns instead of 4, so parsing succeeds and the shape check is
    // what fails.
    writeTable(folder.path() / "speaker_3.npy", 2, 5);
    const auto misshapen = thrown<MagpieError>([&] { (void)MagpieConstantsLoader::load(folder.path()); });
    ASSERT_TRUE(misshapen);
    EXPECT_STREQ(misshapen->what(), "Invalid .npy file at speaker_3.npy: expected shape [2, 4], got [2, 5]");

    // A start code outside the codebook is refused before any table is read.
    writeText(folder.path() / "constants.json", R"({"num_codes_per_codebook": 2000})");
    // speaker_3.npy is still misshapen at this point; getting invalidConstants instead of a table
    // error shows that validation ran first.
    const auto bos = thrown<MagpieError>([&] { (void)MagpieConstantsLoader::load(folder.path()); });
    ASSERT_TRUE(bos);
    EXPECT_EQ(bos->kind(), MagpieError::Kind::invalidConstants);
}

} // namespace
} // namespace corvandeli
