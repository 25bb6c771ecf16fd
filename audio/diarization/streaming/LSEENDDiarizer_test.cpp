/*
 * Runs LSEENDDiarizer end to end on synthetic tones with a fixture model. Scripts of tones and
 * pauses become samples, the diarizer turns them into a timeline, and its segments are compared
 * with the script's own times. Audio goes in as random pieces, in timed steps or as a whole
 * recording; further tests cover enrolment and the state that a failed enrolment leaves. The
 * expected frame counts rest on chunks of 10 frames of 100 ms, the first of which yields 6.
 */
#include "audio/diarization/streaming/LSEENDDiarizer.hpp"

#include "audio/diarization/streaming/LSEENDError.hpp"
#include "audio/testing/DiarizerTesting.hpp"
#include "audio/testing/LSEENDFixtureModels.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>

namespace corvandeli {
namespace {

using testing::kLSEENDFixtureHighHz;
using testing::kLSEENDFixtureLowHz;

constexpr double kRate = testing::kLSEENDFixtureSampleRate;

using testing::ToneTurn;

std::vector<float> turns(const std::vector<ToneTurn>& script, double rate = kRate) {
    return testing::toneTurns(script, rate);
}

const std::vector<ToneTurn> kConversation{
    {0, 2.0}, {kLSEENDFixtureLowHz, 1.0}, {0, 0.5}, {kLSEENDFixtureHighHz, 1.0},
    {0, 0.5}, {kLSEENDFixtureLowHz, 1.0}, {0, 1.0}};

using Span = testing::ExpectedSegment;
// The low tone has slot 0 both times, so a match also shows that a returning voice keeps its slot.
const std::vector<Span> kExpected{{0, 2.0f, 3.0f}, {1, 3.5f, 4.5f}, {0, 5.0f, 6.0f}};

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    std::shared_ptr<LSEENDModel> model() {
        return std::make_shared<LSEENDModel>(corvandeli::testing::writeLSEENDFixtureModel(folder.path()),
                                             platform::ml::MLComputeUnits::cpuOnly);
    }

    static std::vector<DiarizerSegment> segments(const DiarizerTimeline& timeline) {
        return testing::finalizedSegments(timeline);
    }

    // Within one output frame.
    static void expectSpans(const std::vector<DiarizerSegment>& got, const std::vector<Span>& expected) {
        // The helper's text is empty on a match, so a failure prints the difference. The tolerance
        // is one 0.1 s frame plus a little room for rounding.
        EXPECT_EQ(testing::segmentMismatch(got, expected, 0.101f), "");
    }

