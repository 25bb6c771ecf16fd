/*
 * Exercises the synthesis loop from its small parts up to a whole request. Variant choice, token
 * framing, joining and speed change are checked as plain functions on hand-made data. Single
 * chunks then run through generated fixture models or scripted ones whose tones and levels reveal
 * which token a sample came from. The end-to-end cases drive a manager whose vocabulary, lexicon
 * and voices come from a fake hub, with model downloads replaced by a function that throws. HOME
 * points at a temporary folder wherever caches could be touched, so each test starts with empty
 * ones.
 */
#include "audio/tts/kokoro/KokoroSynthesizer.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/kokoro/KokoroTtsManager.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/testing/KokoroFixtureModels.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/ThreadPool.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using namespace KokoroSynthesizer;
using platform::hub::testing::FakeHubServer;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLMultiArrayDataType;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using testing::KokoroFixtureOptions;
using testing::writeKokoroFixtureModel;

// A call that does not throw yields "<no error>", so the caller's comparison fails with a readable
// text. A wrong error kind is recorded as a failure, but the message is still returned and
// compared.
std::string processingMessage(const std::function<void()>& call) {
    const auto error = thrown<TTSError>(call);
    if (!error) return "<no error>";
    EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed);
    return error->message();
}

// The fixture's tone of `id` at sample j of its span, at amplitude 0.5.
float tone(int32_t id, int64_t j) {
    // The phase restarts with every token, as j counts from the start of the token's own span and
    // not from the start of the chunk; 24'000 is the sample rate.
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * testing::kokoroFixtureToneHz(id) *
                                             static_cast<double>(j) / 24'000.0));
}

TEST(KokoroSynthesizerPlanTest, VariantChoice) {
    const TokenCapacities capacities{124, 242};
    struct Row {
        int64_t count;
        std::optional<Variant> preference;
        std::optional<Variant> chosen; // nothing: the message
        const char* message;
    };
    // Without a preference the short model is taken only up to 71 tokens, so 72 goes to the long
    // one although 124 would fit. A stated preference skips that threshold and is held to its own
    // capacity alone: 124 passes for the short model, while 130 is an error and does not switch to
    // the long one.
    const Row rows[] = {
        {71, std::nullopt, Variant::fiveSecond, ""},
        {72, std::nullopt, Variant::fifteenSecond, ""},
        {242, std::nullopt, Variant::fifteenSecond, ""},
        {243, std::nullopt, std::nullopt,
         "Chunk token count 243 exceeds supported capacities (short=124, long=242)"},
        {124, Variant::fiveSecond, Variant::fiveSecond, ""},
        {130, Variant::fiveSecond, std::nullopt, "Chunk token count 130 exceeds 5s capacity 124"},
        {3, Variant::fifteenSecond, Variant::fifteenSecond, ""},
        {243, Variant::fifteenSecond, std::nullopt, "Chunk token count 243 exceeds 15s capacity 242"},
    };
    for (const auto& row : rows) {
        if (row.chosen) {
            EXPECT_EQ(selectVariant(row.count, row.preference, capacities), *row.chosen) << row.count;
        } else {
            // The result is cast to void because selectVariant is nodiscard and only its exception
            // matters here.
            EXPECT_EQ(processingMessage([&] { (void)selectVariant(row.count, row.preference, capacities); }),
                      row.message);
        }
    }
    // The threshold is the short capacity when it is below 71.
    EXPECT_EQ(selectVariant(41, std::nullopt, {40, 242}), Variant::fifteenSecond);
}

TEST(KokoroSynthesizerPlanTest, TokenIdsFrameKnownPhonemesAndEntriesCarryTheirPlan) {
    const KokoroVocabulary::Vocabulary vocabulary{{"h", 5}, {"a", 7}, {" ", 16}};
    // "?" is not in the vocabulary and vanishes without a placeholder, so four phonemes give three
    // ids between the two framing zeros. An empty list still gets both zeros.
    EXPECT_EQ(tokenIds({"h", "?", "a", " "}, vocabulary), (std::vector<int32_t>{0, 5, 7, 16, 0}));
    EXPECT_EQ(tokenIds({}, vocabulary), (std::vector<int32_t>{0, 0}));

    TextChunk shortChunk{
        .words = {"ha"}, .atoms = {"ha", "."}, .phonemes = {"h", "a"}, .pauseAfterMs = 250, .text = "ha."};
    TextChunk longChunk = shortChunk;
    longChunk.phonemes.assign(80, "a");
    const auto entries = buildChunkEntries({shortChunk, longChunk}, vocabulary, std::nullopt, {124, 242});
    ASSERT_EQ(entries.size(), 2U);
    // tokenCount includes the framing zeros, so "h" and "a" count as 4. targetTokens is the chosen
    // model's full input length, 124, to which the ids are fitted later.
    EXPECT_EQ(entries[0].templateInfo, (ChunkInfoTemplate{.index = 0,
                                                          .text = "ha.",
                                                          .wordCount = 1,
                                                          .words = {"ha"},
                                                          .atoms = {"ha", "."},
                                                          .pauseAfterMs = 250,
                                                          .tokenCount = 4,
                                                          .variant = Variant::fiveSecond,
                                                          .targetTokens = 124}));
    // 80 phonemes and the two framing zeros make 82, which is past the threshold of 71 and so
    // selects the long model, although the short one would hold them.
    EXPECT_EQ(entries[1].templateInfo.variant, Variant::fifteenSecond);
    EXPECT_EQ(entries[1].templateInfo.targetTokens, 242);
    EXPECT_EQ(entries[1].templateInfo.tokenCount, 82);
}

