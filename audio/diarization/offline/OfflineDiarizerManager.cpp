/*
 * Runs a recording through speaker diarization. Two jobs work on the same audio at once, one
 * segmenting it in windows and the other extracting embeddings with the help of those windows;
 * clustering and reconstruction follow when both are done. Windows pass between the jobs through a
 * stream, while results and exceptions come back through promises. Samples and files both end in
 * processSource, which validates the settings and obtains the models before it starts a thread. A
 * stop request is checked between stages and forwarded to both jobs.
 */
#include "audio/diarization/offline/OfflineDiarizerManager.hpp"

#include "audio/diarization/offline/AHCClustering.hpp"
#include "audio/diarization/offline/KMeansClustering.hpp"
#include "audio/diarization/offline/OfflineClusterAssignment.hpp"
#include "audio/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "audio/diarization/offline/OfflineEmbeddingsExport.hpp"
#include "audio/diarization/offline/OfflineReconstruction.hpp"
#include "audio/diarization/offline/OfflineSegmentationProcessor.hpp"
#include "audio/diarization/offline/PLDATransform.hpp"
#include "audio/diarization/offline/SegmentationChunkStream.hpp"
#include "audio/diarization/offline/VBxClustering.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/NumberText.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <thread>

namespace corvandeli {

namespace {

using platform::system::swiftDescription;
using Kind = OfflineDiarizationError::Kind;

// Uses the steady clock, so a change of the system time during a run cannot distort the durations.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<double> widened(const std::vector<float>& values) {
    return {values.begin(), values.end()};
}

} // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

// Returns a copy made under the lock, so a run keeps the set it started with even if store()
// replaces it meanwhile.
std::optional<OfflineDiarizerModels> OfflineDiarizerManager::models() const {
    std::scoped_lock lock(modelsMutex_);
    return models_;
}

void OfflineDiarizerManager::store(OfflineDiarizerModels models) {
    std::scoped_lock lock(modelsMutex_);
    models_ = std::move(models);
}

DiarizationResult OfflineDiarizerManager::processSamples(std::vector<float> samples, std::stop_token stop) {
    // The source lives on this stack frame and the jobs refer to it; that works because
    // processSource does not return before both threads have joined.
    const ArrayAudioSampleSource source(std::move(samples));
    return processSource(source, 0.0, std::move(stop));
}

DiarizationResult OfflineDiarizerManager::processFile(const std::filesystem::path& file,
                                                      std::stop_token stop) {
    // The converter cannot use a sample rate of zero or less; refuse such a configuration first.
    config_.validate();
    platform::system::throwIfCancelled(stop);
    const AudioSourceFactory factory;
    // `converted` must stay alive until processSource returns, since only a reference to its
    // source is handed on. The load duration goes along purely for the timings.
    const auto converted = factory.makeDiskBackedSource(file, config_.segmentation.sampleRate);
    return processSource(converted.source, converted.loadDuration, std::move(stop));
}

// Prepares models only when none are stored, then reads the store again, so preparation has to
// leave its result there. If it returns without doing so, the caller gets modelNotLoaded.
OfflineDiarizerModels OfflineDiarizerManager::ensureModels(const std::stop_token& stop) {
    if (auto present = models()) return *present;
    prepareModels(std::nullopt, false, stop);
    if (auto present = models()) return *present;
    throw OfflineDiarizationError(Kind::modelNotLoaded, "offline-diarizer");
}

