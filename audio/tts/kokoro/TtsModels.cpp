#include "audio/tts/kokoro/TtsModels.hpp"

#include <string>
#include <vector>

#include "audio/foundation/hub/Repo.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"

namespace corvandeli {

namespace {

int64_t lastDimension(const platform::ml::MLModel& model, std::string_view input, int64_t fallback) {
    const auto* feature = model.modelDescription().input(input);
    if (feature == nullptr || !feature->multiArrayConstraint) return fallback;
    const auto& shape = feature->multiArrayConstraint->shape;
    if (shape.size() < 2 || shape.back() <= 0) return fallback;
    return shape.back();
}

} // namespace

int64_t tokenLengthOfModel(const platform::ml::MLModel& model) {
    return lastDimension(model, "input_ids", 124);
}

int64_t referenceDimensionOfModel(const platform::ml::MLModel& model) {
    return lastDimension(model, "ref_s", 256);
}

TtsModels TtsModels::download(const std::optional<std::set<Variant>>& variants,
                              const std::optional<std::filesystem::path>& directory,
                              platform::ml::MLComputeUnits computeUnits,
                              const DownloadUtils::ProgressHandler& progressHandler) {
    std::vector<Variant> ordered;
    if (variants && !variants->empty())
        ordered.assign(variants->begin(), variants->end());
    else
        ordered.assign(ModelNames::TTS::allVariants.begin(), ModelNames::TTS::allVariants.end());
    std::vector<std::string> names;
    for (const auto v : ordered) names.emplace_back(ModelNames::TTS::bundle(v));
    const std::filesystem::path models =
        directory.value_or(TtsConstants::cacheDirectory()) / TtsConstants::modelsDirectoryName;
    const std::optional<std::string> hint =
        names.size() == 1 ? std::optional<std::string>(names.front()) : std::nullopt;
    const auto loaded =
        DownloadUtils::loadModels(Repo::kokoro, names, models, computeUnits, hint, progressHandler);
    TtsModels result;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const auto it = loaded.find(names[i]);
        if (it == loaded.end() || !it->second) throw TTSError::modelNotFound(names[i]);
        result.kokoroModels.emplace(ordered[i], it->second);
    }
    return result;
}

} // namespace corvandeli
