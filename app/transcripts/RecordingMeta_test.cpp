/*
 * Checks that meta and start records survive a round trip through JSON, that pauses are put in
 * order on reading, and that session and track times convert both ways. Most record tests start
 * from one shared JSON text without pauses and change the decoded value, so a difference in the
 * result comes from the field under test. The last test goes through a real "meta.json" in a
 * temporary folder.
 */
#include "app/transcripts/RecordingMeta.hpp"

#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

// Holds just the required keys, which makes it valid both as a meta and as a start record.
const std::string kWithoutPauses = R"({
  "channels" : ["mic", "system"],
  "duration" : 159,
  "sampleRate" : 16000,
  "sessionId" : "20251214_1100",
  "startedAt" : "2025-12-14T02:00:00Z"
})";

TEST(RecordingMetaTest, PausesAreAnOptionalKey) {
    // A file written before pauses were kept reads as before, and is written back the same way.
    const RecordingMeta old = decodeRecordingMeta(kWithoutPauses);
    EXPECT_TRUE(old.pauses.empty());
    EXPECT_EQ(encodeRecordingMeta(old).find("pauses"), std::string::npos);

    RecordingMeta meta = old;
    // Already in order and apart, so the normalising on reading leaves them alone and the whole
    // meta can be compared below.
    meta.pauses = {{.start = 60, .end = 105}, {.start = 130.5, .end = 131}};
    const std::string json = encodeRecordingMeta(meta);
    EXPECT_NE(json.find("\"pauses\""), std::string::npos);
    EXPECT_EQ(decodeRecordingMeta(json), meta);

    // A pause without its "end" fails the whole record; it is not skipped as a reversed pause
    // would be.
    EXPECT_THROW(static_cast<void>(decodeRecordingMeta(R"({"channels": [], "duration": 1, "sampleRate": 16000,
        "sessionId": "a", "startedAt": "2025-12-14T02:00:00Z", "pauses": [{"start": 1}]})")),
                 platform::system::JsonDecodingError);
}

TEST(RecordingMetaTest, AStartRecordSaysSinceWhenCaptureIsPaused) {
    // One of an earlier version is one of a session that captures.
    const RecordingStart old = decodeRecordingStart(kWithoutPauses);
    EXPECT_EQ(old.meta, decodeRecordingMeta(kWithoutPauses));
    EXPECT_EQ(old.pausedSince, std::nullopt);
    // Equal to the byte, because an absent pausedSince writes no key at all.
    EXPECT_EQ(encodeRecordingStart(old), encodeRecordingMeta(old.meta));

    RecordingStart paused = old;
    paused.meta.pauses = {{.start = 60, .end = 105}};
    paused.pausedSince = 130.5;
    const std::string json = encodeRecordingStart(paused);
    EXPECT_NE(json.find("\"pausedSince\" : 130.5"), std::string::npos) << json;
    EXPECT_EQ(decodeRecordingStart(json), paused);
    // The meta decoder never looks at "pausedSince", so the extra key does no harm.
    EXPECT_EQ(decodeRecordingMeta(json), paused.meta) << "read as a meta, by an earlier version too";
}

TEST(RecordingMetaTest, SessionTimesMoveToTrackTimesPastThePauses) {
    // The session of the fault: a 45-second pause after the first minute.
    const std::vector<RecordingPause> pauses{{.start = 60, .end = 105}, {.start = 150, .end = 160}};
    // Each track time is the session time less the pauses before it: 146 - 45 = 101, and 170 - 45
    // - 10 = 115. At 155 the second pause has run for 5 seconds, so 155 - 50 = 105.
    const struct {
        double session;
        double track;
    } cases[] = {
        {0, 0},    {30, 30},   {60, 60},   {80, 60}, // inside the pause: where the track goes on
        {105, 60}, {146, 101}, {155, 105}, {170, 115},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        EXPECT_DOUBLE_EQ(recordingTrackSeconds(pauses, c.session), c.track);
    }
    EXPECT_DOUBLE_EQ(recordingTrackSeconds({}, 146), 146);
}

