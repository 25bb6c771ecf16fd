/*
 * Pins the default settings, the identity of segments, and the derived totals, shares, bottleneck
 * and archive form of the timings. The archive test encodes once and then edits that JSON step by
 * step, so its checks depend on their order: changed totals, then a missing key, then a mistyped
 * one.
 */
#include "audio/diarization/common/DiarizationTypes.hpp"

#include "platform/system/Json.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace corvandeli {
namespace {

TEST(DiarizerConfig, DefaultsAreTheProductValues) {
    const DiarizerConfig c = DiarizerConfig::defaults();
    // Exact comparison works here because both sides come from the same float literal.
    EXPECT_EQ(c.clusteringThreshold, 0.7f);
    EXPECT_EQ(c.minSpeechDuration, 1.0f);
    EXPECT_EQ(c.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(c.minSilenceGap, 0.5f);
    EXPECT_EQ(c.numClusters, -1);
    EXPECT_EQ(c.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(c.debugMode);
    EXPECT_EQ(c.chunkDuration, 10.0f);
    EXPECT_EQ(c.chunkOverlap, 0.0f);
}

TEST(TimedSpeakerSegment, EachSegmentGetsItsOwnIdentity) {
    // The arguments are identical, so only the generated id can tell the two segments apart.
    const TimedSpeakerSegment a("S1", {1, 2}, 1.0f, 3.5f, 0.9f);
    const TimedSpeakerSegment b("S1", {1, 2}, 1.0f, 3.5f, 0.9f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.durationSeconds(), 2.5f);
}

TEST(PipelineTimings, DerivesTotalsSharesAndBottleneck) {
    // Inference is 2 + 3 + 4 = 9, and adding 1, 0 and 0.5 gives 10.5. These sums are exact in
    // binary, so EXPECT_EQ is enough, while the clustering share 4 / 10.5 needs a tolerance.
    const PipelineTimings t(1, 0, 2, 3, 4, 0.5);
    EXPECT_EQ(t.totalInferenceSeconds(), 9);
    EXPECT_EQ(t.totalProcessingSeconds(), 10.5);
    const auto shares = t.stagePercentages();
    ASSERT_EQ(shares.size(), 6u);
    EXPECT_NEAR(shares.at("Speaker Clustering"), 38.095, 0.001);
    // A stage that took no time still has its entry.
    EXPECT_EQ(shares.at("Audio Loading"), 0);
    EXPECT_EQ(t.bottleneckStage(), "Speaker Clustering");
}

TEST(PipelineTimings, BottleneckTiesAndEmptyTotals) {
    // In the last case the NaN spreads into the total, which empties the shares, while the
    // bottleneck stays with the 1 in the first stage.
    const struct {
        const char* name;
        PipelineTimings timings;
        const char* bottleneck;
        bool sharesEmpty;
    } cases[] = {
        {"all zero", PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation", true},
        {"tie goes to the earlier stage", PipelineTimings(0, 0, 5, 1, 1, 5), "Segmentation", false},
        {"NaN never wins", PipelineTimings(1, NAN, 0, 0, 0, 0), "Model Compilation", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
        EXPECT_EQ(c.timings.stagePercentages().empty(), c.sharesEmpty);
    }
}

TEST(PipelineTimings, ArchiveKeepsFieldOrderAndStoredTotals) {
    const PipelineTimings t(1, 0, 2, 3, 4, 0.5);
    // The whole text is compared, so key order counts, and whole values must appear without a
    // fraction.
    EXPECT_EQ(platform::system::writeJson(t.toJson()),
              "{\"modelCompilationSeconds\":1,\"audioLoadingSeconds\":0,\"segmentationSeconds\":2,"
              "\"embeddingExtractionSeconds\":3,\"speakerClusteringSeconds\":4,\"postProcessingSeconds\":0.5,"
              "\"totalInferenceSeconds\":9,\"totalProcessingSeconds\":10.5}");

    // Going through text turns the ordered object into the plain json type that fromJson takes.
    auto stored = nlohmann::json::parse(t.toJson().dump());
    // 100 and 200 contradict the stage values, so a decoder that recomputed the totals would fail
    // here.
    stored["totalInferenceSeconds"] = 100.0;
    stored["totalProcessingSeconds"] = 200.0;
    const auto decoded = PipelineTimings::fromJson(stored);
    EXPECT_EQ(decoded.totalInferenceSeconds(), 100.0);
    EXPECT_EQ(decoded.totalProcessingSeconds(), 200.0);
    EXPECT_EQ(decoded.embeddingExtractionSeconds(), 3.0);

    // Holds stored by reference, so each call decodes it as edited up to that point.
    const auto decodingError = [&] {
        const auto error = platform::testing::thrown<platform::system::JsonDecodingError>(
            [&] { (void)PipelineTimings::fromJson(stored); });
        return error ? std::string(error->what()) : std::string("(nothing thrown)");
    };
    stored.erase("segmentationSeconds");
    EXPECT_EQ(decodingError(), "No value associated with key \"segmentationSeconds\".");
    // Puts the erased key back with the wrong type; the message now starts with the key's name.
    stored["segmentationSeconds"] = "two";
    EXPECT_EQ(decodingError(), "segmentationSeconds: Expected to decode Double but found a string instead.");
}

} // namespace
} // namespace corvandeli
