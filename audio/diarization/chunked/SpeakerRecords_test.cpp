/*
 * Checks the speaker records from the outside: what construction fills in, how observations enter,
 * leave and merge in a history, how the main embedding follows, how ids turn into numbers, and
 * what JSON keeps. Observations mostly come from raw(), which gives each a random segment id, so
 * entries are told apart by that id rather than by value. Computed embeddings are compared with
 * expectNear's tolerance, while values that must stay untouched are compared exactly. Times are
 * fixed where a test has to notice a refresh to the current time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "audio/diarization/chunked/SpeakerRecords.hpp"
#include "platform/system/Json.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::system::Uuid;
using namespace std::chrono_literals;

// Whole seconds, so the JSON form, a count of seconds since 2001, holds it exactly: 1,700,000,000
// - 978,307,200 = 721,692,800. The round-trip test compares times with ==.
const SpeakerTime kEpoch = SpeakerTime{} + 1'700'000'000s;

// The RawEmbedding constructor normalises, so raw({0, 2}) holds {0, 1}.
RawEmbedding raw(std::vector<float> values, SpeakerTime at = kEpoch) {
    return {Uuid::random(), values, at};
}

// The size assertion leaves only this helper, not the calling test, but it keeps the loop from
// indexing past the end of a shorter vector.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6f) << i;
}

TEST(Speaker, ConstructionDefaultsAndNormalisation) {
    // The length of (3, 4) is 5, which gives the expected (0.6, 0.8).
    const Speaker anonymous(std::nullopt, std::nullopt, std::vector<float>{3, 4}, 1.5f);
    EXPECT_TRUE(Uuid::parse(anonymous.id()).has_value());
    EXPECT_EQ(anonymous.id(), Uuid::parse(anonymous.id())->uuidString()); // upper case
    EXPECT_EQ(anonymous.name, anonymous.id());
    expectNear(anonymous.currentEmbedding, {0.6f, 0.8f});
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());

    // A zero vector has no direction to scale to, so it must come through as it is instead of
    // turning into NaN.
    const Speaker zero("1", "A", std::vector<float>{0, 0}, 0.0f);
    EXPECT_EQ(zero.currentEmbedding, (std::vector<float>{0, 0}));

    // Identity is the id alone.
    EXPECT_EQ(Speaker("7", "X", std::vector<float>{1}, 1.0f),
              Speaker("7", "Y", std::vector<float>{0, 1}, 2.0f));
    // Equal speakers must hash alike, or unordered containers would hold the same id twice.
    EXPECT_EQ(std::hash<Speaker>{}(Speaker("7", "X", {}, 0)), std::hash<Speaker>{}(Speaker("7", "Y", {}, 0)));
}

TEST(Speaker, AddRawEmbeddingKeepsTheNewestFiftyAndIgnoresNearZero) {
    Speaker speaker("1", std::nullopt, std::vector<float>{1, 0}, 0.0f);
    // Fills the history exactly to the limit, so the next addition is the first that has to drop
    // an entry.
    for (int i = 0; i < 50; ++i) speaker.addRawEmbedding(raw({1, 0}));
    const auto first = speaker.rawEmbeddings.front().segmentId();
    const auto last = raw({0, 1});
    speaker.addRawEmbedding(last);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_NE(speaker.rawEmbeddings.front().segmentId(), first);
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId(), last.segmentId());

    // A decoded history longer than the limit loses only one entry per addition.
    for (int i = 0; i < 3; ++i) speaker.rawEmbeddings.push_back(raw({1, 0}));
    // 50 + 3 = 53 entries are held; one is dropped and one appended, so 53 remain.
    speaker.addRawEmbedding(raw({1, 0}));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 53u);

    // A zero observation changes nothing, not even the time.
    Speaker fresh("2", std::nullopt, std::vector<float>{1, 0}, 0.0f, kEpoch, kEpoch);
    // Both times were set to kEpoch at construction, so a refresh to the current time would show.
    fresh.addRawEmbedding(raw({0, 0}));
    EXPECT_TRUE(fresh.rawEmbeddings.empty());
    EXPECT_EQ(fresh.updatedAt, kEpoch);
}

TEST(Speaker, UpdateMainEmbeddingBlendsOnTheHistoryMean) {
    Speaker speaker("1", std::nullopt, std::vector<float>{0, 1}, 1.0f);
    // The history starts empty, so its mean is this observation alone, (2, 0) normalised to (1,
    // 0). The constructor's (0, 1) was never in the history and drops out.
    speaker.updateMainEmbedding(std::vector<float>{2, 0}, Uuid::random(), 2.5f, 0.9f);
    expectNear(speaker.currentEmbedding, {1, 0}); // mean of the one observation, blended with itself
    EXPECT_EQ(speaker.updateCount, 2);
    EXPECT_FLOAT_EQ(speaker.duration, 3.5f);

    speaker.updateMainEmbedding(std::vector<float>{0, 1}, Uuid::random(), 1.0f, 0.9f);
    // mean (0.7071, 0.7071), blended 0.9 with (0, 1), normalised.
    const float c = std::sqrt(0.5f);
    // The 0.9 weighs the mean: x = 0.6364 and y = 0.6364 + 0.1 = 0.7364, with length 0.9733, so
    // about (0.6539, 0.7566) is expected.
    const float x = c * 0.9f, y = c * 0.9f + 0.1f, norm = std::sqrt(x * x + y * y);
    expectNear(speaker.currentEmbedding, {x / norm, y / norm});

    // Another length: recorded, the mean keeps the first entry's length, no blend.
    speaker.updateMainEmbedding(std::vector<float>{1, 1, 1}, Uuid::random(), 1.0f, 0.9f);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 3u);
    // The mean is rebuilt from the two entries of length 2, which also discards the blend of the
    // previous update. The duration and the count still go up.
    expectNear(speaker.currentEmbedding, {c, c});
    EXPECT_EQ(speaker.updateCount, 4);

    // Near zero: nothing at all, not even the duration.
    speaker.updateMainEmbedding(std::vector<float>{0.05f, 0.05f}, Uuid::random(), 9.0f, 0.9f);
    // The sum of squares is 0.0025 + 0.0025 = 0.005, below the 0.01 limit. The duration stays at 1
    // + 2.5 + 1 + 1 = 5.5.
    EXPECT_EQ(speaker.updateCount, 4);
    EXPECT_FLOAT_EQ(speaker.duration, 5.5f);
}

// An observation with a value that is not a finite number is no voice at all: blended in, an
// infinite value would turn the whole main embedding into NaN and the speaker would never match
// again.
TEST(Speaker, UpdateMainEmbeddingIgnoresValuesThatAreNotFinite) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The bad value stands in the first or the last place, so a check of one element alone would
    // not pass.
    const std::vector<float> observations[] = {{kInf, 0}, {-kInf, 1}, {std::nanf(""), 1}, {1, kInf}};
    for (const auto& observation : observations) {
        SCOPED_TRACE(::testing::PrintToString(observation));
        Speaker speaker("1", std::nullopt, std::vector<float>{0, 1}, 1.0f, kEpoch, kEpoch);
        // A valid update first, so the rejected one meets a filled history and a rebuilt
        // embedding.
        speaker.updateMainEmbedding(std::vector<float>{1, 0}, Uuid::random(), 1.0f, 0.9f);
        const Speaker before = speaker;
        speaker.updateMainEmbedding(observation, Uuid::random(), 2.0f, 0.9f);
        // Exact comparison is intended: nothing may be recomputed, and a NaN would fail it because
        // NaN equals nothing.
        EXPECT_EQ(speaker.currentEmbedding, before.currentEmbedding);
        EXPECT_EQ(speaker.rawEmbeddings.size(), before.rawEmbeddings.size());
        EXPECT_EQ(speaker.updateCount, before.updateCount);
        EXPECT_EQ(speaker.duration, before.duration);
    }
}

TEST(Speaker, MergeWithCutsToTheNewestFifty) {
    struct Case {
        int mine, theirs;
        size_t expected;
        bool sorted;
    };
    // 30 + 25 = 55 is above the limit, so the merge sorts and cuts to 50; 20 + 10 = 30 fits and
    // keeps its order.
    for (const auto& [mine, theirs, expected, sorted] : {Case{30, 25, 50, true}, Case{20, 10, 30, false}}) {
        Speaker a("1", "A", std::vector<float>{1, 0}, 2.0f);
        Speaker b("2", "B", std::vector<float>{0, 1}, 3.0f);
        a.updateCount = 3;
        b.updateCount = 4;
        for (int i = 0; i < mine; ++i)
            a.rawEmbeddings.push_back(raw({1, 0}, kEpoch + std::chrono::seconds(2 * i)));
        // Own entries sit on even seconds and these on odd ones, so no two timestamps tie and
        // sorting has to interleave the two histories.
        for (int i = 0; i < theirs; ++i)
            b.rawEmbeddings.push_back(raw({0, 1}, kEpoch + std::chrono::seconds(2 * i + 1)));
        const auto firstOwn = a.rawEmbeddings.front().segmentId();
        a.mergeWith(b, sorted ? std::optional<std::string>("Merged") : std::nullopt);
        ASSERT_EQ(a.rawEmbeddings.size(), expected);
        EXPECT_EQ(a.updateCount, 7);
        EXPECT_FLOAT_EQ(a.duration, 5.0f);
        EXPECT_EQ(a.name, sorted ? "Merged" : "A");
        EXPECT_EQ(a.id(), "1");
        if (sorted) {
            EXPECT_TRUE(
                std::is_sorted(a.rawEmbeddings.begin(), a.rawEmbeddings.end(),
                               [](const auto& x, const auto& y) { return x.timestamp() > y.timestamp(); }));
            // The next addition drops the front entry, the newest of the merge.
            const auto newest = a.rawEmbeddings.front().segmentId();
            const auto added = raw({1, 0});
            a.addRawEmbedding(added);
            EXPECT_NE(a.rawEmbeddings.front().segmentId(), newest);
            EXPECT_EQ(a.rawEmbeddings.back().segmentId(), added.segmentId());
        } else {
            // Without a cut, the own history comes first and the other one is appended behind it.
            EXPECT_EQ(a.rawEmbeddings.front().segmentId(), firstOwn);
        }
    }
}

TEST(Speaker, RemoveRawEmbedding) {
    Speaker speaker("1", std::nullopt, std::vector<float>{1, 0}, 0.0f, kEpoch, kEpoch);
    // An unknown segment must leave the speaker alone, including updatedAt.
    EXPECT_FALSE(speaker.removeRawEmbedding(Uuid::random()).has_value());
    EXPECT_EQ(speaker.updatedAt, kEpoch);

    const auto only = raw({0, 1});
    speaker.addRawEmbedding(only);
    const auto main = speaker.currentEmbedding;
    const auto removed = speaker.removeRawEmbedding(only.segmentId());
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->segmentId(), only.segmentId());
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    // With the history empty again there is nothing to average, so the embedding stays at (0, 1)
    // and does not return to the constructor's (1, 0).
    EXPECT_EQ(speaker.currentEmbedding, main);
}

TEST(SendableSpeaker, NumericIdsAndTheirFallback) {
    struct Case {
        const char* id;
        std::optional<int64_t> expected; // nothing: a non-negative hash
    };
    // The two 19-digit values are the ends of the signed 64-bit range; one above the upper end no
    // longer fits and falls back to the hash. Parsed ids may be negative, hashed ones may not.
    for (const auto& [id, expected] :
         {Case{"12", 12}, Case{"-5", -5}, Case{"+42", 42}, Case{"9223372036854775807", INT64_MAX},
          Case{"-9223372036854775808", INT64_MIN}, Case{"9223372036854775808", {}}, Case{"1 ", {}},
          Case{"a1", {}}, Case{"", {}}, Case{"+", {}}, Case{"+-1", {}}}) {
        const Speaker speaker(id, "n", std::vector<float>{1}, 1.0f);
        const auto sendable = speaker.toSendable();
        if (expected) {
            EXPECT_EQ(sendable.id(), *expected) << id;
        } else {
            // The value of std::hash differs between standard libraries, so only the sign can be
            // checked.
            EXPECT_GE(sendable.id(), 0) << id;
        }
    }
    const SendableSpeaker unnamed(3, "", 1.0f, {}, kEpoch, kEpoch);
    EXPECT_EQ(unnamed.displayName(), "Speaker #3");
    EXPECT_EQ(SendableSpeaker(3, "Ann", 1.0f, {}, kEpoch, kEpoch).displayName(), "Ann");
    EXPECT_FALSE(unnamed == SendableSpeaker(3, "Ann", 1.0f, {}, kEpoch, kEpoch));
    // Duration and embedding differ here, yet id and name match, which is all that equality looks
    // at.
    EXPECT_TRUE(unnamed == SendableSpeaker(3, "", 9.0f, {1}, kEpoch, kEpoch));
}

TEST(Speaker, JsonRoundTripKeepsValuesAsStored) {
    Speaker speaker("4", "Dana", std::vector<float>{1, 0}, 2.5f, kEpoch, kEpoch + 3s, true);
    speaker.updateCount = 9;
    // Normalised to (0, 1) on construction, before anything is written, so that is what decoding
    // returns.
    speaker.rawEmbeddings.push_back(raw({0, 2}, kEpoch + 1s));
    speaker.currentEmbedding = {3, 4}; // not normalised: decoding must keep it

    const auto json = speaker.toJson();
    std::vector<std::string> keys;
    // Key order is visible only on the ordered value; the plain nlohmann::json parsed below sorts
    // its keys.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt",
                                              "updatedAt", "updateCount", "rawEmbeddings", "isPermanent"}));

    // Goes through text, so number formatting and parsing are part of the round trip.
    const auto back = Speaker::fromJson(nlohmann::json::parse(platform::system::writeJson(json)));
    EXPECT_EQ(back.id(), "4");
    EXPECT_EQ(back.name, "Dana");
    EXPECT_EQ(back.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(back.duration, 2.5f);
    EXPECT_EQ(back.createdAt, kEpoch);
    EXPECT_EQ(back.updatedAt, kEpoch + 3s);
    EXPECT_EQ(back.updateCount, 9);
    EXPECT_TRUE(back.isPermanent);
    ASSERT_EQ(back.rawEmbeddings.size(), 1u);
    EXPECT_EQ(back.rawEmbeddings[0].segmentId(), speaker.rawEmbeddings[0].segmentId());
    EXPECT_EQ(back.rawEmbeddings[0].embedding(), (std::vector<float>{0, 1}));
    EXPECT_EQ(back.rawEmbeddings[0].timestamp(), kEpoch + 1s);

    for (const char* key : {"rawEmbeddings", "isPermanent", "createdAt"}) {
        // Parsed anew in each round, so exactly one key is missing at a time.
        auto missing = nlohmann::json::parse(platform::system::writeJson(json));
        missing.erase(key);
        const auto error = platform::testing::thrown<platform::system::JsonDecodingError>(
            [&] { (void)Speaker::fromJson(missing); });
        ASSERT_TRUE(error) << key;
        EXPECT_EQ(std::string(error->what()), "No value associated with key \"" + std::string(key) + "\".");
    }
    auto badUuid = nlohmann::json::parse(platform::system::writeJson(json));
    badUuid["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    const auto error = platform::testing::thrown<platform::system::JsonDecodingError>(
        [&] { (void)Speaker::fromJson(badUuid); });
    ASSERT_TRUE(error);
    // An error inside a nested record carries the path to it, index included; the top-level errors
    // above have no prefix.
    EXPECT_STREQ(error->what(),
                 "rawEmbeddings[0].segmentId: Attempted to decode UUID from invalid UUID string.");
}

} // namespace
} // namespace corvandeli
