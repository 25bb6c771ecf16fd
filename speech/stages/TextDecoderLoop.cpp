// The decoding loop of one window and language detection.

#include "speech/stages/TextDecoder.hpp"

#include "speech/config/Constants.hpp"
#include "speech/config/TextUtilities.hpp"
#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/core/Utilities.hpp"

#include "platform/system/Dates.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <numeric>

namespace velonskrit {

using platform::ml::MLMultiArray;
using quorincore::Logging;

namespace {

// The longest token sequence of a window (the model's context minus the start token).
constexpr int64_t kMaxTokenContext = 223;

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a change of the system time during decoding can't make
// a duration negative.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall-clock time, unlike secondsSince: firstTokenTime is a point in time rather than a duration,
// so the steady clock can't supply it.
double absoluteTimeNow() {
    return platform::system::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
}

// Running sums of one window's decoding, in seconds apart from the two counts. The spans overlap:
// nonPrediction runs from the start of filtering to the end of the step, so it already holds
// filtering, sampling, caching and the progress report. Adding all the fields together would count
// time twice.
struct LoopTotals {
    double predictions = 0, filtering = 0, sampling = 0, kvCaching = 0, nonPrediction = 0, loop = 0;
    double loops = 0, kvUpdates = 0;

    // Builds a fresh snapshot each time, so the loop can attach the sums so far to a progress
    // report and go on adding. The caller passes firstTokenTime because it isn't a sum.
    [[nodiscard]] TranscriptionTimings timings(double firstTokenTime) const {
        TranscriptionTimings t;
        t.firstTokenTime = firstTokenTime;
        t.decodingLoop = loop;
        t.decodingPredictions = predictions;
        t.decodingFiltering = filtering;
        t.decodingSampling = sampling;
        t.decodingKvCaching = kvCaching;
        t.decodingNonPrediction = nonPrediction;
        t.totalDecodingLoops = loops;
        t.totalKVUpdateRuns = kvUpdates;
        return t;
    }
};

// "2026-01-02 03:04:05 +0000"
std::string dateDescription(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    // gmtime_r fills the caller's struct, where gmtime would share one static buffer between
    // threads. It yields UTC, which is why the format can spell out +0000 as fixed text.
    gmtime_r(&seconds, &utc);
    // The formatted text takes 25 characters and its terminator, so 40 bytes leave room.
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

float mean(std::span<const float> values) {
    // An empty list would divide by zero and give NaN, so it counts as 0.
    if (values.empty()) return 0.0f;
    return std::accumulate(values.begin(), values.end(), 0.0f) / static_cast<float>(values.size());
}

// Keeps the order and drops every id from specialTokenBegin upwards, so what remains is only what
// was spoken.
std::vector<int64_t> textTokens(std::span<const int64_t> tokens, int64_t specialTokenBegin) {
    std::vector<int64_t> text;
    for (const int64_t token : tokens) {
        if (token < specialTokenBegin) text.push_back(token);
    }
    return text;
}

const MLMultiArray& encoderArray(const AudioEncoderOutputType& encoderOutput) {
    // The pointer form of any_cast returns null on another type instead of throwing
    // std::bad_any_cast, which lets the caller see a WhisperError. The returned reference points
    // into encoderOutput and is valid only as long as that object is.
    const auto* array = std::any_cast<MLMultiArray>(&encoderOutput);
    if (array == nullptr)
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Input must be MLMultiArray");
    return *array;
}

// Row r of the alignment weights belongs to the token at position r of the decoded sequence, and
// the result's tokens begin at `firstRow` (after any previous text): its rows must begin there too,
// or every word would be timed by the weights of a token before it. A view, not a copy: the
// result's cache shares the inputs' arrays as the key and value caches do.
MLMultiArray alignmentRowsFrom(const MLMultiArray& weights, int64_t firstRow) {
    if (firstRow <= 0 || weights.shape().size() != 2 || firstRow >= weights.shape()[0]) return weights;
    // storageOffset counts elements, so it is scaled by the element size to move a byte pointer.
    // The strides stay those of the full array because only the starting row changes: with 32 rows
    // and firstRow 3, the view has 29 rows and its row 0 is row 3 of the source.
    auto* first = static_cast<std::byte*>(weights.dataPointer()) +
                  weights.storageOffset({firstRow, 0}) * platform::ml::elementSize(weights.dataType());
    // The deleter frees nothing. Its captured copy of the array keeps the storage alive for as
    // long as the view exists.
    return MLMultiArray(first, {weights.shape()[0] - firstRow, weights.shape()[1]}, weights.dataType(),
                        weights.strides(), [keep = weights](void*) {});
}

// Callers take back() of both lists and pair them by index, which is undefined on empty lists and
// wrong on lists of different length. Call this before reading a sampler's result.
void requireSamplerResult(const SamplingResult& result) {
    if (result.tokens.empty() || result.tokens.size() != result.logProbs.size()) {
        throw WhisperError(WhisperError::Kind::decodingFailed,
                           "Sampler returned token and log-probability lists that do not match");
    }
}

} // namespace

// Feeds one token per step at position t, first forcing the prompt and then feeding back what was
// sampled. Each step predicts, filters the logits, samples, and only then writes the caches and
// masks the next step reads. The loop ends on a completed sample, a too unlikely first token, a
// full context, the step limit or the early stop flag. The sampler then closes the sequence, and
// the part from the start of transcript to the end token becomes the result.
DecodingResult TextDecoder::decodeText(const AudioEncoderOutputType& encoderOutput,
                                       DecodingInputsType& inputsType, TokenSampling& sampler,
                                       const DecodingOptions& options, const DecodingCallback& callback,
                                       std::stop_token stop) {
    const auto tokenizerHandle = tokenizer();
    if (!tokenizerHandle)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    // A reference into the handle, which is held until the function returns, so both words and
    // special stay valid throughout the decoding.
    const WhisperTokenizer& words = *tokenizerHandle;
    const SpecialTokens& special = words.specialTokens();

    // Read before the loop, because each step overwrites this array with its own position. Inputs
    // used for an earlier window must therefore be reset first, or their last step would be taken
    // for the number of prefilled positions.
    const auto prefilledIndex = static_cast<int64_t>(inputsType.cacheLength().valueAt(0));
    const std::vector<int64_t> initialPrompt = inputsType.initialPrompt();
    if (initialPrompt.empty()) {
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "The initial prompt is empty");
    }
    const int64_t promptLength = std::ssize(initialPrompt);
    auto* inputs = dynamic_cast<DecodingInputs*>(&inputsType);
    // Positions t and t + 1 are written into the cache and masks: bound both by their length.
    int64_t cacheLength = kMaxTokenContext + 1;
    if (inputs != nullptr && inputs->kvCacheUpdateMask().count() > 0)
        cacheLength = inputs->kvCacheUpdateMask().count();
    // Caps the length of the token sequence, while stepLimit caps the position. With a cache of 8,
    // both are 7 when sampleLength allows it: the last step is t = 6, and its t + 1 = 7 is the
    // last valid index.
    const int64_t maxTokens = std::min(kMaxTokenContext, cacheLength - 1);
    const int64_t stepLimit = std::min({options.sampleLength, kMaxTokenContext, cacheLength - 1});

