/*
 * Drives the timeline, its configuration, segments and speakers through their public calls, mostly
 * with short hand-written probability lists whose segments can be worked out by eye. A typical
 * case feeds one or more updates, then compares both the segments an update returns and those the
 * speaker objects hold, since a caller can read either. Detection state carries over from one
 * update to the next, so the calls inside a case depend on their order. One randomized case
 * compares streaming in pieces with a single pass over the same frames.
 */
#include "audio/diarization/streaming/DiarizerTimeline.hpp"

#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace corvandeli {
namespace {

// A segment cut down to what detection decides. The end is exclusive: frames 1, 2 and 3 active in
// slot 0 give {0, 1, 4}.
struct Span {
    int64_t slot;
    int64_t start;
    int64_t end;
    bool operator==(const Span&) const = default;
};

// GoogleTest prints a failed comparison through this operator; without it the report would show
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Span& s) {
    return out << "{" << s.slot << ", " << s.start << ", " << s.end << "}";
}

// Leaves out activity, id and the finalized flag, so a case that cares about one of those has to
// check it separately. The order of the input is kept, which makes the comparisons sensitive to
// the order of reporting.
std::vector<Span> spans(const std::vector<DiarizerSegment>& segments) {
    std::vector<Span> out;
    for (const auto& s : segments) out.push_back({s.speakerIndex, s.startFrame, s.endFrame});
    return out;
}

// With one slot a list index is also the frame number. Both thresholds are 0.5 and there is no
// padding, minimum run or merging until a case sets them.
DiarizerTimelineConfig oneSlot() {
    return DiarizerTimelineConfig::default_(1, 0.08f);
}

TEST(DiarizerTimeline, DetectsSegmentsByHysteresisPaddingAndMerging) {
    struct Case {
        const char* name;
        DiarizerTimelineConfig config;
        std::vector<float> finalized;
        std::vector<Span> expected;
        float activity; // of the first segment
    };
    // Builds a changed copy from a fresh default, so no setting leaks from one case into the next.
    auto with = [](auto change) {
        auto c = oneSlot();
        change(c);
        return c;
    };
    // A closed run is held back while a later onset could still merge with it. Five quiet frames
    // outlast the largest gap used here, 2 frames, so that the run comes out as finalized within
    // the same update.
    const std::vector<float> silence(5, 0.1f);
    auto then = [&](std::vector<float> a) {
        a.insert(a.end(), silence.begin(), silence.end());
        return a;
    };
    // Strict thresholds: 0.5 in frame 0 does not start a run, 0.6 in frame 1 does, 0.5 in frame 2
    // does not stop it and 0.49 in frame 3 does, giving [1, 3) with mean (0.6 + 0.5) / 2 = 0.55.
    // The merged case bridges frames 2 and 3 but keeps activity 0.9, because gap frames are not
    // averaged in. Padding moves the run [2, 4) to [1, 6), again without touching the activity,
    // and a padded start may be negative rather than cut off at 0.
    const Case cases[] = {
        {"one run", oneSlot(), {0.2f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f}, {{0, 1, 4}}, 0.9f},
        {"onset and offset are strict", oneSlot(), {0.5f, 0.6f, 0.5f, 0.49f, 0.1f}, {{0, 1, 3}}, 0.55f},
        {"a short gap is merged",
         with([](auto& c) { c.minFramesOff = 2; }),
         then({0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f}),
         {{0, 0, 6}},
         0.9f},
        {"a longer gap is not",
         with([](auto& c) { c.minFramesOff = 1; }),
         then({0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f}),
         {{0, 0, 2}, {0, 4, 6}},
         0.9f},
        {"a short run is dropped",
         with([](auto& c) { c.minFramesOn = 3; }),
         then({0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f}),
         {{0, 3, 6}},
         0.9f},
        {"padding widens",
         with([](auto& c) { c.onsetPadFrames = 1, c.offsetPadFrames = 2; }),
         then(then({0.1f, 0.1f, 0.9f, 0.9f})),
         {{0, 1, 6}},
         0.9f},
        {"padding may start before the session",
         with([](auto& c) { c.onsetPadFrames = 2; }),
         then({0.9f}),
         {{0, -2, 1}},
         0.9f},
        {"not a number ends a run", oneSlot(), {0.9f, NAN, 0.1f}, {{0, 0, 1}}, 0.9f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerTimeline timeline(c.config);
        const auto update = timeline.addPredictions(c.finalized, {});
        EXPECT_EQ(spans(update.finalizedSegments), c.expected);
        // Nothing may be left waiting, or the quiet tail of the case was too short to settle its
        // last run.
        EXPECT_TRUE(update.tentativeSegments.empty());
        // Fatal on purpose: the next line reads the first element.
        ASSERT_FALSE(update.finalizedSegments.empty());
        EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, c.activity);
        // No speaker was added by hand, so the update itself must have created the one in slot 0.
        EXPECT_EQ(spans(timeline.speakers().at(0)->finalizedSegments()), c.expected);
    }
}

