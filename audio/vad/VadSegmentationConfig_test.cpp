/*
 * Checks what the voice detection settings refuse and what thresholds they lead to. Tables of
 * cases pin the wording of VadError, the values that the two validate() methods accept, and the
 * speech and negative thresholds that segmentation and streaming derive from the same settings.
 * Each loop names its case through SCOPED_TRACE, so a failure points at the row. Nothing is shared
 * between cases: each builds its own error or configuration.
 */
#include "audio/vad/VadSegmentationConfig.hpp"

#include "audio/vad/SpeechSegmentation.hpp"
#include "audio/vad/VadError.hpp"
#include "audio/vad/VadStreaming.hpp"
#include "audio/vad/VadTypes.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace corvandeli {
namespace {

using platform::testing::thrown;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Every ordered comparison with NaN is false, so a check that only looks for values below a limit
// would let it through. The NaN cases guard against that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two kinds put the message after a fixed prefix; the other two are built with an empty message
// and read as fixed text.
TEST(VadError, DescriptionsAreExact) {
    const struct {
        VadError::Kind kind;
        const char* message;
        const char* text;
    } cases[] = {
        {VadError::Kind::modelProcessingFailed, "No VAD output", "Model processing failed: No VAD output"},
        {VadError::Kind::notInitialized, "", "VAD system not initialized"},
        {VadError::Kind::modelLoadingFailed, "", "Failed to load VAD model"},
        {VadError::Kind::invalidConfiguration, "x", "Invalid VAD configuration: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VadError(c.kind, c.message).description(), c.text);
    }
}

// Each change is applied to a fresh default configuration, so the field named in the message is
// the one the case touched. Messages are compared whole, which pins the field name, the range and
// how the number is printed: 0 appears as 0.0 and 1e300 as 1e+300. That last value is finite, but
// at 16000 samples per second it gives 1.6e304 samples, far beyond a 64-bit count.
TEST(VadSegmentationConfig, ValidateRefusesValuesOutsideTheirRanges) {
    using Change = std::function<void(VadSegmentationConfig&)>;
    const struct {
        const char* name;
        Change change;
        const char* message; // empty: accepted
    } cases[] = {
        {"defaults", [](auto&) {}, ""},
        {"zero durations", [](auto& c) { c.minSpeechDuration = c.minSilenceDuration = c.speechPadding = 0; },
         ""},
        {"no speech limit", [](auto& c) { c.maxSpeechDuration = kInfinity; }, ""},
        {"threshold ends", [](auto& c) { c.negativeThreshold = 1.0f, c.silenceThresholdForSplit = 0.0f; },
         ""},
        {"negative minimum speech", [](auto& c) { c.minSpeechDuration = -0.01; },
         "minSpeechDuration must be a finite duration >= 0, got -0.01"},
        {"NaN silence", [](auto& c) { c.minSilenceDuration = kNaN; },
         "minSilenceDuration must be a finite duration >= 0, got nan"},
        {"zero speech limit", [](auto& c) { c.maxSpeechDuration = 0; },
         "maxSpeechDuration must be a finite duration > 0, got 0.0"},
        {"negative infinite speech limit", [](auto& c) { c.maxSpeechDuration = -kInfinity; },
         "maxSpeechDuration must be a finite duration > 0, got -inf"},
        {"infinite padding", [](auto& c) { c.speechPadding = kInfinity; },
         "speechPadding must be a finite duration >= 0, got inf"},
        {"padding past any sample count", [](auto& c) { c.speechPadding = 1e300; },
         "speechPadding must be a finite duration >= 0, got 1e+300"},
        {"split threshold above 1", [](auto& c) { c.silenceThresholdForSplit = 1.5f; },
         "silenceThresholdForSplit must be within 0...1, got 1.5"},
        {"negative threshold below 0", [](auto& c) { c.negativeThreshold = -0.1f; },
         "negativeThreshold must be within 0...1, got -0.1"},
        {"NaN negative threshold",
         [](auto& c) { c.negativeThreshold = std::numeric_limits<float>::quiet_NaN(); },
         "negativeThreshold must be within 0...1, got nan"},
        {"infinite offset",
         [](auto& c) { c.negativeThresholdOffset = std::numeric_limits<float>::infinity(); },
         "negativeThresholdOffset must be a finite number >= 0, got inf"},
        {"negative offset", [](auto& c) { c.negativeThresholdOffset = -0.5f; },
         "negativeThresholdOffset must be a finite number >= 0, got -0.5"},
        {"negative candidate pause", [](auto& c) { c.minSilenceAtMaxSpeech = -1; },
         "minSilenceAtMaxSpeech must be a finite duration >= 0, got -1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VadSegmentationConfig config;
        c.change(config);
        const auto error = thrown<VadError>([&] { config.validate(); });
        // An accepted case must throw nothing, and the loop moves on here because there is then no
        // error to inspect.
        if (std::string(c.message).empty()) {
            EXPECT_FALSE(error) << error->description();
            continue;
        }
        // ASSERT rather than EXPECT: the lines below dereference the error, so the test has to
        // stop if none was thrown.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), VadError::Kind::invalidConfiguration);
        EXPECT_EQ(error->description(), std::string("Invalid VAD configuration: ") + c.message);
    }
}

// Both ends of the range, 0 and 1, are accepted, and values 0.01 outside it are not.
TEST(VadConfig, ValidateRefusesAThresholdThatIsNotAProbability) {
    const struct {
        float threshold;
        bool accepted;
    } cases[] = {{0.0f, true},    {1.0f, true},   {0.85f, true},
                 {-0.01f, false}, {1.01f, false}, {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        const VadConfig config{.defaultThreshold = c.threshold};
        const auto error = thrown<VadError>([&] { config.validate(); });
        EXPECT_EQ(!error, c.accepted);
        if (error) {
            EXPECT_EQ(error->kind(), VadError::Kind::invalidConfiguration);
        }
    }
}

// Segmentation derives N from T, streaming T from N; both must give the same pair.
TEST(VadThresholds, SegmentationAndStreamingRulesAgree) {
    // Expected pairs are speech first, then negative. They are written as the same float
    // arithmetic the rules use, such as 0.85f - 0.15f, because the comparison is exact. In the
    // capped case 0.95 + 0.15 would be 1.1 and becomes 1; in the floored case 0.1 - 0.15 would be
    // below zero and becomes 0.01.
    const struct {
        const char* name;
        float defaultThreshold;
        std::optional<float> negative;
        float offset;
        VadThresholds expected;
    } cases[] = {
        {"defaults", 0.85f, std::nullopt, 0.15f, {0.85f, 0.85f - 0.15f}},
        {"negative 0.5", 0.85f, 0.5f, 0.15f, {0.5f + 0.15f, 0.5f}},
        {"speech threshold capped at 1", 0.85f, 0.95f, 0.15f, {1.0f, 0.95f}},
        {"negative floored at 0.01", 0.1f, std::nullopt, 0.15f, {0.1f, 0.01f}},
        {"no offset", 0.6f, std::nullopt, 0.0f, {0.6f, 0.6f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VadSegmentationConfig config{.negativeThreshold = c.negative,
                                           .negativeThresholdOffset = c.offset};
        EXPECT_EQ(segmentationThresholds(config, c.defaultThreshold), c.expected);
        EXPECT_EQ(streamThresholds(config, c.defaultThreshold), c.expected);
    }
    // A tolerance is needed here because 0.85f - 0.15f need not equal the float nearest to 0.70
    // bit for bit.
    const auto defaults = segmentationThresholds(VadSegmentationConfig::default_(), 0.85f);
    EXPECT_NEAR(defaults.negative, 0.70f, 1e-6f);
}

} // namespace
} // namespace corvandeli
