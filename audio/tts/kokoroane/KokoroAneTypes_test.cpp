/*
 * Pins the values, texts and limits that the Kokoro ANE types promise, without running any model.
 * Two tests compare constants and error messages in memory. The other two write files into a
 * TemporaryFolder, load them through KokoroAneVoicePack or KokoroAneVocab, and check either the
 * parsed data or the kind and description of the error thrown. The voice pack bytes come from the
 * fixture, whose values encode their own position, so a wrong offset shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/KokoroAneStage.hpp"
#include "audio/tts/kokoroane/KokoroAneVariant.hpp"
#include "audio/tts/kokoroane/KokoroAneVocab.hpp"
#include "audio/tts/kokoroane/KokoroAneVoicePack.hpp"
#include "audio/tts/kokoroane/testing/KokoroAneFixtureRepository.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Kind = KokoroAneError::Kind;

TEST(KokoroAneTypesTest, NamesAndPresets) {
    EXPECT_EQ(kokoroAneVariantFromRaw("mandarin"), KokoroAneVariant::mandarin);
    // The match is exact, so a capital letter, a short form and an empty name each give no
    // variant.
    for (const char* raw : {"Mandarin", "zh", ""}) EXPECT_FALSE(kokoroAneVariantFromRaw(raw)) << raw;
    EXPECT_EQ(folderName(repo(KokoroAneVariant::mandarin)), "kokoro-82m-coreml/ANE-zh");
    EXPECT_EQ(defaultVoice(KokoroAneVariant::mandarin), "zf_001");
    EXPECT_EQ(kokoroAneStageFromRaw("postAlbert"), KokoroAneStage::postAlbert);
    EXPECT_FALSE(kokoroAneStageFromRaw("PostAlbert"));
    EXPECT_EQ(fileName(KokoroAneStage::postAlbert), "KokoroPostAlbert.mlmodelc");

    const auto preset = KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_);
    EXPECT_EQ(preset, KokoroAneComputeUnits::defaultUnits());
    // Starts from a preset that differs from the default in prosody, noise and tail. Equality
    // after changing those three shows that the remaining units already agreed.
    auto differing = KokoroAneComputeUnits::allAne();
    differing.prosody = differing.noise = differing.tail = platform::ml::MLComputeUnits::all;
    EXPECT_EQ(differing, preset);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly).vocoder,
              platform::ml::MLComputeUnits::cpuOnly);
    // A fresh object must sum to zero. 2.5 and 1 are exact in binary floating point, so their sum
    // can be compared with EXPECT_EQ rather than a tolerance.
    KokoroAneStageTimings timings;
    EXPECT_EQ(timings.total(), 0.0);
    timings.forStage(KokoroAneStage::tail) = 2.5;
    timings.forStage(KokoroAneStage::albert) = 1;
    EXPECT_EQ(timings.total(), 3.5);
}

TEST(KokoroAneTypesTest, ErrorTexts) {
    struct Row {
        KokoroAneError error;
        Kind kind;
        const char* text;
    };
    // Whole messages are compared, so rewording an error means changing its row here. The 510 in
    // the phoneme row is not passed in: the error supplies the limit itself, while the frame row
    // passes both of its numbers.
    const Row rows[] = {
        {KokoroAneError::modelNotLoaded("KokoroAlbert.mlmodelc"), Kind::modelNotLoaded,
         "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("Invalid voice name: ../"), Kind::downloadFailed,
         "KokoroAne download failed: Invalid voice name: ../"},
        {KokoroAneError::vocabMissing("/tmp/x/vocab.json"), Kind::vocabMissing,
         "KokoroAne vocab.json not found at /tmp/x/vocab.json."},
        {KokoroAneError::vocabParseFailed("/tmp/x/vocab.json", "expected top-level JSON object"),
         Kind::vocabParseFailed,
         "KokoroAne vocab.json at /tmp/x/vocab.json is malformed: expected top-level JSON object"},
        {KokoroAneError::voicePackMissing("/v/a.bin"), Kind::voicePackMissing,
         "KokoroAne voice pack not found at /v/a.bin."},
        {KokoroAneError::invalidVoicePack("x"), Kind::invalidVoicePack, "KokoroAne voice pack is invalid: x"},
        {KokoroAneError::phonemeSequenceTooLong(600), Kind::phonemeSequenceTooLong,
         "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("(empty input)"), Kind::inputProcessingFailed,
         "KokoroAne input processing failed: (empty input)"},
        {KokoroAneError::acousticFramesExceedCap(2345, 2000), Kind::acousticFramesExceedCap,
         "KokoroAne PostAlbert produced T_a=2345 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::predictionFailed("prosody", "boom"), Kind::predictionFailed,
         "KokoroAne stage 'prosody' failed: boom"},
        {KokoroAneError::unexpectedOutputShape("tail", "MLMultiArray for 'audio'", "nil"),
         Kind::unexpectedOutputShape,
         "KokoroAne stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil)."},
        {KokoroAneError::audioConversionFailed("no"), Kind::audioConversionFailed,
         "KokoroAne audio conversion failed: no"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.kind(), row.kind) << row.text;
        // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(row.error.what(), row.text);
    }
}

TEST(KokoroAneTypesTest, VoicePackFilesAndRows) {
    TemporaryFolder folder;
    const std::string pack = testing::kokoroAneFixtureVoicePack();
    // 510 rows of 256 floats at 4 bytes each make 522,240 bytes. The rows below rely on this size,
    // so a wrong fixture stops the test here.
    ASSERT_EQ(pack.size(), 522'240U);
    platform::system::writeFileAtomically(folder.path() / "good.bin", pack);
    const auto voice = KokoroAneVoicePack::load(folder.path() / "good.bin");
    struct Row {
        int64_t count;
        float row;
    };
    // A count selects row count - 1, held within 0 to 509: 2 gives row 1, 510 gives row 509, 9999
    // is held at 509, and both 0 and -4 fall back to row 0.
    for (const Row row : {Row{0, 0}, Row{1, 0}, Row{2, 1}, Row{510, 509}, Row{9999, 509}, Row{-4, 0}}) {
        const auto [prosody, timbre] = voice.styleVectors(row.count);
        ASSERT_EQ(prosody.size(), 128U);
        ASSERT_EQ(timbre.size(), 128U);
        // The fixture stores r + v / 1000 at value v of row r. A prosody half that begins at r +
        // 0.128 therefore starts at value 128, and a timbre half running from r to r + 0.127
        // covers values 0 to 127.
        EXPECT_FLOAT_EQ(prosody[0], row.row + 0.128F) << row.count;
        EXPECT_FLOAT_EQ(timbre[0], row.row) << row.count;
        EXPECT_FLOAT_EQ(timbre[127], row.row + 0.127F) << row.count;
    }
    struct Bad {
        std::string bytes;
        Kind kind;
        std::string text;
    };
    // Losing 4 bytes leaves 522,236, still a multiple of 4, so the element count of 130,559 is
    // what fails. One extra byte fails the multiple-of-4 check first. An empty file passes that
    // check, since 0 % 4 is 0, and is refused for its count of 0.
    const Bad bads[] = {
        {pack.substr(4), Kind::invalidVoicePack,
         "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559"},
        {pack + "x", Kind::invalidVoicePack,
         "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4"},
        {"", Kind::invalidVoicePack, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"},
    };
    for (const auto& bad : bads) {
        platform::system::writeFileAtomically(folder.path() / "bad.bin", bad.bytes);
        const auto error =
            thrown<KokoroAneError>([&] { (void)KokoroAneVoicePack::load(folder.path() / "bad.bin"); });
        // Must be an ASSERT: the next lines dereference the result, which is empty when nothing
        // was thrown.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), bad.kind);
        EXPECT_EQ(error->description(), bad.text);
    }
    const auto missing =
        thrown<KokoroAneError>([&] { (void)KokoroAneVoicePack::load(folder.path() / "none.bin"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(),
              "KokoroAne voice pack not found at " + (folder.path() / "none.bin").string() + ".");
}

TEST(KokoroAneTypesTest, VocabularyReadingAndEncoding) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "vocab.json";
    platform::system::writeFileAtomically(
        file, R"({"a": 43, "ə": 83, "e\u0301": 7, "ab": 1, "q": "7", "x": 1.5, "y": 4294967296, "z": -3})");
    const auto vocab = KokoroAneVocab::load(file);
    EXPECT_EQ(vocab.map,
              (std::unordered_map<std::string, int32_t>{{"a", 43}, {"ə", 83}, {"e\u0301", 7}, {"z", -3}}));
    EXPECT_EQ(vocab.encode("aəz"), (std::vector<int32_t>{0, 43, 83, -3, 0}));
    // "?" has no id and leaves no gap, and "e" with its combining accent is looked up as one
    // character, giving 7.
    EXPECT_EQ(vocab.encode("a?e\u0301"), (std::vector<int32_t>{0, 43, 7, 0}));
    EXPECT_EQ(vocab.encode(""), (std::vector<int32_t>{0, 0}));
    // The longest accepted input: 510 ids plus the two framing zeros make 512. One more character
    // must throw.
    EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512U);
    const auto tooLong = thrown<KokoroAneError>([&] { (void)vocab.encode(std::string(511, 'a')); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->description(), "KokoroAne phoneme sequence has 511 characters (max 510).");

    platform::system::writeFileAtomically(file, "[1]");
    const auto notObject = thrown<KokoroAneError>([&] { (void)KokoroAneVocab::load(file); });
    ASSERT_TRUE(notObject);
    EXPECT_EQ(notObject->kind(), Kind::vocabParseFailed);
    EXPECT_EQ(notObject->description(),
              "KokoroAne vocab.json at " + file.string() + " is malformed: expected top-level JSON object");
    // The brackets balance, so this is well-formed JSON and only the nesting limit can refuse it,
    // which has to happen before the parser walks 100,000 levels.
    platform::system::writeFileAtomically(file, "{\"a\": " + std::string(100'000, '[') +
                                                    std::string(100'000, ']') + "}");
    const auto deep = thrown<KokoroAneError>([&] { (void)KokoroAneVocab::load(file); });
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->description(), "KokoroAne vocab.json at " + file.string() +
                                       " is malformed: JSON nested deeper than 64 levels");
    const auto missing =
        thrown<KokoroAneError>([&] { (void)KokoroAneVocab::load(folder.path() / "none.json"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), Kind::vocabMissing);
}

} // namespace
} // namespace corvandeli