TEST(DiarizerTimeline, TentativeSegmentsAreReplacedByEveryUpdate) {
    DiarizerTimeline timeline(oneSlot());
    // The run opens in finalized frame 1 and has no end yet, so it is not finalized. It is
    // reported as tentative up to the end of the look-ahead: 3 finalized plus 2 tentative frames
    // give the end 5.
    auto update = timeline.addPredictions({0.2f, 0.9f, 0.9f}, {0.9f, 0.9f});
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_EQ(spans(update.tentativeSegments), (std::vector<Span>{{0, 1, 5}}));
    EXPECT_FALSE(update.tentativeSegments[0].isFinalized);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1);

    // These frames take the places 3 to 5, where the look-ahead had been. The offset in frame 5
    // closes the run, and the earlier tentative copy has to disappear instead of standing beside
    // the finalized one.
    update = timeline.addPredictions({0.9f, 0.9f, 0.1f}, {});
    EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 1, 5}}));
    EXPECT_TRUE(update.tentativeSegments.empty());
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    EXPECT_EQ(spans(speaker->finalizedSegments()), (std::vector<Span>{{0, 1, 5}}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 6);
}

TEST(DiarizerTimeline, APendingSegmentWaitsForTheHorizon) {
    auto config = oneSlot();
    config.minFramesOff = 3;
    DiarizerTimeline timeline(config);
    // The run [0, 2) is closed, but after 4 finalized frames an onset could still come in frame 4,
    // a gap of 2 that the limit of 3 would bridge. The two quiet tentative frames do not settle
    // it, since the next update may replace them with speech.
    auto update = timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {0.1f, 0.1f});
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_EQ(spans(update.tentativeSegments), (std::vector<Span>{{0, 0, 2}}));
    // With 6 finalized frames the earliest possible onset is frame 6. That gap of 4 is beyond the
    // limit, so the segment can no longer grow and is released.
    update = timeline.addPredictions({0.1f, 0.1f}, {});
    EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 0, 2}}));
}

TEST(DiarizerTimeline, ASpeakerWhoseTentativeSegmentVanishedStaysWithEmptyLists) {
    DiarizerTimeline timeline(oneSlot());
    // The look-ahead alone is enough to create the speaker. The next update withdraws its only
    // segment but not the object, so callers holding the pointer keep a valid, empty speaker.
    timeline.addPredictions({0.1f}, {0.9f});
    timeline.addPredictions({0.1f}, {0.1f});
    const auto speakers = timeline.speakers();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_FALSE(speakers.at(0)->hasSegments());
    EXPECT_FALSE(timeline.hasSegments());
}

