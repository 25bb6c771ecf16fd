/*
 * Pins the default settings, the order and wording of validation failures, the lower limit of the
 * hop and the speaker-count copies, and also tests two numeric helpers, one normalising embeddings
 * and one summing in log space. Validation is driven by a table in which each row edits a fresh
 * default configuration. Messages are compared whole, so rewording one in the validation code
 * means changing its row here as well.
 */
#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace corvandeli {
namespace {

using Kind = OfflineDiarizationError::Kind;

TEST(OfflineDiarizerConfig, DefaultsPassAndGiveTheProductWindows) {
    const OfflineDiarizerConfig config;
    EXPECT_NO_THROW(config.validate());
    // The 10 s default window at 16000 Hz is 160000 samples, and a fifth of that is the
    // 32000-sample hop expected below. A change to the default sample rate, window or step ratio
    // shows up here.
    EXPECT_EQ(config.segmentation.chunkSize(), 160000);
    EXPECT_EQ(config.segmentation.stepSize(), 32000);
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_FALSE(config.export_.embeddingsPath.has_value());
}

// Rows sit on both sides of a limit where the limit itself is allowed, such as batch sizes 32 and
// 33, so a slip between `<` and `<=` is caught. The NaN rows guard the negated form of the
// comparisons in validate().
TEST(OfflineDiarizerConfig, ValidationReportsTheFirstViolation) {
    using Edit = std::function<void(OfflineDiarizerConfig&)>;
    const struct {
        const char* name;
        Edit edit;
        // Not looked at in rows that are expected to pass; those carry a kind only to fill the
        // field.
        Kind kind;
        const char* text; // empty: passes
    } cases[] = {
        {"threshold sqrt 2", [](auto& c) { c.clustering.threshold = 1.4142135623730951; },
         Kind::invalidConfiguration, ""},
        {"threshold 0", [](auto& c) { c.clustering.threshold = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"threshold above sqrt 2", [](auto& c) { c.clustering.threshold = 1.4142135623730954; },
         Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.4142135623730954"},
        {"threshold NaN", [](auto& c) { c.clustering.threshold = NAN; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"threshold before window",
         [](auto& c) {
             // Breaks two settings at once. The threshold is checked before the window, so only
             // its message may appear; reordering the checks in validate() fails this row.
             c.clustering.threshold = -1;
             c.segmentation.windowDurationSeconds = 0;
         },
         Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got -1.0"},
        {"Fa", [](auto& c) { c.clustering.warmStartFa = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"window", [](auto& c) { c.segmentation.windowDurationSeconds = -2; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -2.0"},
        {"infinite window", [](auto& c) { c.segmentation.windowDurationSeconds = INFINITY; },
         Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds is too large for the sample rate, got "
         "inf"},
        {"sample rate", [](auto& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step 1", [](auto& c) { c.segmentation.stepRatio = 1.0; }, Kind::invalidConfiguration, ""},
        {"step 0", [](auto& c) { c.segmentation.stepRatio = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        {"batch 32", [](auto& c) { c.embedding.batchSize = 32; }, Kind::invalidBatchSize, ""},
        {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"iterations", [](auto& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance", [](auto& c) { c.vbx.convergenceTolerance = NAN; }, Kind::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
         Kind::invalidConfiguration, "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"on", [](auto& c) { c.segmentation.minDurationOn = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"off", [](auto& c) { c.segmentation.minDurationOff = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset 1", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.0f; }, Kind::invalidConfiguration,
         ""},
        {"onset 1.01", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.01f; },
         Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.01"},
        {"offset equal",
         [](auto& c) { c.segmentation.speechOnsetThreshold = c.segmentation.speechOffsetThreshold = 0.3f; },
         Kind::invalidConfiguration, ""},
        {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.75f; },
         Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.75"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure below, which would otherwise point at the same few
        // lines for every row.
        SCOPED_TRACE(c.name);
        // Built anew for each row, so one row's edit cannot carry over into the next.
        OfflineDiarizerConfig config;
        c.edit(config);
        if (std::string(c.text).empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            // Reached only when validate() accepted a setting it had to refuse. It records a
            // failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "passed";
        } catch (const OfflineDiarizationError& e) {
            // The kind is compared as well as the text, since callers can tell a batch-size error
            // from other configuration errors by kind alone.
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.errorDescription(), c.text);
        }
    }
}

TEST(OfflineDiarizerConfig, StepSizeIsAtLeastOneSample) {
    OfflineDiarizerConfig config;
    // At 16000 Hz this is 0.8 of a sample, which truncates to a window of 0. A fifth of 0 is again
    // 0, and stepSize() raises that to 1.
    config.segmentation.windowDurationSeconds = 0.00005;
    EXPECT_EQ(config.segmentation.chunkSize(), 0);
    EXPECT_EQ(config.segmentation.stepSize(), 1);
}

// Goes from bounds to an exact count and back, each step starting from the previous copy, so a
// field that is not cleared would still hold its old value and be seen.
TEST(OfflineDiarizerConfig, SpeakerCountCopiesClearTheOtherForm) {
    const auto bounded = OfflineDiarizerConfig{}.withSpeakerBounds(2, 5);
    const auto fixed = bounded.withNumSpeakers(3);
    // An empty optional never equals a number, so this also proves that the count is set.
    EXPECT_EQ(fixed.clustering.numSpeakers, 3);
    EXPECT_FALSE(fixed.clustering.minSpeakers || fixed.clustering.maxSpeakers);
    // The missing maximum must come out empty, and the count of 3 taken from `fixed` must be gone.
    const auto again = fixed.withSpeakerBounds(2, std::nullopt);
    EXPECT_EQ(again.clustering.minSpeakers, 2);
    EXPECT_FALSE(again.clustering.maxSpeakers || again.clustering.numSpeakers);
}

// Covers the prefixes that the validation table does not reach, as that table only produces
// configuration and batch-size errors.
TEST(OfflineDiarizationError, DescriptionsAreExact) {
    EXPECT_EQ(OfflineDiarizationError(Kind::invalidConfiguration, "x").errorDescription(),
              "Invalid configuration: x");
    EXPECT_EQ(OfflineDiarizationError(Kind::modelNotLoaded, "FBank").errorDescription(),
              "Model not loaded: FBank");
    EXPECT_EQ(OfflineDiarizationError(Kind::exportFailed, "y").errorDescription(),
              "Failed to export data: y");
    // Built without a detail, and the text ends without a colon, unlike the other kinds.
    EXPECT_EQ(OfflineDiarizationError(Kind::noSpeechDetected).errorDescription(),
              "No speech detected in audio");
}

TEST(OfflineDiarizerRecords, NormalizeEmbedding) {
    // The length of (3, 4) is 5, giving 3/5 and 4/5. The comparison is exact, so a change in the
    // order of the float operations may break it.
    EXPECT_EQ(normalizeEmbedding(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
    // A zero vector has no direction and dividing by its length would give NaN, so it has to come
    // back as zeros.
    EXPECT_EQ(normalizeEmbedding(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(normalizeEmbedding(std::vector<float>{}).empty());
}

TEST(OfflineDiarizerRecords, LogSumExpStaysFinite) {
    // An empty sum is 0, and the logarithm of 0 is minus infinity.
    EXPECT_EQ(logSumExp(std::vector<float>{}), -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(logSumExp(std::vector<float>{0, 0}), std::log(2.0f), 1e-6);
    // e^1000 overflows even a double, so a direct sum would give infinity. Taking the maximum out
    // first gives 1000 + log(2), about 1000.693. The tolerance is wider than above because
    // neighbouring floats near 1000 are about 6e-5 apart.
    EXPECT_NEAR(logSumExp(std::vector<float>{1000, 1000}), 1000.0f + std::log(2.0f), 1e-3);
}

} // namespace
} // namespace corvandeli
