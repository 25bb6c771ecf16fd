// Model preparation of OfflineDiarizerManager: loading (with one fallback for a damaged cache),
// installing models loaded elsewhere, and the warm-up after every load.

#include "audio/diarization/offline/OfflineDiarizerManager.hpp"

#include "audio/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "audio/diarization/offline/OfflineSegmentationProcessor.hpp"
#include "audio/diarization/offline/PLDATransform.hpp"
#include "audio/foundation/arrays/ZeroCopyFeatureProvider.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/NumberText.hpp"

#include <chrono>

namespace corvandeli {

namespace {

using platform::system::fixed;

// Windows longer than this are not warmed up: their silent input alone would not fit in memory.
constexpr int64_t kLargestWarmupWindow = int64_t{1} << 31;

// The purge and nothing else here uses this path, so what goes away is one folder below `base`,
// not `base` itself.
std::filesystem::path repositoryFolder(const std::filesystem::path& base) {
    return base / folderName(Repo::diarizer);
}

// An error while removing passes to the caller. Both callers in prepareModels log it and go on to
// the load, which then works with whatever is left on disk.
void purgeDiarizerCache(const std::filesystem::path& base) {
    (void)platform::system::removeItem(repositoryFolder(base));
}

} // namespace

// Installs without a warm-up: models handed in from elsewhere run cold on their first use unless
// prewarmModels is called as well. prepareModels calls this with preparationMutex_ held, so it
// must not lock that mutex itself.
void OfflineDiarizerManager::initializeModels(OfflineDiarizerModels models) {
    store(std::move(models));
    logger_.info("Offline diarizer models initialized");
}

// Makes at most two load attempts. The second runs only if the first failed on a damaged cache,
// and its error goes to the caller. Models installed earlier are not touched until a load has
// succeeded, because initializeModels comes after the load.
void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           bool forceRedownload, std::stop_token stop) {
    // Held for the whole load: a second caller waits here and then finds the models in the check
    // below instead of loading them again.
    const std::scoped_lock preparing(preparationMutex_);
    if (!forceRedownload && models()) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // Normalized as text only, without a look at the disk: "a/./b/../c" becomes "a/c".
    const std::filesystem::path base =
        (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) {
        try {
            purgeDiarizerCache(base);
        } catch (const std::exception& error) {
            logger_.warning("Failed to purge diarizer cache during forced reload: " +
                            std::string(error.what()));
        }
    }
    // The cancellation handler has to stand before the general one; otherwise a stop could be
    // taken for a failed load and reach the fallback.
    try {
        // `loaded` is copied into the manager and not moved, since the warm-up still reads it.
        // prewarmModels swallows its own exceptions, so a failed warm-up cannot send a good load
        // into the fallback.
        auto loaded = OfflineDiarizerModels::load(base, {}, stop);
        initializeModels(loaded);
        prewarmModels(loaded);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (const platform::system::CancellationError&) {
        throw; // stopped by the caller: nothing failed
    } catch (const std::exception& error) {
        const std::string line = "Initial offline diarizer model load failed: " + std::string(error.what());
        // Only missing or damaged files are worth a fresh download; an unsupported model, the
        // network or a rate limit would fail the same way again and must not cost the cache.
        if (!DownloadUtils::isDamagedCacheError(error)) {
            // The caller gets this error to report as it sees fit (offline, it is no fault):
            // logged here at error, one failure would read as two.
            logger_.debug(line);
            throw;
        }
        logger_.error(line);
    }
    logger_.info("Attempting fallback download and compilation");
    // The second load is tried even if the folder could not be removed, so this block lets no
    // standard exception out.
    try {
        purgeDiarizerCache(base);
    } catch (const std::exception& error) {
        logger_.warning("Failed to remove cached diarizer repo before fallback: " +
                        std::string(error.what()));
    }
    try {
        auto loaded = OfflineDiarizerModels::load(base, {}, stop);
        initializeModels(loaded);
        prewarmModels(loaded);
        logger_.info("Fallback download + compile completed in " + fixed(loaded.compilationDuration, 2) +
                     "s at " + base.string());
    } catch (const platform::system::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger_.error("Fallback offline diarizer model load failed: " + std::string(error.what()));
        throw;
    }
}

// Runs both model stages once on made-up input. The stages are independent: a failure in the first
// is logged at debug level and the second still runs.
void OfflineDiarizerManager::prewarmModels(const OfflineDiarizerModels& models) const {
    const int64_t windowSamples = config_.segmentation.chunkSize();
    auto started = std::chrono::steady_clock::now();
    // Captures `started` by reference, so setting it anew before the second stage restarts the
    // measurement.
    const auto elapsed = [&] {
        return fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 3);
    };
    try {
        // The throw only leads to the catch below, which logs the stage as skipped. It keeps a
        // size below 1 away from the array's shape.
        if (windowSamples < 1 || windowSamples > kLargestWarmupWindow)
            throw OfflineDiarizationError(OfflineDiarizationError::Kind::invalidConfiguration,
                                          "window of " + std::to_string(windowSamples) + " samples");
        const ANEMemoryOptimizer optimizer;
        const auto silence =
            optimizer.createAlignedArray({1, 1, windowSamples}, platform::ml::MLMultiArrayDataType::float32);
        (void)models.segmentationModel->prediction(
            ZeroCopyDiarizerFeatureProvider({{"audio", platform::ml::MLFeatureValue(silence)}}));
        logger_.debug("Segmentation model prewarmed in " + elapsed() + "s");
    } catch (const std::exception& error) {
        logger_.debug("Segmentation prewarm skipped: " + std::string(error.what()));
    }
    started = std::chrono::steady_clock::now();
    try {
        // Checked again because the first stage's catch swallowed the same error. A negative size
        // would turn into a huge one in the cast to size_t below.
        if (windowSamples < 1 || windowSamples > kLargestWarmupWindow)
            throw OfflineDiarizationError(OfflineDiarizationError::Kind::invalidConfiguration,
                                          "window of " + std::to_string(windowSamples) + " samples");
        // The constructor checks the models' inputs and outputs and throws if one is missing,
        // which also ends up as a skipped stage.
        const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                  PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                                  config_);
        // The smallest input that reaches every model: one window, one frame, one speaker. The
        // weight of 1.0 matters: the mask sum 1 passes the limit of 0.2 × 1 frame, while a weight
        // of 0 would be dropped as an empty mask and the embedding and PLDA steps would not run.
        SegmentationOutput synthetic;
        synthetic.logProbs = {{{0.0f}}};
        synthetic.speakerWeights = {{{1.0f}}};
        synthetic.numChunks = 1;
        synthetic.numFrames = 1;
        synthetic.numSpeakers = 1;
        synthetic.chunkOffsets = {0.0};
        // One frame stands for the whole window, e.g. 10 s. The lower bound keeps the duration
        // positive even if the configured window is 0.
        synthetic.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        (void)extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(windowSamples), 0.0f),
                                          synthetic);
        logger_.debug("Embedding stack prewarmed in " + elapsed() + "s");
    } catch (const std::exception& error) {
        logger_.debug("Embedding prewarm skipped: " + std::string(error.what()));
    }
}

} // namespace corvandeli