// Finalized segments must not depend on how the frames were cut into updates.
TEST(DiarizerTimeline, SegmentsDoNotDependOnHowUpdatesSplitThePredictions) {
    // A fixed seed makes a failing trial repeatable; the trace below names the trial.
    std::mt19937 random(20261212);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        auto config = DiarizerTimelineConfig::default_(3, 0.08f);
        config.onsetThreshold = 0.6f;
        config.offsetThreshold = 0.4f;
        // The remainders by 3, 4 and 5 repeat together only after 60 trials, so each of the 40
        // trials runs with a different mix of padding, minimum run and merge gap.
        config.onsetPadFrames = trial % 3;
        config.offsetPadFrames = trial % 2;
        config.minFramesOn = trial % 4;
        config.minFramesOff = trial % 5;
        const int64_t frames = 150;
        std::vector<float> predictions(static_cast<size_t>(frames * 3));
        // Runs of random length, so that gaps, short runs and merges all occur.
        for (int64_t s = 0; s < 3; ++s) {
            bool on = false;
            for (int64_t f = 0; f < frames; ++f) {
                // One chance in six per frame to switch gives runs and gaps of about six frames on
                // average, with many of one or two frames that the minimum run and the merge gap
                // act on.
                if (std::uniform_int_distribution<int>(0, 5)(random) == 0) on = !on;
                const float noise = std::uniform_real_distribution<float>(0.0f, 0.35f)(random);
                // Active frames stay at about 0.65 or more and quiet ones at 0.35 or less, clear
                // of the thresholds 0.6 and 0.4, so the runs follow the switch exactly. The index
                // is frame-major, as the timeline expects.
                predictions[f * 3 + s] = on ? 1.0f - noise : noise;
            }
        }
        // This is the reference: one pass, with runs still open at the last frame closed because
        // the input is declared complete.
        DiarizerTimeline whole(predictions, config, true);

        DiarizerTimeline streamed(config);
        std::vector<DiarizerSegment> reported;
        int64_t at = 0;
        while (at < frames) {
            // The count may be 0, which makes an update that only swaps the look-ahead. The
            // position then stays where it is and the loop draws again.
            const int64_t count =
                std::min<int64_t>(frames - at, std::uniform_int_distribution<int64_t>(0, 9)(random));
            const int64_t lookAhead =
                std::min<int64_t>(frames - at - count, std::uniform_int_distribution<int64_t>(0, 7)(random));
            std::vector<float> finalized(predictions.begin() + at * 3,
                                         predictions.begin() + (at + count) * 3);
            // The tentative frames are noise: the next update replaces them.
            std::vector<float> tentative(static_cast<size_t>(lookAhead * 3));
            for (auto& p : tentative) p = std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
            auto update = streamed.addPredictions(std::move(finalized), std::move(tentative));
            // Just the finalized segments are collected here. Tentative ones may be reported again
            // or withdrawn by a later update, so adding them would produce duplicates.
            reported.insert(reported.end(), update.finalizedSegments.begin(), update.finalizedSegments.end());
            at += count;
        }
        // Adds no frames, but returns the segments that are still open or pending after the last
        // one. It must come before finalize(), which returns nothing and ends the detection state.
        auto last = streamed.addPredictions({}, {});
        streamed.finalize();
        reported.insert(reported.end(), last.tentativeSegments.begin(), last.tentativeSegments.end());

        for (int64_t s = 0; s < 3; ++s) {
            SCOPED_TRACE(s);
            const auto a = whole.speakers();
            const auto b = streamed.speakers();
            // A slot gets a speaker once it has a segment, so both timelines must agree on which
            // slots ever spoke.
            ASSERT_EQ(a.contains(s), b.contains(s));
            if (!a.contains(s)) continue;
            const auto segmentsA = a.at(s)->finalizedSegments();
            const auto segmentsB = b.at(s)->finalizedSegments();
            EXPECT_EQ(spans(segmentsA), spans(segmentsB));
            ASSERT_EQ(segmentsA.size(), segmentsB.size());
            // Compared exactly, without a tolerance: the running sums have to add the same values
            // in the same order however the frames were cut, or rounding would differ.
            for (size_t i = 0; i < segmentsA.size(); ++i)
                EXPECT_EQ(segmentsA[i].activity, segmentsB[i].activity);
        }
        // Updates report by time across slots, while the reference is gathered slot by slot, so
        // both lists are brought into one order first.
        auto sorted = [](std::vector<DiarizerSegment> v) {
            std::sort(v.begin(), v.end());
            return spans(v);
        };
        std::vector<DiarizerSegment> all;
        for (const auto& [slot, speaker] : whole.speakers()) {
            const auto list = speaker->finalizedSegments();
            all.insert(all.end(), list.begin(), list.end());
        }
        // Equal lists also show that no segment was reported twice or lost between updates, which
        // the stored lists alone would not reveal.
        EXPECT_EQ(sorted(reported), sorted(all));
        EXPECT_EQ(whole.numFinalizedFrames(), frames);
        EXPECT_EQ(streamed.numFinalizedFrames(), frames);
        // Noise from a look-ahead that slipped into the finalized frames would show up here.
        EXPECT_EQ(whole.finalizedPredictions(), streamed.finalizedPredictions());
    }
}

TEST(DiarizerTimeline, MisalignedPredictionsAreRefusedBeforeAnythingChanges) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::default_(4, 0.08f));
    // Two finalized frames and one tentative frame leave an open run in all four slots, so there
    // is predictions, detection and segment state that a refused call could damage.
    timeline.addPredictions(std::vector<float>(8, 0.9f), std::vector<float>(4, 0.9f));
    const auto before = timeline.takeSnapshot();
    // The second case pairs a valid finalized list with a bad tentative one. It fails if the
    // finalized frames are appended before both lists have been checked.
    const struct {
        std::vector<float> finalized;
        std::vector<float> tentative;
        DiarizerTimelineError::Kind kind;
        const char* text;
    } cases[] = {
        {std::vector<float>(10),
         {},
         DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
         "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."},
        {std::vector<float>(4), std::vector<float>(6),
         DiarizerTimelineError::Kind::misalignedTentativePredictions,
         "The number of tentative predictions (6) isn't a multiple of the speaker count (4)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            timeline.addPredictions(c.finalized, c.tentative);
            ADD_FAILURE() << "no error";
        } catch (const DiarizerTimelineError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.description(), c.text);
        }
        const auto after = timeline.takeSnapshot();
        EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
        EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
        EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
        EXPECT_EQ(after.scratches, before.scratches);
        // The speaker lists are checked apart from the snapshot fields, because an early clearing
        // of tentative segments would leave the predictions and scratches equal.
        EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1);
    }
}

