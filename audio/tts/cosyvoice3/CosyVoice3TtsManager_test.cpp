/*
 * Runs the speech manager end to end against a small generated model repository whose output can
 * be computed in advance, so token ids, sample values and error texts are compared directly. The
 * suite writes that repository once, and the tests in it build their own managers on top, call
 * initialize(), load a voice and then speak. Because the folder is shared, files added by one test
 * stay there for the later ones. The static helpers for cross-fading, special tokens and embedding
 * rows are tested separately with hand-made data and need no repository.
 */
#include "audio/tts/cosyvoice3/CosyVoice3TtsManager.hpp"

#include <cmath>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "audio/tts/cosyvoice3/testing/CosyVoice3FixtureRepository.hpp"
#include "audio/tts/cosyvoice3/testing/CosyVoice3FrontendFixture.hpp"
#include "audio/tts/cosyvoice3/testing/SafetensorsWriter.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// Both ends are included: range(320, 340) gives 21 ids. It is empty when from is above to, and to
// must stay below the largest int32_t, or the last ++t would overflow.
std::vector<int32_t> range(int32_t from, int32_t to) {
    std::vector<int32_t> ids;
    for (int32_t t = from; t <= to; ++t) ids.push_back(t);
    return ids;
}

// The repository is static because writing it is suite-wide work, while managers are made per test
// and share no engine state.
class CosyVoice3TtsManagerTest : public ::testing::Test {
protected:
    // With chainStop = 340, a voice whose prompt ends in token 319 yields tokens 320 to 340, the
    // run the expectations below are built on.
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder("cosyvoice3-manager");
        testing::writeCosyVoice3Repository(folder_->path() / "cosyvoice3", {.chainStop = 340});
    }
    // The raw pointer owns the folder. Resetting it leaves nothing dangling if the suite is set up
    // again in the same process.
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path repo() { return folder_->path() / "cosyvoice3"; }
    // The manager comes back uninitialised, so callers must run initialize() before they
    // synthesize.
    static std::unique_ptr<CosyVoice3TtsManager> withFrontend() {
        return std::make_unique<CosyVoice3TtsManager>(
            repo(), repo() / "tokenizer", repo() / "embeddings" / "embeddings-runtime-fp32.safetensors",
            repo() / "tokenizer" / "special_tokens.json", MLComputeUnits::all);
    }
    // Valid only between SetUpTestSuite() and TearDownTestSuite(); repo() dereferences it without
    // a check.
    static TemporaryFolder* folder_;
};
TemporaryFolder* CosyVoice3TtsManagerTest::folder_ = nullptr;

