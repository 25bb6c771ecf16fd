/*
 * Turns text into StyleTTS2 speech: the text becomes phonemes, the bundle's vocabulary maps these
 * to ids, and the synthesizer combines the ids with the voice's style into samples, which can be
 * wrapped as WAV. Manager and synthesizer share one model store. Setup has to succeed first, and
 * the request methods check a single atomic flag for it.
 */
#include "audio/tts/styletts2/StyleTTS2Manager.hpp"

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/tts/g2p/G2PModel.hpp"
#include "audio/tts/g2p/SharedG2PAssets.hpp"
#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "audio/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "audio/tts/styletts2/StyleTTS2VoiceStyle.hpp"

namespace corvandeli {

StyleTTS2Manager::StyleTTS2Manager(std::optional<std::filesystem::path> directory)
    : modelStore_(std::move(directory)) {}

void StyleTTS2Manager::initialize(const DownloadUtils::ProgressHandler& progressHandler,
                                  std::stop_token stop) {
    logger_.warning(
        "StyleTTS2 is experimental / beta. WER on long English phrases is elevated on the MiniMax "
        "corpus (~44% vs Kokoro 1.3%) \u2014 see Documentation/TTS/Benchmarks.md.");
    (void)modelStore_.load(progressHandler, stop);
    // Needs the bundle loaded above, and runs before the shared files are fetched, so a mismatched
    // bundle ends setup without that download.
    modelStore_.bundleConfig().validate();
    // Always the default models folder: the grapheme-to-phoneme model reads from there alone.
    ensureSharedG2PAssets(std::nullopt, progressHandler, std::move(stop));
    G2PModel::shared().loadIfNeeded();
    // Set last, so an exception from a step above leaves the flag unchanged; after a failed repeat
    // call an initialised manager stays usable.
    isInitialized_ = true;
    logger_.notice("StyleTTS2Manager initialized");
}

void StyleTTS2Manager::requireInitialized() const {
    if (!isInitialized_) throw StyleTTS2Error::modelNotFound("StyleTTS2 model not initialized");
}

StyleTTS2Manager::Phonemes StyleTTS2Manager::phonemize(std::string_view text,
                                                       MultilingualG2PLanguage language) {
    requireInitialized();
    auto phonemes = StyleTTS2Phonemizer::phonemize(text, language);
    // The ids must be made before the return statement moves the phoneme string away.
    auto ids = modelStore_.vocab().encode(phonemes);
    return {std::move(phonemes), std::move(ids)};
}

StyleTTS2Manager::PhonemesReportingUnknown
StyleTTS2Manager::phonemizeReportingUnknown(std::string_view text, MultilingualG2PLanguage language) {
    requireInitialized();
    auto phonemes = StyleTTS2Phonemizer::phonemize(text, language);
    auto [ids, unknown] = modelStore_.vocab().encodeReportingUnknown(phonemes);
    return {std::move(phonemes), std::move(ids), std::move(unknown)};
}

std::vector<float> StyleTTS2Manager::synthesizeSamples(std::string_view text,
                                                       const std::filesystem::path& voiceStyleURL,
                                                       MultilingualG2PLanguage language,
                                                       const StyleTTS2Synthesizer::Options& options) {
    // `phonemize` checks again, but this check keeps the voice file unread when setup is missing.
    // A `cleanup` between the two makes the second one throw.
    requireInitialized();
    const auto voice = StyleTTS2VoiceStyle::load(voiceStyleURL);
    const auto phonemes = phonemize(text, language);
    return synthesizer_.synthesize(phonemes.ids, voice.concatenated(), options);
}

std::vector<std::byte> StyleTTS2Manager::synthesize(std::string_view text,
                                                    const std::filesystem::path& voiceStyleURL,
                                                    MultilingualG2PLanguage language,
                                                    const StyleTTS2Synthesizer::Options& options) {
    const auto samples = synthesizeSamples(text, voiceStyleURL, language, options);
    // The engine's constant can stand for the bundle's rate because `validate` refused any other
    // during setup.
    return AudioWAV::data(samples, static_cast<double>(StyleTTS2Constants::sampleRate));
}

} // namespace corvandeli
