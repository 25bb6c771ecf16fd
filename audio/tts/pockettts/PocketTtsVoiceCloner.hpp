#pragma once

// Voices from a short recording: the recording is converted to 24 kHz mono, checked for length
// (1 to 30 seconds), padded to whole codec frames and run through the codec encoder, whose first
// 250 conditioning frames become the voice's prompt. Such a voice is kept as a raw voice file:
// little-endian 32-bit floats, 1,024 per frame, 1 to 250 frames, nothing else.
//
//   const auto voice = PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(wav), *encoder);
//   PocketTtsVoiceCloner::saveVoice(voice.audioPrompt, "me.voice");

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

#include "audio/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli::PocketTtsVoiceCloner {

inline constexpr int64_t sampleRate = 24000;
inline constexpr double minimumDuration = 1.0;
inline constexpr double maximumDuration = 30.0;
inline constexpr int64_t frameSize = 1920;
inline constexpr int64_t maxPromptFrames = 250;
inline constexpr int64_t voiceFileEmbeddingDim = 1024;

// All of an audio file at 24 kHz mono. Throws PocketTTSError (processingFailed) "Failed to load
// audio file: ..." when it cannot be read or holds no samples.
[[nodiscard]] std::vector<float> loadAudio(const std::filesystem::path& file);

// Throws PocketTTSError (processingFailed) for a clip shorter than 1 s or longer than 30 s, and for
// an encoder output that is missing or of rank below 3; the model's errors pass through.
[[nodiscard]] PocketTtsVoiceData cloneVoice(std::span<const float> samples,
                                            const platform::ml::MLModel& encoder, std::stop_token stop = {});
[[nodiscard]] PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile,
                                            const platform::ml::MLModel& encoder, std::stop_token stop = {});

// The first frames x dimension values of a [1, F, D] array, read by element type and strides.
[[nodiscard]] std::vector<float> extractConditioning(const platform::ml::MLMultiArray& conditioning,
                                                     int64_t frames, int64_t dimension);

// Writes the prompt as a voice file, replacing an existing one only once the new one is complete.
// Throws PocketTTSError (processingFailed) for a prompt that no voice file can hold (empty, not
// whole rows of 1,024 values, more than 250 rows), before touching the file.
void saveVoice(std::span<const float> audioPrompt, const std::filesystem::path& file);

// Throws PocketTTSError (processingFailed) for a size that is not whole rows of 1,024 floats or
// more than 250 rows; the file system's read error passes through.
[[nodiscard]] PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

} // namespace corvandeli::PocketTtsVoiceCloner