TEST_F(CosyVoice3TtsManagerTest, AChineseSentenceBecomesAWavThroughTheInterpreter) {
    auto manager = withFrontend();
    manager->initialize();
    const auto voice = manager->loadVoice("cosyvoice3-default-zh");
    // The last id matters most here: generation goes on from 319, so the first spoken token is
    // 320.
    EXPECT_EQ(voice.promptSpeechIds, range(300, 319));

    // Two sentences, long enough together to be cut at the first full stop. Each piece is spoken
    // with the same prompt: the fixture model continues the prompt's last token 319 up to 340.
    const std::string text = "今天天气很好，我们一起去公园散步吧。明天还要早起上班，所以今晚要早点休息。";
    const auto result = manager->synthesize(text, voice, {.seed = 42}, false);

    // 20160 samples for 21 tokens is 960 a token, or 40 ms at 24 kHz.
    const auto piece = testing::expectedFixtureSamples(range(320, 340)); // 21 tokens, 20160 samples
    // 42 is twice 21, which proves that the text was cut in two; a single piece would give 21. The
    // prompt's own 20 tokens are not counted.
    EXPECT_EQ(result.decodedTokens.size(), 42u);
    EXPECT_EQ(result.generatedTokenCount, 42);
    EXPECT_TRUE(result.finishedOnEos);
    // The seam replaces the first piece's last 192 samples with a half-cosine fade into the
    // second piece's first 192.
    ASSERT_EQ(result.samples.size(), 2 * piece.size() - 192);
    // 192 samples are 8 ms at 24 kHz, so the fade starts at 20160 - 192 = 19968. The size
    // assertion above has to come first: it fixes the length at 40128, which keeps the indexes
    // below in range.
    const std::size_t seam = piece.size() - 192;
    // The stride of 97 shares no factor with the 960 samples of a token, so the checks fall on
    // different positions in successive tokens.
    for (std::size_t i = 0; i < seam; i += 97) EXPECT_NEAR(result.samples[i], piece[i], 1e-6f) << i;
    for (std::size_t k = 0; k < 192; k += 17) {
        // The two weights add up to 1 for any k. At k = 0 the old piece counts whole; at k = 102,
        // w is about -0.098, giving 0.451 of the old piece and 0.549 of the new one.
        const float w = std::cos(static_cast<float>(k) / 192.0f * 3.1415925f);
        const float expected = (w + 1) * 0.5f * piece[seam + k] + (1 - w) * 0.5f * piece[k];
        EXPECT_NEAR(result.samples[seam + k], expected, 1e-6f) << k;
    }
    // Starts at 192 because the second piece's earlier samples were mixed into the seam. From
    // there on it must appear unchanged, shifted by seam.
    for (std::size_t i = 192; i < piece.size(); i += 101)
        EXPECT_NEAR(result.samples[seam + i], piece[i], 1e-6f);

    // A 44-byte header and two bytes a sample: 44 + 2 * 40128 = 80300 bytes.
    const auto wav = AudioWAV::data(result.samples, static_cast<double>(result.sampleRate));
    EXPECT_EQ(wav.size(), 44 + 2 * result.samples.size());
}

