/*
 * These tests run the diarizer end to end on synthetic tones, each voice being one of two fixture
 * frequencies, against a small fixture model written to a temporary folder. Audio goes in as live
 * blocks, as a whole recording or as a file, and the resulting timeline is compared with the spans
 * the tone script implies. Other tests cover the session order (initialize, add audio, process,
 * finalize, reset, cleanup), enrolment of named speakers, and errors from the configuration, the
 * model and its outputs. Many expected counts follow from one rule: a chunk has 48 core mel
 * frames, needs 56 more as look-ahead and yields 6 output frames.
 */
#include "audio/diarization/streaming/SortformerDiarizer.hpp"

#include "audio/diarization/streaming/SortformerError.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/testing/DiarizerTesting.hpp"
#include "audio/testing/SortformerFixtureModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <thread>

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

using platform::ml::MLModel;
using platform::ml::testing::ScriptedModel;
using testing::kSortformerFixtureHighHz;
using testing::kSortformerFixtureLowHz;

constexpr double kRate = kSpeechSampleRate;

using testing::ToneTurn;

// Renders a script of (frequency, seconds) pairs one after another, with frequency 0 for silence.
// The rate must be the one the audio is later declared to have, or both pitch and timing shift.
std::vector<float> turns(const std::vector<ToneTurn>& script, double rate = kRate) {
    return testing::toneTurns(script, rate);
}

using Span = testing::ExpectedSegment;

// GoogleTest builds a new fixture for each test, so the model folder and the configuration are
// never shared between tests.
class SortformerDiarizerTest : public ::testing::Test {
protected:
    // Writes the fixture model to the test's folder and loads it with the same configuration that
    // the tests pass on elsewhere. Options change the shape of the written model, such as its
    // output names or number format.
    SortformerModels models(const corvandeli::testing::SortformerFixtureOptions& options = {}) {
        return SortformerModels::load(
            config, corvandeli::testing::writeSortformerFixtureModel(folder.path(), options));
    }

    // Every finalized segment, ordered by start.
    static std::vector<DiarizerSegment> segments(const DiarizerTimeline& timeline) {
        return testing::finalizedSegments(timeline);
    }

    // Within one output frame.
    static void expectSpans(const std::vector<DiarizerSegment>& got, const std::vector<Span>& expected) {
        // An output frame lasts 0.08 s (12.5 per second). The extra 0.001 keeps a boundary that is
        // exactly one frame off from failing through float rounding.
        EXPECT_EQ(testing::segmentMismatch(got, expected, 0.081f), "");
    }

    platform::testing::TemporaryFolder folder;
    SortformerConfig config = SortformerConfig::default_();
};

// Adding up the turns gives the expected spans below: silence to 1.0 s, low tone to 3.0, silence
// to 3.5, high tone to 5.5, silence to 6.0, low tone to 7.5, silence to 8.5. A change to one
// duration moves every later span.
const std::vector<ToneTurn> kConversation{
    {0, 1.0}, {kSortformerFixtureLowHz, 2.0}, {0, 0.5}, {kSortformerFixtureHighHz, 2.0},
    {0, 0.5}, {kSortformerFixtureLowHz, 1.5}, {0, 1.0}};
// The third span returns to speaker 0, so a diarizer that opened a new slot after each pause would
// fail.
const std::vector<Span> kExpected{{0, 1.0f, 3.0f}, {1, 3.5f, 5.5f}, {0, 6.0f, 7.5f}};

