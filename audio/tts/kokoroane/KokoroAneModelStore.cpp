/*
 * Loads the seven stage models and the vocabulary into local variables and stores them in one go,
 * so other calls see either nothing or a complete set. Voice packs and the Mandarin front end are
 * added later, on request, and cached. loadAll must come first because it records the folder that
 * voicePack and loadMandarinG2P read from. One non-recursive mutex guards the shared state. Slow
 * work on voice packs and the front end runs between two short locked sections: the first checks
 * the cache and copies the folder, the second stores the result.
 */
#include "audio/tts/kokoroane/KokoroAneModelStore.hpp"
#include "audio/foundation/common/Elapsed.hpp"

#include <chrono>
#include <system_error>

#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/KokoroAneResourceDownloader.hpp"
#include "audio/tts/mandarin/MandarinBertTokenizer.hpp"
#include "audio/tts/mandarin/MandarinG2pwModel.hpp"
#include "audio/tts/mandarin/MandarinJiebaHmm.hpp"
#include "audio/tts/mandarin/MandarinPinyinDict.hpp"
#include "audio/tts/mandarin/MandarinPolyphoneCatalog.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
namespace C = KokoroAneConstants;

namespace {

using platform::system::fixed;

} // namespace

// Does no file or network work. An empty directory is passed on to ensureModels, which then takes
// the default models folder.
KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory,
                                         KokoroAneComputeUnits computeUnits, KokoroAneVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

void KokoroAneModelStore::loadAll() {
    {
        // The lock is dropped before the download, so a long transfer does not block model() or
        // isLoaded() in other threads.
        const std::lock_guard lock(mutex_);
        if (!models_.empty()) return;
    }
    const fs::path folder = KokoroAneResourceDownloader::ensureModels(variant_, directory_);
    {
        const std::lock_guard lock(mutex_);
        // Checked again because another thread may have finished loading while this one was in
        // ensureModels without the lock.
        if (!models_.empty()) return;
        logger_.info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
        const auto start = std::chrono::steady_clock::now();
        std::map<KokoroAneStage, std::shared_ptr<platform::ml::MLModel>> loaded;
        for (const auto stage : allKokoroAneStages) {
            const fs::path path = folder / fileName(stage);
            std::error_code error;
            // The error_code overload reports a failed lookup as "does not exist" instead of
            // throwing a filesystem error, so the caller gets modelNotLoaded with the stage's file
            // name. symlink_status does not follow links, so a link passes this check whatever it
            // points to.
            if (!fs::exists(fs::symlink_status(path, error)))
                throw KokoroAneError::modelNotLoaded(std::string(fileName(stage)));
            const auto stageStart = std::chrono::steady_clock::now();
            loaded[stage] = platform::ml::MLModel::load(path, {.computeUnits = computeUnits_.forStage(stage),
                                                               .allowLowPrecisionAccumulationOnGPU = true});
            logger_.info("  loaded " + std::string(fileName(stage)) + " in " +
                         fixed(secondsSince(stageStart) * 1000.0, 0) + " ms");
        }
        logger_.info("All 7 KokoroAne models loaded in " + fixed(secondsSince(start), 2) + "s");
        // The vocabulary is read before anything is stored: if this throws, models_ stays empty
        // and a later loadAll starts afresh.
        auto vocab = KokoroAneVocab::load(folder / "vocab.json");
        logger_.info("Loaded vocab (" + std::to_string(vocab.map.size()) + " entries)");
        // From here to the end of the block the store changes over to loaded. A non-empty models_
        // is what the early returns above test, so it must not be set before the steps that can
        // throw.
        models_ = std::move(loaded);
        vocab_ = std::move(vocab);
        repoDirectory_ = folder;
    }
    (void)voicePack(std::string(defaultVoice(variant_)));
}

std::shared_ptr<platform::ml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
    // The returned pointer shares ownership, so a caller can go on using the model after
    // replaceModel or unload has dropped it here.
    const std::lock_guard lock(mutex_);
    const auto it = models_.find(stage);
    if (it == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(fileName(stage)));
    return it->second;
}

void KokoroAneModelStore::replaceModel(KokoroAneStage stage, std::shared_ptr<platform::ml::MLModel> model) {
    const std::lock_guard lock(mutex_);
    // Replaces an existing entry and adds none, so the entry count that isLoaded compares does not
    // change.
    const auto it = models_.find(stage);
    if (it == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(fileName(stage)));
    it->second = std::move(model);
}

KokoroAneVocab KokoroAneModelStore::vocabulary() const {
    const std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return *vocab_;
}

