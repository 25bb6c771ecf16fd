/*
 * Turns a stream of audio buffers into a growing transcript by decoding overlapping windows on one
 * background thread. Callers queue buffers; the recognizer thread resamples them, lets the
 * schedule cut windows, decodes each one, strips tokens repeated from earlier windows and
 * publishes the text as volatile or confirmed. A mutex guards the shared state but is released for
 * decoding and vocabulary rescoring, so the code checks a generation counter afterwards to notice
 * a reset that happened meanwhile. Models must be loaded before streaming starts, and finish
 * drains the queue, joins the thread and returns the final text.
 */
#include "audio/asr/streaming/SlidingWindowAsrManager.hpp"

#include "audio/asr/streaming/SlidingWindowAsrError.hpp"
#include "audio/foundation/common/ASRConstants.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/NumberText.hpp"

#include <algorithm>
#include <chrono>

namespace corvandeli {

namespace {

using platform::system::CancellationError;
using platform::system::swiftDescription;
using Kind = SlidingWindowAsrError::Kind;

platform::ml::MLMultiArray deepCopy(const platform::ml::MLMultiArray& array) {
    platform::ml::MLMultiArray copy(array.shape(), array.dataType());
    // Copies value by value into newly allocated storage, because copying the array object itself
    // would share its buffer.
    for (int64_t i = 0; i < array.count(); ++i) copy.setValueAt(i, array.valueAt(i));
    return copy;
}

// The decoder state's arrays are shared handles: a window decodes on its own copy so that a
// failed or dropped window leaves the carried state as it was.
TdtDecoderState workingCopy(const TdtDecoderState& state) {
    // The first dimension of the hidden state serves as the layer count; 2 is the same fallback as
    // in decoderLayersLocked. The arrays allocated here are replaced just below.
    TdtDecoderState copy(state.hiddenState.shape().empty() ? 2 : state.hiddenState.shape().front());
    copy.hiddenState = deepCopy(state.hiddenState);
    copy.cellState = deepCopy(state.cellState);
    copy.lastToken = state.lastToken;
    if (state.predictorOutput) copy.predictorOutput = deepCopy(*state.predictorOutput);
    copy.timeJump = state.timeJump;
    return copy;
}

std::string kindName(Kind kind) {
    switch (kind) {
    case Kind::streamAlreadyExists:
        return "streamAlreadyExists";
    case Kind::audioBufferProcessingFailed:
        return "audioBufferProcessingFailed";
    case Kind::audioConversionFailed:
        return "audioConversionFailed";
    case Kind::modelProcessingFailed:
        return "modelProcessingFailed";
    case Kind::invalidConfiguration:
        return "invalidConfiguration";
    case Kind::modelsNotLoaded:
        return "modelsNotLoaded";
    case Kind::bufferOverflow:
        return "bufferOverflow";
    }
    return {};
}

bool isBlank(const std::string& text) {
    // An empty string counts as blank too, since all_of holds for an empty range.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

} // namespace

// Throws when windowSamples refuses the configuration, so a manager never exists with unusable
// window sizes.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(config), sizes_(config.windowSamples()), schedule_(sizes_) {
    logger_.info(
        "Initialized SlidingWindowAsrManager with config: chunk=" + swiftDescription(config_.chunkSeconds) +
        "s left=" + swiftDescription(config_.leftContextSeconds) +
        "s right=" + swiftDescription(config_.rightContextSeconds) + "s");
    // Reports each size that had to shrink. The default configuration logs two warnings: right
    // context from 32,000 to 0 and left context from 160,000 to 0, because its 15 s chunk fills
    // the whole front end.
    const auto warnCut = [this](const char* what, int64_t requested, int64_t kept) {
        if (kept < requested)
            logger_.warning(std::string(what) + " cut from " + std::to_string(requested) + " to " +
                            std::to_string(kept) + " samples so that a window fits the " +
                            std::to_string(SlidingWindowAsrConfig::maxWindowSamples) + "-sample front end");
    };
    warnCut("Chunk", sizes_.requestedChunk, sizes_.chunk);
    warnCut("Right context", sizes_.requestedRight, sizes_.right);
    warnCut("Left context", sizes_.requestedLeft, sizes_.left);
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    input_.close();
    // Declared outside the locked block so that the join happens after the mutex is released. The
    // recognizer takes the same mutex, and joining while holding it could wait forever.
    std::jthread recognizer;
    {
        std::scoped_lock lock(mutex_);
        recognizer = std::move(recognizer_);
        if (const auto updates = updates_.lock()) updates->close();
    }
    // jthread's destructor requests the stop and joins.
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const AsrModels::ProgressHandler& progress) {
    logger_.info("Loading ASR models...");
    const auto folder = AsrModels::download(directory, false, AsrModelVersion::v3, false, progress);
    loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, false, progress));
}

