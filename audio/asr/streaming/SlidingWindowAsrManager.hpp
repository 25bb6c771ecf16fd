#pragma once

// The sliding-window recognizer: turns a live stream of audio buffers into a running transcript
// with the batch transducer recognizer. The stream is cut into overlapping windows (a centre of
// new audio with left and right context), each decoded with a decoder state carried from window
// to window; tokens that repeat what was already recognised are dropped, and every window
// publishes one update whose text is confirmed or volatile.
//
// Threads stand in for the asynchronous parts: streamAudio() only queues a buffer; the
// recognition thread started by startStreaming() converts, cuts and decodes; finish() waits for
// it. Every operation may be called from any thread. While a window decodes, the recognizer's
// lock is released, so reset(), cancel() and reads of the transcripts go on meanwhile; a reset
// bumps a generation so that the window's late result is dropped instead of landing in the
// fresh state.

#include "audio/asr/common/TdtDecoderState.hpp"
#include "audio/asr/common/TdtHypothesis.hpp"
#include "audio/asr/ctc/ContextBiasingConstants.hpp"
#include "audio/asr/ctc/CtcKeywordSpotter.hpp"
#include "audio/asr/ctc/CtcModels.hpp"
#include "audio/asr/ctc/CustomVocabulary.hpp"
#include "audio/asr/ctc/VocabularyRescorer.hpp"
#include "audio/asr/streaming/SlidingWindowAsrConfig.hpp"
#include "audio/asr/streaming/SlidingWindowSchedule.hpp"
#include "audio/asr/streaming/SlidingWindowTranscript.hpp"
#include "audio/asr/tdt/AsrManager.hpp"
#include "audio/asr/tdt/AsrModels.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/audio/AudioSampleSource.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/system/Channel.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvandeli {

class SlidingWindowAsrManager {
public:
    using UpdateStream = platform::system::Channel<SlidingWindowTranscriptionUpdate>;
    // Decodes one padded window: samples, audio length, the working decoder state (updated in
    // place) and the last-window flag. By default the batch recognizer's chunk inference.
    using WindowDecoder =
        std::function<TdtHypothesis(std::span<const float> samples, int64_t audioLength,
                                    TdtDecoderState& state, bool isLastWindow, std::stop_token stop)>;

    // Throws SlidingWindowAsrError (invalidConfiguration) for seconds that give no usable window.
    // A left context that would make windows longer than the batch front end takes is cut, with
    // a warning naming both sizes.
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    // Cancels and waits for the recognition thread.
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    // Downloads (into `directory` or the default folder) and loads the v3 int8 model set.
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const AsrModels::ProgressHandler& progress = {});
    // Makes the batch recognizer over an already loaded model set.
    void loadModels(AsrModels models);

    // From now on every confirmed window's text is corrected towards the vocabulary with the CTC
    // models' log-probabilities of the window's audio. Throws the CTC tokenizer's error (from
    // the CTC models' default folder); boosting then stays as it was.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // Throws ASRError (notInitialized) without a batch recognizer. A second start is refused with
    // SlidingWindowAsrError (invalidConfiguration): the input stream has one reader.
    void startStreaming(AudioSource source);
    // Queues the buffer and returns; dropped once the input has ended. A buffer holding a NaN or
    // infinite sample is refused with ASRError invalidAudioData and not queued.
    void streamAudio(platform::audio::AudioPCMBuffer buffer);
    // A new stream for a new consumer; the previous consumer's stream is closed (its loop ends).
    // Updates go to the stream while its consumer holds it.
    [[nodiscard]] std::shared_ptr<UpdateStream> transcriptionUpdates();
    // Ends the input, waits for every window to be decoded and returns the final text. Rethrows
    // a failure of the recognition thread.
    std::string finish();
    // Forgets all audio and text; keeps models, configuration, input and consumer.
    void reset();
    // Ends the input, stops the recognition thread and closes the update stream, without waiting.
    void cancel();
    // cancel(), then releases the batch recognizer.
    void cleanup();

    [[nodiscard]] std::string volatileTranscript() const;
    [[nodiscard]] std::string confirmedTranscript() const;
    [[nodiscard]] AudioSource source() const;
    [[nodiscard]] const SlidingWindowAsrConfig& config() const noexcept { return config_; }
    [[nodiscard]] const SlidingWindowSamples& windowSamples() const noexcept { return sizes_; }

    // Replaces the window decoding (tests record windows or inject failures through it).
    void setWindowDecoder(WindowDecoder decoder);

