/*
 * Tests the local transformer, its weight loader and the sampler against numbers computed
 * elsewhere with numpy. Reference regenerates the same pseudo-random tensors from a fixed seed,
 * writes the weights as .npy files, and the fixture loads them back through the real loader, so
 * most tests cover the path from file to drawn code. Other tests call the static sampling
 * functions directly with small hand-made logits. Many checks also compare the generator's next
 * output with a fresh one, which pins down how much randomness was consumed.
 */
#include "audio/tts/magpie/MagpieLocalSampler.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpieLocalTransformerLoader.hpp"
#include "audio/tts/magpie/MagpieMT19937.hpp"
#include "audio/tts/magpie/NpyReader.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Shape = std::vector<int64_t>;

constexpr float kNever = -std::numeric_limits<float>::infinity();
// kD, kFfn and kPositions are sizes the loader insists on, while kDModel and kCodebooks are set
// through smallConfig to keep the tensors small.
constexpr int64_t kD = 256, kFfn = 1024, kPositions = 10, kDModel = 16, kCodebooks = 2, kCodes = 2024;

// SORABENI_TESTDATA must be set to the folder that holds the expected .npy files.
fs::path testdata(const std::string& name) {
    return fs::path(std::getenv("SORABENI_TESTDATA")) / name;
}

// Writes a version 1.0 .npy file of little-endian floats. The number of values is not compared
// with the shape, so the caller has to keep them in step.
void writeNpy(const fs::path& path, const Shape& shape, const std::vector<float>& data) {
    std::string dims;
    // The comma after each dimension, the last included, makes a one-dimensional shape come out as
    // (256,), which is a tuple in Python, where (256) would be a number.
    for (const auto d : shape) dims += std::to_string(d) + ",";
    const std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }\n";
    std::ofstream out(path, std::ios::binary);
    // The header length is two bytes, low byte first: 300 would be written as 0x2C, 0x01.
    out << "\x93NUMPY" << '\x01' << '\x00' << static_cast<char>(header.size() & 0xFF)
        << static_cast<char>(header.size() >> 8) << header;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
}

// The pseudo-random tensors of testdata/make_local_transformer_reference.py, drawn in its order.
struct Reference {
    // These maps iterate in name order, which is fine for writing files but not for drawing; the
    // draw order lives in `layout`.
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, Shape> shapes;

    Reference() {
        // Each entry is name, shape, offset and scale. All tensors draw from one generator in this
        // order, so adding, moving or resizing an entry changes every tensor after it and
        // invalidates the expected results.
        std::vector<std::tuple<std::string, Shape, double, double>> layout = {
            {"in_proj_weight", {kD, kDModel}, 0, 0.5},
            {"in_proj_bias", {kD}, 0, 0.2},
            {"pos_emb", {kPositions, kD}, 0, 1.0},
            {"norm1_weight", {kD}, 1, 0.4},
            {"norm2_weight", {kD}, 1, 0.4},
            {"sa_qkv_weight", {3 * kD, kD}, 0, 0.25},
            {"sa_o_weight", {kD, kD}, 0, 0.25},
            {"ffn_conv1_weight", {kFfn, kD}, 0, 0.25},
            {"ffn_conv2_weight", {kD, kFfn}, 0, 0.1},
        };
        // Weight and bias alternate per codebook, and the embeddings need a second loop because
        // they come after all the projections.
        for (int c = 0; c < kCodebooks; ++c) {
            layout.emplace_back("out_proj_" + std::to_string(c) + "_weight", Shape{kCodes, kD}, 0, 0.5);
            layout.emplace_back("out_proj_" + std::to_string(c) + "_bias", Shape{kCodes}, 0, 1.0);
        }
        for (int c = 0; c < kCodebooks; ++c) {
            layout.emplace_back("audio_embedding_" + std::to_string(c), Shape{kCodes, kDModel}, 0, 1.0);
        }
        layout.emplace_back("x", Shape{3, kD}, 0, 2.0);
        layout.emplace_back("conditional", Shape{kDModel}, 0, 2.0);
        layout.emplace_back("unconditional", Shape{kDModel}, 0, 2.0);
        MagpieMT19937 mt(1234);
        for (const auto& [name, shape, offset, scale] : layout) {
            int64_t count = 1;
            for (const auto d : shape) count *= d;
            auto& data = values[name];
            for (int64_t i = 0; i < count; ++i) {
                // The top 24 bits become a number in [0, 1), which is centred on 0, scaled and
                // shifted. The norm weights, with offset 1 and scale 0.4, thus lie from 0.8 up to
                // just under 1.2. A raw output of 0x80000000 gives exactly the offset.
                data.push_back(
                    static_cast<float>(offset + scale * ((mt.nextUInt32() >> 8) / 16777216.0 - 0.5)));
            }
            shapes[name] = shape;
        }
    }