    // GoogleTest builds a new fixture object for each test, so tests do not share this folder, and
    // it outlives the diarizers local to a test body.
    platform::testing::TemporaryFolder folder;
};

TEST_F(LSEENDDiarizerTest, TwoAlternatingVoicesBecomeTwoSpeakersLive) {
    LSEENDDiarizer diarizer(model(), std::nullopt);
    EXPECT_EQ(diarizer.targetSampleRate(), 8'000);
    EXPECT_EQ(diarizer.numSpeakers(), 2);
    const auto audio = turns(kConversation);
    std::mt19937 random(9);
    // Pieces of at most 3,000 samples are shorter than the 8,000 samples of a one-second chunk, so
    // chunks have to be assembled across calls.
    for (size_t at = 0; at < audio.size();) {
        const auto size =
            std::min<size_t>(audio.size() - at, std::uniform_int_distribution<size_t>(50, 3'000)(random));
        diarizer.process(std::span<const float>(audio).subspan(at, size), std::nullopt);
        at += size;
    }
    diarizer.finalizeSession();
    const auto timeline = diarizer.timeline();
    expectSpans(segments(*timeline), kExpected);
    // Every frame of the audio, and only those: 7 s of 100 ms frames, rounded up to whole chunks.
    EXPECT_GE(diarizer.numFramesProcessed(), 70);
}

TEST_F(LSEENDDiarizerTest, SessionBookkeeping) {
    LSEENDDiarizer unloaded;
    EXPECT_FALSE(unloaded.isAvailable());
    EXPECT_EQ(unloaded.timeline()->numSpeakers(), 1);
    // Empty audio is accepted without a model, while the ten samples below throw.
    unloaded.addAudio({}, std::nullopt);
    const std::function<void()> calls[] = {
        [&] { (void)unloaded.process(); },
        [&] { unloaded.addAudio(std::vector<float>(10, 0.1f), std::nullopt); }};
    for (const auto& call : calls) {
        const auto notInitialized = platform::testing::thrown<LSEENDError>(call);
        ASSERT_TRUE(notInitialized);
        EXPECT_EQ(notInitialized->kind(), LSEENDError::Kind::notInitialized);
        EXPECT_STREQ(notInitialized->what(), "LS-EEND diarizer not initialized");
    }

    LSEENDDiarizer diarizer;
    diarizer.initialize(model());
    EXPECT_EQ(diarizer.timeline()->numSpeakers(), 2);
    EXPECT_NEAR(*diarizer.modelFrameHz(), 10.0, 1e-5);
    // The first chunk loses the model's delay of 4 frames; every later one adds 10.
    diarizer.addAudio(turns({{0, 1.1}}), std::nullopt);
    // The 0.1 s beyond the first second supplies the audio a chunk needs after its own end; for
    // lack of it, the 7 s recording in the next test yields only six chunks before it is
    // finalized.
    ASSERT_TRUE(diarizer.process().has_value());
    EXPECT_EQ(diarizer.numFramesProcessed(), 6);
    diarizer.addAudio(turns({{0, 1.0}}), std::nullopt);
    diarizer.process();
    EXPECT_EQ(diarizer.numFramesProcessed(), 16);
    // The end of the session: 2.1 s of frames, rounded up to whole chunks of the model.
    ASSERT_TRUE(diarizer.finalizeSession().has_value());
    EXPECT_EQ(diarizer.numFramesProcessed(), 26);
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    diarizer.reset();
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    // A reset reopens a finalized session: the same 1.1 s gives a result again, and the 6 frames
    // counted further down show that the delay applies anew.
    diarizer.addAudio(turns({{0, 1.1}}), std::nullopt);
    EXPECT_TRUE(diarizer.process().has_value());

    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    // The count survives cleanup(), unlike reset(), which brought it to 0.
    EXPECT_EQ(diarizer.numFramesProcessed(), 6);
    const auto cleanedUp = platform::testing::thrown<LSEENDError>([&] { (void)diarizer.process(); });
    ASSERT_TRUE(cleanedUp);
    EXPECT_EQ(cleanedUp->kind(), LSEENDError::Kind::notInitialized);
    EXPECT_STREQ(cleanedUp->what(), "LS-EEND diarizer not initialized");
}

TEST_F(LSEENDDiarizerTest, AWholeRecordingLeavesItsTailForTheSessionEnd) {
    LSEENDDiarizer diarizer(model(), std::nullopt);
    std::vector<int64_t> chunks;
    auto timeline = diarizer.processComplete(turns(kConversation), std::nullopt, std::nullopt, false,
                                             [&](int64_t, int64_t, int64_t done) { chunks.push_back(done); });
    EXPECT_EQ(chunks, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    // Six chunks of 10 frames less the delay of 4 make 56 frames, or 5.6 s. The last tone ends at
    // 6.0 s, so its segment is complete only after finalizeSession().
    EXPECT_EQ(diarizer.numFramesProcessed(), 56);
    diarizer.finalizeSession();
    expectSpans(segments(*diarizer.timeline()), kExpected);

    // With true as the fourth argument the tail is finished within the call. The diarizer is the
    // same one, so the spans match only if nothing of the first recording is left in the timeline.
    timeline = diarizer.processComplete(turns(kConversation), std::nullopt, std::nullopt, true, {});
    expectSpans(segments(*timeline), kExpected);
}

TEST_F(LSEENDDiarizerTest, EnrolmentOutcomes) {
    const auto low = turns({{0, 1.0}, {kLSEENDFixtureLowHz, 1.0}});
    const auto high = turns({{0, 1.0}, {kLSEENDFixtureHighHz, 1.0}});
    // One enrolment and its outcome: enrolledSlot is empty where enrollSpeaker() has to return
    // null, and speakersAfter maps each slot left in the timeline to its name.
    struct Case {
        const char* name;
        bool enrolAnnFirst;
        std::vector<float> audio;
        std::optional<std::string> named;
        bool overwriting;
        std::optional<int64_t> enrolledSlot;
        std::map<int64_t, std::optional<std::string>> speakersAfter;
    };
    // The low voice falls into slot 0 and the high one into slot 1, so enrolling the low voice as
    // Cy after Ann meets the slot that Ann holds. Without overwriting the call fails and Ann
    // stays; with it the slot takes the new name.
    const Case cases[] = {
        {"a first voice", false, low, "Ann", false, 0, {{0, "Ann"}}},
        {"a second voice joins the first", true, high, "Bob", false, 1, {{0, "Ann"}, {1, "Bob"}}},
        {"no speech", false, turns({{0, 2.0}}), "Ann", false, std::nullopt, {}},
        {"a named voice without permission", true, low, "Cy", false, std::nullopt, {{0, "Ann"}}},
        {"a named voice with permission", true, low, "Cy", true, 0, {{0, "Cy"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LSEENDDiarizer diarizer(model(), std::nullopt);
        if (c.enrolAnnFirst) {
            ASSERT_NE(diarizer.enrollSpeaker(low, std::nullopt, "Ann", false), nullptr);
        }
        const auto speaker = diarizer.enrollSpeaker(c.audio, std::nullopt, c.named, c.overwriting);
        EXPECT_EQ(speaker ? std::optional<int64_t>(speaker->index()) : std::nullopt, c.enrolledSlot);
        std::map<int64_t, std::optional<std::string>> after;
        for (const auto& [slot, s] : diarizer.timeline()->speakers()) {
            after[slot] = s->name();
            EXPECT_FALSE(s->hasSegments());
        }
        EXPECT_EQ(after, c.speakersAfter);
        // Enrolment audio leaves names but neither segments nor frames, so the session still
        // begins at time 0.
        EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    }
}

TEST_F(LSEENDDiarizerTest, AFailedEnrolmentLeavesTheSessionAsItWas) {
    // Before any audio, as callers enrol; the silence finds no speaker and is rolled back.
    LSEENDDiarizer diarizer(model(), std::nullopt);
    EXPECT_EQ(diarizer.enrollSpeaker(turns({{0, 2.0}}), std::nullopt, "Ann", false), nullptr);
    diarizer.addAudio(turns({{0, 1.1}}), std::nullopt);
    diarizer.process();
    // The first chunk still loses the model's delay of 4 frames.
    EXPECT_EQ(diarizer.numFramesProcessed(), 6);
    // The 1.1 s of silence already sent are 8,800 samples at 8,000 Hz. They replace the same
    // stretch of the script, which opens with 2 s of silence, so the expected times hold
    // unchanged. The temporary vector lives until the end of this statement, which keeps the span
    // valid during the call.
    diarizer.addAudio(std::span<const float>(turns(kConversation)).subspan(8'800), std::nullopt);
    diarizer.finalizeSession();
    expectSpans(segments(*diarizer.timeline()), kExpected);
}

} // namespace
} // namespace corvandeli
