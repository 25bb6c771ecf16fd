/*
 * Turns pending samples into tokens one window at a time and tells the callbacks when an utterance
 * has ended. loadModels() finds or downloads a folder, loadModelsFrom() opens it and
 * installModels() builds the decoder and caches, without which no window can run. process() and
 * processBufferedAudio() both lead to runCompleteWindowsLocked(), which passes each window to
 * processWindowLocked() and then drops the shifted samples. Functions ending in Locked expect
 * mutex_ to be held; public ones take it and call each other while holding it, so it has to stay
 * re-entrant.
 */
#include "audio/asr/streaming/StreamingEouAsrManager.hpp"

#include "audio/asr/streaming/EncoderCacheManager.hpp"
#include "audio/foundation/common/ASRConstants.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "platform/system/Files.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvandeli {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace fs = std::filesystem;

// Shared by the front end, the pre-cache shape and the encoder input, which have to agree on it.
constexpr int64_t kMelBands = 128;

AudioMelSpectrogram frontEnd() {
    return AudioMelSpectrogram(ASRConstants::sampleRate, kMelBands, 512, 160, 400, 0.97F, 1, 5.9604645e-8F,
                               AudioMelSpectrogram::LogFloorMode::additive, false);
}

} // namespace

// debounce_ checks its milliseconds, so a negative value throws from the initializer list, before
// anything is logged.
StreamingEouAsrManager::StreamingEouAsrManager(platform::ml::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int64_t eouDebounceMs,
                                               bool debugFeatures)
    : chunkSize_(chunkSize), debugFeatures_(debugFeatures), configuration_(std::move(configuration)),
      melProcessor_(frontEnd()), debounce_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(geometry(chunkSize_).durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

// Shows the real window length, so the ms320 build is named "630ms".
std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(geometry(chunkSize_).durationMs) + "ms)";
}

void StreamingEouAsrManager::loadModels() {
    loadModels(std::nullopt, std::nullopt);
}

void StreamingEouAsrManager::loadModels(
    const std::optional<fs::path>& directory,
    const std::optional<platform::ml::MLModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progress) {
    // Held just for the configuration swap. The file checks and a possibly long download run
    // unlocked, so they don't hold up audio calls; chunkSize_ is const and needs no lock.
    std::unique_lock lock(mutex_);
    if (configuration) configuration_ = *configuration;
    lock.unlock();
    const fs::path base =
        directory ? *directory
                  : MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
    const auto folder = base / folderName(repo(chunkSize_));
    // One missing entry is enough to start the download. Existence is the whole test; contents are
    // first read by loadModelsFrom().
    bool complete = true;
    for (const auto name : {ModelNames::ParakeetEOU::encoderFile, ModelNames::ParakeetEOU::decoderFile,
                            ModelNames::ParakeetEOU::jointFile, ModelNames::ParakeetEOU::vocab})
        complete = complete && fs::exists(folder / name);
    if (complete) {
        logger_.info("Using cached Parakeet EOU models at " + folder.string());
    } else {
        logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
        // The download gets the base, while loading uses the repository's folder below it, so both
        // depend on folderName() giving the same layout.
        DownloadUtils::downloadRepo(repo(chunkSize_), base, std::nullopt, progress);
    }
    loadModelsFrom(folder);
}

void StreamingEouAsrManager::loadModelsFrom(const fs::path& folder) {
    std::scoped_lock lock(mutex_);
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    streamingEncoder_ =
        platform::ml::MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile, configuration_);
    decoder_ = platform::ml::MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile, configuration_);
    joint_ = platform::ml::MLModel::load(folder / ModelNames::ParakeetEOU::jointFile, configuration_);
    // The parameters are taken by value, so handing over the members copies the shared pointers
    // before installModels() assigns them back.
    installModels(streamingEncoder_, decoder_, joint_, Tokenizer(folder / ModelNames::ParakeetEOU::vocab));
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::installModels(std::shared_ptr<const platform::ml::MLModel> streamingEncoder,
                                           std::shared_ptr<const platform::ml::MLModel> decoder,
                                           std::shared_ptr<const platform::ml::MLModel> joint,
                                           std::optional<Tokenizer> tokenizer) {
    std::scoped_lock lock(mutex_);
    streamingEncoder_ = std::move(streamingEncoder);
    decoder_ = std::move(decoder);
    joint_ = std::move(joint);
    tokenizer_ = std::move(tokenizer);
    // Built from the members, since the parameters have been moved from by now.
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
    resetCachesLocked();
    audioBuffer_.clear();
}

