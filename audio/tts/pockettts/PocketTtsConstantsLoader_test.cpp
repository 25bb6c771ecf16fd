/*
 * Checks the loader on real files and its safetensors parser on bytes built in memory. The pack
 * tests write constants_bin into a temporary folder, then call load and compare either the values
 * or the kind, message and counts of the thrown LoadError. The voice test copies a prepared
 * snapshot in under its reduced name. The parser test builds its files with safetensors() and
 * layer(), most of them broken in some way, and ends with headers that must be accepted. Messages
 * are compared word for word in nearly all cases, so rewording one in the loader means changing it
 * here.
 */
#include "audio/tts/pockettts/PocketTtsConstantsLoader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/tts/pockettts/testing/SentencePieceModelWriter.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace L = PocketTtsConstantsLoader;
using Kind = L::LoadError::Kind;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// Creating the parent is harmless when it exists, so several files can go into one folder. The
// stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the loader opens the file.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Writes the floats 0, 1, 2 and so on in the machine's own byte order, so a value also tells its
// position: element 2047 must read back as 2047.0, and a shifted read shows at once. Whole numbers
// this small are exact in a float.
std::string floatBytes(int64_t count) {
    std::string bytes;
    for (int64_t i = 0; i < count; ++i) {
        const float value = static_cast<float>(i);
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return bytes;
}

std::string modelBytes() {
    const auto model = testing::characterModel();
    return {reinterpret_cast<const char*>(model.data()), model.size()};
}

// A pack folder with the three constant files; a size of -1 leaves the file out.
void writePack(const fs::path& pack, int64_t bosBytes, int64_t tableBytes, const std::string& tokenizer) {
    if (bosBytes >= 0) {
        // Sizes are in bytes; a size that is no multiple of 4 gets its remainder as zero bytes, so
        // 130 becomes 32 floats and 2 spare bytes.
        write(pack / "constants_bin/bos_emb.bin", floatBytes(bosBytes / 4) + std::string(bosBytes % 4, '\0'));
    }
    if (tableBytes >= 0) {
        write(pack / "constants_bin/text_embed_table.bin",
              floatBytes(tableBytes / 4) + std::string(tableBytes % 4, '\0'));
    }
    write(pack / "constants_bin/tokenizer.model", tokenizer);
}

TEST(PocketTtsConstantsLoader, LoadsThePackConstants) {
    const TemporaryFolder folder;
    const fs::path pack = folder.path() / "english";
    // The 2 spare bytes must be ignored, and 8192 bytes of table make 2048 floats, two rows of
    // 1024.
    writePack(pack, 130, 8192, modelBytes());
    const auto bundle = L::load(pack);
    EXPECT_EQ(bundle.bosEmbedding.size(), 32U);
    EXPECT_EQ(bundle.bosEmbedding[31], 31.0F);
    EXPECT_EQ(bundle.textEmbedTable.size(), 2048U);
    EXPECT_EQ(bundle.textEmbedTable[2047], 2047.0F);
    EXPECT_EQ(bundle.tokenizer.encode("ab").size(), 3U);
}

TEST(PocketTtsConstantsLoader, RefusesBadPackFiles) {
    struct Case {
        const char* name;
        int64_t bosBytes;
        int64_t tableBytes;
        std::string tokenizer;
        Kind kind;
        const char* message;
        int64_t expected;
        int64_t actual;
    };
    // The expected and actual counts are floats, not bytes: 124 bytes give 31 of 32, 2 bytes give
    // 0, and 4100 bytes give 1025, which covers one row but leaves one value over. Errors other
    // than invalidSize report 0 for both.
    const Case cases[] = {
        {"bos too short", 124, 4096, modelBytes(), Kind::invalidSize, "bos_emb", 32, 31},
        {"bos missing", -1, 4096, modelBytes(), Kind::fileNotFound, "bos_emb", 0, 0},
        {"table under one row", 128, 2, modelBytes(), Kind::invalidSize, "text_embed_table", 1024, 0},
        {"table not whole rows", 128, 4100, modelBytes(), Kind::invalidSize, "text_embed_table", 1024, 1025},
        {"table missing", 128, -1, modelBytes(), Kind::fileNotFound, "text_embed_table", 0, 0},
        {"tokenizer unreadable", 128, 4096, "\x0B", Kind::tokenizerLoadFailed,
         "Invalid SentencePiece model data", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryFolder folder;
        writePack(folder.path(), c.bosBytes, c.tableBytes, c.tokenizer);
        const auto error = thrown<L::LoadError>([&] { (void)L::load(folder.path()); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->message(), c.message);
        EXPECT_EQ(error->expected(), c.expected);
        EXPECT_EQ(error->actual(), c.actual);
    }
    // A size of -1 cannot leave the tokenizer out, so its missing file is made by removing it from
    // a good pack.
    const TemporaryFolder folder;
    writePack(folder.path(), 128, 4096, modelBytes());
    fs::remove(folder.path() / "constants_bin/tokenizer.model");
    const auto error = thrown<L::LoadError>([&] { (void)L::load(folder.path()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "tokenizer.model");
}

TEST(PocketTtsConstantsLoader, LoadsAVoiceSnapshotUnderItsReducedName) {
    // testdata/make_voice_safetensors.py wrote the file with numpy.
    const TemporaryFolder folder;
    // SORABENI_TESTDATA must be set and name the folder that holds voice.safetensors.
    const fs::path source = fs::path(std::getenv("SORABENI_TESTDATA")) / "voice.safetensors";
    fs::create_directories(folder.path() / "constants_bin");
    fs::copy_file(source, folder.path() / "constants_bin/alba2_.safetensors");

    // Hyphen, space and exclamation mark are dropped while the digit and the underscore stay, so
    // this name has to find alba2_.safetensors.
    const auto voice = L::loadVoice("al-ba 2!_", folder.path());
    ASSERT_TRUE(voice.cacheSnapshot.has_value());
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    const auto& snapshot = *voice.cacheSnapshot;
    EXPECT_EQ(snapshot.cacheSeqLen, 2);
    ASSERT_EQ(snapshot.layers.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        // With S = 2 a layer holds 2 x 1 x 2 x 16 x 64 = 4096 values. Element 3 is 1.5 in layer 0
        // and 1001.5 in layer 1, so swapped layers would be noticed.
        ASSERT_EQ(snapshot.layers[i].cache.size(), 4096U);
        EXPECT_EQ(snapshot.layers[i].cache[3], static_cast<float>(i) * 1000 + 1.5F);
    }
    EXPECT_EQ(snapshot.layers[0].offset, 7);
    EXPECT_EQ(snapshot.layers[1].offset, 9);

    const auto missing = thrown<L::LoadError>([&] { (void)L::loadVoice("cosette", folder.path()); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->message(), "cosette.safetensors");
    // Nothing of this name survives the reduction, and the message quotes the name as given rather
    // than the empty result.
    const auto invalid = thrown<L::LoadError>([&] { (void)L::loadVoice("../!", folder.path()); });
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->kind(), Kind::fileNotFound);
    EXPECT_EQ(invalid->message(), "invalid voice name: ../!");
}

// A safetensors file from its header text and data section.
std::string safetensors(const std::string& header, const std::string& data = {}) {
    std::string bytes;
    // The file starts with the header's length as 8 bytes, lowest byte first: for {} that is a 2
    // followed by seven zeros. The shifts give this order on any machine.
    uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) {
        bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return bytes + header + data;
}

// Layers given as (index text, cache dtype, cache shape, offset dtype, offset bytes) entries over
// one shared data section of 16 bytes.
std::string layer(const std::string& index, const std::string& cacheShape = "[2,1,0,16,64]",
                  const std::string& cacheDtype = "F32",
                  const std::string& offset = R"("I64","shape":[1],"data_offsets":[8,16])") {
    // A cache of shape [2,1,0,16,64] has no values, so the empty span [0,0] fits it, and layers
    // can share the same 16 bytes with the offset in the last 8. The index is pasted in as text,
    // which lets a test write 1 as +1 or 01.
    return R"("transformer.layers.)" + index + R"(.self_attn/cache":{"dtype":")" + cacheDtype +
           R"(","shape":)" + cacheShape + R"(,"data_offsets":[0,0]},"transformer.layers.)" + index +
           R"(.self_attn/offset":{"dtype":)" + offset + "}";
}

TEST(PocketTtsConstantsLoader, RefusesBadSafetensorsFiles) {
    const std::string data(16, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
        std::string message;
    };
    std::string hugeLength(8, '\xFF');
    // The shortened {} file keeps 9 of its 10 bytes, so the length claims 2 header bytes where 1
    // is left. A span [0,17] runs one byte past the 16 of data, and [12,16] leaves 4 bytes for an
    // 8-byte offset. Where the offsets differ, layer 1 also has the cache shape [1], so the
    // indices have to be compared before the shapes are checked.
    const Case cases[] = {
        {"too small", "1234567", Kind::invalidSize, "v.safetensors: too small"},
        {"length above Int.max", hugeLength, Kind::invalidSize,
         "v.safetensors: header length 18446744073709551615 exceeds Int.max"},
        {"header overflow", safetensors("{}").substr(0, 9), Kind::invalidSize,
         "v.safetensors: header overflow"},
        {"not JSON", safetensors("{x"), Kind::malformed, ""},
        {"not an object", safetensors("[]"), Kind::malformed, "v.safetensors: header is not a JSON object"},
        {"nested past any header", safetensors(std::string(100'000, '[') + std::string(100'000, ']')),
         Kind::malformed, "v.safetensors: header JSON nested deeper than 64 levels"},
        {"empty object", safetensors("{}"), Kind::invalidSize,
         "v.safetensors: no transformer.layers.*.self_attn/cache entries"},
        {"malformed entry", safetensors(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0]}})"),
         Kind::malformed, "v.safetensors: malformed entry 't'"},
        {"bad shape", safetensors(R"({"t":{"dtype":"F32","shape":["a"],"data_offsets":[0,0]}})"),
         Kind::malformed, "v.safetensors: bad shape for 't'"},
        {"bad offsets", safetensors(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,null]}})"),
         Kind::malformed, "v.safetensors: bad offsets for 't'"},
        {"negative span", safetensors(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", data),
         Kind::invalidSize, "v.safetensors: negative span for 't'"},
        {"negative begin", safetensors(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[-8,4]}})", data),
         Kind::invalidSize, "v.safetensors: negative offset for 't'"},
        {"overflows file", safetensors(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,17]}})", data),
         Kind::invalidSize, "v.safetensors: tensor 't' overflows file"},
        {"gap", safetensors("{" + layer("0") + "," + layer("1") + "," + layer("3") + "}", data),
         Kind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)"},
        {"offsets differ",
         safetensors(
             R"({"transformer.layers.1.self_attn/cache":{"dtype":"F32","shape":[1],"data_offsets":[0,0]},)" +
                 layer("0") + "}",
             data),
         Kind::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"},
        {"cache shape", safetensors("{" + layer("0", "[2,1,0,16]") + "}", data), Kind::malformed,
         "v.safetensors: unexpected cache shape [2, 1, 0, 16]"},
        {"shape mismatch", safetensors("{" + layer("0") + "," + layer("1", "[2,1,1,16,64]") + "}", data),
         Kind::malformed,
         "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 1, 16, 64] vs [2, 1, 0, 16, 64])"},
        {"cache dtype", safetensors("{" + layer("0", "[2,1,0,16,64]", "F16") + "}", data), Kind::malformed,
         "v.safetensors: layer 0 cache dtype F16 (want F32)"},
        {"offset dtype",
         safetensors("{" + layer("0", "[2,1,0,16,64]", "F32", R"("I32","shape":[1],"data_offsets":[8,16])") +
                         "}",
                     data),
         Kind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"},
        {"offset under 8 bytes",
         safetensors("{" + layer("0", "[2,1,0,16,64]", "F32", R"("I64","shape":[1],"data_offsets":[12,16])") +
                         "}",
                     data),
         Kind::invalidSize, "v.safetensors: layer 0 offset holds fewer than 8 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<L::LoadError>([&] { (void)L::parseVoiceCacheSnapshot(c.bytes, "v"); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        // An empty message marks the case that is compared by its beginning only, because the
        // parse detail follows the colon.
        if (!c.message.empty()) {
            EXPECT_EQ(error->message(), c.message);
        } else {
            EXPECT_TRUE(error->message().starts_with("v.safetensors: header JSON parse failed: "));
        }
    }

    // "+1" and "01" both name layer 1; metadata of any kind is skipped.
    const auto snapshot = L::parseVoiceCacheSnapshot(
        safetensors(R"({"__metadata__":[1,2],"x":3,)" + layer("0") + "," + layer("+1") + "}", data), "v");
    EXPECT_EQ(snapshot.layers.size(), 2U);
    // A zero third dimension is a valid, empty cache, so S = 0 is a result here and no error.
    EXPECT_EQ(snapshot.cacheSeqLen, 0);
    EXPECT_EQ(L::parseVoiceCacheSnapshot(safetensors("{" + layer("0") + "," + layer("01") + "}", data), "v")
                  .layers.size(),
              2U);
}

} // namespace
} // namespace corvandeli
