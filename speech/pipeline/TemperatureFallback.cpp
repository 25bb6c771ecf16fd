/*
 * Decodes one audio window, trying again along a list of temperatures until a result asks for no
 * fallback or the list runs out. Each attempt builds its own sampler and its own copy of the
 * options, while the decoder inputs in the run state are shared and must be reset between
 * attempts. Language detection, where it applies, comes before the text decoding and rewrites the
 * prompt in those inputs. Times and counts from every attempt add to the task's timings.
 */
#include "speech/pipeline/TranscribeTask.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/pipeline/PipelineUtilities.hpp"
#include "speech/stages/TokenSampler.hpp"

#include "platform/system/Dates.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velonskrit {

using platform::dsp::Half;
using quorincore::Logging;

namespace {

double now() {
    return platform::system::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
}

} // namespace

std::vector<Half> temperatureSchedule(const DecodingOptions& options) {
    // The options are narrowed to half precision first, so every later step starts from the
    // rounded values.
    const auto start = static_cast<Half>(options.temperature);
    const auto step = static_cast<Half>(options.temperatureIncrementOnFallback);
    std::vector<Half> schedule;
    // A negative count would give no attempt at all; one attempt at the start temperature is the least.
    const int64_t count = std::max<int64_t>(options.temperatureFallbackCount, 0);
    // The bound is inclusive: the first entry is the start temperature itself, and a fallback
    // count of 2 gives three entries. With start 0 and step 0.2 they are 0, 0.2 and 0.4 to half
    // precision. Multiplying by i keeps rounding errors from building up from entry to entry.
    for (int64_t i = 0; i <= count; ++i) {
        // Each product and sum is rounded to half precision, as half arithmetic does.
        const auto product = static_cast<Half>(static_cast<float>(static_cast<Half>(static_cast<float>(i))) *
                                               static_cast<float>(step));
        schedule.push_back(static_cast<Half>(static_cast<float>(start) + static_cast<float>(product)));
    }
    return schedule;
}

// Finds the shortest decimal that reads back as the same half. The half nearest 0.2 is about
// 0.19995, yet "0.2" already converts back to it, so the loop stops at one digit. NaN equals
// nothing, so it runs through all nine digit counts and still prints as nan.
std::string halfText(Half value) {
    const auto number = static_cast<float>(value);
    char text[64];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(number));
        if (static_cast<Half>(std::strtof(text, nullptr)) == value) break;
    }
    std::string result = text;
    // Whole numbers get a ".0", so 1 prints as "1.0". The letters spot exponents, inf and nan,
    // which must stay as they are.
    if (result.find_first_of(".eni") == std::string::npos) result += ".0";
    return result;
}

// Returns the first result that needs no fallback, or else that of the last attempt, even if it
// still asks for one. Needs decoder inputs already prepared in `run`, and leaves them holding the
// accepted attempt's state for the caller to reset.
DecodingResult TranscribeTask::decodeWithTemperatureFallback(const AudioEncoderOutputType& embeddings,
                                                             const DecodingOptions& options,
                                                             const DecodingCallback& callback, RunState& run,
                                                             std::stop_token stop) {
    ScopedSignpostInterval interval("Decode", transcribeTaskSignposter());

    const auto schedule = temperatureSchedule(options);
    std::string scheduleText = "[";
    for (size_t i = 0; i < schedule.size(); ++i) scheduleText += (i > 0 ? ", " : "") + halfText(schedule[i]);
    Logging::debug("Decoding with temperatures " + scheduleText + "]");

    std::optional<DecodingResult> result;
    for (size_t i = 0; i < schedule.size(); ++i) {
        const Half temperature = schedule[i];
        Logging::info("Decoding Temperature: " + halfText(temperature));
        const double attemptStart = now();
        GreedyTokenSampler sampler(temperature, tokenizer_->specialTokens().endToken, options);
        DecodingOptions attemptOptions = options;

        // Tests the caller's options, which a detected language never reaches, so detection runs
        // again for each attempt.
        if (textDecoder_->isModelMultilingual() && !options.language && options.detectLanguage) {
            std::optional<DecodingResult> languageResult;
            try {
                languageResult = textDecoder_->detectLanguage(embeddings, *run.decoderInputs, sampler,
                                                              options, temperature, stop);
            } catch (const platform::system::CancellationError&) {
                // Caught ahead of the general handler, which could otherwise log a stop request as
                // a failed detection and carry on decoding.
                throw;
            } catch (const std::exception& error) {
                // Decoding goes on without a language: the decoder then uses its default.
                Logging::debug(std::string("Language detection failed: ") + error.what());
            }
            attemptOptions.language =
                languageResult ? std::optional<std::string>(languageResult->language) : std::nullopt;
            // A failed detection clears the language here; the decoding result below then fills it
            // in.
            run.runLanguage = attemptOptions.language;
            // The prompt was first filled before the language was known, so it is written again
            // with the detected one.
            if (options.usePrefillPrompt)
                textDecoder_->prefillDecoderInputs(*run.decoderInputs, attemptOptions, stop);
            Logging::debug("Prefill prompt updated to: " +
                           detail::promptText(*tokenizer_, run.decoderInputs->initialPrompt()));
            if (languageResult && languageResult->timings) {
                timings_.decodingPredictions += languageResult->timings->decodingPredictions;
                timings_.decodingSampling += languageResult->timings->decodingSampling;
            }
        }

        result =
            textDecoder_->decodeText(embeddings, *run.decoderInputs, sampler, attemptOptions, callback, stop);
        if (!run.runLanguage) run.runLanguage = result->language;
        if (const auto& t = result->timings) {
            // The earliest first token of the run is kept, while the other figures are sums over
            // attempts.
            timings_.firstTokenTime = std::min(timings_.firstTokenTime, t->firstTokenTime);
            timings_.decodingPredictions += t->decodingPredictions;
            timings_.decodingFiltering += t->decodingFiltering;
            timings_.decodingSampling += t->decodingSampling;
            timings_.decodingKvCaching += t->decodingKvCaching;
            timings_.decodingNonPrediction += t->decodingNonPrediction;
            timings_.totalDecodingLoops += t->totalDecodingLoops;
            timings_.totalKVUpdateRuns += t->totalKVUpdateRuns;
        }
        if (!(result->fallback && result->fallback->needsFallback)) break;
        // Counts the whole refused attempt, language detection included, as attemptStart is taken
        // before both.
        timings_.decodingFallback += now() - attemptStart;
        timings_.totalDecodingFallbacks = static_cast<double>(i);
        publishWindowId();
        // The refused attempt's tokens must not stay visible to the next one, so the inputs go
        // back to the prefilled prompt. After the last temperature this happens as well, though no
        // attempt follows.
        run.decoderInputs->reset(run.prefilledCacheSize, run.maxTokenContext);
        Logging::info("Fallback #" + std::to_string(i + 1) + " (" + result->fallback->fallbackReason + ")");
    }
    // The schedule has at least one entry, so this guards against a result missing for any other
    // reason.
    if (!result) throw WhisperError(WhisperError::Kind::decodingFailed, "Decoding failed");
    return std::move(*result);
}

} // namespace velonskrit
