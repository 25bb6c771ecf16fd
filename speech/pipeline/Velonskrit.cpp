/*
 * Builds the pipeline from its configuration, guards its replaceable parts, and adds up the
 * progress of its runs. The constructor fills the parts, then sets up, prewarms and loads models
 * in that order. Afterwards the accessors copy a value or shared pointer under mutex_, so a caller
 * can keep using a part that another thread has just replaced. The mutex is not recursive: code
 * holding it must use the fields directly, and callbacks run after it is released.
 * PipelineProgress has a mutex of its own and works out its figures from the children whenever it
 * is asked.
 */
#include "speech/pipeline/Velonskrit.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/DeviceInformation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velonskrit {

using quorincore::Logging;
using quorincore::ModelState;

// ---- PipelineProgress ----

int64_t PipelineProgress::totalUnitCount() const {
    std::scoped_lock lock(mutex_);
    return totalUnitCount_;
}

void PipelineProgress::setTotalUnitCount(int64_t units) {
    std::scoped_lock lock(mutex_);
    totalUnitCount_ = units;
}

// A child adds its weight times its finished share: weight 4 at 5 of 10 units gives 2.0. Children
// are asked while mutex_ is held, so they must not call back into this object.
double PipelineProgress::completedUnits() const {
    double units = 0;
    for (const auto& child : children_) {
        const int64_t total = child.progress->totalUnitCount();
        const int64_t completed = child.progress->completedUnitCount();
        // A finished child counts with exactly its weight, and one that overshoots, say 12 of 10,
        // adds no more than that. A child whose total is not yet positive adds nothing, which also
        // avoids dividing by zero.
        if (total > 0 && completed >= total) {
            units += static_cast<double>(child.pendingUnitCount);
        } else if (total > 0) {
            units += static_cast<double>(child.pendingUnitCount) * static_cast<double>(completed) /
                     static_cast<double>(total);
        }
    }
    return units;
}

int64_t PipelineProgress::completedUnitCount() const {
    std::scoped_lock lock(mutex_);
    // Rounds the sum and not each child: two children of weight 1, each three quarters done, give
    // 1.5 and so 1 unit.
    return static_cast<int64_t>(std::floor(completedUnits()));
}

double PipelineProgress::fractionCompleted() const {
    std::scoped_lock lock(mutex_);
    if (totalUnitCount_ <= 0) return 0.0;
    // Uses the unrounded sum, so progress moves between whole units. The cap matters when the
    // children's weights add up to more than the total.
    return std::min(1.0, completedUnits() / static_cast<double>(totalUnitCount_));
}

bool PipelineProgress::isFinished() const {
    std::scoped_lock lock(mutex_);
    // With no positive total the work counts as unfinished, even without children. The weights
    // must reach the total: two children of weight 1 under a total of 3 never finish it.
    return totalUnitCount_ > 0 && completedUnits() >= static_cast<double>(totalUnitCount_);
}

// Leaves the total alone, so the caller has to raise it with setTotalUnitCount() to match. The
// child must not be null, since completedUnits() dereferences it.
void PipelineProgress::addChild(std::shared_ptr<Progress> child, int64_t pendingUnitCount) {
    std::scoped_lock lock(mutex_);
    children_.push_back({std::move(child), pendingUnitCount});
}

std::vector<std::shared_ptr<Progress>> PipelineProgress::children() const {
    std::scoped_lock lock(mutex_);
    std::vector<std::shared_ptr<Progress>> result;
    result.reserve(children_.size());
    for (const auto& child : children_) result.push_back(child.progress);
    return result;
}

// ---- Construction ----

std::string Velonskrit::deviceName() {
    return quorincore::deviceModelIdentifier();
}

