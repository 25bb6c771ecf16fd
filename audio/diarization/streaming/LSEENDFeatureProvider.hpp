#pragma once

// The front end between raw audio and the LS-EEND model: audio at any rate is brought to the
// model's rate, turned into base-10 log-mel frames in batches of whole chunks, normalised by a
// running mean per band, and cut into overlapping chunks that are written, with their valid-frame
// mask and warm-up, into the one reusable model input (which also holds the recurrent state).
// At the end of a stream, silence carries the last real audio through the model's delay.
//
// Every operation holds the provider's mutex. The input that emitNextChunk() hands out is the
// provider's own: run the model on it before asking for the next chunk.

#include "audio/diarization/streaming/LSEENDModel.hpp"
#include "audio/diarization/streaming/StreamingChunkQueue.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/audio/AudioMelSpectrogram.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace corvandeli {

class LSEENDFeatureProvider {
public:
    // Everything the provider holds; move-only because it owns a model state.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        int64_t cmnCount = 0;
        int64_t decoderMaskEnd = 0;
    };

    // Throws when the model input cannot be made.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Chunks whose frames are computed already; pending audio is not processed for this.
    [[nodiscard]] int64_t readyChunks() const;

    // An absent rate means the model's. Resampling errors pass unchanged, with nothing appended.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                      bool eagerPreprocessing);
    // Converts the file before taking the lock; returns the samples appended.
    int64_t enqueueAudioFile(const std::filesystem::path& url);
    // Zeros that carry the last real audio through the context and the model's delay, rounded up
    // to whole chunks.
    void drainRightContextWithSilence(bool flush);
    // The filled input, or nothing when no chunk is complete. Throws LSEENDError (invalidInputSize).
    LSEENDInput* emitNextChunk();
    [[nodiscard]] Snapshot takeSnapshot() const;
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    // The samples appended so far are at this rate.
    [[nodiscard]] const AudioConverter& converter() const noexcept { return converter_; }

private:
    void preprocessPendingAudio();
    void appendSamples(std::span<const float> samples);

    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    const float log10Scale_ = 0.43429446f; // 1 / ln 10
    const int64_t nMels_;
    const int64_t chunkFrames_;
    const int64_t flushSampleCount_;
    const std::vector<float> decoderMask_; // convDelay zeros, then chunkSize ones

    mutable std::mutex mutex_; // guards everything below
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    int64_t cmnCount_ = 0;
    int64_t decoderMaskEnd_ = 0;
};

} // namespace corvandeli