    std::vector<int64_t> currentTokens = initialPrompt;
    // Forced prompt tokens get log-probability 0, so this list stays parallel to currentTokens.
    // Those zeros also count in every mean taken from it.
    std::vector<float> logProbs(initialPrompt.size(), 0.0f);
    int64_t currentToken = initialPrompt.back();
    const auto filters = createLogitsFilters(options, prefilledIndex, promptLength, words);

    Logging::debug(
        {"Running main loop for a maximum of ", stepLimit, " iterations, starting at index ", prefilledIndex},
        "");
    const platform::system::Uuid windowId = platform::system::Uuid::random();
    // The flag must exist under this window's id before the first report, since the loop reads it
    // after each step and removes it at the end.
    earlyStopActor_->set(false, windowId);

    // The step whose prediction is the first token kept: the steps before it force the prompt,
    // and what the model would have said there is thrown away.
    const int64_t firstSampledStep = std::max(prefilledIndex, promptLength - 1);
    LoopTotals totals;
    bool alignmentWritten = false;
    bool firstTokenTooLow = false;
    double firstTokenTime = TranscriptionTimings::notYet;

    for (int64_t t = std::max<int64_t>(prefilledIndex, 0); t < stepLimit; ++t) {
        const auto stepStart = Clock::now();
        if (t < promptLength) {
            const int64_t promptToken = initialPrompt[static_cast<size_t>(t)];
            // At the prompt's last position the model's own timestamp replaces the prompt's,
            // provided both are timestamps. If the prompt ends in <|0.00|> and the step before
            // predicted <|0.10|>, then <|0.10|> is fed and stored. When decoding starts at this
            // very position, currentToken is still the prompt's last token and nothing changes.
            const bool keepModelTimestamp = t == promptLength - 1 && promptToken >= special.timeTokenBegin &&
                                            currentToken >= special.timeTokenBegin;
            if (keepModelTimestamp) {
                currentTokens.back() = currentToken;
            } else {
                currentToken = promptToken;
            }
            // Checked first so that the token is decoded to text only when the message will be
            // logged.
            if (Logging::shared().logLevel() == Logging::LogLevel::debug) {
                const std::vector<int64_t> one{currentToken};
                Logging::debug(
                    {keepModelTimestamp ? "Skipping prompt tokenIndex: " : "Forcing prompt tokenIndex: ", t,
                     ", token: ", currentToken, ", text: ", words.decode(one)},
                    "");
            }
        }
        // The check sits inside the loop, so inputs of another type are reported only when a step
        // runs. With a step limit of 0 the function goes on and returns a result without a cache.
        if (inputs == nullptr) {
            throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed,
                               "DecodingInputsType must be DecodingInputs");
        }
        inputs->inputIds().setValueAt(0, static_cast<double>(currentToken));
        inputs->cacheLength().setValueAt(0, static_cast<double>(t));
        // Covers the first four positions only, prefilledIndex to prefilledIndex + 3.
        if (t <= prefilledIndex + 3) debugCaches(*inputs, t, prefilledIndex);

