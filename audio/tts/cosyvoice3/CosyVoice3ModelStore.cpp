/*
 * Turns a repository folder into four loaded models and the path of the speech embedding table.
 * loadIfNeeded() resolves all five paths, loads the models into a local set and then stores set
 * and path under the mutex; models() and speechEmbeddingsFile() take the same mutex and throw
 * until that has happened. Paths are picked by firstExisting() from candidates in order of
 * preference. loadModel() uses no state of the store: what it keeps is the compiled folder on
 * disk, which later runs find.
 */
#include "audio/tts/cosyvoice3/CosyVoice3ModelStore.hpp"
#include "audio/foundation/common/Elapsed.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/ModelCompiler.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/system/Uuid.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
namespace Files = CosyVoice3Constants::Files;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using ResourceFolders::present;

namespace {

// The order of the candidates is the order of preference. If none is present, they are joined with
// ", " into one payload, so that the error names each place searched.
fs::path firstExisting(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates)
        if (present(c)) return c;
    std::string list;
    for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c.string();
    throw CosyVoice3Error::modelFileNotFound(list);
}

} // namespace

CosyVoice3ModelStore::CosyVoice3ModelStore(fs::path directory, MLComputeUnits computeUnits)
    : logger_("com.corvandeli.tts", "CosyVoice3ModelStore"), directory_(std::move(directory)),
      computeUnits_(computeUnits) {}

// In either folder the compiled form comes first, so what loadModel() leaves beside a package is
// found before the package on the next run. The top level wins over the form: a package there is
// taken before a compiled folder in the sub-folder.
fs::path CosyVoice3ModelStore::locateBundle(std::string_view subdirectory, std::string_view name) const {
    const std::string n(name);
    return firstExisting({directory_ / (n + ".mlmodelc"), directory_ / (n + ".mlpackage"),
                          directory_ / subdirectory / (n + ".mlmodelc"),
                          directory_ / subdirectory / (n + ".mlpackage")});
}

// The sub-folder comes first here, the reverse of locateBundle().
fs::path CosyVoice3ModelStore::locateFile(std::string_view subdirectory, std::string_view name) const {
    return firstExisting({directory_ / subdirectory / name, directory_ / name});
}

std::shared_ptr<platform::ml::MLModel>
CosyVoice3ModelStore::loadModel(const fs::path& url, const MLModelConfiguration& configuration) {
    if (url.extension() == ".mlmodelc") return platform::ml::MLModel::load(url, configuration);
    auto compiled = url;
    compiled.replace_extension(".mlmodelc");
    // The sibling is taken by its name, without a comparison with the package. After a package is
    // replaced, its compiled folder must be removed for the new content to be used.
    if (present(compiled)) return platform::ml::MLModel::load(compiled, configuration);

    // A sibling, so that the move is a rename on one file system.
    const fs::path temporary = compiled.parent_path() / ("." + compiled.filename().string() + "." +
                                                         platform::system::Uuid::random().uuidString());
    (void)platform::ml::compileModelPackage(url, temporary);
    std::error_code error;
    // Whatever stands in the way is removed first, as a folder cannot be renamed onto one that has
    // entries. The outcome of the removal is not looked at: rename() overwrites error, and its
    // result alone decides how to go on.
    fs::remove_all(compiled, error);
    fs::rename(temporary, compiled, error);
    if (!error) {
        try {
            return platform::ml::MLModel::load(compiled, configuration);
        } catch (const platform::ml::MLModelError&) {
            // The folder moved into place reads back wrong; the package is loaded as it stands.
            return platform::ml::MLModel::load(url, configuration);
        }
    }
    // The runtime reads everything at load, so the temporary folder is not needed afterwards.
    auto model = platform::ml::MLModel::load(temporary, configuration);
    // The model is already loaded, so a failed removal is ignored; error is not read again.
    fs::remove_all(temporary, error);
    return model;
}

void CosyVoice3ModelStore::loadIfNeeded() {
    // Held during the whole load: a second caller waits here and then returns at the next check
    // instead of loading again. models() and speechEmbeddingsFile() wait as well.
    const std::scoped_lock lock(mutex_);
    if (loadedModels_) return;
    const MLModelConfiguration configuration{.computeUnits = computeUnits_};
    const auto start = std::chrono::steady_clock::now();
    logger_.info("Loading CosyVoice3 CoreML models from " + directory_.string() + "...");

    const auto prefillURL = locateBundle(Files::prefillSubdirectory, "LLM-Prefill-T256-M768-fp16");
    const auto decodeURL = locateBundle(Files::decodeSubdirectory, "LLM-Decode-M768-fp16");
    const auto flowURL = locateBundle(Files::flowSubdirectory, "Flow-N250-fp16");
    const auto hiftURL = locateBundle(Files::hiftSubdirectory, "HiFT-T500-fp16");
    const auto tableURL = locateFile(Files::embeddingsSubdirectory, Files::speechEmbeddingFile);

    const MLModelConfiguration cpuAndGPU{.computeUnits = MLComputeUnits::cpuAndGPU};
    // A local set, so that a throw from one of the loads below leaves the store empty and a later
    // call starts again. Compiled folders made by then stay on disk and spare that call the work.
    CosyVoice3Models models;
    models.prefill = loadModel(prefillURL, configuration);
    logger_.info("Loaded LLM-Prefill-T256-M768-fp16.mlpackage");
    models.decode = loadModel(decodeURL, cpuAndGPU);
    logger_.info("Loaded LLM-Decode-M768-fp16.mlpackage");
    models.flow = loadModel(flowURL, cpuAndGPU);
    logger_.info("Loaded Flow-N250-fp16.mlpackage");
    models.hift = loadModel(hiftURL, cpuAndGPU);
    logger_.info("Loaded HiFT-T500-fp16.mlpackage");

    loadedModels_ = std::move(models);
    speechEmbeddingsURL_ = tableURL;
    const double seconds = secondsSince(start);
    logger_.info("All CosyVoice3 models loaded in " + platform::system::fixed(seconds, 2) + "s");
}

CosyVoice3Models CosyVoice3ModelStore::models() const {
    const std::scoped_lock lock(mutex_);
    if (!loadedModels_) throw CosyVoice3Error::notInitialized();
    // A copy made under the lock, so the caller holds no reference into the guarded field.
    return *loadedModels_;
}

fs::path CosyVoice3ModelStore::speechEmbeddingsFile() const {
    const std::scoped_lock lock(mutex_);
    if (!speechEmbeddingsURL_) throw CosyVoice3Error::notInitialized();
    return *speechEmbeddingsURL_;
}

} // namespace corvandeli
