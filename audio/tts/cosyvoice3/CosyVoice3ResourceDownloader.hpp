#pragma once

// Makes the CosyVoice3 files present in the synthesis cache, fetching what is missing from the
// repository "Quillandrovane/CosyVoice3-0.5B-coreml": the four compiled models and the speech
// embedding table, the text front end's assets, and voices one at a time. A file counts as present
// by its existence alone. Everything blocks its caller; a stop request ends a transfer with
// platform::system::CancellationError.
//
//   <root>/Models/cosyvoice3/{LLM-Prefill-T256-M768-fp16, LLM-Decode-M768-fp16, Flow-N250-fp16,
//       HiFT-T500-fp16}.mlmodelc
//   <root>/Models/cosyvoice3/embeddings/{speech_embedding-fp16, embeddings-runtime-fp32}.safetensors
//   <root>/Models/cosyvoice3/tokenizer/{vocab.json, merges.txt, special_tokens.json, ...}
//   <root>/Models/cosyvoice3/voices/<voice>.safetensors and <voice>.json

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "audio/foundation/hub/DownloadUtils.hpp"

namespace corvandeli::CosyVoice3ResourceDownloader {

struct TextFrontendPaths {
    std::filesystem::path tokenizerDirectory;
    std::filesystem::path runtimeEmbeddingsFile;
    std::filesystem::path specialTokensFile;
};

// The repository folder below `baseDirectory` (the synthesis cache root when absent) + "Models".
[[nodiscard]] std::filesystem::path
downloadModels(const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
               const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});
[[nodiscard]] TextFrontendPaths ensureTextFrontendAssets(const std::filesystem::path& repoDirectory,
                                                         std::stop_token stop = {});
// The voice's ".safetensors" file. An id holding anything but letters, numbers, "-" and "_" is
// refused (CosyVoice3Error, invalidInput) before any disk or network access.
[[nodiscard]] std::filesystem::path ensureVoice(const std::string& voiceId,
                                                const std::filesystem::path& repoDirectory,
                                                std::stop_token stop = {});

} // namespace corvandeli::CosyVoice3ResourceDownloader
