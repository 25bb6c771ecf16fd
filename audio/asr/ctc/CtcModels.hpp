#pragma once

// The CTC model pair of keyword spotting and vocabulary boosting: a mel-spectrogram front end
// ("MelSpectrogram.mlmodelc") and an encoder with a CTC head ("AudioEncoder.mlmodelc"), with the
// vocabulary ("vocab.json": token id as decimal text -> token text) of the folder they came from.
//
// Loads through the foundation's loader make one attempt each (`loadModelsOnce`); when it fails
// on missing or damaged files, the repository folder is deleted once and the attempt made again,
// so a set is tried at most twice with one purge in all (loadModelsWithOnePurge). The loader works in the
// given folder's parent, in the sub-folder named after the repository; the vocabulary is read from the given
// folder itself.
//
// All operations block their thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/hub/Repo.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

enum class CtcModelVariant { ctc110m, ctc06b };

[[nodiscard]] std::string_view rawValue(CtcModelVariant variant) noexcept;
// Exactly "ctc110m" or "ctc06b".
[[nodiscard]] std::optional<CtcModelVariant> ctcModelVariant(std::string_view raw) noexcept;
[[nodiscard]] std::string_view displayName(CtcModelVariant variant) noexcept;
[[nodiscard]] Repo repo(CtcModelVariant variant) noexcept;
[[nodiscard]] const std::vector<CtcModelVariant>& allCtcModelVariants();

struct CtcModels {
    using Model = std::shared_ptr<const platform::ml::MLModel>;

    Model melSpectrogram;
    Model encoder;
    platform::ml::MLModelConfiguration configuration;
    std::map<int64_t, std::string> vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // <application support>/Corvandeli/Models/<the variant's folder>; creates nothing.
    [[nodiscard]] static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // CPU and Neural Engine, low-precision GPU accumulation allowed.
    [[nodiscard]] static platform::ml::MLModelConfiguration defaultConfiguration();
    // Both model folders and "vocab.json" exist (contents unchecked).
    [[nodiscard]] static bool modelsExist(const std::filesystem::path& folder);

    // Returns the folder now holding the models; `force` removes it first (a removal failure is
    // thrown). Throws the loader's second failure.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder,
                                          CtcModelVariant variant, bool force);
    // Throws the loader's second failure, AsrModelsError and the vocabulary's read/parse errors.
    [[nodiscard]] static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
    // Loads the two folders as they are: no download, no purge. A "*.mlmodelc" folder is already
    // in our runtime's form, so the compile fallback has nothing to do and the load error stands.
    [[nodiscard]] static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
    [[nodiscard]] static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder,
                                                   CtcModelVariant variant);

    // `folder`/"vocab.json"; a top level other than an object of texts gives an empty map.
    [[nodiscard]] static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);
};

} // namespace corvandeli