TEST(KokoroSynthesizerJoinTest, PausesAndCrossfades) {
    const std::vector<float> a(300, 1.0F);
    const std::vector<float> b(400, 3.0F);
    const std::vector<float> tiny(50, 1.0F);
    struct Row {
        std::vector<std::vector<float>> chunks;
        std::vector<int64_t> pauses;
        int64_t length;
        int64_t zerosFrom; // first of the inserted zeros, -1: none
        int64_t zeros;
    };
    // A pause of 250 ms is 250 x 24 = 6000 zeros and rules out a crossfade. Without a pause the
    // seam overlaps by 192 samples, or by the shorter side: 50 samples against 400 overlap by 50
    // and leave 400. An empty chunk overlaps by nothing, so the chunk after it fades into the one
    // before. In the last row the zeros start at 300 + 400 - 192 = 508.
    const Row rows[] = {
        {{a, b}, {250, 0}, 300 + 6000 + 400, 300, 6000},
        {{a, b}, {1, 0}, 300 + 24 + 400, 300, 24},
        {{a, b}, {0, 0}, 300 + 400 - 192, -1, 0},
        {{tiny, b}, {0, 0}, 400, -1, 0},
        {{a, {}, b}, {0, 0, 0}, 300 + 400 - 192, -1, 0},
        // Pauses follow the chunk before; the last chunk's pause is never used.
        {{a, b, a}, {0, 10, 500}, 300 + 400 - 192 + 240 + 300, 508, 240},
    };
    for (const auto& row : rows) {
        const auto joined = joinChunks(row.chunks, row.pauses);
        ASSERT_EQ(std::ssize(joined), row.length);
        // A zerosFrom of -1 fails the loop condition at once, so rows without a pause check the
        // length alone.
        for (int64_t i = row.zerosFrom; row.zerosFrom >= 0 && i < row.zerosFrom + row.zeros; ++i) {
            ASSERT_EQ(joined[static_cast<std::size_t>(i)], 0.0F) << i;
        }
    }
    // The seam is a linear fade from the first chunk into the second.
    const auto joined = joinChunks({a, b}, {0, 0});
    // The overlap covers samples 108 to 299. The second chunk's weight is n / 191 there, so the
    // first overlapped sample is purely the first chunk and the last purely the second. The middle
    // check uses integer division: 191 / 2 is 95, giving a weight of 95 / 191.
    EXPECT_FLOAT_EQ(joined[300 - 192], 1.0F);
    EXPECT_FLOAT_EQ(joined[300 - 1], 3.0F);
    EXPECT_FLOAT_EQ(joined[300 - 192 + 191 / 2], 1.0F + 2.0F * 95.0F / 191.0F);
    // A 50-sample chunk lies wholly inside the fade, which still runs from weight 0 at its first
    // sample to weight 1 at its last.
    const auto small = joinChunks({tiny, b}, {0, 0});
    EXPECT_FLOAT_EQ(small[0], 1.0F);
    EXPECT_FLOAT_EQ(small[49], 3.0F);
}