    // The weight files in `constants`/local_transformer; the feed-forward kernels as width-1
    // convolutions.
    void writeWeights(const fs::path& constants) const {
        const auto folder = constants / "local_transformer";
        fs::create_directories(folder);
        for (const auto& [name, data] : values) {
            // Embeddings and input vectors are handed to the sampler or transformer directly and
            // are not weight files. The suffix test catches both "conditional" and
            // "unconditional".
            if (name.starts_with("audio_embedding") || name == "x" || name.ends_with("conditional")) continue;
            auto shape = shapes.at(name);
            if (name.starts_with("ffn_")) shape.push_back(1);
            writeNpy(folder / (name + ".npy"), shape, data);
        }
    }
};

// Built once on first use and shared by all tests, since it takes about 1.9 million draws. It is
// const, so no test can disturb another through it.
const Reference& reference() {
    static const Reference instance;
    return instance;
}

MagpieModelConfig smallConfig() {
    auto config = MagpieModelConfig::builtInDefaults();
    config.dModel = kDModel;
    config.numCodebooks = kCodebooks;
    return config;
}

class MagpieLocalSamplerTest : public ::testing::Test {
protected:
    // Each test gets its own folder and freshly loaded weights, so one that changes files or
    // weights leaves the others alone.
    void SetUp() override {
        reference().writeWeights(folder_.path());
        weights_ = MagpieLocalTransformerLoader::load(folder_.path(), smallConfig());
    }

    // Takes the weights as an argument so that a test can pass an altered copy in place of
    // weights_.
    MagpieLocalSampler sampler(const MagpieLocalTransformerWeights& weights) const {
        return {MagpieLocalTransformer(weights),
                {reference().values.at("audio_embedding_0"), reference().values.at("audio_embedding_1")}};
    }

    TemporaryFolder folder_;
    MagpieLocalTransformerWeights weights_;
};

// The tolerance is absolute up to magnitude 1 and relative beyond: 1e-4 for an expected 0.2, 5e-3
// for 50. A failed ASSERT here leaves only this helper, and the calling test goes on.
void expectClose(std::span<const float> actual, std::span<const float> expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 1e-4f * std::max(1.0f, std::abs(expected[i]))) << i;
    }
}