TEST(RecordingMetaTest, TrackTimesMoveBackToSessionTimesPastThePauses) {
    // Out of order on purpose, as the function has to sort for itself: walked as listed, track
    // second 101 would stop at the pause at 150 and stay 101 instead of becoming 146.
    const std::vector<RecordingPause> pauses{{.start = 150, .end = 160}, {.start = 60, .end = 105}};
    // The start of a pause is the edge to watch: 60 stays 60, but 60.5 has passed it and becomes
    // 105.5. Likewise 105 becomes 150, the start of the second pause, and goes no further. A
    // negative time counts as 0.
    const struct {
        double track;
        double session;
    } cases[] = {
        {0, 0},        {30, 30},   {60, 60}, // where a pause begins: before it
        {60.5, 105.5}, {101, 146}, {105, 150}, {115, 170}, {-1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track);
        EXPECT_DOUBLE_EQ(sessionSecondsOfTrack(pauses, c.track), c.session);
    }
}

// Every file's pauses are read in order and merged, whatever wrote them: a damaged record, or a
// wall clock stepped back between two pauses.
TEST(RecordingMetaTest, PausesAreReadInOrderAndMerged) {
    using Pauses = std::vector<RecordingPause>;
    const double infinity = std::numeric_limits<double>::infinity();
    // `written` is the list as a file might hold it, `read` what must come out of it.
    const struct {
        const char* name;
        Pauses written;
        Pauses read;
    } cases[] = {
        {"in order", {{10, 20}, {30, 40}}, {{10, 20}, {30, 40}}},
        {"out of order", {{30, 40}, {10, 20}}, {{10, 20}, {30, 40}}},
        {"overlapping", {{10, 20}, {15, 25}}, {{10, 25}}},
        {"one inside another", {{10, 40}, {15, 25}}, {{10, 40}}},
        {"touching", {{20, 30}, {10, 20}}, {{10, 30}}},
        {"the same start twice", {{10, 12}, {10, 20}}, {{10, 20}}},
        {"ending before it begins", {{20, 10}, {30, 40}}, {{30, 40}}},
        {"empty, as an ending at a pause's start leaves it", {{10, 20}, {30, 30}}, {{10, 20}, {30, 30}}},
        {"an empty one at another's end", {{20, 20}, {10, 20}}, {{10, 20}}},
        {"not finite", {{10, infinity}, {std::nan(""), 5}, {1, 2}}, {{1, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalisedRecordingPauses(c.written), c.read);
        RecordingMeta meta = decodeRecordingMeta(kWithoutPauses);
        // JSON has no number for infinity or NaN, so the lists that contain one are checked only
        // by the direct call above.
        if (std::none_of(c.written.begin(), c.written.end(), [](const RecordingPause& p) {
                return !std::isfinite(p.start) || !std::isfinite(p.end);
            })) {
            // The encoder does not normalise, so the unordered list really reaches the JSON and
            // the decoder has to mend it.
            meta.pauses = c.written;
            EXPECT_EQ(decodeRecordingMeta(encodeRecordingMeta(meta)).pauses, c.read);
            // The same list again through a start record, whose pauses must come out no
            // differently.
            RecordingStart start{.meta = meta, .pausedSince = std::nullopt};
            EXPECT_EQ(decodeRecordingStart(encodeRecordingStart(start)).meta.pauses, c.read);
        }
    }
}

TEST(RecordingMetaTest, PausesAreAddedToAFinishedSessionsMeta) {
    const platform::testing::TemporaryFolder folder("sorabeni-meta");
    // The file starts without a "pauses" key, so any pause read back was put there by the call
    // below.
    platform::system::writeFileAtomically(folder.path() / "meta.json", kWithoutPauses);
    writeRecordingPauses(folder.path(), {{.start = 60, .end = 105}});
    const RecordingMeta meta = decodeRecordingMeta(platform::system::readFile(folder.path() / "meta.json"));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(meta.pauses, (std::vector<RecordingPause>{{.start = 60, .end = 105}}));
    // The file is rewritten whole, so a key the call does not concern must come through too.
    EXPECT_EQ(meta.sessionId, "20251214_1100");
}

} // namespace
} // namespace sorabeni
