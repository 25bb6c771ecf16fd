/*
 * Runs DiarizerManager end to end, mostly against scripted models, so that the speaker activity
 * and the voice embeddings of a test are known exactly. A test fills the pipeline's frame classes
 * before it calls the manager; the segmentation model plays them back by call number, and the
 * embedding model derives its vector from the mask it receives. Both models record their input,
 * which lets a test check what reached them as well as the segments that came out. The last test
 * replaces the scripts with fixture models read from disk and feeds them tones.
 */
#include "audio/diarization/chunked/DiarizerManager.hpp"

#include "audio/foundation/common/DiarizerError.hpp"
#include "audio/testing/ChunkedDiarizerFixtureModels.hpp"
#include "audio/testing/DiarizerTesting.hpp"
#include "audio/testing/ScriptedModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLState;
using testing::floatArray;
using testing::scriptedModel;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Frame classes of one chunk: `runs` of (class, first frame, end frame) over silence.
std::vector<int> classes(int64_t frames, const std::vector<std::tuple<int, int64_t, int64_t>>& runs) {
    // Class 0 is silence. The end frame is excluded, so {1, 10, 80} marks 70 frames; a later run
    // overwrites an earlier one, and runs must end at or before `frames`.
    std::vector<int> out(static_cast<size_t>(frames), 0);
    for (const auto& [c, from, to] : runs)
        for (int64_t f = from; f < to; ++f) out[static_cast<size_t>(f)] = c;
    return out;
}

// Unit vector along `axis`.
std::vector<float> axis(int64_t a) {
    // 256 is the embedding length the scripted model declares. Two different axes have a dot
    // product of 0, so voices on different axes are as unlike as orthogonal vectors can be and
    // found separate speakers.
    std::vector<float> v(256, 0.0f);
    v[static_cast<size_t>(a)] = 1.0f;
    return v;
}

// Scripted models around a DiarizerManager: the segmentation model answers the frame classes
// of `chunkClasses` (silence past the list) and records the audio of every call; the embedding
// model answers axis(first active mask frame / 100) and records the masks.
struct ScriptedPipeline {
    // Both model callbacks capture `this`, so a pipeline must stay where it was built: a copy or a
    // move would leave them writing into the old object.
    explicit ScriptedPipeline(int64_t frames = 589, DiarizerConfig config = {})
        : frames(frames), manager(config) {
        DiarizerModels models;
        models.segmentationModel = scriptedModel(
            {{"audio", {1, 1, 160000}}}, {{"segments", {1, frames, 7}}},
            [this](const MLFeatureProvider& in, MLState*) {
                audio.push_back(testing::arrayValues(in, "audio"));
                // The audio was stored just before, so its index is also the number of this call.
                // That ties call n to chunkClasses[n], as chunks are segmented in order.
                const auto call = audio.size() - 1;
                std::vector<float> scores(static_cast<size_t>(this->frames * 7), 0.0f);
                for (int64_t f = 0; f < this->frames; ++f) {
                    const int c = call < chunkClasses.size() ? chunkClasses[call][static_cast<size_t>(f)] : 0;
                    // Scores are laid out frame by frame with seven classes each: frame 10 in
                    // class 1 sets element 71. One class gets 1 and the others 0, which leaves no
                    // doubt about the winner.
                    scores[static_cast<size_t>(f * 7 + c)] = 1.0f;
                }
                return MLDictionaryFeatureProvider(
                    {{"segments", MLFeatureValue(floatArray({1, this->frames, 7}, scores))}});
            });
        models.embeddingModel = scriptedModel(
            {{"waveform", {3, 160000}}, {"mask", {3, frames}}}, {{"embedding", {1, 256}}},
            [this](const MLFeatureProvider& in, MLState*) {
                auto mask = testing::arrayValues(in, "mask");
                // The mask input has three rows of `frames` values. Cutting the flat array to
                // `frames` keeps the first row, which is the one the tests compare.
                mask.resize(static_cast<size_t>(this->frames));
                const auto first = std::find_if(mask.begin(), mask.end(), [](float v) { return v > 0.0f; });
                // This has to be a copy: `first` points into `mask` and is still needed for the
                // answer below.
                masks.push_back(mask);
                // Integer division groups start frames by hundreds: a mask starting at frame 10
                // answers axis 0, one starting at 500 answers axis 5. Voices that must differ
                // therefore need to start in different hundreds.
                return MLDictionaryFeatureProvider(
                    {{"embedding",
                      MLFeatureValue(floatArray({1, 256}, axis((first - mask.begin()) / 100)))}});
            });
        // An arbitrary value that the debug test expects to find again in the timings.
        models.compilationDuration = 2.5;
        manager.initialize(models);
    }

