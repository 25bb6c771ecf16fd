/*
 * Turns buffered audio into Nemotron tokens, one fixed-size chunk at a time. Loading or installing
 * sets the four models and then builds zeroed state whose shapes come from config_, so the
 * configuration has to be in place first. Each chunk runs through preprocessor, encoder and greedy
 * decoding, where NemotronNetwork supplies the decoder and joint steps. Results stay in locals
 * until decoding has ended and are then moved into the members together. Methods ending in Locked
 * expect the caller to hold mutex_, which must be recursive because cleanup calls reset while
 * holding it.
 */
#include "audio/asr/streaming/StreamingNemotronAsrManager.hpp"

#include "audio/asr/streaming/EncoderCacheManager.hpp"
#include "audio/asr/streaming/RnntGreedyLoop.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"

#include <algorithm>

namespace corvandeli {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace fs = std::filesystem;

// Upper bound on the tokens taken from one encoder frame. Without a bound, a joint network that
// kept answering non-blank tokens would hold the greedy loop on the same frame.
constexpr int64_t kMaxSymbolsPerFrame = 10;

// Writes the first element only, so it suits the one-element shapes used here for lengths.
MLMultiArray int32Array(std::vector<int64_t> shape, int64_t value) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::int32);
    *array.data<int32_t>() = static_cast<int32_t>(value);
    return array;
}

ASRError failed(const char* message) {
    return ASRError(ASRError::Kind::processingFailed, message);
}

// The Nemotron models' step: the joint network answers logits, the greedy pick takes the lowest
// id on ties. Every output the step needs is checked before the joint runs.
class NemotronNetwork {
public:
    // Keeps references, not copies: the models and the three state variables must outlive this
    // object, and emit changes the caller's variables directly.
    NemotronNetwork(const platform::ml::MLModel& decoder, const platform::ml::MLModel& joint, MLMultiArray& h,
                    MLMultiArray& c, int32_t& previous)
        : decoder_(decoder), joint_(joint), h_(h), c_(c), previous_(previous) {}

    // Proposes a token without advancing: h_, c_ and previous_ stay as they were, and the new
    // decoder state waits in hOut_ and cOut_. A blank can therefore be dropped with no undoing,
    // and the next frame starts from the same decoder state.
    int64_t next(const MLMultiArray& frame) {
        const auto decoderOutput =
            decoder_.prediction(predictionInput("token", "token_length", previous_, h_, c_));
        const auto embedding = EncoderCacheManager::arrayOutput(decoderOutput, "decoder_out");
        hOut_ = EncoderCacheManager::arrayOutput(decoderOutput, "h_out");
        cOut_ = EncoderCacheManager::arrayOutput(decoderOutput, "c_out");
        // The size check protects the read of shape()[1] below, which needs at least two
        // dimensions.
        if (!embedding || !hOut_ || !cOut_ || embedding->shape().size() < 2) throw failed("Decoder failed");
        const int64_t hidden = embedding->shape()[1];
        MLMultiArray decoderStep({1, hidden, 1}, MLMultiArrayDataType::float32);
        // Position 0 in every dimension but the second, so only the first step is copied. For an
        // embedding of shape {1, 640, 1} the loop reads [0, 0, 0] to [0, 639, 0] and fills a {1,
        // 640, 1} input for the joint.
        std::vector<int64_t> index(embedding->shape().size(), 0);
        for (int64_t i = 0; i < hidden; ++i) {
            index[1] = i;
            decoderStep.setValueAt(i, embedding->value(index));
        }
        MLDictionaryFeatureProvider jointInput;
        jointInput.set("encoder", MLFeatureValue(frame));
        jointInput.set("decoder", MLFeatureValue(decoderStep));
        const auto logits = EncoderCacheManager::arrayOutput(joint_.prediction(jointInput), "logits");
        if (!logits) throw failed("Joint failed");
        return greedyToken(*logits);
    }

    // Accepts the token from the last next() call and moves the decoder on. It must follow a
    // successful next(), since hOut_ and cOut_ are empty before that.
    void emit(int64_t token) {
        previous_ = static_cast<int32_t>(token);
        h_ = *hOut_;
        c_ = *cOut_;
    }

private:
    const platform::ml::MLModel& decoder_;
    const platform::ml::MLModel& joint_;
    MLMultiArray& h_;
    MLMultiArray& c_;
    int32_t& previous_;
    std::optional<MLMultiArray> hOut_;
    std::optional<MLMultiArray> cOut_;
};

} // namespace