void SlidingWindowAsrManager::loadModels(AsrModels models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // A window being decoded holds its own reference to the previous manager, so replacing the
    // member does not destroy that manager under it.
    auto manager = std::make_shared<AsrManager>(ASRConfig::defaultConfig());
    {
        std::scoped_lock lock(mutex_);
        asrManager_ = manager;
    }
    manager->initialize(std::move(models));
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                          CtcModels ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    // The term count and the cache folder are read before the vocabulary and the models are moved
    // from.
    const auto termCount = std::ssize(vocabulary.terms);
    const auto folder = CtcModels::defaultCacheDirectory(ctcModels.variant);
    // With 1,000 entries the ids run from 0 to 999 and the blank is 1,000.
    const auto blankId = std::ssize(ctcModels.vocabulary); // the blank follows the last entry
    auto spotter = std::make_shared<const CtcKeywordSpotter>(std::move(ctcModels), blankId);
    const auto sizeConfig = ContextBiasingConstants::rescorerConfig(termCount);
    {
        std::scoped_lock lock(mutex_);
        customVocabulary_ = vocabulary;
        ctcSpotter_ = spotter;
        vocabSizeConfig_ = sizeConfig;
    }
    // Built without the lock, so the recognizer can go on with other windows meanwhile. On a first
    // configuration, windows finished before the rescorer is stored keep their decoded text, as
    // applyVocabularyBoosting wants all the parts present.
    auto rescorer = std::make_shared<const VocabularyRescorer>(VocabularyRescorer::create(
        *spotter, std::move(vocabulary), config.value_or(VocabularyRescorer::Config{}), folder));
    {
        std::scoped_lock lock(mutex_);
        vocabularyRescorer_ = std::move(rescorer);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
                 " terms (isLargeVocab: " +
                 (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

// Needs loaded models and works once per manager: neither reset nor cancel clears started_, so
// another stream needs another manager.
void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    std::scoped_lock lock(mutex_);
    if (!asrManager_) throw ASRError(ASRError::Kind::notInitialized);
    if (started_)
        throw SlidingWindowAsrError(Kind::invalidConfiguration,
                                    "streaming was already started; a recognizer serves one stream");
    logger_.info("Starting sliding-window ASR engine for source: " + caseName(source) + "...");
    audioSource_ = source;
    // The state is prepared before the thread starts, because windowInputsLocked rejects windows
    // while there is no decoder state.
    decoderState_.emplace(decoderLayersLocked());
    accumulatedTokens_.clear();
    started_ = true;
    recognizer_ = std::jthread([this](std::stop_token stop) { recognitionLoop(std::move(stop)); });
    logger_.info("Sliding-window ASR engine started successfully");
}

// Only checks and queues. Resampling and decoding run on the recognizer thread, so their failures
// are logged or kept for finish and do not reach this caller.
void SlidingWindowAsrManager::streamAudio(platform::audio::AudioPCMBuffer buffer) {
    // Refused here, on the caller's thread: queued, it would decode to noise or nothing.
    if (const auto bad = findNonFinite(buffer.samples))
        throw ASRError(ASRError::Kind::invalidAudioData, *bad);
    (void)input_.push(std::move(buffer));
}

// The manager keeps only a weak reference, so the caller must hold on to the returned stream; once
// it is released, updates are no longer pushed. A new stream starts empty and does not replay
// earlier windows.
std::shared_ptr<SlidingWindowAsrManager::UpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
    auto stream = std::make_shared<UpdateStream>();
    std::scoped_lock lock(mutex_);
    // The replaced consumer would otherwise wait forever for updates that now go elsewhere.
    if (const auto previous = updates_.lock()) previous->close();
    updates_ = stream;
    return stream;
}

// Closing the input lets the recognizer work through the buffers still queued and then the tail
// windows before the join returns. A second call finds no thread to join and builds the text again
// from the stored state.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    input_.close();
    std::jthread recognizer;
    {
        std::scoped_lock lock(mutex_);
        // Moved out under the lock but joined without it, since the recognizer needs the mutex to
        // complete its remaining windows.
        recognizer = std::move(recognizer_);
    }
    if (recognizer.joinable()) recognizer.join();
    std::scoped_lock lock(mutex_);
    if (recognizerFailure_) {
        // This first rethrow exists only to get at the message for the log. The failure stays
        // stored, so a later call throws it again.
        try {
            std::rethrow_exception(recognizerFailure_);
        } catch (const std::exception& error) {
            logger_.error(std::string("Recognition task failed: ") + error.what());
        }
        std::rethrow_exception(recognizerFailure_);
    }
    std::string text;
    // With boosting, the text comes from the recorded windows, because replacements change a
    // window's text and not its tokens; converting the tokens would lose them. Otherwise all
    // tokens are converted in one go, and the joined transcripts serve when there are no tokens or
    // the manager has been cleaned up.
    if (boostingConfiguredLocked())
        text = transcript_.allWindowTexts();
    else if (!accumulatedTokens_.empty() && asrManager_)
        text = asrManager_->convertTokensToText(accumulatedTokens_);
    else
        text = transcript_.joinedTranscripts();
    logger_.info("Final transcription: " + std::to_string(text.size()) + " characters");
    return text;
}

