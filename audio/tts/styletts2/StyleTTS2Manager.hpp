#pragma once

// The StyleTTS2 engine's entry: `initialize` once (bundle download and configuration check, the
// shared English grapheme-to-phoneme files and model), then speak text with a voice file as WAV
// bytes or raw samples, or show how text becomes symbol ids. `cleanup` returns to the
// uninitialised state; the store keeps its models and folder, so a later `initialize` downloads
// nothing again. Models open on first use during synthesis.
//
// Thread-safe; requests run concurrently. A `cleanup` while a synthesis runs affects only the
// requests that check the state afterwards.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/tts/g2p/MultilingualG2PModel.hpp"
#include "audio/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "audio/tts/styletts2/StyleTTS2Synthesizer.hpp"

namespace corvandeli {

class StyleTTS2Manager {
public:
    struct Phonemes {
        std::string phonemes;
        std::vector<int32_t> ids;
    };
    struct PhonemesReportingUnknown {
        std::string phonemes;
        std::vector<int32_t> ids;
        std::map<char32_t, int64_t> unknown; // each scalar without an id, with its count
    };

    // `directory` is the cache root of the StyleTTS2 bundle (the synthesis cache root when absent);
    // the shared grapheme-to-phoneme files always go to the default models folder.
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt);

    [[nodiscard]] bool isAvailable() const noexcept { return isInitialized_.load(); }

    // Logs the engine's experimental warning, then downloads and checks the bundle, fetches the
    // shared English grapheme-to-phoneme files and loads that model. A failure is thrown and leaves
    // the state as it was.
    void initialize(const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Each throws StyleTTS2Error modelNotFound "StyleTTS2 model not initialized" when not
    // initialised, before anything is read; then the voice file's, phonemizer's, vocabulary's and
    // synthesizer's errors unchanged.
    [[nodiscard]] std::vector<std::byte> synthesize(std::string_view text,
                                                    const std::filesystem::path& voiceStyleURL,
                                                    MultilingualG2PLanguage language,
                                                    const StyleTTS2Synthesizer::Options& options);
    [[nodiscard]] std::vector<float> synthesizeSamples(std::string_view text,
                                                       const std::filesystem::path& voiceStyleURL,
                                                       MultilingualG2PLanguage language,
                                                       const StyleTTS2Synthesizer::Options& options);
    [[nodiscard]] Phonemes phonemize(std::string_view text, MultilingualG2PLanguage language);
    [[nodiscard]] PhonemesReportingUnknown phonemizeReportingUnknown(std::string_view text,
                                                                     MultilingualG2PLanguage language);

    void cleanup() noexcept { isInitialized_ = false; }

    [[nodiscard]] StyleTTS2ModelStore& currentModelStore() noexcept { return modelStore_; }

private:
    void requireInitialized() const;

    AppLogger logger_{"StyleTTS2Manager"};
    StyleTTS2ModelStore modelStore_;
    StyleTTS2Synthesizer synthesizer_{modelStore_};
    std::atomic<bool> isInitialized_{false};
};

} // namespace corvandeli
