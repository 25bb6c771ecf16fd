/*
 * Checks how a vector is picked from parsed JSON, then how voice files are found, cached and
 * replaced by the default voice. The fixture moves both HOME and the working folder to temporary
 * folders, since candidate paths come from both. The code's caches last as long as the process,
 * whereas the folders change with each test. The error test expects af_heart to be absent, so it
 * needs a process in which no earlier test has loaded that voice.
 */
#include "audio/tts/kokoro/KokoroVoiceEmbeddings.hpp"

#include <gtest/gtest.h>

#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using namespace KokoroSynthesizer;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Vector = std::vector<float>;

TEST(KokoroVoiceVectorTest, TheVectorForALength) {
    // Several members must be passed over when a length is looked up: "x" is not decimal, "30"
    // holds no array and the twenty-digit key overflows. Length 9 therefore falls to key -5, and
    // 1000 falls to 40.
    const auto json = nlohmann::ordered_json::parse(
        R"({"40": [4], "10": [1], "+20": [2], "20": [22], "x": [9], "-5": [5], "30": "no", "99999999999999999999": [8]})");
    struct Row {
        int64_t length;
        Vector expected;
    };
    // The exact length (the earlier of "+20" and "20"), else the last vector of the largest key below.
    const Row rows[] = {{40, {4}}, {25, {22}}, {20, {2}}, {10, {1}}, {9, {5}}, {-5, {5}}, {1000, {4}}};
    for (const auto& row : rows)
        EXPECT_EQ(extractVoiceVector(json, "af_x", row.length), row.expected) << row.length;
    // Below every key: the first vector in file order, whatever its key.
    const auto noLow = nlohmann::ordered_json::parse(R"({"x": "no", "y": [7, 8], "10": [1]})");
    EXPECT_EQ(extractVoiceVector(noLow, "af_x", 3), (Vector{7, 8}));

    struct Shape {
        const char* json;
        std::optional<Vector> expected;
    };
    // Each text is asked for voice af_x at length 5, so "5" would be an exact match and still
    // loses to "embedding" and to the voice id. An empty array is a valid, empty vector, unlike
    // nothing.
    const Shape shapes[] = {
        {"[1, 2.5, -3]", Vector{1, 2.5F, -3}},
        {"[]", Vector{}},
        {R"({"embedding": [1], "af_x": [2], "5": [3]})", Vector{1}},
        {R"({"embedding": "x", "af_x": [2], "5": [3]})", Vector{2}},
        {R"([1, "2"])", std::nullopt},
        {R"([[1, 2]])", std::nullopt},
        {R"({"a": null})", std::nullopt},
        {"3", std::nullopt},
        // No float holds these: converting them would be undefined.
        {"[1, 1e300]", std::nullopt},
        {"[-3.5e38]", std::nullopt},
        {"[3.4e38]", Vector{3.4e38F}},
    };
    for (const auto& shape : shapes)
        EXPECT_EQ(extractVoiceVector(nlohmann::ordered_json::parse(shape.json), "af_x", 5), shape.expected)
            << shape.json;
}

class KokoroVoiceEmbeddingTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        fs::current_path(work.path());
    }
    // Runs before the members are destroyed, so the process has left the work folder by the time
    // that folder goes away.
    void TearDown() override { fs::current_path(previous); }
    // The path has to match the voices folder the code derives from HOME; otherwise these files
    // would never be looked at.
    void writeCached(const std::string& voice, std::string_view json) {
        const fs::path path = home.path() / ".cache/corvandeli/Models/kokoro/voices" / (voice + ".json");
        fs::create_directories(path.parent_path());
        platform::system::writeFileAtomically(path, json);
    }
    // Returns a marker text when nothing was thrown, so the caller's comparison fails with a
    // readable message and the empty optional is not dereferenced.
    std::string modelNotFound(const std::function<void()>& call) {
        const auto error = thrown<TTSError>(call);
        if (!error) return "<no error>";
        EXPECT_EQ(error->kind(), TTSError::Kind::modelNotFound);
        return error->message();
    }

    TemporaryFolder home;
    TemporaryFolder work;
    fs::path previous;
    // Depends on home being declared above it, because its initialiser reads that folder's path.
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
};

