/*
 * Fetches, checks and loads what the Qwen3 recognizer needs from disk, and turns its errors and
 * variants into text. Control runs from downloadAndLoad into download, which settles on a folder
 * and fills it unless modelsExist finds it complete, and then into load, which opens both models,
 * maps the embedding table and inverts the vocabulary. Failures leave as exceptions, so a caller
 * never receives a half-filled result from load. The embedding table's header and length are
 * checked once, at construction, which lets later row lookups test nothing but the token id.
 */
#include "audio/asr/encdec/Qwen3AsrModels.hpp"

#include "audio/asr/encdec/Qwen3AsrConfig.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/system/SystemLog.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

namespace corvandeli {
namespace {

// Built on the first call rather than during static initialisation; the language makes that first
// call thread-safe.
const platform::system::SystemLog& log() {
    static const platform::system::SystemLog instance("Corvandeli", "Qwen3AsrModels");
    return instance;
}

// The detail is dropped for invalidVocabulary. The return after the switch is reached only by a
// value outside the enumerators.
std::string describe(Qwen3AsrError::Kind kind, const std::string& detail) {
    switch (kind) {
    case Qwen3AsrError::Kind::modelNotFound:
        return "Qwen3-ASR model not found: " + detail;
    case Qwen3AsrError::Kind::encoderFailed:
        return "Audio encoder failed: " + detail;
    case Qwen3AsrError::Kind::decoderFailed:
        return "Decoder failed: " + detail;
    case Qwen3AsrError::Kind::generationFailed:
        return "Generation failed: " + detail;
    case Qwen3AsrError::Kind::invalidVocabulary:
        return "Invalid vocabulary file";
    }
    return detail;
}

// Each byte is widened to 32 bits before its shift, so the result depends neither on the host's
// byte order nor on alignment: 80 51 02 00 gives 0x00025180, which is 151936.
uint32_t littleEndian32(const std::byte* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

} // namespace

// The base class is initialised before the members, so describe reads `detail` while it still
// holds its text; only afterwards is it moved into detail_.
Qwen3AsrError::Qwen3AsrError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// Every value but f32 yields "int8", so a further variant would need its own case both here and in
// repo.
std::string_view toRaw(Qwen3AsrVariant variant) noexcept {
    return variant == Qwen3AsrVariant::f32 ? "f32" : "int8";
}

// The exact, case-sensitive inverse of toRaw: "F32" or an empty string gives nullopt, not a
// default variant.
std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRaw(std::string_view raw) noexcept {
    if (raw == "f32") return Qwen3AsrVariant::f32;
    if (raw == "int8") return Qwen3AsrVariant::int8;
    return std::nullopt;
}

Repo repo(Qwen3AsrVariant variant) noexcept {
    return variant == Qwen3AsrVariant::f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8;
}

EmbeddingWeights::EmbeddingWeights(const std::filesystem::path& file)
    : file_(platform::system::MappedFile::open(file)) {
    const auto bytes = file_.bytes();
    // Both size fields lie in the first 8 bytes, so a shorter file must be refused before either
    // is read.
    if (bytes.size() < static_cast<size_t>(kHeaderBytes))
        throw Qwen3AsrError(Qwen3AsrError::Kind::invalidVocabulary);
    vocabSize_ = littleEndian32(bytes.data());
    hiddenSize_ = littleEndian32(bytes.data() + 4);
    // The two dimensions are compared before the file length, so a table made for another model is
    // reported by the dimension that differs and not as a size mismatch.
    if (vocabSize_ != Qwen3AsrConfig::vocabSize)
        throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed,
                            "Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                                std::to_string(Qwen3AsrConfig::vocabSize));
    if (hiddenSize_ != Qwen3AsrConfig::hiddenSize)
        throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed,
                            "Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
                                std::to_string(Qwen3AsrConfig::hiddenSize));
    // For 151936 rows of 1024 values this is 8 + 151936 * 1024 * 2 = 311164936 bytes. The exact
    // match keeps each lookup inside the map: the last row starts at byte 311162888 and ends with
    // the file.
    const int64_t expected = kHeaderBytes + Qwen3AsrConfig::vocabSize * Qwen3AsrConfig::hiddenSize * 2;
    if (std::ssize(bytes) != expected)
        throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed, "Embedding file size mismatch: expected " +
                                                                       std::to_string(expected) + ", got " +
                                                                       std::to_string(bytes.size()));
}