TEST(KokoroSynthesizerJoinTest, CrudeSpeedChange) {
    const std::vector<float> s{1, 2, 3, 4, 5};
    struct Row {
        float speed;
        std::vector<float> expected;
    };
    // Faster speeds are truncated to a whole step: 3.9 steps by 3 and keeps samples 0 and 3, while
    // 1.2 steps by 1 and changes nothing. Slower ones repeat, so 0.5 doubles each sample. Zero,
    // negative and NaN speeds count as 0.1, which repeats each of the 5 samples 10 times and gives
    // 50.
    const Row rows[] = {
        {1.0F, s},
        {1.005F, s},
        {1.2F, s},
        {2.0F, {1, 3, 5}},
        {3.9F, {1, 4}},
        {0.5F, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
        {0.0F, std::vector<float>(50)},
        {-3.0F, std::vector<float>(50)},
        {std::nanf(""), std::vector<float>(50)},
        // Past the sample count every step keeps the first sample alone; never an integer overflow.
        {std::numeric_limits<float>::infinity(), {1}},
        {1e30F, {1}},
        {5.0F, {1}},
    };
    for (const auto& row : rows) {
        const auto out = adjustSpeed(s, row.speed);
        // A vector of 50 zeros only marks the slowest rows and is not the expected content. Output
        // 9 still being the first sample and output 10 already the second shows that each is
        // repeated exactly 10 times.
        if (row.expected.size() == 50) {
            ASSERT_EQ(out.size(), 50U) << row.speed;
            EXPECT_EQ(out[9], 1.0F);
            EXPECT_EQ(out[10], 2.0F);
        } else {
            EXPECT_EQ(out, row.expected) << row.speed;
        }
    }
}

// Runs synthesizeChunk on its own, with a cache that holds one prepared model and a hand-built
// entry, so neither a lexicon nor a manager is involved.
class KokoroChunkTest : public ::testing::Test {
protected:
    std::shared_ptr<KokoroModelCache> cacheWith(Variant variant, const KokoroFixtureOptions& options) {
        auto cache = std::make_shared<KokoroModelCache>(std::nullopt, MLComputeUnits::cpuOnly,
                                                        [](const auto&, const auto&, auto) -> TtsModels {
                                                            // Stands in for the download. A test that asks for a
                                                            // variant it did not register ends in this exception
                                                            // and not in network traffic.
                                                            throw std::runtime_error("no download in tests");
                                                        });
        cache->registerPreloadedModels(
            {{variant, MLModel::load(writeKokoroFixtureModel(folder.path(), variant, options))}});
        return cache;
    }
    static ChunkEntry entry(Variant variant, int64_t target, int64_t ids) {
        ChunkEntry e;
        e.chunk.words = {"a", "b"};
        e.chunk.text = "a b";
        // The ids cycle through 0 to 4, so neighbouring tokens sound different tones and a shifted
        // or swapped span shows up in the samples.
        for (int64_t i = 0; i < ids; ++i) e.inputIds.push_back(static_cast<int32_t>(i % 5));
        e.templateInfo.variant = variant;
        e.templateInfo.targetTokens = target;
        e.templateInfo.text = "a b";
        return e;
    }

    TemporaryFolder folder;
    TemporaryFolder home;
    // Must be declared after home, whose path it reads while being built. Members are destroyed in
    // reverse order, so the variable goes before the folder it points to.
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
};

TEST_F(KokoroChunkTest, SamplesAreCutToThePredictedDurations) {
    struct Row {
        const char* name;
        Variant variant;
        KokoroFixtureOptions options;
        int64_t ids;
        int64_t samples;
    };
    // Each token lasts its predicted frames x 600 samples, so 10 tokens of one frame make 6000 and
    // the 5-second cut leaves 3600. With two frames per token the 15-second model gives 10 x 2 x
    // 600 = 12000, uncut. In the truncated row only 30 of the 40 ids count: 18000 - 2400 = 15600.
    const Row rows[] = {
        // 10 tokens of one frame, then the 5-second model's last 2400 samples dropped.
        {"five-second", Variant::fiveSecond, {}, 10, 6000 - 2400},
        // Durations read by their own element type give the same length.
        {"half durations", Variant::fiveSecond, {.durationType = MLMultiArrayDataType::float16}, 10, 3600},
        {"with source noise", Variant::fiveSecond, {.declaresSourceNoise = true}, 10, 3600},
        // The 15-second model is never cut.
        {"fifteen-second", Variant::fifteenSecond, {.tokens = 60, .framesPerToken = 2}, 10, 12000},
        // Too many ids: the first T are used, every mask position is set.
        {"truncated", Variant::fiveSecond, {}, 40, 30 * 600 - 2400},
        // A cut of exactly 2400 samples stays: 4 tokens x 600.
        {"at the cut bound", Variant::fiveSecond, {}, 4, 2400},
    };
    for (const auto& row : rows) {
        const auto cache = cacheWith(row.variant, row.options);
        // The context holds a bare pointer, so the cache variable has to stay alive until the
        // chunk is done.
        const KokoroSynthesisContext context{.modelCache = cache.get()};
        const std::vector<float> voice(8, 0.25F);
        const auto result =
            synthesizeChunk(context, 3, entry(row.variant, row.options.tokens, row.ids), voice);
        EXPECT_EQ(result.index, 3) << row.name;
        ASSERT_EQ(std::ssize(result.samples), row.samples) << row.name;
        // Token i (id i % 5) sounds its own tone over its 600 x k samples.
        const int64_t span = 600 * row.options.framesPerToken;
        // Token 3 at offset 77 is the furthest sample read. With one frame per token it is sample
        // 1877, which lies inside even the shortest row of 2400.
        for (const int64_t token : {int64_t{1}, int64_t{3}})
            for (const int64_t j : {int64_t{1}, int64_t{77}})
                EXPECT_NEAR(result.samples[static_cast<std::size_t>(token * span + j)],
                            tone(static_cast<int32_t>(token % 5), j), 1e-4)
                    << row.name;
    }
}

TEST_F(KokoroChunkTest, BadOutputsAndInputsAreErrors) {
    const std::vector<float> voice(8, 0.25F);
    {
        // The fixture names its audio output "samples", so the lookup by "audio" finds nothing and
        // the error lists the names the model did return.
        const auto cache = cacheWith(Variant::fiveSecond, {.audioName = "samples"});
        const KokoroSynthesisContext context{.modelCache = cache.get()};
        EXPECT_EQ(processingMessage(
                      [&] { (void)synthesizeChunk(context, 0, entry(Variant::fiveSecond, 30, 5), voice); }),
                  "Failed to extract 'audio' output. Features: [\"pred_dur\", \"samples\"]");
        // An entry without any ids is refused, and the message identifies it by the chunk's words
        // joined with a space.
        EXPECT_EQ(processingMessage(
                      [&] { (void)synthesizeChunk(context, 0, entry(Variant::fiveSecond, 30, 0), voice); }),
                  "No input IDs generated for chunk: a b");
    }
    {
        // A duration that is not finite cannot be turned into a sample count, so it has to be an
        // error and not a cut of arbitrary length.
        const auto cache = cacheWith(Variant::fiveSecond, {.nonFiniteDurations = true});
        const KokoroSynthesisContext context{.modelCache = cache.get()};
        EXPECT_EQ(processingMessage(
                      [&] { (void)synthesizeChunk(context, 0, entry(Variant::fiveSecond, 30, 5), voice); }),
                  "Model output 'pred_dur' holds a value that is not finite");
    }
    // A default context binds no services. Each step that needs one has to report which is
    // missing, as the pointers are null here.
    EXPECT_EQ(
        processingMessage([&] { (void)synthesizeChunk({}, 0, entry(Variant::fiveSecond, 30, 5), voice); }),
        "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or "
        "withModelCache(_:operation:).");
    EXPECT_EQ(processingMessage([] { ensureLexiconAssets({}); }),
              "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
              "withLexiconAssets(_:operation:).");
}

} // namespace
} // namespace corvandeli