// Writes the fields without mutex_, as no other thread can have the object yet. Parts missing from
// the configuration get default ones, except the voice activity detector, which stays null.
Velonskrit::Velonskrit(const VelonskritConfig& config, std::stop_token stop) {
    modelCompute_ = config.computeOptions.value_or(ModelComputeOptions{});
    audioInputConfig_ = config.audioInputConfig ? *config.audioInputConfig : AudioInputConfig{};
    audioProcessor_ = config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
    featureExtractor_ =
        config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>();
    audioEncoder_ = config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>();
    textDecoder_ = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
    // Applies to a decoder supplied by the caller as well, so its own filters are replaced.
    if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
    segmentSeeker_ = config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
    voiceActivityDetector_ = config.voiceActivityDetector;
    // Without a tokenizer folder the download base serves as one; when both are absent the field
    // stays empty.
    tokenizerFolder_ = config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase;
    useBackgroundDownloadSession_ = config.useBackgroundDownloadSession;

    // Set before the first step below so that messages from setup and loading already follow this
    // configuration. The logger is shared, so a pipeline built later changes the level for this
    // one too.
    Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);

    // Deliberately not virtual dispatch: a derived class is not built yet.
    Velonskrit::setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken,
                            config.modelFolder, config.download, Constants::defaultRemoteConfigName,
                            config.modelEndpoint ? std::string_view(*config.modelEndpoint)
                                                 : Constants::defaultRemoteEndpoint,
                            stop);
    // Comes before loading because a prewarm pass ends with the models released; in the reverse
    // order the loaded models would be lost.
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        Velonskrit::prewarmModels(stop);
    }
    // With load unset, only a folder named in the configuration triggers loading. A model that
    // setupModels() has just downloaded is not loaded here, because the test looks at
    // config.modelFolder and not at modelFolder_.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        Velonskrit::loadModels(false, stop);
    }
}

Velonskrit::~Velonskrit() {
    // The processor can be null after setAudioProcessor(). The local pointer keeps it alive
    // through the call, which runs without mutex_.
    if (const auto processor = audioProcessor()) processor->stopRecording();
}

// ---- Fields ----

ModelVariant Velonskrit::modelVariant() const {
    std::scoped_lock lock(mutex_);
    return modelVariant_;
}

ModelState Velonskrit::modelState() const {
    std::scoped_lock lock(mutex_);
    return modelState_;
}

// Swaps the state and copies the callback under one lock, so the reported previous state is
// exactly the one replaced.
void Velonskrit::setModelState(ModelState state) {
    ModelState previous{};
    ModelStateCallback callback;
    {
        std::scoped_lock lock(mutex_);
        previous = std::exchange(modelState_, state);
        callback = modelStateCallback_;
    }
    // Called after the lock is released, so the callback may use accessors such as modelState()
    // without deadlock. The copy stays valid even if another thread sets a new callback meanwhile.
    if (callback) callback(previous, state);
}

ModelComputeOptions Velonskrit::modelCompute() const {
    std::scoped_lock lock(mutex_);
    return modelCompute_;
}

// Only stores the options; models already loaded are not touched.
void Velonskrit::setModelCompute(const ModelComputeOptions& options) {
    std::scoped_lock lock(mutex_);
    modelCompute_ = options;
}

AudioInputConfig Velonskrit::audioInputConfig() const {
    std::scoped_lock lock(mutex_);
    return audioInputConfig_;
}

void Velonskrit::setAudioInputConfig(const AudioInputConfig& config) {
    std::scoped_lock lock(mutex_);
    audioInputConfig_ = config;
}

std::shared_ptr<WhisperTokenizer> Velonskrit::tokenizer() const {
    std::scoped_lock lock(mutex_);
    return tokenizer_;
}

// Both assignments happen under one lock, so no other thread can swap the decoder between them.
// textDecoder_ must not be null here, and the decoder's setTokenizer() must not call this
// pipeline's accessors, which would wait for the same mutex.
void Velonskrit::setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) {
    std::scoped_lock lock(mutex_);
    // A copy, because the parameter is still needed for the decoder on the next line.
    tokenizer_ = tokenizer;
    textDecoder_->setTokenizer(std::move(tokenizer));
}

std::shared_ptr<AudioProcessing> Velonskrit::audioProcessor() const {
    std::scoped_lock lock(mutex_);
    return audioProcessor_;
}

// Does not stop a recording on the old processor; clearState() and the destructor reach only the
// current one. If this was the last reference, the old processor is destroyed with mutex_ held, so
// its destructor must not call the pipeline.
void Velonskrit::setAudioProcessor(std::shared_ptr<AudioProcessing> processor) {
    std::scoped_lock lock(mutex_);
    audioProcessor_ = std::move(processor);
}

std::shared_ptr<FeatureExtracting> Velonskrit::featureExtractor() const {
    std::scoped_lock lock(mutex_);
    return featureExtractor_;
}

void Velonskrit::setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor) {
    std::scoped_lock lock(mutex_);
    featureExtractor_ = std::move(extractor);
}

