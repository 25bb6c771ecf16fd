#pragma once

// Cuts audio longer than one model window into pieces that end in a pause: in the second half
// of each window-sized span the middle of the longest silence becomes the cut. After the pieces
// are transcribed, updateSeekOffsetsForResults() moves every result onto the whole audio's time line.
//
//   VADAudioChunker chunker;
//   auto chunks = chunker.chunkAll(samples, 480'000, options);

#include "speech/config/DecodingOptions.hpp"
#include "speech/config/TranscriptionResult.hpp"
#include "speech/pipeline/PipelineUtilities.hpp"
#include "speech/pipeline/VoiceActivityDetector.hpp"

#include "platform/audio/SampleRate.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velonskrit {

struct AudioChunk {
    int64_t seekOffsetIndex = 0; // index of the chunk's first sample in the source
    std::vector<float> audioSamples;
    bool operator==(const AudioChunk&) const = default;
};

// The outcome of transcribing one chunk.
using ChunkTranscriptionOutcome = ItemOutcome<std::vector<std::shared_ptr<TranscriptionResult>>>;

class AudioChunking {
public:
    virtual ~AudioChunking() = default;
    // The chunks in audio order. Throws WhisperError audioProcessingFailed when a clip starts
    // outside the audio.
    [[nodiscard]] virtual std::vector<AudioChunk>
    chunkAll(const std::vector<float>& audioArray, int64_t maxChunkLength,
             const std::optional<DecodingOptions>& decodeOptions) = 0;

    // The results of the successful chunks, in chunk order, with segment and word times shifted by
    // their chunk's offset (the results are changed in place). Failed chunks are logged and left
    // out. Throws WhisperError transcriptionFailed when there are more outcomes than chunks.
    [[nodiscard]] static std::vector<std::shared_ptr<TranscriptionResult>>
    updateSeekOffsetsForResults(const std::vector<ChunkTranscriptionOutcome>& chunkedResults,
                                const std::vector<AudioChunk>& audioChunks);
};

class VADAudioChunker : public AudioChunking {
public:
    // Without a detector: the energy detector with 1,600-sample frames, no overlap, threshold 0.02.
    explicit VADAudioChunker(int64_t windowPadding = platform::audio::kSpeechSampleRate,
                             std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

    [[nodiscard]] int64_t windowPadding() const noexcept { return windowPadding_; }
    [[nodiscard]] const VoiceActivityDetector& vad() const noexcept { return *vad_; }

    // Clip ends beyond the audio are taken as its end.
    [[nodiscard]] std::vector<AudioChunk>
    chunkAll(const std::vector<float>& audioArray, int64_t maxChunkLength,
             const std::optional<DecodingOptions>& decodeOptions) override;

private:
    [[nodiscard]] int64_t splitOnMiddleOfLongestSilence(const std::vector<float>& audioArray,
                                                        int64_t startIndex, int64_t endIndex) const;

    int64_t windowPadding_;
    std::shared_ptr<const VoiceActivityDetector> vad_;
};

} // namespace velonskrit