TEST(DiarizerTimeline, KeepsAtMostMaxStoredFramesOfPredictions) {
    // A bound of 0 is legal and keeps no finalized frame at all, while the cursor still advances.
    for (const int64_t kept : {0, 2}) {
        SCOPED_TRACE(kept);
        auto config = DiarizerTimelineConfig::default_(4, 0.08f);
        config.maxStoredFrames = kept;
        DiarizerTimeline timeline(config);
        for (int i = 0; i < 5; ++i) {
            // Three frames of four slots, filled so that each value encodes its place: slot s of
            // frame f holds (4f + s) / 100.
            std::vector<float> frame(12);
            for (size_t k = 0; k < frame.size(); ++k)
                frame[k] = static_cast<float>(i * 12 + static_cast<int>(k)) / 100;
            timeline.addPredictions(frame, {});
            // Checked after each update, so the bound holds during the stream and not just at its
            // end.
            EXPECT_LE(std::ssize(timeline.finalizedPredictions()), kept * 4);
        }
        // The cursor counts every frame received, 5 updates of 3, whatever has been trimmed.
        EXPECT_EQ(timeline.numFinalizedFrames(), 15);
        // Frame 14 is the last; frames trimmed away and the frame at the cursor give NaN.
        EXPECT_TRUE(std::isnan(timeline.probability(0, 15)));
        EXPECT_TRUE(std::isnan(timeline.probability(0, 12)));
        if (kept == 2) {
            // Slot 1 of frame 14 holds (56 + 1) / 100 and slot 3 of frame 13 holds (52 + 3) / 100.
            // Lookups use timeline frames, so trimming must not shift them.
            EXPECT_FLOAT_EQ(timeline.probability(1, 14), 0.57f);
            EXPECT_FLOAT_EQ(timeline.probability(3, 13), 0.55f);
        }
        // Slots run from 0 to 3; slot 4 must be refused rather than read as part of a neighbouring
        // frame.
        EXPECT_TRUE(std::isnan(timeline.probability(4, 14)));
    }
}

// A bound no session reaches, however large, keeps every frame (it is not multiplied out).
TEST(DiarizerTimeline, ABoundBeyondAnySessionKeepsEveryFrame) {
    // Either bound times four slots exceeds 64 bits, so a comparison made in values instead of
    // frames would overflow.
    for (const int64_t kept :
         {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 3}) {
        SCOPED_TRACE(kept);
        auto config = DiarizerTimelineConfig::default_(4, 0.08f);
        config.maxStoredFrames = kept;
        DiarizerTimeline timeline(config);
        timeline.addPredictions(std::vector<float>(8, 0.25f), std::vector<float>(4, 0.75f));
        timeline.finalize();
        // Finalizing moves the look-ahead frame behind the two finalized ones: 3 frames of 4
        // slots. It then answers as finalized frame 2.
        EXPECT_EQ(timeline.finalizedPredictions().size(), 12u);
        EXPECT_FLOAT_EQ(timeline.probability(2, 0), 0.25f);
        EXPECT_FLOAT_EQ(timeline.probability(3, 2), 0.75f);
    }
}

