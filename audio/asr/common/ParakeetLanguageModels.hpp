/*
 * Turns a compile-time configuration type into a runtime ParakeetFamily value and hands it to
 * non-template functions, so the template holds no loading logic of its own. Each wrapper that
 * works on a folder builds the value through family() and forwards its arguments to the
 * ParakeetLanguageModelSet function of the same name. downloadAndLoad chains two of them: the path
 * that download returns is the folder that load reads. The template keeps no state between calls,
 * so what a load produces is found only in the returned set.
 */
#pragma once

// A language-specific model family (preprocessor, encoder, decoder, an optional joint, the
// vocabulary and the blank id) kept in one folder of the model cache. Everything that differs
// between families comes from a configuration type; one implementation downloads, checks and
// loads them all through the foundation's single load attempt with one purge of a damaged cache
// (ModelLoadRecovery), logged under the family's own category.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "audio/asr/common/AsrModelsError.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

// The Mandarin CTC family.
struct CtcZhCnConfig {
    // Reaches callers as the blankId of the loaded set, so a decoder can take it from there
    // without knowing the configuration type.
    static constexpr int64_t blankId = 7000;
    static constexpr Repo repo = Repo::parakeetCtcZhCn;
    static constexpr const char* displayName = "CTC zh-CN";
    static constexpr const char* loggerCategory = "CtcZhCnModels";
    static constexpr const char* preprocessorFileName = "Preprocessor.mlmodelc";
    static constexpr const char* encoderFileName = "Encoder-v2-int8.mlmodelc";
    static constexpr const char* decoderFileName = "Decoder.mlmodelc";
    static constexpr const char* vocabularyFileName = "vocab.json";
    // A null pointer says that the family has no joint model: family() then leaves the optional
    // empty, and the joint of a loaded set stays null.
    static constexpr const char* jointFileName = nullptr;
    // Lets the int8Encoder argument decide between encoderFileName and the alternate below. For
    // this family true stands for the int8 file and false for the fp32 one.
    static constexpr bool offersEncoderChoice = true;
    static constexpr const char* alternateEncoderFileName = "Encoder-v1-fp32.mlmodelc";
};

// The untyped core; ParakeetLanguageModels<Config> passes its configuration's values.
struct ParakeetFamily {
    // These defaults only keep a bare value well defined. family() overwrites every field except
    // the two optional file names, which stay empty when the configuration gives a null pointer.
    int64_t blankId = 0;
    Repo repo = Repo::parakeetCtcZhCn;
    std::string displayName, loggerCategory, preprocessorFileName, encoderFileName, decoderFileName,
        vocabularyFileName;
    std::optional<std::string> jointFileName;
    bool offersEncoderChoice = false;
    std::optional<std::string> alternateEncoderFileName;
};

// Copying a set copies shared pointers, not models, and a model lives as long as some copy still
// holds it. The const element type keeps holders from changing a model that others share.
struct ParakeetLanguageModelSet {
    using Model = std::shared_ptr<const platform::ml::MLModel>;
    Model preprocessor, encoder, decoder, joint; // joint only when the family names one
    platform::ml::MLModelConfiguration configuration;
    std::map<int64_t, std::string> vocabulary;
    int64_t blankId = 0;

    // The operations of ParakeetLanguageModels for a family.
    [[nodiscard]] static std::string chosenEncoder(const ParakeetFamily& family, bool int8Encoder);
    // For a family with an encoder choice, one of the two encoders is enough. True therefore does
    // not promise that load finds all it wants: for the CTC family it needs the repository's full
    // file set, including the encoder that was not chosen.
    [[nodiscard]] static bool modelsExist(const ParakeetFamily& family, const std::filesystem::path& folder);
    // Text that is not JSON, a top level that is neither array nor object, and nesting deeper than
    // 64 levels all end in AsrModelsError.
    [[nodiscard]] static std::map<int64_t, std::string> loadVocabulary(const ParakeetFamily& family,
                                                                       const std::filesystem::path& folder);
    [[nodiscard]] static ParakeetLanguageModelSet
    load(const ParakeetFamily& family, const std::filesystem::path& folder,
         const std::optional<platform::ml::MLModelConfiguration>& configuration, bool int8Encoder,
         const DownloadUtils::ProgressHandler& progress, std::stop_token stop);
    // The returned path is the repository folder in the form that load expects. With `force` false
    // and the needed files in place, the given folder comes back without any contact with the hub.
    static std::filesystem::path download(const ParakeetFamily& family,
                                          const std::optional<std::filesystem::path>& folder, bool force,
                                          bool int8Encoder, bool bothEncoders,
                                          const DownloadUtils::ProgressHandler& progress,
                                          std::stop_token stop);
};

