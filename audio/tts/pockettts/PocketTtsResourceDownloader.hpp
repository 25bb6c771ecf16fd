#pragma once

// Makes the files of PocketTTS present in the synthesis cache, fetching what is missing from the
// repository "Quillandrovane/pocket-tts-coreml": one language pack (four models and its
// "constants_bin"), the codec encoder that voice cloning needs, and single voices. A file counts
// as present by its existence alone. Everything blocks its caller; a stop request ends a transfer
// with platform::system::CancellationError.
//
//   <base>/Models/pocket-tts/v2/<language>/{cond_step, flowlm_step, flow_decoder, mimi_decoder}.mlmodelc
//   <base>/Models/pocket-tts/v2/<language>/constants_bin/{bos_emb.bin, ..., <voice>.safetensors}
//   <base>/Models/pocket-tts/mimi_encoder.mlmodelc

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "audio/tts/pockettts/PocketTtsTypes.hpp"

namespace corvandeli::PocketTtsResourceDownloader {

// "<base>/Models/pocket-tts", base being the synthesis cache root when `directory` is absent.
[[nodiscard]] std::filesystem::path
repositoryDirectory(const std::optional<std::filesystem::path>& directory);

// The pack folder, fetched when one of the precision's required entries is missing; after a fetch
// the other precision's step model is removed. Throws the hub's, network's and file system's errors.
[[nodiscard]] std::filesystem::path
ensureLanguagePack(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                   PocketTtsPrecision precision, const DownloadUtils::ProgressHandler& progressHandler = {},
                   std::stop_token stop = {});

// "mimi_encoder.mlmodelc" of the repository folder, fetched when missing. Throws PocketTTSError
// (downloadFailed) when a fetch without error left nothing there.
[[nodiscard]] std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory,
                                                      std::stop_token stop = {});

// The voice's snapshot, fetched into the pack's "constants_bin" when missing. Throws PocketTTSError
// (processingFailed) for a name without letters, numbers or "_", AssetDownloaderError for a
// refused answer, and the loader's errors.
[[nodiscard]] PocketTtsVoiceData ensureVoice(std::string_view voiceName, PocketTtsLanguage language,
                                             const std::filesystem::path& packFolder,
                                             std::stop_token stop = {});

// Removes the other precision's step model from the pack; failures are logged and ignored.
void removeUnusedVariants(const std::filesystem::path& packFolder, PocketTtsPrecision precision) noexcept;

} // namespace corvandeli::PocketTtsResourceDownloader
