#pragma once

// Live microphone audio to a continuously revised transcript. Capture fills the processor's
// buffer; a loop re-transcribes everything captured since the last confirmed segment, skips
// stretches without voice, stops a decode early when its text degenerates, and splits each
// result into confirmed segments (settled) and unconfirmed ones (the newest, revised next pass).
//
//   AudioStreamTranscriber transcriber(encoder, extractor, seeker, decoder, tokenizer, processor,
//                                      DecodingOptions{.language = "ja"}, {},
//                                      [](const auto& before, const auto& after) { show(after); });
//   std::jthread loop([&] { transcriber.startStreamTranscription(); });   // blocks until stopped
//   ...
//   transcriber.stopStreamTranscription();
//
// Thread-safety: every operation may be called from any thread; they act on the state one at a
// time. The state-change callback runs on the transcriber's own notification thread, once per
// change of the state and in the order of the changes; it may call stopStreamTranscription() but
// must not call startStreamTranscription(), which blocks.

#include "speech/config/DecodingOptions.hpp"
#include "speech/config/TranscriptionResult.hpp"
#include "speech/pipeline/AudioProcessor.hpp"
#include "speech/stages/AudioEncoder.hpp"
#include "speech/stages/SegmentSeeker.hpp"
#include "speech/stages/TextDecoder.hpp"
#include "speech/stages/WhisperTokenizer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace velonskrit {

// How eagerly the stream confirms text, gates on voice and stops degenerate decodes.
struct AudioStreamTranscriberConfig {
    // How many of the newest segments of a pass stay unconfirmed.
    int64_t requiredSegmentsForConfirmation = 2;
    // Relative energy (0 ... 1 above the noise floor) above which a captured buffer counts as voice.
    float silenceThreshold = 0.3f;
    // How many of the newest tokens the early stop's compression check examines.
    int64_t compressionCheckWindow = 60;
    // Whether new audio must contain voice before it is transcribed.
    bool useVAD = true;

    // Throws WhisperError initializationError naming the field: a negative
    // requiredSegmentsForConfirmation, or a compressionCheckWindow below 1.
    void validate() const;
    bool operator==(const AudioStreamTranscriberConfig&) const = default;
};

class AudioStreamTranscriber {
public:
    struct State {
        bool isRecording = false;
        int64_t currentFallbacks = 0; // decoding fallbacks counted in the pass in progress
        int64_t lastBufferSize = 0;   // samples in the processor's buffer when the last pass began
        float lastConfirmedSegmentEndSeconds = 0;
        std::vector<float> bufferEnergy{}; // the processor's relative energies, one per buffer
        // The text of the pass in progress, or "Waiting for speech..." while idle.
        std::string currentText{};
        std::vector<TranscriptionSegment> confirmedSegments{};
        std::vector<TranscriptionSegment> unconfirmedSegments{};
        // Texts of the pass in progress that a shorter text replaced without a fallback between.
        std::vector<std::string> unconfirmedText{};
        bool operator==(const State&) const = default;
    };

    using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

    // The transcriber shares the components and the processor with its caller; it builds one
    // transcribe task from them. Throws WhisperError initializationError for an invalid config.
    AudioStreamTranscriber(std::shared_ptr<AudioEncoding> audioEncoder,
                           std::shared_ptr<FeatureExtracting> featureExtractor,
                           std::shared_ptr<SegmentSeeking> segmentSeeker,
                           std::shared_ptr<TextDecoding> textDecoder,
                           std::shared_ptr<WhisperTokenizer> tokenizer,
                           std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
                           AudioStreamTranscriberConfig config = {},
                           StateChangeCallback stateChangeCallback = {});
    // Capture callbacks and decoding reports that arrive later are dropped. Must not run while
    // startStreamTranscription() does.
    ~AudioStreamTranscriber();
    AudioStreamTranscriber(const AudioStreamTranscriber&) = delete;
    AudioStreamTranscriber& operator=(const AudioStreamTranscriber&) = delete;
    AudioStreamTranscriber(AudioStreamTranscriber&&) = delete;
    AudioStreamTranscriber& operator=(AudioStreamTranscriber&&) = delete;

    // Captures the default input and transcribes it until stopStreamTranscription(), on the
    // calling thread. Returns at once when already recording. A capture start failure is thrown
    // (recording is then off again); an error of a pass, or a stop request on `stop`, ends the
    // loop with an error log and a normal return. On return every state change has been reported.
    void startStreamTranscription(std::stop_token stop = {});

    // Stops capture; a pass in progress finishes, then the loop ends. On return the change of
    // isRecording has been reported.
    void stopStreamTranscription();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_; // shared weakly with capture and decoding callbacks
};

} // namespace velonskrit