// Config must offer every constant that family() reads, under the same names. The joint and
// alternate encoder names must be pointers, because they are tested for null; a new family needs
// only such a type and no new loading code.
template <class Config>
class ParakeetLanguageModels {
public:
    [[nodiscard]] static ParakeetFamily family() {
        ParakeetFamily f;
        f.blankId = Config::blankId;
        f.repo = Config::repo;
        f.displayName = Config::displayName;
        f.loggerCategory = Config::loggerCategory;
        f.preprocessorFileName = Config::preprocessorFileName;
        f.encoderFileName = Config::encoderFileName;
        f.decoderFileName = Config::decoderFileName;
        f.vocabularyFileName = Config::vocabularyFileName;
        // The test must come before the assignment, since making a std::string from a null pointer
        // is undefined behaviour. The alternate encoder name below is guarded for the same reason.
        if (Config::jointFileName) f.jointFileName = Config::jointFileName;
        f.offersEncoderChoice = Config::offersEncoderChoice;
        if (Config::alternateEncoderFileName) f.alternateEncoderFileName = Config::alternateEncoderFileName;
        return f;
    }
    // Low-precision GPU accumulation allowed, CPU and Neural Engine.
    [[nodiscard]] static platform::ml::MLModelConfiguration defaultConfiguration() {
        // The wrappers below do not fill this in for an absent configuration; they pass the empty
        // optional on as it is.
        platform::ml::MLModelConfiguration c;
        c.allowLowPrecisionAccumulationOnGPU = true;
        c.computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
        return c;
    }
    [[nodiscard]] static std::filesystem::path defaultCacheDirectory();
    [[nodiscard]] static bool modelsExist(const std::filesystem::path& folder) {
        return ParakeetLanguageModelSet::modelsExist(family(), folder);
    }
    // Throws AsrModelsError and file read errors.
    [[nodiscard]] static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder) {
        return ParakeetLanguageModelSet::loadVocabulary(family(), folder);
    }
    // `folder` is the repository folder; the loader works in its parent.
    [[nodiscard]] static ParakeetLanguageModelSet
    load(const std::filesystem::path& folder,
         const std::optional<platform::ml::MLModelConfiguration>& configuration, bool int8Encoder,
         const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stop = {}) {
        return ParakeetLanguageModelSet::load(family(), folder, configuration, int8Encoder, progress,
                                              std::move(stop));
    }
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, bool force,
                                          bool int8Encoder, bool bothEncoders,
                                          const DownloadUtils::ProgressHandler& progress = {},
                                          std::stop_token stop = {}) {
        return ParakeetLanguageModelSet::download(family(), folder, force, int8Encoder, bothEncoders,
                                                  progress, std::move(stop));
    }
    [[nodiscard]] static ParakeetLanguageModelSet
    downloadAndLoad(const std::optional<std::filesystem::path>& folder, bool int8Encoder,
                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stop = {}) {
        // The same int8Encoder goes to both steps, so the encoder that is loaded is the one the
        // download was asked for. The stop token is copied here because load still needs it; both
        // copies share one stop state, so a single request reaches either step.
        const auto target = download(folder, false, int8Encoder, false, progress, stop);
        // Uses the returned path instead of `folder`, which may be empty.
        return load(target, configuration, int8Encoder, progress, std::move(stop));
    }
};

// The repository alone decides the directory, so two configurations that name the same Repo get
// the same one.
[[nodiscard]] std::filesystem::path parakeetLanguageModelsDirectory(Repo repo);

template <class Config>
std::filesystem::path ParakeetLanguageModels<Config>::defaultCacheDirectory() {
    return parakeetLanguageModelsDirectory(Config::repo);
}

} // namespace corvandeli