// Starts a new transcript on the running stream. The thread and the input queue are left alone, so
// buffers still waiting are decoded into the new transcript.
void SlidingWindowAsrManager::reset() {
    std::scoped_lock lock(mutex_);
    transcript_.reset();
    processedChunks_ = 0;
    schedule_.reset();
    if (asrManager_) decoderState_.emplace(decoderLayersLocked());
    accumulatedTokens_.clear();
    // Marks windows cut before this point as stale; processWindow compares the number they carry
    // with this one and drops them.
    ++generation_;
    logger_.info("SlidingWindowAsrManager reset for source: " + caseName(audioSource_));
}

// Asks the recognizer to stop but does not wait for it; finish or the destructor does the join.
// Tail windows are not decoded after a stop.
void SlidingWindowAsrManager::cancel() {
    input_.close();
    std::scoped_lock lock(mutex_);
    recognizer_.request_stop();
    if (const auto updates = updates_.lock()) updates->close();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    // Called before the lock is taken, because cancel locks the same non-recursive mutex.
    cancel();
    std::scoped_lock lock(mutex_);
    if (asrManager_) {
        asrManager_->cleanup();
        // With no manager, a window still being decoded is dropped in processWindow, and
        // startStreaming throws notInitialized until models are loaded.
        asrManager_.reset();
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// Returns by value under the lock, since the recognizer may be changing the transcript at the same
// time.
std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::scoped_lock lock(mutex_);
    return transcript_.volatileTranscript();
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::scoped_lock lock(mutex_);
    return transcript_.confirmedTranscript();
}

AudioSource SlidingWindowAsrManager::source() const {
    std::scoped_lock lock(mutex_);
    return audioSource_;
}

// Replaces the model call in decodeWindow from the next window on; a window under way uses the
// copy it took. A loaded manager is still needed, because windowInputsLocked refuses windows
// without one and it also turns the tokens into text.
void SlidingWindowAsrManager::setWindowDecoder(WindowDecoder decoder) {
    std::scoped_lock lock(mutex_);
    windowDecoder_ = std::move(decoder);
}

// As with the other methods ending in Locked, the caller must hold the mutex.
int64_t SlidingWindowAsrManager::decoderLayersLocked() const {
    return asrManager_ ? asrManager_->decoderLayerCount() : 2;
}

// Body of the recognizer thread. A buffer that cannot be resampled is skipped, cancellation ends
// the loop quietly, and an exception nobody handled is kept for finish.
void SlidingWindowAsrManager::recognitionLoop(std::stop_token stop) {
    logger_.info("Recognition task started, waiting for audio...");
    const auto processAll = [&](const std::vector<SlidingWindowSchedule::Window>& windows,
                                uint64_t generation) {
        for (const auto& window : windows) {
            // Checked before each window, so a stop waits for at most the window in progress.
            if (stop.stop_requested()) return false;
            processWindow(window, generation, stop);
        }
        return true;
    };
    try {
        while (auto buffer = input_.pop(stop)) {
            std::vector<float> samples;
            try {
                samples = audioConverter_.resampleBuffer(*buffer);
            } catch (const CancellationError&) {
                return;
            } catch (const std::exception& error) {
                // An error that arrives after a stop request is taken as part of stopping and not
                // reported.
                if (stop.stop_requested()) return;
                const SlidingWindowAsrError wrapped(Kind::audioBufferProcessingFailed, error.what());
                logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
                // Recovery may replace the decoder state, so it runs under the lock.
                std::scoped_lock lock(mutex_);
                attemptErrorRecovery(std::make_exception_ptr(wrapped));
                continue;
            }
            std::vector<SlidingWindowSchedule::Window> windows;
            uint64_t generation = 0;
            {
                std::scoped_lock lock(mutex_);
                // The windows and their generation are taken under one lock. Were it released in
                // between, a reset could give windows of the old audio the new number, and they
                // would end up in the new transcript.
                windows = schedule_.append(samples);
                generation = generation_;
            }
            if (!processAll(windows, generation)) return;
        }
        // The pop loop ends both when the closed queue is drained and on a stop; only the first
        // should go on to the tail.
        if (stop.stop_requested()) return; // cancelled: no tail windows
        std::vector<SlidingWindowSchedule::Window> tail;
        uint64_t generation = 0;
        {
            std::scoped_lock lock(mutex_);
            tail = schedule_.drainTail();
            generation = generation_;
        }
        if (!processAll(tail, generation)) return;
        logger_.info("Recognition task completed");
    } catch (const CancellationError&) {
        return;
    } catch (...) {
        std::scoped_lock lock(mutex_);
        // An exception leaving a thread function would terminate the process; stored here, it is
        // thrown again on the thread that calls finish.
        recognizerFailure_ = std::current_exception();
    }
}

// What a window is decoded with, taken under the lock: the decoding may not hold it.
struct SlidingWindowAsrManager::WindowInputs {
    // Shared ownership keeps the manager alive if cleanup or loadModels drops the member while the
    // window is being decoded.
    std::shared_ptr<AsrManager> manager;
    WindowDecoder decoder;
    bool first = false; // no tokens yet: the window is padded to whole frames
    // Changed by the decoding and moved into decoderState_ only once the window has succeeded.
    TdtDecoderState working;
};

// A window's new tokens with their frames and confidences.
struct SlidingWindowAsrManager::WindowTokens {
    std::vector<int64_t> tokens;
    // Counted from the window's start until processWindow shifts them to the stream's start.
    std::vector<int64_t> frames;
    std::vector<float> confidences;
};

// Takes one window through three phases: copy the inputs under the lock, decode without it, then
// take it again to merge the result. Nothing is merged if the decoding failed or a reset came in
// between.
void SlidingWindowAsrManager::processWindow(const SlidingWindowSchedule::Window& window, uint64_t generation,
                                            std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    auto inputs = windowInputsLocked(generation);
    if (!inputs) return;
    lock.unlock();

    const auto hypothesis = decodeWindow(window, *inputs, generation, lock, stop);
    // After a failure decodeWindow may return with the lock held or not; unique_lock releases it
    // correctly in both cases.
    if (!hypothesis) return;

    lock.lock();
    // Checked again because reset can run while the lock is released. Merging now would bring old
    // tokens and old decoder state into the new transcript.
    if (generation != generation_) {
        logger_.debug("Dropped a window decoded before a reset");
        return;
    }
    auto tokens = newTokensLocked(*inputs->manager, *hypothesis);
    decoderState_ = std::move(inputs->working);
    // Integer division rounds down to whole frames: a window starting 2.5 frames into the stream
    // gets offset 2, so its frame 3 becomes frame 5. applyVocabularyBoosting subtracts the same
    // rounded start.
    const int64_t offset = window.start / AsrManager::samplesPerEncoderFrame;
    for (auto& frame : tokens.frames) frame += offset;
    const double processingTime = secondsSince(started);
    if (!asrManager_) return;
    publishWindowLocked(window, generation, *inputs->manager, std::move(tokens), processingTime, lock, stop);
}

// Gives nothing for a window from before a reset, without a decoder state or without a manager;
// the window is then skipped.
std::optional<SlidingWindowAsrManager::WindowInputs>
SlidingWindowAsrManager::windowInputsLocked(uint64_t generation) const {
    if (generation != generation_) return std::nullopt;
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        return std::nullopt;
    }
    if (!asrManager_) return std::nullopt;
    return WindowInputs{.manager = asrManager_,
                        .decoder = windowDecoder_,
                        .first = accumulatedTokens_.empty(),
                        .working = workingCopy(*decoderState_)};
}