        const auto predictionStart = Clock::now();
        const MLMultiArray& encoder = encoderArray(encoderOutput);
        const auto output = predictLogits({inputs->inputIds(), inputs->cacheLength(), inputs->keyCache(),
                                           inputs->valueCache(), inputs->kvCacheUpdateMask(), encoder,
                                           inputs->decoderKeyPaddingMask()},
                                          stop);
        if (!output.logits)
            throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits");
        totals.predictions += secondsSince(predictionStart);

        const auto filteringStart = Clock::now();
        // The filters change the logits in place and run in list order, each seeing what the one
        // before left. The sampler below reads the same array, so the return value isn't needed.
        for (const auto& filter : filters) (void)filter->filterLogits(*output.logits, currentTokens);
        totals.filtering += secondsSince(filteringStart);

        const auto samplingStart = Clock::now();
        const SamplingResult sampled = sampler.update(currentTokens, *output.logits, logProbs);
        requireSamplerResult(sampled);
        const int64_t nextToken = sampled.tokens.back();
        const float nextLogProb = sampled.logProbs.back();
        if (Logging::shared().logLevel() == Logging::LogLevel::debug) {
            const std::vector<int64_t> one{nextToken};
            Logging::debug(
                {"Predicted next tokenIndex: ", t + 1, ", token: ", nextToken, ", text: ", words.decode(one)},
                "");
        }
        totals.sampling += secondsSince(samplingStart);

