// Entry points of single transcriptions and language detection of the pipeline object.

#include "speech/pipeline/Velonskrit.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/stages/TokenSampler.hpp"

#include "platform/dsp/Half.hpp"
#include "platform/system/Cancellation.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

namespace velonskrit {

using quorincore::Logging;
using quorincore::ModelState;

namespace {

using Clock = std::chrono::steady_clock;

// Every entry is dereferenced without a check, so the list must hold no null pointers. The count
// goes out at info level and the index headings at debug level, so an info log shows the total
// without the headings.
void logResults(const std::vector<std::shared_ptr<TranscriptionResult>>& results) {
    Logging::info({"Total Transcription Results:", static_cast<int64_t>(results.size())});
    for (size_t i = 0; i < results.size(); ++i) {
        Logging::debug("[Result " + std::to_string(i) + "]");
        results[i]->logSegments();
    }
}

} // namespace

// The constant stands in while the feature extractor reports no size, as it does before its model
// is loaded. That lets transcribe compare lengths before runTranscribeTask has loaded anything.
int64_t Velonskrit::windowSamples() const {
    return featureExtractor()->windowSamples().value_or(Constants::defaultWindowSamples);
}

// Chooses between one task over the whole input and the chunked path. A missing decodeOptions
// means no chunking, so the dereference passed to transcribeChunked is reached only when options
// exist.
std::vector<std::shared_ptr<TranscriptionResult>>
Velonskrit::transcribe(const std::vector<float>& audioArray,
                       const std::optional<DecodingOptions>& decodeOptions, TranscriptionCallback callback,
                       SegmentDiscoveryCallback segmentCallback, std::stop_token stop) {
    const int64_t window = windowSamples();
    const bool chunkAtSilences = decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad;
    // Both conditions are needed: audio of exactly one window still runs as a single task, and
    // longer audio does too unless the strategy is vad. std::ssize keeps the comparison between
    // signed values.
    if (std::ssize(audioArray) > window && chunkAtSilences) {
        return transcribeChunked(audioArray, *decodeOptions, callback, stop);
    }
    // A callback given by the caller takes precedence; the pipeline's own one is used only when
    // the argument is empty.
    if (!segmentCallback) segmentCallback = segmentDiscoveryCallback();
    auto results =
        runTranscribeTask(audioArray, decodeOptions, std::move(callback), std::move(segmentCallback), stop);
    if (decodeOptions && decodeOptions->verbose) logResults(results);
    return results;
}

// The empty segment callback makes transcribe fall back to the pipeline's own. An empty result
// list becomes a null pointer, so callers have to check for it.
std::shared_ptr<TranscriptionResult>
Velonskrit::transcribeSingle(const std::vector<float>& audioArray,
                             const std::optional<DecodingOptions>& decodeOptions,
                             TranscriptionCallback callback, std::stop_token stop) {
    auto results = transcribe(audioArray, decodeOptions, std::move(callback), {}, std::move(stop));
    return results.empty() ? nullptr : results.front();
}

// Loads the file, then hands the samples to the overload above. The state callback sees
// convertingAudio, transcribing and finished on success. A load error ends the sequence after
// convertingAudio, while an error during transcription still reports finished before it is passed
// on.
std::vector<std::shared_ptr<TranscriptionResult>>
Velonskrit::transcribe(const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions,
                       TranscriptionCallback callback, std::stop_token stop) {
    if (const auto stateCallback = transcriptionStateCallback())
        stateCallback(TranscriptionState::convertingAudio);

    const auto start = Clock::now();
    std::vector<float> samples;
    std::exception_ptr loadError;
    try {
        samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig().channelMode, 0.0,
                                                        std::nullopt);
    } catch (...) {
        // Kept until the loading time is recorded, then rethrown.
        loadError = std::current_exception();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    {
        // The lock covers just the assignment, so neither the loading nor a state callback runs
        // under it here. The value has to be stored before the transcription starts, because
        // runTranscribeTask passes the current timings to the task it builds.
        std::scoped_lock lock(mutex_);
        currentTimings_.audioLoading = seconds;
    }
    Logging::debug({"Audio loading and convert time:", seconds});
    Logging::logMemoryUsage("Audio Loading and Convert");
    // Comes after the timing is stored and logged, and before the transcribing state, so a failed
    // load is timed but never reported as a running transcription.
    if (loadError) std::rethrow_exception(loadError);

    if (const auto stateCallback = transcriptionStateCallback())
        stateCallback(TranscriptionState::transcribing);
    std::vector<std::shared_ptr<TranscriptionResult>> results;
    // Catches everything, cancellation included, so that an observer that saw transcribing also
    // sees finished. The bare throw keeps the original exception type.
    try {
        results = transcribe(samples, decodeOptions, std::move(callback), {}, std::move(stop));
    } catch (...) {
        if (const auto stateCallback = transcriptionStateCallback())
            stateCallback(TranscriptionState::finished);
        throw;
    }
    if (const auto stateCallback = transcriptionStateCallback()) stateCallback(TranscriptionState::finished);
    return results;
}

std::shared_ptr<TranscriptionResult>
Velonskrit::transcribeSingle(const std::string& audioPath,
                             const std::optional<DecodingOptions>& decodeOptions,
                             TranscriptionCallback callback, std::stop_token stop) {
    auto results = transcribe(audioPath, decodeOptions, std::move(callback), std::move(stop));
    return results.empty() ? nullptr : results.front();
}

// Builds the task from the stages it is given. Inside the body, names such as featureExtractor and
// textDecoder mean the parameters, which hide the accessors of the same name.
std::unique_ptr<TranscribeTask> Velonskrit::setupTranscribeTask(
    const TranscriptionTimings& currentTimings, std::shared_ptr<Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<WhisperTokenizer> tokenizer) {
    return std::make_unique<TranscribeTask>(
        currentTimings, std::move(progress), std::move(audioProcessor), std::move(audioEncoder),
        std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer));
}