// Called with the lock released. It returns a hypothesis with the lock still released, but takes
// and keeps it when it has to recover from a model error.
std::optional<TdtHypothesis>
SlidingWindowAsrManager::decodeWindow(const SlidingWindowSchedule::Window& window, WindowInputs& inputs,
                                      uint64_t generation, std::unique_lock<std::mutex>& lock,
                                      std::stop_token stop) {
    std::vector<float> padded;
    int64_t audioLength = 0;
    if (inputs.first) {
        std::tie(padded, audioLength) = AsrManager::padAudioToFrameMultiple(window.samples, true);
    } else {
        padded = window.samples;
        audioLength = std::ssize(padded);
    }
    // Silence fills the input up to the model's size, while audioLength keeps the length from
    // before this padding.
    if (std::ssize(padded) < AsrManager::maxModelSamples)
        padded.resize(static_cast<std::size_t>(AsrManager::maxModelSamples), 0.0F);
    try {
        if (inputs.decoder) return inputs.decoder(padded, audioLength, inputs.working, window.isLast, stop);
        return inputs.manager
            ->runChunkInference(padded, audioLength, std::nullopt, inputs.working, 0, window.isLast, 0,
                                std::nullopt, stop)
            .hypothesis;
    } catch (const CancellationError&) {
        return std::nullopt;
    } catch (const std::exception& error) {
        if (stop.stop_requested()) return std::nullopt;
        const SlidingWindowAsrError wrapped(Kind::modelProcessingFailed, error.what());
        lock.lock();
        // After a reset the decoder state is already new, so an error from an older window must
        // not trigger recovery.
        if (generation != generation_) return std::nullopt;
        logger_.error(std::string("Model processing error: ") + wrapped.what());
        attemptErrorRecovery(std::make_exception_ptr(wrapped));
        return std::nullopt;
    }
}