        // Can be true at one step only, and that step breaks out at once. No later step can set it
        // back to false before the fallback is decided.
        firstTokenTooLow = t == firstSampledStep && options.firstTokenLogProbThreshold &&
                           nextLogProb < *options.firstTokenLogProbThreshold;
        // Leaves before the token is appended and before the caches are written. A window that
        // ends here therefore counts one more loop than cache updates, for example 7 and 6.
        if (firstTokenTooLow || sampled.completed || std::ssize(currentTokens) >= maxTokens) {
            totals.nonPrediction += secondsSince(filteringStart);
            totals.loop += secondsSince(stepStart);
            totals.loops += 1;
            break;
        }
        // Earlier steps only fill the cache for the forced prompt. With a prompt of 4 tokens, step
        // 3 is the first whose prediction is kept, as token 4.
        if (t >= promptLength - 1) {
            currentTokens.push_back(nextToken);
            logProbs.push_back(nextLogProb);
        }

        const auto cachingStart = Clock::now();
        if (!output.cache || !output.cache->keyCache || !output.cache->valueCache) {
            throw WhisperError(WhisperError::Kind::decodingFailed,
                               "Decoder output lacks key_cache_updates or value_cache_updates");
        }
        // The cache column for t, the masks and the alignment row must all be written before the
        // next prediction, which reads them at position t + 1.
        updateKVCache(inputs->keyCache(), *output.cache->keyCache, inputs->valueCache(),
                      *output.cache->valueCache, t);
        // Opens position t + 1 in the padding mask and moves the single 1 of the update mask from
        // t to t + 1. The step limit keeps t + 1 inside both arrays.
        inputs->decoderKeyPaddingMask().setValueAt(t + 1, 0);
        inputs->kvCacheUpdateMask().setValueAt(t, 0);
        inputs->kvCacheUpdateMask().setValueAt(t + 1, 1);
        if (output.cache->alignmentWeights) {
            updateAlignmentWeights(inputs->alignmentWeights(), *output.cache->alignmentWeights, t);
            alignmentWritten = true;
        }
        totals.kvCaching += secondsSince(cachingStart);
        totals.kvUpdates += 1;

        if (callback) {
            // Only the text shown leaves out the special tokens. The tokens, the mean and the
            // compression ratio of the report still cover the whole sequence, prompt included.
            const std::vector<int64_t> shown = options.skipSpecialTokens
                                                   ? textTokens(currentTokens, special.specialTokenBegin)
                                                   : currentTokens;
            TranscriptionProgress progress{.timings = totals.timings(firstTokenTime),
                                           .text = words.decode(shown),
                                           .tokens = currentTokens,
                                           .temperature = std::nullopt,
                                           .avgLogprob = mean(logProbs),
                                           .compressionRatio = TextUtilities::compressionRatio(currentTokens),
                                           .windowId = 0};
            // The last argument is true while the prompt is still being forced, which marks
            // reports made before any token has been kept.
            reportProgress(callback, std::move(progress), windowId, t < promptLength - 1);
        }
        totals.nonPrediction += secondsSince(filteringStart);
        totals.loop += secondsSince(stepStart);

        // Set after the report, so the first report still carries notYet. It also stays notYet
        // when the window ends in this very step.
        if (t == prefilledIndex) {
            firstTokenTime = absoluteTimeNow();
            Logging::debug({"Found first token at: ", dateDescription(std::chrono::system_clock::now())}, "");
        }
        // Read after the token and its cache entries are stored, so a stop keeps the token of the
        // current step.
        const bool shouldStop = earlyStopActor_->get(windowId);
        totals.loops += 1;
        if (shouldStop) break;
        currentToken = nextToken;
    }

