/*
 * Checks the generator against recorded values and against std::mt19937, then checks weighted
 * sampling and seeding through MagpieSamplerRng. The tests compare exact outputs, including how
 * many numbers a call consumes, because one extra draw would shift everything after it.
 */
#include "audio/tts/magpie/MagpieMT19937.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieSamplerRng.hpp"

namespace corvandeli {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The recorded indexes include both sides of a refill: 623 is the last word of the first 624-word
// block and 624 the first of the second.
TEST(MagpieMT19937, MatchesNumpysGeneratorForTheSameSeed) {
    // numpy.random.RandomState(seed)._bit_generator.random_raw(20000) at these indexes, and
    // RandomState(seed).random_sample(3) from a fresh state.
    constexpr int64_t kIndexes[] = {0, 1, 2, 623, 624, 1247, 9999, 19999};
    const struct {
        uint32_t seed;
        uint32_t outputs[8];
        double doubles[3];
    } cases[] = {
        {0,
         {2357136044u, 2546248239u, 3071714933u, 3791854820u, 341544762u, 1145454359u, 1543171712u,
          3386462738u},
         {0.5488135039273248, 0.7151893663724195, 0.6027633760716439}},
        {42,
         {1608637542u, 3421126067u, 4083286876u, 1077437785u, 108880612u, 1014112781u, 1399405940u,
          2950377766u},
         {0.3745401188473625, 0.9507143064099162, 0.7319939418114051}},
        {5489,
         {3499211612u, 581869302u, 3890346734u, 4020325887u, 4178893912u, 2538210759u, 4123659995u,
          2863279041u},
         {0.8147236863931789, 0.9057919370756192, 0.12698681629350606}},
        {4294967295u,
         {419326371u, 479346978u, 3918654476u, 1027084080u, 3860652269u, 3512076445u, 1117955853u,
          372740884u},
         {0.0976320289940138, 0.9123828453026218, 0.78903530185164}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        MagpieMT19937 mt(c.seed);
        std::mt19937 reference(c.seed);
        // Position in kIndexes, which must stay in ascending order because the loop only moves
        // forward through it.
        std::size_t next = 0;
        for (int64_t i = 0; i < 20000; ++i) {
            const uint32_t value = mt.nextUInt32();
            // ASSERT ends the whole test at the first mismatch, as every later output would differ
            // too; i names the place.
            ASSERT_EQ(value, reference()) << i;
            if (next < std::size(kIndexes) && kIndexes[next] == i) {
                EXPECT_EQ(value, c.outputs[next]) << i;
                ++next;
            }
        }
        // Proves that all recorded indexes were reached, so a shorter loop cannot pass by skipping
        // some.
        EXPECT_EQ(next, std::size(kIndexes));

        // After 20000 draws the generator is 32 words into a block (20000 - 32 * 624), so this
        // also shows that reseeding resets the read position and not just the words.
        mt.seed(c.seed);
        for (const double expected : c.doubles) EXPECT_EQ(mt.nextDouble(), expected);
        mt.seed(c.seed);
        // The first output has to land in the low half.
        EXPECT_EQ(mt.next(), uint64_t{c.outputs[0]} | (uint64_t{c.outputs[1]} << 32));
    }
}

TEST(MagpieMT19937, SamplesInProportionToWeights) {
    // Seed 5489 draws 0.8147236863931789 first, 0.9057919370756192 second.
    const struct {
        const char* label;
        std::vector<float> weights;
        int64_t expected;
        // Whether sampling consumes random numbers; the cases without a positive total must leave
        // the stream where it was.
        bool draws;
    } cases[] = {
        {"last bucket", {1, 0, 3}, 2, true},                           // r = 3.26 of cumulative [1, 1, 4]
        {"first bucket", {5, 1}, 0, true},                             // r = 4.89 of [5, 6]
        {"negative and NaN count as 0", {-5, kNaN, 1, 0.2f}, 2, true}, // r = 0.98 of [0, 0, 1, 1.2]
        {"nothing positive", {0, -1, 0}, 2, false},
        {"empty", {}, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MagpieSamplerRng rng(5489);
        EXPECT_EQ(rng.sample(c.weights), c.expected);
        // Two outputs per draw, none otherwise.
        MagpieMT19937 reference(5489);
        if (c.draws) (void)reference.nextDouble();
        // Equal next outputs show that both generators have advanced by the same amount.
        EXPECT_EQ(rng.mt().nextUInt32(), reference.nextUInt32());

        MagpieMT19937 wide(5489);
        // The same weights widened to double must choose the same index when the generator is
        // called directly.
        const std::vector<double> doubles(c.weights.begin(), c.weights.end());
        EXPECT_EQ(wide.sampleIndex(doubles), c.expected);
    }
}

TEST(MagpieSamplerRng, SeedsFromTheLow32BitsOrTheSecureSource) {
    // The 7 lies above bit 31 and must have no effect, leaving seed 42.
    MagpieSamplerRng wide((uint64_t{7} << 32) | 42u);
    MagpieMT19937 low(42);
    EXPECT_EQ(wide.mt().nextUInt32(), low.nextUInt32());

    // Two unseeded generators draw their own seeds: 8 equal outputs in a row would mean one seed.
    MagpieSamplerRng a(std::nullopt), b(std::nullopt);
    bool differ = false;
    // The operator |= does not short-circuit, so both generators advance on each of the 8 rounds.
    for (int i = 0; i < 8; ++i) differ |= a.mt().nextUInt32() != b.mt().nextUInt32();
    EXPECT_TRUE(differ);
}

} // namespace
} // namespace corvandeli
