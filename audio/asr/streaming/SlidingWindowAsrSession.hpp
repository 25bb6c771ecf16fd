#pragma once

// Several live sources transcribed at once (the microphone and the system's output): one batch
// model set is loaded once and shared by a sliding-window recognizer per source; beside them the
// session may hold one cache-aware streaming engine per source. Operations may be called from
// any thread; models load and recognizers start outside the session's lock.

#include "audio/asr/streaming/SlidingWindowAsrManager.hpp"
#include "audio/asr/streaming/StreamingAsrManager.hpp"
#include "audio/asr/streaming/StreamingModelVariant.hpp"
#include "audio/asr/tdt/AsrModels.hpp"
#include "audio/foundation/audio/AudioSampleSource.hpp"
#include "audio/foundation/common/AppLogger.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace corvandeli {

class SlidingWindowAsrSession {
public:
    SlidingWindowAsrSession();

    // Downloads (when missing) and loads the v3 int8 set into the default folder, once.
    void loadModels();
    // The source's recognizer, made, loaded with the shared set and started when it has none
    // (the configuration of an existing one is ignored). Throws the load errors and
    // SlidingWindowAsrError (modelsNotLoaded) when loading left no set.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source,
                                                          const SlidingWindowAsrConfig& config);
    [[nodiscard]] std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Takes the recognizer out of the table; it goes on for whoever still holds it.
    void removeStream(AudioSource source);
    [[nodiscard]] std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's engine, made from the variant and loaded when it has none (whatever the
    // variant of an existing one).
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    [[nodiscard]] std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every recognizer, resets every engine, empties both tables and drops the models.
    void cleanup();

private:
    AppLogger logger_{"SlidingWindowSession"};
    mutable std::mutex mutex_; // guards the three below
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

} // namespace corvandeli
