/*
 * Keeps loaded models by variant and fetches absent ones through a downloader, measuring each
 * model's token length as it is installed. A model passes from the downloader into
 * downloadedModels_ and from there into kokoroModels_, the map that lookups use;
 * registerPreloadedModels fills both directly. Public methods take the recursive mutex and leave
 * the loading to loadLocked, which expects it to be held. The lock stays held during a download,
 * so other threads wait until it ends.
 */
#include "audio/tts/kokoro/KokoroModelCache.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "audio/tts/kokoro/TTSError.hpp"

namespace corvandeli {

KokoroModelCache::KokoroModelCache(std::optional<std::filesystem::path> directory,
                                   platform::ml::MLComputeUnits computeUnits, Downloader downloader)
    : directory_(std::move(directory)), computeUnits_(computeUnits), downloader_(std::move(downloader)) {
    // An empty std::function would throw when called, so the default is put in place here and
    // loadLocked can call downloader_ without a check.
    if (!downloader_)
        downloader_ = [](const std::set<Variant>& variants,
                         const std::optional<std::filesystem::path>& directory,
                         platform::ml::MLComputeUnits units) {
            return TtsModels::download(variants, directory, units);
        };
}

std::string_view KokoroModelCache::logName(Variant variant) noexcept {
    return variant == Variant::fiveSecond ? "5s" : "15s";
}

void KokoroModelCache::loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants) {
    const std::lock_guard lock(mutex_);
    loadLocked(variants);
}

void KokoroModelCache::loadLocked(const std::optional<std::set<Variant>>& variants) {
    const std::set<Variant> requested =
        variants && !variants->empty()
            ? *variants
            : std::set<Variant>(ModelNames::TTS::allVariants.begin(), ModelNames::TTS::allVariants.end());
    std::vector<Variant> missing;
    for (const auto v : requested)
        if (!kokoroModels_.contains(v)) missing.push_back(v);
    if (missing.empty()) return;
    // A variant may be downloaded but not installed, for example when an earlier call threw on
    // another variant. It is then installed below without a second download.
    std::set<Variant> toDownload;
    for (const auto v : missing)
        if (!downloadedModels_.contains(v)) toDownload.insert(v);
    // Stores whatever the downloader returned, even a variant that was not asked for; that one
    // waits here until it is requested.
    if (!toDownload.empty())
        for (const auto& [v, m] : downloader_(toDownload, directory_, computeUnits_).kokoroModels)
            downloadedModels_[v] = m;
    for (const auto v : missing) {
        const auto it = downloadedModels_.find(v);
        // Variants handled before the throw stay installed, so a failed call can still leave part
        // of its request ready.
        if (it == downloadedModels_.end() || !it->second)
            throw TTSError::modelNotFound(std::string(ModelNames::TTS::bundle(v)));
        kokoroModels_[v] = it->second;
        tokenLengthCache_[v] = tokenLengthOfModel(*it->second);
        logger_.info("Loaded Kokoro " + std::string(logName(v)) + " model from cache");
    }
    // Measured once and then kept. If a 5-second model of width 128 is loaded alone first, the
    // value stays 128 even when a 15-second model of width 64 follows.
    if (!referenceDimension_)
        if (const auto m = referenceModelLocked()) referenceDimension_ = referenceDimensionOfModel(*m);
    std::vector<std::string> names;
    for (const auto& [v, m] : kokoroModels_) names.emplace_back(logName(v));
    // Sorted as text, so with both models the line reads "[15s, 5s]". It lists every installed
    // model, not just those added by this call.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    logger_.info("Kokoro models ready: [" + joined + "]");
}

// Prefers the 15-second model, else takes the first in map order, and gives null when nothing is
// installed. The caller holds mutex_.
std::shared_ptr<platform::ml::MLModel> KokoroModelCache::referenceModelLocked() const {
    if (const auto it = kokoroModels_.find(Variant::fifteenSecond); it != kokoroModels_.end())
        return it->second;
    if (!kokoroModels_.empty()) return kokoroModels_.begin()->second;
    return nullptr;
}

std::shared_ptr<platform::ml::MLModel> KokoroModelCache::model(Variant variant) {
    const std::lock_guard lock(mutex_);
    if (const auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) return it->second;
    loadLocked(std::set<Variant>{variant});
    const auto it = kokoroModels_.find(variant);
    if (it == kokoroModels_.end())
        throw TTSError::modelNotFound(std::string(ModelNames::TTS::bundle(variant)));
    return it->second;
}

int64_t KokoroModelCache::tokenLength(Variant variant) {
    const std::lock_guard lock(mutex_);
    if (const auto it = tokenLengthCache_.find(variant); it != tokenLengthCache_.end()) return it->second;
    // model locks mutex_ again on the same thread, which works because the mutex is recursive.
    const auto m = model(variant);
    const int64_t length = tokenLengthOfModel(*m);
    tokenLengthCache_[variant] = length;
    return length;
}

int64_t KokoroModelCache::referenceEmbeddingDimension() {
    const std::lock_guard lock(mutex_);
    if (referenceDimension_) return *referenceDimension_;
    // Loads just the 15-second model to keep the download small. If it cannot be had, loadLocked
    // throws first, with that model's bundle name.
    if (kokoroModels_.empty()) loadLocked(std::set<Variant>{Variant::fifteenSecond});
    const auto m = referenceModelLocked();
    if (!m) throw TTSError::modelNotFound("Kokoro reference embedding model not available");
    referenceDimension_ = referenceDimensionOfModel(*m);
    return *referenceDimension_;
}

void KokoroModelCache::registerPreloadedModels(const ModelMap& models) {
    const std::lock_guard lock(mutex_);
    for (const auto& [v, m] : models) {
        // Null entries are skipped, so they neither replace an installed model nor count as
        // downloaded.
        if (!m) continue;
        downloadedModels_[v] = m;
        kokoroModels_[v] = m;
        tokenLengthCache_[v] = tokenLengthOfModel(*m);
    }
    // A width already known is kept even if the new models differ. Otherwise the given 15-second
    // model decides, then any installed one.
    if (!referenceDimension_) {
        std::shared_ptr<platform::ml::MLModel> source;
        if (const auto it = models.find(Variant::fifteenSecond); it != models.end() && it->second)
            source = it->second;
        if (!source) source = referenceModelLocked();
        if (source) referenceDimension_ = referenceDimensionOfModel(*source);
    }
}

KokoroModelCache::ModelMap KokoroModelCache::kokoroModels() const {
    const std::lock_guard lock(mutex_);
    // Copies the map under the lock; the copy shares the models but does not see later loads.
    return kokoroModels_;
}

std::optional<int64_t> KokoroModelCache::referenceDimension() const {
    const std::lock_guard lock(mutex_);
    return referenceDimension_;
}

} // namespace corvandeli
