// Language detection, temperature fallback and cancellation of the pipeline object, with the
// tiny fixture's text decoder wrapped in a scripted model where the fixture alone cannot show them.

#include "speech/pipeline/Velonskrit.hpp"
#include "speech/pipeline/testing/VelonskritTestSupport.hpp"

#include "speech/config/WhisperError.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Cancellation.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

using namespace velonskrit::testing;
using sorabeni::tools::kStartOfTranscriptToken;

// Runs the pipeline object on synthetic tones with the tiny fixture model and checks the language
// it reports, how often it decodes again and how a stop ends a run. Where the fixture alone would
// not reach a path, the decoder's model is wrapped so that a callback sees the token fed at a step
// and can edit the logits, throw or request a stop. A wrapper goes in after construction, because
// it replaces the model that construction loaded. Table cases build a fresh pipeline each, so one
// case's edit cannot reach the next.
constexpr int64_t kHelloToken = sorabeni::tools::kFixtureTranscriptTokens[0];
constexpr int64_t kPeriodToken = sorabeni::tools::kFixtureTranscriptTokens[2];

TEST(VelonskritLanguage, DetectsTheLanguageTheDecoderFavours) {
    const struct {
        const char* name;
        LogitsEdit edit;
        const char* language;
    } cases[] = {
        {"the fixture as it is", {}, "en"},
        {"Japanese favoured after the start of transcript",
         [](int64_t token, const platform::ml::MLMultiArray& logits) {
             // The edit applies just to the step fed with start of transcript, whose logits rank
             // the languages. A logit of 60 has to outweigh the others so far that the
             // log-probability lands within 0.001 of 0, as expected below.
             if (token == kStartOfTranscriptToken) logits.setValueAt(sorabeni::tools::kJapaneseToken, 60.0);
         },
         "ja"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Velonskrit pipeline(localConfig(tinyModelFolder(), true));
        // An empty edit tests false, so the first case runs the fixture's own model without a
        // wrapper.
        if (c.edit) scriptDecoder(pipeline, c.edit);
        const auto detected = pipeline.detectLangauge(tone(80'000));
        EXPECT_EQ(detected.language, c.language);
        // Fatal on purpose: at() on the next line would throw for a missing key.
        ASSERT_TRUE(detected.langProbs.contains(c.language));
        // The decoder reports log-probabilities: 0 is certainty.
        EXPECT_NEAR(detected.langProbs.at(c.language), 0.0f, 1e-3f);
    }
}

TEST(VelonskritLanguage, DetectsFromTheStartOfAFile) {
    const platform::testing::TemporaryFolder folder("sorabeni-velonskrit-lang");
    const auto path = folder.path() / "tone.wav";
    writeWav(path, tone(40 * kSpeechSampleRate), kSpeechSampleRate, 1); // longer than the 30 s that are read

    Velonskrit pipeline(localConfig(tinyModelFolder(), true));
    EXPECT_EQ(pipeline.detectLanguage(path.string()).language, "en");

    const auto missing = (folder.path() / "absent.wav").string();
    // The call is caught by hand because both the kind and the exact message are checked, and
    // EXPECT_THROW looks at the type alone.
    try {
        (void)pipeline.detectLanguage(missing);
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::loadAudioFailed);
        EXPECT_EQ(std::string(error.what()), "Resource path does not exist " + missing);
    }
}

TEST(VelonskritLanguage, FailuresAreExact) {
    using Setup = void (*)(Velonskrit&);
    const struct {
        const char* name;
        Setup setup;
        WhisperError::Kind kind;
        const char* message;
    } cases[] = {
        {"English-only model", [](Velonskrit& p) { p.textDecoder()->setIsModelMultilingual(false); },
         WhisperError::Kind::decodingFailed, "Language detection not supported for this model"},
        {"English-only model without tokenizer",
         [](Velonskrit& p) {
             // Two causes at once fix the order of the checks: the multilingual flag is tested
             // before the tokenizer, so the error is decodingFailed and not tokenizerUnavailable.
             p.textDecoder()->setIsModelMultilingual(false);
             p.setTokenizer(nullptr);
         },
         WhisperError::Kind::decodingFailed, "Language detection not supported for this model"},
        {"no tokenizer", [](Velonskrit& p) { p.setTokenizer(nullptr); },
         WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable"},
        {"the decoder fails",
         [](Velonskrit& p) {
             // A foreign exception from the model must come out as a WhisperError with the fixed
             // message; the scripted text must not appear in what().
             scriptDecoder(p, [](int64_t, const platform::ml::MLMultiArray&) {
                 throw std::runtime_error("scripted failure");
             });
         },
         WhisperError::Kind::decodingFailed, "Language detection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Velonskrit pipeline(localConfig(tinyModelFolder(), true));
        // The setup has to follow construction, since loading the tokenizer sets both the
        // multilingual flag and the tokenizer that these cases override.
        c.setup(pipeline);
        try {
            (void)pipeline.detectLangauge(tone(kSpeechSampleRate));
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(VelonskritFallback, RepetitiveTextIsDecodedAgainAtHigherTemperatures) {
    // After "." the scripted decoder starts " Hello world." again, so the window fills with one
    // phrase repeated: far above the compression ratio threshold.
    const LogitsEdit repeat = [](int64_t token, const platform::ml::MLMultiArray& logits) {
        // The phrase is three tokens long, so feeding its last one and forcing its first closes a
        // loop that no end token breaks before the sample length.
        if (token == kPeriodToken) logits.setValueAt(kHelloToken, 60.0);
    };
    // A short window and three attempts (0.0, 0.5, 1.0) keep the decoding quick.
    const DecodingOptions shortWindow{
        .temperatureIncrementOnFallback = 0.5f, .temperatureFallbackCount = 2, .sampleLength = 40};
    // Both thresholds are cleared so that neither can ask for another attempt. The same repetitive
    // text is then kept from the first attempt, at temperature 0.0.
    DecodingOptions noThresholds = shortWindow;
    noThresholds.compressionRatioThreshold = std::nullopt;
    noThresholds.logProbThreshold = std::nullopt;
    const struct {
        const char* name;
        LogitsEdit edit;
        DecodingOptions options;
        // Counts the repeated attempts, not all of them: three attempts make two fallbacks, and
        // the kept temperature is 0.0 + 2 * 0.5 = 1.0.
        double fallbacks;
        float temperature;
    } cases[] = {
        {"the fixture passes at once", {}, shortWindow, 0, 0.0f},
        // Every attempt fails; the last one is kept.
        {"repetition falls back to the end", repeat, shortWindow, 2, 1.0f},
        {"absent thresholds disable the rules", repeat, noThresholds, 0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Velonskrit pipeline(localConfig(tinyModelFolder(), true));
        if (c.edit) scriptDecoder(pipeline, c.edit);
        const auto results = pipeline.transcribe(tone(80'000), c.options);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]->timings().totalDecodingFallbacks, c.fallbacks);
        const auto segments = results[0]->segments();
        ASSERT_FALSE(segments.empty());
        EXPECT_FLOAT_EQ(segments[0].temperature, c.temperature);
        // rfind with start 0 is a prefix test. Equality would fail for the repetitive cases, whose
        // text goes on after the first phrase.
        EXPECT_EQ(results[0]->text().rfind(kTranscriptText, 0), 0u) << results[0]->text();
    }
}

TEST(VelonskritFallback, EveryAttemptSeesOnlyThePositionsItDecoded) {
    // An attempt that runs to the sample length opens the position after its last token as it
    // stops. The next attempt must neither see that position nor write its keys there as well:
    // at every step exactly the positions up to the step's own are visible, and only that one is
    // written.
    Velonskrit pipeline(localConfig(tinyModelFolder(), true));
    // The decoder is reached through its stage interface, so a cast is needed to get at the model
    // it holds; null would mean a stage without one.
    auto* holder = dynamic_cast<WhisperMLModel*>(pipeline.textDecoder().get());
    ASSERT_NE(holder, nullptr);
    // This shared pointer keeps the real model alive once setModel has replaced it in the holder,
    // and the lambda captures its own copy.
    const auto real = holder->model();
    ASSERT_NE(real, nullptr);
    std::mutex mutex;
    int64_t steps = 0;
    std::vector<std::string> wrong; // guarded by mutex, as the two above
    holder->setModel(std::make_shared<platform::ml::testing::ScriptedModel>(
        real->modelDescription(),
        [&, real](const platform::ml::MLFeatureProvider& input, platform::ml::MLState*) {
            const auto array = [&input](const char* name) {
                return *input.featureValue(name)->multiArrayValue();
            };
            // The cache length is the index of the position this step fills, starting at 0 for a
            // new attempt.
            const auto position = static_cast<int64_t>(array("cache_length").valueAt(0));
            const auto update = array("kv_cache_update_mask");
            const auto padding = array("decoder_key_padding_mask");
            {
                const std::scoped_lock lock(mutex);
                for (int64_t i = 0; i < update.count(); ++i) {
                    // The two masks have opposite senses: nonzero in the update mask marks a
                    // written position, while zero in the padding mask marks a visible one. At
                    // position 3, only 3 may be written and 0 to 3 must be visible.
                    const bool written = update.valueAt(i) != 0;
                    const bool visible = padding.valueAt(i) == 0;
                    if (written != (i == position) || visible != (i <= position)) {
                        // Mismatches are collected rather than asserted here, so the run continues
                        // and the end of the test can report how many there were and where the
                        // first one was.
                        wrong.push_back("step " + std::to_string(steps) + " at " + std::to_string(position) +
                                        ": position " + std::to_string(i));
                    }
                }
                ++steps;
            }
            // The lock is released before the real prediction; it covers just the counters and the
            // list.
            auto output = real->prediction(input);
            // " Hello world." again after every ".": no attempt ends before the sample length.
            if (static_cast<int64_t>(array("input_ids").valueAt(0)) == kPeriodToken)
                output.featureValue("logits")->multiArrayValue()->setValueAt(kHelloToken, 60.0);
            return output;
        }));
    const auto results =
        pipeline.transcribe(tone(80'000), DecodingOptions{.temperatureIncrementOnFallback = 0.5f,
                                                          .temperatureFallbackCount = 1,
                                                          .sampleLength = 40});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->timings().totalDecodingFallbacks, 1);
    const std::scoped_lock lock(mutex);
    // One attempt is capped at 40 tokens, so more than 60 steps show that the second attempt ran
    // well into its window and had its masks checked.
    EXPECT_GT(steps, 60);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong mask positions, first: " << wrong.front();
}

TEST(VelonskritCancellation, AStopDuringDecodingEndsTheRunWithCancellation) {
    Velonskrit pipeline(localConfig(tinyModelFolder(), true));
    std::stop_source stop;
    // The request arrives from inside the decoder, once the first text token has been fed.
    scriptDecoder(pipeline, [&stop](int64_t token, const platform::ml::MLMultiArray&) {
        // The token comes round after decoding is under way, so the stop is noticed between steps
        // and not before the run begins. Repeated requests have no further effect.
        if (token == kHelloToken) stop.request_stop();
    });
    const auto before = pipeline.progress();
    EXPECT_THROW((void)pipeline.transcribe(tone(80'000), std::nullopt, {}, {}, stop.get_token()),
                 platform::system::CancellationError);
    // A changed progress value shows that the run had begun its work before the exception ended
    // it.
    EXPECT_NE(pipeline.progress(), before);
}

} // namespace
} // namespace velonskrit
