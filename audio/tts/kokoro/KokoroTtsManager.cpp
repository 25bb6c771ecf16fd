/*
 * Turns text into WAV audio by preparing models, voices and lexicon data, then handing each
 * request to a replaceable synthesis loop. Initialisation must finish before synthesis, and both
 * initialise paths meet in the overload that takes loaded models. The three synthesis calls share
 * one route: synthesizeDetailed checks, cleans and resolves the input, builds a request and a
 * context, and runs the loop, while the other two return or save its audio. The set of ensured
 * voices persists across calls, so a voice is fetched once until cleanup empties it.
 */
#include "audio/tts/kokoro/KokoroTtsManager.hpp"

#include <limits>

#include "audio/tts/g2p/TtsTextPreprocessor.hpp"
#include "audio/tts/kokoro/KokoroSynthesizer.hpp"
#include "audio/tts/kokoro/KokoroSynthesizerText.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "audio/tts/kokoro/TtsResourceDownloader.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/CharacterSet.hpp"

namespace corvandeli {

namespace {

// Both voice paths trim here, so " af_heart " and "af_heart" become the same key in
// ensuredVoices_.
std::string trimmed(std::string_view s) {
    return platform::text::trimmingCharacters(s, platform::text::CharacterSet::whitespacesAndNewlines());
}

} // namespace

KokoroTtsManager::KokoroTtsManager(std::string_view defaultVoice, int64_t defaultSpeakerId,
                                   std::optional<std::filesystem::path> directory,
                                   platform::ml::MLComputeUnits computeUnits,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::optional<TtsCustomLexicon> customLexicon,
                                   KokoroSynthesisLoop synthesisLoop)
    : modelCache_(std::move(modelCache)), directory_(std::move(directory)), computeUnits_(computeUnits),
      defaultVoice_(normalizeVoice(defaultVoice)), defaultSpeakerId_(defaultSpeakerId),
      customLexicon_(std::move(customLexicon)), synthesisLoop_(std::move(synthesisLoop)) {
    if (!synthesisLoop_)
        synthesisLoop_ = [](const KokoroSynthesisRequest& request, const KokoroSynthesisContext& context) {
            return KokoroSynthesizer::synthesize(request, context);
        };
    // Reads the members, not the parameters: `directory` has already been moved from by this
    // point.
    if (!modelCache_) modelCache_ = std::make_shared<KokoroModelCache>(directory_, computeUnits_);
}

std::string KokoroTtsManager::normalizeVoice(std::string_view voice) {
    std::string v = trimmed(voice);
    // A blank name falls back to the built-in constant, not to the manager's current
    // defaultVoice_.
    return v.empty() ? std::string(TtsConstants::defaultVoice) : v;
}

void KokoroTtsManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    // If the download throws, no member has changed yet.
    const auto models = TtsModels::download(std::nullopt, directory_, computeUnits_);
    initialize(models, preloadVoices);
}

void KokoroTtsManager::initialize(const TtsModels& models,
                                  const std::optional<std::set<std::string>>& preloadVoices) {
    ttsModels_ = models;
    modelCache_->registerPreloadedModels(models.kokoroModels);
    // The flag is set after the fetch succeeds, so a failed fetch is tried again by the next
    // initialize, while a later failure in this method does not repeat it.
    if (!assetsReady_) {
        lexiconAssets_->ensureCoreAssets();
        assetsReady_ = true;
    }
    prepareVoices(preloadVoices);
    KokoroSynthesizer::loadLexicon();
    std::set<Variant> variants;
    // The map's keys name the variants, so the cache is asked to load just those registered above.
    for (const auto& [variant, model] : models.kokoroModels) variants.insert(variant);
    modelCache_->loadModelsIfNeeded(variants);
    // Set last, so a first initialisation that throws part-way still leaves synthesis refused.
    isInitialized_ = true;
    logger_.notice("KokoroTtsManager initialized with provided models");
}

void KokoroTtsManager::ensureVoice(const std::string& voice) {
    if (ensuredVoices_.contains(voice)) return;
    TtsResourceDownloader::ensureVoiceEmbedding(voice);
    // Recorded only after the call returns; a voice whose fetch threw is tried again next time.
    ensuredVoices_.insert(voice);
}