TEST_F(KokoroVoiceEmbeddingTest, FilesAreFoundInOrderAndFallBackToTheDefaultVoice) {
    writeCached("af_heart", "[3, 4]");
    writeCached("af_sky", "[1, 1]");
    fs::create_directories(work.path() / "voices");
    // The same voice now exists twice, and the copy in the working folder must win: [0, 2] with
    // norm 2, not the cached [1, 1].
    platform::system::writeFileAtomically(work.path() / "voices/af_sky.json", "[0, 2]");
    const auto sky = voiceEmbedding("af_sky", 5, 2);
    EXPECT_EQ(sky.voiceID, "af_sky");
    EXPECT_EQ(sky.vector, (Vector{0, 2}));
    EXPECT_FLOAT_EQ(sky.l2Norm, 2.0F);

    const auto fallback = voiceEmbedding("am_adam", 5, 2);
    EXPECT_EQ(fallback.voiceID, "af_heart");
    EXPECT_FLOAT_EQ(fallback.l2Norm, 5.0F);

    // A broken file is not skipped for a later candidate; the default voice takes over.
    platform::system::writeFileAtomically(work.path() / "am_echo.json", "{");
    writeCached("am_echo", "[9, 9]");
    EXPECT_EQ(voiceEmbedding("am_echo", 5, 2).voiceID, "af_heart");

    // Files are read once per process.
    writeCached("af_heart", "[1, 0]");
    EXPECT_EQ(voiceEmbedding("af_heart", 5, 2).vector, (Vector{3, 4}));

    ChunkEntry three;
    three.inputIds = {0, 1, 0};
    ChunkEntry five;
    five.inputIds = {0, 1, 2, 3, 0};
    // The file for af_sky is a flat array, so it serves both lengths; the repeated length 3 adds
    // no third entry.
    const auto byLength = voiceEmbeddings("af_sky", {three, five, three}, 2);
    EXPECT_EQ(byLength.size(), 2U);
    EXPECT_TRUE(byLength.contains(3) && byLength.contains(5));
}

TEST_F(KokoroVoiceEmbeddingTest, UnusableVoicesAreErrors) {
    writeCached("af_wide", "[1, 2, 3]");
    const fs::path voices = home.path() / ".cache/corvandeli/Models/kokoro/voices";
    EXPECT_EQ(modelNotFound([] { (void)voiceEmbedding("af_wide", 5, 2); }),
              "Voice embedding for af_wide has unexpected length (expected 2, got 3)");
    // The second call gets the vector from the cache and must fail in the same way, as the length
    // is checked after the lookup.
    EXPECT_EQ(modelNotFound([] { (void)voiceEmbedding("af_wide", 5, 2); }),
              "Voice embedding for af_wide has unexpected length (expected 2, got 3)");
    // Only one id is listed, because the default voice has no further fallback. The path named is
    // the first candidate, not the last one looked at.
    EXPECT_EQ(modelNotFound([] { (void)voiceEmbedding("af_heart", 5, 2); }),
              "Voice embedding unavailable for af_heart; checked " +
                  (work.path() / "voices/af_heart.json").string());
    // Both ids are listed, but the path belongs to af_heart, the voice tried last.
    EXPECT_EQ(modelNotFound([] { (void)voiceEmbedding("af_none", 5, 2); }),
              "Voice embedding unavailable for af_none, af_heart; checked " +
                  (work.path() / "voices/af_heart.json").string());

    // A file nested deeper than any voice is refused before its parsed copy is cached.
    writeCached("af_deep", std::string(100'000, '[') + std::string(100'000, ']'));
    // Calls the loader directly, since voiceEmbedding would log this error and go on to the
    // default voice.
    const auto deep = thrown<TTSError>([] { (void)loadVoicePayload("af_deep", voiceCandidates("af_deep")); });
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->message(),
              "Voice file " + (voices / "af_deep.json").string() + ": JSON nested deeper than 64 levels");

    // Ids are checked before any path is made from them.
    for (const char* id : {"../af_heart", "af heart", "", "af/heart", "af_heart.json"}) {
        const auto error = thrown<TTSError>([&] { (void)voiceEmbedding(id, 5, 2); });
        ASSERT_TRUE(error) << id;
        EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed);
        EXPECT_EQ(error->message(), "Invalid voice identifier: '" + std::string(id) + "'");
    }
    // This is the place that "../af_heart" would have pointed to from the voices folder.
    EXPECT_FALSE(fs::exists(voices.parent_path() / "af_heart.json"));
}

} // namespace
} // namespace corvandeli
