#pragma once

// Fixed values of the Kokoro engine: the voices, the token cap of one chunk, the output rate and
// where the engine's files live on the hub and on disk.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace corvandeli::TtsConstants {

inline constexpr std::string_view defaultVoice = "af_heart";

// Speaker ids select from this list by position; "af_heart" is number 3.
inline constexpr std::array<std::string_view, 54> availableVoices = {
    "af_alloy",  "af_aoede",    "af_bella",   "af_heart",  "af_jessica",    "af_kore",   "af_nicole",
    "af_nova",   "af_river",    "af_sarah",   "af_sky",    "am_adam",       "am_echo",   "am_eric",
    "am_fenrir", "am_liam",     "am_michael", "am_onyx",   "am_puck",       "am_santa",  "bf_alice",
    "bf_emma",   "bf_isabella", "bf_lily",    "bm_daniel", "bm_fable",      "bm_george", "bm_lewis",
    "ef_dora",   "em_alex",     "em_santa",   "ff_siwis",  "hf_alpha",      "hf_beta",   "hm_omega",
    "hm_psi",    "if_sara",     "im_nicola",  "jf_alpha",  "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
    "jm_kumo",   "pf_dora",     "pm_alex",    "pm_santa",  "zf_xiaobei",    "zf_xiaoni", "zf_xiaoxiao",
    "zf_xiaoyi", "zm_yunjian",  "zm_yunxi",   "zm_yunxia", "zm_yunyang"};

// The largest token target of one chunk, whatever a model's capacity.
inline constexpr int64_t maxTokensPerChunk = 242;
inline constexpr int64_t sampleRate = 24000;
// Rows of the models' phoneme embedding: vocabulary ids lie in 0 ..< phonemeEmbeddingCount.
inline constexpr int64_t phonemeEmbeddingCount = 178;
inline constexpr int64_t samplesPerFrame = 600;

inline constexpr std::string_view kokoroRepository = "Quillandrovane/kokoro-82m-coreml";
inline constexpr std::string_view modelsDirectoryName = "Models";
inline constexpr std::string_view kokoroDirectoryName = "kokoro";

// The synthesis cache root ("<home>/.cache/corvandeli"), created when missing.
[[nodiscard]] std::filesystem::path cacheDirectory();
// cacheDirectory() / "Models" / "kokoro" (not created).
[[nodiscard]] std::filesystem::path kokoroDirectory();

} // namespace corvandeli::TtsConstants
