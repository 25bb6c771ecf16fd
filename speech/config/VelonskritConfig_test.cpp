/*
 * Pins the state of a default-built configuration: optionals absent, shared pointers null, and the
 * plain fields at fixed values.
 */
#include "speech/config/VelonskritConfig.hpp"

#include "speech/config/Models.hpp"

#include <gtest/gtest.h>

namespace velonskrit {
namespace {

TEST(VelonskritConfig, OptionalFieldsStartAbsent) {
    const VelonskritConfig config;
    EXPECT_FALSE(config.model);
    EXPECT_FALSE(config.downloadBase);
    EXPECT_FALSE(config.modelRepo);
    EXPECT_FALSE(config.modelToken);
    EXPECT_FALSE(config.modelEndpoint);
    EXPECT_FALSE(config.modelFolder);
    EXPECT_FALSE(config.tokenizerFolder);
    EXPECT_FALSE(config.computeOptions);
    EXPECT_EQ(config.audioInputConfig, nullptr);
    EXPECT_EQ(config.audioProcessor, nullptr);
    EXPECT_EQ(config.featureExtractor, nullptr);
    EXPECT_EQ(config.audioEncoder, nullptr);
    EXPECT_EQ(config.textDecoder, nullptr);
    // Absent differs from a present but empty list, which would replace the decoder's filters with
    // none.
    EXPECT_FALSE(config.logitsFilters);
    EXPECT_EQ(config.segmentSeeker, nullptr);
    EXPECT_EQ(config.voiceActivityDetector, nullptr);
    // For an optional bool this tests presence, not the value: one holding false would fail here
    // and on the next line.
    EXPECT_FALSE(config.prewarm);
    EXPECT_FALSE(config.load);
    EXPECT_TRUE(config.verbose);
    EXPECT_EQ(config.logLevel, quorincore::Logging::LogLevel::info);
    EXPECT_TRUE(config.download);
    EXPECT_FALSE(config.useBackgroundDownloadSession);
}

} // namespace
} // namespace velonskrit
