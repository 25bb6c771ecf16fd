#include "audio/tts/cosyvoice3/CosyVoice3RasSampler.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace K = CosyVoice3Constants;
constexpr float kNever = -std::numeric_limits<float>::infinity();

CosyVoice3RasSampler makeSampler(std::uint64_t seed) {
    return {K::samplerTopP, K::samplerTopK, K::samplerWinSize, K::samplerTauR, K::speechVocabSize, seed};
}

// Logits giving `ids` the probabilities `masses` (which sum to 1) and every other id none.
std::vector<float> logitsOf(const std::vector<std::pair<int32_t, float>>& masses) {
    std::vector<float> logits(static_cast<std::size_t>(K::speechVocabSize), kNever);
    for (const auto& [id, mass] : masses) logits[static_cast<std::size_t>(id)] = std::log(mass);
    return logits;
}

TEST(CosyVoice3RasSampler, DrawsFromSplitMix64) {
    // Two ids of mass 0.5 each: the first (lower id on the tie) is taken when the draw is below
    // 0.5. The draws of seed 42 were computed from the published SplitMix64 step.
    auto sampler = makeSampler(42);
    const auto logits = logitsOf({{100, 0.5f}, {200, 0.5f}});
    const int picks[] = {1, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0};
    for (const int pick : picks) EXPECT_EQ(sampler.sample(logits, {}), pick == 0 ? 100 : 200);
}

TEST(CosyVoice3RasSampler, SeedZeroIsTheFixedSeed) {
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    auto zero = makeSampler(0);
    auto fixed = makeSampler(0xdeadbeef);
    auto other = makeSampler(1);
    std::vector<int32_t> a, b, c;
    std::vector<float> logits(static_cast<std::size_t>(K::speechVocabSize));
    for (int step = 0; step < 40; ++step) {
        for (float& v : logits) v = normal(random);
        a.push_back(zero.sample(logits, a));
        b.push_back(fixed.sample(logits, b));
        c.push_back(other.sample(logits, c));
    }
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(CosyVoice3RasSampler, ReplaysQueuedTokensWithoutTouchingTheGenerator) {
    auto replaying = makeSampler(42);
    auto plain = makeSampler(42);
    replaying.setReplayQueue({5, 7});
    const auto logits = logitsOf({{100, 0.5f}, {200, 0.5f}});
    EXPECT_EQ(replaying.sample(logits, {}), 5);
    EXPECT_EQ(replaying.sample(std::vector<float>(3), {}), 7); // ignored, even of the wrong width
    for (int i = 0; i < 6; ++i) EXPECT_EQ(replaying.sample(logits, {}), plain.sample(logits, {}));
}

TEST(CosyVoice3RasSampler, NucleusStopsAtTopPAndTopK) {
    // One id of mass 0.9 is the whole nucleus.
    auto sampler = makeSampler(3);
    const auto dominant = logitsOf({{42, 0.9f}, {7, 0.05f}, {9, 0.05f}});
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sampler.sample(dominant, {}), 42);

    // Thirty ids of equal mass, 0.6 together, lead; the rest is spread thinly. The walk stops at
    // 25 entries before it reaches 0.8: the nucleus is the 25 lowest of the thirty.
    std::vector<std::pair<int32_t, float>> masses;
    for (int32_t i = 0; i < 30; ++i) masses.emplace_back(1000 + i * 3, 0.02f);
    for (int32_t i = 0; i < 400; ++i) masses.emplace_back(2000 + i, 0.001f);
    const auto tied = logitsOf(masses);
    std::set<int32_t> seen;
    for (int i = 0; i < 3000; ++i) seen.insert(sampler.sample(tied, {}));
    std::set<int32_t> expected;
    for (int32_t i = 0; i < 25; ++i) expected.insert(1000 + i * 3);
    EXPECT_EQ(seen, expected);
}

TEST(CosyVoice3RasSampler, RedrawsATokenRepeatedInTheWindow) {
    const auto logits = logitsOf({{42, 0.9f}, {7, 0.05f}, {9, 0.05f}});
    const struct {
        const char* name;
        std::vector<int32_t> history;
        std::set<int32_t> allowed;
    } cases[] = {
        {"once in the last ten", {42, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {7, 9}},
        {"eleven back only", {42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {42}},
        {"short history", {42}, {7, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sampler = makeSampler(11);
        std::set<int32_t> seen;
        for (int i = 0; i < 200; ++i) seen.insert(sampler.sample(logits, c.history));
        EXPECT_EQ(seen, c.allowed);
    }
}

TEST(CosyVoice3RasSampler, ARedrawWithNoMassLeftGivesTheLastId) {
    auto sampler = makeSampler(5);
    const int32_t history[] = {42};
    EXPECT_EQ(sampler.sample(logitsOf({{42, 1.0f}}), history), K::speechVocabSize - 1);
    EXPECT_TRUE(K::stopTokenRange.contains(K::speechVocabSize - 1));
}

TEST(CosyVoice3RasSampler, RefusesLogitsOfTheWrongWidth) {
    auto sampler = makeSampler(5);
    const auto error = platform::testing::thrown<CosyVoice3Error>(
        [&] { (void)sampler.sample(std::vector<float>(6760), {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "CosyVoice3 shape mismatch: sampler expects 6761 logits, got 6760");
}

} // namespace
} // namespace corvandeli
