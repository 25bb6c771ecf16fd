#pragma once

// The Cohere recognizer: a log-mel front end, an audio encoder and a text decoder whose
// key/value cache is passed in and out at every step, run through the model runtime. The
// pipeline keeps no models: the caller loads them once (loadModels) and hands them to every
// transcription. Every operation blocks its caller; the pipeline holds no mutable state, so calls
// from several threads may overlap.

#include "audio/asr/encdec/CohereAsrConfig.hpp"
#include "audio/asr/encdec/CohereMelSpectrogram.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvandeli {

class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };
    // "v2" or "v1".
    [[nodiscard]] static std::string_view toRaw(DecoderVariant variant) noexcept;
    // The variant's compiled decoder folder.
    [[nodiscard]] static std::string_view decoderFile(DecoderVariant variant) noexcept;

    using Vocabulary = std::map<int64_t, std::string>;

    struct LoadedModels {
        std::shared_ptr<platform::ml::MLModel> encoder;
        std::shared_ptr<platform::ml::MLModel> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int32_t> tokenIds; // without the prompt and the stop token
        double encoderSeconds = 0.0;
        double decoderSeconds = 0.0;
        double totalSeconds = 0.0;
    };

    struct Encoded {
        platform::ml::MLMultiArray hiddenStates;
        int64_t encoderLength = 0;
    };

    // Opens "cohere_encoder.mlmodelc", the variant's decoder and "vocab.json". Throws
    // CohereAsrError (modelNotFound for a missing decoder, before anything is opened;
    // decodingFailed for a decoder without "k_cache_0"), and the runtime's and files' errors.
    [[nodiscard]] static LoadedModels loadModels(const std::filesystem::path& encoderDirectory,
                                                 const std::filesystem::path& decoderDirectory,
                                                 const std::filesystem::path& vocabularyDirectory,
                                                 DecoderVariant decoderVariant,
                                                 platform::ml::MLComputeUnits computeUnits);

    // The front end of the models: 400-sample windows, power spectrum, a log floor of 2^-24 and
    // a normalisation epsilon of 1e-5.
    [[nodiscard]] static CohereMelSpectrogram::Config defaultMelConfig();

    CoherePipeline();
    explicit CoherePipeline(CohereMelSpectrogram melExtractor);
    virtual ~CoherePipeline() = default;
    CoherePipeline(const CoherePipeline&) = delete;
    CoherePipeline& operator=(const CoherePipeline&) = delete;

    [[nodiscard]] const CohereMelSpectrogram& melExtractor() const noexcept { return melExtractor_; }

    // One window of at most 35 s (longer audio is cut to its first 35 s, with a warning). Throws
    // CohereAsrError (invalidInput "Audio too short to extract mel features" below one frame, and
    // "Audio is not finite: sample <i> of <n> is NaN" for such audio, here and in transcribeLong).
    [[nodiscard]] virtual TranscriptionResult
    transcribe(std::span<const float> samples, const LoadedModels& models, CohereAsrConfig::Language language,
               int64_t maxNewTokens, float repetitionPenalty, int64_t noRepeatNgramSize) const;
    // Any length: 35-s windows 30 s apart, their token lists merged where they overlap.
    [[nodiscard]] virtual TranscriptionResult transcribeLong(std::span<const float> samples,
                                                             const LoadedModels& models,
                                                             CohereAsrConfig::Language language,
                                                             int64_t maxNewTokens, float repetitionPenalty,
                                                             int64_t noRepeatNgramSize) const;
    // Features of at least 128 rows of 3500 frames (invalidInput otherwise). Throws CohereAsrError
    // (encodingFailed) for an encoder without "hidden_states".
    [[nodiscard]] virtual Encoded encode(const std::vector<std::vector<float>>& features, int64_t validFrames,
                                         const platform::ml::MLModel& encoder) const;
    // The greedy token loop over the cache-external decoder. Throws CohereAsrError (decodingFailed).
    [[nodiscard]] virtual std::vector<int32_t>
    decode(const platform::ml::MLMultiArray& hiddenStates, int64_t encoderLength,
           CohereAsrConfig::Language language, int64_t maxNewTokens, int64_t noRepeatNgramSize,
           const platform::ml::MLModel& decoder, bool isV2, float repetitionPenalty) const;

    [[nodiscard]] static std::vector<int32_t> mergeOverlappingTokens(std::span<const int32_t> previous,
                                                                     std::span<const int32_t> next,
                                                                     int64_t window, int64_t minimumMatch);

    // Vocabulary and detokenisation.
    [[nodiscard]] static Vocabulary loadVocabulary(const std::filesystem::path& directory);
    [[nodiscard]] static std::string decodeTokens(std::span<const int32_t> ids, const Vocabulary& vocabulary);
    [[nodiscard]] static std::optional<uint8_t> byteTokenValue(std::string_view token);

    // Pieces of the decoder loop.
    [[nodiscard]] static platform::ml::MLMultiArrayDataType
    cacheDataType(const platform::ml::MLModel& decoder);
    [[nodiscard]] static platform::ml::MLMultiArray
    makeCrossAttentionMask(int64_t positions, int64_t encoderLength, platform::ml::MLMultiArrayDataType type);
    [[nodiscard]] static platform::ml::MLMultiArray
    makeSelfAttentionMask(int64_t step, bool isV2, platform::ml::MLMultiArrayDataType type);
    static void applyRepetitionPenalty(std::span<float> scores, std::span<const int32_t> history,
                                       float penalty);
    static void applyNoRepeatNgram(std::span<float> scores, std::span<const int32_t> history, int64_t n);

private:
    struct WindowTokens {
        std::vector<int32_t> tokens;
        double encoderSeconds = 0.0;
        double decoderSeconds = 0.0;
    };
    [[nodiscard]] WindowTokens transcribeWindow(std::span<const float> samples, const LoadedModels& models,
                                                CohereAsrConfig::Language language, int64_t maxNewTokens,
                                                float repetitionPenalty, int64_t noRepeatNgramSize) const;

    CohereMelSpectrogram melExtractor_;
};

} // namespace corvandeli
