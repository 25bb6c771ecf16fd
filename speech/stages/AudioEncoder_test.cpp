/*
 * Exercises the feature extractor and the audio encoder against small scripted models, so results
 * can be worked out by hand and no real speech model is needed. The scripted mel model sums its
 * samples and the scripted encoder doubles the first feature, which lets one number show that data
 * went through both stages. Other tests pin down the order of the error checks, the signpost marks
 * around a prediction, cancellation before any prediction, and the model state across loading and
 * unloading. That last test writes a small model to disk and loads it.
 */
#include "speech/stages/AudioEncoder.hpp"

#include "speech/stages/Signposts.hpp"
#include "speech/stages/testing/StagesTestSupport.hpp"

#include "speech/config/WhisperError.hpp"

#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/SystemLog.hpp"

#include <atomic>

#include <gtest/gtest.h>

namespace velonskrit {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using testing::arrayFeature;

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f16 = MLMultiArrayDataType::float16;

// Mel: 8 samples -> [1, 2, 1, 4], each value the sum of the samples. Encoder: -> [1, 6, 1, 3].
std::shared_ptr<platform::ml::MLModel> melModel(std::atomic<int>* runs = nullptr) {
    MLModelDescription d;
    d.inputs.push_back(arrayFeature("audio", {8}, f32));
    d.outputs.push_back(arrayFeature("melspectrogram_features", {1, 2, 1, 4}, f16));
    // The counter is held by pointer, so a caller that passes one must keep it alive as long as
    // the model may run.
    return std::make_shared<platform::ml::testing::ScriptedModel>(d, [runs](const auto& in, auto*) {
        if (runs != nullptr) ++*runs;
        const auto audio = in.featureValue("audio")->multiArrayValue();
        double sum = 0;
        for (int64_t i = 0; i < 8; ++i) sum += audio->valueAt(i);
        MLMultiArray mel({1, 2, 1, 4}, f16);
        // The shape [1, 2, 1, 4] has 1 * 2 * 1 * 4 = 8 elements, so this loop fills the whole
        // array.
        for (int64_t i = 0; i < 8; ++i) mel.setValueAt(i, sum);
        return MLDictionaryFeatureProvider({{"melspectrogram_features", MLFeatureValue(mel)}});
    });
}

std::shared_ptr<platform::ml::MLModel> encoderModel() {
    MLModelDescription d;
    d.inputs.push_back(arrayFeature("melspectrogram_features", {1, 2, 1, 4}, f16));
    d.outputs.push_back(arrayFeature("encoder_output_embeds", {1, 6, 1, 3}, f16));
    return std::make_shared<platform::ml::testing::ScriptedModel>(d, [](const auto& in, auto*) {
        const auto mel = in.featureValue("melspectrogram_features")->multiArrayValue();
        MLMultiArray out({1, 6, 1, 3}, f16);
        // Just element 0 is set, the one the test reads. Doubling it tells the encoder's output
        // apart from mel features passed through unchanged.
        out.setValueAt(0, mel->valueAt(0) * 2);
        return MLDictionaryFeatureProvider({{"encoder_output_embeds", MLFeatureValue(out)}});
    });
}

TEST(AudioEncoder, RunsMelThenEncoderAndReadsDimensions) {
    FeatureExtractor extractor;
    AudioEncoder encoder;
    // Without a model the sizes are absent rather than an error, so callers can ask before
    // loading.
    EXPECT_EQ(extractor.windowSamples(), std::nullopt);
    EXPECT_EQ(extractor.melCount(), std::nullopt);
    EXPECT_EQ(encoder.embedSize(), std::nullopt);
    EXPECT_EQ(encoder.sequenceLength(), std::nullopt);
    extractor.setModel(melModel());
    encoder.setModel(encoderModel());
    EXPECT_EQ(extractor.windowSamples(), 8);
    EXPECT_EQ(extractor.melCount(), 2);
    EXPECT_EQ(encoder.embedSize(), 6);
    EXPECT_EQ(encoder.sequenceLength(), 3);

    // Two of the eight samples are set, the first and the last, so a sum that missed either end
    // would show. The expected result relies on the rest being zero.
    MLMultiArray audio({8}, f32);
    audio.setValueAt(0, 1.5);
    audio.setValueAt(7, 0.5);
    const auto mel = extractor.logMelSpectrogram(std::any(audio));
    const auto embeddings = encoder.encodeFeatures(mel);
    ASSERT_TRUE(embeddings.has_value());
    // The samples add up to 1.5 + 0.5 = 2.0, which the encoder doubles to 4.0. Both values are
    // exact in float16, so an exact comparison works.
    EXPECT_EQ(std::any_cast<MLMultiArray>(embeddings).valueAt(0), 4.0);
}

// Neither stage has a model here, so the wrong-type cases would report modelsUnavailable if the
// stages checked the model before the input.
TEST(AudioEncoder, ReportsWrongInputsBeforeMissingModels) {
    const FeatureExtractor extractor;
    const AudioEncoder encoder;
    // The last case passes a bare MLMultiArray and so reaches the array overload directly; the
    // encoder's wrong-type case goes through the std::any overload.
    const struct {
        const char* name;
        std::function<void()> call;
        WhisperError::Kind kind;
        const char* text;
    } cases[] = {
        {"mel wrong type", [&] { (void)extractor.logMelSpectrogram(std::any(3)); },
         WhisperError::Kind::audioProcessingFailed, "FeatureExtractor input must be MLMultiArray"},
        {"mel no model", [&] { (void)extractor.logMelSpectrogram(std::any(MLMultiArray({8}, f32))); },
         WhisperError::Kind::modelsUnavailable, "Models are unavailable"},
        {"encoder wrong type", [&] { (void)encoder.encodeFeatures(std::any(1.0)); },
         WhisperError::Kind::audioProcessingFailed, "AudioEncoder input must be MLMultiArray"},
        {"encoder no model",
         [&] {
             (void)encoder.encodeFeatures(MLMultiArray({1, 2, 1, 4}, f16));
         },
         WhisperError::Kind::modelsUnavailable, "Models are unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached when the call returns normally. FAIL() leaves the test function, so the
            // remaining cases are then skipped.
            FAIL() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
}

// Both stages bracket their prediction with an interval that also ends when the model fails.
TEST(AudioEncoder, MarksEachPredictionWithASignpostInterval) {
    // The stages use these same signposters, so enabling them here makes the calls below write
    // marks. They are switched off again after the calls, so later tests do not inherit the
    // setting.
    featureExtractorSignposter().setEnabled(true);
    audioEncodingSignposter().setEnabled(true);
    FeatureExtractor extractor;
    AudioEncoder encoder;
    extractor.setModel(melModel());
    encoder.setModel(encoderModel());
    MLModelDescription failing;
    failing.inputs.push_back(arrayFeature("audio", {8}, f32));
    failing.outputs.push_back(arrayFeature("melspectrogram_features", {1, 2, 1, 4}, f16));
    FeatureExtractor brokenExtractor;
    // The model throws from inside the prediction, after the interval has begun, which is the path
    // where an end mark could go missing.
    brokenExtractor.setModel(std::make_shared<platform::ml::testing::ScriptedModel>(
        failing,
        [](const auto&, auto*) -> MLDictionaryFeatureProvider { throw std::runtime_error("boom"); }));

    // Created before the stage calls, because it has to be in place when their marks are written.
    platform::system::LogCapture capture;
    const auto mel = extractor.logMelSpectrogram(std::any(MLMultiArray({8}, f32)));
    (void)encoder.encodeFeatures(mel);
    // The runtime error leaves the stage unchanged in passing, and unwinding ends the interval on
    // the way out.
    EXPECT_ANY_THROW((void)brokenExtractor.logMelSpectrogram(std::any(MLMultiArray({8}, f32))));
    featureExtractorSignposter().setEnabled(false);
    audioEncodingSignposter().setEnabled(false);

    std::vector<std::string> marks;
    for (const auto& line : capture.messages()) {
        // rfind with position 0 matches only at the start of the line. Cutting at " id=" drops the
        // identifier: "begin EncodeAudio id=7" becomes "begin EncodeAudio", which can be compared
        // as fixed text.
        if (line.rfind("begin ", 0) == 0 || line.rfind("end ", 0) == 0)
            marks.push_back(line.substr(0, line.find(" id=")));
    }
    // The third pair comes from the failing extractor; its end mark shows that the interval closed
    // despite the error.
    EXPECT_EQ(marks, (std::vector<std::string>{"begin ExtractAudioFeatures", "end ExtractAudioFeatures",
                                               "begin EncodeAudio", "end EncodeAudio",
                                               "begin ExtractAudioFeatures", "end ExtractAudioFeatures"}));
}

// The input type is right and a model is set, so neither earlier check can throw and the error
// must come from the cancellation check. The run count of 0 shows that the model was not reached.
TEST(AudioEncoder, CancelledCallsRunNoPrediction) {
    std::atomic<int> runs = 0;
    FeatureExtractor extractor;
    extractor.setModel(melModel(&runs));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW((void)extractor.logMelSpectrogram(std::any(MLMultiArray({8}, f32)), stop.get_token()),
                 platform::system::CancellationError);
    EXPECT_EQ(runs.load(), 0);
}

TEST(AudioEncoder, PrewarmLoadsAndDropsTheModel) {
    const platform::ml::testing::TemporaryFolder folder;
    platform::ml::testing::ModelBuilder builder;
    // An identity model is enough, since no prediction runs here; the test needs a loadable file
    // whose "audio" input has 8 elements.
    builder.input({.name = "audio", .dataType = f32, .shape = {8}})
        .output({.name = "out", .dataType = f32, .shape = {8}})
        .statement("tensor<fp32, [8]> out = identity(x = audio)[name = " + builder.str("out") + "];");
    const auto location = builder.write(folder.path() / "MelSpectrogram.mlmodelc");
    FeatureExtractor extractor;
    // With true as the last argument the model does not stay loaded after the call; with false,
    // below, it does.
    extractor.loadModel(location, platform::ml::MLComputeUnits::cpuOnly, true);
    EXPECT_EQ(extractor.modelState(), quorincore::ModelState::unloaded);
    extractor.loadModel(location, platform::ml::MLComputeUnits::cpuOnly, false);
    EXPECT_EQ(extractor.modelState(), quorincore::ModelState::loaded);
    // The size now comes from the description of the model read from disk, not from a scripted
    // one.
    EXPECT_EQ(extractor.windowSamples(), 8);
    EXPECT_ANY_THROW(extractor.loadModel(folder.path() / "Missing.mlmodelc",
                                         platform::ml::MLComputeUnits::cpuOnly, false));
    EXPECT_EQ(extractor.modelState(), quorincore::ModelState::loaded); // a failed load keeps the model
    extractor.unloadModel();
    EXPECT_EQ(extractor.modelState(), quorincore::ModelState::unloaded);
}

} // namespace
} // namespace velonskrit
