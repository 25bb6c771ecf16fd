/*
 * Drives SpeakerManager through its public calls with hand-made embeddings whose cosine distances
 * are known in advance, then checks the stored speakers, the id counters and the exact log text.
 * The tests share no manager, so ids start afresh in every test. Where messages matter, a
 * LogCapture is created or cleared just before the calls under test, because most comparisons
 * cover the whole list in order. Speakers read back with getSpeaker serve as before and after
 * snapshots around a change.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "audio/diarization/chunked/SpeakerManager.hpp"
#include "platform/system/SystemLog.hpp"

namespace corvandeli {
namespace {

using platform::system::LogCapture;
using platform::system::Uuid;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A 256-value unit vector along axis `a`, tilted towards axis `b` by `tilt`.
std::vector<float> axis(int a, int b = -1, float tilt = 0.0f) {
    // Distinct axes are orthogonal, so axis(0) and axis(5) lie at cosine distance 1, beyond both
    // thresholds of makeManager(). A small tilt keeps two vectors close: axis(0) and axis(0, 1,
    // 0.1f) have similarity 1 / sqrt(1.01), a distance of about 0.005.
    std::vector<float> v(256, 0.0f);
    v[static_cast<size_t>(a)] = 1.0f;
    if (b >= 0) v[static_cast<size_t>(b)] = tilt;
    return v;
}

// The vector at cosine distance `d` from axis(0).
std::vector<float> atDistance(float d) {
    // The second component brings the length back to 1, so the similarity to axis(0) is just the
    // first component, 1 - d. For d = 0.6 the vector starts 0.4, 0.917. d must lie between 0 and
    // 2, or the square root gets a negative argument and gives NaN.
    std::vector<float> v(256, 0.0f);
    v[0] = 1.0f - d;
    v[1] = std::sqrt(1.0f - v[0] * v[0]);
    return v;
}

// Keeps capture order, which the exact list comparisons rely on. Filtering by category stops log
// lines of other components from breaking them.
std::vector<std::string> messagesOf(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records())
        if (record.category == "SpeakerManager") out.push_back(record.message);
    return out;
}

// The chunked diarizer's defaults: clusteringThreshold 0.7.
SpeakerManager makeManager() {
    // The products give 0.84 for assignment and 0.56 for learning, and the distances in the tests
    // are picked around these two. Changing either factor means choosing those distances again.
    return SpeakerManager(0.7f * 1.2f, 0.7f * 0.8f, 1.0f, 2.0f);
}

// Has no history and a duration of 3 seconds, so sums in later checks start from 3. The name
// differs from the id on purpose: a test can then tell a kept name from one that fell back to the
// id.
Speaker known(const std::string& id, std::vector<float> embedding = axis(0), bool permanent = false) {
    return Speaker(id, "Name " + id, embedding, 3.0f, std::nullopt, std::nullopt, permanent);
}

// With an empty database there is no closest speaker, which is why the first message reports an
// infinite distance. Creating a speaker also stores the embedding as its first history entry.
TEST(SpeakerManager, AssignCreatesNumberedSpeakersAndMatches) {
    auto manager = makeManager();
    LogCapture capture;
    const auto first = manager.assignSpeaker(axis(0), 2.0f);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(messagesOf(capture),
              std::vector<std::string>{"Created new speaker 1 (distance to closest: inf)"});
    // axis(5) is at distance 1 from speaker 1, above 0.84, so it becomes the next number instead
    // of a match.
    EXPECT_EQ(manager.assignSpeaker(axis(5), 2.0f)->id(), "2");

    capture.clear();
    // One value too few and one too many: only exactly 256 values are accepted, and a refused
    // embedding yields no speaker at all.
    for (const int size : {255, 257})
        EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(size, 1.0f), 2.0f).has_value());
    EXPECT_EQ(messagesOf(capture),
              (std::vector<std::string>{"Invalid embedding size: 255", "Invalid embedding size: 257"}));
    // axis(9) is far from both stored speakers, so a new one would be needed, and half a second is
    // too short for that. The count below confirms that nothing was added.
    EXPECT_FALSE(manager.assignSpeaker(axis(9), 0.5f).has_value());
    EXPECT_EQ(messagesOf(capture).back(), "Audio segment too short (0.5s) to create new speaker");
    EXPECT_EQ(manager.speakerCount(), 2);
}

// Walks one embedding outward from a stored speaker. At 0.5 it matches and teaches the speaker, at
// 0.6 it matches but only adds speaking time, and at 0.9 it founds speaker 2 and leaves speaker 1
// untouched.
TEST(SpeakerManager, DistanceDecidesBetweenUpdateAssignAndCreate) {
    struct Case {
        float distance;
        std::optional<std::string> assigned;
        bool learns;
    };
    // Thresholds about 0.84 (assignment, strict) and 0.56 (learning).
    for (const auto& [distance, assigned, learns] :
         {Case{0.5f, "1", true}, Case{0.6f, "1", false}, Case{0.9f, "2", false}}) {
        // A fresh manager for each distance, since learning moves the stored embedding and would
        // shift the distances of the next case.
        auto manager = makeManager();
        (void)manager.assignSpeaker(axis(0), 2.0f);
        const auto before = *manager.getSpeaker("1");
        const auto result = manager.assignSpeaker(atDistance(distance), 1.5f);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->id(), *assigned) << distance;
        const auto after = *manager.getSpeaker("1");
        // A new speaker starts with an update count of 1 and one history entry, so learning shows
        // up as 2 in both.
        EXPECT_EQ(after.updateCount, learns ? 2 : 1) << distance;
        EXPECT_EQ(after.rawEmbeddings.size(), learns ? 2u : 1u) << distance;
        EXPECT_EQ(after.currentEmbedding == before.currentEmbedding, !learns) << distance;
        // Speaking time grows on a match whether or not the embedding is learnt: 2.0 + 1.5 = 3.5.
        // When speaker 2 is created, speaker 1 stays at 2.0.
        EXPECT_FLOAT_EQ(after.duration, *assigned == "1" ? 3.5f : 2.0f) << distance;
    }

    // At the threshold exactly: assignment refuses (strict), findSpeaker accepts (inclusive).
    auto manager = makeManager();
    (void)manager.assignSpeaker(axis(0), 2.0f);
    // Takes the distance as the manager itself computes it. A literal 0.5f could differ in the
    // last bit through rounding, and the two boundary checks below need exact equality.
    const auto [id, d] = manager.findNearestSpeaker(atDistance(0.5f));
    EXPECT_EQ(manager.findSpeaker(atDistance(0.5f), d).first, std::optional<std::string>("1"));
    // The third argument replaces the manager's own assignment threshold for this call. With 0.84
    // in force the same embedding would have matched speaker 1.
    EXPECT_EQ(manager.assignSpeaker(atDistance(0.5f), 2.0f, d)->id(), "2");
    // A miss reports infinity, not the distance of the nearest speaker, which would be 1 here.
    // Callers can't read a near miss from this result.
    EXPECT_EQ(manager.findSpeaker(axis(7), 0.5f),
              (std::pair<std::optional<std::string>, float>{std::nullopt, kInf}));
}

// Calls updateSpeaker directly with a distance chosen by the test, which need not agree with the
// embedding. That separates the three outcomes: time only, no change, and unknown id.
TEST(SpeakerManager, UpdateSpeaker) {
    auto manager = makeManager();
    (void)manager.createNewSpeaker(axis(0), std::nullopt, false, 2.0f, kInf);
    const auto before = *manager.getSpeaker("1");
    // axis(1) is a usable embedding, so the distance alone holds learning back here. Duration goes
    // from 2 to 3 while embedding, history and update count stay.
    manager.updateSpeaker("1", axis(1), 1.0f, 0.56f); // at the learning threshold: duration only
    auto after = *manager.getSpeaker("1");
    EXPECT_FLOAT_EQ(after.duration, 3.0f);
    EXPECT_EQ(after.currentEmbedding, before.currentEmbedding);
    EXPECT_EQ(after.rawEmbeddings.size(), 1u);
    EXPECT_EQ(after.updateCount, 1);
    // Greater or equal, because two clock readings this close together may be the same.
    EXPECT_GE(after.updatedAt, before.updatedAt);

    // An all-zero embedding has no direction to compare or normalise. The close distance of 0.1
    // doesn't help it, and even its second of speech is not counted, so the duration remains 3.
    manager.updateSpeaker("1", std::vector<float>(256, 0.0f), 1.0f, 0.1f); // nothing at all
    EXPECT_FLOAT_EQ(manager.getSpeaker("1")->duration, 3.0f);

    LogCapture capture;
    manager.updateSpeaker("9", axis(1), 1.0f, 0.1f);
    EXPECT_EQ(messagesOf(capture), std::vector<std::string>{"Speaker 9 not found in database"});
}

TEST(SpeakerManager, InitializeKnownSpeakersCountersAndLogs) {
    {
        auto manager = makeManager();
        LogCapture capture;
        // The id "x" is not a number: that speaker is stored and counted among the 3, but only "3"
        // and "7" take part in numbering, so the next id is 8.
        manager.initializeKnownSpeakers(
            {known("3"), known("7"), Speaker("x", std::nullopt, axis(0, -1), 1.0f)},
            SpeakerInitializationMode::skip, true);
        EXPECT_EQ(manager.highestSpeakerId(), 7);
        EXPECT_EQ(manager.nextSpeakerId(), 8);
        EXPECT_EQ(messagesOf(capture).back(), "Initialized with 3 known speakers, next ID will be: 8");
        EXPECT_EQ(messagesOf(capture).front(), "Initialized known speaker: 3 with 0 raw embeddings");
    }
    {
        auto manager = makeManager();
        // With no numeric id in the list, numbering starts at 1 as in an empty database.
        manager.initializeKnownSpeakers({known("Alice")}, SpeakerInitializationMode::overwrite, true);
        EXPECT_EQ(manager.highestSpeakerId(), 0);
        EXPECT_EQ(manager.nextSpeakerId(), 1);
    }
    // Wrong sizes are skipped in every mode.
    for (const auto mode : {SpeakerInitializationMode::reset, SpeakerInitializationMode::merge,
                            SpeakerInitializationMode::overwrite, SpeakerInitializationMode::skip}) {
        auto manager = makeManager();
        LogCapture capture;
        manager.initializeKnownSpeakers({Speaker("4", std::nullopt, std::vector<float>(128, 1.0f), 1.0f)},
                                        mode, true);
        EXPECT_EQ(manager.speakerCount(), 0);
        const auto messages = messagesOf(capture); // reset logs its own line first
        EXPECT_EQ(messages.at(mode == SpeakerInitializationMode::reset ? 1 : 0),
                  "Skipping speaker 4 - invalid embedding size: 128");
    }
}

// A stored history entry of another size (a damaged or hand-edited file) would become the length
// of the main embedding at the speaker's first update, after which the speaker matches nobody.
TEST(SpeakerManager, InitializeKnownSpeakersDropsHistoryOfAnotherSize) {
    const struct {
        const char* name;
        std::vector<float> stored;
    } cases[] = {
        {"three values", {1, 0, 0}},
        {"empty", {}},
        {"257 values", std::vector<float>(257, 1.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = known("4");
        // The entry of the wrong size goes in first because the history mean takes its length from
        // the first entry. Placed second, it would merely be left out of the mean and the test
        // would prove little.
        stored.rawEmbeddings.emplace_back(Uuid::random(), c.stored, SpeakerClock::now());
        stored.rawEmbeddings.emplace_back(Uuid::random(), axis(0), SpeakerClock::now());
        auto manager = makeManager();
        LogCapture capture;
        manager.initializeKnownSpeakers({stored}, SpeakerInitializationMode::skip, true);
        const auto messages = messagesOf(capture);
        EXPECT_EQ(messages.at(0), "Dropping 1 raw embeddings of speaker 4 with invalid size");
        // Only the entry of the wrong size is dropped; the valid one and the speaker itself
        // remain.
        EXPECT_EQ(manager.getSpeaker("4")->rawEmbeddings.size(), 1u);

        // The same voice twice: both times the stored speaker, which keeps its 256 values.
        for (int i = 0; i < 2; ++i) {
            // The tilted vector is about 0.005 away, close enough to learn from. The first round
            // therefore rebuilds the main embedding from the history, and the second shows that
            // the rebuilt one still has 256 values and still matches.
            const auto assigned = manager.assignSpeaker(axis(0, 1, 0.1f), 2.0f);
            ASSERT_TRUE(assigned.has_value());
            EXPECT_EQ(assigned->id(), "4");
            EXPECT_EQ(std::ssize(assigned->currentEmbedding), SpeakerManager::kEmbeddingSize);
        }
        EXPECT_EQ(manager.speakerCount(), 1);
    }
}

// Gives the manager an incoming speaker whose id is already taken and checks who wins for each
// combination of mode, permanence and the preserve flag. The preserve flag only matters when the
// stored speaker is permanent.
TEST(SpeakerManager, InitializeKnownSpeakersModesOverStoredSpeakers) {
    struct Case {
        // permanent describes the stored speaker 5, while preserve is the argument passed to
        // initializeKnownSpeakers. highest is the counter expected afterwards, and it reflects
        // only speakers which that call took in: 0 when the incoming 5 is turned away, and 5 when
        // it is merged or overwrites, even with 6 stored.
        SpeakerInitializationMode mode;
        bool permanent, preserve;
        std::string message;
        std::string nameAfter;
        int64_t highest;
    };
    for (const auto& c : {
             Case{SpeakerInitializationMode::skip, false, true,
                  "Speaker 5 is already initialized. Skipping new speaker.", "Name 5", 0},
             Case{SpeakerInitializationMode::merge, true, true,
                  "Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. "
                  "Skipping",
                  "Name 5", 0},
             Case{SpeakerInitializationMode::merge, true, false,
                  "Speaker 5 is already initialized. Merging with old speaker.", "Incoming", 5},
             Case{SpeakerInitializationMode::overwrite, true, true,
                  "Failed to overwrite Speaker 5 because it is permanent. Skipping", "Name 5", 0},
             Case{SpeakerInitializationMode::overwrite, false, true,
                  "Speaker 5 is already initialized. Overwriting old speaker.", "Incoming", 5},
             Case{SpeakerInitializationMode::reset, true, true,
                  "Failed to overwrite Speaker 5 because it is permanent. Skipping", "Name 5", 0},
         }) {
        auto manager = makeManager();
        manager.upsertSpeaker(known("5", axis(0), c.permanent));
        // A bystander with the next higher number. It shows what reset removes, and it occupies
        // the id that follows 5.
        manager.upsertSpeaker(known("6", axis(3)));
        Speaker incoming("5", "Incoming", axis(1), 2.0f);
        LogCapture capture;
        manager.initializeKnownSpeakers({incoming}, c.mode, c.preserve);
        const auto messages = messagesOf(capture);
        // Searches the list instead of comparing it whole, since the call also logs lines that are
        // not of interest here.
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end()) << c.message;
        const auto stored = manager.getSpeaker("5");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->name, c.nameAfter) << c.message;
        // Holds for the merge into a permanent speaker too: it takes the incoming name, but the
        // flag stays set although the incoming speaker is not permanent.
        EXPECT_EQ(stored->isPermanent, c.permanent) << c.message;
        EXPECT_EQ(manager.highestSpeakerId(), c.highest) << c.message;
        // Reset drops the non-permanent 6; every other mode keeps it.
        EXPECT_EQ(manager.hasSpeaker("6"), c.mode != SpeakerInitializationMode::reset) << c.message;
        // A kept speaker may hold the next number; a new speaker still gets an unused one.
        const auto created = manager.createNewSpeaker(axis(9), std::nullopt, false, 1.0f, 1.0f);
        EXPECT_EQ(manager.getSpeaker("5")->name, c.nameAfter);
        // In the merge and overwrite cases that accept the newcomer, highest is 5 and the
        // following number, 6, is in use. Handing it out would replace a stored speaker, so
        // creation has to look at the stored ids and not only at the counter.
        EXPECT_TRUE(created != "5" && created != "6") << created;
    }
}

TEST(SpeakerManager, NewSpeakersNeverTakeStoredIds) {
    auto manager = makeManager();
    manager.upsertSpeaker(known("1"));
    manager.upsertSpeaker(known("2", axis(1)));
    // An empty list takes in nobody, so by the rule for the highest id numbering would begin at 1
    // again. The stored ids 1 and 2 are stepped over, leaving 3.
    manager.initializeKnownSpeakers({}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(manager.nextSpeakerId(), 3); // advanced past 1 and 2
    EXPECT_EQ(manager.createNewSpeaker(axis(2), std::nullopt, false, 1, 1), "3");

    // At the top of the range: the counters stop, and when every number is taken the new speaker
    // gets a UUID id instead of replacing a stored one.
    manager.upsertSpeaker(known("9223372036854775807", axis(3)));
    // This id is the largest 64-bit signed number. Adding 1 to it would overflow, so the next id
    // stays at the maximum.
    EXPECT_EQ(manager.nextSpeakerId(), std::numeric_limits<int64_t>::max());
    // The next number is the maximum, which is in use. Numbers from 4 up are still free, but the
    // counter does not go back for them, so the id becomes a UUID.
    const auto id = manager.createNewSpeaker(axis(4), std::nullopt, false, 1, 1);
    EXPECT_TRUE(Uuid::parse(id).has_value()) << id;
    // Speakers 1, 2, 3, the one with the largest number and the new UUID one. A replaced speaker
    // would leave 4.
    EXPECT_EQ(manager.speakerCount(), 5);
    EXPECT_EQ(manager.getSpeaker("9223372036854775807")->name, "Name 9223372036854775807");
}

// Covers permanence against the three ways of removal: by id, by age and by predicate. Each spares
// permanent speakers unless told otherwise through its last argument.
TEST(SpeakerManager, PermanenceAndRemoval) {
    auto manager = makeManager();
    LogCapture capture;
    manager.upsertSpeaker(known("1"));
    manager.makeSpeakerPermanent("1");
    manager.makeSpeakerPermanent("8");
    manager.removeSpeaker("1");
    EXPECT_TRUE(manager.hasSpeaker("1"));
    EXPECT_EQ(manager.permanentSpeakerIds(), std::vector<std::string>{"1"});
    manager.revokePermanence("8");
    // Speaker 1 is still permanent here, as the revocation above named speaker 8. Passing false
    // removes it regardless, and the repeated call finds nothing and only logs.
    manager.removeSpeaker("1", false);
    manager.removeSpeaker("1", false);
    EXPECT_FALSE(manager.hasSpeaker("1"));
    EXPECT_EQ(messagesOf(capture), (std::vector<std::string>{
                                       "Inserted new speaker: 1",
                                       "Marking speaker 1 as permanent.",
                                       "Failed to mark speaker 8 as permanent (speaker not found).",
                                       "Failed to remove speaker: 1 (Speaker is permanent)",
                                       "Failed to revoke permanence from speaker 8 (speaker not found).",
                                       "Removing speaker: 1",
                                       "Failed to remove speaker: 1 (Speaker not found)",
                                   }));

    manager.upsertSpeaker(known("2", axis(0), true));
    manager.upsertSpeaker(known("3", axis(1)));
    manager.upsertSpeaker(known("4", axis(2)));
    capture.clear();
    // A negative age puts the cutoff after every stored update, whatever the clock's resolution.
    manager.removeInactiveSpeakers(-1.0, true);
    EXPECT_EQ(manager.speakerIds(), std::vector<std::string>{"2"});
    EXPECT_EQ(messagesOf(capture), (std::vector<std::string>{"Removing speaker 3 due to inactivity",
                                                             "Removing speaker 4 due to inactivity"}));
    manager.upsertSpeaker(known("5", axis(1)));
    // The predicate accepts everyone, yet permanent speaker 2 stays because the flag is left at
    // its default. The next call passes false and removes it.
    manager.removeSpeakersWhere([](const Speaker&) { return true; });
    EXPECT_EQ(manager.speakerIds(), std::vector<std::string>{"2"});
    manager.removeSpeakersWhere([](const Speaker& s) { return s.id() == "2"; }, false);
    EXPECT_EQ(manager.speakerCount(), 0);
    EXPECT_EQ(messagesOf(capture).back(), "Removing speaker 2 based on predicate");
}

// Ages the clock cannot count back from now (infinity meaning "never", NaN) remove nobody; a
// negative one beyond its reach removes every speaker that is not kept, as a small negative one
// does.
TEST(SpeakerManager, RemoveInactiveSpeakersBeyondTheClocksReach) {
    // Speaker 1 is permanent and so appears in every kept list. 1e10 seconds is about 317 years,
    // more than a signed 64-bit count of nanoseconds can hold (about 292 years), so a plain
    // conversion of such an age could overflow.
    const struct {
        double age;
        std::vector<std::string> kept;
    } cases[] = {
        {std::numeric_limits<double>::infinity(), {"1", "2", "3"}},
        {1e10, {"1", "2", "3"}},
        {1e300, {"1", "2", "3"}},
        {std::nan(""), {"1", "2", "3"}},
        {-1e10, {"1"}},
        {-std::numeric_limits<double>::infinity(), {"1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        auto manager = makeManager();
        manager.upsertSpeaker(known("1", axis(0), true));
        manager.upsertSpeaker(known("2", axis(1)));
        manager.upsertSpeaker(known("3", axis(2)));
        manager.removeInactiveSpeakers(c.age, true);
        EXPECT_EQ(manager.speakerIds(), c.kept);
    }
}

TEST(SpeakerManager, MergeAndMergeablePairs) {
    auto manager = makeManager();
    manager.upsertSpeaker(known("1", axis(0)));
    manager.upsertSpeaker(known("2", axis(0, 1, 0.1f)));
    manager.upsertSpeaker(known("3", axis(5)));
    // A pair reads source first, destination second: 2 would be merged into 1. Speaker 3 is at
    // distance 1 from both and forms no pair.
    EXPECT_EQ(manager.findMergeablePairs(), (std::vector<std::pair<std::string, std::string>>{{"2", "1"}}));
    manager.makeSpeakerPermanent("2");
    // Making 2 permanent turns the pair around, because the source disappears in a merge and a
    // permanent speaker must not.
    EXPECT_EQ(manager.findMergeablePairs(), (std::vector<std::pair<std::string, std::string>>{{"1", "2"}}));
    manager.makeSpeakerPermanent("1");
    LogCapture capture;
    EXPECT_TRUE(manager.findMergeablePairs().empty());
    EXPECT_EQ(messagesOf(capture).front(), "findMergeablePairs: Skipping 1 and 2 as both are permanent");

    capture.clear();
    // Merging a speaker into itself, into an unknown id, or from a permanent source changes
    // nothing and logs nothing, so a caller gets no sign of the refusal.
    manager.mergeSpeaker("1", "1");
    manager.mergeSpeaker("1", "9");
    manager.mergeSpeaker("1", "2"); // permanent source
    EXPECT_EQ(manager.speakerCount(), 3);
    EXPECT_TRUE(capture.messages().empty());
    // The last argument set to false lets permanent speaker 1 be used up. The durations add, 3 + 3
    // = 6, and the given name replaces the destination's.
    manager.mergeSpeaker("1", "3", "Both", false);
    EXPECT_FALSE(manager.hasSpeaker("1"));
    EXPECT_FLOAT_EQ(manager.getSpeaker("3")->duration, 6.0f);
    EXPECT_EQ(manager.getSpeaker("3")->name, "Both");

    // 2 is the largest cosine distance there is, so both remaining speakers qualify. Speaker 2,
    // about 0.005 away, comes before speaker 3: nearest first.
    const auto matches = manager.findMatchingSpeakers(axis(0), 2.0f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].first, "2");
    EXPECT_EQ(manager.findSpeakersWhere([](const Speaker& s) { return s.isPermanent; }),
              std::vector<std::string>{"2"});
}

TEST(SpeakerManager, UpsertAndReset) {
    auto manager = makeManager();
    LogCapture capture;
    // This call accepts an embedding of two values; the 256-value rule is not applied here. A new
    // speaker's embedding is normalised: {3, 4} has length 5 and becomes {0.6, 0.8}. Without a
    // name, the id is used.
    manager.upsertSpeaker("12", std::nullopt, std::vector<float>{3, 4}, 1.0f, {}, 1);
    auto stored = *manager.getSpeaker("12");
    EXPECT_EQ(stored.name, "12");
    EXPECT_NEAR(stored.currentEmbedding[0], 0.6f, 1e-6f);
    EXPECT_EQ(manager.nextSpeakerId(), 13);
    manager.upsertSpeaker("12", "Z", std::vector<float>{3, 4}, 2.0f, {}, 5, std::nullopt, std::nullopt, true);
    // Leaving out the name and the permanence flag keeps what the previous call set, Z and
    // permanent. Unlike the first insertion, an update stores the embedding as given, so {3, 4} is
    // read back unscaled.
    manager.upsertSpeaker("12", std::nullopt, std::vector<float>{3, 4}, 2.0f, {}, 5);
    stored = *manager.getSpeaker("12");
    EXPECT_EQ(stored.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_TRUE(stored.isPermanent);
    EXPECT_EQ(stored.name, "Z");
    EXPECT_EQ(messagesOf(capture),
              (std::vector<std::string>{"Inserted new speaker: 12", "Updated existing speaker: 12",
                                        "Updated existing speaker: 12"}));

    for (const auto& [id, permanent] :
         std::vector<std::pair<std::string, bool>>{{"4", true}, {"9", true}, {"10", false}, {"11", false}})
        manager.upsertSpeaker(known(id, axis(0), permanent));
    // Without this, speaker 12 would survive the reset below and hold the highest id at 12. As it
    // is, the counters are worked out again from the survivors 4 and 9.
    manager.revokePermanence("12");
    manager.resetDatabase(true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"4", "9"}));
    EXPECT_EQ(manager.highestSpeakerId(), 9);
    EXPECT_EQ(manager.nextSpeakerId(), 10);
    manager.revokeAllPermanence();
    EXPECT_TRUE(manager.permanentSpeakerIds().empty());
    manager.resetDatabase(false);
    EXPECT_EQ(manager.speakerCount(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
    EXPECT_EQ(messagesOf(capture).back(), "Speaker database reset");
}

TEST(SpeakerManager, ReassignSegment) {
    auto manager = makeManager();
    (void)manager.createNewSpeaker(axis(0), std::nullopt, false, 2, kInf);
    (void)manager.createNewSpeaker(axis(1), std::nullopt, false, 2, kInf);
    const auto before1 = *manager.getSpeaker("1");
    const auto before2 = *manager.getSpeaker("2");
    // Taken from the stored speaker, since the manager picks the segment id itself when it creates
    // one.
    const auto segment = before1.rawEmbeddings.front().segmentId();

    LogCapture capture;
    EXPECT_TRUE(manager.reassignSegment(segment, "1", "1")); // already there: nothing changes
    EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings.size(), 1u);
    // Only the history entry moves. Neither main embedding changes, and the destination's update
    // time stays, so the move does not go through Speaker::addRawEmbedding, which would recompute
    // the mean and set a new time.
    EXPECT_TRUE(manager.reassignSegment(segment, "1", "2"));
    const auto after1 = *manager.getSpeaker("1");
    const auto after2 = *manager.getSpeaker("2");
    EXPECT_TRUE(after1.rawEmbeddings.empty());
    ASSERT_EQ(after2.rawEmbeddings.size(), 2u);
    EXPECT_EQ(after2.rawEmbeddings.back().segmentId(), segment);
    EXPECT_EQ(after1.currentEmbedding, before1.currentEmbedding);
    EXPECT_EQ(after2.currentEmbedding, before2.currentEmbedding);
    EXPECT_EQ(after2.updatedAt, before2.updatedAt);

    // The segment now belongs to speaker 2, so the same move fails. The two calls after it cover
    // an unknown source and an unknown destination. The successful call from 1 to 1 left no line
    // in the log.
    EXPECT_FALSE(manager.reassignSegment(segment, "1", "2"));
    EXPECT_FALSE(manager.reassignSegment(segment, "7", "2"));
    EXPECT_FALSE(manager.reassignSegment(segment, "2", "8"));
    EXPECT_EQ(messagesOf(capture),
              (std::vector<std::string>{"Reassigned segment " + segment.uuidString() + " from 1 to 2",
                                        "Segment " + segment.uuidString() + " not found in speaker 1",
                                        "One or both speakers not found: from=7, to=2",
                                        "One or both speakers not found: from=2, to=8"}));
}

TEST(SpeakerManager, SortedIdsAndStatistics) {
    auto manager = makeManager();
    LogCapture capture;
    // An empty database returns default statistics and logs nothing, so no average is taken over
    // zero speakers.
    EXPECT_EQ(manager.globalStatistics(), SpeakerStatistics{});
    EXPECT_TRUE(capture.messages().empty());

    manager.upsertSpeaker("10", std::nullopt, axis(0), 12.0f, {}, 30);
    manager.upsertSpeaker("2", std::nullopt, axis(1), 3.5f,
                          {RawEmbedding(Uuid::random(), axis(1), SpeakerClock::now())}, 10);
    manager.upsertSpeaker("A", std::nullopt, axis(2), 0.0f, {}, 0);
    // Ids sort as text, not as numbers: "10" comes before "2", and letters follow digits.
    EXPECT_EQ(manager.sortedSpeakerIds(), (std::vector<std::string>{"10", "2", "A"}));
    EXPECT_EQ(manager.speakerIds(), manager.sortedSpeakerIds());
    manager.removeSpeaker("A");

    capture.clear();
    // Durations add to 12.0 + 3.5 = 15.5, and only speaker 2 has a history entry. The returned
    // confidence is 1.0 while the log line gives 2.00, so the two must not be compared with each
    // other.
    EXPECT_EQ(manager.globalStatistics(), (SpeakerStatistics{2, 15.5f, 1.0f, 1}));
    EXPECT_EQ(messagesOf(capture),
              std::vector<std::string>{
                  "Global stats - Speakers: 2, Duration: 15.5s, Avg confidence: 2.00, With history: 1"});
}

} // namespace
} // namespace corvandeli