    int64_t frames;
    std::vector<std::vector<int>> chunkClasses;
    std::vector<std::vector<float>> audio;
    std::vector<std::vector<float>> masks;
    // Declared last, so it is destroyed first, while the vectors its model callbacks write to
    // still exist.
    DiarizerManager manager;
};

std::vector<float> numbered(int64_t n) {
    std::vector<float> samples(static_cast<size_t>(n));
    // Values run from 0.001 to 1.0 and then repeat. None is zero, so real samples can be told from
    // the zeros that pad a short chunk.
    for (int64_t i = 0; i < n; ++i)
        samples[static_cast<size_t>(i)] = static_cast<float>(i % 1000 + 1) / 1000.0f;
    return samples;
}

template <class Body>
void expectProcessingFailed(const std::string& description, Body body) {
    // Checks both the kind and the full text. An exception of another type is not caught here and
    // fails the test by itself.
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
        EXPECT_EQ(error.description(), description);
    }
}

TEST(DiarizerManager, CutsTheAudioIntoRoundedChunks) {
    // Durations and overlaps are rounded to whole seconds before use. An overlap of 2.4 s becomes
    // 2 s, so chunks advance by 8 s or 128000 samples, and the fourth starts at 384000 with 16000
    // real samples left. An overlap above the duration gives a negative step, which yields no
    // chunk and no error, unlike a step of zero.
    const struct {
        const char* name;
        float duration;
        float overlap;
        int64_t samples;
        std::vector<int64_t> starts;
    } cases[] = {
        {"defaults", 10.0f, 0.0f, 400000, {0, 160000, 320000}},
        {"overlap 2.4 rounds to 2", 10.0f, 2.4f, 400000, {0, 128000, 256000, 384000}},
        {"overlap above duration", 10.0f, 12.0f, 400000, {}},
        {"empty audio", 10.0f, 0.0f, 0, {}},
        {"duration 9.5 rounds to 10", 9.5f, 0.0f, 160001, {0, 160000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPipeline pipeline(589,
                                  DiarizerConfig{.chunkDuration = c.duration, .chunkOverlap = c.overlap});
        const auto samples = numbered(c.samples);
        const auto result = pipeline.manager.diarize(samples);
        // No classes were scripted, so each chunk is silent and yields no segment; the chunks show
        // in the recorded audio alone.
        EXPECT_TRUE(result.segments.empty());
        // Must stop the test on a mismatch, since the loop below indexes the recorded audio by the
        // expected count.
        ASSERT_EQ(pipeline.audio.size(), c.starts.size());
        for (size_t i = 0; i < c.starts.size(); ++i) {
            const auto start = c.starts[i];
            // The last chunk may be short: with 160001 samples the second chunk holds one real
            // sample and 159999 zeros. The model still receives its full 160000.
            const auto real = std::min<int64_t>(160000, c.samples - start);
            std::vector<float> expected(160000, 0.0f);
            std::copy_n(samples.begin() + start, real, expected.begin());
            EXPECT_EQ(pipeline.audio[i], expected) << "chunk " << i;
        }
    }
}

TEST(DiarizerManager, RefusesChunkSettingsThatCannotAdvance) {
    // Some rows pin the order of the checks. Rounding comes before the comparison, so 9.6 and 10.4
    // both become 10 and count as equal. With -10 and -20 the step would be a valid +10 s, yet the
    // negative duration is refused. 1e15 s at 16 kHz is 1.6e19 samples, above the int64_t maximum
    // of about 9.2e18.
    const struct {
        const char* name;
        float duration;
        float overlap;
        int64_t sampleRate;
        const char* description;
    } cases[] = {
        {"overlap equals duration", 10.0f, 10.0f, kSpeechSampleRate,
         "Processing failed: Chunk overlap equals chunk duration, so chunks would not advance"},
        {"equal after rounding", 9.6f, 10.4f, kSpeechSampleRate,
         "Processing failed: Chunk overlap equals chunk duration, so chunks would not advance"},
        {"duration NaN", kNaN, 0.0f, kSpeechSampleRate,
         "Processing failed: Chunk duration is not a finite number of seconds"},
        {"overlap infinite", 10.0f, kInf, kSpeechSampleRate,
         "Processing failed: Chunk overlap is not a finite number of seconds"},
        {"duration below half a second", 0.4f, 0.0f, kSpeechSampleRate,
         "Processing failed: Chunk duration rounds to less than one second"},
        {"negative duration", -10.0f, -20.0f, kSpeechSampleRate,
         "Processing failed: Chunk duration rounds to less than one second"},
        {"too many samples", 1e15f, 0.0f, kSpeechSampleRate,
         "Processing failed: Chunk duration does not fit in samples"},
        {"sample rate zero", 10.0f, 0.0f, 0, "Processing failed: Sample rate must be positive, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPipeline pipeline(589,
                                  DiarizerConfig{.chunkDuration = c.duration, .chunkOverlap = c.overlap});
        expectProcessingFailed(c.description,
                               [&] { (void)pipeline.manager.diarize(numbered(32000), c.sampleRate); });
        // The settings are refused before any chunk reaches the segmentation model, even though
        // two seconds of audio were given.
        EXPECT_TRUE(pipeline.audio.empty());
    }
}

TEST(DiarizerManager, PlacesSegmentsOnTheFrameGridPlusOffsets) {
    ScriptedPipeline pipeline;
    // The first chunk is silent on purpose: the segments then come from the second one, whose own
    // start of 160000 / 16000 = 10 s has to be added to the caller's 100 s.
    pipeline.chunkClasses = {classes(589, {}), classes(589, {{1, 10, 80}, {2, 500, 589}})};
    const auto result = pipeline.manager.diarize(numbered(320000), kSpeechSampleRate, 100.0);
    ASSERT_EQ(result.segments.size(), 2u);
    const auto& first = result.segments[0];
    EXPECT_EQ(first.speakerId, "1");
    // Frame 10 lies 10 x 0.016875 = 0.16875 s into the chunk and frame 80 lies 1.35 s in, both
    // counted from 110 s. Expected times are worked out in double and narrowed once, so the exact
    // comparison leaves no room for error summed up in float.
    EXPECT_EQ(first.startTimeSeconds, static_cast<float>(110.16875));
    EXPECT_EQ(first.endTimeSeconds, static_cast<float>(111.35));
    EXPECT_FLOAT_EQ(first.qualityScore, 0.1f); // full activity over the run, norm 1
    EXPECT_EQ(first.embedding, axis(0));
    const auto& second = result.segments[1];
    EXPECT_EQ(second.speakerId, "2");
    EXPECT_EQ(second.startTimeSeconds, static_cast<float>(110.0 + 500 * 0.016875));
    // This run is still open when the frames end, so it is closed at frame 589, or 9.939375 s into
    // the chunk, and not at the full 10 s.
    EXPECT_EQ(second.endTimeSeconds, static_cast<float>(110.0 + 589 * 0.016875)); // the chunk's end
    EXPECT_EQ(second.embedding, axis(5));
    // Both fields stay empty because debugMode is off by default.
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.timings.has_value());
}

// Assignment needs more activity than minActiveFramesCount; a segment needs minSpeechDuration.
TEST(DiarizerManager, LeavesOutShortSpeakersAndShortRuns) {
    ScriptedPipeline pipeline;
    // Class 1, 2 or 3 means that local speaker 0, 1 or 2 talks alone. Their active frames here add
    // up to 119, 10 and 70.
    pipeline.chunkClasses = {classes(589, {{1, 0, 59}, {1, 100, 160}, {2, 300, 310}, {3, 400, 470}})};
    // The database would found a speaker from any speech, so only the pipeline's own rule decides.
    pipeline.manager.speakerManager().setMinSpeechDuration(0.0f);
    const auto result = pipeline.manager.diarize(numbered(160000));
    // Local speaker 0: its 59-frame run (0.995625 s) is too short, its 60-frame run (1.0125 s) is
    // kept. Local speaker 1 is active for exactly 10 frames: never assigned. Local speaker 2 stays.
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].startTimeSeconds, static_cast<float>(100 * 0.016875));
    EXPECT_EQ(result.segments[0].endTimeSeconds, static_cast<float>(160 * 0.016875));
    EXPECT_EQ(result.segments[1].startTimeSeconds, static_cast<float>(400 * 0.016875));
    // Local speaker 1 would have brought an embedding on axis 3, unlike the other two, so
    // assigning it would have raised the count to three.
    EXPECT_EQ(pipeline.manager.speakerManager().speakerCount(), 2);
    // Speaker 1's mask sums to exactly 10: its embedding was still made (not below the minimum).
    EXPECT_EQ(pipeline.masks.size(), 3u);
}

