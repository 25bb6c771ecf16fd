/*
 * Cuts a recording into chunks and turns each into labelled, timed speaker segments. A chunk is
 * padded to full length, segmented into frame-by-frame activity of a few local speakers, and given
 * one embedding per local speaker; the speaker manager maps those embeddings to lasting speakers,
 * and runs of active frames become segments. The speaker manager is state that outlives a call, so
 * labels carry over from chunk to chunk and from one recording to the next. initialize must come
 * before diarize and extractSpeakerEmbedding, which otherwise throw notInitialized.
 */
#include "audio/diarization/chunked/DiarizerManager.hpp"

#include "audio/foundation/common/DiarizerError.hpp"
#include "platform/dsp/Vector.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace corvandeli {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

[[noreturn]] void refuse(const std::string& message) {
    throw DiarizerError(DiarizerError::Kind::processingFailed, message);
}

// The step is the chunk size less the overlap. At 16000 Hz, 10 s with 2 s of overlap gives chunks
// of 160000 samples starting 128000 apart; a negative overlap makes the step longer than the chunk
// and leaves gaps.
struct ChunkGrid {
    int64_t chunkSize = 0; // samples
    int64_t step = 0;      // samples; negative: no chunk at all
};

// Seconds rounded to whole seconds (halves away from zero), then to samples.
int64_t samplesOf(float seconds, int64_t sampleRate, const char* what) {
    // Rounding comes before scaling: at 16000 Hz, 2.4 s becomes 32000 samples and 2.5 s becomes
    // 48000. The limit below is tested in negated form because a comparison with NaN is false, so
    // NaN is refused along with infinities and huge values.
    const double rounded = std::round(static_cast<double>(seconds));
    // Within ±2^53 seconds the conversion is exact; the product is checked separately.
    if (!(std::fabs(rounded) <= 9007199254740992.0))
        refuse(std::string("Chunk ") + what + " is not a finite number of seconds");
    int64_t samples = 0;
    // Signed overflow would be undefined behaviour, so the builtin multiplies and reports whether
    // the product fits.
    if (__builtin_mul_overflow(static_cast<int64_t>(rounded), sampleRate, &samples))
        refuse(std::string("Chunk ") + what + " does not fit in samples");
    return samples;
}

// A step of zero would never advance through the audio; refused, like the other settings no
// chunk could be cut with, before any work.
ChunkGrid chunkGrid(const DiarizerConfig& config, int64_t sampleRate) {
    // Checked first: a rate of 0 would make every size 0 and be reported as a chunk duration that
    // is too short.
    if (sampleRate < 1) refuse("Sample rate must be positive, got " + std::to_string(sampleRate));
    ChunkGrid grid;
    grid.chunkSize = samplesOf(config.chunkDuration, sampleRate, "duration");
    const int64_t overlapSize = samplesOf(config.chunkOverlap, sampleRate, "overlap");
    if (grid.chunkSize < 1) refuse("Chunk duration rounds to less than one second");
    // The chunk size is positive here, so only a hugely negative overlap can overflow the
    // subtraction.
    if (__builtin_sub_overflow(grid.chunkSize, overlapSize, &grid.step))
        refuse("Chunk overlap does not fit in samples");
    // Only a step of exactly zero is refused. An overlap longer than the chunk gives a negative
    // step, for which diarize cuts no chunks and returns no segments.
    if (grid.step == 0) refuse("Chunk overlap equals chunk duration, so chunks would not advance");
    return grid;
}

} // namespace

// The speaker manager's settings are derived once, here: a clustering threshold of 0.7 hands it
// 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config), speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f,
                                       config.minSpeechDuration, config.minEmbeddingUpdateDuration) {}