// Windows overlap, so the start of this one may repeat tokens already accumulated. Those are
// removed, and what remains can be appended directly.
SlidingWindowAsrManager::WindowTokens
SlidingWindowAsrManager::newTokensLocked(const AsrManager& manager, const TdtHypothesis& hypothesis) const {
    WindowTokens window{hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences};
    if (accumulatedTokens_.empty() || window.tokens.empty()) return window;
    auto [remaining, removed] = manager.removeDuplicateTokenSequence(accumulatedTokens_, window.tokens, 12);
    window.tokens = std::move(remaining);
    if (removed >= 1) {
        const auto drop = [&](auto& list) {
            // Frames and confidences lose as many leading entries as the tokens, so that equal
            // indexes still belong together: with 2 removed, frames {3, 5, 8} become {8}. The
            // minimum keeps the erase within a list shorter than the removed count.
            list.erase(list.begin(), list.begin() + std::min<int64_t>(removed, std::ssize(list)));
        };
        drop(window.frames);
        drop(window.confidences);
    }
    return window;
}

// Entered with the lock held and the frames already on the stream's time base. The lock is
// released for a while if the window is rescored.
void SlidingWindowAsrManager::publishWindowLocked(const SlidingWindowSchedule::Window& window,
                                                  uint64_t generation, const AsrManager& manager,
                                                  WindowTokens tokens, double processingTime,
                                                  std::unique_lock<std::mutex>& lock, std::stop_token stop) {
    std::string text = manager.convertTokensToText(tokens.tokens);
    auto tokenTimings = manager.createTokenTimings(tokens.tokens, tokens.frames, tokens.confidences, {});
    const float confidence = manager.calculateConfidence(std::ssize(tokens.tokens), isBlank(text),
                                                         std::span<const float>(tokens.confidences));
    // Appended before any rescoring, while the lock has been held since the generation check; a
    // reset during rescoring clears these tokens with the rest.
    accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.tokens.begin(), tokens.tokens.end());
    ++processedChunks_;
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + text +
                  "', time: " + platform::system::fixed(processingTime, 3) + "s)");
    const bool confirmed = SlidingWindowTranscript::confirms(config_, confidence, window.receivedSamples);
    // Only confirmed windows are rescored; volatile text goes out as decoded.
    if (confirmed && boostingConfiguredLocked() && asrManager_) {
        if (auto boosted = applyVocabularyBoosting(text, tokenTimings, window, lock, stop))
            text = std::move(*boosted);
        if (generation != generation_) return; // reset while the window was rescored
    }
    logger_.debug(transcript_.record(config_, text, confidence, window.receivedSamples, confirmed));
    // Tokens and timings are sent as decoded even if rescoring changed the text, so the two can
    // differ in wording.
    if (const auto updates = updates_.lock())
        (void)updates->push({text, confirmed, confidence, std::chrono::system_clock::now(),
                             std::move(tokens.tokens), std::move(tokenTimings)});
}