TEST_F(SortformerDiarizerTest, TwoAlternatingVoicesBecomeTwoSpeakersLive) {
    SortformerDiarizer diarizer;
    diarizer.initialize(models());
    const auto audio = turns(kConversation);
    // The fixed seed keeps the block sizes repeatable. Even the largest block, 6000 samples, is
    // shorter than the 7680 samples of one chunk's core, so a chunk is always assembled from
    // several blocks.
    std::mt19937 random(5);
    for (size_t at = 0; at < audio.size();) {
        const auto size =
            std::min<size_t>(audio.size() - at, std::uniform_int_distribution<size_t>(100, 6'000)(random));
        diarizer.addAudio(std::span<const float>(audio).subspan(at, size), kRate);
        diarizer.process();
        at += size;
    }
    // Checked before finalizing, so the frames must have come from live processing and not from
    // the final flush.
    EXPECT_GT(diarizer.numFramesProcessed(), 0);
    diarizer.finalizeSession();
    const auto timeline = diarizer.timeline();
    // Finalizing comes first because the helper looks at finalized segments alone; the last
    // look-ahead would otherwise still be tentative.
    expectSpans(segments(*timeline), kExpected);
    // The timeline covers the audio: 8.5 s less what never completed a chunk with its look-ahead.
    EXPECT_NEAR(timeline->duration(), 8.5, 0.6);
    // With the session closed, the diarizer's own count and the timeline's must agree, since no
    // tentative frames are left between them.
    EXPECT_EQ(diarizer.numFramesProcessed(), timeline->numFinalizedFrames());
}

TEST_F(SortformerDiarizerTest, AWholeRecordingGivesTheSameSpeakers) {
    SortformerDiarizer diarizer;
    diarizer.initialize(models());
    std::vector<int64_t> progress;
    const auto timeline = diarizer.processComplete(turns(kConversation), std::nullopt, std::nullopt, true,
                                                   [&](int64_t done, int64_t total, int64_t chunks) {
                                                       // The total is in samples: 8.5 s at 16 kHz is
                                                       // 136000.
                                                       EXPECT_EQ(total, 136'000);
                                                       EXPECT_LE(done, total);
                                                       progress.push_back(chunks);
                                                   });
    expectSpans(segments(*timeline), kExpected);
    // One callback per chunk. 136000 samples give 851 mel frames, and (851 - 56) / 48 rounds down
    // to 16. The last value reported is therefore 16 as well.
    EXPECT_EQ(progress.size(), 16u);
    EXPECT_EQ(progress.back(), 16);
}

TEST_F(SortformerDiarizerTest, ARecordingFileGivesTheSameSpeakers) {
    // A 48 kHz WAV file, converted to 16 kHz on the way in.
    const auto bytes = AudioWAV::data(turns(kConversation, 48'000), 48'000);
    const auto file = folder.path() / "conversation.wav";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the diarizer opens the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    SortformerDiarizer diarizer;
    diarizer.initialize(models());
    expectSpans(segments(*diarizer.processComplete(file, std::nullopt, true, {})), kExpected);
}

// The capture thread feeds while another thread reads the timeline, as the application does.
TEST_F(SortformerDiarizerTest, TheTimelineCanBeReadWhileAudioIsFed) {
    SortformerDiarizer diarizer;
    diarizer.initialize(models());
    // Taken once, before any audio, so the reader thread and the final check look at the same
    // timeline object that the diarizer keeps updating.
    const auto timeline = diarizer.timeline();
    std::atomic<int64_t> reads = 0;
    {
        // The reader runs until its stop token is set. It touches speakers, their segments and
        // their names, since each of these may change while audio is processed.
        std::jthread reader([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                for (const auto& [slot, speaker] : timeline->speakers()) {
                    for (const auto& segment : speaker->finalizedSegments())
                        EXPECT_LE(segment.startFrame, segment.endFrame);
                    (void)speaker->name();
                }
                ++reads;
            }
        });
        const auto audio = turns(kConversation);
        // Blocks of 1600 samples are 0.1 s each, so most calls complete no chunk while the reader
        // keeps going. The last block is cut to what remains.
        for (size_t at = 0; at < audio.size(); at += 1'600) {
            diarizer.process(
                std::span<const float>(audio).subspan(at, std::min<size_t>(1'600, audio.size() - at)), kRate);
        }
        // Finalizing happens inside the block too, so the reader also overlaps with the move of
        // tentative frames to final ones. Leaving the block then requests the stop and joins the
        // thread before the checks below.
        diarizer.finalizeSession();
    }
    EXPECT_GT(reads.load(), 0);
    expectSpans(segments(*timeline), kExpected);
}

TEST_F(SortformerDiarizerTest, BlocksAtAnotherRateAreResampled) {
    SortformerDiarizer diarizer;
    diarizer.initialize(models());
    // If the rate were ignored, these 144000 samples would count as 9 s and give far more than the
    // 30 frames expected below.
    diarizer.addAudio(turns({{kSortformerFixtureLowHz, 3.0}}, 48'000), 48'000.0);
    const auto update = diarizer.process();
    ASSERT_TRUE(update.has_value());
    // 3 s at 16 kHz complete 5 chunks of 6 frames.
    EXPECT_EQ(diarizer.numFramesProcessed(), 30);
    // The tone lasts to the end of the audio, so its segment is still open and shows up as
    // tentative.
    EXPECT_EQ(update->tentativeSegments.at(0).speakerIndex, 0);
}

TEST_F(SortformerDiarizerTest, SessionBookkeeping) {
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    // The frame rate is known without a model: 100 mel frames per second, 8 of them to one output
    // frame.
    EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-5);
    // Kept for the whole test to show that the timeline object survives initialize, finalize and
    // reset; reset empties it in place.
    const auto timeline = diarizer.timeline();
    // Audio is buffered before initialisation, but nothing runs.
    diarizer.addAudio(std::vector<float>(20'000, 0.0f));
    // Used twice, before initialize and after cleanup, because both states must refuse the same
    // calls with the same error. An ASSERT in here leaves the lambda and not the test.
    const auto notInitialized = [&] {
        const std::function<void()> calls[] = {[&] { (void)diarizer.process(); },
                                               [&] { (void)diarizer.finalizeSession(); }};
        for (const auto& call : calls) {
            const auto error = platform::testing::thrown<SortformerError>(call);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), SortformerError::Kind::notInitialized);
            EXPECT_EQ(error->description(), "Sortformer diarizer not initialized. Call initialize() first.");
        }
    };
    notInitialized();

    diarizer.initialize(models());
    EXPECT_TRUE(diarizer.isAvailable());
    // The 20000 samples added earlier would make 124 mel frames, enough for one chunk of 104. No
    // result here means that initialize discarded them.
    EXPECT_FALSE(diarizer.process().has_value());
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    // With nothing processed there is nothing to finalize, and a repeated call is harmless and
    // also returns no update.
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    EXPECT_EQ(diarizer.timeline(), timeline);

    diarizer.reset();
    diarizer.addAudio(turns({{kSortformerFixtureLowHz, 1.5}}));
    // 1.5 s make one chunk; after it the feature buffer keeps the chunk's last 8 core frames.
    ASSERT_TRUE(diarizer.process().has_value());
    EXPECT_EQ(diarizer.numFramesProcessed(), 6);
    // The chunk's 6 core frames are in the FIFO; the 7 look-ahead frames are not, as they were
    // still tentative.
    EXPECT_EQ(diarizer.state().fifoLength, 6);
    const auto last = diarizer.finalizeSession();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(diarizer.numFramesProcessed(), 13); // the look-ahead's 7 frames became final
    // The first call already took the tentative frames, so a second one has nothing to report and
    // must not add them again.
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    EXPECT_EQ(timeline->numTentativeFrames(), 0);

    diarizer.reset();
    // Reset clears the progress and the speakers but keeps the models, whereas cleanup below drops
    // the models too.
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_TRUE(timeline->speakers().empty());
    EXPECT_TRUE(diarizer.isAvailable());
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    notInitialized();
}

TEST_F(SortformerDiarizerTest, ProcessingAfterFinalizeReportsNothingTwice) {
    SortformerDiarizer diarizer;
    diarizer.initialize(models());
    diarizer.addAudio(turns({{kSortformerFixtureLowHz, 2.0}}));
    diarizer.process();
    diarizer.finalizeSession();
    const auto before = segments(*diarizer.timeline());
    ASSERT_EQ(before.size(), 1u);
    // The look-ahead frames are final now; running the model again would report them twice.
    diarizer.addAudio(turns({{kSortformerFixtureLowHz, 2.0}}));
    // Two more seconds would be enough for new chunks, so the empty result comes from the
    // finalized state and not from a lack of audio. It lasts until reset.
    EXPECT_FALSE(diarizer.process().has_value());
    EXPECT_EQ(segments(*diarizer.timeline()).size(), 1u);
    diarizer.reset();
    diarizer.addAudio(turns({{kSortformerFixtureLowHz, 2.0}}));
    EXPECT_TRUE(diarizer.process().has_value());
}

// A model step that fails after others succeeded in the same call: their predictions must
// still reach the timeline.
TEST_F(SortformerDiarizerTest, ChunksBeforeAFailureReachTheTimeline) {
    // The real fixture model answers the calls that are meant to succeed, so the frames counted
    // below come from genuine predictions.
    const auto real = MLModel::load(corvandeli::testing::writeSortformerFixtureModel(folder.path()));
    // An atomic cannot be copied, so the counter sits behind a shared pointer that the lambda can
    // capture by value.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto failing = std::make_shared<ScriptedModel>(
        real->modelDescription(),
        [real, calls](const platform::ml::MLFeatureProvider& input, platform::ml::MLState*) {
            // The third of the five chunks in 3 s of audio fails, after two have succeeded.
            if (++*calls == 3)
                throw platform::ml::MLModelError(platform::ml::MLModelError::Kind::unsupported, "boom");
            return real->prediction(input);
        });
    SortformerDiarizer diarizer;
    diarizer.initialize(SortformerModels(config, failing, 0));
    diarizer.addAudio(turns({{kSortformerFixtureLowHz, 3.0}}));
    const auto failure =
        platform::testing::thrown<platform::ml::MLModelError>([&] { (void)diarizer.process(); });
    // The model's own exception must come through unchanged, not wrapped in a SortformerError.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), platform::ml::MLModelError::Kind::unsupported);
    EXPECT_STREQ(failure->what(), "boom");
    // Two chunks of 6 frames were completed. The 7 tentative frames below are the look-ahead of
    // the second chunk.
    EXPECT_EQ(diarizer.numFramesProcessed(), 12);
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(diarizer.timeline()->numTentativeFrames(), 7);
}

TEST_F(SortformerDiarizerTest, NegativeSizesAreRefusedBeforeAnyArrayIsShaped) {
    const auto path = corvandeli::testing::writeSortformerFixtureModel(folder.path());
    const auto real = MLModel::load(path);
    // Each case sets one negative field and leaves the others at their defaults, so the message
    // can name just that field.
    const struct {
        SortformerSettings settings;
        const char* text;
    } cases[] = {
        {{.chunkLeftContext = -1}, "Configuration error: chunkLeftContext must not be negative, got -1"},
        {{.chunkRightContext = -7}, "Configuration error: chunkRightContext must not be negative, got -7"},
        {{.fifoLen = -40}, "Configuration error: fifoLen must not be negative, got -40"},
        {{.spkcacheSilFramesPerSpk = -2},
         "Configuration error: spkcacheSilFramesPerSpk must not be negative, got -2"},
    };
    for (const auto& c : cases) {
        auto settings = c.settings;
        settings.modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
        const SortformerConfig bad(settings);
        // Each of the four ways to use a configuration must check it on its own, since a caller
        // may enter through any of them. A negative size that got further would be used as an
        // array dimension.
        const std::vector<std::function<void()>> uses{
            [&] { (void)SortformerModels::load(bad, path); },
            [&] { (void)SortformerModels(bad, real, 0); },
            [&] { SortformerDiarizer diarizer(bad); },
            [&] { SortformerStreamingState state(bad); },
        };
        for (const auto& use : uses) {
            const auto error = platform::testing::thrown<SortformerError>(use);
            ASSERT_TRUE(error) << c.text;
            EXPECT_EQ(error->kind(), SortformerError::Kind::configurationError);
            EXPECT_STREQ(error->what(), c.text);
        }
    }
    // Zero sizes are shapes a model can take.
    EXPECT_NO_THROW(SortformerConfig({.chunkLeftContext = 0, .fifoLen = 0}).validate());
}

TEST_F(SortformerDiarizerTest, ProcessCompleteKeepsEnrolledSpeakersOnlyWhenNothingWasStreamed) {
    SortformerDiarizer diarizer;
    diarizer.initialize(models());
    // Enrolment returns the speaker it made. Ann takes slot 0, the slot the low voice of the
    // conversation also falls into.
    ASSERT_NE(diarizer.enrollSpeaker(turns({{kSortformerFixtureLowHz, 2.0}}), std::nullopt, "Ann", false),
              nullptr);
    auto timeline = diarizer.processComplete(turns(kConversation), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(timeline->speakers().at(0)->name(), "Ann");
    // Half a second gives 49 mel frames, too few for a chunk. Audio that is merely buffered still
    // counts as streamed, so the next run starts without Ann.
    diarizer.addAudio(turns({{0, 0.5}}));
    timeline = diarizer.processComplete(turns(kConversation), std::nullopt, std::nullopt, true, {});
    EXPECT_FALSE(timeline->speakers().at(0)->name().has_value());
}

TEST_F(SortformerDiarizerTest, ModelsReadFallbackNamesAndHalfPrecisionEmbeddings) {
    for (const auto& options :
         {corvandeli::testing::SortformerFixtureOptions{.outputNamesWithOutSuffix = false},
          corvandeli::testing::SortformerFixtureOptions{.float16Embeddings = true}}) {
        // Each variant gets its own folder, so the second model cannot overwrite or be mistaken
        // for the first.
        platform::testing::TemporaryFolder own;
        const auto loaded = SortformerModels::load(
            config, corvandeli::testing::writeSortformerFixtureModel(own.path(), options));
        // A first chunk has no left context, so it holds 48 + 56 = 104 frames. The value -16 is
        // exact in half precision, so the comparison below also holds for the float16 model.
        std::vector<float> chunk(104 * 128, -16.0f);
        const auto out = loaded.runMainModel(chunk, 104, {}, 0, {}, 0, config);
        // 104 mel frames divided by 8 give 13 valid embeddings. The buffer still has room for 14,
        // the size with one frame of left context, so readers must go by the length and not the
        // buffer size.
        EXPECT_EQ(out.chunkLength, 13);
        EXPECT_EQ(out.chunkEmbeddings.size(), 14u * 512);
        EXPECT_FLOAT_EQ(out.chunkEmbeddings[0], -16.0f);
        EXPECT_EQ(out.predictions.size(), 242u * 4);
    }
}

TEST_F(SortformerDiarizerTest, MissingOutputsAreNamed) {
    const auto real = MLModel::load(corvandeli::testing::writeSortformerFixtureModel(folder.path()));
    const struct {
        const char* dropped;
        const char* text;
    } cases[] = {
        {"speaker_preds_out", "Inference failed: Missing speaker_preds or speaker_preds_out"},
        {"chunk_pre_encoder_lengths_out",
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"chunk_pre_encoder_embs_out", "Inference failed: Missing chunk_pre_encoder_embs_out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dropped);
        auto description = real->modelDescription();
        // The output is removed from the description here and from each prediction below, so the
        // model is consistent in not having it.
        std::erase_if(description.outputs, [&](const auto& d) { return d.name == c.dropped; });
        const std::string dropped = c.dropped;
        auto model = std::make_shared<ScriptedModel>(
            description,
            [real, dropped](const platform::ml::MLFeatureProvider& input, platform::ml::MLState*) {
                auto out = real->prediction(input);
                auto features = out.dictionary();
                features.erase(dropped);
                return platform::ml::MLDictionaryFeatureProvider(std::move(features));
            });
        const SortformerModels broken(config, model, 0);
        try {
            (void)broken.runMainModel(std::vector<float>(112 * 128), 112, {}, 0, {}, 0, config);
            // Not fatal, so the remaining cases still run when one of them fails to throw.
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), SortformerError::Kind::inferenceFailed);
            EXPECT_EQ(e.description(), c.text);
        }
    }
}

TEST_F(SortformerDiarizerTest, EnrolmentOutcomes) {
    const auto low = turns({{kSortformerFixtureLowHz, 2.0}});
    const auto high = turns({{kSortformerFixtureHighHz, 2.0}});
    // One row of the table: what was enrolled earlier, the call under test, the slot it should
    // return (none for a refusal) and the full speaker list expected afterwards.
    struct Case {
        const char* name;
        std::function<void(SortformerDiarizer&)> before; // earlier enrolments
        std::vector<float> audio;
        std::optional<std::string> named;
        bool overwriting;
        std::optional<int64_t> enrolledSlot;
        std::map<int64_t, std::optional<std::string>> speakersAfter;
    };
    // Sets up an existing named speaker in slot 0 for the rows that need one.
    const auto enrolAnn = [&](SortformerDiarizer& d) { d.enrollSpeaker(low, std::nullopt, "Ann", false); };
    // The two refusals for lack of material differ: 2 s of silence runs through the model but
    // holds no voice, while 1.0 s of tone gives 99 mel frames, short of the 104 that one chunk
    // needs.
    const Case cases[] = {
        {"a first voice", {}, low, "Ann", false, 0, {{0, "Ann"}}},
        {"a second voice joins the first", enrolAnn, high, "Bob", false, 1, {{0, "Ann"}, {1, "Bob"}}},
        {"no speech", {}, turns({{0, 2.0}}), "Ann", false, std::nullopt, {}},
        {"a named voice without permission", enrolAnn, low, "Cy", false, std::nullopt, {{0, "Ann"}}},
        {"a named voice with permission", enrolAnn, low, "Cy", true, 0, {{0, "Cy"}}},
        {"no name clears the old one", enrolAnn, low, std::nullopt, true, 0, {{0, std::nullopt}}},
        {"too little audio", {}, turns({{kSortformerFixtureLowHz, 1.0}}), "Ann", false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerDiarizer diarizer;
        diarizer.initialize(models());
        // An empty function tests as false, which marks the rows that start with no speakers.
        if (c.before) c.before(diarizer);
        const auto speaker = diarizer.enrollSpeaker(c.audio, std::nullopt, c.named, c.overwriting);
        // A null speaker becomes an empty optional, so refusals and slots are compared in one
        // check.
        EXPECT_EQ(speaker ? std::optional<int64_t>(speaker->index()) : std::nullopt, c.enrolledSlot);
        std::map<int64_t, std::optional<std::string>> after;
        for (const auto& [slot, s] : diarizer.timeline()->speakers()) {
            after[slot] = s->name();
            EXPECT_FALSE(s->hasSegments());
        }
        // Comparing whole maps also catches a speaker that was added or renamed by a refused call.
        EXPECT_EQ(after, c.speakersAfter);
        // Enrolment audio must leave no trace in the session: no segments and no counted frames,
        // just the speakers.
        EXPECT_EQ(diarizer.numFramesProcessed(), 0);
        // Whatever the outcome, live audio starts afresh: 1.2 s alone completes one chunk.
        diarizer.addAudio(turns({{0, 1.2}}));
        const auto update = diarizer.process();
        ASSERT_TRUE(update.has_value());
        // Start frame 0 with 6 frames processed shows that no enrolment audio was left in the
        // buffers, where it would have shifted or added chunks.
        EXPECT_EQ(update->chunkResult.startFrame, 0);
        EXPECT_EQ(diarizer.numFramesProcessed(), 6);
    }
}

TEST_F(SortformerDiarizerTest, EnrolmentWithoutAudioOrModels) {
    SortformerDiarizer diarizer;
    // Empty audio is turned away before the models are looked at, so it returns null even without
    // initialization, while any real audio throws.
    EXPECT_EQ(diarizer.enrollSpeaker({}, std::nullopt, "Ann", false), nullptr);
    const auto error = platform::testing::thrown<SortformerError>(
        [&] { (void)diarizer.enrollSpeaker(std::vector<float>(100, 0.1f), std::nullopt, "Ann", false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SortformerError::Kind::notInitialized);
    EXPECT_EQ(error->description(), "Sortformer diarizer not initialized. Call initialize() first.");
}

} // namespace
} // namespace corvandeli