// Overlapped frames count for both speakers' activity and segments but for neither embedding.
TEST(DiarizerManager, KeepsOverlapOutOfTheEmbeddingMasks) {
    ScriptedPipeline pipeline;
    // Class 4 stands for local speakers 0 and 1 talking at once. Speaker 0 is thus active over
    // frames 0 to 200 and speaker 1 over 100 to 300, while the frames each has alone are 0 to 100
    // and 200 to 300.
    pipeline.chunkClasses = {classes(589, {{1, 0, 100}, {4, 100, 200}, {2, 200, 300}})};
    const auto result = pipeline.manager.diarize(numbered(160000));
    ASSERT_EQ(pipeline.masks.size(), 2u);
    EXPECT_EQ(pipeline.masks[0], [] {
        std::vector<float> m(589, 0.0f);
        std::fill(m.begin(), m.begin() + 100, 1.0f);
        return m;
    }());
    // Speaker 1 is active from frame 100, but its mask starts at 200, after the shared part. The
    // scripted answer is therefore axis 2 against axis 0 for the other speaker, which keeps the
    // two ids apart.
    EXPECT_EQ(std::find(pipeline.masks[1].begin(), pipeline.masks[1].end(), 1.0f) - pipeline.masks[1].begin(),
              200);
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].speakerId, "1");
    EXPECT_EQ(result.segments[0].endTimeSeconds, static_cast<float>(200 * 0.016875));
    EXPECT_EQ(result.segments[1].speakerId, "2");
    EXPECT_EQ(result.segments[1].startTimeSeconds, static_cast<float>(100 * 0.016875));
}