// The cache key is the name as passed, while the file name comes from the sanitised form. "af
// heart" and "afheart" are thus two cache entries read from the same file.
KokoroAneVoicePack KokoroAneModelStore::voicePack(const std::string& name) {
    fs::path folder;
    {
        const std::lock_guard lock(mutex_);
        if (const auto it = voicePacks_.find(name); it != voicePacks_.end()) return it->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        // Copied under the lock, because unload may reset repoDirectory_ while the download below
        // runs.
        folder = *repoDirectory_;
    }
    const auto file = KokoroAneResourceDownloader::ensureVoicePack(name, variant_, folder);
    // A file that fails to parse throws before the insert, so a bad pack is not cached and the
    // next call reads the file again.
    auto pack = KokoroAneVoicePack::load(file);
    const std::lock_guard lock(mutex_);
    voicePacks_.insert_or_assign(name, pack);
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool KokoroAneModelStore::isLoaded() const {
    const std::lock_guard lock(mutex_);
    // Says nothing about voice packs: it is true even when loadAll threw while loading the default
    // voice.
    return models_.size() == allKokoroAneStages.size() && vocab_.has_value();
}

std::shared_ptr<MandarinG2P> KokoroAneModelStore::loadMandarinG2P() {
    fs::path folder;
    MandarinCustomLexicon lexicon;
    {
        const std::lock_guard lock(mutex_);
        if (mandarinG2P_) return mandarinG2P_;
        if (variant_ != KokoroAneVariant::mandarin)
            throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        folder = *repoDirectory_;
    }
    const fs::path assets = KokoroAneResourceDownloader::ensureMandarinAssets(folder);
    auto dict = std::make_shared<const MandarinPinyinDict>(
        MandarinPinyinDict::load(assets / C::pinyinSingleFile, assets / C::pinyinPhrasesFile));
    std::optional<MandarinJiebaHmm> jieba;
    // The segmentation tables are optional. Missing files give no value here and unreadable ones
    // are caught below; either way the front end is built without a segmenter, whereas a failure
    // in the pinyin tables above ends the build.
    if (const auto tables = KokoroAneResourceDownloader::ensureJiebaHmmAssets(folder)) {
        try {
            auto loaded = MandarinJiebaHmmTables::load(*tables);
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(loaded.emit().size()) + ")");
            jieba.emplace(std::move(loaded));
        } catch (const std::exception& error) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + error.what() +
                            "); HMM segmentation disabled.");
        }
    }
    // Noted now for the log line at the end, since both objects are moved into the front end and
    // g2pw is null after that.
    const bool hasJieba = jieba.has_value();
    auto g2pw = loadG2pwModel(folder);
    const bool hasG2pw = g2pw != nullptr;
    auto g2p = std::make_shared<MandarinG2P>(dict, std::move(jieba), std::move(g2pw));
    const std::lock_guard lock(mutex_);
    // The lexicon is read in the same locked section that publishes the front end, so one set
    // while the tables were loading is not lost.
    g2p->customLexicon = mandarinCustomLexicon_;
    mandarinG2P_ = g2p;
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(dict->phrases().size()) +
                 ", singles=" + std::to_string(dict->singles().size()) +
                 ", jieba=" + (hasJieba ? "true" : "false") + ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
    return g2p;
}

std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadG2pwModel(const fs::path& repoDirectory) {
    const auto folder = KokoroAneResourceDownloader::ensureG2pwAssets(repoDirectory);
    if (!folder) return nullptr;
    // Tokenizer, catalogue and model stand or fall together: an exception from one of them yields
    // null, and the caller carries on without the disambiguator.
    try {
        auto tokenizer = MandarinBertTokenizer::fromVocabFile(*folder / C::g2pwVocabFile);
        auto catalog = MandarinPolyphoneCatalog::load(*folder / C::polyphonicCharsFile);
        auto model = platform::ml::MLModel::load(
            *folder / C::g2pwModelFile, {.computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine});
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                   512);
    } catch (const std::exception& error) {
        logger_.info(std::string("g2pW load failed (") + error.what() +
                     ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    const std::lock_guard lock(mutex_);
    mandarinCustomLexicon_ = std::move(lexicon);
    // Changes the existing front end, so callers already holding it from loadMandarinG2P get the
    // new lexicon without asking again.
    if (mandarinG2P_) mandarinG2P_->customLexicon = mandarinCustomLexicon_;
}

void KokoroAneModelStore::unload() {
    const std::lock_guard lock(mutex_);
    // An empty models_ lets the next loadAll do its work again; until then voicePack and
    // loadMandarinG2P throw, because the folder is gone too.
    models_.clear();
    vocab_.reset();
    voicePacks_.clear();
    repoDirectory_.reset();
    mandarinG2P_.reset();
}

} // namespace corvandeli