TEST(DiarizerTimeline, ANegativeBoundOnStoredFramesIsRefused) {
    auto config = DiarizerTimelineConfig::default_(4, 0.08f);
    config.maxStoredFrames = -1;
    const auto error =
        platform::testing::thrown<DiarizerTimelineError>([&] { (void)DiarizerTimeline{config}; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DiarizerTimelineError::Kind::invalidConfiguration);
    EXPECT_STREQ(error->what(), "A diarizer timeline cannot keep a negative number of frames");
}

// Frames anywhere on the 64-bit axis are a valid question with the answer "not stored".
TEST(DiarizerTimeline, ProbabilitiesOutsideWhatIsStoredAreNotANumber) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::default_(2, 0.08f));
    // Frames 0 and 1 are finalized and frame 2 is tentative. Both lookups take timeline frames, so
    // the tentative value is asked for as frame 2, not as the first of its list.
    timeline.addPredictions({0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f});
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The extremes would overflow if a frame were multiplied by the slot count, or an offset
    // subtracted from it, before the range check.
    const struct {
        int64_t speaker;
        int64_t frame;
        float finalized; // NaN: not stored
        float tentative;
    } cases[] = {
        {0, 0, 0.1f, NAN}, {1, 1, 0.4f, NAN},   {1, 2, NAN, 0.6f},      {0, 3, NAN, NAN},
        {0, -1, NAN, NAN}, {0, kMin, NAN, NAN}, {0, kMax, NAN, NAN},    {1, kMin + 1, NAN, NAN},
        {2, 0, NAN, NAN},  {-1, 2, NAN, NAN},   {kMax, kMax, NAN, NAN}, {kMin, kMin, NAN, NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.speaker << " " << c.frame);
        const float finalized = timeline.probability(c.speaker, c.frame);
        const float tentative = timeline.tentativeProbability(c.speaker, c.frame);
        // NaN is unequal to itself, so an expected NaN needs its own branch.
        if (std::isnan(c.finalized)) {
            EXPECT_TRUE(std::isnan(finalized));
        } else {
            EXPECT_FLOAT_EQ(finalized, c.finalized);
        }
        if (std::isnan(c.tentative)) {
            EXPECT_TRUE(std::isnan(tentative));
        } else {
            EXPECT_FLOAT_EQ(tentative, c.tentative);
        }
    }
}

TEST(DiarizerTimeline, WithoutStoredSegmentsUpdatesStillReportThem) {
    auto config = oneSlot();
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions({0.9f, 0.9f, 0.1f}, {});
    EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 0, 2}}));
    // With storage off the update is the sole source of segments. No speaker objects arise, and
    // naming one returns null.
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.upsertSpeaker("Ann"), nullptr);
}

TEST(DiarizerTimeline, FinalizeCommitsTentativeSegmentsOnce) {
    DiarizerTimeline timeline(oneSlot());
    // The run starts in finalized frame 1 and is carried to frame 4 by look-ahead alone.
    timeline.addPredictions({0.1f, 0.9f}, {0.9f, 0.9f});
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    auto speaker = timeline.speakers().at(0);
    auto segments = speaker->finalizedSegments();
    ASSERT_EQ(spans(segments), (std::vector<Span>{{0, 1, 4}}));
    // The committed segment sits in the finalized list yet keeps its flag, so a reader can tell
    // that it rests on look-ahead frames.
    EXPECT_FALSE(segments[0].isFinalized);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);

    // Audio that follows a finalized session must not report the committed run again.
    const auto update = timeline.addPredictions({0.1f, 0.1f, 0.9f, 0.1f}, {});
    EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 6, 7}}));
    // The new frames are numbered 4 to 7, so the activity in the third of them is [6, 7). The
    // pointer taken before the update sees it too, because the object is shared.
    EXPECT_EQ(spans(speaker->finalizedSegments()), (std::vector<Span>{{0, 1, 4}, {0, 6, 7}}));
}

TEST(DiarizerTimeline, RebuildReplacesTheContent) {
    DiarizerTimeline timeline(oneSlot());
    timeline.upsertSpeaker("Ann", 0);
    timeline.addPredictions({0.9f, 0.1f}, {});
    // Frame numbers start again at 0 and the old segment [0, 1) is gone, while the named speaker
    // survives. Not being complete, the input leaves the run from frame 1 open, so it stays
    // tentative and includes the look-ahead frame.
    const auto update = timeline.rebuild({0.1f, 0.9f, 0.9f}, {0.9f}, true, false);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 3);
    EXPECT_EQ(update.chunkResult.tentativeFrameCount, 1);
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->name(), "Ann");
    EXPECT_TRUE(speaker->finalizedSegments().empty());
    EXPECT_EQ(spans(speaker->tentativeSegments()), (std::vector<Span>{{0, 1, 4}}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);

    // Dropping the speakers yields a nameless new one for the slot, and the complete flag closes
    // the run at the end of the list without a quiet frame after it.
    timeline.rebuild({0.9f}, {}, false, true);
    EXPECT_FALSE(timeline.speakers().at(0)->name().has_value());
    EXPECT_EQ(spans(timeline.speakers().at(0)->finalizedSegments()), (std::vector<Span>{{0, 0, 1}}));
}