// Rethrows the stored exception to choose by its type. The caller must hold the mutex, as some
// branches replace the decoder state. A failed buffer never reached the decoder, so that case
// leaves the state alone.
void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& e) {
        // Logs the case with its payload, for example modelProcessingFailed(y), or the bare name
        // when there is no detail.
        logger_.warning("Attempting error recovery for: " + kindName(e.kind()) +
                        (e.detail().empty() ? "" : "(" + e.detail() + ")"));
        switch (e.kind()) {
        case Kind::streamAlreadyExists:
            logger_.error("Stream already exists - cannot recover automatically");
            break;
        case Kind::audioBufferProcessingFailed:
            logger_.info("Recovering from audio buffer error");
            break;
        case Kind::audioConversionFailed:
            logger_.info("Recovering from audio conversion error");
            break;
        case Kind::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderStateLocked();
            break;
        case Kind::invalidConfiguration:
            logger_.error("Configuration error cannot be recovered automatically");
            break;
        case Kind::modelsNotLoaded:
            logger_.error("Models not loaded - cannot recover automatically");
            break;
        case Kind::bufferOverflow:
            logger_.info("Buffer overflow handled automatically");
            break;
        }
    } catch (const std::exception& e) {
        logger_.warning(std::string("Attempting error recovery for: ") + e.what());
        resetDecoderStateLocked();
    } catch (...) {
        logger_.warning("Attempting error recovery for: unknown error");
        resetDecoderStateLocked();
    }
}

