#pragma once

// Everything the neural-engine Kokoro engine reads from disk, brought into the cache
// ("<models>/kokoro-82m-coreml/ANE" or ".../ANE-zh", default models folder
// "<home>/.cache/corvandeli/Models"). Every operation looks at the cache first and fetches only
// what is missing; every write is atomic. Stateless; blocks its thread.
//
//   const auto folder = KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english);
//   const auto pack = KokoroAneResourceDownloader::ensureVoicePack("af_bella", KokoroAneVariant::english,
//   folder);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/tts/kokoroane/KokoroAneVariant.hpp"

namespace corvandeli::KokoroAneResourceDownloader {

inline constexpr std::string_view modelsDirectoryName = "Models";

// "<home>/.cache/corvandeli/Models"; the cache root is created, "Models" is not.
[[nodiscard]] std::filesystem::path defaultModelsDirectory();
// The variant folder, downloaded whole when one of its required names is missing. Throws the
// hub download's errors.
std::filesystem::path ensureModels(KokoroAneVariant variant,
                                   const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
// "<repo>/g2p" with both pinyin tables. Throws folder, address, transfer, status and write errors.
std::filesystem::path ensureMandarinAssets(const std::filesystem::path& repoDirectory);
// "<repo>/g2p" with the three segmentation tables, or nothing (with a warning) when they cannot be had.
[[nodiscard]] std::optional<std::filesystem::path>
ensureJiebaHmmAssets(const std::filesystem::path& repoDirectory);
// "<repo>/g2pw" when its tokenizer, catalogue and model are all present, else nothing.
[[nodiscard]] std::optional<std::filesystem::path>
ensureG2pwAssets(const std::filesystem::path& repoDirectory);
// The shared English G2P files (ensureSharedG2PAssets of audio/tts/g2p).
void ensureSharedG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                           const DownloadUtils::ProgressHandler& progressHandler = {});
// The voice pack's file: "<repo>/<name>.bin" (English) or "<repo>/voices/<name>.bin" (Mandarin),
// fetched when missing. The name keeps only letters, numbers and "_"; nothing left throws
// KokoroAneError downloadFailed "Invalid voice name: <name as passed>".
std::filesystem::path ensureVoicePack(std::string_view name, KokoroAneVariant variant,
                                      const std::filesystem::path& repoDirectory);
// The name as ensureVoicePack uses it (may be empty).
[[nodiscard]] std::string sanitizedVoiceName(std::string_view name);

} // namespace corvandeli::KokoroAneResourceDownloader
