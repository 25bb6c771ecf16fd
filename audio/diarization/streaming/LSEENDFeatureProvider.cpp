/*
 * Samples wait in an audio queue until whole chunks are there, become normalised mel frames in one
 * batch, and wait again in a mel queue until a model chunk with its context can be cut. Audio left
 * unprocessed on arrival is caught up when the next chunk is asked for. The running mean and the
 * mask position advance with the stream, so they are saved, rolled back and reset together with
 * the queues and the recurrent state.
 */
#include "audio/diarization/streaming/LSEENDFeatureProvider.hpp"

#include <algorithm>

namespace corvandeli {

namespace {

// The smallest power of two that holds the window: 200 samples give 256, and a length of 0 or less
// gives 0.
int64_t fftSizeFor(int64_t winLength) {
    if (winLength <= 0) return 0;
    int64_t n = 1;
    while (n < winLength) n *= 2;
    return n;
}

std::vector<float> maskOf(const LSEENDMetadata& m) {
    std::vector<float> mask(static_cast<size_t>(std::max<int64_t>(m.convDelay, 0)), 0.0f);
    mask.insert(mask.end(), static_cast<size_t>(m.chunkSize), 1.0f);
    return mask;
}

StreamingChunkQueue melQueueOf(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize, m.contextSize + 1 - m.subsampling,
                               m.nMels);
}

// With a hop of 80, subsampling 10, 10 frames per chunk and a window of 200, a chunk is 80 * 10 *
// 10 = 8000 samples. The other two values are 128 and 128 - 80 = 48; together they are the 176
// samples (256 - 80) by which batches overlap, so that no mel frame is lost between two batches.
StreamingChunkQueue audioQueueOf(const LSEENDMetadata& m) {
    const int64_t nFFT = fftSizeFor(m.winLength);
    return StreamingChunkQueue(m.hopLength * m.subsampling * m.chunkSize, nFFT / 2, nFFT / 2 - m.hopLength,
                               1);
}

} // namespace

// A snapshot's queues are taken over with their own sizes instead of being shaped from m, so it
// has to come from a provider with the same metadata. Only the state is moved out of it; the
// fields read after that are still intact.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, std::optional<Snapshot> restoringFrom)
    : melSpectrogram_(m.sampleRate, m.nMels, fftSizeFor(m.winLength), m.hopLength, m.winLength, 0.0f, 1,
                      1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(m.sampleRate), false), nMels_(m.nMels), chunkFrames_(m.chunkSize),
      flushSampleCount_(m.hopLength * (m.contextSize + m.convDelay * m.subsampling) +
                        fftSizeFor(m.winLength) / 2),
      decoderMask_(maskOf(m)),
      input_(m, restoringFrom ? std::optional<LSEENDState>(std::move(restoringFrom->state)) : std::nullopt),
      melQueue_(restoringFrom ? restoringFrom->melQueue : melQueueOf(m)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : audioQueueOf(m)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean
                             : std::vector<float>(static_cast<size_t>(m.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0) {}

int64_t LSEENDFeatureProvider::readyChunks() const {
    std::scoped_lock lock(mutex_);
    return melQueue_.readyChunks();
}

// The caller holds mutex_, here and in preprocessPendingAudio(). The mutex is not recursive, so
// neither may lock it again.
void LSEENDFeatureProvider::appendSamples(std::span<const float> samples) {
    audioQueue_.append(samples);
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    // Declared outside the branch because audio may point into it until the samples are appended.
    // Resampling runs before the lock is taken, so it does not hold up other callers.
    std::vector<float> converted;
    std::span<const float> audio = samples;
    if (sampleRate && !samples.empty() && *sampleRate != converter_.targetFormat().sampleRate) {
        converted = converter_.resample(samples, *sampleRate);
        audio = converted;
    }
    std::scoped_lock lock(mutex_);
    appendSamples(audio);
    if (eagerPreprocessing) preprocessPendingAudio();
}

int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
    const auto samples = converter_.resampleAudioFile(url);
    std::scoped_lock lock(mutex_);
    appendSamples(samples);
    preprocessPendingAudio();
    return std::ssize(samples);
}

void LSEENDFeatureProvider::preprocessPendingAudio() {
    const auto run = audioQueue_.popAllChunks();
    if (!run) return;
    auto result =
        melSpectrogram_.computeFlatTransposed(*run, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    auto& frames = result.mel;
    const int64_t count = result.melLength;
    // Natural logarithms become base 10: ln 100 = 4.605 times 0.4343 gives 2.
    for (int64_t i = 0; i < count * nMels_; ++i) frames[i] *= log10Scale_;
    // The mean takes in each frame before it is subtracted from it. In a band with the values 2
    // and 4, the first frame has weight 1 and becomes 0; the second has weight 1/2, moves the mean
    // to 3 and becomes 1. Count and mean carry over between calls, so the order of frames matters
    // but not how they were batched.
    for (int64_t f = 0; f < count; ++f) {
        ++cmnCount_;
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        float* x = frames.data() + f * nMels_;
        for (int64_t b = 0; b < nMels_; ++b) {
            cmnMean_[b] = cmnMean_[b] + weight * (x[b] - cmnMean_[b]);
            x[b] = x[b] - cmnMean_[b];
        }
    }
    melQueue_.append(std::span<const float>(frames.data(), static_cast<size_t>(count * nMels_)));
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::scoped_lock lock(mutex_);
    // Each call adds this silence to the stream for good, and it also enters the running mean; a
    // rollback to an earlier snapshot or a reset removes it.
    audioQueue_.append(0.0f, flushSampleCount_);
    const int64_t chunk = audioQueue_.chunkFloats();
    if (chunk > 0) {
        // Fills up the last chunk: if 9000 samples are unread beyond the context and a chunk is
        // 8000, the remainder is 1000 and 7000 more zeros follow. An exact multiple gets none.
        const int64_t remainder =
            std::max<int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
        if (remainder > 0) audioQueue_.append(0.0f, chunk - remainder);
    }
    if (flush) preprocessPendingAudio();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::scoped_lock lock(mutex_);
    preprocessPendingAudio();
    const auto features = melQueue_.popNextChunk();
    if (!features) return nullptr;
    const int64_t maskLength = std::ssize(decoderMask_);
    // The window slides over the mask by one chunk per call and stops at its end. For a delay of 4
    // and chunks of 10 the mask has 14 entries: the first call takes 0 to 9, four zeros and six
    // ones, with a warm-up of 4; later calls take 4 to 13, all ones, with a warm-up of 0. A call
    // that finds no complete chunk returns earlier and leaves the position alone.
    const int64_t end = std::min(maskLength, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const int64_t start = end - chunkFrames_;
    const int64_t warmup = std::min(chunkFrames_, maskLength - end);
    input_.loadInputs(
        *features,
        std::span<const float>(decoderMask_)
            .subspan(static_cast<size_t>(std::max<int64_t>(start, 0)), static_cast<size_t>(chunkFrames_)),
        warmup);
    return &input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::scoped_lock lock(mutex_);
    return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

// With keepingState the queues, mean and mask position go back, but the recurrent state keeps what
// it has gathered since the snapshot.
void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::scoped_lock lock(mutex_);
    if (!keepingState) input_.setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

// Putting the mask position back to 0 makes the next chunk go through the model's delay again, as
// at the start of a stream.
void LSEENDFeatureProvider::reset() {
    std::scoped_lock lock(mutex_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_.resetState();
}

} // namespace corvandeli