namespace corvandeli {
namespace {

constexpr const char* kRepo = "Quillandrovane/kokoro-82m-coreml";

// The engine end to end: a manager with both fixture models, the vocabulary, lexicon and voice
// from a fake hub, and the synthesis loop it runs by default.
class KokoroEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The base URL is set through a static call, so it has to point at the fake hub before a
        // manager fetches its first file.
        ModelRegistry::setBaseURL(hub.endpoint());
        hub.addFile(kRepo, "vocab_index.json",
                    R"({"vocab": {" ": 16, ".": 4, ",": 3, "h": 50, "ə": 83, "l": 54, "O": 31, "w": 65,
                        "ɜ": 87, "ɹ": 123, "d": 46, "ɡ": 92, "ʊ": 135, "A": 24}})");
        // "dadada" has 32 phonemes, too many for the 30-token model and within reach of the
        // 60-token one. "hello" has 4 and "world" 5, so ordinary sentences fit either model.
        hub.addFile(kRepo, "us_lexicon_cache.json",
                    R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"],
                                  "good": ["ɡ", "ʊ", "d"], "day": ["d", "A"],
                                  "dadada": ["d", "A", "d", "A", "d", "A", "d", "A", "d", "A", "d", "A",
                                             "d", "A", "d", "A", "d", "A", "d", "A", "d", "A", "d", "A",
                                             "d", "A", "d", "A", "d", "A", "d", "A"]},
                        "caseSensitive": {"Hello": ["h", "ə", "l", "O"], "Good": ["ɡ", "ʊ", "d"]}})");
        // Builds the JSON array 0.1 to 0.8. Its eight values match the length of the voice vectors
        // that the single-chunk tests pass to the same kind of fixture model.
        std::string voice = "[";
        for (int i = 0; i < 8; ++i) voice += (i ? ", " : "") + std::to_string(0.1 * (i + 1));
        hub.addFile(kRepo, "voices/af_heart.json", voice + "]");
        // The input lengths of 30 and 60 are far below those used in the planning tests. As the
        // short capacity is under 71, it becomes the threshold itself: chunks of up to 30 tokens
        // take the short model and longer ones the long model.
        models.kokoroModels[Variant::fiveSecond] =
            MLModel::load(writeKokoroFixtureModel(folder.path(), Variant::fiveSecond, {.tokens = 30}));
        models.kokoroModels[Variant::fifteenSecond] =
            MLModel::load(writeKokoroFixtureModel(folder.path(), Variant::fifteenSecond, {.tokens = 60}));
    }
    KokoroTtsManager manager() {
        auto cache = std::make_shared<KokoroModelCache>(std::nullopt, MLComputeUnits::cpuOnly,
                                                        [](const auto&, const auto&, auto) -> TtsModels {
                                                            throw std::runtime_error("no download in tests");
                                                        });
        KokoroTtsManager m("af_heart", 0, std::nullopt, MLComputeUnits::cpuOnly, cache, std::nullopt);
        // Hands over both ready models, so the throwing download function above is not needed for
        // either variant.
        m.initialize(models);
        return m;
    }
    static int64_t wavSamples(const std::string& wav) {
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        uint32_t bytes = 0;
        // Offset 40 of the 44-byte WAV header holds the byte size of the sample data. memcpy reads
        // it without relying on the string's alignment, and 16-bit samples make the count half the
        // bytes.
        std::memcpy(&bytes, wav.data() + 40, 4);
        return bytes / 2;
    }
    // What one chunk's model output keeps: 600 samples per id, less the 5-second model's tail.
    static int64_t chunkLength(const ChunkInfo& chunk) {
        const int64_t length = chunk.tokenCount * 600;
        // 13 tokens on the short model give 7800 - 2400 = 5400 samples, while 4 tokens give
        // exactly 2400 and lose nothing. The upper bound is not reached here, since 30 tokens make
        // at most 18000 samples.
        return chunk.variant == Variant::fiveSecond && length > 2400 && length < 108000 ? length - 2400
                                                                                        : length;
    }

    FakeHubServer hub;
    TemporaryFolder home;
    TemporaryFolder folder;
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
    TtsModels models;
};