    // A missing flag is only logged, as the decoded tokens don't depend on it.
    if (!earlyStopActor_->remove(windowId)) {
        Logging::error({"Early stop flag not found for window: ", windowId.uuidString()}, "");
    }
    // The loop may have ended without an end token, by a limit or a stop, so the sampler has to
    // add one here. The check below holds it to that, since the slices need a valid end position.
    const SamplingResult finalized = sampler.finalize(currentTokens, logProbs);
    const auto& finalTokens = finalized.tokens;
    const auto endPosition = std::find(finalTokens.begin(), finalTokens.end(), special.endToken);
    if (finalTokens.size() != finalized.logProbs.size() || endPosition == finalTokens.end()) {
        throw WhisperError(WhisperError::Kind::decodingFailed,
                           "Sampler did not end the tokens with the end token");
    }
    const auto startPosition =
        std::find(finalTokens.begin(), finalTokens.end(), special.startOfTranscriptToken);
    // If there is no start of transcript, the search returns end(), which lies behind endPosition,
    // and the result begins at 0. With previous text such as [previous, a, b, start of transcript,
    // ...] it begins at 3 and that text is left out.
    const size_t start =
        startPosition < endPosition ? static_cast<size_t>(startPosition - finalTokens.begin()) : 0;
    const size_t end = static_cast<size_t>(endPosition - finalTokens.begin());
    const std::vector<int64_t> kept(finalTokens.begin() + static_cast<ptrdiff_t>(start),
                                    finalTokens.begin() + static_cast<ptrdiff_t>(end) + 1);
    const std::vector<float> keptLogProbs(finalized.logProbs.begin() + static_cast<ptrdiff_t>(start),
                                          finalized.logProbs.begin() + static_cast<ptrdiff_t>(end) + 1);
    std::optional<DecodingCache> cache;
    if (inputs != nullptr) {
        std::optional<MLMultiArray> alignment;
        // Rows are handed on only if some step wrote them, so a model without alignment output
        // gives no weights rather than an array of untouched ones.
        if (alignmentWritten)
            alignment = alignmentRowsFrom(inputs->alignmentWeights(), static_cast<int64_t>(start));
        cache = DecodingCache{inputs->keyCache(), inputs->valueCache(), std::move(alignment)};
    }

    DecodingResult result;
    result.tokens = kept;
    result.avgLogProb = mean(keptLogProbs);
    for (size_t i = 0; i < kept.size(); ++i) result.tokenLogProbs.push_back({{kept[i], keptLogProbs[i]}});
    // Measured on text tokens alone, as the special tokens would otherwise influence the ratio the
    // fallback is judged by.
    result.compressionRatio = TextUtilities::compressionRatio(textTokens(kept, special.specialTokenBegin));
    result.temperature = options.temperature;
    if (const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler)) {
        // A greedy sampler's own temperature takes precedence over the option. Rounding removes
        // the error of a narrow float type: 0.2 in half precision is about 0.19995 and becomes 0.2
        // again.
        result.temperature = quorincore::roundToPlaces(static_cast<float>(greedy->temperature), 3);
    }
    if (options.language) {
        result.language = *options.language;
        result.languageProbs = {{*options.language, 0.0f}};
    } else {
        const auto& languages = words.allLanguageTokens();
        // Without a language option, the first language token kept decides. Being part of the
        // forced prompt, it usually carries log-probability 0.
        const auto found =
            std::find_if(kept.begin(), kept.end(), [&](int64_t t) { return languages.contains(t); });
        if (found != kept.end()) {
            const std::vector<int64_t> one{*found};
            result.language = trimmingSpecialTokenCharacters(words.decode(one));
            result.languageProbs = {
                {result.language, keptLogProbs[static_cast<size_t>(found - kept.begin())]}};
        } else {
            result.language = std::string(Constants::defaultLanguageCode);
            result.languageProbs = {{result.language, 0.0f}};
        }
    }
    result.text = words.decode(kept);
    Logging::debug({"Completed window: ", result.text}, "");
    result.noSpeechProb = 0;
    result.cache = std::move(cache);
    result.fallback =
        DecodingFallback::make(options, firstTokenTooLow, 0.0f, result.compressionRatio, result.avgLogProb);
    result.timings = totals.timings(firstTokenTime);
    return result;
}