std::shared_ptr<AudioEncoding> Velonskrit::audioEncoder() const {
    std::scoped_lock lock(mutex_);
    return audioEncoder_;
}

void Velonskrit::setAudioEncoder(std::shared_ptr<AudioEncoding> encoder) {
    std::scoped_lock lock(mutex_);
    audioEncoder_ = std::move(encoder);
}

std::shared_ptr<TextDecoding> Velonskrit::textDecoder() const {
    std::scoped_lock lock(mutex_);
    return textDecoder_;
}

// The new decoder is not given tokenizer_; call setTokenizer() afterwards to hand it over.
void Velonskrit::setTextDecoder(std::shared_ptr<TextDecoding> decoder) {
    std::scoped_lock lock(mutex_);
    textDecoder_ = std::move(decoder);
}

std::shared_ptr<SegmentSeeking> Velonskrit::segmentSeeker() const {
    std::scoped_lock lock(mutex_);
    return segmentSeeker_;
}

void Velonskrit::setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker) {
    std::scoped_lock lock(mutex_);
    segmentSeeker_ = std::move(seeker);
}

std::shared_ptr<VoiceActivityDetector> Velonskrit::voiceActivityDetector() const {
    std::scoped_lock lock(mutex_);
    return voiceActivityDetector_;
}

void Velonskrit::setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector) {
    std::scoped_lock lock(mutex_);
    voiceActivityDetector_ = std::move(detector);
}

// A copy taken at this moment; later changes to the timings do not show in it.
TranscriptionTimings Velonskrit::currentTimings() const {
    std::scoped_lock lock(mutex_);
    return currentTimings_;
}

std::shared_ptr<PipelineProgress> Velonskrit::progress() const {
    std::scoped_lock lock(mutex_);
    return progress_;
}

std::optional<std::filesystem::path> Velonskrit::modelFolder() const {
    std::scoped_lock lock(mutex_);
    return modelFolder_;
}

// Stores the path without checking that it exists and without loading anything from it.
void Velonskrit::setModelFolder(std::optional<std::filesystem::path> folder) {
    std::scoped_lock lock(mutex_);
    modelFolder_ = std::move(folder);
}

std::optional<std::filesystem::path> Velonskrit::tokenizerFolder() const {
    std::scoped_lock lock(mutex_);
    return tokenizerFolder_;
}

void Velonskrit::setTokenizerFolder(std::optional<std::filesystem::path> folder) {
    std::scoped_lock lock(mutex_);
    tokenizerFolder_ = std::move(folder);
}

bool Velonskrit::useBackgroundDownloadSession() const {
    std::scoped_lock lock(mutex_);
    return useBackgroundDownloadSession_;
}

SegmentDiscoveryCallback Velonskrit::segmentDiscoveryCallback() const {
    std::scoped_lock lock(mutex_);
    return segmentDiscoveryCallback_;
}

void Velonskrit::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    std::scoped_lock lock(mutex_);
    segmentDiscoveryCallback_ = std::move(callback);
}

ModelStateCallback Velonskrit::modelStateCallback() const {
    std::scoped_lock lock(mutex_);
    return modelStateCallback_;
}

// An empty callback turns reporting off, as setModelState() tests it before calling.
void Velonskrit::setModelStateCallback(ModelStateCallback callback) {
    std::scoped_lock lock(mutex_);
    modelStateCallback_ = std::move(callback);
}

TranscriptionStateCallback Velonskrit::transcriptionStateCallback() const {
    std::scoped_lock lock(mutex_);
    return transcriptionStateCallback_;
}

void Velonskrit::setTranscriptionStateCallback(TranscriptionStateCallback callback) {
    std::scoped_lock lock(mutex_);
    transcriptionStateCallback_ = std::move(callback);
}

void Velonskrit::clearState() {
    // Has to come before the lock below: audioProcessor() takes mutex_ itself and would deadlock
    // under it.
    if (const auto processor = audioProcessor()) processor->stopRecording();
    std::scoped_lock lock(mutex_);
    currentTimings_ = TranscriptionTimings{};
}

void Velonskrit::loggingCallback(Logging::LoggingCallback callback) {
    // Needs no lock, as it touches no field of the pipeline.
    Logging::shared().setLoggingCallback(std::move(callback));
}

} // namespace velonskrit