// The extractor is built before `models` is moved from, and models_ is set last, so an exception
// while building leaves models_ as it was. Speakers already known are kept.
void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// Dropping models_ is what makes diarize and extractSpeakerEmbedding refuse until the next
// initialize. The speaker manager is not touched, so its speakers survive.
void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// Treats the whole clip as one speaker: a single mask of ones over as many frames as the
// segmentation model declares for its output. The segmentation model itself is not run.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) const {
    if (!embeddingExtractor_ || !models_) throw DiarizerError(DiarizerError::Kind::notInitialized);
    const auto* segments = models_->segmentationModel->modelDescription().output("segments");
    if (!segments || !segments->multiArrayConstraint || segments->multiArrayConstraint->shape.size() < 2)
        refuse("Cannot determine segmentation frame count from model output shape");
    const int64_t frames = segments->multiArrayConstraint->shape[1];
    // A flexible dimension declares no frame count at all.
    if (frames < 1) refuse("Cannot determine segmentation frame count from model output shape");
    // Every mask value is 1, so the activity equals the frame count: 9 declared frames are refused
    // and 10 pass.
    constexpr float kMinimumActivity = 10.0f;
    // The extractor answers a mask with less activity with zeros instead of running the model.
    if (static_cast<float>(frames) < kMinimumActivity)
        throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
    // The extractor sends the mask over the frames that cover audio, rounded half up: audio under
    // half a frame covers none, and the model would pool over a mask of zeros.
    constexpr int64_t kHalfWaveform = EmbeddingExtractor::kWaveformLength / 2;
    // The smallest n for which n * frames reaches half the waveform, as a division rounded up: a
    // half of 80000 and 589 frames give 136. The first branch yields the same 1 the formula would,
    // without a sum that a huge frame count could overflow. The result is at least 1, so an empty
    // clip is refused as well.
    const int64_t minimumSamples = frames >= kHalfWaveform ? 1 : (kHalfWaveform + frames - 1) / frames;
    if (std::ssize(samples) < minimumSamples)
        throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<std::size_t>(frames), 1.0f)};
    auto embeddings = embeddingExtractor_->extractEmbeddings(samples, masks, kMinimumActivity);
    if (embeddings.empty()) throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
    // An element of a local vector is not moved implicitly on return; without std::move it would
    // be copied.
    return std::move(embeddings.front());
}

// Chunks run strictly in order, because each may change the speakers the next is matched against.
// Segments are sorted within a chunk but only appended between chunks, so where chunks overlap the
// same speech can be reported twice and start times can step back.
DiarizationResult DiarizerManager::diarize(std::span<const float> samples, int64_t sampleRate,
                                           double timeOffset) {
    if (!models_) throw DiarizerError(DiarizerError::Kind::notInitialized);
    const ChunkGrid grid = chunkGrid(config_, sampleRate);

    std::vector<float> padded(static_cast<std::size_t>(grid.chunkSize), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0.0;
    double embeddingSeconds = 0.0;
    double clusteringSeconds = 0.0;
    const int64_t total = std::ssize(samples);
    if (grid.step > 0) {
        for (int64_t start = 0; start < total;) {
            // Comparing the remainder avoids computing start + chunkSize near the integer limit.
            // With 400000 samples, chunks of 160000 and a step of 128000, the starts are 0,
            // 128000, 256000 and 384000, and the last two chunks both end at 400000.
            const int64_t end = total - start > grid.chunkSize ? start + grid.chunkSize : total;
            const double chunkOffset =
                timeOffset + static_cast<double>(start) / static_cast<double>(sampleRate);
            auto outcome = processChunk(
                samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                grid.chunkSize, padded, chunkOffset);
            segments.insert(segments.end(), std::make_move_iterator(outcome.segments.begin()),
                            std::make_move_iterator(outcome.segments.end()));
            segmentationSeconds += outcome.segmentationSeconds;
            embeddingSeconds += outcome.embeddingSeconds;
            clusteringSeconds += outcome.clusteringSeconds;
            if (total - start <= grid.step) break; // the next start would be past the end (or overflow)
            start += grid.step;
        }
    }
    const auto postStart = Clock::now();
    const double postProcessingSeconds = secondsBetween(postStart, Clock::now());

    DiarizationResult result;
    result.segments = std::move(segments);
    // The speaker database and the timings are filled in debug mode only.
    if (!config_.debugMode) return result;
    std::map<std::string, std::vector<float>> database;
    for (auto& [id, speaker] : speakerManager_.getAllSpeakers())
        database.emplace(id, std::move(speaker.currentEmbedding));
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0.0, segmentationSeconds, embeddingSeconds,
                                     clusteringSeconds, postProcessingSeconds);
    return result;
}

