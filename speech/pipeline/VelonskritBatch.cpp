// Batched transcription and transcription cut at silences, of the pipeline object.

#include "speech/pipeline/Velonskrit.hpp"

#include "speech/config/WhisperError.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/ThreadPool.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

using quorincore::Logging;

namespace {

// Wraps the error as an exception_ptr, the failure alternative of an outcome, so it travels in the
// returned vector and is not thrown.
ChunkTranscriptionOutcome failure(WhisperError error) {
    return std::make_exception_ptr(std::move(error));
}

// The largest worker count of the options; absent options and negative counts count as 0.
int64_t batchSize(const std::vector<std::optional<DecodingOptions>>& options) {
    int64_t size = 0;
    // The largest request wins for the whole list: {2, absent, 8, -3} gives 8, so one input can
    // raise the concurrency of all the others.
    for (const auto& option : options) {
        if (option) size = std::max(size, option->concurrentWorkerCount);
    }
    return size;
}

// A chunk's cancellation ends the whole transcription, as it ends a direct one: the chunks done
// before the stop are not the transcript. Chunks that failed otherwise are only left out.
void rethrowCancellation(const std::vector<ChunkTranscriptionOutcome>& outcomes) {
    for (const auto& outcome : outcomes) {
        const auto* error = std::get_if<std::exception_ptr>(&outcome);
        // A null pointer from get_if means that the outcome holds results, so there is nothing to
        // rethrow.
        if (error == nullptr) continue;
        try {
            // An exception_ptr does not show the type it holds; rethrowing it is the way to tell a
            // cancellation from other errors.
            std::rethrow_exception(*error);
        } catch (const platform::system::CancellationError&) {
            throw;
        } catch (...) {
            // Logged and dropped with its chunk when the results are re-timed.
        }
    }
}

} // namespace

// Runs one input of a batch, on a pool thread or the caller's. The index picks the input's
// samples, options and offset and also becomes the windowId of its progress reports. An error
// thrown by the transcription is returned as the outcome, so one bad input does not stop its
// neighbours.
ChunkTranscriptionOutcome
Velonskrit::transcribeBatchItem(const std::vector<std::vector<float>>& audioArrays,
                                const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                                const std::optional<std::vector<int64_t>>& seekOffsets,
                                const TranscriptionCallback& callback, int64_t index, std::stop_token stop) {
    const auto k = static_cast<size_t>(index);
    TranscriptionCallback progressCallback;
    if (callback) {
        // The caller's callback is captured by copy because reports may arrive after the batch has
        // returned. The report itself is const, so a copy gets the new windowId; the caller's
        // answer is passed back unchanged.
        progressCallback = [callback, index](const TranscriptionProgress& progress) {
            auto numbered = progress;
            numbered.windowId = index;
            return callback(numbered);
        };
    }
    SegmentDiscoveryCallback segmentCallback;
    if (seekOffsets) {
        // The offset is copied into the lambda, and the pipeline's callback is looked up anew at
        // each discovery. The segments come in as const, so a copy is shifted: a seek of 0 in a
        // chunk that starts at 16000 is reported as 16000.
        segmentCallback = [this,
                           offset = (*seekOffsets)[k]](const std::vector<TranscriptionSegment>& segments) {
            const auto discovered = segmentDiscoveryCallback();
            if (!discovered) return;
            auto shifted = segments;
            for (auto& segment : shifted) segment.seek += offset;
            discovered(shifted);
        };
    } else {
        segmentCallback = segmentDiscoveryCallback();
    }
    try {
        return transcribe(audioArrays[k], decodeOptionsArray[k], std::move(progressCallback),
                          std::move(segmentCallback), std::move(stop));
    } catch (...) {
        // The edge of one input: its error is its outcome.
        return std::current_exception();
    }
}