TEST_F(MagpieLocalSamplerTest, ForwardPassAndLogitsMatchTheNumpyReference) {
    EXPECT_EQ(weights_.localDim, 256);
    EXPECT_EQ(weights_.ffnDim, 1024);
    EXPECT_EQ(weights_.maxPositions, 10);
    EXPECT_EQ(weights_.dModel, kDModel);
    EXPECT_EQ(weights_.outProjWeights.size(), 2u);
    const MagpieLocalTransformer lt(weights_);
    const auto out = lt.forward(reference().values.at("x"), 3);
    expectClose(out, NpyReader::load(testdata("lt_forward_expected.npy")).data);
    // Row 2, the last of the three, starts at element 2 * 256 = 512; its logits are taken for
    // codebook 1.
    const auto logits = lt.codebookLogits(std::span<const float>(out).subspan(2 * kD, kD), 1);
    expectClose(logits, NpyReader::load(testdata("lt_logits_expected.npy")).data);

    // Causality: the first row does not depend on the rows after it.
    const auto one = lt.forward(reference().values.at("x"), 1);
    expectClose(one, std::span<const float>(out).first(kD));

    // The buffer holds 11 full rows in both cases, so it is the row count outside 1 to 10 that
    // must be refused, not a short input.
    for (const int64_t rows : {0, 11}) {
        const auto error = thrown<MagpieError>([&] { (void)lt.forward(std::vector<float>(11 * kD), rows); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MagpieError::Kind::inferenceFailed);
    }
}

TEST_F(MagpieLocalSamplerTest, FrameCodesMatchTheNumpyReference) {
    // Printed by testdata/make_local_transformer_reference.py.
    const struct {
        const char* label;
        bool withUnconditional;
        bool forbidEnd;
        float temperature;
        int64_t topK;
        float cfgScale;
        uint64_t seed;
        std::vector<int32_t> codes;
    } cases[] = {
        {"defaults", false, false, 0.6f, 80, 1.0f, 7, {274, 1400}},
        {"guided", true, false, 0.6f, 80, 2.5f, 7, {822, 605}},
        {"unguided with unconditional", true, false, 0.6f, 80, 1.0f, 7, {274, 1400}},
        {"top-1", false, false, 0.6f, 1, 1.0f, 7, {1899, 384}},
        {"end forbidden, hot", false, true, 1.5f, 0, 1.0f, 11, {370, 47}},
        {"another seed", false, false, 0.9f, 200, 1.0f, 123, {1498, 384}},
    };
    const auto s = sampler(weights_);
    const auto& unconditional = reference().values.at("unconditional");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MagpieSynthesisOptions options;
        options.temperature = c.temperature;
        options.topK = c.topK;
        options.cfgScale = c.cfgScale;
        MagpieSamplerRng rng(c.seed);
        const auto codes = s.sampleCodes(
            reference().values.at("conditional"),
            c.withUnconditional ? std::optional<std::span<const float>>(unconditional) : std::nullopt,
            c.forbidEnd, options, rng);
        EXPECT_EQ(codes, c.codes);
        // Two outputs per codebook drawn.
        MagpieMT19937 expected(static_cast<uint32_t>(c.seed));
        // Two codebooks make four outputs to skip. If the fifth agrees, the sampler took exactly
        // four, and guidance cost no extra randomness.
        for (int i = 0; i < 2 * kCodebooks; ++i) (void)expected.nextUInt32();
        EXPECT_EQ(rng.mt().nextUInt32(), expected.nextUInt32());
    }
}

