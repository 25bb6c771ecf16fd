/*
 * Runs a whole transcription: audio is cut into clips, and each clip into windows that pass
 * through padding, mel features, encoding, decoding with fallback and segment seeking. The seek
 * point found for one window decides where the next begins. Segments and their tokens gather
 * across windows and become the final text at the end. The decoder inputs are shared by the
 * windows, so they are rewound to the prefilled prompt after each one. Timings and progress are
 * updated along the way, and a published window id lets progress callbacks say which window they
 * belong to.
 */
#include "speech/pipeline/TranscribeTask.hpp"

#include "speech/config/Constants.hpp"
#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/pipeline/PipelineUtilities.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Dates.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

using quorincore::Logging;

namespace {

double now() {
    return platform::system::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
}

std::string fixed2(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string dateText() {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    // Broken down as UTC, which the fixed "+0000" in the format below relies on.
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

void checkCancellation(const std::stop_token& stop) {
    // Called before each costly stage of a window, so that a stop between stages takes effect
    // without waiting for the next stage to notice it.
    if (stop.stop_requested()) throw platform::system::CancellationError();
}

} // namespace

// An id without a token shows as an empty pair of quotes, so positions in the log still match
// those in the prompt.
std::string detail::promptText(const WhisperTokenizer& tokenizer, const std::vector<int64_t>& prompt) {
    std::string text = "[";
    for (size_t i = 0; i < prompt.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + tokenizer.convertIdToToken(prompt[i]).value_or("") + "\"";
    }
    return text + "]";
}

// A null progress or audio processor is replaced by a default one. The other collaborators are
// stored as given and must not be null, since run dereferences them without a check.
TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor,
                               std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker,
                               std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<WhisperTokenizer> tokenizer)
    : timings_(currentTimings), progress_(progress ? std::move(progress) : std::make_shared<Progress>()),
      audioEncoder_(std::move(audioEncoder)), featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)), textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)) {}

// Does nothing here; run calls it with the padded window, before the mel features are computed.
void TranscribeTask::windowPreprocess(const AudioProcessorOutputType&, int64_t, int64_t) {}

// Passes the segments through. What it returns is what the discovery callback, the token list and
// the final result see, so a segment removed here is gone from all three.
std::vector<TranscriptionSegment>
TranscribeTask::windowPostProcess(int64_t, int64_t, std::vector<TranscriptionSegment> originalSegments) {
    return originalSegments;
}

std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<int64_t>& tokens, std::vector<TranscriptionSegment> segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) {
    std::vector<int64_t> textTokens;
    // Ids from specialTokenBegin upward are left out, so the text comes from the ordinary tokens
    // alone.
    const int64_t specialBegin = tokenizer_->specialTokens().specialTokenBegin;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(textTokens),
                 [specialBegin](int64_t token) { return token < specialBegin; });
    std::string text = tokenizer_->decode(textTokens);
    const auto first = text.find_first_not_of(" \t");
    // The npos test matters: for blank text substr would be called past the end and throw. Only
    // spaces and tabs are trimmed, so line breaks at either end stay.
    text = first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    return std::make_shared<TranscriptionResult>(
        std::move(text), std::move(segments), language.value_or(std::string(Constants::defaultLanguageCode)),
        timings, std::nullopt);
}

// Called before each window's decoding and again after a refused attempt. The value goes through
// an atomic because callbacks read it while decoding is under way.
void TranscribeTask::publishWindowId() noexcept {
    windowId_->store(static_cast<int64_t>(timings_.totalDecodingWindows - timings_.totalDecodingFallbacks));
}