// Runs one task over the whole input and returns a list with exactly one result, or throws. The
// order matters: models and tokenizer first, then the cancellation check, then the progress link,
// then the run.
std::vector<std::shared_ptr<TranscriptionResult>> Velonskrit::runTranscribeTask(
    const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
    TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback, std::stop_token stop) {
    // Has to come before the tokenizer is read, since loading an unloaded pipeline is also what
    // supplies its tokenizer.
    ensureModelsLoaded(stop);
    auto currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");

    // Swaps in a new object instead of resetting the old one, so whoever still holds the earlier
    // progress keeps it unchanged and must ask the pipeline again for the current one.
    const auto startOver = [this] {
        std::scoped_lock lock(mutex_);
        progress_ = std::make_shared<PipelineProgress>();
    };
    if (stop.stop_requested()) {
        startOver();
        throw platform::system::CancellationError();
    }

    auto child = std::make_shared<Progress>();
    {
        const auto overall = progress();
        // The total must cover the one unit the child takes. A new progress with total 0 becomes
        // 1, while a total already set to 4 stays 4 and this run fills one of its four units.
        overall->setTotalUnitCount(std::max<int64_t>(1, overall->totalUnitCount()));
        overall->addChild(child, 1);
    }

    // The child is shared between the overall progress and the task, so what the task reports on
    // it counts towards the pipeline's progress.
    auto task =
        setupTranscribeTask(currentTimings(), child, audioProcessor(), audioEncoder(), featureExtractor(),
                            segmentSeeker(), textDecoder(), std::move(currentTokenizer));
    task->setSegmentDiscoveryCallback(std::move(segmentCallback));

    std::shared_ptr<TranscriptionResult> result;
    try {
        result = task->run(audioArray, decodeOptions, std::move(callback), stop);
    } catch (const platform::system::CancellationError&) {
        startOver();
        throw;
    }
    if (decodeOptions && decodeOptions->verbose) result->logTimings();

    {
        std::scoped_lock lock(mutex_);
        // Tested and replaced under one lock, so no other holder of the lock can swap the object
        // in between. If the total is larger than this run's unit, the progress stays in place
        // until the remaining units are done.
        if (progress_->isFinished()) progress_ = std::make_shared<PipelineProgress>();
    }
    return {std::move(result)};
}

// Detects the language from one window taken at the start of the audio: samples become a mel
// spectrogram, then encoder output, then a decoder result. Each stage returns an optional, and an
// empty one becomes a transcriptionFailed error that names the stage.
LanguageDetectionResult Velonskrit::detectLangauge(const std::vector<float>& audioArray,
                                                   std::stop_token stop) {
    ensureModelsLoaded(stop);
    const auto decoder = textDecoder();
    // Asked after loading and before any audio work, so an English-only model fails without
    // running the feature extractor or the encoder.
    if (!decoder->isModelMultilingual()) {
        throw WhisperError(WhisperError::Kind::decodingFailed,
                           "Language detection not supported for this model");
    }
    const auto currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");

    DecodingOptions options;
    options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    // The prompt holds just the start token, because in Whisper's token order the language token
    // comes directly after it.
    const auto inputs =
        decoder->prepareDecoderInputs({currentTokenizer->specialTokens().startOfTranscriptToken});

    const auto window = audioProcessor()->padOrTrim(audioArray, 0, windowSamples());
    if (!window.has_value())
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Audio samples are nil");
    const auto mel = featureExtractor()->logMelSpectrogram(window, stop);
    if (!mel.has_value()) throw WhisperError(WhisperError::Kind::transcriptionFailed, "Mel output is nil");
    const auto encoded = audioEncoder()->encodeFeatures(mel, stop);
    if (!encoded.has_value())
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Encoder output is nil");

    GreedyTokenSampler sampler(platform::dsp::Half(0.0f), currentTokenizer->specialTokens().endToken,
                               options);
    DecodingResult result;
    // Handlers are tried in order, so cancellation is listed first and reaches the caller
    // unchanged instead of being turned into decodingFailed.
    try {
        result = decoder->detectLanguage(encoded, *inputs, sampler, options, platform::dsp::Half(0.0f), stop);
    } catch (const platform::system::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The decoder's own reason is replaced by the package's message on purpose.
        throw WhisperError(WhisperError::Kind::decodingFailed, "Language detection failed");
    }
    return {result.language, result.languageProbs};
}

// Checks the path first so that a missing file is reported with its name, then loads the audio and
// delegates to detectLangauge. No transcription state is reported on this route.
LanguageDetectionResult Velonskrit::detectLanguage(const std::string& audioPath, std::stop_token stop) {
    if (!std::filesystem::exists(audioPath)) {
        throw WhisperError(WhisperError::Kind::loadAudioFailed, "Resource path does not exist " + audioPath);
    }
    // An upper bound is passed here, whereas transcribe on a path passes std::nullopt. Detection
    // uses a single window, so the rest of a long file is not needed.
    auto buffer = AudioProcessor::loadAudio(audioPath, AudioInputConfig::ChannelMode::sumChannels(), 0.0,
                                            30.0, std::nullopt);
    const auto samples = AudioProcessor::convertBufferToArray(buffer, 1024);
    return detectLangauge(samples, std::move(stop));
}

} // namespace velonskrit