DiarizationResult OfflineDiarizerManager::processSource(const AudioSampleSource& source,
                                                        double audioLoadingSeconds, std::stop_token stop) {
    config_.validate();
    platform::system::throwIfCancelled(stop);
    const OfflineDiarizerModels models = ensureModels(stop);
    // Taken after the models are available, so preparing them is not counted in the total used for
    // the timings below.
    const auto callStart = std::chrono::steady_clock::now();

    SegmentationChunkStream stream;
    std::stop_source jobs;
    // The caller's stop reaches both jobs: each sees it at its next batch or window, and the
    // embedding job waiting for windows wakes up.
    const std::stop_callback forwardStop(stop, [&jobs] { jobs.request_stop(); });
    // Each promise carries a job's output together with its running time in seconds, or the
    // exception that ended it. An exception leaving a thread function would terminate the program,
    // which is why both jobs catch everything.
    std::promise<std::pair<SegmentationOutput, double>> segmentationPromise;
    std::promise<std::pair<std::vector<TimedEmbedding>, double>> embeddingPromise;
    auto segmentationResult = segmentationPromise.get_future();
    auto embeddingResult = embeddingPromise.get_future();
    {
        // The lambda takes no stop token, so the stop request a jthread issues on destruction does
        // not reach the work. Leaving the scope therefore waits for a normal finish; cancellation
        // goes through `jobs` alone.
        const std::jthread segmentationJob([&] {
            try {
                const OfflineSegmentationProcessor processor;
                const auto started = std::chrono::steady_clock::now();
                auto output = processor.segment(
                    source, *models.segmentationModel, config_.segmentation,
                    [&](const SegmentationChunk& chunk) {
                        // True only when the window was refused and the stream has been
                        // terminated, so a refusal by itself does not count as the consumer being
                        // gone.
                        return !stream.yield(chunk) && stream.isTerminated();
                    },
                    jobs.get_token());
                // Marks the end of the windows for the embedding job. The scope cannot end until
                // that job has finished too, so it must not be left waiting for more.
                stream.finish();
                segmentationPromise.set_value({std::move(output), secondsSince(started)});
            } catch (...) {
                // Passes the failure to the consumer as well, so that it does not take the end of
                // the stream for a complete recording.
                stream.finish(std::current_exception());
                segmentationPromise.set_exception(std::current_exception());
            }
        });
        const std::jthread embeddingJob([&] {
            try {
                const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                          PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                                          config_);
                const auto started = std::chrono::steady_clock::now();
                auto embeddings = extractor.extractEmbeddings(source, stream, jobs.get_token());
                embeddingPromise.set_value({std::move(embeddings), secondsSince(started)});
            } catch (...) {
                // The producer sees its consumer gone and stops handing windows over.
                stream.terminate();
                embeddingPromise.set_exception(std::current_exception());
            }
        });
        // Both jobs end before this scope does: the jthreads join here.
    }
    std::exception_ptr failure;
    std::pair<SegmentationOutput, double> segmentation;
    std::pair<std::vector<TimedEmbedding>, double> extraction;
    try {
        segmentation = segmentationResult.get();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        extraction = embeddingResult.get();
    } catch (...) {
        // A failed segmentation also closes the stream with its exception, so the embedding job
        // may fail as a consequence. Keeping the first exception reports the segmentation failure
        // as the cause.
        if (!failure) failure = std::current_exception();
    }
    if (failure) {
        jobs.request_stop();
        stream.finish(failure);
        std::rethrow_exception(failure);
    }

    logger_.debug("Segmentation completed in " + swiftDescription(segmentation.second) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(extraction.first.size()) +
                  " vectors in " + swiftDescription(extraction.second) + "s (async)");
    const auto& embeddings = extraction.first;
    // Checked before clustering, so the code below can count on at least one embedding.
    if (embeddings.empty()) throw OfflineDiarizationError(Kind::noSpeechDetected);

    platform::system::throwIfCancelled(stop);
    const Clustered clustered = clusterEmbeddings(models, segmentation.first, embeddings, stop);
    platform::system::throwIfCancelled(stop);
    const OfflineReconstruction reconstruction(config_);
    auto segments =
        reconstruction.reconstruct(segmentation.first, clustered.chunkAssignments, clustered.centroids);
    auto database = OfflineReconstruction::buildSpeakerDatabase(segments);
    if (config_.export_.embeddingsPath)
        exportEmbeddings(embeddings, clustered.assignments, *config_.export_.embeddingsPath, logger_);

    const double total = secondsSince(callStart);
    // The two jobs overlap, so their times can add up to more than the elapsed time. With 11 s in
    // total, 8 s of segmentation, 9 s of extraction and 1 s of clustering the rest is -7, which is
    // reported as 0.
    const double rest = total - segmentation.second - extraction.second - clustered.seconds;
    const double postProcessing = rest > 0 ? rest : 0.0;
    return {std::move(segments), std::move(database),
            PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentation.second,
                            extraction.second, clustered.seconds, postProcessing)};
}

