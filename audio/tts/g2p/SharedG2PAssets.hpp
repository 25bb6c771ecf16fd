#pragma once

// The English grapheme-to-phoneme files every English synthesis engine reads: "G2PEncoder.mlmodelc",
// "G2PDecoder.mlmodelc" and "g2p_vocab.json" in "<models>/kokoro", fetched once as the "g2p-only"
// variant of the Kokoro repository. Any engine may call it before it first phonemizes English:
//
//   ensureSharedG2PAssets();                          // "<home>/.cache/corvandeli/Models"
//   ensureSharedG2PAssets(modelsFolder, onProgress);  // a models folder of the caller's
//
// Present files count by their existence alone; when one of the three is missing the variant is
// downloaded (files already there are skipped). Blocks its thread; throws the errors of
// DownloadUtils::downloadRepo and platform::system::FileError when the cache root cannot be made.
// Logs under the category "KokoroAneResourceDownloader", whose operation this is.

#include <filesystem>
#include <optional>
#include <stop_token>

#include "audio/foundation/hub/DownloadUtils.hpp"

namespace corvandeli {

// "<home>/.cache/corvandeli/Models"; the cache root is created when missing, "Models" is not.
[[nodiscard]] std::filesystem::path defaultSynthesisModelsDirectory();

// `directory` is the models folder ("<home>/.cache/corvandeli/Models" when not given).
void ensureSharedG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                           const DownloadUtils::ProgressHandler& progressHandler = {},
                           std::stop_token stop = {});

} // namespace corvandeli
