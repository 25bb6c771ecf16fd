#pragma once

// The only entry of the Magpie engine: made with a model folder, compute units and the languages
// to prepare, initialize() fetches what is missing and loads it, then text becomes 22,050 Hz mono
// audio as one result or a stream of chunks.
//
//   auto manager = MagpieTtsManager::create({MagpieLanguage::english}, std::nullopt, MLComputeUnits::all);
//   const auto result = manager->synthesize("Hello there.", MagpieSpeaker::john, MagpieLanguage::english,
//   {}); const auto wav = AudioWAV::data(result.samples, result.sampleRate);
//
// Calls are serialised, except that a stream runs on its own thread once it is made.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/magpie/MagpieAudioStream.hpp"
#include "audio/tts/magpie/MagpieModelStore.hpp"
#include "audio/tts/magpie/MagpieSynthesizer.hpp"
#include "audio/tts/magpie/MagpieTokenizer.hpp"
#include "audio/tts/magpie/MagpieTypes.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

class MagpieTtsManager {
public:
    MagpieTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                     platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
                     std::set<MagpieLanguage> preferredLanguages = {MagpieLanguage::english});

    // A manager with initialize() done; its errors pass through.
    [[nodiscard]] static std::unique_ptr<MagpieTtsManager>
    create(std::set<MagpieLanguage> preferredLanguages = {MagpieLanguage::english},
           std::optional<std::filesystem::path> directory = std::nullopt,
           platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all);

    [[nodiscard]] bool isInitialized() const;
    // Loads once; a failed warm-up is only logged.
    void initialize(std::stop_token stop = {});
    // Fetches the language's tokenizer files when missing. Throws MagpieError notInitialized
    // before initialize().
    void prepareLanguage(MagpieLanguage language, std::stop_token stop = {});
    [[nodiscard]] MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker,
                                                   MagpieLanguage language,
                                                   const MagpieSynthesisOptions& options,
                                                   std::stop_token stop = {});
    // Throws notInitialized before any stream exists; later failures end the stream.
    [[nodiscard]] MagpieAudioStream stream(std::string text, MagpieSpeaker speaker, MagpieLanguage language,
                                           const MagpieSynthesisOptions& options);
    [[nodiscard]] MagpieSynthesisResult synthesizePhonemes(const MagpiePhonemeTokens& tokens,
                                                           MagpieSpeaker speaker,
                                                           const MagpieSynthesisOptions& options);
    void cleanup() noexcept;

private:
    [[nodiscard]] std::shared_ptr<MagpieSynthesizer> requireSynthesizer() const;

    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    platform::ml::MLComputeUnits computeUnits_;
    std::set<MagpieLanguage> preferredLanguages_;
    mutable std::mutex mutex_; // serialises calls; guards the three below
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    // Its presence marks the manager as initialised. Streams hold it, so it outlives them.
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
};

} // namespace corvandeli
