// The pipeline object end to end through the model interpreter on the tiny fixture folder:
// construction, loading, prewarming, unloading, and transcription of samples and files.

#include "speech/pipeline/Velonskrit.hpp"
#include "speech/pipeline/testing/VelonskritTestSupport.hpp"

#include "speech/config/WhisperError.hpp"

#include "platform/system/Cancellation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace velonskrit {
namespace {

namespace fs = std::filesystem;
using namespace velonskrit::testing;
using quorincore::Logging;
using quorincore::ModelState;

// The text tokens of a segment (special tokens left out).
std::vector<int64_t> textTokens(const TranscriptionSegment& segment) {
    std::vector<int64_t> tokens;
    // The comparison is strict, so the end-of-text token is dropped together with every id above
    // it, and the order of the remaining tokens is kept.
    std::copy_if(segment.tokens.begin(), segment.tokens.end(), std::back_inserter(tokens),
                 [](int64_t token) { return token < sorabeni::tools::kEndOfTextToken; });
    return tokens;
}

// Checks the text and the token ids separately, so a tokenizer fault and a decoding fault show up
// as different failures. ASSERT_EQ leaves just this helper, not the calling test, so the caller's
// later lines still run after a failure here.
void expectFixtureTranscript(const std::vector<std::shared_ptr<TranscriptionResult>>& results) {
    // Must be an assertion that stops the helper, because the next lines index element 0.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->text(), kTranscriptText);
    const auto segments = results[0]->segments();
    ASSERT_EQ(segments.size(), 1u);
    // Copied into a vector so that both sides of the comparison have the same type.
    const std::vector<int64_t> expected(sorabeni::tools::kFixtureTranscriptTokens.begin(),
                                        sorabeni::tools::kFixtureTranscriptTokens.end());
    EXPECT_EQ(textTokens(segments[0]), expected);
}

// Shows how folder, prewarm and load together decide the state right after construction. Leaving
// load unset with a folder present loads the models; prewarming alone ends in prewarmed and brings
// no tokenizer.
TEST(Velonskrit, ConstructionFollowsTheConfiguration) {
    const struct {
        const char* name;
        VelonskritConfig config;
        bool folderSet;
        ModelState state;
        bool tokenizerLoaded;
    } cases[] = {
        {"nothing to find or load",
         {.verbose = false, .download = false},
         false,
         ModelState::unloaded,
         false},
        {"a folder loads by default", localConfig(tinyModelFolder(), std::nullopt), true, ModelState::loaded,
         true},
        {"a folder without loading", localConfig(tinyModelFolder(), false), true, ModelState::unloaded,
         false},
        {"prewarm only",
         {.modelFolder = tinyModelFolder().string(),
          .verbose = false,
          .prewarm = true,
          .load = false,
          .download = false},
         true,
         ModelState::prewarmed,
         false},
        {"prewarm then load",
         {.modelFolder = tinyModelFolder().string(),
          .verbose = false,
          .prewarm = true,
          .load = true,
          .download = false},
         true,
         ModelState::loaded,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Velonskrit pipeline(c.config);
        EXPECT_EQ(pipeline.modelFolder().has_value(), c.folderSet);
        // The folder is an optional, so it is dereferenced only for rows that expect one.
        if (c.folderSet) {
            EXPECT_EQ(*pipeline.modelFolder(), tinyModelFolder());
        }
        EXPECT_EQ(pipeline.modelState(), c.state);
        EXPECT_EQ(pipeline.tokenizer() != nullptr, c.tokenizerLoaded);
        // Compares pointers: the decoder must share the pipeline's tokenizer, and in rows without
        // one both must be null.
        EXPECT_EQ(pipeline.textDecoder()->tokenizer(), pipeline.tokenizer());
        // The variant is checked only for rows that load, since it is loading that determines it.
        if (c.tokenizerLoaded) {
            EXPECT_EQ(pipeline.modelVariant(), ModelVariant::tiny);
        }
    }
}

// With verbose off the configured level is ignored: debug goes in and none comes out. With verbose
// on the configured level is taken as it is.
TEST(Velonskrit, ConstructionSetsTheSharedLogLevel) {
    LogCapture log;
    const struct {
        bool verbose;
        Logging::LogLevel configured;
        Logging::LogLevel expected;
    } cases[] = {
        {true, Logging::LogLevel::debug, Logging::LogLevel::debug},
        {false, Logging::LogLevel::debug, Logging::LogLevel::none},
        {true, Logging::LogLevel::error, Logging::LogLevel::error},
    };
    for (const auto& c : cases) {
        // There is no folder and downloading is off, so construction sets the log level without
        // starting a load. The check after the loop relies on this.
        const Velonskrit pipeline({.verbose = c.verbose, .logLevel = c.configured, .download = false});
        EXPECT_EQ(Logging::shared().logLevel(), c.expected);
    }
    EXPECT_FALSE(log.contains("Loading models..."));
}

// The middle row leaves both options unset and expects a single loading pass, so an unset prewarm
// means no prewarming even when a folder is given.
TEST(Velonskrit, ConstructionLogsThePassesItRuns) {
    const struct {
        const char* name;
        std::optional<bool> prewarm;
        std::optional<bool> load;
        std::vector<std::string> passes;
    } cases[] = {
        {"prewarm and load", true, true, {"Prewarming models...", "Loading models..."}},
        {"a folder loads by default", std::nullopt, std::nullopt, {"Loading models..."}},
        {"neither", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop so that each row sees just its own lines, and before the
        // pipeline, because the lines come from its constructor.
        LogCapture log;
        const Velonskrit pipeline({.modelFolder = tinyModelFolder().string(),
                                   .verbose = true,
                                   .logLevel = Logging::LogLevel::info,
                                   .prewarm = c.prewarm,
                                   .load = c.load,
                                   .download = false});
        const auto lines = log.take();
        std::vector<std::string> passes;
        int64_t loadedLines = 0;
        for (const auto& line : lines) {
            if (line == "Prewarming models..." || line == "Loading models...") passes.push_back(line);
            // rfind with position 0 is a prefix test, needed because the text after "in " varies
            // from run to run. The bool adds 0 or 1 to the count.
            loadedLines += line.rfind("Loaded models for whisper size: tiny in ", 0) == 0;
        }
        EXPECT_EQ(passes, c.passes);
        // Prewarming followed by loading gives two passes but one summary line, so the expected
        // count is 1 for any row with passes and not the number of passes.
        EXPECT_EQ(loadedLines, c.passes.empty() ? 0 : 1);
    }
}

// Each row runs its steps on a new pipeline and compares the full list of reported states, so a
// missing, repeated or misplaced state fails. The flags then tell what is still held: prewarming
// and unloading release the models but keep a tokenizer that was loaded earlier.
TEST(Velonskrit, LifecycleReportsEveryStateInOrder) {
    using Step = void (*)(Velonskrit&);
    // Lambdas without captures convert to plain function pointers, which is why each step receives
    // the pipeline as an argument.
    const Step load = [](Velonskrit& p) { p.loadModels(); };
    const Step prewarm = [](Velonskrit& p) { p.prewarmModels(); };
    const Step unload = [](Velonskrit& p) { p.unloadModels(); };
    // Also checks the transcript, so the rows that transcribe prove that the automatic load leaves
    // a working pipeline. At Whisper's 16,000 samples per second, 80,000 samples are 5 s.
    const Step transcribe = [](Velonskrit& p) { expectFixtureTranscript(p.transcribe(tone(80'000))); };
    // Take the row with load, prewarm and transcribe: the prewarm releases the loaded models, so
    // the transcription has to load again, and its loading and loaded states follow prewarmed, six
    // states in all.
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<ModelState> states;
        bool modelsHeld;
        bool tokenizerLoaded;
    } cases[] = {
        {"load", {load}, {ModelState::loading, ModelState::loaded}, true, true},
        {"prewarm a new pipeline", {prewarm}, {ModelState::prewarming, ModelState::prewarmed}, false, false},
        {"load then prewarm, as the application does",
         {load, prewarm},
         {ModelState::loading, ModelState::loaded, ModelState::prewarming, ModelState::prewarmed},
         false,
         true},
        {"a transcription after the prewarm loads again",
         {load, prewarm, transcribe},
         {ModelState::loading, ModelState::loaded, ModelState::prewarming, ModelState::prewarmed,
          ModelState::loading, ModelState::loaded},
         true,
         true},
        {"a transcription of an unloaded pipeline loads first",
         {transcribe},
         {ModelState::loading, ModelState::loaded},
         true,
         true},
        {"unload what never loaded", {unload}, {ModelState::unloading, ModelState::unloaded}, false, false},
        {"unload keeps the tokenizer",
         {load, unload},
         {ModelState::loading, ModelState::loaded, ModelState::unloading, ModelState::unloaded},
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Velonskrit pipeline(localConfig(tinyModelFolder()));
        StateRecorder recorder;
        // Attached after construction, so the recorder sees only what the steps cause and the
        // expected lists hold no constructor states.
        pipeline.setModelStateCallback(recorder.callback());
        for (const auto step : c.steps) step(pipeline);
        EXPECT_EQ(recorder.take(), c.states);
        // Takes the last expected state, so every row needs at least one entry in its state list.
        EXPECT_EQ(pipeline.modelState(), c.states.back());
        // A stage reports its size only while it holds a model, so these three optionals show
        // whether the models are in memory, independently of the state value.
        EXPECT_EQ(pipeline.featureExtractor()->windowSamples().has_value(), c.modelsHeld);
        EXPECT_EQ(pipeline.audioEncoder()->embedSize().has_value(), c.modelsHeld);
        EXPECT_EQ(pipeline.textDecoder()->logitsSize().has_value(), c.modelsHeld);
        EXPECT_EQ(pipeline.tokenizer() != nullptr, c.tokenizerLoaded);
    }
}

// Prewarming fills the prewarm and specialization times but leaves the decoder's load time at
// zero; that one is set by the real load. The total for model loading then includes the earlier
// prewarm, so it must exceed it.
TEST(Velonskrit, LoadingAfterAPrewarmCountsThePrewarmTime) {
    Velonskrit pipeline(localConfig(tinyModelFolder()));
    pipeline.prewarmModels();
    // A copy, so the values checked below are those from before loadModels changes the timings.
    const auto prewarmed = pipeline.currentTimings();
    EXPECT_GT(prewarmed.prewarmLoadTime, 0.0);
    EXPECT_GT(prewarmed.decoderSpecializationTime, 0.0);
    EXPECT_GT(prewarmed.encoderSpecializationTime, 0.0);
    // An exact comparison with 0.0 works because the prewarm does not write this field.
    EXPECT_EQ(prewarmed.decoderLoadTime, 0.0);
    pipeline.loadModels();
    const auto loaded = pipeline.currentTimings();
    EXPECT_GT(loaded.decoderLoadTime, 0.0);
    EXPECT_GT(loaded.modelLoading, loaded.prewarmLoadTime);

    // Clearing the state resets all timings to their defaults, including those of the prewarm.
    pipeline.clearState();
    EXPECT_EQ(pipeline.currentTimings(), TranscriptionTimings{});
}

// The second load must keep the very same tokenizer object, checked by pointer, and must say so in
// the log.
TEST(Velonskrit, LoadingASecondTimeKeepsTheTokenizer) {
    LogCapture log;
    Velonskrit pipeline(localConfig(tinyModelFolder()));
    pipeline.loadModels();
    const auto first = pipeline.tokenizer();
    // Set after construction because the constructor itself sets the shared level and would
    // override an earlier value. Without debug output the skip message might not be captured.
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    pipeline.loadModels();
    EXPECT_EQ(pipeline.tokenizer(), first);
    EXPECT_TRUE(log.contains("Tokenizer already exists on Velonskrit, skipping load"));
}

TEST(Velonskrit, SettingTheTokenizerReachesTheDecoder) {
    Velonskrit pipeline(localConfig(tinyModelFolder(), true));
    // Makes sure the decoder had a tokenizer to lose; otherwise the last check would also pass for
    // a decoder that was never given one.
    ASSERT_NE(pipeline.textDecoder()->tokenizer(), nullptr);
    pipeline.setTokenizer(nullptr);
    EXPECT_EQ(pipeline.textDecoder()->tokenizer(), nullptr);
}

// Checks the error kind, the exact message and the state left behind. The state changes before the
// files are checked and is not set back, so a failed load stays at loading and a failed prewarm at
// prewarming.
TEST(Velonskrit, LoadingFailuresNameTheMissingPiece) {
    const platform::testing::TemporaryFolder partial("sorabeni-velonskrit-partial");
    // Works on a copy because the encoder folder is removed next, and the shared fixture must stay
    // whole for the other tests.
    fs::copy(tinyModelFolder(), partial.path(), fs::copy_options::recursive);
    fs::remove_all(partial.path() / "AudioEncoder.mlmodelc");

    const struct {
        const char* name;
        std::optional<fs::path> folder;
        bool prewarm;
        std::string message;
        ModelState stateAfter;
    } cases[] = {
        {"no folder", std::nullopt, false, "Model folder is not set.", ModelState::loading},
        {"no folder, prewarming", std::nullopt, true, "Model folder is not set.", ModelState::prewarming},
        {"no encoder", partial.path(), false,
         "Model file not found at " + (partial.path() / "AudioEncoder.mlmodelc").string(),
         ModelState::loading},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructed without a folder and with downloads off, so the constructor loads nothing.
        // The folder is set afterwards, and the error then arises in loadModels, inside the try
        // block.
        Velonskrit pipeline({.verbose = false, .download = false});
        pipeline.setModelFolder(c.folder);
        try {
            pipeline.loadModels(c.prewarm);
            // Reached only when loadModels returns normally. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(pipeline.modelState(), c.stateAfter);
        // Nothing was loaded before the check failed.
        EXPECT_FALSE(pipeline.featureExtractor()->windowSamples().has_value());
    }
}

// Replacement stages that hold no model: they only report the sizes the tokenizer load reads.
class SizedDecoder final : public TextDecoding {
public:
    // An empty value stands for a decoder that cannot tell its vocabulary size, which makes the
    // tokenizer load fail.
    explicit SizedDecoder(std::optional<int64_t> logitsSize) : logitsSize_(logitsSize) {}
    bool supportsWordTimestamps() const override { return false; }
    std::optional<int64_t> logitsSize() const override { return logitsSize_; }
    std::optional<int64_t> kvCacheEmbedDim() const override { return std::nullopt; }
    std::optional<int64_t> kvCacheMaxSequenceLength() const override { return std::nullopt; }
    std::optional<int64_t> windowSize() const override { return std::nullopt; }
    std::optional<int64_t> embedSize() const override { return std::nullopt; }
    TextDecoderMLMultiArrayOutputType predictLogits(const TextDecoderMLMultiArrayInputType&,
                                                    std::stop_token) const override {
        throw std::logic_error("not used");
    }
    DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                              const DecodingOptions&, const DecodingCallback&, std::stop_token) override {
        throw std::logic_error("not used");
    }
    DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                                  const DecodingOptions&, platform::dsp::Half, std::stop_token) override {
        throw std::logic_error("not used");
    }

private:
    std::optional<int64_t> logitsSize_;
};

class SizedEncoder final : public AudioEncoding {
public:
    // The same in every row of the test below, so the vocabulary size alone accounts for the
    // different outcomes.
    std::optional<int64_t> embedSize() const override { return 384; }
    AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType&, std::stop_token) const override {
        throw std::logic_error("not used");
    }
};

// Loading has to work with stages that hold no model of their own. Their reported sizes decide the
// variant: 51,864 gives tinyEn and 51,865 gives tiny, so a single extra token separates
// English-only from multilingual.
TEST(Velonskrit, ReplacementStagesWithoutModelsDecideTheVariantAndLanguages) {
    const struct {
        const char* name;
        std::optional<int64_t> logitsSize;
        std::optional<ModelVariant> variant; // absent: the load fails for want of a size
        bool multilingual;
    } cases[] = {
        {"English-only vocabulary", 51'864, ModelVariant::tinyEn, false},
        {"multilingual vocabulary", 51'865, ModelVariant::tiny, true},
        {"no vocabulary size", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading is off at construction, so loadModels is called in the body, where the failing
        // row can catch its error.
        auto config = localConfig(tinyModelFolder(), false);
        // Only the decoder and the encoder are replaced. The feature extractor remains the
        // pipeline's own and still loads its model from the folder, which the checks at the end of
        // the loop use.
        config.textDecoder = std::make_shared<SizedDecoder>(c.logitsSize);
        config.audioEncoder = std::make_shared<SizedEncoder>();
        Velonskrit pipeline(config);
        if (c.variant) {
            pipeline.loadModels();
            EXPECT_EQ(pipeline.modelState(), ModelState::loaded);
            EXPECT_EQ(pipeline.modelVariant(), *c.variant);
            EXPECT_EQ(pipeline.textDecoder()->isModelMultilingual(), c.multilingual);
            EXPECT_NE(pipeline.textDecoder()->tokenizer(), nullptr);
        } else {
            try {
                pipeline.loadModels();
                ADD_FAILURE() << "no error";
            } catch (const WhisperError& error) {
                EXPECT_EQ(error.kind(), WhisperError::Kind::tokenizerUnavailable);
                EXPECT_EQ(std::string(error.what()), "Tokenizer is unavailable");
            }
            // As with missing files, the failed load leaves the state at loading, even though one
            // stage already holds its model.
            EXPECT_EQ(pipeline.modelState(), ModelState::loading);
        }
        // The model holder among the stages was loaded all the same.
        EXPECT_TRUE(pipeline.featureExtractor()->windowSamples().has_value());
        // Runs for the failing row as well: unloading must release what a broken-off load left
        // behind and bring the state back to unloaded.
        pipeline.unloadModels();
        EXPECT_FALSE(pipeline.featureExtractor()->windowSamples().has_value());
        EXPECT_EQ(pipeline.modelState(), ModelState::unloaded);
    }
}

// The prefill model is optional. Without its folder the load succeeds, the decoder has no prefill
// data, and the transcript is the same as with it.
TEST(Velonskrit, AFolderWithoutPrefillModelLoadsWithoutOne) {
    const platform::testing::TemporaryFolder partial("sorabeni-velonskrit-noprefill");
    fs::copy(tinyModelFolder(), partial.path(), fs::copy_options::recursive);
    fs::remove_all(partial.path() / "TextDecoderContextPrefill.mlmodelc");
    Velonskrit pipeline(localConfig(partial.path(), true));
    EXPECT_EQ(pipeline.textDecoder()->prefillData(), nullptr);
    expectFixtureTranscript(pipeline.transcribe(tone(80'000)));
}

// Covers both sources of the segment callback. With none passed, the pipeline's own receives the
// segments; with one passed, that one is called and the pipeline's stays silent.
TEST(Velonskrit, TranscribesAFiveSecondChunkToTheFixtureText) {
    Velonskrit pipeline(localConfig(tinyModelFolder(), true));
    // One entry per callback call, so its size counts the calls and each entry can be compared
    // with the segments of the result.
    std::vector<std::vector<TranscriptionSegment>> discovered;
    pipeline.setSegmentDiscoveryCallback(
        [&discovered](const std::vector<TranscriptionSegment>& segments) { discovered.push_back(segments); });

    // The application's call: language set, no callbacks.
    const auto results = pipeline.transcribe(tone(80'000), DecodingOptions{.language = "en"});
    expectFixtureTranscript(results);
    ASSERT_EQ(discovered.size(), 1u);
    EXPECT_EQ(discovered[0], results[0]->segments());

    // A caller's segment callback takes the place of the pipeline's.
    int callerCalls = 0;
    // Emptied so that the later check proves that the second run added nothing.
    discovered.clear();
    expectFixtureTranscript(
        pipeline.transcribe(tone(80'000), std::nullopt, {}, [&callerCalls](const auto&) { ++callerCalls; }));
    EXPECT_EQ(callerCalls, 1);
    EXPECT_TRUE(discovered.empty());

    // The single form returns the first result as a pointer that may be null, so it is asserted
    // before use.
    const auto single = pipeline.transcribeSingle(tone(80'000));
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->text(), kTranscriptText);
}

// Runs the path overload on a file written here, first with success and then with a missing file,
// and follows the reported states in both cases.
TEST(Velonskrit, TranscribesAGeneratedWavFile) {
    const platform::testing::TemporaryFolder folder("sorabeni-velonskrit-wav");
    // 5 s of a stereo tone at 44,100 Hz: read, summed to one channel and resampled on the way.
    std::vector<float> stereo;
    // The loop counts frames, not samples: 5 times 44,100 is 220,500 frames. Each value is pushed
    // twice, as left and right of one interleaved frame, which gives 441,000 samples.
    for (int64_t i = 0; i < 5 * 44'100; ++i) {
        const float value =
            0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 44'100.0f);
        stereo.push_back(value);
        stereo.push_back(value);
    }
    const auto path = folder.path() / "tone.wav";
    writeWav(path, stereo, 44'100, 2);

    Velonskrit pipeline(localConfig(tinyModelFolder(), true));
    std::vector<TranscriptionState> states;
    pipeline.setTranscriptionStateCallback([&states](TranscriptionState state) { states.push_back(state); });
    expectFixtureTranscript(pipeline.transcribe(path.string()));
    EXPECT_EQ(states, (std::vector{TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                   TranscriptionState::finished}));
    // The loading time is stored in the pipeline's timings before the transcription starts and is
    // still there afterwards.
    EXPECT_GT(pipeline.currentTimings().audioLoading, 0.0);

    // Cleared so that the list below holds only the states of the failing call.
    states.clear();
    const auto missing = (folder.path() / "absent.wav").string();
    try {
        (void)pipeline.transcribeSingle(missing);
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::loadAudioFailed);
        EXPECT_EQ(std::string(error.what()), "Resource path does not exist " + missing);
    }
    // The load error is thrown before transcribing is reported, so neither that state nor finished
    // follows.
    EXPECT_EQ(states, std::vector{TranscriptionState::convertingAudio});
}

TEST(Velonskrit, ProgressStartsOverAfterAFinishedOrCancelledRun) {
    Velonskrit pipeline(localConfig(tinyModelFolder(), true));
    // Holding the old pointer keeps its object alive, so a new progress cannot be given the same
    // address and the pointer comparison below is reliable.
    const auto before = pipeline.progress();
    expectFixtureTranscript(pipeline.transcribe(tone(80'000)));
    EXPECT_NE(pipeline.progress(), before);
    // The run raised the total to at least 1, so a total of 0 shows that the object is new and no
    // unit has been added to it yet.
    EXPECT_EQ(pipeline.progress()->totalUnitCount(), 0);

    std::stop_source stop;
    // Requested before the call, so the run ends at the check ahead of the task. The models are
    // already loaded, and the progress must be replaced even though no work was done.
    stop.request_stop();
    const auto beforeCancel = pipeline.progress();
    EXPECT_THROW((void)pipeline.transcribe(tone(80'000), std::nullopt, {}, {}, stop.get_token()),
                 platform::system::CancellationError);
    EXPECT_NE(pipeline.progress(), beforeCancel);
}

// The models stay loaded while the tokenizer is taken away, so the transcription does not load it
// again and fails with tokenizerUnavailable instead of decoding without one.
TEST(Velonskrit, ATranscriptionWithoutTokenizerFails) {
    Velonskrit pipeline(localConfig(tinyModelFolder(), true));
    pipeline.setTokenizer(nullptr);
    try {
        (void)pipeline.transcribe(tone(80'000));
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::tokenizerUnavailable);
        EXPECT_EQ(std::string(error.what()), "Tokenizer is unavailable");
    }
}

} // namespace
} // namespace velonskrit