void EmbeddingWeights::writeEmbedding(int64_t tokenId, std::span<float> destination) const {
    // A short destination receives the start of the row, and a longer one keeps whatever it held
    // past hiddenSize_. The zero fill for an unknown id follows the same count.
    const auto count = std::min<int64_t>(hiddenSize_, std::ssize(destination));
    if (tokenId < 0 || tokenId >= vocabSize_) {
        std::fill_n(destination.begin(), count, 0.0f);
        return;
    }
    // Rows start at even offsets of a page-aligned map, and the host is little-endian like the file.
    const auto* row =
        reinterpret_cast<const uint16_t*>(file_.bytes().data() + kHeaderBytes) + tokenId * hiddenSize_;
    platform::ml::convertHalfToFloat({row, static_cast<size_t>(count)},
                                     destination.first(static_cast<size_t>(count)));
}

std::vector<float> EmbeddingWeights::embedding(int64_t tokenId) const {
    std::vector<float> row(static_cast<size_t>(hiddenSize_));
    writeEmbedding(tokenId, row);
    return row;
}

// Row i belongs to tokenIds[i]. A repeated id is converted again into its own vector, and an id
// outside the table still takes its place as a row of zeros.
std::vector<std::vector<float>> EmbeddingWeights::embeddings(std::span<const int32_t> tokenIds) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    for (const int32_t id : tokenIds) rows.push_back(embedding(id));
    return rows;
}

// These names decide when download may skip its work. The models are listed in compiled form, so a
// folder holding them only as packages can be loaded but does not count as complete.
const std::vector<std::string>& Qwen3AsrModels::requiredFiles() {
    static const std::vector<std::string> files{std::string(ModelNames::Qwen3ASR::audioEncoderFile),
                                                std::string(ModelNames::Qwen3ASR::decoderStatefulFile),
                                                std::string(ModelNames::Qwen3ASR::embeddingsFile),
                                                "vocab.json"};
    return files;
}

std::filesystem::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

bool Qwen3AsrModels::modelsExist(const std::filesystem::path& directory) {
    // With an error_code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code error;
    for (const auto& name : requiredFiles())
        if (!std::filesystem::exists(directory / name, error)) return false;
    return true;
}

std::filesystem::path Qwen3AsrModels::download(Qwen3AsrVariant variant,
                                               const std::optional<std::filesystem::path>& directory,
                                               bool force,
                                               const DownloadUtils::ProgressHandler& progressHandler,
                                               std::stop_token stop) {
    const auto target = directory ? *directory : defaultCacheDirectory(variant);
    const std::string raw(toRaw(variant));
    // Forcing clears the whole target folder, not just the required files, and skips the presence
    // check. Without it, a complete folder returns here before any request is made.
    if (force) {
        std::error_code ignored;
        std::filesystem::remove_all(target, ignored);
    } else if (modelsExist(target)) {
        log().info("Qwen3-ASR " + raw + " models already present at: " + target.string());
        return target;
    }
    log().info("Downloading Qwen3-ASR " + raw + " models from HuggingFace...");
    const auto repository = repo(variant);
    const std::filesystem::path folder = folderName(repository);
    // The downloader fills <root>/<the repository's folder>. A target that ends in that folder
    // is filled in place; any other is filled through a staging root inside it, so that the
    // files land where the following load looks for them.
    auto root = target;
    bool endsInFolder = true;
    // Compares the target's last components with the repository folder from the back, dropping one
    // from root at each match. With folder a/b, the target /x/a/b leaves root at /x, while /x/b
    // stops at the second step. The exit test follows the comparison, so `part` never moves before
    // begin(). A target written with a trailing slash has an empty filename() and takes the
    // staging route.
    for (auto part = std::next(folder.end(), -1);; --part) {
        if (root.filename() != *part) {
            endsInFolder = false;
            break;
        }
        root = root.parent_path();
        if (part == folder.begin()) break;
    }
    if (endsInFolder) {
        DownloadUtils::downloadRepo(repository, root, std::nullopt, progressHandler, stop);
    } else {
        // Staging inside the target keeps the moves below within one folder tree, normally on one
        // file system, where a rename copies no data.
        const auto staging = target / ".download";
        DownloadUtils::downloadRepo(repository, staging, std::nullopt, progressHandler, stop);
        for (const auto& entry : std::filesystem::directory_iterator(staging / folder)) {
            const auto destination = target / entry.path().filename();
            std::error_code ignored;
            // A compiled model is a folder, and rename does not replace a folder that has
            // contents. Leftovers of an incomplete earlier set therefore have to go first.
            std::filesystem::remove_all(destination, ignored);
            // This overload throws, so a failed move reaches the caller, whereas failures of the
            // surrounding clean-up are ignored.
            std::filesystem::rename(entry.path(), destination);
        }
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
    }
    log().info("Successfully downloaded Qwen3-ASR " + raw + " models");
    return target;
}

