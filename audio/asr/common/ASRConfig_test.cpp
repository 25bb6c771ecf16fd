/*
 * Pins the default values of the recognizer and decoder configurations, the lower bound on
 * concurrency and the blank id variant. The numbers are written out, so changing a default in the
 * headers fails here.
 */
#include "audio/asr/common/ASRConfig.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

TEST(ASRConfig, DefaultsAndConcurrencyClamp) {
    const ASRConfig& defaults = ASRConfig::defaultConfig();
    EXPECT_EQ(defaults.sampleRate(), 16000);
    EXPECT_EQ(defaults.tdtConfig(), TdtConfig::defaultConfig());
    EXPECT_EQ(defaults.encoderHiddenSize(), 1024);
    EXPECT_EQ(defaults.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(defaults.streamingEnabled());
    EXPECT_EQ(defaults.streamingThreshold(), 480000);

    const struct {
        int64_t given;
        int64_t stored;
    } cases[] = {{0, 1}, {1, 1}, {-3, 1}, {2, 2}, {8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // The other arguments differ from the defaults, so a value lost or stored in the wrong
        // field would show up.
        const ASRConfig config(8000, {}, 512, c.given, false, 7);
        EXPECT_EQ(config.parallelChunkConcurrency(), c.stored);
        EXPECT_EQ(config.sampleRate(), 8000);
        EXPECT_EQ(config.encoderHiddenSize(), 512);
        EXPECT_FALSE(config.streamingEnabled());
        EXPECT_EQ(config.streamingThreshold(), 7);
    }
}

TEST(ASRConfig, TdtDefaults) {
    const TdtConfig& tdt = TdtConfig::defaultConfig();
    EXPECT_TRUE(tdt.includeTokenDuration);
    EXPECT_EQ(tdt.maxSymbolsPerStep, 10);
    EXPECT_EQ(tdt.durationBins, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(tdt.blankId, 8192);
    EXPECT_EQ(tdt.boundarySearchFrames, 20);
    EXPECT_EQ(tdt.maxTokensPerChunk, 150);
    EXPECT_EQ(tdt.consecutiveBlankLimit, 5);
}

// The expected configuration is built in full and compared as a whole, so a change to any other
// field fails too. Applying the variant twice gives the same configuration as applying it once.
TEST(ASRConfig, WithBlankId1024ChangesOnlyTheBlank) {
    const ASRConfig& defaults = ASRConfig::defaultConfig();
    const ASRConfig once = defaults.withBlankId1024();
    EXPECT_EQ(once.tdtConfig().blankId, 1024);
    TdtConfig expected = defaults.tdtConfig();
    expected.blankId = 1024;
    EXPECT_EQ(once, ASRConfig(16000, expected, 1024, 4, true, 480000));
    EXPECT_EQ(once.withBlankId1024(), once);
}

} // namespace
} // namespace corvandeli