StreamingNemotronAsrManager::StreamingNemotronAsrManager(platform::ml::MLModelConfiguration configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize), mlConfiguration_(std::move(configuration)) {}

std::string StreamingNemotronAsrManager::displayName() const {
    std::scoped_lock lock(mutex_);
    // Uses the loaded configuration, not requestedChunkSize_, so the name can change once metadata
    // has been read.
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

void StreamingNemotronAsrManager::loadModels() {
    loadModels(std::nullopt, std::nullopt);
}

void StreamingNemotronAsrManager::loadModels(
    const std::optional<fs::path>& directory,
    const std::optional<platform::ml::MLModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progress) {
    {
        // The lock covers only this assignment. It is released before the download, so other calls
        // are not held up by it, and loadModelsFrom takes it again.
        std::scoped_lock lock(mutex_);
        if (configuration) mlConfiguration_ = *configuration;
    }
    const fs::path base = directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory();
    const Repo repository = requestedChunkSize_ ? repo(*requestedChunkSize_) : Repo::nemotronStreaming1120;
    const auto folder = base / folderName(repository);
    // The encoder file alone decides whether the folder counts as cached; the other files are not
    // looked for here.
    if (fs::exists(folder / ModelNames::NemotronStreaming::encoderInt8File)) {
        logger_.info("Using cached Nemotron models at " + folder.string());
    } else {
        logger_.info("Downloading Nemotron models to " + base.string() + "...");
        // The download gets the base directory, while loading reads from the repository's own
        // folder below it.
        DownloadUtils::downloadRepo(repository, base, std::nullopt, progress);
    }
    loadModelsFrom(folder);
}

void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
    std::scoped_lock lock(mutex_);
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    // Read before the reset below, which takes the tensor shapes from config_. Without the file,
    // config_ keeps its present values.
    if (fs::exists(folder / ModelNames::NemotronStreaming::metadata)) {
        config_ = NemotronStreamingConfig::read(folder / ModelNames::NemotronStreaming::metadata);
        logger_.info("Loaded config: " + std::to_string(config_.chunkMs) + "ms chunks, " +
                     std::to_string(config_.chunkMelFrames) + " mel frames");
    }
    preprocessor_ = platform::ml::MLModel::load(folder / ModelNames::NemotronStreaming::preprocessorFile,
                                                mlConfiguration_);
    encoder_ = platform::ml::MLModel::load(folder / ModelNames::NemotronStreaming::encoderInt8File,
                                           mlConfiguration_);
    decoder_ =
        platform::ml::MLModel::load(folder / ModelNames::NemotronStreaming::decoderFile, mlConfiguration_);
    joint_ = platform::ml::MLModel::load(folder / ModelNames::NemotronStreaming::jointFile, mlConfiguration_);
    tokenizer_.emplace(folder / ModelNames::NemotronStreaming::tokenizer);
    // State from earlier models may have other shapes or meanings, so it is replaced before the
    // lock is released.
    resetStatesLocked();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::installModels(std::shared_ptr<const platform::ml::MLModel> preprocessor,
                                                std::shared_ptr<const platform::ml::MLModel> encoder,
                                                std::shared_ptr<const platform::ml::MLModel> decoder,
                                                std::shared_ptr<const platform::ml::MLModel> joint,
                                                Tokenizer tokenizer) {
    // Pointers are stored unchecked; a null one shows up as notInitialized at the next processing
    // call. config_ is left alone, so the models must fit its shapes.
    std::scoped_lock lock(mutex_);
    preprocessor_ = std::move(preprocessor);
    encoder_ = std::move(encoder);
    decoder_ = std::move(decoder);
    joint_ = std::move(joint);
    tokenizer_ = std::move(tokenizer);
    resetStatesLocked();
}

void StreamingNemotronAsrManager::resetStates() {
    std::scoped_lock lock(mutex_);
    resetStatesLocked();
}

// Rebuilds only what the models carry from chunk to chunk. Pending audio and accepted tokens are
// not touched; reset() handles the stream through resetStreamLocked.
void StreamingNemotronAsrManager::resetStatesLocked() {
    auto caches =
        EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    // With no carried frames, the next chunk is treated as the first of a stream.
    melCache_.reset();
    const std::vector<int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    // The decoder needs some previous token for its first step, and blank stands for "nothing said
    // yet".
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

// Leaves the tokenizer out, since producing token ids does not need it; requireFinishableLocked
// adds that check.
void StreamingNemotronAsrManager::requireModelsLocked() const {
    if (!preprocessor_ || !encoder_ || !decoder_ || !joint_) throw ASRError(ASRError::Kind::notInitialized);
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    std::scoped_lock lock(mutex_);
    requireModelsLocked();
    runCompleteWindowsLocked();
}

std::string StreamingNemotronAsrManager::process(const platform::audio::AudioPCMBuffer& buffer) {
    std::scoped_lock lock(mutex_);
    // Checked before the append, so a call without models throws and leaves the buffer as it was.
    requireModelsLocked();
    appendAudio(buffer);
    runCompleteWindowsLocked();
    return {};
}

void StreamingNemotronAsrManager::runCompleteWindowsLocked() {
    const int64_t chunk = config_.chunkSamples();
    // Runs whole chunks and leaves the rest buffered: with a chunk of 17,920 samples and 40,000
    // pending, two chunks run and 4,160 samples remain.
    while (std::ssize(audioBuffer_) >= chunk) {
        // Copied: the callback may append audio while the chunk is processed.
        const std::vector<float> samples(audioBuffer_.begin(), audioBuffer_.begin() + chunk);
        processWindowLocked(samples);
        // Removed only after the chunk succeeded; if processing throws, the samples are still
        // there for a retry. Audio appended meanwhile sits behind them and is kept.
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + chunk);
    }
}

// Works in two phases: everything that can fail in the models runs on locals, then the members are
// updated. A new step that can throw belongs before that update, or a retry would start from
// half-changed state.
void StreamingNemotronAsrManager::processWindowLocked(std::span<const float> chunk) {
    if (!preprocessor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ ||
        !hState_ || !cState_)
        throw ASRError(ASRError::Kind::notInitialized);
    const auto n = std::ssize(chunk);

    MLMultiArray audio({1, n}, MLMultiArrayDataType::float32);
    std::copy(chunk.begin(), chunk.end(), audio.data<float>());
    MLDictionaryFeatureProvider preprocessorInput;
    preprocessorInput.set("audio", MLFeatureValue(audio));
    preprocessorInput.set("audio_length", MLFeatureValue(int32Array({1}, n)));
    const auto mel = EncoderCacheManager::arrayOutput(preprocessor_->prediction(preprocessorInput), "mel");
    if (!mel) throw failed("Preprocessor failed to produce mel output");
    const int64_t frames = mel->shape().back();

    // The carried frames first (zeros on the first chunk), then the new ones.
    const int64_t bins = config_.melFeatures, total = config_.totalMelFrames,
                  carried = config_.preEncodeCache;
    // Relies on a new array starting as zeros wherever nothing is written: the carried slots of a
    // first chunk, and the tail when the preprocessor gives few frames.
    MLMultiArray encoderMel({1, bins, total}, MLMultiArrayDataType::float32);
    if (melCache_) {
        const int64_t cachedFrames = std::min(melCache_->shape().back(), carried);
        for (int64_t b = 0; b < bins; ++b)
            for (int64_t f = 0; f < cachedFrames; ++f)
                encoderMel.setValue({0, b, f}, melCache_->value({0, b, f}));
    }
    // Bounds the copy on both sides. With total = 121 and carried = 9 there is room for 112 new
    // frames in slots 9 to 120; if the preprocessor gives 113, the last one is not fed now and
    // reaches the encoder only through the carry.
    const int64_t fresh = std::min(total - carried, frames);
    for (int64_t b = 0; b < bins; ++b)
        for (int64_t f = 0; f < fresh; ++f) encoderMel.setValue({0, b, carried + f}, mel->value({0, b, f}));

    MLDictionaryFeatureProvider encoderInput;
    encoderInput.set("mel", MLFeatureValue(encoderMel));
    // The full width, whatever the number of fresh frames, so the encoder input has the same form
    // for each chunk.
    encoderInput.set("mel_length", MLFeatureValue(int32Array({1}, total)));
    encoderInput.set("cache_channel", MLFeatureValue(*cacheChannel_));
    encoderInput.set("cache_time", MLFeatureValue(*cacheTime_));
    encoderInput.set("cache_len", MLFeatureValue(*cacheLen_));
    const auto encoderOutput = encoder_->prediction(encoderInput);
    const auto caches = EncoderCacheManager::extractCachesFromOutput(encoderOutput, "cache_channel_out",
                                                                     "cache_time_out", "cache_len_out");
    const auto encoded = EncoderCacheManager::arrayOutput(encoderOutput, "encoded");
    if (!encoded) throw failed("Encoder failed to produce output");

    // Keeps the newest frames for the next chunk: 112 frames with carried = 9 give keep = 9 and
    // copy frames 103 to 111. With fewer frames than carried, all of them are kept.
    const int64_t keep = std::min(frames, carried);
    MLMultiArray nextMelCache({1, bins, keep}, MLMultiArrayDataType::float32);
    for (int64_t b = 0; b < bins; ++b)
        for (int64_t f = 0; f < keep; ++f)
            nextMelCache.setValue({0, b, f}, mel->value({0, b, frames - keep + f}));

    // Greedy decoding on local state, taken over only when the whole chunk succeeded.
    MLMultiArray h = *hState_, c = *cState_;
    int32_t previous = lastToken_;
    // The network works on h, c and previous, so after decoding these hold the state behind the
    // last emitted token.
    NemotronNetwork network(*decoder_, *joint_, h, c, previous);
    auto decoded = decodeGreedily(*encoded, 0, encoded->shape().back(),
                                  {.blankId = config_.blankIdx,
                                   .maxSymbolsPerFrame = kMaxSymbolsPerFrame,
                                   .endOfUtteranceId = std::nullopt},
                                  network);

    // A cache the encoder did not return keeps its former value instead of being cleared, because
    // processing requires all three to be present.
    if (caches.channel) cacheChannel_ = caches.channel;
    if (caches.time) cacheTime_ = caches.time;
    if (caches.len) cacheLen_ = caches.len;
    melCache_ = std::move(nextMelCache);
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = previous;
    ++processedChunks_;
    // Comes last because accepting tokens can lead to the callback, which may re-enter this
    // object; by then caches and decoder state already belong to the finished chunk.
    acceptTokensLocked(decoded.tokenIds);
}

// Finishing needs the vocabulary too, to turn the token ids into text.
void StreamingNemotronAsrManager::requireFinishableLocked() const {
    if (!tokenizer_) throw ASRError(ASRError::Kind::notInitialized);
    requireModelsLocked();
}

int64_t StreamingNemotronAsrManager::windowSamplesLocked() const {
    return config_.chunkSamples();
}

void StreamingNemotronAsrManager::reset() {
    std::scoped_lock lock(mutex_);
    resetStreamLocked();
    // A failure to rebuild the state is logged and not passed on, so callers of reset() do not see
    // it. The stream itself has been reset before this point.
    try {
        resetStatesLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::cleanup() {
    std::scoped_lock lock(mutex_);
    // Runs first because it builds new zeroed state, which the lines below then release.
    // Afterwards processing throws notInitialized until models are loaded or installed again;
    // config_ and mlConfiguration_ stay.
    reset();
    preprocessor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    // Returns a copy made under the lock, so a load running at the same time cannot change it in
    // the caller's hands.
    std::scoped_lock lock(mutex_);
    return config_;
}

platform::ml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::scoped_lock lock(mutex_);
    return mlConfiguration_;
}

int32_t StreamingNemotronAsrManager::lastToken() const {
    std::scoped_lock lock(mutex_);
    // Holds the blank id after a state reset, and changes only when a chunk that emitted tokens
    // has succeeded.
    return lastToken_;
}

std::optional<int64_t> StreamingNemotronAsrManager::cacheLength() const {
    std::scoped_lock lock(mutex_);
    return EncoderCacheManager::cacheLength(cacheLen_);
}

} // namespace corvandeli