TEST(DiarizerTimeline, ResetsKeepTheChosenSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::default_(3, 0.08f));
    // All three slots speak in frame 0 and stop in frame 1, so three speakers with a segment exist
    // before the resets.
    timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
    // Renaming goes through the shared object, and the predicate below sees the new name.
    timeline.speakers().at(1)->rename("Bea");
    const auto bea = timeline.speakers().at(1);
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
    auto speakers = timeline.speakers();
    ASSERT_EQ(speakers.size(), 1u);
    // The same object survives, not a copy with its name; only its segments are cleared.
    EXPECT_EQ(speakers.at(1), bea);
    EXPECT_FALSE(bea->hasSegments());
    EXPECT_EQ(timeline.numFinalizedFrames(), 0);
    timeline.reset(true);
    EXPECT_EQ(timeline.speakers().size(), 1u);
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimeline, RollbackRestoresTheSnapshot) {
    for (const bool keeping : {false, true}) {
        SCOPED_TRACE(keeping);
        DiarizerTimeline timeline(DiarizerTimelineConfig::default_(2, 0.08f));
        // Slot 0 is in the middle of a run that began in frame 0, with one look-ahead frame, so
        // the snapshot has to hold an open detection state.
        timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.1f});
        timeline.upsertSpeaker("Ann", 0);
        const auto snapshot = timeline.takeSnapshot();
        const auto ann = timeline.speakers().at(0);

        // Three kinds of change follow the snapshot: slot 0 stops while slot 1 starts, a speaker
        // is renamed and another is named.
        timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.9f}, {});
        ann->rename("Changed");
        timeline.upsertSpeaker("Cy", 1);
        timeline.rollback(snapshot, keeping);

        const auto speakers = timeline.speakers();
        // The object in use is restored in place in both modes, so pointers held by callers remain
        // current.
        EXPECT_EQ(speakers.at(0), ann);
        // The flag decides about identity alone: when keeping, later names and speakers stay,
        // otherwise they go back. Segments, predictions and cursor are restored either way.
        EXPECT_EQ(ann->name(), keeping ? "Changed" : "Ann");
        EXPECT_EQ(spans(ann->tentativeSegments()), (std::vector<Span>{{0, 0, 3}}));
        EXPECT_EQ(speakers.contains(1), keeping);
        if (keeping) {
            EXPECT_EQ(speakers.at(1)->name(), "Cy");
        }
        EXPECT_EQ(timeline.numFinalizedFrames(), 2);
        EXPECT_EQ(timeline.tentativePredictions(), (std::vector<float>{0.9f, 0.1f}));
        // The restored detection state carries the open run on.
        const auto update = timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
        // Frame 2 continues the run and frame 3 ends it. Had the state been lost, the segment
        // would start in frame 2.
        EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 0, 3}}));
    }
}

// A snapshot of a timeline with another number of slots holds the wrong number of detection
// states; rolling back to it would leave later updates reading states that do not exist.
TEST(DiarizerTimeline, RollbackToASnapshotOfOtherSlotsIsRefused) {
    DiarizerTimeline other(oneSlot());
    other.addPredictions({0.9f, 0.9f}, {});
    DiarizerTimeline timeline(DiarizerTimelineConfig::default_(2, 0.08f));
    timeline.addPredictions({0.9f, 0.1f}, {0.9f, 0.1f});
    const auto error = platform::testing::thrown<DiarizerTimelineError>(
        [&] { timeline.rollback(other.takeSnapshot(), false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DiarizerTimelineError::Kind::invalidSnapshot);
    EXPECT_STREQ(error->what(), "A timeline snapshot needs one detection state per speaker slot");
    // A refused rollback leaves the cursor, the look-ahead and the open run as they were, which
    // the next update confirms.
    EXPECT_EQ(timeline.numFinalizedFrames(), 1);
    EXPECT_EQ(timeline.tentativePredictions(), (std::vector<float>{0.9f, 0.1f}));
    // The run of slot 0 that began in frame 0 carries on and ends in frame 1.
    const auto update = timeline.addPredictions({0.1f, 0.1f}, {});
    EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 0, 1}}));
}

