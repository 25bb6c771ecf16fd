/*
 * Compares the generator with stored reference values at three levels: raw outputs, bounded draws
 * and noise. Besides the values, the bounded and noise tests check how many raw outputs were used:
 * a second generator with the same seed is advanced by the recorded count and must end in the same
 * state.
 */
#include "audio/tts/pockettts/SeededRNG.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace corvandeli {
namespace {

// Values from an independent implementation of the published algorithms, with numpy's 32-bit
// float logarithm and cosine for the noise: testdata/make_rng_reference.py.
nlohmann::json reference() {
    // The environment variable must be set to the folder holding the reference file; there is no
    // fallback.
    std::ifstream file(std::filesystem::path(std::getenv("SORABENI_TESTDATA")) / "rng_reference.json");
    return nlohmann::json::parse(file);
}

// The file keeps 64-bit numbers as decimal strings, which hold the full unsigned range whatever
// number type a JSON tool uses.
std::uint64_t u64(const nlohmann::json& value) {
    return std::stoull(value.get<std::string>());
}

TEST(SeededRNG, MatchesTheReferenceSeedingAndOutputs) {
    const auto cases = reference();
    for (const auto& c : cases.at("seeds")) {
        SCOPED_TRACE(c.at("seed").get<std::string>());
        SeededRNG rng(u64(c.at("seed")));
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rng.state()[i], u64(c.at("state")[i]));
        }
        for (const auto& expected : c.at("next")) {
            EXPECT_EQ(rng.next(), u64(expected));
        }
    }
}

TEST(SeededRNG, BoundedDrawsRejectAndConsumeAsTheReference) {
    // Bound 2^31 + 1 rejects about half the draws; each rejection takes one more output.
    const auto cases = reference();
    for (const auto& c : cases.at("bounded")) {
        const auto bound = c.at("bound").get<std::uint32_t>();
        SCOPED_TRACE(bound);
        SeededRNG rng(u64(c.at("seed")));
        SeededRNG follower(u64(c.at("seed")));
        for (const auto& expected : c.at("draws")) {
            const std::uint32_t draw = rng.next(bound);
            EXPECT_EQ(draw, expected.get<std::uint32_t>());
            EXPECT_LT(draw, bound);
        }
        for (int i = 0; i < c.at("outputsUsed").get<int>(); ++i) {
            (void)follower.next();
        }
        // A wrong count of rejected draws would leave the two states apart even if the values
        // above happened to agree.
        EXPECT_EQ(rng.state(), follower.state());
    }
}

TEST(SeededRNG, FlowStartNoiseMatchesTheReference) {
    // The seed-42 run crosses rejected draws, which shift every later value.
    const auto cases = reference();
    for (const auto& c : cases.at("noise")) {
        SCOPED_TRACE(c.at("seed").get<std::string>());
        SeededRNG rng(u64(c.at("seed")));
        SeededRNG follower(u64(c.at("seed")));
        const auto temperature = c.at("temperature").get<float>();
        const auto& bits = c.at("bits");
        // The values of all frames lie end to end, 32 a frame: value 5 of frame 2 is at index 69.
        // The generator runs on across frames, so they must be drawn in order.
        for (std::size_t frame = 0; frame < bits.size() / 32; ++frame) {
            const auto x = flowStartNoise(rng, temperature);
            for (std::size_t k = 0; k < 32; ++k) {
                const float expected = std::bit_cast<float>(bits[frame * 32 + k].get<std::uint32_t>());
                // At temperature 0 the scale is 0 and each product is zero. Comparing by value
                // accepts a negative zero too.
                if (temperature == 0.0F) {
                    ASSERT_EQ(x[k], 0.0F);
                    continue;
                }
                // The two libraries' logarithm and cosine may differ in the last place.
                ASSERT_NEAR(x[k], expected, 4 * std::abs(expected) * 0x1p-23F + 1e-30F)
                    << "frame " << frame << " value " << k;
            }
        }
        for (int i = 0; i < c.at("outputsUsed").get<int>(); ++i) {
            (void)follower.next();
        }
        EXPECT_EQ(rng.state(), follower.state());
    }
}

} // namespace
} // namespace corvandeli
