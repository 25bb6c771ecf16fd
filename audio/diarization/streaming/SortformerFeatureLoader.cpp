/*
 * Computes the mel features of a whole recording up front, then moves a cursor over them by one
 * core length per call, copying out each chunk with its context.
 */
#include "audio/diarization/streaming/SortformerFeatureLoader.hpp"

#include "audio/diarization/streaming/SortformerAudioFeatures.hpp"

#include <algorithm>

namespace corvandeli {

// Context and core lengths are converted from output frames to mel frames here.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc_(config.chunkLeftContext * config.subsamplingFactor),
      rc_(config.chunkRightContext * config.subsamplingFactor),
      chunkLen_(config.chunkLen * config.subsamplingFactor), melFeatures_(config.melFeatures) {
    auto mel = makeSortformerMelSpectrogram();
    auto result = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    featSeq_ = std::move(result.mel);
    featLength_ = result.melLength;
    featSeqLength_ = result.numFrames;
    // For 1001 frames, (1001 - 56) / 48 gives 19; a recording shorter than its look-ahead gives 0.
    numChunks_ = std::max<int64_t>(0, (featLength_ - rc_) / chunkLen_);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    const int64_t end = std::min(featLength_, startFeat_ + chunkLen_);
    endFeat_ = end;
    if (startFeat_ >= end) return std::nullopt;
    const int64_t to = end + rc_;
    if (to > featLength_) return std::nullopt;
    // The first chunk has no left context; later ones take up to lc_ frames.
    const int64_t leftOffset = std::min(startFeat_, lc_);
    const int64_t from = startFeat_ - leftOffset;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq_.begin() + from * melFeatures_, featSeq_.begin() + to * melFeatures_);
    // Limited to the frames that hold real audio.
    chunk.chunkLength = std::max<int64_t>(0, std::min(to - from, featSeqLength_ - startFeat_ + leftOffset));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc_;
    startFeat_ = end;
    return chunk;
}

} // namespace corvandeli
