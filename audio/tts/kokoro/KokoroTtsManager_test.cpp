/*
 * Drives KokoroTtsManager from voice choice to written audio against a fake hub, without real
 * speech. The fixture serves vocabulary, lexicon and voice files, moves HOME to a temporary folder
 * and supplies a tiny model. In place of the synthesizer it injects a function that records each
 * request and context and returns "WAV:" plus the text, so the tests can read back what the
 * manager prepared.
 */
#include "audio/tts/kokoro/KokoroTtsManager.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/kokoro/KokoroLexiconCache.hpp"
#include "audio/tts/kokoro/KokoroSynthesizerText.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHubServer;
using platform::ml::MLComputeUnits;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Variant = ModelNames::TTS::Variant;

constexpr const char* kRepo = "Quillandrovane/kokoro-82m-coreml";

// Builds a one-operation model: y is ref_s plus 1 (0x1p+0 is 1.0 as a hexadecimal float).
// input_ids takes no part in the sum; its shape {1, 40} is what the token length of 40 checked
// later comes from.
std::shared_ptr<platform::ml::MLModel> fixtureModel(const fs::path& folder) {
    platform::ml::testing::ModelBuilder b;
    b.input({.name = "input_ids", .dataType = platform::ml::MLMultiArrayDataType::int32, .shape = {1, 40}})
        .input({.name = "ref_s", .shape = {1, 8}})
        .output({.name = "y", .shape = {1, 8}})
        .statement("tensor<fp32, [1, 8]> y = add(x = ref_s, y = " + b.scalar("fp32", "0x1p+0") +
                   ")[name = " + b.str("y") + "];");
    return platform::ml::MLModel::load(b.write(folder / "kokoro_21_5s.mlmodelc"));
}

class KokoroTtsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        hub.addFile(kRepo, "vocab_index.json", R"({"vocab": {"h": 1, "a": 2, ".": 3}})");
        hub.addFile(kRepo, "us_lexicon_cache.json",
                    R"({"lower": {"ha": ["h", "a"]}, "caseSensitive": {"A": ["a"]}})");
        // An empty object holds no style vector, which will do because the injected synthesis
        // function never looks for one. xx_none is not served, so asking for it ends in a 404.
        for (const char* voice : {"af_heart", "af_sky", "af_bella", "af_alloy", "zm_yunyang"})
            hub.addFile(kRepo, std::string("voices/") + voice + ".json", "{}");
        models.kokoroModels[Variant::fiveSecond] = fixtureModel(folder.path());
    }
    // The model cache gets a loader that throws, so a test that synthesises has to hand its models
    // to initialize. The synthesis lambda keeps the fixture's this pointer, so a manager must not
    // outlive the fixture.
    KokoroTtsManager manager(std::string_view voice = "af_heart", int64_t speaker = 0) {
        auto cache = std::make_shared<KokoroModelCache>(std::nullopt, MLComputeUnits::cpuOnly,
                                                        [](const auto&, const auto&, auto) -> TtsModels {
                                                            throw std::runtime_error("no download in tests");
                                                        });
        return KokoroTtsManager(
            voice, speaker, std::nullopt, MLComputeUnits::cpuOnly, cache, std::nullopt,
            [this](const KokoroSynthesisRequest& request, const KokoroSynthesisContext& context) {
                requests.push_back(request);
                contexts.push_back(context);
                return KokoroSynthesizer::SynthesisResult{
                    .audio = "WAV:" + request.text, .chunks = {}, .diagnostics = {}, .voice = request.voice};
            });
    }
    [[nodiscard]] int64_t voiceRequests(const std::string& voice) const {
        const auto paths = hub.requestedPaths();
        return std::count_if(paths.begin(), paths.end(),
                             [&](const auto& p) { return p.ends_with("/voices/" + voice + ".json"); });
    }

    FakeHubServer hub;
    TemporaryFolder home;
    TemporaryFolder folder;
    // Has to be declared after home: members are initialised in declaration order and this one
    // reads home.path(). Each test thus starts with an empty cache folder on disk.
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
    TtsModels models;
    std::vector<KokoroSynthesisRequest> requests;
    std::vector<KokoroSynthesisContext> contexts;
};