// Runs the inputs in consecutive batches and returns one outcome per input, in input order. The
// exception is a call with unbalanced lists, which yields a single failure however many inputs
// there are, so check the lengths before indexing the result by input.
std::vector<ChunkTranscriptionOutcome>
Velonskrit::transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                                  const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                                  const std::optional<std::vector<int64_t>>& seekOffsets,
                                  TranscriptionCallback callback, std::stop_token stop) {
    if (decodeOptionsArray.size() != audioArrays.size()) {
        return {failure(WhisperError(WhisperError::Kind::transcriptionFailed,
                                     "The number of audio arrays and decoding options must be balanced."))};
    }
    if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
        return {
            failure(WhisperError(WhisperError::Kind::transcriptionFailed,
                                 "The number of audio arrays and seek offset indexes must be balanced."))};
    }
    const int64_t count = std::ssize(audioArrays);
    // Leaving here keeps perBatch at 1 or more; with no inputs it would be 0 and the pool below
    // would be asked for -1 threads.
    if (count == 0) return {};
    const int64_t configured = batchSize(decodeOptionsArray);
    // With 5 inputs, a worker count of 2 gives batches of 2, 2 and 1, a count of 16 is cut to 5,
    // and 0 or less runs all 5 as one batch.
    const int64_t perBatch = configured > 0 ? std::min(configured, count) : count;

    // The caller's thread works too, so the pool needs one thread less than the batch.
    platform::system::ThreadPool pool(std::min(perBatch, platform::system::ThreadPool::defaultThreadCount()) -
                                      1);
    // An empty slot means that the input never ran, which the loop after each batch relies on.
    std::vector<std::optional<ChunkTranscriptionOutcome>> outcomes(static_cast<size_t>(count));
    for (int64_t first = 0; first < count; first += perBatch) {
        const int64_t size = std::min(perBatch, count - first);
        try {
            pool.parallelMap(
                size, size,
                [&](int64_t place, std::stop_token itemStop) {
                    // Each item writes only its own slot, so the vector needs no lock: in the
                    // batch that starts at 2, place 1 fills slot 3.
                    outcomes[static_cast<size_t>(first + place)] =
                        transcribeBatchItem(audioArrays, decodeOptionsArray, seekOffsets, callback,
                                            first + place, std::move(itemStop));
                },
                stop);
        } catch (const platform::system::CancellationError&) {
            // Inputs that never started are cancelled: they get that outcome below.
        }
        for (int64_t k = first; k < first + size; ++k) {
            auto& outcome = outcomes[static_cast<size_t>(k)];
            if (!outcome) outcome = std::make_exception_ptr(platform::system::CancellationError());
        }
    }

    std::vector<ChunkTranscriptionOutcome> results;
    results.reserve(outcomes.size());
    // The loop after each batch has filled every slot, so each optional holds a value here.
    for (auto& outcome : outcomes) results.push_back(std::move(*outcome));
    return results;
}

std::vector<ChunkTranscriptionOutcome>
Velonskrit::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                  const std::optional<DecodingOptions>& decodeOptions,
                                  TranscriptionCallback callback, std::stop_token stop) {
    // One copy of the options per input keeps the two lists balanced, so the length check cannot
    // fail on this path.
    const std::vector<std::optional<DecodingOptions>> options(audioArrays.size(), decodeOptions);
    return transcribeWithOptions(audioArrays, options, std::nullopt, std::move(callback), std::move(stop));
}

std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
Velonskrit::transcribe(const std::vector<std::vector<float>>& audioArrays,
                       const std::optional<DecodingOptions>& decodeOptions, TranscriptionCallback callback,
                       std::stop_token stop) {
    // An input that failed becomes nullopt in its place, and its error is dropped; use
    // transcribeWithResults to keep the error.
    return collectOptionalResults(
        transcribeWithResults(audioArrays, decodeOptions, std::move(callback), std::move(stop)));
}