void KokoroTtsManager::prepareVoices(const std::optional<std::set<std::string>>& preloadVoices) {
    std::set<std::string> voices = preloadVoices.value_or(std::set<std::string>{});
    voices.insert(defaultVoice_);
    // Names differing only in outer whitespace are separate set entries but normalise to one
    // voice, and ensureVoice returns early for the second.
    for (const auto& member : voices) ensureVoice(normalizeVoice(member));
}

std::string KokoroTtsManager::resolveVoice(const std::optional<std::string>& voice, int64_t speakerId) const {
    // A blank name counts as no name and falls through to the speaker id. Any other name is
    // returned without a check against the voice list.
    if (voice)
        if (std::string v = trimmed(*voice); !v.empty()) return v;
    // Compared before the sign is dropped, so with default id 3, speaker 3 gets defaultVoice_
    // while -3 gets list entry 3.
    if (speakerId == defaultSpeakerId_) return defaultVoice_;
    // The most negative id has no absolute value; refused rather than wrapped.
    if (speakerId == std::numeric_limits<int64_t>::min())
        throw TTSError::processingFailed("Invalid speaker id " + std::to_string(speakerId));
    const int64_t magnitude = speakerId < 0 ? -speakerId : speakerId;
    const auto count = static_cast<int64_t>(TtsConstants::availableVoices.size());
    // With 54 voices, speaker -57 has magnitude 57 and 57 % 54 = 3, so entry 3 is used. The
    // remainder keeps the index inside the list.
    return std::string(TtsConstants::availableVoices[static_cast<std::size_t>(magnitude % count)]);
}

KokoroSynthesizer::SynthesisResult
KokoroTtsManager::synthesizeDetailed(std::string_view text, const std::optional<std::string>& voice,
                                     int64_t speakerId, float speed, std::optional<Variant> variantPreference,
                                     bool applyPostProcessing) {
    if (!isInitialized_) throw TTSError::modelNotFound("Kokoro model not initialized");
    KokoroSynthesizer::checkSpeed(speed); // before the text front end's work
    auto preprocessed = TtsTextPreprocessor::preprocess(text);
    // Runs before the voice is resolved and ensured, so rejected text causes no voice fetch.
    std::string cleaned = KokoroSynthesizer::sanitizeInput(preprocessed.text);
    const std::string v = resolveVoice(voice, speakerId);
    ensureVoice(v);
    const KokoroSynthesisRequest request{.text = std::move(cleaned),
                                         .voice = v,
                                         .variantPreference = variantPreference,
                                         .phoneticOverrides = std::move(preprocessed.phoneticOverrides),
                                         .applyPostProcessing = applyPostProcessing,
                                         .speed = speed};
    // The context holds borrowed pointers. The custom lexicon's points into this manager's
    // optional, which setCustomLexicon can replace, so a loop must not keep it after returning.
    const KokoroSynthesisContext context{.modelCache = modelCache_.get(),
                                         .lexiconAssets = lexiconAssets_.get(),
                                         .customLexicon = customLexicon_ ? &*customLexicon_ : nullptr};
    return synthesisLoop_(request, context);
}

std::string KokoroTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                         int64_t speakerId, float speed,
                                         std::optional<Variant> variantPreference, bool applyPostProcessing) {
    return synthesizeDetailed(text, voice, speakerId, speed, variantPreference, applyPostProcessing).audio;
}

void KokoroTtsManager::synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                                        const std::optional<std::string>& voice, int64_t speakerId,
                                        float speed, std::optional<Variant> variantPreference,
                                        bool applyPostProcessing) {
    // Synthesis completes before the file is touched; if it throws, an existing file at outputURL
    // stays as it was.
    const auto result =
        synthesizeDetailed(text, voice, speakerId, speed, variantPreference, applyPostProcessing);
    platform::system::writeFileAtomically(outputURL, std::string_view(result.audio));
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void KokoroTtsManager::setDefaultVoice(std::string_view voice, int64_t speakerId) {
    const std::string v = normalizeVoice(voice);
    ensureVoice(v);
    defaultVoice_ = v;
    defaultSpeakerId_ = speakerId;
}

// Returns the manager to its uninitialised state, so synthesis throws until initialize runs again
// and repeats the asset and voice checks. The model cache, default voice, speaker id and custom
// lexicon are kept.
void KokoroTtsManager::cleanup() {
    ttsModels_.reset();
    isInitialized_ = false;
    assetsReady_ = false;
    ensuredVoices_.clear();
}

} // namespace corvandeli
