/*
 * Keeps one loaded model set and hands out at most one registered sliding-window recognizer and
 * one streaming engine for each audio source. A new recognizer gets a copy of the model set, is
 * started and then registered; an engine loads its own models first. The model set and both maps
 * are guarded by one mutex, which is not held during downloads, loading and starting, so
 * overlapping calls can do the same work twice. cleanup() empties everything, and a later
 * createStream() loads the models again.
 */
#include "audio/asr/streaming/SlidingWindowAsrSession.hpp"

#include "audio/asr/streaming/SlidingWindowAsrError.hpp"

namespace corvandeli {

SlidingWindowAsrSession::SlidingWindowAsrSession() {
    logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::loadModels() {
    {
        // Held for the check only, so other calls are not blocked during a download. Two
        // overlapping calls may therefore both load, and the later one's set is kept. If loading
        // throws, the stored set stays as it was.
        std::scoped_lock lock(mutex_);
        if (loadedModels_) {
            logger_.info("Models already loaded, skipping initialization");
            return;
        }
    }
    logger_.info("Loading ASR models for session...");
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, false);
    auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, false);
    std::scoped_lock lock(mutex_);
    loadedModels_ = std::move(models);
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager>
SlidingWindowAsrSession::createStream(AudioSource source, const SlidingWindowAsrConfig& config) {
    std::optional<AsrModels> models;
    {
        std::scoped_lock lock(mutex_);
        // The source alone decides: a running stream comes back as it is, and the configuration
        // passed in is not applied to it.
        if (const auto found = streams_.find(source); found != streams_.end()) {
            logger_.warning("Stream already exists for source: " + caseName(source) +
                            ". Returning existing stream.");
            return found->second;
        }
        // A copy taken under the lock, so a cleanup() that comes later cannot take the models away
        // from the stream being made.
        models = loadedModels_;
    }
    if (!models) {
        loadModels();
        std::scoped_lock lock(mutex_);
        models = loadedModels_;
        // loadModels() throws on its own failures, so an empty set here means that it was cleared
        // between loading and this lock, as cleanup() does.
        if (!models) throw SlidingWindowAsrError(SlidingWindowAsrError::Kind::modelsNotLoaded);
    }
    logger_.info("Creating new stream for source: " + caseName(source));
    auto stream = std::make_shared<SlidingWindowAsrManager>(config);
    stream->loadModels(std::move(*models));
    // Started before it is registered: if loading or starting throws, the map keeps no half-made
    // stream and the next call can try again.
    stream->startStreaming(source);
    std::shared_ptr<SlidingWindowAsrManager> replaced;
    {
        std::scoped_lock lock(mutex_);
        auto& slot = streams_[source];
        // For a source without an entry the slot is created empty, so there is nothing to replace.
        // Any earlier recognizer is carried out of the block and cancelled without the session's
        // lock.
        replaced = std::exchange(slot, stream);
    }
    // An overlapping call for the same source stored its recognizer meanwhile: it would go on
    // running with nobody able to reach it through the session.
    if (replaced && replaced != stream) replaced->cancel();
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::scoped_lock lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::scoped_lock lock(mutex_);
    // Erasing does not cancel: a caller that still holds the recognizer can go on streaming. If
    // the session held the last pointer, the recognizer's destructor cancels it and waits for its
    // thread.
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + caseName(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>
SlidingWindowAsrSession::activeStreams() const {
    std::scoped_lock lock(mutex_);
    // A copy of the map: later additions and removals do not show in it, but the recognizers are
    // shared and stay alive as long as the caller keeps it.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    {
        std::scoped_lock lock(mutex_);
        // Engines are kept by source, not by variant, so asking for another variant returns the
        // existing engine until removeEngine() is called.
        if (const auto found = engines_.find(source); found != engines_.end()) {
            logger_.warning("Engine already exists for source: " + caseName(source) +
                            ". Returning existing engine.");
            return found->second;
        }
    }
    logger_.info("Creating " + displayName(variant) + " engine for source: " + caseName(source));
    auto engine = createManager(variant);
    // Runs unlocked and before registration, so an engine whose models fail to load never enters
    // the map.
    engine->loadModels();
    std::scoped_lock lock(mutex_);
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::scoped_lock lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::scoped_lock lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + caseName(source));
}

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        // Everything is moved out in one step, so other calls see the session either full or
        // empty. The slower cancelling and resetting then runs without the lock, on local maps
        // that keep the objects alive meanwhile.
        std::scoped_lock lock(mutex_);
        streams = std::exchange(streams_, {});
        engines = std::exchange(engines_, {});
        loadedModels_.reset();
    }
    for (const auto& [source, stream] : streams) {
        // A cancelled recognizer takes no more audio, even where a caller still holds it. The
        // engines below are only reset.
        stream->cancel();
        logger_.info("Cancelled stream for source: " + caseName(source));
    }
    for (const auto& [source, engine] : engines) {
        engine->reset();
        logger_.info("Reset engine for source: " + caseName(source));
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

} // namespace corvandeli