TEST_F(KokoroTtsManagerTest, NormalisesAndResolvesVoices) {
    EXPECT_EQ(KokoroTtsManager::normalizeVoice("  \n"), "af_heart");
    EXPECT_EQ(KokoroTtsManager::normalizeVoice(" af_bella\n"), "af_bella");
    const auto m = manager(" ", 0);
    EXPECT_EQ(m.defaultVoice(), "af_heart");
    struct Row {
        std::optional<std::string> voice;
        int64_t speaker;
        const char* expected;
    };
    // The expected names fit a list of 54 voices indexed by the speaker's magnitude modulo 54: -57
    // gives 57 % 54 = 3, af_heart; 54 gives 0, af_alloy; the largest 64-bit value gives 25,
    // bm_fable. Speaker 0 equals the manager's default speaker and so keeps the default voice. A
    // blank voice counts as none, while a named one is trimmed and beats the number.
    const Row rows[] = {
        {std::nullopt, 0, "af_heart"},    {std::nullopt, 3, "af_heart"},
        {std::nullopt, 54, "af_alloy"},   {std::nullopt, -57, "af_heart"},
        {std::nullopt, 53, "zm_yunyang"}, {" ", 11, "am_adam"},
        {" af_sky ", 5, "af_sky"},        {std::nullopt, std::numeric_limits<int64_t>::max(), "bm_fable"}};
    for (const auto& row : rows)
        EXPECT_EQ(m.resolveVoice(row.voice, row.speaker), row.expected) << row.speaker;
    // The most negative 64-bit value has no positive counterpart in its type, so an error is
    // expected instead of a voice.
    const auto error =
        thrown<TTSError>([&] { (void)m.resolveVoice(std::nullopt, std::numeric_limits<int64_t>::min()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed);
}

TEST_F(KokoroTtsManagerTest, RequestsNeedAnInitialisedManager) {
    auto m = manager();
    const auto error = thrown<TTSError>([&] { (void)m.synthesize("Hello"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TTSError::Kind::modelNotFound);
    EXPECT_STREQ(error->what(), "Model Kokoro model not initialized not found");
    // The refusal has to come before any download, so the hub must have seen no request.
    EXPECT_TRUE(hub.requestedPaths().empty());
}

TEST_F(KokoroTtsManagerTest, InitialisesThenSynthesisesThroughTheLoop) {
    auto m = manager("af_heart", 0);
    // The blank entry resolves to the default voice, which is why af_heart appears in the ensured
    // set beside af_sky.
    m.initialize(models, std::set<std::string>{"", "af_sky"});
    EXPECT_TRUE(m.isInitialized());
    EXPECT_EQ(m.ensuredVoices(), (std::set<std::string>{"af_heart", "af_sky"}));
    EXPECT_EQ(m.modelCache()->tokenLength(Variant::fiveSecond), 40);
    EXPECT_TRUE(KokoroSynthesizer::sharedLexiconCache().isLoaded());

    // Three rewrites show in the result: the [word](/phonemes/) markup shrinks to its word,
    // brackets go while their content stays, and 3:00 is spelled out. The markup comes back as an
    // override at word index 1, with "Say" as word 0.
    const std::string wav =
        m.synthesize("Say [ha](/ha/) (twice) at 3:00", std::nullopt, 0, 1.0F, Variant::fiveSecond);
    EXPECT_EQ(wav, "WAV:Say ha twice at three o'clock");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].voice, "af_heart");
    EXPECT_EQ(requests[0].variantPreference, Variant::fiveSecond);
    ASSERT_EQ(requests[0].phoneticOverrides.size(), 1U);
    EXPECT_EQ(requests[0].phoneticOverrides[0].wordIndex, 1);
    EXPECT_EQ(contexts[0].modelCache, m.modelCache().get());
    EXPECT_EQ(contexts[0].customLexicon, nullptr);

    // A new voice is fetched once; an unknown one fails each time and is tried again.
    (void)m.synthesize("ha", "af_bella");
    (void)m.synthesize("ha", "af_bella");
    EXPECT_EQ(voiceRequests("af_bella"), 1);
    for (int i = 0; i < 2; ++i) {
        const auto missing = thrown<TTSError>([&] { (void)m.synthesize("ha", "xx_none"); });
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->kind(), TTSError::Kind::modelNotFound);
    }
    EXPECT_EQ(voiceRequests("xx_none"), 2);

    // The messages tell two checks apart: this text is blank from the start, while "( )" becomes
    // blank only once its brackets are removed.
    const auto blank = thrown<TTSError>([&] { (void)m.synthesize(" \n "); });
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->message(), "Input text is empty");
    const auto brackets = thrown<TTSError>([&] { (void)m.synthesize("( )"); });
    ASSERT_TRUE(brackets);
    EXPECT_EQ(brackets->message(), "Input text is empty after stripping parentheses");

    m.cleanup();
    EXPECT_FALSE(m.isInitialized());
    EXPECT_TRUE(m.ensuredVoices().empty());
    EXPECT_TRUE(thrown<TTSError>([&] { (void)m.synthesize("ha"); }));
}

TEST_F(KokoroTtsManagerTest, WritesFilesAndSetsTheDefaultVoice) {
    auto m = manager();
    m.setDefaultVoice("", 7);
    EXPECT_EQ(m.defaultVoice(), "af_heart");
    EXPECT_EQ(m.defaultSpeakerId(), 7);
    {
        const auto error =
            platform::testing::thrown<TTSError>([&] { (void)m.setDefaultVoice("xx_none", 1); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "Model Voice embedding JSON unavailable for xx_none: Unexpected response "
                                    "(status 404) while downloading "
                                    "xx_none voice embedding JSON not found");
    }
    // A switch that fails must leave the earlier default speaker in place.
    EXPECT_EQ(m.defaultSpeakerId(), 7);

    m.initialize(models);
    m.setCustomLexicon(TtsCustomLexicon(PhonemeLexicon{{"ha", {"a"}}}));
    const fs::path out = folder.path() / "a.wav";
    // Speaker 7 equals the default id set above, so the request is expected to carry the default
    // voice.
    m.synthesizeToFile("ha.", out, std::nullopt, 7);
    EXPECT_EQ(platform::system::readFile(out), "WAV:ha.");
    ASSERT_NE(contexts.back().customLexicon, nullptr);
    EXPECT_EQ(requests.back().voice, "af_heart");
    {
        // The missing parent folder is not created for the caller, and the failure arrives as a
        // FileError, not as a TTSError.
        const auto error = platform::testing::thrown<platform::system::FileError>(
            [&] { (void)m.synthesizeToFile("ha", folder.path() / "none" / "a.wav"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), "Could not write \"" + (folder.path() / "none" / "a.wav").string() +
                                     "\": No such file or directory");
    }
}

// removingBrackets drops round, square and curly brackets but keeps what they enclose, and leaves
// < and > alone. sanitizeInput also trims the ends and squeezes each run of blanks and line breaks
// to one space.
TEST(KokoroSynthesizerTextTest, SanitizesInput) {
    EXPECT_EQ(KokoroSynthesizer::removingBrackets("(a[b{c}])<d>"), "abc<d>");
    EXPECT_EQ(KokoroSynthesizer::sanitizeInput("  a (b)\n\n c  "), "a b c");
}

} // namespace
} // namespace corvandeli