// Segmentation, embedding and speaker assignment are timed one after another by moving `mark`
// forward. Masks, embeddings, activities and labels all share the local speaker index, so the
// extractor must return one embedding per mask, in mask order.
DiarizerManager::ChunkOutcome DiarizerManager::processChunk(std::span<const float> chunk, int64_t chunkSize,
                                                            std::vector<float>& padded, double chunkOffset) {
    ChunkOutcome outcome;
    auto mark = Clock::now();
    if (std::ssize(padded) != chunkSize) padded.assign(static_cast<std::size_t>(chunkSize), 0.0f);
    // The buffer still holds the previous chunk; without clearing it, a short last chunk would be
    // followed by old audio instead of silence.
    platform::dsp::clear(padded);
    std::copy_n(chunk.begin(), std::min<int64_t>(std::ssize(chunk), chunkSize), padded.begin());

    auto segmentation =
        segmentationProcessor_.segment(padded, *models_->segmentationModel, kSegmentationInputLength);
    // A reference into `segmentation`, which must therefore stay alive until the segments are
    // built.
    const auto& activity = segmentation.activity.front();
    const int64_t frames = std::ssize(activity);
    constexpr int64_t speakers = SegmentationProcessor::kLocalSpeakers;
    auto now = Clock::now();
    outcome.segmentationSeconds = secondsBetween(mark, now);
    mark = now;

    if (!embeddingExtractor_) throw DiarizerError(DiarizerError::Kind::notInitialized);
    // Frames where two or more speakers overlap belong to nobody's embedding.
    std::vector<std::vector<float>> masks(speakers,
                                          std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    // A row of 1, 0, 1 sums to 2 and leaves its frame at zero in every mask, while 0, 1, 0 is
    // copied as it is.
    for (int64_t f = 0; f < frames; ++f) {
        const auto& row = activity[static_cast<std::size_t>(f)];
        float sum = 0.0f;
        for (const float v : row) sum += v;
        if (sum >= 2.0f) continue;
        for (int64_t s = 0; s < speakers; ++s)
            masks[static_cast<std::size_t>(s)][static_cast<std::size_t>(f)] =
                row[static_cast<std::size_t>(s)];
    }
    const auto embeddings =
        embeddingExtractor_->extractEmbeddings(padded, masks, config_.minActiveFramesCount);
    now = Clock::now();
    outcome.embeddingSeconds = secondsBetween(mark, now);
    mark = now;

    // Unlike the masks, these sums include the overlapped frames. A speaker heard only in overlap
    // can thus have enough activity here yet an empty mask; its embedding then comes back as zeros
    // and fails validateEmbedding.
    std::vector<float> activities(speakers, 0.0f);
    for (const auto& row : activity)
        for (int64_t s = 0; s < speakers; ++s)
            activities[static_cast<std::size_t>(s)] += row[static_cast<std::size_t>(s)];
    // An empty label means no speaker was assigned, and buildSegments emits nothing for it.
    std::vector<std::string> labels(speakers);
    for (int64_t s = 0; s < speakers; ++s) {
        const auto i = static_cast<std::size_t>(s);
        // The activity must exceed the minimum: exactly 10 with a minimum of 10 gets no label.
        if (!(config_.minActiveFramesCount < activities[i]) ||
            !AudioValidation::validateEmbedding(embeddings[i]))
            continue;
        // The speech duration handed over is activity times the frame length, so it is weighted by
        // the activity values rather than a plain count of frames.
        const auto speaker =
            speakerManager_.assignSpeaker(embeddings[i], activities[i] * static_cast<float>(kFrameSeconds));
        if (speaker) labels[i] = speaker->id();
    }
    outcome.clusteringSeconds = secondsBetween(mark, Clock::now());

    outcome.segments = buildSegments(activity, embeddings, labels, activities, chunkOffset);
    return outcome;
}

// Scans each local speaker for unbroken runs of active frames and emits each run with that
// speaker's label and embedding, then orders them by time. Speakers are scanned independently, so
// segments of different speakers may overlap.
std::vector<TimedSpeakerSegment> DiarizerManager::buildSegments(
    const std::vector<std::vector<float>>& activity, const std::vector<std::vector<float>>& embeddings,
    const std::vector<std::string>& labels, const std::vector<float>& activities, double chunkOffset) const {
    const int64_t frames = std::ssize(activity);
    const int64_t speakers = std::ssize(activities);
    const double chunkEnd = static_cast<double>(frames) * kFrameSeconds + chunkOffset;
    std::vector<TimedSpeakerSegment> segments;

    // The run covers frames from `begin` up to but not including `end`. It is never empty, because
    // a run opens on an active frame and closes on a later one or at the end, so the division for
    // the quality is never by zero.
    const auto emit = [&](int64_t s, int64_t begin, int64_t end) {
        const auto i = static_cast<std::size_t>(s);
        if (i >= labels.size() || labels[i].empty() || i >= embeddings.size()) return;
        const double startTime = static_cast<double>(begin) * kFrameSeconds + chunkOffset;
        const double endTime =
            end == frames ? chunkEnd : static_cast<double>(end) * kFrameSeconds + chunkOffset;
        if (!(config_.minSpeechDuration <= static_cast<float>(endTime - startTime))) return;
        const auto& embedding = embeddings[i];
        const float norm = std::sqrt(platform::dsp::sumOfSquares(embedding));
        // The norm scales the quality up to a ceiling reached at 10: activity 200 over a run of
        // 200 frames with norm 5 gives 0.5.
        const float quality = activities[i] / static_cast<float>(end - begin) * std::min(norm / 10.0f, 1.0f);
        segments.emplace_back(labels[i], embedding, static_cast<float>(startTime),
                              static_cast<float>(endTime), quality);
    };

    for (int64_t s = 0; s < speakers; ++s) {
        if (!(activities[static_cast<std::size_t>(s)] >= config_.minActiveFramesCount)) continue;
        int64_t runStart = -1; // the frame the current run of activity began at, or -1
        for (int64_t f = 0; f < frames; ++f) {
            const auto& row = activity[static_cast<std::size_t>(f)];
            // The bar drops from 0.3 to 0.15 while another speaker is above 0.3, so a weaker voice
            // is kept under a stronger one: 0.2 alone is inactive, but beside a 0.6 it counts.
            bool othersActive = false;
            for (int64_t k = 0; k < std::ssize(row); ++k)
                if (k != s && row[static_cast<std::size_t>(k)] > 0.3f) othersActive = true;
            const float value = s < std::ssize(row) ? row[static_cast<std::size_t>(s)] : 0.0f;
            const bool active = value > (othersActive ? 0.15f : 0.3f);
            if (active && runStart < 0) runStart = f;
            // The first inactive frame closes the run: active frames 5 to 9 are emitted as 5 and
            // 10.
            if (!active && runStart >= 0) {
                emit(s, runStart, f);
                runStart = -1;
            }
        }
        // A run still open at the last frame has no inactive frame to close it and would be lost
        // without this.
        if (runStart >= 0) emit(s, runStart, frames);
    }
    // Segments were collected speaker by speaker, hence the sort; being stable, it keeps equal
    // start times in local speaker order.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                         return a.startTimeSeconds < b.startTimeSeconds;
                     });
    return segments;
}

} // namespace corvandeli
