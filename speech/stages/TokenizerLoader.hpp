#pragma once

// Which Whisper size a loaded model is, and its tokenizer: a local "tokenizer.json" when one of
// the search folders has a usable one, else the hub repository "openai/whisper-<variant>".

#include "speech/config/ModelVariant.hpp"
#include "speech/stages/WhisperTokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velonskrit {

// From the decoder's vocabulary size and the encoder's embedding width. An unknown vocabulary
// size logs an error and gives `base`. Never throws.
[[nodiscard]] ModelVariant detectVariant(int64_t logitsDim, int64_t encoderDim);

// "openai/whisper-" + the variant's description.
[[nodiscard]] std::string tokenizerRepository(ModelVariant variant);

// The first of `searchPaths` that holds "tokenizer.json"; nothing when none does.
[[nodiscard]] std::optional<std::filesystem::path>
findLocalTokenizerFolder(const std::vector<std::filesystem::path>& searchPaths);

namespace ModelUtilities {

// Searches the hub client's folder of the repository, then `tokenizerFolder`, then
// `additionalSearchPaths`; a local copy that cannot be read falls back to the download. Throws
// only the hub client's or the tokenizer library's errors of the download (and
// CancellationError).
[[nodiscard]] std::shared_ptr<WhisperTokenizer>
loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
              const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession,
              std::stop_token stop = {});

} // namespace ModelUtilities

// The core's model-file lookup in a model folder, unchanged.
[[nodiscard]] std::filesystem::path detectModelURL(const std::filesystem::path& folder,
                                                   std::string_view name);

[[nodiscard]] std::shared_ptr<WhisperTokenizer>
loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
              bool useBackgroundSession, std::stop_token stop = {});

} // namespace velonskrit