TEST_F(KokoroEndToEndTest, ASentenceBecomesAWavOfItsDurationsPausesAndCrossfades) {
    auto m = manager();
    const auto result = m.synthesizeDetailed("Hello world, hello world. Good day, good day, hello world. "
                                             "Hello world, good day, hello world, good day.");
    // With a single chunk there would be no seam, and the pause and crossfade arithmetic below
    // would go untested.
    ASSERT_GE(result.chunks.size(), 2U);
    int64_t expected = 0;
    for (std::size_t i = 0; i < result.chunks.size(); ++i) {
        const auto& chunk = result.chunks[i];
        EXPECT_EQ(std::ssize(chunk.samples), chunkLength(chunk)) << i;
        if (i > 0) {
            const int64_t pause = result.chunks[i - 1].pauseAfterMs;
            // A pause adds 24 samples per millisecond. Otherwise the seam overlaps and shortens
            // the audio by up to 192 samples, limited by the new chunk and by what is already
            // joined, which is why expected is adjusted before the chunk's own length is added.
            expected += pause >= 1 ? pause * 24 : -std::min<int64_t>({192, chunkLength(chunk), expected});
        }
        expected += chunkLength(chunk);
    }
    EXPECT_EQ(wavSamples(result.audio), expected);
    // The diagnostics count the samples as 4-byte floats, whereas the WAV stores them in 2 bytes
    // each, so the two sizes differ for the same audio.
    EXPECT_EQ(result.diagnostics.audioSampleBytes, 4 * expected);
    EXPECT_EQ(result.diagnostics.outputWavBytes, std::ssize(result.audio));
    EXPECT_GT(result.diagnostics.lexiconEntryCount, 0);
    // Scaled to a peak of one: the fixture's tones had amplitude 0.5.
    float peak = 0;
    for (const auto& chunk : result.chunks)
        for (const float x : chunk.samples) peak = std::max(peak, std::fabs(x));
    // The peak is taken over the chunk records, so this also shows that the scaling reaches them
    // and not just the joined WAV. Going from 0.5 to 1 doubles every sample, hence the factor 2
    // below.
    EXPECT_FLOAT_EQ(peak, 1.0F);
    // The first chunk opens with the start id's tone, the second id ("h") follows.
    EXPECT_NEAR(result.chunks[0].samples[77], 2.0F * tone(0, 77), 1e-4);
    // The second token starts at sample 600, and 50 is the id the fake vocabulary gives "h".
    EXPECT_NEAR(result.chunks[0].samples[600 + 77], 2.0F * tone(50, 77), 1e-4);

    // Twice the speed keeps every second sample and drops the joins.
    const auto fast = m.synthesizeDetailed("Hello world.", std::nullopt, 0, 2.0F);
    ASSERT_EQ(fast.chunks.size(), 1U);
    // "Hello world." is 9 letters' phonemes, a space, a full stop and two framing zeros, 13 tokens
    // in all, so full is 5400 and half of it 2700. The + 1 rounds up because sample 0 is kept,
    // which leaves one more sample when the length is odd.
    const int64_t full = chunkLength(fast.chunks[0]);
    EXPECT_EQ(std::ssize(fast.chunks[0].samples), (full + 1) / 2);
    EXPECT_EQ(wavSamples(fast.audio), (full + 1) / 2);
}