TEST_F(MagpieLocalSamplerTest, SpecialCodesAreMasked) {
    // Biases that make the special codes overwhelming: the end code wins unless it is forbidden,
    // and the start and other special codes never.
    auto weights = weights_;
    // The bias is added to all eight special ids alike, so only masking can decide between them.
    for (auto& bias : weights.outProjBiases) {
        for (const int32_t id : {2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023}) bias[id] = 1e4f;
    }
    const auto s = sampler(weights);
    for (const bool forbidEnd : {false, true}) {
        MagpieSamplerRng rng(3);
        const auto codes =
            s.sampleCodes(reference().values.at("conditional"), std::nullopt, forbidEnd, {}, rng);
        for (const auto code : codes) {
            if (forbidEnd) {
                // With the end code masked too, all of 2016 to 2023 are out and an ordinary code
                // has to win.
                EXPECT_LT(code, 2016);
            } else {
                EXPECT_EQ(code, 2017);
            }
        }
    }
    // Every id masked: the first index, without a draw.
    for (auto& bias : weights.outProjBiases) std::fill(bias.begin(), bias.end(), kNever);
    MagpieSamplerRng rng(3);
    EXPECT_EQ(
        sampler(weights).sampleCodes(reference().values.at("conditional"), std::nullopt, false, {}, rng),
        (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(rng.mt().nextUInt32(), MagpieMT19937(3).nextUInt32());
}

TEST(MagpieLocalSampler, TopKKeepsTiesInIndexOrder) {
    // 2024 logits: 75 above the 80th value, ten tied at it, the rest below. Top-80 keeps the first
    // five ties (by index) and masks the other five and everything below.
    std::vector<float> logits(2024, -5.0f);
    for (int i = 0; i < 75; ++i) logits[static_cast<std::size_t>(100 + i)] = 3.0f;
    const std::vector<int> ties = {10, 20, 30, 40, 50, 600, 700, 800, 900, 1000};
    for (const int i : ties) logits[static_cast<std::size_t>(i)] = 2.0f;
    EXPECT_EQ(MagpieLocalSampler::topKThreshold(logits, 80), 2.0f);

    // Many draws at temperature 1: each kept tie comes up, the masked ones never do.
    std::vector<int> seen(2024, 0);
    MagpieSamplerRng rng(99);
    // The 75 top values weigh 1 each and the five kept ties exp(-1), about 0.37, for a total near
    // 76.8. A kept tie therefore has a chance of about 0.5 percent, or some 14 hits in 3000 draws.
    for (int draw = 0; draw < 3000; ++draw)
        ++seen[static_cast<std::size_t>(MagpieLocalSampler::sampleTopK(logits, 80, rng, 1.0f))];
    for (int i = 0; i < 5; ++i)
        EXPECT_GT(seen[static_cast<std::size_t>(ties[static_cast<std::size_t>(i)])], 0) << ties[i];
    for (int i = 5; i < 10; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(ties[static_cast<std::size_t>(i)])], 0) << ties[i];
    EXPECT_EQ(seen[0], 0);
}

TEST(MagpieLocalSampler, TopKEdgeCases) {
    const std::vector<float> logits = {1.0f, 4.0f, 4.0f, 2.0f};
    // `draws` tells whether the case reaches the generator. Picking the maximum at temperature 0
    // still costs a draw, because the softmax merely puts all weight on one index. The masked, NaN
    // and single cases end in the fallback and leave the generator alone; for NaN the fallback
    // skips it and returns the 3 at index 2.
    const struct {
        const char* label;
        std::vector<float> logits;
        int64_t k;
        float temperature;
        int64_t expected;
        bool draws;
    } cases[] = {
        {"top-1 keeps the first maximum", logits, 1, 0.6f, 1, true},
        {"temperature 0 picks the maximum", {1.0f, 4.0f, 2.0f}, 0, 0.0f, 1, true},
        // Read as 1e-8 as well, never as a divisor that turns the order round.
        {"temperature -1 picks the maximum", {1.0f, 40.0f, 2.0f}, 0, -1.0f, 1, true},
        {"all masked", {kNever, kNever, kNever}, 2, 0.6f, 0, false},
        {"NaN logit", {1.0f, std::nanf(""), 3.0f}, 0, 1.0f, 2, false},
        {"single logit", {kNever}, 0, 1.0f, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MagpieSamplerRng rng(5);
        EXPECT_EQ(MagpieLocalSampler::sampleTopK(c.logits, c.k, rng, c.temperature), c.expected);
        MagpieMT19937 expected(5);
        // One draw consumes one nextDouble, so after it both generators must produce the same next
        // output.
        if (c.draws) (void)expected.nextDouble();
        EXPECT_EQ(rng.mt().nextUInt32(), expected.nextUInt32());
    }
    // A k below 1 (0, -3) and one of at least the count filter nothing: each seed draws what the
    // softmax of all the logits draws, every code coming up.
    const std::vector<float> even = {1.0f, 2.0f, 2.0f, 1.5f};
    std::vector<float> weights;
    // Repeats the arithmetic of sampleTopK, subtracting the maximum of 2 and multiplying by the
    // inverse sum, so that rounding agrees and the same seed lands on the same index.
    for (const float v : even) weights.push_back(std::exp(v - 2.0f));
    float sum = 0;
    for (const float w : weights) sum += w;
    for (auto& w : weights) w *= 1.0f / sum;
    for (const int64_t k : {0, -3, 4, 5}) {
        SCOPED_TRACE(k);
        std::set<int64_t> drawn;
        for (std::uint64_t seed = 1; seed <= 64; ++seed) {
            // Two generators with one seed, because each call advances the generator it is given.
            MagpieSamplerRng a(seed), b(seed);
            const auto index = MagpieLocalSampler::sampleTopK(even, k, a, 1.0f);
            EXPECT_EQ(index, b.sample(weights)) << seed;
            drawn.insert(index);
        }
        // Index 0 is the least likely at about 12 percent, so 64 seeds are enough for it to
        // appear. Had any k filtered, an index would be absent.
        EXPECT_EQ(drawn, (std::set<int64_t>{0, 1, 2, 3}));
    }
}

// Breaks one thing at a time in a complete weight folder and repairs it before the next, so each
// error can only come from the latest change.
TEST(MagpieLocalTransformerLoader, MissingAndMisshapenFiles) {
    const TemporaryFolder folder;
    const auto missingFolder =
        thrown<MagpieError>([&] { (void)MagpieLocalTransformerLoader::load(folder.path(), smallConfig()); });
    ASSERT_TRUE(missingFolder);
    EXPECT_STREQ(missingFolder->what(), "Magpie model file not found: local_transformer");

    reference().writeWeights(folder.path());
    const auto lt = folder.path() / "local_transformer";
    // The transposed shape holds the same number of values, so only a comparison of the dimensions
    // can notice it.
    writeNpy(lt / "ffn_conv1_weight.npy", {kD, kFfn}, reference().values.at("ffn_conv1_weight"));
    const auto misshapen =
        thrown<MagpieError>([&] { (void)MagpieLocalTransformerLoader::load(folder.path(), smallConfig()); });
    ASSERT_TRUE(misshapen);
    EXPECT_EQ(misshapen->text(), "ffn_conv1_weight.npy");
    EXPECT_EQ(misshapen->secondText(), "expected shape [1024, 256] or [1024, 256, 1], got [256, 1024]");

    // Restored without the trailing 1, the other of the two shapes the loader's message lists.
    writeNpy(lt / "ffn_conv1_weight.npy", {kFfn, kD}, reference().values.at("ffn_conv1_weight"));
    // One position row fewer than required. The message names a single shape here, since only the
    // feed-forward kernels may carry a third dimension.
    writeNpy(lt / "pos_emb.npy", {kPositions - 1, kD}, std::vector<float>((kPositions - 1) * kD));
    const auto positions =
        thrown<MagpieError>([&] { (void)MagpieLocalTransformerLoader::load(folder.path(), smallConfig()); });
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->secondText(), "expected shape [10, 256], got [9, 256]");

    writeNpy(lt / "pos_emb.npy", {kPositions, kD}, reference().values.at("pos_emb"));
    fs::remove(lt / "out_proj_1_bias.npy");
    const auto missing =
        thrown<MagpieError>([&] { (void)MagpieLocalTransformerLoader::load(folder.path(), smallConfig()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text(), "local_transformer/out_proj_1_bias.npy");

    // More codebooks than the transformer has positions cannot be served, whatever the files hold.
    auto eleven = smallConfig();
    // Eleven codebooks need eleven rows against 10 positions. out_proj_1_bias.npy is still absent
    // at this point, so the expected kind also shows that the configuration is checked before that
    // file is looked for.
    eleven.numCodebooks = 11;
    const auto tooMany =
        thrown<MagpieError>([&] { (void)MagpieLocalTransformerLoader::load(folder.path(), eleven); });
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->kind(), MagpieError::Kind::invalidConstants);
}

} // namespace
} // namespace corvandeli
