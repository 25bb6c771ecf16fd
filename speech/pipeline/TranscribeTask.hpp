#pragma once

// Transcribes one buffer of 16,000 Hz mono samples of any length: window by window it pads the
// samples, computes mel features and embeddings, decodes with temperature fallback, turns the
// tokens into timed segments and finds the next window's start, then joins everything into one
// result. A task serves one run; the pipeline builds a fresh one for every transcription.
//
//   TranscribeTask task(timings, nullptr, processor, encoder, extractor, seeker, decoder, tokenizer);
//   auto result = task.run(samples, options, nullptr, stop);

#include "speech/config/DecodingOptions.hpp"
#include "speech/config/TranscriptionResult.hpp"
#include "speech/config/TranscriptionTimings.hpp"
#include "speech/pipeline/AudioProcessor.hpp"
#include "speech/stages/AudioEncoder.hpp"
#include "speech/stages/SegmentSeeker.hpp"
#include "speech/stages/TextDecoder.hpp"
#include "speech/stages/WhisperTokenizer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velonskrit {

// Unit counts of a running job; thread-safe.
class Progress {
public:
    [[nodiscard]] int64_t totalUnitCount() const noexcept { return total_.load(); }
    void setTotalUnitCount(int64_t units) noexcept { total_.store(units); }
    [[nodiscard]] int64_t completedUnitCount() const noexcept { return completed_.load(); }
    void setCompletedUnitCount(int64_t units) noexcept { completed_.store(units); }

private:
    std::atomic<int64_t> total_{0};
    std::atomic<int64_t> completed_{0};
};

using TranscriptionCallback = DecodingCallback;
using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

class TranscribeTask {
public:
    // A null progress or audio processor gets a new one.
    TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                   std::shared_ptr<AudioProcessing> audioProcessor,
                   std::shared_ptr<AudioEncoding> audioEncoder,
                   std::shared_ptr<FeatureExtracting> featureExtractor,
                   std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                   std::shared_ptr<WhisperTokenizer> tokenizer);
    virtual ~TranscribeTask() = default;
    TranscribeTask(const TranscribeTask&) = delete;
    TranscribeTask& operator=(const TranscribeTask&) = delete;

    [[nodiscard]] const std::shared_ptr<WhisperTokenizer>& tokenizer() const noexcept { return tokenizer_; }
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) { tokenizer_ = std::move(tokenizer); }
    [[nodiscard]] const SegmentDiscoveryCallback& segmentDiscoveryCallback() const noexcept {
        return segmentDiscoveryCallback_;
    }
    // Called once per window whose segments are kept (also with an empty list), on the run's thread.
    void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
        segmentDiscoveryCallback_ = std::move(callback);
    }
    [[nodiscard]] const std::shared_ptr<Progress>& progress() const noexcept { return progress_; }
    [[nodiscard]] const TranscriptionTimings& timings() const noexcept { return timings_; }

    // Throws WhisperError (transcriptionFailed "Audio samples are nil", "Mel output is nil",
    // "Encoder output is nil"; audioProcessingFailed "startIndex is outside the buffer size" for
    // a clip that starts outside the audio), CancellationError, and the stages' errors.
    [[nodiscard]] std::shared_ptr<TranscriptionResult>
    run(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
        TranscriptionCallback callback, std::stop_token stop = {});

    // Hooks for specialised tasks: change a window's input, or its segments.
    virtual void windowPreprocess(const AudioProcessorOutputType& window, int64_t seek, int64_t segmentSize);
    [[nodiscard]] virtual std::vector<TranscriptionSegment>
    windowPostProcess(int64_t seek, int64_t segmentSize, std::vector<TranscriptionSegment> originalSegments);
    // Text tokens decoded and trimmed of spaces and tabs; language "en" when none.
    [[nodiscard]] virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
        const std::vector<int64_t>& tokens, std::vector<TranscriptionSegment> segments,
        const std::optional<std::string>& language, const TranscriptionTimings& timings);

    // What a run carries from window to window.
    struct RunState {
        std::shared_ptr<DecodingInputsType> decoderInputs;
        int64_t prefilledCacheSize = 0;
        std::optional<std::string> runLanguage;
        int64_t maxTokenContext = 224;
    };

    // One window's decoding, retried at higher temperatures while the result asks for a fallback.
    // Throws WhisperError decodingFailed ("Decoding failed") when no attempt ran, and the
    // decoder's and prefill's errors.
    [[nodiscard]] DecodingResult decodeWithTemperatureFallback(const AudioEncoderOutputType& embeddings,
                                                               const DecodingOptions& options,
                                                               const DecodingCallback& callback,
                                                               RunState& run, std::stop_token stop);

private:
    void publishWindowId() noexcept;

    TranscriptionTimings timings_;
    std::shared_ptr<Progress> progress_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    SegmentDiscoveryCallback segmentDiscoveryCallback_;
    // The window number that progress reports carry; shared with decoding callbacks that may
    // still run on the decoder's thread after the task is gone.
    std::shared_ptr<std::atomic<int64_t>> windowId_ = std::make_shared<std::atomic<int64_t>>(0);
};

// The temperatures of the attempts, in half precision: T + i × increment for i = 0 ... count.
[[nodiscard]] std::vector<platform::dsp::Half> temperatureSchedule(const DecodingOptions& options);
namespace detail {
// The prompt's token texts as ["a", "b"], an empty text for an id without one.
[[nodiscard]] std::string promptText(const WhisperTokenizer& tokenizer, const std::vector<int64_t>& prompt);
} // namespace detail

// The shortest decimal text that reads back as the same half-precision value ("0.2", "1.0").
[[nodiscard]] std::string halfText(platform::dsp::Half value);

} // namespace velonskrit