// Only the decoder starts afresh. Accumulated tokens, transcript and generation stay, so the next
// window continues the same transcript and is still compared with earlier tokens.
void SlidingWindowAsrManager::resetDecoderStateLocked() {
    if (!asrManager_) return;
    decoderState_.emplace(decoderLayersLocked());
    logger_.info("Successfully reset decoder state during error recovery");
}

// Must be entered with the lock held and leaves with it held, but releases it in between; the
// caller has to check the generation afterwards. No value means the decoded text stands.
std::optional<std::string> SlidingWindowAsrManager::applyVocabularyBoosting(
    const std::string& text, std::vector<TokenTiming> tokenTimings,
    const SlidingWindowSchedule::Window& window, std::unique_lock<std::mutex>& lock, std::stop_token stop) {
    // The shared pointers and the vocabulary are copied while locked, so a new configuration
    // during scoring cannot change what this window uses.
    const auto spotter = ctcSpotter_;
    const auto rescorer = vocabularyRescorer_;
    if (!spotter || !rescorer || !customVocabulary_ || tokenTimings.empty()) return std::nullopt;
    const auto vocabulary = *customVocabulary_;
    // The stricter limit wins: 0.5 from the vocabulary and 0.6 from the size configuration give
    // 0.6.
    const float minSimilarity =
        std::max(vocabulary.minSimilarity, vocabSizeConfig_ ? vocabSizeConfig_->minSimilarity
                                                            : ContextBiasingConstants::minSimilarityFloor);
    const float cbw = vocabSizeConfig_ ? vocabSizeConfig_->cbw : ContextBiasingConstants::defaultCbw;
    // The log-probabilities start at the window's first sample; the timings are on the stream's
    // time base, with the window start rounded down to whole frames. One base for both.
    const double windowStart = static_cast<double>(window.start / AsrManager::samplesPerEncoderFrame) *
                               static_cast<double>(AsrManager::samplesPerEncoderFrame) /
                               static_cast<double>(ASRConstants::sampleRate);
    // If windowStart is 8.8 s, a token at 9.2 s moves to 0.4 s. The timings were passed by value,
    // so the caller's copy keeps stream time for the published update.
    for (auto& timing : tokenTimings) {
        timing.startTime -= windowStart;
        timing.endTime -= windowStart;
    }
    lock.unlock();
    std::optional<std::string> result;
    try {
        const auto spotted =
            spotter->spotKeywordsWithLogProbs(window.samples, vocabulary, std::nullopt, stop);
        if (spotted.logProbs.empty()) {
            logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        } else {
            const auto output =
                rescorer->ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration, cbw,
                                          ContextBiasingConstants::defaultMarginSeconds, minSimilarity);
            if (output.wasModified) {
                logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                             " replacement(s) in streaming chunk");
                for (const auto& replacement : output.replacements)
                    if (replacement.shouldReplace)
                        logger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                                      replacement.replacementWord.value_or("") + "'");
                result = output.text;
            }
        }
    } catch (const CancellationError&) {
        // Locked again before rethrowing, to keep the promise to the caller; the exception then
        // travels up to recognitionLoop, which ends the thread.
        lock.lock();
        throw;
    } catch (const std::exception& error) {
        // A failed rescoring costs only the replacements: the result stays empty and the window is
        // published with its decoded text.
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
    }
    lock.lock();
    return result;
}

} // namespace corvandeli