// What the engine's door takes: text with nothing to speak, speeds beyond 10 and audio that is not
// finite are refused, speeds below 0.1 count as 0.1, and an unusable voice file is spoken in the
// fallback voice the result names.
TEST_F(KokoroEndToEndTest, BadInputIsRefusedClampedOrAnnounced) {
    const ScopedEnvironmentVariable ci("CI", "");
    // Brackets nested this deeply would exhaust the stack of a parser that recurses without a
    // limit. The request is expected to survive the file and go on in the fallback voice.
    hub.addFile(kRepo, "voices/af_deep.json", std::string(100'000, '[') + std::string(100'000, ']'));
    // The array has the right eight entries, but 1e300 is a valid double far beyond the largest
    // float, about 3.4e38, so the voice cannot be used as floats.
    hub.addFile(kRepo, "voices/af_huge.json", "[1e300, 0, 0, 0, 0, 0, 0, 0]");
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        const char* text;
        const char* voice;
        float speed;
        bool nanModel;     // the 5-second model answers NaN audio
        const char* error; // nullptr: spoken
        const char* spokenVoice;
        double lengthFactor; // of each chunk's samples against the model's
    } cases[] = {
        {"empty text", "", "af_heart", 1.0F, false, "Input text is empty", nullptr, 1},
        {"only brackets and blanks", " ( ]\n ", "af_heart", 1.0F, false,
         "Input text is empty after stripping parentheses", nullptr, 1},
        // Marks the vocabulary holds, which the model would speak as pauses.
        {"nothing speakable", "... !? ,;", "af_heart", 1.0F, false, "Input text has nothing to speak",
         nullptr, 1},
        {"infinite speed", "Hello world.", "af_heart", inf, false, "speed must be at most 10.0, got inf",
         nullptr, 1},
        {"huge speed", "Hello world.", "af_heart", 1e30F, false, "speed must be at most 10.0, got 1e+30",
         nullptr, 1},
        {"the largest speed", "Hello world.", "af_heart", 10.0F, false, nullptr, "af_heart", 0.1},
        {"speed 0 counts as 0.1", "Hello world.", "af_heart", 0.0F, false, nullptr, "af_heart", 10},
        {"voice nested 100,000 deep", "Hello world.", "af_deep", 1.0F, false, nullptr, "af_heart", 1},
        {"voice beyond the float range", "Hello world.", "af_huge", 1.0F, false, nullptr, "af_heart", 1},
        {"model audio that is not finite", "Hello world.", "af_heart", 1.0F, true,
         "Kokoro 5s model produced audio for chunk 1 that is not finite: sample 0 of 600 is NaN", nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = manager();
        if (c.nanModel) {
            // Borrowing the fixture's description keeps input preparation the same as for the real
            // fixture, so only the answer changes. That answer has no "pred_dur", and the expected
            // message shows that all 600 samples are then kept.
            const auto scripted = std::make_shared<platform::ml::testing::ScriptedModel>(
                models.kokoroModels.at(Variant::fiveSecond)->modelDescription(),
                [](const platform::ml::MLFeatureProvider&, platform::ml::MLState*) {
                    const platform::ml::MLMultiArray audio({1, 600}, MLMultiArrayDataType::float32);
                    std::fill_n(audio.data<float>(), 600, std::numeric_limits<float>::quiet_NaN());
                    platform::ml::MLDictionaryFeatureProvider out;
                    out.set("audio", platform::ml::MLFeatureValue(audio));
                    return out;
                });
            // manager() has already registered the fixture for this variant, so the scripted model
            // must be registered afterwards to take its place.
            m.modelCache()->registerPreloadedModels({{Variant::fiveSecond, scripted}});
        }
        if (c.error) {
            EXPECT_EQ(processingMessage([&] { (void)m.synthesizeDetailed(c.text, c.voice, 0, c.speed); }),
                      c.error);
            continue;
        }
        const auto result = m.synthesizeDetailed(c.text, c.voice, 0, c.speed);
        EXPECT_EQ(result.voice, c.spokenVoice);
        ASSERT_FALSE(result.chunks.empty());
        for (const auto& chunk : result.chunks) {
            const double made = static_cast<double>(chunkLength(chunk)) * c.lengthFactor;
            // Keeping every 10th sample from sample 0 on rounds the count up. The small
            // subtraction stops a product that lands a hair above a whole number, as multiplying
            // by 0.1 can, from being rounded up to one sample too many.
            EXPECT_EQ(std::ssize(chunk.samples), static_cast<int64_t>(std::ceil(made - 1e-9)));
            for (const float x : chunk.samples) ASSERT_TRUE(std::isfinite(x));
        }
    }
}

TEST_F(KokoroEndToEndTest, PreferenceAndWordErrorsEndTheRequest) {
    auto m = manager();
    // One word of 32 phonemes does not fit the 5-second model's 30 ids.
    const auto error =
        thrown<TTSError>([&] { (void)m.synthesize("Dadada.", std::nullopt, 0, 1.0F, Variant::fiveSecond); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed);
    // Only the two ends of the message are compared, which leaves the exact token count between
    // them open.
    EXPECT_TRUE(error->message().starts_with("Chunk token count ")) << error->message();
    EXPECT_TRUE(error->message().ends_with(" exceeds 5s capacity 30")) << error->message();

    // With CI set, the absent G2P model is only a warning, so the request carries on until it
    // turns out that no word has phonemes.
    const ScopedEnvironmentVariable ci("CI", "");
    // Words neither lexicon knows, with no grapheme-to-phoneme model to ask.
    const auto none = thrown<TTSError>([&] { (void)m.synthesize("Zzxq qxzz"); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->message(), "No valid words found in text");
}

} // namespace
} // namespace corvandeli

namespace corvandeli {
namespace {

// No lexicon loaded in this process and no G2P files in the cache: every word needs the model.
TEST(KokoroG2PCheckTest, OutOfVocabularyWordsNeedTheModelUnlessOnCI) {
    TemporaryFolder home;
    const ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    // Clears the variable for this test, since a build machine may well set it and the check would
    // then warn and not throw.
    const ScopedEnvironmentVariable noCi("CI", std::nullopt);
    // Lower-cased and with the curly apostrophe made straight, the first 8 distinct keys run from
    // "zeta" to "theta"; "iota" and "kappa" come too late. Sorting puts "gamma", "theta" and
    // "zeta" last, so the five named are alpha, beta, delta, don't and eta.
    const std::string text = "Zeta alpha, beta... gamma delta Don’t eta theta iota kappa alpha !!!";
    const auto error = thrown<TTSError>([&] { KokoroSynthesizer::ensureG2PAvailable(text); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed);
    // The first 8 keys in text order, distinct and sorted, the first 5 of them.
    EXPECT_TRUE(error->message().starts_with(
        "G2P models unavailable but required for OOV words (alpha, beta, delta, don't, eta): "))
        << error->message();
    // Marks alone yield no words to look up, so the absent model does not matter even with CI
    // unset. An exception here would fail the test without any assertion.
    KokoroSynthesizer::ensureG2PAvailable("... !!! ,");
    const ScopedEnvironmentVariable ci("CI", "");
    KokoroSynthesizer::ensureG2PAvailable(text);
}

} // namespace
} // namespace corvandeli

namespace corvandeli {
namespace {

// Outputs with padded strides and half-precision durations are read by their real layout, never
// as densely packed 32-bit floats.
TEST_F(KokoroChunkTest, OutputsAreReadThroughTheirElementTypeAndStrides) {
    // Loaded only for its input and output description; the predictions come from the scripted
    // model below.
    const auto described =
        MLModel::load(writeKokoroFixtureModel(folder.path(), Variant::fifteenSecond, {.tokens = 60}));
    const auto scripted = std::make_shared<platform::ml::testing::ScriptedModel>(
        described->modelDescription(), [](const platform::ml::MLFeatureProvider&, platform::ml::MLState*) {
            // The strides put the 3000 logical samples at the even buffer positions. The 9.0 in
            // the odd ones is filler that would appear in the result if the buffer were read as
            // dense.
            const platform::ml::MLMultiArray audio({1, 3000}, MLMultiArrayDataType::float32, {6000, 2});
            for (int64_t i = 0; i < 6000; ++i) audio.data<float>()[i] = i % 2 == 0 ? 0.25F : 9.0F;
            // Five durations of one frame make 5 x 600 = 3000 samples, exactly the audio's length,
            // so a misread duration would shorten the result.
            const platform::ml::MLMultiArray durations({1, 5}, MLMultiArrayDataType::float16, {10, 2});
            for (int64_t i = 0; i < 5; ++i) durations.setValue({0, i}, 1.0);
            platform::ml::MLDictionaryFeatureProvider out;
            out.set("audio", platform::ml::MLFeatureValue(audio));
            out.set("pred_dur", platform::ml::MLFeatureValue(durations));
            return out;
        });
    auto cache = std::make_shared<KokoroModelCache>(std::nullopt, MLComputeUnits::cpuOnly,
                                                    [](const auto&, const auto&, auto) -> TtsModels {
                                                        throw std::runtime_error("no download in tests");
                                                    });
    cache->registerPreloadedModels({{Variant::fifteenSecond, scripted}});
    const KokoroSynthesisContext context{.modelCache = cache.get()};
    const auto result =
        synthesizeChunk(context, 0, entry(Variant::fifteenSecond, 60, 5), std::vector<float>(8, 1));
    // The full 3000 samples remain because the 15-second model has no tail removed.
    EXPECT_EQ(result.samples, std::vector<float>(3000, 0.25F));
}

} // namespace
} // namespace corvandeli

namespace corvandeli {
namespace {

// Each running chunk holds its inputs and a noise buffer: never more chunks at once than cores.
TEST_F(KokoroEndToEndTest, ChunksRunAtMostOnePerCoreAndJoinInTextOrder) {
    auto m = manager();
    // The counters are shared pointers captured by value, so they live as long as the scripted
    // model does, whichever thread or cache holds it last.
    auto running = std::make_shared<std::atomic<int64_t>>(0);
    auto most = std::make_shared<std::atomic<int64_t>>(0);
    const auto scripted = std::make_shared<platform::ml::testing::ScriptedModel>(
        models.kokoroModels.at(Variant::fifteenSecond)->modelDescription(),
        [running, most](const platform::ml::MLFeatureProvider& input, platform::ml::MLState*) {
            const int64_t now = ++*running;
            int64_t seen = most->load();
            // Raises the recorded maximum without a lock. A failed exchange reloads seen with the
            // current value, so the loop ends as soon as this thread or another has stored a
            // number at least as high as now.
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            // The chunk's token count as its level, so the join order shows in the audio.
            const auto mask = input.featureValue("attention_mask")->multiArrayValue()->floatValues();
            float tokens = 0;
            // The mask holds 1 for each position in use and 0 for the padding, so its sum is the
            // chunk's token count.
            for (const float x : mask) tokens += x;
            const platform::ml::MLMultiArray audio({1, 600}, MLMultiArrayDataType::float32);
            std::fill_n(audio.data<float>(), 600, tokens);
            platform::ml::MLDictionaryFeatureProvider out;
            out.set("audio", platform::ml::MLFeatureValue(audio));
            --*running;
            return out;
        });
    m.modelCache()->registerPreloadedModels({{Variant::fifteenSecond, scripted}});
    std::string text;
    // More than three rounds of chunks for the available cores, so a loop that started them all
    // together would push the maximum past the limit checked below.
    const int64_t chunks = 3 * platform::system::ThreadPool::defaultThreadCount() + 1;
    // Each sentence becomes a chunk of its own, as two of them exceed the 60-token capacity. Both
    // kinds are longer than 30 tokens, so all of them reach the scripted model.
    for (int64_t i = 0; i < chunks; ++i) text += i % 2 == 0 ? "Dadada. " : "Dadada hello. ";
    const auto result = m.synthesizeDetailed(text);
    ASSERT_EQ(std::ssize(result.chunks), chunks);
    EXPECT_GE(most->load(), 1);
    EXPECT_LE(most->load(), platform::system::ThreadPool::defaultThreadCount());
    for (int64_t i = 0; i < chunks; ++i) {
        const auto& chunk = result.chunks[static_cast<std::size_t>(i)];
        // "Dadada." is 32 phonemes, a full stop and two framing zeros, 35 in all. "Dadada hello."
        // adds a space and 4 phonemes, which makes 40.
        EXPECT_EQ(chunk.tokenCount, i % 2 == 0 ? 35 : 40) << i;
        ASSERT_EQ(chunk.samples.size(), 600U);
        // The loudest chunks have level 40, and scaling to a peak of 1 divides everything by that.
        // The levels must therefore alternate between 0.875 and 1 in text order, whatever order
        // the predictions finished in.
        EXPECT_FLOAT_EQ(chunk.samples[0], static_cast<float>(chunk.tokenCount) / 40.0F) << i;
    }
}

} // namespace
} // namespace corvandeli