TEST(DiarizerTimeline, ASnapshotMakesAnEqualTimelineWithNewSpeakerObjects) {
    DiarizerTimeline timeline(oneSlot());
    // The run is left open, so the copy must take over the detection state and not just finished
    // segments.
    timeline.addPredictions({0.9f, 0.9f}, {});
    timeline.upsertSpeaker("Ann", 0);
    DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{oneSlot(), timeline.takeSnapshot()});
    EXPECT_NE(copy.speakers().at(0), timeline.speakers().at(0));
    // Names carry over but ids do not, so the two speakers remain distinguishable.
    EXPECT_NE(copy.speakers().at(0)->id(), timeline.speakers().at(0)->id());
    EXPECT_EQ(copy.speakers().at(0)->name(), "Ann");
    // The same quiet frame goes into both timelines, and each must close its own run as [0, 2).
    EXPECT_EQ(spans(copy.addPredictions({0.1f}, {}).finalizedSegments),
              spans(timeline.addPredictions({0.1f}, {}).finalizedSegments));
    // One detection state does not fit two slots, so the constructor applies the same rule as a
    // rollback.
    const auto error = platform::testing::thrown<DiarizerTimelineError>(
        [&] { (void)DiarizerTimeline(timeline.takeSnapshot(), DiarizerTimelineConfig::default_(2, 0.08f)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DiarizerTimelineError::Kind::invalidSnapshot);
    EXPECT_STREQ(error->what(), "A timeline snapshot needs one detection state per speaker slot");
}

TEST(DiarizerTimeline, UpsertAndRemoveSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::default_(4, 0.08f));
    timeline.upsertSpeaker("A", 0);
    timeline.upsertSpeaker("B", 1);
    // Without a slot the first free one is taken, here 2, then 3. After that all four are occupied
    // and the call returns null instead of replacing a speaker.
    const auto third = timeline.upsertSpeaker("C");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->index(), 2);
    EXPECT_EQ(timeline.upsertSpeaker("D")->index(), 3);
    EXPECT_EQ(timeline.upsertSpeaker("E"), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E", 4), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E", -1), nullptr);
    // Naming an occupied slot renames the object there, so pointers obtained earlier show the new
    // name.
    const auto renamed = timeline.upsertSpeaker("Z", 2);
    EXPECT_EQ(renamed, third);
    EXPECT_EQ(third->name(), "Z");
    // Removal hands the object back to the caller. An empty slot and one out of range both give
    // null rather than an error.
    EXPECT_EQ(timeline.removeSpeaker(2, true), third);
    EXPECT_EQ(timeline.removeSpeaker(2, true), nullptr);
    EXPECT_EQ(timeline.removeSpeaker(7, true), nullptr);
}

TEST(DiarizerTimeline, APlacedSpeakerTakesOverTheRunUnderWay) {
    DiarizerTimeline timeline(oneSlot());
    timeline.addPredictions({0.1f, 0.9f, 0.9f}, {0.9f});
    // The speaker brings index 5, which a timeline of one slot does not have; placing it rewrites
    // the index to the slot.
    auto newcomer = std::make_shared<DiarizerSpeaker>(platform::system::Uuid::random(), 5, "Dee");
    EXPECT_EQ(timeline.upsertSpeaker(newcomer, 0, true), newcomer);
    EXPECT_EQ(newcomer->index(), 0);
    // The run [1, 3) and its look-ahead frame move to the new speaker at once, without waiting for
    // the next update.
    EXPECT_EQ(spans(newcomer->tentativeSegments()), (std::vector<Span>{{0, 1, 4}}));
    const auto update = timeline.addPredictions({0.9f, 0.1f}, {});
    // Frame 3 extends the run and frame 4 ends it. The segment keeps the start from before the
    // speaker was placed.
    EXPECT_EQ(spans(update.finalizedSegments), (std::vector<Span>{{0, 1, 4}}));
    EXPECT_EQ(spans(newcomer->finalizedSegments()), (std::vector<Span>{{0, 1, 4}}));
}

TEST(DiarizerTimeline, LogitActivityIsClamped) {
    // The float nearest 0.999999 lies a little below it: about 13.80, not 13.82.
    EXPECT_NEAR(transform(DiarizerActivityType::logits, 1.0f), 13.8023f, 1e-3f);
    EXPECT_NEAR(transform(DiarizerActivityType::logits, 0.0f), -13.8155f, 2e-3f);
    EXPECT_FLOAT_EQ(transform(DiarizerActivityType::sigmoids, 0.25f), 0.25f);
    EXPECT_TRUE(std::isnan(transform(DiarizerActivityType::logits, NAN)));
    auto config = oneSlot();
    config.activityType = DiarizerActivityType::logits;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions({0.5f + 0.25f, 0.1f}, {});
    // The probability 0.75 becomes ln(0.75 / 0.25) = ln 3. The quiet frame that ends the run does
    // not enter the mean.
    EXPECT_NEAR(update.finalizedSegments.at(0).activity, std::log(3.0f), 1e-6f);
}

TEST(DiarizerTimelineConfig, SecondsBecomeRoundedFrames) {
    // 0.03 s is 0.375 frames and rounds to 0, which turns that minimum off; 0.5 s is 6.25 frames
    // and rounds to 6, hence 0.48 s when read back.
    const auto config = DiarizerTimelineConfig::fromSeconds(
        {.onsetPadSeconds = 0.12f, .offsetPadSeconds = 0.2f, .minDurationOn = 0.03f, .minDurationOff = 0.5f});
    EXPECT_EQ(config.numSpeakers, 1);
    EXPECT_EQ(config.onsetPadFrames, 2);  // 1.5 rounds away from zero
    EXPECT_EQ(config.offsetPadFrames, 3); // 2.5
    EXPECT_EQ(config.minFramesOn, 0);
    EXPECT_EQ(config.minFramesOff, 6);
    EXPECT_FLOAT_EQ(config.minDurationOff(), 0.48f);
    EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault(), DiarizerTimelineConfig::default_(4, 0.08f));
}

