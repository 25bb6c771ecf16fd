#pragma once

// The entry points of PocketTTS synthesis: a text (cut into chunks of at most 50 tokens) spoken
// with a voice, as a stream of 80-ms frames or as a whole WAV. The models come from a loaded
// model store, which the caller passes; without one every entry point fails.
//
//   auto stream = PocketTtsSynthesizer::synthesizeStreaming(store, "Hello there.", voice, 0.7F);
//   const auto result = PocketTtsSynthesizer::synthesize(store, "Hello there.", voice, 0.7F, std::nullopt,
//   true);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "audio/tts/pockettts/PocketTtsFrameStream.hpp"
#include "audio/tts/pockettts/PocketTtsLayerKeys.hpp"
#include "audio/tts/pockettts/PocketTtsMimiKeys.hpp"
#include "audio/tts/pockettts/PocketTtsModelStore.hpp"
#include "platform/ml/MLModel.hpp"

namespace corvandeli::PocketTtsSynthesizer {

using AudioFrame = PocketTtsAudioFrame;

struct SynthesisResult {
    std::vector<std::byte> audio; // a mono 16-bit WAV file at 24 kHz, peak-normalised
    std::vector<float> samples;   // the synthesis' own levels
    int64_t frameCount = 0;
    std::optional<int64_t> eosStep; // absent in whole-text results
};

// What one synthesis borrows from the store; it needs neither the store nor the caller afterwards.
struct SynthesisModels {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::shared_ptr<platform::ml::MLModel> condModel, stepModel, flowModel, mimiModel;
    PocketTtsLayerKeys condLayerKeys, flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    std::filesystem::path languageFolder;
};

// Throws PocketTTSError (processingFailed) "PocketTtsSynthesizer requires a model store context."
// for a null store, else modelNotFound for the first missing piece, the constants first.
[[nodiscard]] SynthesisModels borrowModels(const PocketTtsModelStore* store);

// What every entry checks before any work. Throws PocketTTSError processingFailed for a
// temperature that is not a finite number of at least 0 (the start noise is scaled by its square
// root) and, when `text` is given, "Input text is empty" for a blank text and "Input text has
// nothing to speak" for one without a letter or digit.
void checkRequest(std::optional<std::string_view> text, float temperature);

// The given seed, or 64 bits from the system's secure random source.
[[nodiscard]] std::uint64_t seedOrRandom(std::optional<std::uint64_t> seed);

// Fails before any frame for checkRequest's errors, a missing store or piece and an unusable voice;
// later failures end the stream with their error, and so does a text that yields no frame at all
// ("Synthesis produced no samples"). Without a seed every call draws a fresh one.
[[nodiscard]] std::unique_ptr<PocketTtsFrameStream>
synthesizeStreaming(const std::shared_ptr<PocketTtsModelStore>& store, std::string_view text,
                    const PocketTtsVoiceData& voice, float temperature,
                    std::optional<std::uint64_t> seed = std::nullopt);
// The voice is looked up (and fetched once) through the store.
[[nodiscard]] std::unique_ptr<PocketTtsFrameStream>
synthesizeStreaming(const std::shared_ptr<PocketTtsModelStore>& store, std::string_view text,
                    const std::string& voiceName, float temperature,
                    std::optional<std::uint64_t> seed = std::nullopt);

// Joins the frames; with `applyPostProcessing` an 80-Hz high-pass and a -3 dB shelf at 6 kHz.
[[nodiscard]] SynthesisResult synthesize(const std::shared_ptr<PocketTtsModelStore>& store,
                                         std::string_view text, const PocketTtsVoiceData& voice,
                                         float temperature, std::optional<std::uint64_t> seed,
                                         bool applyPostProcessing);
[[nodiscard]] SynthesisResult synthesize(const std::shared_ptr<PocketTtsModelStore>& store,
                                         std::string_view text, const std::string& voiceName,
                                         float temperature, std::optional<std::uint64_t> seed,
                                         bool applyPostProcessing);

} // namespace corvandeli::PocketTtsSynthesizer
