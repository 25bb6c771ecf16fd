#pragma once

// The Qwen3 recognizer's files: the audio encoder, the stateful decoder, the token embedding
// table and the vocabulary; their download from the model hub into the package's model cache,
// and their loading. The embedding table (about 311 MB of half floats) is memory-mapped and rows
// are converted only when looked up.
//
// A model found only as a package ("<name>.mlpackage") is read as it stands: the runtime parses
// and checks a package at load exactly as it does a compiled folder, so nothing is compiled or
// written beside it, and the folder keeps counting as incomplete for modelsExist.
//
// Everything here blocks its caller and keeps no state between calls; callers run at most one
// download or load of one folder at a time.

#include "audio/foundation/hub/DownloadUtils.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/system/Files.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvandeli {

class Qwen3AsrError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };
    // `detail` is empty for invalidVocabulary.
    Qwen3AsrError(Kind kind, std::string detail = {});
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string detail_;
};

enum class Qwen3AsrVariant { f32, int8 };
[[nodiscard]] std::string_view toRaw(Qwen3AsrVariant variant) noexcept;
[[nodiscard]] std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRaw(std::string_view raw) noexcept;
[[nodiscard]] Repo repo(Qwen3AsrVariant variant) noexcept;

// The token embedding table: a header of vocabSize and hiddenSize (little-endian uint32), then
// row-major half floats. Immutable; may be read from any thread.
class EmbeddingWeights {
public:
    static constexpr int64_t kHeaderBytes = 8;
    // Maps and checks the file. Throws Qwen3AsrError (invalidVocabulary below 8 bytes,
    // generationFailed for another vocabulary size, hidden size or file size) and FileError.
    explicit EmbeddingWeights(const std::filesystem::path& file);

    [[nodiscard]] int64_t vocabSize() const noexcept { return vocabSize_; }
    [[nodiscard]] int64_t hiddenSize() const noexcept { return hiddenSize_; }
    [[nodiscard]] std::span<const std::byte> data() const noexcept { return file_.bytes(); }

    // The row of `tokenId` as floats; zeros for an id outside the table.
    [[nodiscard]] std::vector<float> embedding(int64_t tokenId) const;
    void writeEmbedding(int64_t tokenId, std::span<float> destination) const;
    [[nodiscard]] std::vector<std::vector<float>> embeddings(std::span<const int32_t> tokenIds) const;

private:
    platform::system::MappedFile file_;
    int64_t vocabSize_ = 0;
    int64_t hiddenSize_ = 0;
};

struct Qwen3AsrModels {
    std::shared_ptr<platform::ml::MLModel> audioEncoder;
    std::shared_ptr<platform::ml::MLModel> decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    std::map<int64_t, std::string> vocabulary;

    [[nodiscard]] static const std::vector<std::string>& requiredFiles();
    [[nodiscard]] static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
    [[nodiscard]] static bool modelsExist(const std::filesystem::path& directory);

    // Makes sure the four files are in the target folder (the given one, else the variant's
    // default), downloading the repository into it when one is missing or `force` is set, and
    // returns that folder. Throws the downloader's errors.
    static std::filesystem::path
    download(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& directory = std::nullopt,
             bool force = false, const DownloadUtils::ProgressHandler& progressHandler = {},
             std::stop_token stop = {});
    // Throws Qwen3AsrError (modelNotFound, invalidVocabulary, generationFailed), the runtime's
    // and the files' errors.
    [[nodiscard]] static Qwen3AsrModels load(const std::filesystem::path& directory,
                                             platform::ml::MLComputeUnits computeUnits);
    [[nodiscard]] static Qwen3AsrModels
    downloadAndLoad(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& cacheDirectory,
                    platform::ml::MLComputeUnits computeUnits,
                    const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    [[nodiscard]] static std::shared_ptr<platform::ml::MLModel>
    loadModel(const std::string& name, const std::filesystem::path& directory,
              const platform::ml::MLModelConfiguration& configuration);
    [[nodiscard]] static std::shared_ptr<const EmbeddingWeights>
    loadEmbeddings(const std::filesystem::path& directory);
    [[nodiscard]] static std::map<int64_t, std::string>
    loadVocabulary(const std::filesystem::path& directory);
};

} // namespace corvandeli