std::shared_ptr<platform::ml::MLModel>
Qwen3AsrModels::loadModel(const std::string& name, const std::filesystem::path& directory,
                          const platform::ml::MLModelConfiguration& configuration) {
    std::error_code error;
    // The order is the preference: a compiled folder wins over a package of the same name. There
    // is no fallback after a failed load, because an exception from the first match found leaves
    // the loop.
    for (const char* extension : {".mlmodelc", ".mlpackage"}) {
        const auto path = directory / (name + extension);
        if (!std::filesystem::exists(path, error)) continue;
        if (std::string_view(extension) == ".mlpackage")
            log().info("Reading " + name + ".mlpackage as it stands; no compiled folder is written");
        const auto start = std::chrono::steady_clock::now();
        auto model = platform::ml::MLModel::load(path, configuration);
        log().debug("  " + name + ": loaded in " + platform::system::fixed(secondsSince(start), 2) + "s");
        return model;
    }
    throw Qwen3AsrError(Qwen3AsrError::Kind::modelNotFound, name);
}

std::shared_ptr<const EmbeddingWeights>
Qwen3AsrModels::loadEmbeddings(const std::filesystem::path& directory) {
    const auto path = directory / ModelNames::Qwen3ASR::embeddingsFile;
    std::error_code error;
    // Tested ahead of the mapping so that an absent table is reported as modelNotFound, like an
    // absent model, and not as a file error.
    if (!std::filesystem::exists(path, error))
        throw Qwen3AsrError(Qwen3AsrError::Kind::modelNotFound,
                            std::string(ModelNames::Qwen3ASR::embeddingsFile));
    const auto start = std::chrono::steady_clock::now();
    auto weights = std::make_shared<const EmbeddingWeights>(path);
    log().info("Loaded embedding weights in " + platform::system::fixed(secondsSince(start), 2) + "s (" +
               std::to_string(weights->vocabSize()) + " x " + std::to_string(weights->hiddenSize()) + ")");
    return weights;
}

// The file maps token text to id; the decoder's output needs the reverse, so the pairs are
// inverted here.
std::map<int64_t, std::string> Qwen3AsrModels::loadVocabulary(const std::filesystem::path& directory) {
    const auto path = directory / "vocab.json";
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw Qwen3AsrError(Qwen3AsrError::Kind::modelNotFound, "vocab.json");
    const std::string text = platform::system::readFile(path);
    // Nesting is measured on the raw text, before the parser builds anything from it.
    if (jsonNestsTooDeep(text)) throw Qwen3AsrError(Qwen3AsrError::Kind::invalidVocabulary);
    // The ordered variant keeps the file's own key order, which decides the winner among duplicate
    // ids below; the default json type would sort the keys.
    const auto json = nlohmann::ordered_json::parse(text);
    if (!json.is_object()) throw Qwen3AsrError(Qwen3AsrError::Kind::invalidVocabulary);
    std::map<int64_t, std::string> vocabulary;
    for (const auto& [text, id] : json.items()) {
        // One bad entry rejects the whole file. An id written as 5.0 is a floating-point number to
        // the parser and is refused too.
        if (!id.is_number_integer()) throw Qwen3AsrError(Qwen3AsrError::Kind::invalidVocabulary);
        // emplace leaves an existing id alone, so the first text in the file wins: {"a": 5, "b":
        // 7, "c": 5} gives 5 -> "a" and 7 -> "b".
        vocabulary.emplace(id.get<int64_t>(), text);
    }
    log().info("Loaded vocabulary: " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

Qwen3AsrModels Qwen3AsrModels::load(const std::filesystem::path& directory,
                                    platform::ml::MLComputeUnits computeUnits) {
    const platform::ml::MLModelConfiguration configuration{.computeUnits = computeUnits};
    log().info("Loading Qwen3-ASR models (2-model pipeline) from " + directory.string());
    const auto start = std::chrono::steady_clock::now();
    Qwen3AsrModels models;
    models.audioEncoder = loadModel("qwen3_asr_audio_encoder_v2", directory, configuration);
    models.decoderStateful = loadModel("qwen3_asr_decoder_stateful", directory, configuration);
    models.embeddingWeights = loadEmbeddings(directory);
    // The time covers both models and the embedding table; the vocabulary is read afterwards and
    // is not part of it.
    log().info("Loaded Qwen3-ASR models (2-model) in " + platform::system::fixed(secondsSince(start), 2) +
               "s");
    models.vocabulary = loadVocabulary(directory);
    return models;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant,
                                               const std::optional<std::filesystem::path>& cacheDirectory,
                                               platform::ml::MLComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progressHandler,
                                               std::stop_token stop) {
    // load reads the very folder that download returns, whether it was given or is the variant's
    // default. Passing false for force reuses a complete folder.
    return load(download(variant, cacheDirectory, false, progressHandler, std::move(stop)), computeUnits);
}

} // namespace corvandeli
