#pragma once

// The public entry of the CosyVoice3 engine: speaks text in the voice of a prompt recording as
// 24 kHz samples. initialize() loads the models and, when the manager was given the tokenizer
// folder, text table and special-tokens file, the text front end. Chinese text is normalised
// first; long text is cut into pieces that fit the Flow model's 250-token input, spoken one after
// another and joined with an 8 ms cosine cross-fade.
//
//   auto manager = CosyVoice3TtsManager::downloadAndCreate(std::nullopt, true, MLComputeUnits::all);
//   manager->initialize();
//   const auto voice = manager->loadVoice("cosyvoice3-default-zh");
//   const auto result = manager->synthesize("你好，世界。", voice, {.seed = 42}, false);
//   const auto wav = AudioWAV::data(result.samples, result.sampleRate);
//
// Calls are serialised; everything blocks its caller.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3ModelStore.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3PromptAssets.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3SynthesisTypes.hpp"
#include "audio/tts/cosyvoice3/Qwen2BpeTokenizer.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class CosyVoice3Synthesizer;
class CosyVoice3TextFrontend;

class CosyVoice3TtsManager {
public:
    // Without a text front end: only synthesizePrepared() can run.
    CosyVoice3TtsManager(std::filesystem::path directory, platform::ml::MLComputeUnits computeUnits);
    CosyVoice3TtsManager(std::filesystem::path directory, std::filesystem::path tokenizerDirectory,
                         std::filesystem::path textEmbeddingsFile, std::filesystem::path specialTokensFile,
                         platform::ml::MLComputeUnits computeUnits);
    ~CosyVoice3TtsManager();
    CosyVoice3TtsManager(const CosyVoice3TtsManager&) = delete;
    CosyVoice3TtsManager& operator=(const CosyVoice3TtsManager&) = delete;

    // Downloads models, text front-end assets and (when asked) the default voice, then makes a
    // manager with a text front end; does not initialise it.
    [[nodiscard]] static std::unique_ptr<CosyVoice3TtsManager>
    downloadAndCreate(const std::optional<std::filesystem::path>& directory, bool downloadDefaultVoice,
                      platform::ml::MLComputeUnits computeUnits,
                      const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return store_.directory(); }

    [[nodiscard]] CosyVoice3PromptAssets loadVoice(const std::string& voiceId, std::stop_token stop = {});
    // A failure of the front end keeps the synthesizer built before it.
    void initialize();
    // Speaks an input prepared elsewhere (input embeddings of another front end, or a reference
    // run's); needs no text front end. Throws CosyVoice3Error (notInitialized without
    // synthesizer) and what the synthesizer throws.
    [[nodiscard]] CosyVoice3SynthesisResult synthesizePrepared(const CosyVoice3SynthesisInput& input,
                                                               const CosyVoice3ParityOptions& options,
                                                               std::stop_token stop = {});
    // Throws CosyVoice3Error (notInitialized without synthesizer or front end; invalidInput "Input
    // text is empty" for a blank text and "Input text has nothing to speak" for one without a letter
    // or digit) and what the front end and synthesizer throw; a failing chunk fails the whole call.
    [[nodiscard]] CosyVoice3SynthesisResult synthesize(const std::string& text,
                                                       const CosyVoice3PromptAssets& prompt,
                                                       const CosyVoice3SynthesisOptions& options,
                                                       bool skipNormalization, std::stop_token stop = {});

    // "special_tokens.json": an object of token -> id, or one under "special_tokens". Ids must be
    // whole numbers from 0 to 2^31 - 1, written as integers or as floats without a fraction
    // ("151646.0"); anything else is refused rather than converted. Members that are not numbers
    // are skipped. Throws CosyVoice3Error (invalidShape, also for JSON nested
    // deeper than 64 levels),
    // platform::system::FileError and nlohmann::json::exception.
    [[nodiscard]] static Qwen2BpeTokenizer::Vocabulary parseSpecialTokens(const std::filesystem::path& file);
    // The arrays in order; each seam replaces the last c samples of what came before (c the
    // smallest of 8 ms, half of either side) with a half-cosine fade into the next array's first c.
    [[nodiscard]] static std::vector<float> crossfadeJoin(const std::vector<std::vector<float>>& parts,
                                                          int64_t sampleRate);
    // The tPre x 896 floats of a float32 [1, tPre, 896] array, read through its strides. Throws
    // CosyVoice3Error (invalidShape) for any other type or shape.
    [[nodiscard]] static std::vector<float> embeddingRows(const platform::ml::MLMultiArray& embeds,
                                                          int64_t tPre);

private:
    [[nodiscard]] CosyVoice3SynthesisResult synthesizeChunk(const std::string& chunk,
                                                            const CosyVoice3PromptAssets& prompt,
                                                            const CosyVoice3SynthesisOptions& options,
                                                            std::stop_token stop);

    AppLogger logger_;
    CosyVoice3ModelStore store_;
    std::optional<std::filesystem::path> tokenizerDirectory_;
    std::optional<std::filesystem::path> textEmbeddingsFile_;
    std::optional<std::filesystem::path> specialTokensFile_;
    std::mutex mutex_; // serialises calls; guards the two below
    std::unique_ptr<CosyVoice3Synthesizer> synthesizer_;
    std::unique_ptr<CosyVoice3TextFrontend> textFrontend_;
};

} // namespace corvandeli
