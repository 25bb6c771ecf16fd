#include "app/session/OfflineSpeakerDiarizationService.hpp"

#include "app/core/AppLog.hpp"
#include "app/session/ModelLoadError.hpp"
#include "platform/ml/RecycledBuffers.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/ExceptionText.hpp"

#include <set>
#include <string>

#include <malloc.h>

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = "OfflineDiarization";

// The six default parts of the offline diarizer's configuration, each unchanged.
corvandeli::OfflineDiarizerConfig diarizerConfig() {
    corvandeli::OfflineDiarizerConfig config;
    config.segmentation = corvandeli::OfflineDiarizerConfig::Segmentation::defaults();
    config.embedding = corvandeli::OfflineDiarizerConfig::Embedding::defaults();
    config.clustering = corvandeli::OfflineDiarizerConfig::Clustering::defaults();
    config.vbx = corvandeli::OfflineDiarizerConfig::VBx::defaults();
    config.postProcessing = corvandeli::OfflineDiarizerConfig::PostProcessing::defaults();
    config.export_ = corvandeli::OfflineDiarizerConfig::Export::defaults();
    return config;
}

} // namespace

void OfflineSpeakerDiarizationService::preload(std::stop_token stop) {
    try {
        prepare(stop);
    } catch (const platform::system::CancellationError&) {
        logMessage(kCategory, "preload stopped: the program ends");
    }
}

void OfflineSpeakerDiarizationService::prepare(const std::stop_token& stop) {
    {
        std::scoped_lock lock(lock_);
        if (isModelReady_) return;
    }
    auto manager = std::make_shared<corvandeli::OfflineDiarizerManager>(diarizerConfig());
    try {
        manager->prepareModels(std::nullopt, false, stop);
    } catch (const platform::system::CancellationError&) {
        throw;
    } catch (...) {
        // A stop may reach the models' loader as another error that holds it.
        if (stop.stop_requested()) throw platform::system::CancellationError();
        const auto error = std::current_exception();
        const std::string description = platform::system::exceptionText(error);
        // Offline, with no copy on disk, is how a new computer without a network starts: nothing
        // failed that the first relabelling will not try again.
        if (hubOutOfReach(error)) {
            logMessage(
                kCategory,
                "models not on disk and the model hub out of reach; the next relabelling tries again: " +
                    description);
        } else {
            logError(kCategory, "preload failed: " + description);
        }
        return;
    }
    {
        std::scoped_lock lock(lock_);
        manager_ = std::move(manager);
        isModelReady_ = true;
    }
    logMessage(kCategory, "models ready");
}

std::vector<DiarizationSegment>
OfflineSpeakerDiarizationService::diarize(const std::filesystem::path& audioFile, std::stop_token stop) {
    const auto ready = [&] {
        std::scoped_lock lock(lock_);
        return isModelReady_;
    };
    if (!ready()) {
        prepare(stop);
        if (!ready()) throw DiarizationError::modelLoadFailed("models not available");
    }
    std::shared_ptr<corvandeli::OfflineDiarizerManager> manager;
    {
        std::scoped_lock lock(lock_);
        manager = manager_;
    }
    if (!manager) throw DiarizationError::modelLoadFailed("manager nil");

    logMessage(kCategory, "diarize start: " + audioFile.filename().string());
    // The pass's buffers grow with the recording (its samples alone take 230 MB an hour), and what
    // they free stays with the process unless asked for:
    // - the interpreter keeps the storage of the pass's largest results (its batches of windows)
    //   for reuse; the pass will not run again soon, and a live model gets its own back on its
    //   next run;
    // - the C library raises its trim threshold to twice the largest block it has unmapped (tens
    //   of MB after a pass) and keeps free memory below it at the top of each thread's arena,
    //   where malloc_trim does not reach: the pass's two threads leave theirs there. A fixed
    //   threshold (which also ends the library's adjusting of both, for the process) lets those
    //   go as the interpreter's storage is freed into them;
    // - malloc_trim then gives back the free pages of the main arena and of every arena's bins.
    struct GiveBackFreedMemory {
        ~GiveBackFreedMemory() {
            constexpr int kTrimThreshold = 1 << 20;
            ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
            platform::ml::releaseRecycledBuffers();
            ::malloc_trim(0);
        }
    } giveBack;
    std::vector<DiarizationSegment> segments;
    std::set<std::string> speakers;
    {
        corvandeli::DiarizationResult result;
        try {
            std::scoped_lock processing(processing_);
            result = manager->processFile(audioFile, stop);
        } catch (const platform::system::CancellationError&) {
            // The program ends; the caller makes it again at the next start.
            logMessage(kCategory, "diarize stopped: " + audioFile.filename().string());
            throw;
        } catch (...) {
            const std::string description = platform::system::exceptionText(std::current_exception());
            logMessage(kCategory, "diarize failed: " + description);
            throw DiarizationError::processFailed(description);
        }
        segments.reserve(result.segments.size());
        for (const auto& segment : result.segments) {
            segments.push_back({segment.speakerId, static_cast<double>(segment.startTimeSeconds),
                                static_cast<double>(segment.endTimeSeconds)});
            speakers.insert(segment.speakerId);
        }
    }
    logMessage(kCategory, "diarize done segments=" + std::to_string(segments.size()) +
                              " speakers=" + std::to_string(speakers.size()));
    return segments;
}

} // namespace sorabeni
