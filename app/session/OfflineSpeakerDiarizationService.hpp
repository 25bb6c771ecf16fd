#pragma once

// Offline speaker diarization of a whole recorded file, for relabelling a finished session: the
// audio package's offline diarizer with its default configuration, its models prepared once (at
// start-up, or by the first diarization) and kept for the life of the service.
//
//   OfflineSpeakerDiarizationService service;
//   service.preload(stop);                                    // background, at start-up
//   const auto segments = service.diarize(folder / "system.m4a");   // background
//
// Both calls block and may come from any thread. Diarizations run one at a time: two sessions
// that finish close together are diarized one after the other on the one prepared diarizer. A
// diarization whose stop is requested ends at the diarizer's next checkpoint, or before it starts
// when it still waits for the one under way.

#include "app/session/SessionServices.hpp"

#include "audio/diarization/offline/OfflineDiarizerManager.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace sorabeni {

class OfflineSpeakerDiarizationService final : public OfflineDiarizationService {
public:
    OfflineSpeakerDiarizationService() = default;

    // Prepares the models from the package's model folder (downloading what is missing) unless
    // ready; a failure is logged (an error, or a notice when the hub is out of reach) and leaves
    // the service not ready, and so does a `stop` (the program ends), which ends a download or
    // load under way at its next checkpoint.
    void preload(std::stop_token stop = {}) override;
    // The file's speaker segments in order, in seconds from its start; empty when the diarizer
    // finds none. Throws DiarizationError: modelLoadFailed when no models can be prepared,
    // processFailed when the file cannot be read or the diarizer fails on it; and
    // platform::system::CancellationError once `stop` is requested.
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path& audioFile,
                                                          std::stop_token stop = {}) override;

private:
    // preload(), which a stop ends with CancellationError while the models load.
    void prepare(const std::stop_token& stop);

    std::mutex lock_; // guards the two fields below
    std::shared_ptr<corvandeli::OfflineDiarizerManager> manager_;
    bool isModelReady_ = false;
    // Held for each whole diarization.
    std::mutex processing_;
};

} // namespace sorabeni
