/*
 * Exercises the speaker-matching helpers: cosine distance, embedding checks, the assign or create
 * decision, the raw-embedding history, the blended update of a main embedding, and merging.
 * Rejections are mostly checked from two sides, by the returned value and by the exact log text,
 * so a LogCapture is constructed before the call whose lines it inspects. messagesOf narrows a
 * capture to one log category, and history builds entries with chosen timestamps so that order and
 * trimming can be observed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/diarization/chunked/SpeakerUtilities.hpp"
#include "platform/system/SystemLog.hpp"

namespace corvandeli {
namespace {

using platform::system::LogCapture;
using platform::system::Uuid;
namespace SU = SpeakerUtilities;

constexpr float kInf = std::numeric_limits<float>::infinity();
// A fixed instant, so expected timestamps are offsets in seconds from it and do not depend on the
// clock.
const SpeakerTime kEpoch = SpeakerTime{} + std::chrono::seconds(1'700'000'000);

// Warnings and errors both reach the system log at its error level, so lines are told apart by
// their text alone.
std::vector<std::string> messagesOf(const LogCapture& capture) {
    std::vector<std::string> out;
    // Lines of other categories are skipped, so they cannot upset the exact list comparisons.
    for (const auto& record : capture.records())
        if (record.category == "SpeakerUtilities") out.push_back(record.message);
    return out;
}

// Entries share one embedding and differ in their random id and time: entry i is stamped
// firstSecond + i * step seconds after kEpoch, so (30, 1, 2) gives the odd seconds 1 to 59.
std::vector<RawEmbedding> history(int count, int firstSecond, int step) {
    std::vector<RawEmbedding> list;
    for (int i = 0; i < count; ++i)
        list.emplace_back(Uuid::random(), std::vector<float>{1, 0},
                          kEpoch + std::chrono::seconds(firstSecond + i * step));
    return list;
}

TEST(SpeakerUtilities, CosineDistance) {
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    // The distance runs from 0 for the same direction to 2 for the opposite one, and vector length
    // has no influence.
    for (const auto& [a, b, expected] :
         {Case{{0.6f, 0.8f}, {0.6f, 0.8f}, 0.0f}, Case{{1, 0}, {-1, 0}, 2.0f}, Case{{1, 0}, {0, 1}, 1.0f},
          // squared norms 4 and 9: the division path, same as normalised
          Case{{2, 0}, {0, 3}, 1.0f}, Case{{2, 0}, {3, 0}, 0.0f}}) {
        EXPECT_NEAR(SU::cosineDistance(a, b), expected, 1e-6f);
    }
    LogCapture capture;
    // Neither a length mismatch nor a zero vector has a cosine. Both give infinity, which no
    // finite threshold accepts, and both leave one log line, in call order.
    EXPECT_EQ(SU::cosineDistance(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3, 4}), kInf);
    EXPECT_EQ(SU::cosineDistance(std::vector<float>{0, 0}, std::vector<float>{1, 0}), kInf);
    EXPECT_EQ(messagesOf(capture), (std::vector<std::string>{"Invalid embeddings: a.count=3, b.count=4",
                                                             "Zero magnitude embedding detected"}));
}

TEST(SpeakerUtilities, ValidateEmbedding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        bool valid;
        std::string message;
    };
    // The limit itself is rejected: 0.1 against 0.1f fails and 0.11 passes. A NaN element makes
    // the norm NaN, so it is reported as low magnitude.
    for (const auto& [values, valid, message] :
         {Case{{}, false, "Empty embedding"}, Case{{0.1f}, false, "Low magnitude embedding: 0.1"},
          Case{{0.11f}, true, ""}, Case{{1, nan}, false, "Low magnitude embedding: nan"}}) {
        // A new capture for each case keeps earlier lines out of the comparison.
        LogCapture capture;
        EXPECT_EQ(SU::validateEmbedding(values, 0.1f), valid);
        if (!message.empty()) {
            EXPECT_EQ(messagesOf(capture), std::vector<std::string>{message});
        }
    }
    // An infinity gives an infinite norm, which passes the magnitude test and fails on the element.
    LogCapture capture;
    EXPECT_FALSE(SU::validateEmbedding(std::vector<float>{kInf, 1}, 0.1f));
    EXPECT_EQ(messagesOf(capture), std::vector<std::string>{"Embedding contains NaN or Inf"});
}

TEST(SpeakerUtilities, FindClosestSpeakerTakesTheFirstOfEqualDistances) {
    // b and c are the same vector, so their distances tie at about 0.019 and list order decides. a
    // comes first in the list but is farther away, at about 0.143.
    const std::vector<Speaker> speakers{Speaker("a", std::nullopt, std::vector<float>{1, 0.6f}, 1),
                                        Speaker("b", std::nullopt, std::vector<float>{1, 0.2f}, 1),
                                        Speaker("c", std::nullopt, std::vector<float>{1, 0.2f}, 1)};
    const auto [found, distance] = SU::findClosestSpeaker(std::vector<float>{1, 0}, speakers);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id(), "b");
    EXPECT_NEAR(distance, 1.0f - 1.0f / std::sqrt(1.04f), 1e-6f);
    // With no candidates the distance is infinity, so a caller that only compares it with a
    // threshold also finds no match.
    const auto [none, infinite] = SU::findClosestSpeaker(std::vector<float>{1, 0}, {});
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(infinite, kInf);
}

TEST(SpeakerUtilities, AssignmentDecisions) {
    struct Case {
        float distance, duration;
        AssignmentConfig config;
        bool assign, update;
        const char* reason;
    };
    const auto def = AssignmentConfig::defaults();
    // Updating asks for more than assigning: at 5 seconds a distance of 0.4 does both while 0.5
    // only assigns, and at distance 0.1 a duration of 2 seconds assigns without updating. A NaN
    // distance is refused, with the duration text as its reason although 5 seconds is long enough
    // elsewhere.
    for (const auto& c :
         {Case{0.1f, 5.0f, def, true, true, "Very high confidence match"},
          Case{0.1f, 2.0f, def, true, false, "Very high confidence match"},
          Case{0.5f, 5.0f, def, true, false, "Sufficient confidence and duration"},
          Case{0.4f, 5.0f, def, true, true, "Sufficient confidence and duration"},
          Case{0.4f, 0.5f, def, false, false, "Duration too short"},
          Case{0.7f, 10.0f, def, false, false, "Distance too far"},
          Case{0.6f, 5.0f, AssignmentConfig::strict(), false, false, "Distance too far"},
          Case{std::numeric_limits<float>::quiet_NaN(), 5.0f, def, false, false, "Duration too short"}}) {
        const auto decision = SU::makeAssignmentDecision(c.distance, c.duration, c.config);
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance;
        EXPECT_EQ(decision.reason, c.reason) << c.distance;
        // NaN is unequal to itself, so the confidence comparison could not hold for that case.
        if (!std::isnan(c.distance)) {
            EXPECT_FLOAT_EQ(decision.confidence, 1.0f - c.distance);
        }
    }
}

TEST(SpeakerUtilities, SpeakerCreation) {
    const auto config = AssignmentConfig::defaults();
    const auto tooShort =
        SU::prepareSpeakerCreation("3", std::nullopt, 2.5f, std::vector<float>{1, 0}, config);
    EXPECT_FALSE(tooShort.success.has_value());
    EXPECT_EQ(tooShort.failureReason, "Duration 2.5 < minimum 4.0");

    // The minimum is inclusive, so exactly 4.0 seconds passes. {3, 4} has norm 5 and is stored as
    // {0.6, 0.8}, and the absent name is filled in from the id.
    const auto made = SU::prepareSpeakerCreation("3", std::nullopt, 4.0f, std::vector<float>{3, 4}, config);
    ASSERT_TRUE(made.success.has_value());
    EXPECT_EQ(made.success->name, "Speaker 3");
    EXPECT_NEAR(made.success->embedding[0], 0.6f, 1e-6f);
    EXPECT_EQ(
        SU::prepareSpeakerCreation("3", std::nullopt, 4.0f, std::vector<float>{0.01f}, config).failureReason,
        "Invalid embedding: failed quality checks");

    LogCapture capture;
    // The empty result carries no reason, so the log line is the only place where the cause can be
    // checked.
    EXPECT_FALSE(SU::createSpeaker("3", "Ann", 1.0f, std::vector<float>{1}, config).has_value());
    EXPECT_EQ(messagesOf(capture),
              std::vector<std::string>{"Failed to create speaker: Duration 1.0 < minimum 4.0"});
    const auto speaker = SU::createSpeaker("3", "Ann", 5.0f, std::vector<float>{0, 2}, config);
    ASSERT_TRUE(speaker.has_value());
    EXPECT_EQ(speaker->name, "Ann");
    // A new speaker starts with an update count of 1 and an empty raw history, although its main
    // embedding is already set.
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
    EXPECT_EQ(speaker->currentEmbedding, (std::vector<float>{0, 1}));
}

TEST(SpeakerUtilities, AppendAndRemoveRawEmbeddings) {
    struct Case {
        int present;
        size_t expected;
        bool enough;
    };
    // The last argument of the append, 50, caps the list: 50 entries plus one stay at 50. The flag
    // changes between 2 and 3 resulting entries.
    for (const auto& [present, expected, enough] :
         {Case{0, 1, false}, Case{1, 2, false}, Case{2, 3, true}, Case{50, 50, true}}) {
        const auto list = history(present, 0, 1);
        const auto id = Uuid::random();
        const auto result = SU::appendRawEmbedding(list, id, std::vector<float>{0, 3}, kEpoch, 50);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->first.size(), expected);
        EXPECT_EQ(result->second, enough);
        // The new entry is stamped kEpoch, no later than any entry already there, yet it stays at
        // the back, so the list is not reordered by time.
        EXPECT_EQ(result->first.back().segmentId(), id);
        EXPECT_EQ(result->first.back().embedding(), (std::vector<float>{0, 1}));
        if (present == 50) {
            // The former first entry was dropped to make room, so the second now leads.
            EXPECT_EQ(result->first.front().segmentId(), list[1].segmentId());
        }
    }
    LogCapture capture;
    const auto id = Uuid::random();
    // Two lines are expected in this order: the embedding check states its reason, then the append
    // names the segment.
    EXPECT_FALSE(SU::appendRawEmbedding({}, id, std::vector<float>{0}, kEpoch, 50).has_value());
    EXPECT_EQ(messagesOf(capture),
              (std::vector<std::string>{"Low magnitude embedding: 0.0",
                                        "Invalid embedding for segment " + id.uuidString()}));

    const auto list = history(2, 0, 1);
    const auto removed = SU::removeRawEmbedding(list, list[0].segmentId());
    EXPECT_EQ(removed.list.size(), 1u);
    EXPECT_EQ(removed.removed->segmentId(), list[0].segmentId());
    EXPECT_TRUE(removed.hasRemaining);
    // An unknown id leaves both entries in place, yet hasRemaining is false, so that flag means
    // something only when removed holds a value.
    const auto missing = SU::removeRawEmbedding(list, Uuid::random());
    EXPECT_EQ(missing.list.size(), 2u);
    EXPECT_FALSE(missing.removed.has_value());
    EXPECT_FALSE(missing.hasRemaining);
}

TEST(SpeakerUtilities, UpdateSpeakerEmbedding) {
    LogCapture capture;
    // Half a second is below the 1.0 second minimum. The update is declined without a log line,
    // unlike a bad embedding.
    EXPECT_FALSE(SU::updateSpeakerEmbedding(std::vector<float>{1, 0}, {}, std::vector<float>{0, 1},
                                            Uuid::random(), 1, 0.5f, 0.9f, 1.0f)
                     .has_value());
    EXPECT_TRUE(capture.messages().empty());

    // {0, 2} is normalised to {0, 1} and blended with weight 0.9 on the old embedding, giving
    // {0.9, 0.1}, which is then divided by its norm sqrt(0.82). The durations add up, 1 + 2 = 3,
    // and the third raw entry comes with the recalculation flag.
    const auto updated =
        SU::updateSpeakerEmbedding(std::vector<float>{1, 0}, history(2, 0, 1), std::vector<float>{0, 2},
                                   Uuid::random(), 1, 2, 0.9f, 1.0f);
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->updatedRawEmbeddings.size(), 3u);
    EXPECT_TRUE(updated->shouldRecalculate);
    EXPECT_FLOAT_EQ(updated->updatedDuration, 3.0f);
    const float norm = std::sqrt(0.81f + 0.01f);
    ASSERT_TRUE(updated->updatedMainEmbedding.has_value());
    EXPECT_NEAR((*updated->updatedMainEmbedding)[0], 0.9f / norm, 1e-6f);
    EXPECT_NEAR((*updated->updatedMainEmbedding)[1], 0.1f / norm, 1e-6f);

    // Lengths 3 and 2 cannot be blended. The update still returns a result, only without a main
    // embedding, and logs the single line of this test.
    const auto otherLength = SU::updateSpeakerEmbedding(
        std::vector<float>{1, 0, 0}, {}, std::vector<float>{0, 2}, Uuid::random(), 1, 2, 0.9f, 1.0f);
    ASSERT_TRUE(otherLength.has_value());
    EXPECT_FALSE(otherLength->updatedMainEmbedding.has_value());
    EXPECT_EQ(messagesOf(capture), std::vector<std::string>{"Invalid embeddings for update"});
}

TEST(SpeakerUtilities, MergeRawEmbeddingsAndMeans) {
    // a holds the even seconds 0 to 58 and b the odd seconds 1 to 59, so sorting by time has to
    // interleave them.
    const auto a = history(30, 0, 2), b = history(30, 1, 2);
    const auto cut = SU::mergeRawEmbeddings(a, b, 50, 2.0f, 3.5f);
    ASSERT_EQ(cut.list.size(), 50u);
    EXPECT_EQ(cut.list.front().segmentId(), b.back().segmentId()); // newest first
    // Of the 60 entries at seconds 0 to 59 the ten oldest are cut, which leaves second 10 at the
    // end.
    EXPECT_EQ(cut.list.back().timestamp(), kEpoch + std::chrono::seconds(10));
    EXPECT_FLOAT_EQ(cut.duration, 5.5f);
    ASSERT_TRUE(cut.mainEmbedding.has_value());

    // Twenty entries fit under the limit of 50, so they are joined without sorting and index 10 is
    // the first entry of the second list.
    const auto small = SU::mergeRawEmbeddings(history(10, 0, 2), history(10, 1, 2), 50, 0, 0);
    ASSERT_EQ(small.list.size(), 20u);
    EXPECT_EQ(small.list[10].timestamp(), kEpoch + std::chrono::seconds(1)); // A then B

    // {1, 2, 3} differs in length from the first vector and takes no part. The mean of the other
    // two is {0.5, 0.5}, scaled to unit length.
    const auto mean = SU::calculateMainEmbedding({{1, 0}, {0, 1}, {1, 2, 3}});
    ASSERT_TRUE(mean.has_value());
    EXPECT_NEAR((*mean)[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR((*mean)[1], std::sqrt(0.5f), 1e-6f);
    EXPECT_FALSE(SU::calculateMainEmbedding({}).has_value());
    // An empty first vector gives no result, even with a non-empty one after it.
    EXPECT_FALSE(SU::calculateMainEmbedding({{}, {1}}).has_value());
}

} // namespace
} // namespace corvandeli
