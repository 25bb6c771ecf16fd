#include "audio/diarization/offline/OfflineDiarizerModels.hpp"

#include "audio/foundation/hub/ModelNames.hpp"

#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"
#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "platform/system/Base64.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvandeli {

namespace {

using Kind = OfflineDiarizationError::Kind;

} // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

std::vector<double> OfflineDiarizerModels::loadPldaPsi(const std::filesystem::path& directory) {
    std::optional<std::filesystem::path> found;
    // Beside the models, or in one of the folders the repository has been kept in.
    for (const char* folder :
         {"", "speaker-diarization", "speaker-diarization-coreml", "speaker-diarization-offline"}) {
        const auto candidate = directory / folder / ModelNames::OfflineDiarizer::pldaParameters;
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) {
            found = candidate;
            break;
        }
    }
    if (!found)
        throw OfflineDiarizationError(Kind::processingFailed,
                                      "PLDA parameters file not found in " + directory.string());
    // Damaged contents are reported as a damaged model file, so that model preparation fetches
    // the repository again instead of failing the same way on every run.
    const auto damaged = [&](const std::string& description) {
        return ModelFileError(ModelFileError::Code::fileReadCorruptFile, *found, description);
    };
    const auto fail = [&] { return damaged("Failed to decode PLDA psi parameters"); };
    nlohmann::json document;
    try {
        document = platform::system::parseJson(platform::system::readFile(*found));
    } catch (const platform::system::JsonDecodingError&) {
        throw fail();
    }
    if (!document.is_object()) throw fail();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw fail();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw fail();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw fail();
    const auto bytes = platform::system::base64Decode(
        data->get<std::string>(), platform::system::Base64Decoding::ignoreUnknownCharacters);
    if (!bytes) throw fail();
    if (bytes->size() < 4) throw damaged("PLDA psi tensor is empty");
    std::vector<float> values(bytes->size() / 4);
    std::memcpy(values.data(), bytes->data(), values.size() * 4);
    // Variances that are not numbers turn every PLDA projection into NaN, and clustering would
    // quietly put everyone into one speaker.
    if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
        throw damaged("PLDA psi tensor holds a value that is not a finite number");
    return {values.begin(), values.end()};
}

} // namespace corvandeli