void StreamingEouAsrManager::resetCachesLocked() {
    // Of the cache shapes, just this one depends on the build: its last dimension is 16, 9 or 16
    // for ms160, ms320 and ms1280.
    preCache_ = EncoderCacheManager::createZeroArray({1, kMelBands, geometry(chunkSize_).preCacheSize},
                                                     MLMultiArrayDataType::float32);
    auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    cacheLastChannel_ = std::move(caches.channel);
    cacheLastTime_ = std::move(caches.time);
    cacheLastChannelLen_ = std::move(caches.len);
}

void StreamingEouAsrManager::processBufferedAudio() {
    std::scoped_lock lock(mutex_);
    runCompleteWindowsLocked();
}

// Appending and running happen under one lock, so no other thread's audio gets in between. If a
// window throws, the audio is already pending: retry with processBufferedAudio(), as passing the
// buffer again would append it twice.
std::string StreamingEouAsrManager::process(const platform::audio::AudioPCMBuffer& buffer) {
    std::scoped_lock lock(mutex_);
    appendAudio(buffer);
    runCompleteWindowsLocked();
    return {};
}

void StreamingEouAsrManager::runCompleteWindowsLocked() {
    const auto& g = geometry(chunkSize_);
    // Windows overlap when the shift is shorter than the window. With ms160, 3,840 pending samples
    // run two windows (3,840, then 2,560 left) and keep 1,280 for the next call.
    while (std::ssize(audioBuffer_) >= g.chunkSamples) {
        // Copied: a callback may append audio while the window is processed.
        const std::vector<float> window(audioBuffer_.begin(), audioBuffer_.begin() + g.chunkSamples);
        processWindowLocked(window);
        // Erased after processing, so a throwing window stays pending. The minimum guards against
        // a callback that emptied or shortened the buffer in the meantime.
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() +
                               std::min<int64_t>(std::ssize(audioBuffer_), g.shiftSamples));
    }
}

// Everything that can fail in the models comes first: features, encoder, decoder. Caches, tokens
// and counters are taken over after that, and the callbacks run once the new caches are in place.
void StreamingEouAsrManager::processWindowLocked(std::span<const float> window) {
    const auto& g = geometry(chunkSize_);
    // Checked per window and not per call, so an engine without models still accepts audio and
    // fails at its first full window.
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_)
        throw ASRError(ASRError::Kind::notInitialized);
    const auto features = melProcessor_.computeFlat(window, 0.0F);
    const int64_t frames = features.numFrames;
    MLMultiArray signal({1, kMelBands, frames}, MLMultiArrayDataType::float32);
    std::copy(features.mel.begin(), features.mel.begin() + kMelBands * frames, signal.data<float>());
    MLMultiArray length({1}, MLMultiArrayDataType::int32);
    *length.data<int32_t>() = static_cast<int32_t>(frames);

    MLDictionaryFeatureProvider input;
    input.set("audio_signal", MLFeatureValue(signal));
    input.set("audio_length", MLFeatureValue(length));
    input.set("pre_cache", MLFeatureValue(*preCache_));
    input.set("cache_last_channel", MLFeatureValue(*cacheLastChannel_));
    input.set("cache_last_time", MLFeatureValue(*cacheLastTime_));
    input.set("cache_last_channel_len", MLFeatureValue(*cacheLastChannelLen_));
    const auto output = streamingEncoder_->prediction(input);
    const auto encoded = EncoderCacheManager::arrayOutput(output, "encoded_output");
    // The one output that must be present. A cache output that is missing leaves the previous
    // tensor in use.
    if (!encoded) throw ASRError(ASRError::Kind::processingFailed, "Missing encoder output");

    // Decoding may fail too; until it succeeded, the window has changed nothing.
    const auto saved = rnntDecoder_->snapshot();
    RnntDecoder::DecodeResult result;
    // The decoder advances its own state while it emits tokens. Without the restore, a failure
    // after the first token would let the retry start from a state that already includes it.
    try {
        result = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, g.validOutputLen);
    } catch (...) {
        rnntDecoder_->restore(saved);
        throw;
    }

    if (auto value = EncoderCacheManager::arrayOutput(output, "new_pre_cache")) preCache_ = std::move(value);
    const auto caches = EncoderCacheManager::extractCachesFromOutput(
        output, "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len");
    if (caches.channel) cacheLastChannel_ = caches.channel;
    if (caches.time) cacheLastTime_ = caches.time;
    if (caches.len) cacheLastChannelLen_ = caches.len;
    // Collected after decoding, so a failed window and its retry don't store the same features
    // twice.
    if (debugFeatures_)
        debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(),
                                   features.mel.begin() + kMelBands * frames);
    acceptTokensLocked(result.tokenIds);
    // Counts the shift and not the window, or overlapping samples would be counted twice: three
    // ms160 windows add 3 x 1,280 = 3,840.
    totalSamplesProcessed_ += g.shiftSamples;
    // The debounce measures time in processed audio, not by the clock, so the sample total has to
    // be advanced first. processedChunks_ is still the zero-based index of this window.
    const auto outcome = debounce_.observe(result.eouDetected, !result.tokenIds.empty(),
                                           totalSamplesProcessed_, processedChunks_);
    for (const auto& line : outcome.log) {
        // The log level hangs on this prefix: if EouDebounce words the line differently,
        // confirmations drop to debug level.
        if (line.starts_with("EOU confirmed"))
            logger_.info(line);
        else
            logger_.debug(line);
    }
    // Called with the lock held, on the thread that processes the window. A callback that reads
    // the counters sees this window in totalSamplesProcessed() but not yet in processedChunks().
    if (outcome.confirmedNow && eouCallback_ && tokenizer_) eouCallback_(transcriptLocked());
    ++processedChunks_;
}