TEST(DiarizerSegment, TimesEqualityAndOrder) {
    const DiarizerSegment segment(2, 3, 10, true, 0.08f, 0.7f);
    EXPECT_FLOAT_EQ(segment.startTime(), 0.24f);
    EXPECT_FLOAT_EQ(segment.duration(), 0.56f);
    EXPECT_EQ(segment.frameCount(), 7);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 2");
    const DiarizerSegment twin(2, 3, 10, false, 0.08f, 0.1f);
    // Equality looks past the finalized flag, the activity and the id, so a tentative segment
    // equals its finalized counterpart over the same frames.
    EXPECT_EQ(segment, twin);
    EXPECT_NE(segment.id, twin.id);
    std::vector<DiarizerSegment> list{
        {1, 3, 9, true, 0.08f, 0}, {0, 3, 9, true, 0.08f, 0}, {0, 2, 12, true, 0.08f, 0}};
    std::sort(list.begin(), list.end());
    // The earliest start comes first although it ends last, and for equal frames slot 0 precedes
    // slot 1.
    EXPECT_EQ(spans(list), (std::vector<Span>{{0, 2, 12}, {0, 3, 9}, {1, 3, 9}}));
    // 0.2 s is 2.5 frames, and the half rounds up to 3.
    EXPECT_EQ(DiarizerSegment::fromTimes(0, 0.2f, 0.36f, true, 0.08f, 0).startFrame, 3);
}

TEST(DiarizerSegment, AbsorbWeightsActivityByLength) {
    DiarizerSegment a(0, 0, 2, true, 0.08f, 1.0f);
    a.absorb(DiarizerSegment(0, 4, 10, true, 0.08f, 0.5f));
    EXPECT_EQ(a.startFrame, 0);
    EXPECT_EQ(a.endFrame, 10);
    // Weighted by frames: (2 × 1.0 + 6 × 0.5) / 8 = 0.625. The gap of two frames widens the range
    // but carries no weight.
    EXPECT_FLOAT_EQ(a.activity, 0.625f);
    DiarizerSegment empty(0, 5, 5, true, 0.08f, 1.0f);
    empty.absorb(DiarizerSegment(0, 5, 5, true, 0.08f, 1.0f));
    // Two segments without frames have a total weight of 0; the result must be 0 and not the NaN
    // of a division by zero.
    EXPECT_EQ(empty.activity, 0.0f);
    // Ranges that merely touch count as overlapping, here with the end 2 meeting the start 2, and
    // so do segments of different slots.
    EXPECT_TRUE(DiarizerSegment(0, 0, 2, true, 0.08f, 0).overlaps(DiarizerSegment(1, 2, 4, true, 0.08f, 0)));
}

TEST(DiarizerSpeaker, PopsAndSnapshots) {
    DiarizerSpeaker speaker(platform::system::Uuid::random(), 1);
    EXPECT_EQ(speaker.displayName(), "Speaker 1");
    speaker.append(DiarizerSegment(1, 0, 4, true, 0.08f, 0.9f));
    speaker.append(DiarizerSegment(1, 6, 7, false, 0.08f, 0.9f));
    // The frame count takes in both segments, 4 + 1, while the duration below covers just the
    // finalized four frames, 4 × 0.08 s.
    EXPECT_EQ(speaker.speechFrameCount(), 5);
    EXPECT_FLOAT_EQ(speaker.finalizedSpeechDuration(), 0.32f);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 6);
    // The last segment starts in frame 6, so the predicate declines and nothing is removed; the
    // count of 2 further down relies on that.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame < 6; }).has_value());
    // The predicate's own failure reaches the caller, and the segment stays.
    const auto failure = platform::testing::thrown<std::runtime_error>([&] {
        (void)speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); });
    });
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), "no");
    EXPECT_EQ(speaker.segmentCount(), 2);
    // Popping goes from the latest segment back, tentative before finalized, and an empty speaker
    // gives no value.
    EXPECT_EQ(speaker.popLast()->startFrame, 6);
    EXPECT_EQ(speaker.popLast()->startFrame, 0);
    EXPECT_FALSE(speaker.popLast().has_value());
}

} // namespace
} // namespace corvandeli
