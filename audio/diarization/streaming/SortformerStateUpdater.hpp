#pragma once

// The Sortformer model's memory of a session and its update after every model step. Besides a
// chunk of features the model sees two memories of its own per-frame embeddings
// (preEncoderDims floats per 80 ms frame): the FIFO of the most recent frames, and the speaker
// cache, a bounded selection of older frames that represent the speakers well plus a few
// silence slots. After each step the chunk's core frames enter the FIFO; frames pushed out of
// the FIFO go to the speaker cache (refreshing a running mean of silent embeddings), and a cache
// over capacity is compressed back by per-speaker scores. The core frames' predictions are
// returned as confirmed and the look-ahead frames' as tentative.
//
// Layouts are frame-major: an embedding sequence holds preEncoderDims floats per frame, a
// prediction sequence numSpeakers probabilities per frame.

#include "audio/diarization/streaming/SortformerConfig.hpp"
#include "audio/foundation/common/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvandeli {

struct SortformerStreamingState {
    // Empty memories with room for the largest sizes they reach.
    explicit SortformerStreamingState(const SortformerConfig& config);

    std::vector<float> spkcache{}; // spkcacheLength frames
    int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds{}; // absent until the first compression
    std::vector<float> fifo{};                         // fifoLength frames, oldest first
    int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds{};
    std::vector<float> meanSilenceEmbedding{}; // running mean of silent frames that left the FIFO
    int64_t silenceFrameCount = 0;

    // Empties everything; a cleaned state is replaced before it is used again.
    void cleanup();
};

struct StreamingUpdateResult {
    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, int64_t numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

    std::vector<float> confirmed; // predictions of the chunk's core frames
    std::vector<float> tentative; // predictions of its right-context frames
    int64_t numSpeakers;

    [[nodiscard]] int64_t confirmedFrameCount() const noexcept { return std::ssize(confirmed) / numSpeakers; }
    [[nodiscard]] int64_t tentativeFrameCount() const noexcept { return std::ssize(tentative) / numSpeakers; }
};

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config)
        : logger_("SortformerStateUpdater"), config_(config) {}

    // Updates `state` after one model step. `chunk` holds the step's embeddings of leftContext +
    // core + rightContext frames; `preds` its predictions of [speaker cache | FIFO | chunk].
    // Throws SortformerError (insufficientPredsLength, insufficientChunkLength) when either is
    // too short; the FIFO's refreshed predictions are then the only change made.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int64_t leftContext,
                                          int64_t rightContext) const;

    [[nodiscard]] static std::vector<float> applySigmoid(std::span<const float> values);

    [[nodiscard]] const AppLogger& logger() const noexcept { return logger_; }
    [[nodiscard]] const SortformerConfig& config() const noexcept { return config_; }

private:
    void updateMeanSilence(SortformerStreamingState& state, std::span<const float> embeddings,
                           std::span<const float> preds) const;
    void compressSpeakerCache(SortformerStreamingState& state) const;

    AppLogger logger_;
    SortformerConfig config_;
};

} // namespace corvandeli
