#pragma once

// Everything the neural-engine Kokoro engine loads for one variant: the seven stage models, the
// vocabulary, the voice packs asked for so far and (Mandarin) the Mandarin front end. Files come
// through KokoroAneResourceDownloader; the store only loads. Thread-safe: operations run one at a
// time, except that downloads run outside the lock (two first requests may both load; the last
// stored wins). Models handed out stay valid after unload().

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/kokoroane/KokoroAneStage.hpp"
#include "audio/tts/kokoroane/KokoroAneVariant.hpp"
#include "audio/tts/kokoroane/KokoroAneVocab.hpp"
#include "audio/tts/kokoroane/KokoroAneVoicePack.hpp"
#include "audio/tts/mandarin/MandarinCustomLexicon.hpp"
#include "audio/tts/mandarin/MandarinG2P.hpp"
#include "platform/ml/MLModel.hpp"

namespace corvandeli {

class KokoroAneModelStore {
public:
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant);

    // Downloads the variant folder when incomplete, loads the seven models and the vocabulary
    // (stored together, or nothing), then the variant's default voice pack. Nothing when loaded.
    // Throws KokoroAneError modelNotLoaded "<stage file>" for a missing stage, the loaders' and
    // downloader's errors.
    void loadAll();
    // Throws KokoroAneError modelNotLoaded "<stage file>".
    [[nodiscard]] std::shared_ptr<platform::ml::MLModel> model(KokoroAneStage stage) const;
    // Puts `model` in the place of a loaded stage's model, e.g. one that lays out the stage's
    // outputs as another runtime would. Throws KokoroAneError modelNotLoaded "<stage file>" before
    // loadAll.
    void replaceModel(KokoroAneStage stage, std::shared_ptr<platform::ml::MLModel> model);
    // Throws KokoroAneError modelNotLoaded "vocab.json".
    [[nodiscard]] KokoroAneVocab vocabulary() const;
    // Cached, else downloaded and read. Throws modelNotLoaded "voice pack (repo not initialized)"
    // before loadAll, and the downloader's and voice pack's errors.
    [[nodiscard]] KokoroAneVoicePack voicePack(const std::string& name);
    [[nodiscard]] bool isLoaded() const;
    // Built on first use (Mandarin store, after loadAll) and cached. Throws KokoroAneError
    // inputProcessingFailed "Mandarin G2P requested on a non-mandarin store", modelNotLoaded
    // "Mandarin G2P (repo not initialized)", and the pinyin tables' errors.
    [[nodiscard]] std::shared_ptr<MandarinG2P> loadMandarinG2P();
    // The g2pW disambiguator, or nothing (logged) when its files cannot be had or loaded.
    [[nodiscard]] std::shared_ptr<MandarinG2pwModel>
    loadG2pwModel(const std::filesystem::path& repoDirectory);
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Drops models, vocabulary, voice packs, folder and front end; keeps the lexicon.
    void unload();

    [[nodiscard]] KokoroAneVariant variant() const noexcept { return variant_; }

private:
    AppLogger logger_{"KokoroAneModelStore"};
    mutable std::mutex mutex_;
    std::map<KokoroAneStage, std::shared_ptr<platform::ml::MLModel>> models_;
    std::optional<KokoroAneVocab> vocab_;
    std::map<std::string, KokoroAneVoicePack> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_;
    std::optional<std::filesystem::path> directory_;
    KokoroAneComputeUnits computeUnits_;
    KokoroAneVariant variant_;
};

} // namespace corvandeli
