/*
 * The manager builds a model store, a tokenizer and a synthesizer in initialize(), and the
 * speaking calls then pass their work to that synthesizer. The mutex guards the three shared
 * pointers; a speaking call holds it only while copying the synthesizer's pointer, whereas
 * initialize() and cleanup() hold it throughout. Until initialize() has succeeded, and again after
 * cleanup(), requests for speech end in notInitialized.
 */
#include "audio/tts/magpie/MagpieTtsManager.hpp"
#include "audio/foundation/common/Elapsed.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpieResourceDownloader.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

MagpieTtsManager::MagpieTtsManager(std::optional<fs::path> directory,
                                   platform::ml::MLComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages)
    : logger_("MagpieTtsManager"), directory_(std::move(directory)), computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)) {}

std::unique_ptr<MagpieTtsManager> MagpieTtsManager::create(std::set<MagpieLanguage> preferredLanguages,
                                                           std::optional<fs::path> directory,
                                                           platform::ml::MLComputeUnits computeUnits) {
    auto manager =
        std::make_unique<MagpieTtsManager>(std::move(directory), computeUnits, std::move(preferredLanguages));
    // If this throws, the unique_ptr destroys the half-made manager and the caller gets only the
    // error.
    manager->initialize();
    return manager;
}

bool MagpieTtsManager::isInitialized() const {
    std::scoped_lock lock(mutex_);
    return synthesizer_ != nullptr;
}

void MagpieTtsManager::initialize(std::stop_token stop) {
    std::scoped_lock lock(mutex_);
    // synthesizer_ is set near the end of this method, so a call that failed earlier leaves it
    // null and the next call starts over with a new store.
    if (synthesizer_) return;
    logger_.warning(
        "Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00d7 on M2 "
        "for the MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.");
    auto store = std::make_shared<MagpieModelStore>(directory_, computeUnits_, preferredLanguages_);
    store->load(stop);
    // Kept only once load() has returned; a failed load leaves no store for prepareLanguage() to
    // find.
    store_ = store;
    const auto constants = store->requireConstants();
    const auto repo = store->requireRepoDirectory();
    tokenizer_ = std::make_shared<MagpieTokenizer>(MagpieResourceDownloader::tokenizerDirectory(repo),
                                                   constants->textEosId);
    auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer_);
    const auto start = std::chrono::steady_clock::now();
    // A standard exception from the warm-up stops here, so the synthesizer is still published
    // below and languages whose files are in place can be spoken.
    try {
        synthesizer->warmup();
        const double seconds = secondsSince(start);
        logger_.info("Magpie warmup took " + platform::system::fixed(seconds, 2) + "s");
    } catch (const std::exception& error) {
        logger_.warning(std::string("Magpie warmup failed (non-fatal): ") + error.what());
    }
    // From here on the manager counts as initialised. Other callers see it only when the lock is
    // released, after the warm-up.
    synthesizer_ = std::move(synthesizer);
    std::vector<std::string> codes;
    for (const auto language : preferredLanguages_) codes.emplace_back(toRaw(language));
    // The set is ordered by enum value; sorting again puts the logged codes in text order.
    std::sort(codes.begin(), codes.end());
    std::string list = "[";
    // The separator precedes every code but the first: codes a and b give ["a", "b"], and an empty
    // set gives [].
    for (std::size_t i = 0; i < codes.size(); ++i) list += (i ? ", \"" : "\"") + codes[i] + "\"";
    logger_.info("Magpie TTS ready (languages: " + list + "])");
}

void MagpieTtsManager::prepareLanguage(MagpieLanguage language, std::stop_token stop) {
    // Runs before the state is looked at, so an error from this check takes precedence over
    // notInitialized.
    MagpieSynthesizer::checkRequest(language, {});
    fs::path repo;
    {
        // The lock covers only reading the folder's path. The fetch below runs without it, so a
        // slow download does not hold up other calls.
        std::scoped_lock lock(mutex_);
        if (!store_) throw MagpieError::notInitialized();
        repo = store_->requireRepoDirectory();
    }
    MagpieResourceDownloader::ensureTokenizerFiles(language, repo, std::move(stop));
}

// Returns an owning copy, so the synthesizer stays alive for a call in progress even if cleanup()
// drops the manager's pointer meanwhile.
std::shared_ptr<MagpieSynthesizer> MagpieTtsManager::requireSynthesizer() const {
    std::scoped_lock lock(mutex_);
    if (!synthesizer_) throw MagpieError::notInitialized();
    return synthesizer_;
}

MagpieSynthesisResult MagpieTtsManager::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                   MagpieLanguage language,
                                                   const MagpieSynthesisOptions& options,
                                                   std::stop_token stop) {
    return requireSynthesizer()->synthesize(text, speaker, language, options, std::move(stop));
}

MagpieAudioStream MagpieTtsManager::stream(std::string text, MagpieSpeaker speaker, MagpieLanguage language,
                                           const MagpieSynthesisOptions& options) {
    auto synthesizer = requireSynthesizer();
    MagpieSynthesizer::checkRequest(language, options); // before the stream exists
    // Everything is captured by value because the work can go on after this method has returned
    // and the caller's options are gone.
    return MagpieAudioStream([synthesizer, text = std::move(text), speaker, language,
                              options](const MagpieAudioStream::Yield& yield, std::stop_token stop) {
        synthesizer->runStream(text, speaker, language, options, yield, std::move(stop));
    });
}

MagpieSynthesisResult MagpieTtsManager::synthesizePhonemes(const MagpiePhonemeTokens& tokens,
                                                           MagpieSpeaker speaker,
                                                           const MagpieSynthesisOptions& options) {
    const auto synthesizer = requireSynthesizer();
    // The ids skip the language tokenizers and go straight to padding, which can throw
    // textTooLong. The language stored in tokens is not consulted here.
    return synthesizer->synthesizeTokenized(synthesizer->tokenizer()->padTokenIds(tokens.tokenIds), speaker,
                                            options);
}

void MagpieTtsManager::cleanup() noexcept {
    std::scoped_lock lock(mutex_);
    // Must come before the reset, after which the store can no longer be reached from here. The
    // null check lets cleanup() run on a manager that was never initialised, or twice in a row.
    if (store_) store_->unload();
    store_.reset();
    tokenizer_.reset();
    synthesizer_.reset();
}

} // namespace corvandeli