// Loads the files, transcribes those that could be read, and merges load errors and transcripts
// back into path order. The state callback is told of converting, transcribing and finished, in
// that order; finished is also sent when some files failed.
std::vector<ChunkTranscriptionOutcome>
Velonskrit::transcribeWithResults(const std::vector<std::string>& audioPaths,
                                  const std::optional<DecodingOptions>& decodeOptions,
                                  TranscriptionCallback callback, std::stop_token stop) {
    if (const auto stateCallback = transcriptionStateCallback())
        stateCallback(TranscriptionState::convertingAudio);

    const auto start = std::chrono::steady_clock::now();
    const auto loads = AudioProcessor::loadAudio(audioPaths, audioInputConfig().channelMode);
    std::vector<std::vector<float>> loaded;
    for (const auto& load : loads) {
        // Only readable files go on, so positions in this list no longer match the paths once a
        // load has failed.
        if (const auto* samples = std::get_if<std::vector<float>>(&load)) loaded.push_back(*samples);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        // The lock covers just the write to the shared timings and is released before the state
        // callback runs.
        std::scoped_lock lock(mutex_);
        currentTimings_.audioLoading = seconds;
    }
    Logging::debug({"Total Audio Loading and Converting Time:", seconds});

    if (const auto stateCallback = transcriptionStateCallback())
        stateCallback(TranscriptionState::transcribing);
    auto transcribed = transcribeWithResults(loaded, decodeOptions, std::move(callback), std::move(stop));

    std::vector<ChunkTranscriptionOutcome> results;
    results.reserve(loads.size());
    size_t next = 0;
    // Second walk over the loads, with next advancing only on readable files. For loads of good,
    // bad, good, the transcribed list has two entries, and the results are transcribed[0], the
    // load error, transcribed[1].
    for (const auto& load : loads) {
        if (const auto* error = std::get_if<std::exception_ptr>(&load)) {
            results.emplace_back(*error);
        } else {
            results.push_back(std::move(transcribed[next++]));
        }
    }
    if (const auto stateCallback = transcriptionStateCallback()) stateCallback(TranscriptionState::finished);
    return results;
}

std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>>
Velonskrit::transcribe(const std::vector<std::string>& audioPaths,
                       const std::optional<DecodingOptions>& decodeOptions, TranscriptionCallback callback,
                       std::stop_token stop) {
    return collectOptionalResults(
        transcribeWithResults(audioPaths, decodeOptions, std::move(callback), std::move(stop)));
}

// Cuts the audio with the voice activity detector, runs the chunks as a batch and shifts the
// results back to the time of the whole audio. A chunk that fails is left out, so there may be
// fewer results than chunks, while a cancelled chunk makes the whole call throw.
std::vector<std::shared_ptr<TranscriptionResult>>
Velonskrit::transcribeChunked(const std::vector<float>& audioArray, const DecodingOptions& options,
                              const TranscriptionCallback& callback, const std::stop_token& stop) {
    std::shared_ptr<const VoiceActivityDetector> detector = voiceActivityDetector();
    if (!detector) detector = std::make_shared<EnergyVAD>(kSpeechSampleRate, 1'600, 0, 0.02f);
    VADAudioChunker chunker(kSpeechSampleRate, std::move(detector));
    auto chunks = chunker.chunkAll(audioArray, windowSamples(), options);
    Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");

    const auto overall = progress();
    // The total is only ever raised: with 2 chunks a total of 1 becomes 2, and a total of 5 stays.
    overall->setTotalUnitCount(std::max(overall->totalUnitCount(), static_cast<int64_t>(chunks.size())));

    DecodingOptions chunkOptions = options;
    // The clip times refer to the whole audio and the chunker has already received them with the
    // original options. Kept here, they would be applied again from the start of each chunk.
    chunkOptions.clipTimestamps.clear();
    std::vector<std::vector<float>> samples;
    std::vector<int64_t> offsets;
    samples.reserve(chunks.size());
    offsets.reserve(chunks.size());
    for (auto& chunk : chunks) {
        // The samples are moved, not copied. The chunks stay in use for re-timing below, but their
        // audio is gone by then.
        samples.push_back(std::move(chunk.audioSamples));
        offsets.push_back(chunk.seekOffsetIndex);
    }
    const std::vector<std::optional<DecodingOptions>> optionsArray(samples.size(), chunkOptions);
    const auto outcomes = transcribeWithOptions(samples, optionsArray, offsets, callback, stop);
    // This has to come before the re-timing, which would drop a cancelled chunk like any other
    // failure and return a partial transcript.
    rethrowCancellation(outcomes);

    auto results = AudioChunking::updateSeekOffsetsForResults(outcomes, chunks);
    if (options.verbose) {
        Logging::info({"Total Transcription Results:", static_cast<int64_t>(results.size())});
        for (size_t i = 0; i < results.size(); ++i) {
            Logging::debug("[Result " + std::to_string(i) + "]");
            results[i]->logSegments();
        }
    }
    return results;
}

} // namespace velonskrit