TEST_F(CosyVoice3TtsManagerTest, OneChunkWhenShortOrAskedAndTheEndOfPromptMarkerIsNeeded) {
    auto manager = withFrontend();
    manager->initialize();
    const auto voice = manager->loadVoice("cosyvoice3-default-zh");
    const std::string longText = "今天天气很好，我们一起去公园散步吧。明天还要早起上班，所以今晚要早点休息。";
    // The fixture's tokens follow from the prompt and not from the text, so 21 tokens mean one
    // piece. The long text, which gives 42 when cut, must also give 21 with chunking disabled.
    EXPECT_EQ(manager->synthesize("你好。", voice, {.seed = 1}, false).decodedTokens, range(320, 340));
    EXPECT_EQ(
        manager->synthesize(longText, voice, {.seed = 1, .disableAutoChunking = true}, false).decodedTokens,
        range(320, 340));

    // A copy with only the prompt text changed; the speech ids still end in 319, so the last call
    // below can expect the usual 21 tokens.
    auto withoutMarker = voice;
    withoutMarker.promptText = "没有标记。";
    const auto error =
        thrown<CosyVoice3Error>([&] { (void)manager->synthesize("你好。", withoutMarker, {}, false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "CosyVoice3 shape mismatch: <|endofprompt|> (id 151646) not present in promptText or ttsText");
    // The marker may stand in the text to speak instead.
    EXPECT_EQ(
        manager->synthesize("你好<|endofprompt|>", withoutMarker, {.seed = 1}, false).generatedTokenCount,
        21);
}

TEST_F(CosyVoice3TtsManagerTest, SynthesisNeedsInitialisationAndTheFrontEnd) {
    CosyVoice3TtsManager fixtureOnly(repo(), MLComputeUnits::cpuOnly);
    // Read straight from the file, so the first two checks meet a manager on which nothing has
    // been called yet.
    const CosyVoice3PromptAssets voice =
        CosyVoice3PromptAssets::load(repo() / "voices" / "cosyvoice3-default-zh.safetensors");
    // Yields false when nothing is thrown, since error is tested before it is dereferenced.
    const auto notInitialized = [&](const std::function<void()>& call) {
        const auto error = thrown<CosyVoice3Error>(call);
        return error && error->kind() == CosyVoice3Error::Kind::notInitialized &&
               error->description() ==
                   "CosyVoice3 pipeline not initialized \u2014 call loadIfNeeded() first.";
    };
    EXPECT_TRUE(notInitialized([&] { (void)fixtureOnly.synthesize("你好", voice, {}, false); }));
    // The input is empty, yet the error must be notInitialized: the state is checked before the
    // input is judged.
    EXPECT_TRUE(notInitialized([&] { (void)fixtureOnly.synthesizePrepared({}, {}); }));
    fixtureOnly.initialize();
    // initialize() has built the synthesizer by now, so what is still lacking is the text front
    // end.
    EXPECT_TRUE(notInitialized([&] { (void)fixtureOnly.synthesize("你好", voice, {}, false); }));

    // A stored reference run speaks without a front end.
    const TemporaryFolder folder;
    // Rows lie one after another, so row 2, column 335 is element 2 * 896 + 335 = 2127.
    std::vector<float> embeds(3 * 896, 0.0f);
    embeds[2 * 896 + 335] = 1.0f; // the last input row is speech token 335's
    // Six prompt tokens go with the 12 mel frames below, two frames a token, and 12 * 80 = 960 mel
    // values.
    const std::vector<int32_t> prompt = range(330, 335);
    testing::SafetensorsWriter()
        .addFloat32("lm_input_embeds", {1, 3, 896}, embeds)
        .addInt32("llm_prompt_speech_ids", {1, 6}, prompt)
        .addFloat32("prompt_mel", {1, 12, 80}, std::vector<float>(960, 0.5f))
        .addFloat32("spk_embedding", {1, 192}, std::vector<float>(192, 0.0f))
        .addInt32("decoded_tokens", {3}, std::vector<int32_t>{336, 337, 338})
        .addInt32("seed", {0}, std::vector<int32_t>{})
        .addInt32("num_prompt_mel", {1}, std::vector<int32_t>{12})
        .addInt32("audio_length_samples", {1}, std::vector<int32_t>{4800})
        .write(folder.path() / "fixture.safetensors");
    const auto reference = testing::CosyVoice3FrontendFixture::load(folder.path() / "fixture.safetensors");
    // The stored run lists three decoded tokens, but the result must reach 340, so the end of that
    // list does not end the speech. The stored seed is an empty tensor; the seed used here comes
    // from the options.
    const auto result =
        fixtureOnly.synthesizePrepared(reference.input, {.seed = 3, .replayDecodedTokens = true});
    EXPECT_EQ(result.decodedTokens, range(336, 340));
}

// What the engine refuses: text with nothing to speak, a voice id that is no plain name or a voice
// of NaNs at the door, and audio that is not finite from HiFT. Nothing silent or NaN is handed out.
TEST_F(CosyVoice3TtsManagerTest, RefusesWhatCannotBeSpoken) {
    auto manager = withFrontend();
    manager->initialize();
    const auto voice = manager->loadVoice("cosyvoice3-default-zh");
    std::vector<float> nanSpeaker(192, 0.25f);
    // One NaN among 192 values must be enough. The other tensors are well formed (2 tokens, 4 * 80
    // = 320 mel values), so the speaker embedding is the only thing to refuse.
    nanSpeaker[0] = std::nanf("");
    testing::SafetensorsWriter()
        .addInt32("llm_prompt_speech_ids", {1, 2}, std::vector<int32_t>{300, 301})
        .addFloat32("prompt_mel", {1, 4, 80}, std::vector<float>(320, 0.5f))
        .addFloat32("spk_embedding", {1, 192}, nanSpeaker)
        .write(repo() / "voices" / "nan-speaker.safetensors");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // loadVoice() reads it.
    std::ofstream(repo() / "voices" / "nan-speaker.json") << R"({"prompt_text": "你好。<|endofprompt|>"})";

    // A repository of its own keeps the non-finite audio away from the shared one. initialize()
    // has to succeed on it, as the fault may only show once audio is made.
    const TemporaryFolder other;
    testing::writeCosyVoice3Repository(other.path() / "cosyvoice3",
                                       {.chainStop = 325, .hiftNotFinite = true});
    const fs::path nanRepo = other.path() / "cosyvoice3";
    CosyVoice3TtsManager nanHiFT(nanRepo, nanRepo / "tokenizer",
                                 nanRepo / "embeddings" / "embeddings-runtime-fp32.safetensors",
                                 nanRepo / "tokenizer" / "special_tokens.json", MLComputeUnits::cpuOnly);
    nanHiFT.initialize();

    // The calls capture by reference and run in the loop below, while manager, voice and nanHiFT
    // are still alive. U+3000, the ideographic space, counts as blank, whereas punctuation alone
    // is not blank but has no letter or digit to speak.
    const struct {
        const char* name;
        std::function<void()> call;
        CosyVoice3Error::Kind kind;
        std::string description; // a prefix when it ends in "of "
    } cases[] = {
        {"empty text", [&] { (void)manager->synthesize("", voice, {.seed = 1}, false); },
         CosyVoice3Error::Kind::invalidInput, "CosyVoice3 invalid input: Input text is empty"},
        {"blank text", [&] { (void)manager->synthesize(" \n\u3000", voice, {.seed = 1}, false); },
         CosyVoice3Error::Kind::invalidInput, "CosyVoice3 invalid input: Input text is empty"},
        {"nothing speakable", [&] { (void)manager->synthesize("。！？……", voice, {.seed = 1}, false); },
         CosyVoice3Error::Kind::invalidInput, "CosyVoice3 invalid input: Input text has nothing to speak"},
        {"voice id that is no name", [&] { (void)manager->loadVoice("../x"); },
         CosyVoice3Error::Kind::invalidInput, "CosyVoice3 invalid input: invalid voice id: ../x"},
        {"voice of a NaN", [&] { (void)manager->loadVoice("nan-speaker"); },
         CosyVoice3Error::Kind::invalidFixture,
         "Invalid CosyVoice3 fixture: spk_embedding is not finite: value 0 of 192 is NaN"},
        {"HiFT audio that is not finite",
         [&] {
             (void)nanHiFT.synthesize("你好。", nanHiFT.loadVoice("cosyvoice3-default-zh"), {.seed = 1},
                                      false);
         },
         CosyVoice3Error::Kind::predictionFailed,
         "CosyVoice3 prediction failed at stage: hift: audio is not finite: sample 0 of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<CosyVoice3Error>(c.call);
        // Leaves the whole test, not just this case, so the cases after a missing error do not
        // run.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        // The number of samples is left open: only the text before it and the closing " is NaN"
        // are compared.
        if (c.description.ends_with("of ")) {
            EXPECT_TRUE(error->description().starts_with(c.description) &&
                        error->description().ends_with(" is NaN"))
                << error->description();
        } else {
            EXPECT_EQ(error->description(), c.description);
        }
    }
}

TEST(CosyVoice3TtsManager, JoinsPiecesWithACosineCrossFade) {
    const std::vector<float> a(1000, 1.0f);
    const std::vector<float> b(50, -1.0f);
    const auto joined = CosyVoice3TtsManager::crossfadeJoin({a, b}, 24'000);
    // The fade overlaps the two arrays, so the length is 1000 + 50 - 25.
    ASSERT_EQ(joined.size(), 1025u);    // c = min(500, 192, 25)
    EXPECT_FLOAT_EQ(joined[975], 1.0f); // w = cos(0) = 1: the old sample whole
    // With 1 fading into -1 the weighted sum (w + 1) / 2 - (1 - w) / 2 is w itself, about 0.063 at
    // k = 12.
    EXPECT_NEAR(joined[975 + 12], std::cos(12.0f / 25.0f * 3.1415925f), 1e-6f);
    // Index 1000 is the first sample after the fade and holds b[25].
    EXPECT_FLOAT_EQ(joined[1000], -1.0f);

    // The empty part makes c = 0 and adds nothing, so b still fades into the end of a.
    EXPECT_EQ(CosyVoice3TtsManager::crossfadeJoin({a, {}, b}, 24'000).size(), 1025u); // empty: no fade
    EXPECT_EQ(CosyVoice3TtsManager::crossfadeJoin({}, 24'000).size(), 0u);
    // Half of one sample rounds down to 0, so c = 0 and the arrays are simply appended.
    EXPECT_EQ(CosyVoice3TtsManager::crossfadeJoin({{1.0f}, {2.0f}}, 24'000),
              (std::vector<float>{1.0f, 2.0f}));
}

TEST(CosyVoice3TtsManager, ParsesSpecialTokens) {
    const TemporaryFolder folder;
    const fs::path file = folder.path() / "special_tokens.json";
    // An empty error marks a case that must parse. In the first one "x" is ignored because the
    // nested object is used. The limits are tested on both sides: 2147483647 is accepted and
    // 2147483648.0 refused, while 4294967296 is 2^32, which would become id 0 if cut to 32 bits.
    const struct {
        const char* json;
        Qwen2BpeTokenizer::Vocabulary expected;
        std::string error;
    } cases[] = {
        {R"({"special_tokens": {"<|a|>": 5, "<|b|>": 2147483647}, "x": 1})",
         {{"<|a|>", 5}, {"<|b|>", 2147483647}},
         ""},
        {R"({"<|a|>": 5, "name": "text"})", {{"<|a|>", 5}}, ""},
        // A whole number written as a float is that id.
        {R"({"<|endofprompt|>": 151646.0, "<|b|>": 2147483647.0})",
         {{"<|endofprompt|>", 151646}, {"<|b|>", 2147483647}},
         ""},
        {R"([1, 2])", {}, "special tokens file must be a JSON object, got array"},
        {R"({})", {}, "special tokens file parsed to an empty map at " + file.string()},
        // Numbers that are no token id are refused, not converted.
        {R"({"<|a|>": 5.5})", {}, "special token <|a|> has id 5.5, which is no 32-bit token id"},
        {R"({"<|a|>": -1})", {}, "special token <|a|> has id -1, which is no 32-bit token id"},
        {R"({"<|a|>": -1.0})", {}, "special token <|a|> has id -1.0, which is no 32-bit token id"},
        {R"({"<|a|>": 2147483648.0})",
         {},
         "special token <|a|> has id 2147483648.0, which is no 32-bit token id"},
        {R"({"<|a|>": 4294967296})",
         {},
         "special token <|a|> has id 4294967296, which is no 32-bit token id"},
        {R"({"<|a|>": 1e300})", {}, "special token <|a|> has id 1e+300, which is no 32-bit token id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Opening the stream truncates the file, so nothing of the previous case remains, and it
        // is closed again before the parser opens it.
        std::ofstream(file) << c.json;
        if (c.error.empty()) {
            EXPECT_EQ(CosyVoice3TtsManager::parseSpecialTokens(file), c.expected);
            continue;
        }
        const auto error =
            thrown<CosyVoice3Error>([&] { (void)CosyVoice3TtsManager::parseSpecialTokens(file); });
        ASSERT_TRUE(error);
        // The refusals share one kind, so only the message tells them apart. message() is the text
        // without the "CosyVoice3 ..." prefix that description() puts before it.
        EXPECT_EQ(error->kind(), CosyVoice3Error::Kind::invalidShape);
        EXPECT_EQ(error->message(), c.error);
    }
}

TEST(CosyVoice3TtsManager, RefusesEmbeddingArraysOfAnotherShape) {
    // The type and the 40 rows are right and only the width is wrong, so the refusal must come
    // from the last dimension.
    const platform::ml::MLMultiArray wrong({1, 40, 448}, platform::ml::MLMultiArrayDataType::float32);
    const auto error = thrown<CosyVoice3Error>([&] { (void)CosyVoice3TtsManager::embeddingRows(wrong, 40); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(),
              "lmInputEmbeds expects [1, 40, 896] fp32, got shape=[1, 40, 448] dtype=65568");
}

} // namespace
} // namespace corvandeli
