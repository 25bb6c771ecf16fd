#pragma once

// Single files of the Kokoro repository fetched into the Kokoro folder of the synthesis cache
// ("<cache root>/Models/kokoro"), and the voice embeddings in its "voices" folder. A file that
// exists is never fetched again. Stateless; concurrent calls may both fetch, every write is
// atomic.
//
//   TtsResourceDownloader::ensureVoiceEmbedding("af_heart");   // voices/af_heart.json

#include <filesystem>
#include <string>
#include <string_view>

#include "audio/foundation/common/AppLogger.hpp"

namespace corvandeli::TtsResourceDownloader {

[[nodiscard]] const AppLogger& logger();

// Whether a voice id may name a file and an address: letters, digits, "_" and "-", not empty.
[[nodiscard]] bool isValidVoiceId(std::string_view voice);

// The local path of the repository file `name` in the Kokoro folder, fetched when missing.
// Throws TTSError modelNotFound "Failed to download <name>: <why>" when the fetch fails; cache
// root, folder and address errors unchanged.
std::filesystem::path ensureRepositoryFile(const std::string& name);

// The bytes of "voices/<voice>.json" from the hub. Throws TTSError processingFailed for a voice id
// that isValidVoiceId refuses, modelNotFound "Voice embedding JSON unavailable for <voice>: <why>"
// when the answer is not a success.
[[nodiscard]] std::string fetchVoiceEmbeddingJSON(const std::string& voice);

// Makes "voices/<voice>.json" present in the Kokoro folder. Throws as fetchVoiceEmbeddingJSON,
// and file errors unchanged.
void ensureVoiceEmbedding(const std::string& voice);

} // namespace corvandeli::TtsResourceDownloader