// Learns centroids from the finite embeddings only, then assigns the full list to them. `doubles`
// and `rhos` are parallel to `embeddings`, whereas the `clustering...` vectors and `labels` are
// parallel to `kept`; the two kinds of index must not be mixed.
OfflineDiarizerManager::Clustered OfflineDiarizerManager::clusterEmbeddings(
    const OfflineDiarizerModels& models, const SegmentationOutput& segmentation,
    const std::vector<TimedEmbedding>& embeddings, const std::stop_token& stop) const {
    std::vector<std::vector<double>> doubles, rhos;
    doubles.reserve(embeddings.size());
    rhos.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        doubles.push_back(widened(embedding.embedding256));
        rhos.push_back(embedding.rho128);
    }
    // Starts after the widening above, so that copying counts toward post-processing rather than
    // clustering.
    const auto started = std::chrono::steady_clock::now();
    const auto kept = finiteEmbeddingIndices(embeddings);
    std::vector<std::vector<double>> clusteringEmbeddings, clusteringRhos;
    for (const int64_t index : kept) {
        clusteringEmbeddings.push_back(doubles[static_cast<std::size_t>(index)]);
        clusteringRhos.push_back(rhos[static_cast<std::size_t>(index)]);
    }
    logger_.debug("Clustering will use " + std::to_string(kept.size()) + "/" +
                  std::to_string(embeddings.size()) + " embeddings (NaN filtered)");

    std::vector<int64_t> labels;
    // Agglomerative clustering needs at least two points. A single embedding forms cluster 0, and
    // with none `labels` stays empty.
    if (clusteringEmbeddings.size() >= 2) {
        labels = AHCClustering().cluster(clusteringEmbeddings, config_.clustering.threshold);
    } else if (clusteringEmbeddings.size() == 1) {
        labels = {0};
    }
    std::optional<SpeakerCountConstraints> constraints;
    const auto& clustering = config_.clustering;
    if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers) {
        // Resolved against the number of finite embeddings, since those are what gets clustered.
        // With no speaker setting present, `constraints` stays empty.
        constraints = SpeakerCountConstraints::resolve(std::ssize(kept), clustering.numSpeakers,
                                                       clustering.minSpeakers, clustering.maxSpeakers);
    }
    // Each clustering of a long recording takes a while.
    platform::system::throwIfCancelled(stop);
    VBxOutput vbx;
    if (!clusteringRhos.empty() && !labels.empty()) {
        const PLDATransform forVBx(models.pldaRhoModel, models.pldaPsi);
        vbx = VBxClustering(config_, forVBx.psi())
                  .cluster(clusteringRhos, clusteringEmbeddings, labels, constraints);
    } else {
        vbx.hardClusters = {labels};
        // Labels count from 0, so the highest one plus 1 is the number of clusters; the guard
        // keeps max_element from being dereferenced on an empty range.
        vbx.numClusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    }

    Clustered result;
    result.centroids = selectCentroids(clusteringEmbeddings, vbx, labels);
    // Falls back to one centroid computed from all embeddings, including those filtered out above,
    // when the clusters yield none.
    if (result.centroids.empty()) result.centroids = globalMeanCentroid(doubles);
    // Uses `doubles` rather than the filtered vectors because the assignments are passed on side
    // by side with `embeddings`, both just below and in the export.
    result.assignments = assignToCentroids(doubles, result.centroids);
    result.chunkAssignments =
        buildChunkAssignments(segmentation, embeddings, result.assignments, std::ssize(result.centroids));
    result.seconds = secondsSince(started);
    if (result.assignments.empty()) {
        logger_.debug("Clustering completed in " + swiftDescription(result.seconds) +
                      "s with no assignments");
    } else {
        // An ordered map lists the clusters by ascending index: assignments 0, 1, 0 are logged as
        // [0: 2, 1: 1]. The text starts as a lone bracket, so a length above 1 means that an entry
        // precedes and a comma is due.
        std::map<int64_t, int64_t> histogram;
        for (const int64_t assignment : result.assignments) ++histogram[assignment];
        std::string text = "[";
        for (const auto& [index, count] : histogram)
            text += (text.size() > 1 ? ", " : "") + std::to_string(index) + ": " + std::to_string(count);
        logger_.debug("Clustering completed in " + swiftDescription(result.seconds) + "s with " +
                      std::to_string(result.centroids.size()) + " centroids (assignment histogram: " + text +
                      "])");
    }
    return result;
}

} // namespace corvandeli