// Runs a single prediction on the start of transcript token, with the logits filtered down to
// language tokens, and reads the language from the token sampled. Nothing is written back to the
// key and value caches. The options and the temperature are ignored: the sampler passed in already
// decides how to choose.
DecodingResult TextDecoder::detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                           DecodingInputsType& inputsType, TokenSampling& sampler,
                                           const DecodingOptions& /*options*/,
                                           platform::dsp::Half /*temperature*/, std::stop_token stop) {
    const auto tokenizerHandle = tokenizer();
    if (!tokenizerHandle)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    const WhisperTokenizer& words = *tokenizerHandle;
    const auto logitsDim = logitsSize();
    if (!logitsDim) {
        throw WhisperError(WhisperError::Kind::modelsUnavailable, "Failed to read logits size from model");
    }
    const std::vector<int64_t> tokens{words.specialTokens().startOfTranscriptToken};
    const std::vector<float> logProbs{0.0f};
    const auto filter = languageFilter(words, *logitsDim);
    inputsType.inputIds().setValueAt(0, static_cast<double>(tokens[0]));
    // Position 0 with a lone start token is also where decoding without a prefill starts, so the
    // same inputs can be used for it afterwards.
    inputsType.cacheLength().setValueAt(0, 0);

    const auto start = Clock::now();
    Logging::debug("Detecting language...");
    const MLMultiArray& encoder = encoderArray(encoderOutput);
    auto* inputs = dynamic_cast<DecodingInputs*>(&inputsType);
    if (inputs == nullptr) {
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed,
                           "DecodingInputsType must be DecodingInputs");
    }
    const auto output =
        predictLogits({inputs->inputIds(), inputs->cacheLength(), inputs->keyCache(), inputs->valueCache(),
                       inputs->kvCacheUpdateMask(), encoder, inputs->decoderKeyPaddingMask()},
                      stop);
    if (!output.logits) {
        Logging::error("Unable to decode logits");
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed,
                           "Unable to decode logits from the model output");
    }
    const double predictionTime = secondsSince(start);
    (void)filter->filterLogits(*output.logits, tokens);

    const auto samplingStart = Clock::now();
    const SamplingResult sampled = sampler.update(tokens, *output.logits, logProbs);
    requireSamplerResult(sampled);
    const double samplingTime = secondsSince(samplingStart);

    DecodingResult result;
    const auto& languages = words.allLanguageTokens();
    for (size_t i = 0; i < sampled.tokens.size(); ++i) {
        // The sampler may return the tokens it was given along with the new one. The start of
        // transcript isn't a language and must not appear among the probabilities.
        if (!languages.contains(sampled.tokens[i])) continue;
        const std::vector<int64_t> one{sampled.tokens[i]};
        result.languageProbs[trimmingSpecialTokenCharacters(words.decode(one))] = sampled.logProbs[i];
    }
    const std::vector<int64_t> chosen{sampled.tokens.back()};
    std::string language = trimmingSpecialTokenCharacters(words.decode(chosen));
    // Only the reported language falls back to the default. languageProbs keeps the name and
    // log-probability the model really chose.
    if (Constants::languageCodes().contains(language)) {
        Logging::debug({"Detected language: ", language}, "");
    } else {
        Logging::error({"Detected language ", language, " is not supported, defaulting to ", "en"}, "");
        language = std::string(Constants::defaultLanguageCode);
    }
    result.language = std::move(language);
    TranscriptionTimings timings;
    timings.decodingPredictions = predictionTime;
    timings.decodingSampling = samplingTime;
    result.timings = timings;
    return result;
}

} // namespace velonskrit
