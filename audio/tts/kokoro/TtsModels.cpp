/*
 * Loads the requested Kokoro model bundles, with one retry after deleting their cached copies, and
 * runs each model once before handing the set back. download fixes an order of variants, derives
 * the bundle names from it, and matches the loaded models to variants by that order. It then calls
 * warmUp, which sizes its dummy inputs from the model's own description through tokenLengthOfModel
 * and referenceDimensionOfModel. A failed load reaches the caller as an exception, whereas a
 * failed prediction is only logged.
 */
#include "audio/tts/kokoro/TtsModels.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/tts/kokoro/KokoroModelCache.hpp"
#include "audio/tts/kokoro/KokoroSynthesizer.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace {

// Reads the size from the model's declared input, so a shape of {1, 124} gives 124. An absent
// input, one without an array constraint, fewer than two dimensions or a last dimension of zero or
// less gives the fallback, so with a positive fallback the result is positive.
int64_t lastDimension(const platform::ml::MLModel& model, std::string_view input, int64_t fallback) {
    const auto* feature = model.modelDescription().input(input);
    if (feature == nullptr || !feature->multiArrayConstraint) return fallback;
    const auto& shape = feature->multiArrayConstraint->shape;
    if (shape.size() < 2 || shape.back() <= 0) return fallback;
    return shape.back();
}

const AppLogger& logger() {
    static const AppLogger instance("TtsModels");
    return instance;
}

} // namespace

// Runs one prediction on placeholder inputs and discards the result. Catching std::exception here
// keeps a failed trial run from undoing a successful load.
void TtsModels::warmUp(const platform::ml::MLModel& model, Variant variant) noexcept {
    using platform::ml::MLFeatureValue;
    using platform::ml::MLMultiArray;
    using platform::ml::MLMultiArrayDataType;
    try {
        const int64_t tokens = std::max<int64_t>(1, tokenLengthOfModel(model));
        const int64_t width = std::max<int64_t>(1, referenceDimensionOfModel(model));
        const MLMultiArray ids({1, tokens}, MLMultiArrayDataType::int32);
        const MLMultiArray mask({1, tokens}, MLMultiArrayDataType::int32);
        // Marks each position as attended, so the trial run covers the model's full token length.
        std::fill_n(mask.data<int32_t>(), tokens, 1);
        // This shape serves only when the model declares none for "random_phases"; a declared
        // shape replaces it whole.
        std::vector<int64_t> phaseShape{1, 9};
        if (const auto* phases = model.modelDescription().input("random_phases");
            phases != nullptr && phases->multiArrayConstraint)
            phaseShape = phases->multiArrayConstraint->shape;
        platform::ml::MLDictionaryFeatureProvider inputs;
        inputs.set("input_ids", MLFeatureValue(ids));
        inputs.set("attention_mask", MLFeatureValue(mask));
        inputs.set("ref_s", MLFeatureValue(MLMultiArray({1, width}, MLMultiArrayDataType::float32)));
        inputs.set("random_phases", MLFeatureValue(MLMultiArray(phaseShape, MLMultiArrayDataType::float32)));
        // Supplied only to models that declare this input.
        if (model.modelDescription().input("source_noise") != nullptr) {
            // The lengths match the engine's 24,000 samples per second: 120,000 samples are 5
            // seconds and 360,000 are 15.
            const int64_t n = variant == Variant::fiveSecond ? 120'000 : 360'000;
            const MLMultiArray noise({1, n, 9}, MLMultiArrayDataType::float16);
            KokoroSynthesizer::fillSourceNoise(noise);
            inputs.set("source_noise", MLFeatureValue(noise));
        }
        (void)model.prediction(inputs, platform::ml::MLPredictionOptions{});
    } catch (const std::exception& error) {
        logger().warning("Warm-up prediction failed for variant " +
                         std::string(KokoroModelCache::logName(variant)) + ": " + error.what());
    }
}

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
    // No set and an empty set both mean all variants.
    if (variants && !variants->empty()) {
        // A given set goes by file name: "kokoro_21_15s" before "kokoro_21_5s".
        ordered.assign(variants->begin(), variants->end());
        std::stable_sort(ordered.begin(), ordered.end(), [](Variant a, Variant b) {
            return ModelNames::TTS::bundle(a) < ModelNames::TTS::bundle(b);
        });
    } else
        ordered.assign(ModelNames::TTS::allVariants.begin(), ModelNames::TTS::allVariants.end());
    // names[i] belongs to ordered[i]; the lookup after loading relies on this, so neither list may
    // be reordered or filtered alone from here on.
    std::vector<std::string> names;
    for (const auto v : ordered) names.emplace_back(ModelNames::TTS::bundle(v));
    // "Models" is appended to a caller's directory as well: "/data" leads to "/data/Models".
    const std::filesystem::path models =
        directory.value_or(TtsConstants::cacheDirectory()) / TtsConstants::modelsDirectoryName;
    // The hint names a bundle only when exactly one is requested; with several, no single name
    // would fit.
    const std::optional<std::string> hint =
        names.size() == 1 ? std::optional<std::string>(names.front()) : std::nullopt;
    DownloadUtils::LoadedModels loaded;
    try {
        loaded =
            DownloadUtils::loadModelsOnce(Repo::kokoro, names, models, computeUnits, hint, progressHandler);
    } catch (const std::exception& error) {
        // Any std::exception from the first load leads here, whatever its cause. The second load
        // runs outside the try block, so its failure goes to the caller and there is no third
        // attempt.
        logger().warning(std::string("First load failed: ") + error.what());
        logger().info("Deleting cache and re-downloading\u2026");
        // Only the requested bundles: the Kokoro folder also holds the shared G2P files, the
        // voices and the lexicon that other engines and managers use.
        for (const auto& name : names) {
            const auto bundle = models / folderName(Repo::kokoro) / name;
            // The error_code overload reports a failed deletion without throwing, which lets the
            // remaining bundles and the second load go ahead.
            std::error_code removal;
            const auto removed = std::filesystem::remove_all(bundle, removal);
            // The error is tested before the count because remove_all returns the largest possible
            // value on failure, which would pass as files removed. A count of zero without an
            // error means there was no bundle, and nothing is logged.
            if (!removal && removed > 0) {
                logger().info("Successfully deleted corrupted cache at " + bundle.string());
            } else if (removal) {
                logger().warning("Failed to delete cache: " + removal.message());
                logger().info("Will attempt to overwrite during re-download");
            }
        }
        loaded =
            DownloadUtils::loadModelsOnce(Repo::kokoro, names, models, computeUnits, hint, progressHandler);
    }
    TtsModels result;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const auto it = loaded.find(names[i]);
        // A missing or null model ends the whole call, so a returned set covers each requested
        // variant.
        if (it == loaded.end() || !it->second) throw TTSError::modelNotFound(names[i]);
        result.kokoroModels.emplace(ordered[i], it->second);
    }
    // Warm-up follows the order of the model container. Keeping the times by variant lets the log
    // lines below come out in the requested order.
    std::map<Variant, double> seconds;
    for (const auto& [variant, model] : result.kokoroModels) {
        const auto start = std::chrono::steady_clock::now();
        warmUp(*model, variant);
        seconds[variant] = secondsSince(start);
    }
    for (const auto variant : ordered)
        logger().info("Warm-up completed for " + std::string(KokoroModelCache::logName(variant)) + " in " +
                      platform::system::fixed(seconds[variant], 2) + "s");
    return result;
}

} // namespace corvandeli