// Any stage that yields nothing throws, as does a stop request, and the segments gathered so far
// are then lost except where the discovery callback already received them. Stage times add to the
// timings given at construction.
std::shared_ptr<TranscriptionResult> TranscribeTask::run(const std::vector<float>& audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         TranscriptionCallback callback,
                                                         std::stop_token stop) {
    ScopedSignpostInterval interval("TranscribeAudio", transcribeTaskSignposter());
    // Keeps an earlier start if the given timings have one, so fullPipeline can cover work done
    // before this call.
    timings_.pipelineStart = std::min(timings_.pipelineStart, now());
    Logging::debug("Starting pipeline at: " + dateText());

    DecodingOptions options = decodeOptions.value_or(DecodingOptions{});
    // Overrides the caller's setting: verbosity follows the log level.
    options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    const int64_t sampleCount = std::ssize(audioArray);
    const double firstClip =
        decodeOptions && !decodeOptions->clipTimestamps.empty() ? decodeOptions->clipTimestamps.front() : 0.0;
    // Takes off just the first clip's start: 30 seconds of audio with a first clip time of 10
    // counts as 20. Gaps between later clips are not subtracted.
    timings_.inputAudioSeconds = static_cast<double>(sampleCount) / kSpeechSampleRate - firstClip;

    const auto& special = tokenizer_->specialTokens();
    RunState state;
    // A decoding that stops at the sample length has opened the position after its last token in
    // the masks: the rewind reaches it too, or the next decoding sees that position and writes
    // its keys there as well.
    const int64_t sampleLength = decodeOptions ? decodeOptions->sampleLength : Constants::maxTokenContext;
    // One more than the sample length, 225 for 224, except at the integer maximum, where adding
    // one would overflow.
    state.maxTokenContext =
        sampleLength < std::numeric_limits<int64_t>::max() ? sampleLength + 1 : sampleLength;
    double started = now();
    state.decoderInputs = textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    timings_.decodingInit = now() - started;
    Logging::debug({"Decoder init time:", timings_.decodingInit});

    started = now();
    if (options.usePrefillPrompt) textDecoder_->prefillDecoderInputs(*state.decoderInputs, options, stop);
    // Must be read after the prefill, as every later reset returns to this length. Read earlier,
    // it would make the resets drop the prompt's cached positions.
    state.prefilledCacheSize = static_cast<int64_t>(state.decoderInputs->cacheLength().valueAt(0));
    timings_.prefill = now() - started;
    Logging::debug({"Prefill time:", timings_.prefill});
    Logging::debug("Prefill prompt: " +
                   detail::promptText(*tokenizer_, state.decoderInputs->initialPrompt()));

    const auto clips = makeSeekClips(sampleCount, options.clipTimestamps);
    std::string clipText = "[";
    for (size_t i = 0; i < clips.size(); ++i) {
        clipText += (i > 0 ? ", (" : "(") + std::to_string(clips[i].start) + ", " +
                    std::to_string(clips[i].end) + ")";
    }
    Logging::debug("Decoding seek clips: " + clipText + "]");

    int64_t totalUnits = 0;
    // A clip whose end precedes its start counts as zero instead of lowering the total.
    for (const auto& clip : clips) totalUnits += std::max<int64_t>(clip.end - clip.start, 0);
    progress_->setTotalUnitCount(totalUnits);
    const double loopStart = now();
    std::vector<TranscriptionSegment> collectedSegments;
    std::vector<int64_t> collectedTokens;
    const int64_t windowSamples =
        featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
    // Held like any other time: a tail beyond the integer range would overflow the loop's bound.
    const int64_t clipTail = heldSamplePosition(
        static_cast<double>(options.windowClipTime * static_cast<float>(kSpeechSampleRate)));

    for (const auto& clip : clips) {
        // A start equal to the sample count is accepted and simply yields no window. NaN and
        // far-off times arrive here as plus or minus 2^53 and are refused. Each clip is checked
        // when its turn comes, so earlier clips have already been decoded by then.
        if (clip.start < 0 || clip.start > sampleCount) {
            throw WhisperError(WhisperError::Kind::audioProcessingFailed,
                               "startIndex is outside the buffer size");
        }
        // Windows never reach past the samples.
        const int64_t end = std::min(clip.end, sampleCount);
        int64_t seek = clip.start;
        // Read once per clip, because each window below sets an absolute count measured from the
        // clip's start.
        const int64_t clipProgressBase = progress_->completedUnitCount();
        // Leaves a short tail undecoded. With an end of 480,000 and a windowClipTime of 1 second,
        // seek must be below 464,000, so a remainder of one second or less is dropped.
        while (seek < end - clipTail) {
            // A negative windowClipTime keeps the loop going at the end of the samples, or past it
            // when the seek point overshot them: no window is left there.
            if (seek >= end) break;
            // The length of real audio in the window. With windows of 480,000 samples and 720,000
            // in all, a seek of 480,000 leaves 240,000.
            const int64_t segmentSize = std::min({windowSamples, sampleCount - seek, end - seek});
            const auto seekSeconds = static_cast<float>(seek) / kSpeechSampleRate;
            const auto endSeconds = static_cast<float>(seek + segmentSize) / kSpeechSampleRate;
            Logging::debug({"Decoding Seek:", seek, "(" + fixed2(seekSeconds) + "s)"});
            Logging::debug(
                {"Decoding Window Size:", segmentSize, "(" + fixed2(endSeconds - seekSeconds) + "s)"});

            double stepStart = now();
            // A view into the caller's array, not a copy. The start check and the bounds on
            // segmentSize keep it inside the samples.
            const std::span<const float> slice(audioArray.data() + seek, static_cast<size_t>(segmentSize));
            // Asks for the full window length even when the slice is shorter; segmentSize carries
            // the real length on to the seeking steps.
            const auto window = audioProcessor_->padOrTrim(slice, 0, windowSamples);
            if (!window.has_value()) {
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Audio samples are nil");
            }
            windowPreprocess(window, seek, segmentSize);
            timings_.audioProcessing += now() - stepStart;
            timings_.totalAudioProcessingRuns += 1;

            checkCancellation(stop);
            stepStart = now();
            const auto mel = featureExtractor_->logMelSpectrogram(window, stop);
            if (!mel.has_value())
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Mel output is nil");
            timings_.logmels += now() - stepStart;
            timings_.totalLogmelRuns += 1;

            checkCancellation(stop);
            stepStart = now();
            const auto embeddings = audioEncoder_->encodeFeatures(mel, stop);
            if (!embeddings.has_value()) {
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Encoder output is nil");
            }
            timings_.encoding += now() - stepStart;
            timings_.totalEncodingRuns += 1;
            Logging::info("Decoding " + fixed2(seekSeconds) + "s - " + fixed2(endSeconds) + "s");

            DecodingCallback decodingCallback;
            if (callback) {
                // Holds the window id weakly, so a report that arrives after the task is gone
                // returns no answer instead of reading freed memory. The id is loaded when the
                // report arrives, so it reflects any fallback since the decoding began.
                decodingCallback = [windowId = std::weak_ptr<std::atomic<int64_t>>(windowId_),
                                    callback](const TranscriptionProgress& report) -> std::optional<bool> {
                    const auto id = windowId.lock();
                    if (!id) return std::nullopt;
                    TranscriptionProgress copy = report;
                    copy.windowId = id->load();
                    return callback(copy);
                };
            }
            checkCancellation(stop);
            // Published before decoding starts, so that the first report already carries this
            // window's id.
            publishWindowId();
            const DecodingResult decodingResult =
                decodeWithTemperatureFallback(embeddings, options, decodingCallback, state, stop);

            const double windowingStart = now();
            const auto seekResult = segmentSeeker_->findSeekPointAndSegments(
                decodingResult, options, std::ssize(collectedSegments), seek, segmentSize, kSpeechSampleRate,
                special.timeTokenBegin, special.specialTokenBegin, *tokenizer_);
            // The seeker may not move the position backwards.
            int64_t nextSeek = std::max(seekResult.seek, seek);
            auto segments = seekResult.segments;

            // Without alignment weights the seeker's own segments and times stand.
            if (options.wordTimestamps && decodingResult.cache && decodingResult.cache->alignmentWeights) {
                const double alignStart = now();
                const auto timed = segmentSeeker_->addWordTimestamps(
                    segments.value_or(std::vector<TranscriptionSegment>{}),
                    *decodingResult.cache->alignmentWeights, *tokenizer_, seek, segmentSize,
                    Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations, seekSeconds,
                    options, timings_);
                timings_.decodingWordTimestamps += now() - alignStart;
                timings_.totalTimestampAlignmentRuns += 1;
                if (timed) {
                    std::vector<TranscriptionSegment> kept;
                    // Alignment can leave a segment with no duration or with its end before its
                    // start; such segments are dropped.
                    std::copy_if(timed->begin(), timed->end(), std::back_inserter(kept),
                                 [](const TranscriptionSegment& s) { return s.start < s.end; });
                    if (!kept.empty()) {
                        // The last aligned end can push the next window later but not earlier. An
                        // end of 27.5 seconds is sample 440,000, which replaces a seek point of
                        // 432,000.
                        nextSeek =
                            std::max(nextSeek, static_cast<int64_t>(kept.back().end * kSpeechSampleRate));
                    }
                    // If every segment was dropped this is an empty list, not an absent one, so
                    // the window still counts as decoded. An absent alignment result takes the
                    // skipping path below.
                    segments = std::move(kept);
                } else {
                    segments.reset();
                }
            }
            // Compared as an advance: a limit far beyond any audio would overflow added to the seek.
            if (options.maxWindowSeek && *options.maxWindowSeek < nextSeek - seek)
                nextSeek = seek + *options.maxWindowSeek;

            if (!segments) {
                // The skipped window's tokens must not stay visible to the next window's decoding.
                state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
            } else {
                auto kept = windowPostProcess(seek, segmentSize, std::move(*segments));
                if (options.verbose) {
                    Logging::debug("Segments for window:");
                    for (const auto& segment : kept) {
                        Logging::debug("[" + fixed2(segment.start) + " --> " + fixed2(segment.end) + "] " +
                                       segment.text);
                    }
                }
                // Runs before the segments are collected, on the same thread, so a slow callback
                // delays the next window and adds to the windowing time.
                if (segmentDiscoveryCallback_) segmentDiscoveryCallback_(kept);
                // The final text is built from these tokens, so they must be gathered from the
                // kept segments and in their order.
                for (const auto& segment : kept) {
                    collectedTokens.insert(collectedTokens.end(), segment.tokens.begin(),
                                           segment.tokens.end());
                }
                collectedSegments.insert(collectedSegments.end(), kept.begin(), kept.end());
                timings_.decodingWindowing += now() - windowingStart;
                // Raised for windows that gave segments, even an empty list, but not for skipped
                // ones. The next window id is derived from it.
                timings_.totalDecodingWindows += 1;
                state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
                // Held at the clip's end, as the seek point may overshoot it. In a clip from
                // 160,000 to 480,000 with a base of 0, a next seek of 400,000 reports 240,000.
                progress_->setCompletedUnitCount(clipProgressBase + std::min(end, nextSeek) - clip.start);
            }
            // A seek point that does not move would decode the same window for ever: the next
            // window starts after this one instead, so that the audio after it is still heard.
            seek = nextSeek > seek ? nextSeek : seek + segmentSize;
        }
    }
    // Undecoded tails and skipped windows can leave the count short, so it is brought up to the
    // total here.
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
    const double finished = now();
    timings_.decodingLoop = finished - loopStart;
    timings_.fullPipeline = finished - timings_.pipelineStart;
    // The timings are passed last, after the loop and pipeline totals above have been set, so the
    // result carries them.
    return finalizeTranscriptionResult(collectedTokens, std::move(collectedSegments), state.runLanguage,
                                       timings_);
}

} // namespace velonskrit
