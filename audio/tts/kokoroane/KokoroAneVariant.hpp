/*
 * Ties each variant to its names and holds the compile-time limits that the loaders and the
 * encoder share. The vocabulary encoder takes its length limit and framing ids from here, and the
 * voice pack takes its row layout, so a changed number alters what those accept. Several values
 * depend on one another and have to change together.
 */
#pragma once

// The two forms of the neural-engine Kokoro engine (English and Mandarin, each a sub-folder of one
// hub repository with its own default voice) and the engine's fixed values.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/foundation/hub/Repo.hpp"

namespace corvandeli {

enum class KokoroAneVariant { english, mandarin };

// kokoroAneVariantFromRaw searches this list, so an enumerator left out of it cannot be found by
// name.
inline constexpr std::array<KokoroAneVariant, 2> allKokoroAneVariants = {KokoroAneVariant::english,
                                                                         KokoroAneVariant::mandarin};
// "english", "mandarin".
[[nodiscard]] std::string_view toRaw(KokoroAneVariant variant) noexcept;
// Exact, case-sensitive.
[[nodiscard]] std::optional<KokoroAneVariant> kokoroAneVariantFromRaw(std::string_view raw) noexcept;
// Repo::kokoroAne ("ANE") or Repo::kokoroAneZh ("ANE-zh").
[[nodiscard]] Repo repo(KokoroAneVariant variant) noexcept;
// "af_heart" or "zf_001".
[[nodiscard]] std::string_view defaultVoice(KokoroAneVariant variant) noexcept;

namespace KokoroAneConstants {
inline constexpr std::string_view defaultEnglishVoice = "af_heart";
inline constexpr std::string_view defaultMandarinVoice = "zf_001";
inline constexpr int64_t sampleRate = 24000;
inline constexpr int32_t startTokenId = 0;
inline constexpr int32_t endTokenId = 0;
// Room for maxPhonemeLength characters plus the start and end ids: 510 + 2 = 512.
inline constexpr int64_t maxInputTokens = 512;
inline constexpr int64_t maxPhonemeLength = 510;
// One row for each phoneme count from 1 to 510, hence the same number as maxPhonemeLength.
inline constexpr int64_t voicePackRows = 510;
// Two halves of 128 values, which styleVectors splits at a fixed offset of 128.
inline constexpr int64_t voicePackRowWidth = 256;
// At the 600 samples per frame that the test fixture uses, 2000 frames are 1,200,000 samples, or
// 50 seconds at sampleRate.
inline constexpr int64_t maxAcousticFrames = 2000;
inline constexpr float defaultSpeed = 1.0F;
inline constexpr std::string_view repositoryId = "Quillandrovane/kokoro-82m-coreml";
inline constexpr std::string_view mandarinAssetsDirectoryName = "g2p";
// Ends in "assets" while the directory name above is "g2p", so neither can be derived from the
// other.
inline constexpr std::string_view mandarinAssetsRemotePath = "ANE-zh/assets";
inline constexpr std::string_view g2pwDirectoryName = "g2pw";
inline constexpr std::string_view g2pwRemotePath = "ANE-zh/g2pw";
inline constexpr std::string_view g2pwModelFile = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
// From here down each RemoteFile constant equals its File partner, so using one in place of the
// other goes unnoticed until a pair differs.
inline constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
inline constexpr std::string_view polyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view polyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view pinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view pinyinSingleRemoteFile = "pinyin_single.bin";
inline constexpr std::string_view pinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view pinyinPhrasesRemoteFile = "pinyin_phrases.bin";
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
} // namespace KokoroAneConstants

} // namespace corvandeli