TEST(DiarizerManager, DebugModeReportsTheDatabaseAndTimings) {
    ScriptedPipeline pipeline(589, DiarizerConfig{.debugMode = true});
    pipeline.manager.initializeKnownSpeakers({Speaker("7", "Known", axis(9), 3.0f)});
    // Empty audio gives no chunk, so the stage times stay at exactly zero and can be compared
    // without a tolerance. The database part of the result then shows the speaker loaded
    // beforehand, untouched by any matching.
    const auto result = pipeline.manager.diarize({});
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_EQ(result.timings->modelCompilationSeconds(), 2.5);
    EXPECT_EQ(result.timings->segmentationSeconds(), 0.0);
    EXPECT_EQ(result.timings->embeddingExtractionSeconds(), 0.0);
    EXPECT_EQ(result.timings->speakerClusteringSeconds(), 0.0);
    ASSERT_TRUE(result.speakerDatabase.has_value());
    ASSERT_EQ(result.speakerDatabase->size(), 1u);
    EXPECT_EQ(result.speakerDatabase->at("7"), axis(9));
}

TEST(DiarizerManager, NeedsItsModels) {
    const std::string text = "Diarization system not initialized. Call initialize() first.";
    DiarizerManager fresh;
    EXPECT_FALSE(fresh.isAvailable());
    try {
        (void)fresh.diarize(numbered(100));
        ADD_FAILURE();
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.description(), text);
    }
    const auto unready =
        platform::testing::thrown<DiarizerError>([&] { (void)fresh.extractSpeakerEmbedding(numbered(100)); });
    ASSERT_TRUE(unready);
    EXPECT_EQ(unready->kind(), DiarizerError::Kind::notInitialized);
    EXPECT_STREQ(unready->what(), "Diarization system not initialized. Call initialize() first.");

    // The capture starts before the pipeline is built because its constructor already calls
    // initialize, whose messages come first in the list. The two extractor messages follow from
    // the fresh extractor that initialize creates.
    platform::system::LogCapture capture;
    ScriptedPipeline pipeline;
    EXPECT_TRUE(pipeline.manager.isAvailable());
    pipeline.manager.cleanup();
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"Initializing diarization system",
                                        "EmbeddingExtractor ready with ANE memory optimizer",
                                        "EmbeddingExtractor initialized with embedding model",
                                        "Diarization resources cleaned up"}));
    EXPECT_FALSE(pipeline.manager.isAvailable());
    // The extractor outlives cleanup, yet the call below is still refused: readiness depends on
    // the models and not on the extractor.
    EXPECT_NE(pipeline.manager.embeddingExtractor(), nullptr);
    try {
        (void)pipeline.manager.diarize(numbered(100));
        ADD_FAILURE();
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.kind(), DiarizerError::Kind::notInitialized);
    }
}