private:
    void recognitionLoop(std::stop_token stop);
    struct WindowInputs;
    struct WindowTokens;
    // Decodes the window on a copy of the carried decoder state, then takes the state over and
    // publishes the text unless a reset came in between.
    void processWindow(const SlidingWindowSchedule::Window& window, uint64_t generation,
                       std::stop_token stop);
    // Nothing when a reset came after the window was cut, or no recognizer is there.
    [[nodiscard]] std::optional<WindowInputs> windowInputsLocked(uint64_t generation) const;
    // Runs unlocked; a failure is logged and recovered from (under the lock, which it then holds)
    // and gives nothing, as does cancellation.
    [[nodiscard]] std::optional<TdtHypothesis> decodeWindow(const SlidingWindowSchedule::Window& window,
                                                            WindowInputs& inputs, uint64_t generation,
                                                            std::unique_lock<std::mutex>& lock,
                                                            std::stop_token stop);
    // The hypothesis without the tokens that repeat the end of those accumulated so far.
    [[nodiscard]] WindowTokens newTokensLocked(const AsrManager& manager,
                                               const TdtHypothesis& hypothesis) const;
    // Text, timings and confidence of the window's tokens; a confirmed window is boosted towards
    // the vocabulary; the transcript records it and the update goes to the consumer.
    void publishWindowLocked(const SlidingWindowSchedule::Window& window, uint64_t generation,
                             const AsrManager& manager, WindowTokens tokens, double processingTime,
                             std::unique_lock<std::mutex>& lock, std::stop_token stop);
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderStateLocked();
    [[nodiscard]] int64_t decoderLayersLocked() const;
    [[nodiscard]] bool boostingConfiguredLocked() const noexcept {
        return customVocabulary_ && vocabularyRescorer_;
    }
    // The confirmed window's text corrected towards the vocabulary, or nothing.
    [[nodiscard]] std::optional<std::string>
    applyVocabularyBoosting(const std::string& text, std::vector<TokenTiming> tokenTimings,
                            const SlidingWindowSchedule::Window& window, std::unique_lock<std::mutex>& lock,
                            std::stop_token stop);

    AppLogger logger_{"SlidingWindowASR"};
    AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const SlidingWindowSamples sizes_;
    platform::system::Channel<platform::audio::AudioPCMBuffer> input_;

    mutable std::mutex mutex_; // guards everything below
    // The consumer owns its stream: once it lets go, updates are dropped rather than queued for
    // nobody, and only that stream's end stops them (a later consumer's stream is another one).
    std::weak_ptr<UpdateStream> updates_;
    std::shared_ptr<AsrManager> asrManager_;
    WindowDecoder windowDecoder_;
    std::jthread recognizer_;
    bool started_ = false;
    std::exception_ptr recognizerFailure_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int64_t> accumulatedTokens_;
    SlidingWindowSchedule schedule_;
    SlidingWindowTranscript transcript_;
    int64_t processedChunks_ = 0;
    uint64_t generation_ = 0; // bumped by reset(): a window begun before it is not written back
    std::optional<CustomVocabularyContext> customVocabulary_;
    std::shared_ptr<const CtcKeywordSpotter> ctcSpotter_;
    std::shared_ptr<const VocabularyRescorer> vocabularyRescorer_;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
};

} // namespace corvandeli
