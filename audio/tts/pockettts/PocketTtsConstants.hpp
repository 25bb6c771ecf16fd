#pragma once

// The published constants of PocketTTS synthesis; every operation of the engine uses these values.

#include <cstdint>
#include <string_view>

namespace corvandeli::PocketTtsConstants {

inline constexpr int64_t sampleRate = 24000;          // output samples per second
inline constexpr int64_t samplesPerFrame = 1920;      // samples per codec frame (80 ms)
inline constexpr int64_t latentDim = 32;              // width of one latent frame
inline constexpr int64_t transformerDim = 1024;       // width of the transformer output
inline constexpr int64_t embeddingDim = 1024;         // a text embedding row, a voice prompt frame
inline constexpr int64_t flowSteps = 8;               // flow integration steps per frame
inline constexpr float temperature = 0.7F;            // default sampling temperature
inline constexpr float eosThreshold = -4.0F;          // an end-of-speech logit strictly above it ends speech
inline constexpr int64_t shortTextFramesAfterEos = 3; // end-of-speech margin of a short chunk text
inline constexpr int64_t framesAfterEos = 1;          // end-of-speech margin of any other chunk text
inline constexpr int64_t extraFramesAfterEos = 2;     // added to the margin by the frame loops
inline constexpr int64_t shortTextWordLimit = 5;      // a chunk text with fewer words is short
inline constexpr int64_t maxTokensPerChunk = 50;      // token budget of one text chunk
inline constexpr int64_t kvCacheCapacity = 512;       // positions per layer of the key-value cache
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr std::string_view modelsFolder = "Models"; // below the cache root

} // namespace corvandeli::PocketTtsConstants
