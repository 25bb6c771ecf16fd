#pragma once

// The Kokoro synthesis loop: preprocessed text -> lexicon, voice and models ready -> chunks of
// phoneme tokens -> one model prediction per chunk (several at once) -> the chunks joined in
// text order with pauses or 192-sample crossfades, scaled to a peak of 1, optionally filtered,
// as a 24 kHz WAV with per-chunk records and size diagnostics.
//
//   KokoroSynthesisContext context{.modelCache = &cache, .lexiconAssets = &assets};
//   auto result = KokoroSynthesizer::synthesize({.text = "Hello.", .voice = "af_heart"}, context);
//
// At most as many chunks run at once as the machine has cores (each holds a noise buffer of up to
// 6.5 MB). The speed change is deliberately crude: a speed other than 1 repeats samples (slower)
// or keeps every k-th one (faster, k the speed truncated), chunk by chunk, and drops the pauses
// and crossfades; speeds between 2/3 and 2 leave the samples as they are.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/tts/kokoro/KokoroSynthesisContext.hpp"
#include "audio/tts/kokoro/KokoroVocabulary.hpp"
#include "audio/tts/kokoro/KokoroWordPhonemizer.hpp"

namespace corvandeli::KokoroSynthesizer {

struct ChunkSynthesisResult {
    int64_t index = 0;
    std::vector<float> samples;
    double predictionTime = 0; // seconds of the prediction alone
};

// What the loop fetches and phonemizes with; the defaults are the process-wide services.
struct SynthesisServices {
    const KokoroG2P* g2p = nullptr; // nullptr: KokoroG2P::shared()
};

// The largest speed a synthesis takes: every k-th sample kept for k = 10 is the crudest change that
// still speaks; past it a chunk shrinks towards one sample, and 1e30 or infinity made a WAV of one.
// Speeds below 0.1 (0, negative ones and NaN too) count as 0.1, which still speaks, slowly.
inline constexpr float kMaximumSpeed = 10.0F;

// Throws TTSError processingFailed "speed must be at most 10.0, got <speed>" beyond kMaximumSpeed.
void checkSpeed(float speed);

// The whole loop. Throws TTSError processingFailed for a speed checkSpeed refuses (before any
// work), a missing context, "No valid words found in text", "Synthesis produced no samples", the
// chunk errors below, and what the services throw.
[[nodiscard]] SynthesisResult synthesize(const KokoroSynthesisRequest& request,
                                         const KokoroSynthesisContext& context,
                                         const SynthesisServices& services = {});
// synthesize() returning the WAV bytes only.
[[nodiscard]] std::string synthesizeAudio(const KokoroSynthesisRequest& request,
                                          const KokoroSynthesisContext& context);

// The input length each variant's model takes (both the same when a variant is given).
[[nodiscard]] TokenCapacities tokenCapacities(const KokoroSynthesisContext& context,
                                              std::optional<Variant> variant);
[[nodiscard]] int64_t tokenBudget(const KokoroSynthesisContext& context, std::optional<Variant> variant);
// 0, the id of every phoneme the vocabulary knows (others logged and left out), 0.
[[nodiscard]] std::vector<int32_t> tokenIds(const std::vector<std::string>& phonemes,
                                            const KokoroVocabulary::Vocabulary& vocabulary);
// Throws TTSError processingFailed "Chunk token count <n> exceeds ...".
[[nodiscard]] Variant selectVariant(int64_t tokenCount, std::optional<Variant> preference,
                                    const TokenCapacities& capacities);
[[nodiscard]] std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks,
                                                        const KokoroVocabulary::Vocabulary& vocabulary,
                                                        std::optional<Variant> preference,
                                                        const TokenCapacities& capacities);

// One chunk through its model: ids fitted to `targetTokens`, inputs from the shared pool, the
// "audio" output cut to the predicted durations (and the 5-second model's last 0.1 s).
// Throws TTSError processingFailed "No input IDs generated for chunk: <words>", "Failed to extract
// 'audio' output. Features: [...]", "Model output 'pred_dur' holds a value that is not finite".
[[nodiscard]] ChunkSynthesisResult synthesizeChunk(const KokoroSynthesisContext& context, int64_t index,
                                                   const ChunkEntry& entry, const std::vector<float>& voice);

// The chunks' samples (by index) joined: a pause of pauseAfterMs x 24 zero samples after a chunk
// that asks for one, else a linear crossfade over min(192, both lengths) samples.
[[nodiscard]] std::vector<float> joinChunks(const std::vector<std::vector<float>>& samples,
                                            const std::vector<int64_t>& pauseAfterMs);
// The crude speed change described above. Factors below 0.1 and NaN count as 0.1; any factor
// beyond the sample count (an infinite one too) keeps the first sample alone.
[[nodiscard]] std::vector<float> adjustSpeed(const std::vector<float>& samples, float factor);
// Fills a Float16 "source_noise" array with uniform values -1 + 2k / 2^24 (k in [0, 2^24]) from a
// generator seeded by the system's random source on every call.
void fillSourceNoise(const platform::ml::MLMultiArray& array);
// The loop's per-chunk post-filter: 80 Hz first-order high-pass, then a -3 dB shelf at 6 kHz.
void postFilterChunk(std::vector<float>& samples);

// Context steps: each throws TTSError processingFailed with the "requires ... context" text when
// its service is not bound.
void loadModels(const KokoroSynthesisContext& context, std::optional<Variant> variant);
[[nodiscard]] std::shared_ptr<platform::ml::MLModel> model(const KokoroSynthesisContext& context,
                                                           Variant variant);
void ensureLexiconAssets(const KokoroSynthesisContext& context);
// Throws TTSError processingFailed "G2P models unavailable but required for OOV words (...)" when
// words outside the lexicon need the English G2P model and it cannot be loaded (only a warning on
// standard output when "CI" is set).
void ensureG2PAvailable(std::string_view text);
// Bytes of the regular files below `folder`; 0 when it cannot be listed.
[[nodiscard]] int64_t directorySize(const std::filesystem::path& folder) noexcept;

} // namespace corvandeli::KokoroSynthesizer