TEST(DiarizerManager, ExtractsOneEmbeddingOverTheDeclaredFrames) {
    ScriptedPipeline pipeline(40);
    EXPECT_EQ(pipeline.manager.extractSpeakerEmbedding(numbered(48000)), axis(0));
    ASSERT_EQ(pipeline.masks.size(), 1u);
    // 48000 samples cover 12 of the 40 frames; the mask repeats with the audio.
    EXPECT_EQ(pipeline.masks[0], std::vector<float>(40, 1.0f));

    // A segmentation model that declares no outputs leaves the frame count unknown, and with it
    // the length of the mask.
    DiarizerModels undeclared;
    undeclared.segmentationModel = scriptedModel(
        {}, {}, [](const MLFeatureProvider&, MLState*) { return MLDictionaryFeatureProvider(); });
    // Read before initialize replaces the stored models. The embedding model still records into
    // `pipeline`, which has to outlive its use here.
    undeclared.embeddingModel = pipeline.manager.models()->embeddingModel;
    pipeline.manager.initialize(undeclared);
    expectProcessingFailed(
        "Processing failed: Cannot determine segmentation frame count from model output shape",
        [&] { (void)pipeline.manager.extractSpeakerEmbedding(numbered(100)); });

    // A declared frame count that is flexible, or too small for the minimum activity, gives no
    // embedding; the zeros the extractor skips with are never passed off as one.
    for (const int64_t frames : {-1, 0, 5}) {
        SCOPED_TRACE(frames);
        DiarizerModels odd;
        odd.segmentationModel =
            scriptedModel({}, {{"segments", {1, frames, 7}}},
                          [](const MLFeatureProvider&, MLState*) { return MLDictionaryFeatureProvider(); });
        odd.embeddingModel = undeclared.embeddingModel;
        pipeline.manager.initialize(odd);
        try {
            const auto embedding = pipeline.manager.extractSpeakerEmbedding(numbered(48000));
            // Reached when no error was thrown; a reported norm of 0 would mean that the vector of
            // a skipped speaker was returned.
            ADD_FAILURE() << "an embedding of norm "
                          << std::sqrt(std::inner_product(embedding.begin(), embedding.end(),
                                                          embedding.begin(), 0.0f));
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), frames < 1 ? DiarizerError::Kind::processingFailed
                                               : DiarizerError::Kind::embeddingExtractionFailed);
        }
    }
}