int64_t StreamingEouAsrManager::windowSamplesLocked() const {
    return geometry(chunkSize_).chunkSamples;
}

void StreamingEouAsrManager::reset() {
    std::scoped_lock lock(mutex_);
    resetStreamLocked();
    debugFeatureBuffer_.clear();
    totalSamplesProcessed_ = 0;
    debounce_.reset();
    // A failure to allocate the caches is logged and not thrown, so the decoder state below is
    // reset in either case.
    try {
        resetCachesLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset caches: ") + error.what());
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() {
    std::scoped_lock lock(mutex_);
    // Runs while the decoder still exists; the zeroed caches it creates are released again below.
    // Without models and caches, the next window throws notInitialized until models are installed.
    // The configuration and the end-of-utterance callback are kept.
    reset();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setEouCallback(PartialCallback callback) {
    std::scoped_lock lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    constexpr double limit = 9223372036854775808.0; // 2^63
    const double samples = seconds * static_cast<double>(ASRConstants::sampleRate);
    // Has to precede the cast, because converting an out-of-range double to an integer is
    // undefined. The negated comparison also refuses a product that overflowed to infinity.
    if (!std::isfinite(seconds) || seconds < 0.0 || !(samples < limit))
        throw ASRError(ASRError::Kind::processingFailed,
                       "Invalid silence duration: " + std::to_string(seconds) + "s");
    std::scoped_lock lock(mutex_);
    // Appends without running a window. 0.1 s gives 1,600 zeros, less than one ms160 window;
    // 0.00001 s gives 0.16, truncated to none.
    audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(samples), 0.0F);
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
    std::scoped_lock lock(mutex_);
    // The features lie one window after another without separators; the list is empty unless the
    // engine was created with debugFeatures.
    const nlohmann::json document = {{"mel_features", debugFeatureBuffer_},
                                     {"count", std::ssize(debugFeatureBuffer_)}};
    platform::system::writeFileAtomically(file, document.dump(2));
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + file.string());
}

bool StreamingEouAsrManager::eouDetected() const {
    std::scoped_lock lock(mutex_);
    return debounce_.eouDetected();
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::scoped_lock lock(mutex_);
    return debounce_.debounceMs();
}

void StreamingEouAsrManager::setEouDebounceMs(int64_t milliseconds) {
    std::scoped_lock lock(mutex_);
    debounce_.setDebounceMs(milliseconds);
}

platform::ml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::scoped_lock lock(mutex_);
    return configuration_;
}

int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::scoped_lock lock(mutex_);
    return totalSamplesProcessed_;
}

std::optional<int64_t> StreamingEouAsrManager::cachedChannelLength() const {
    std::scoped_lock lock(mutex_);
    return EncoderCacheManager::cacheLength(cacheLastChannelLen_);
}

} // namespace corvandeli
