#pragma once

// Makes the StyleTTS2 model bundle lie complete in the local cache, fetching the repository
// "Quillandrovane/StyleTTS-2-coreml" when any of its 14 required paths is missing:
//
//   <root>/Models/styletts2/compiled/styletts2_{text_predictor_32..512, diffusion_step_512,
//       f0n_energy, decoder_256..4096}.mlmodelc
//   <root>/Models/styletts2/constants/text_cleaner_vocab.json
//   <root>/Models/styletts2/config.json
//
// A path counts as present by its existence alone. Blocks its caller; a stop request ends a
// transfer with platform::system::CancellationError.

#include <filesystem>
#include <optional>
#include <stop_token>

#include "audio/foundation/hub/DownloadUtils.hpp"

namespace corvandeli::StyleTTS2ResourceDownloader {

// The bundle folder below `cacheRoot` (used as given, not created when nothing is missing), or
// below the synthesis cache root when absent. Throws StyleTTS2Error downloadFailed naming a path
// still missing after the download, and the download's and file system's errors unchanged.
[[nodiscard]] std::filesystem::path
ensureModels(const std::optional<std::filesystem::path>& cacheRoot = std::nullopt,
             const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

} // namespace corvandeli::StyleTTS2ResourceDownloader