// Audio too short to cover one segmentation frame (here 40 frames over 160000 samples: under 2000
// samples) would reach the model with a mask of zeros only, so the model would pool over no frame
// at all; it gives no embedding, instead of one of no voice.
TEST(DiarizerManager, ExtractsNoEmbeddingFromAudioThatCoversNoFrame) {
    // A frame covers 160000 / 40 = 4000 samples and the covered count is rounded: 2000 samples
    // make 0.5 and count as one frame, 1999 make 0.49975 and count as none.
    const struct {
        int64_t samples;
        bool extracted;
    } cases[] = {{0, false}, {1, false}, {1999, false}, {2000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        ScriptedPipeline pipeline(40);
        try {
            EXPECT_EQ(pipeline.manager.extractSpeakerEmbedding(numbered(c.samples)), axis(0));
            // The expectation fails for a row that should have thrown, since getting here means an
            // embedding came back.
            EXPECT_TRUE(c.extracted);
            ASSERT_EQ(pipeline.masks.size(), 1u);
            EXPECT_EQ(pipeline.masks[0], std::vector<float>(40, 1.0f));
        } catch (const DiarizerError& error) {
            EXPECT_FALSE(c.extracted);
            EXPECT_EQ(error.kind(), DiarizerError::Kind::embeddingExtractionFailed);
            // No recorded mask means that the embedding model was not run at all, rather than run
            // and its answer discarded.
            EXPECT_TRUE(pipeline.masks.empty());
        }
    }
}

// Two voices taking turns over several calls keep their two speakers in the database.
TEST(DiarizerManager, KeepsTwoVoicesAcrossCallsWithFixtureModels) {
    // Declared before the manager, so the folder with the model files is removed after the manager
    // is gone.
    platform::testing::TemporaryFolder folder;
    testing::writeChunkedDiarizerFixtureModels(folder.path());
    DiarizerManager manager;
    manager.initialize(DiarizerModels::load(folder.path() / "pyannote_segmentation.mlmodelc",
                                            folder.path() / "wespeaker_v2.mlmodelc",
                                            platform::ml::MLModelConfiguration{}));
    const double low = testing::kChunkedFixtureLowHz;
    const double high = testing::kChunkedFixtureHighHz;
    // Each script lasts 10 s, exactly one default chunk. The second call starts with the high
    // tone, so an id taken from the order of appearance within a chunk would swap the voices.
    const std::vector<std::vector<testing::ToneTurn>> calls = {
        {{low, 4.0}, {0, 1.0}, {high, 4.0}, {0, 1.0}},
        {{high, 3.0}, {0, 1.0}, {low, 3.0}, {0, 3.0}},
        {{0, 2.0}, {low, 2.0}, {high, 6.0}},
    };
    std::map<double, std::set<std::string>> idsByTone;
    double offset = 0.0;
    for (const auto& script : calls) {
        const auto result =
            manager.diarize(testing::toneTurns(script, kSpeechSampleRate), kSpeechSampleRate, offset);
        double start = offset;
        size_t matched = 0;
        for (const auto& turn : script) {
            const double end = start + turn.seconds;
            for (const auto& segment : result.segments) {
                // A segment belongs to a tone when both its ends lie within 0.1 s of the turn. The
                // turn's end is capped at the last frame, 9.939375 s into the call: the final high
                // turn of the third call ends at 10 s and is compared with that cap. Silent turns
                // take no segment.
                if (turn.hz == 0 || std::abs(segment.startTimeSeconds - start) > 0.1 ||
                    std::abs(segment.endTimeSeconds - std::min(end, offset + 589 * 0.016875)) > 0.1)
                    continue;
                idsByTone[turn.hz].insert(segment.speakerId);
                ++matched;
            }
            start = end;
        }
        // A segment that fits no turn, such as one that runs across a silence or joins two tones,
        // leaves this count short.
        EXPECT_EQ(matched, result.segments.size()) << "at offset " << offset;
        offset += 10.0;
    }
    // One id per tone over three calls shows that the database carried the voices on; a tone that
    // was never matched has an empty set and fails here too.
    ASSERT_EQ(idsByTone[low].size(), 1u);
    ASSERT_EQ(idsByTone[high].size(), 1u);
    EXPECT_NE(*idsByTone[low].begin(), *idsByTone[high].begin());
    // Rules out further speakers that were founded in the database but appear in no matched
    // segment.
    EXPECT_EQ(manager.speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));
}

} // namespace
} // namespace corvandeli
