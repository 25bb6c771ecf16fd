/*
 * Builds the codec decoder's starting state and advances it by one frame per call. Loading makes
 * one float32 array per known state shape and fills it from the pack where a file fits. Decoding
 * passes the latent and the paired state arrays to the model, checks the audio and every state
 * output, and only then puts the new arrays into the same MimiState. Each call reads what the last
 * one left, so the frames of a stream must be decoded in order, with one state per stream.
 */
#include "audio/tts/pockettts/PocketTtsMimiState.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/PocketTtsConstants.hpp"
#include "audio/tts/pockettts/PocketTtsGeneration.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::PocketTtsSynthesizer {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MimiState loadMimiInitialState(const fs::path& packFolder,
                               const std::map<std::string, std::vector<int64_t>>& stateShapes) {
    MimiState state;
    const fs::path folder = packFolder / "constants_bin" / "mimi_init_state";
    for (const auto& [name, shape] : stateShapes) {
        MLMultiArray array(shape, MLMultiArrayDataType::float32);
        // One zero dimension is enough to make the array empty, as in {1, 0}.
        const bool empty = std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d == 0; });
        if (!empty) {
            const fs::path file = folder / (name + ".bin");
            std::error_code error;
            // The error_code overload returns false for a missing or unreachable file instead of
            // throwing, so the array keeps its zeros. An error while reading a file that does
            // exist still passes to the caller.
            if (fs::is_regular_file(file, error)) {
                const std::string bytes = platform::system::readFile(file);
                // Four bytes per float32: a {1, 4} state needs 16 bytes, and a 12-byte file is
                // skipped. The equality also keeps the copy within the array.
                if (static_cast<int64_t>(bytes.size()) == array.count() * 4)
                    std::memcpy(array.dataPointer(), bytes.data(), bytes.size());
            }
        }
        // Reached whether or not a file was used, so every name in stateShapes gets a tensor.
        state.tensors.insert_or_assign(name, std::move(array));
    }
    return state;
}

std::vector<float> mimiDecode(std::span<const float> latent, MimiState& state,
                              const platform::ml::MLModel& model, const PocketTtsMimiKeys& keys,
                              std::stop_token stop) {
    // Must come before the copy below, which reads latentDim floats whatever the span's size. A
    // longer latent is accepted and its extra values are ignored.
    if (static_cast<int64_t>(latent.size()) < PocketTtsConstants::latentDim)
        throw PocketTTSError::processingFailed("latent holds " + std::to_string(latent.size()) + " values");
    MLDictionaryFeatureProvider input;
    MLMultiArray latentArray({1, PocketTtsConstants::latentDim}, MLMultiArrayDataType::float32);
    std::memcpy(latentArray.dataPointer(), latent.data(), PocketTtsConstants::latentDim * sizeof(float));
    input.set("latent", MLFeatureValue(latentArray));
    // Only paired inputs are sent. A tensor loaded for an unpaired input stays in the state,
    // unused and unchanged.
    for (const auto& pair : keys.stateMapping) {
        const auto found = state.tensors.find(pair.input);
        if (found == state.tensors.end())
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        input.set(pair.input, MLFeatureValue(found->second));
    }
    // Nothing has been written to the state yet, so an error from the model leaves it as it was.
    const auto output = model.prediction(input, {}, stop);
    const auto audio = output.featureValue(keys.audioOutput);
    // An absent output and one that is not an array both end up as nullopt and give the same
    // error.
    const auto audioArray = audio ? audio->multiArrayValue() : std::nullopt;
    if (!audioArray) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    auto samples = multiArrayToFloats(*audioArray, PocketTtsConstants::samplesPerFrame, "Mimi audio output");
    // Checked before the state is touched, so a frame with bad samples does not carry its state
    // into the next one.
    if (const auto bad = findNonFinite(samples))
        throw PocketTTSError::processingFailed("Mimi audio output is not finite: " + *bad);
    // Every state output is checked before any replaces its input, so a failed step leaves the
    // state as it was.
    std::vector<MLMultiArray> next;
    next.reserve(keys.stateMapping.size());
    for (const auto& pair : keys.stateMapping) {
        const auto value = output.featureValue(pair.output);
        const auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array)
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " +
                                                   pair.input + ")");
        next.push_back(*array);
    }
    // The loop above pushed one array per pair or threw, so next[i] belongs to stateMapping[i].
    // The entry is replaced as a whole; the old array's values are not overwritten, and a copy
    // held elsewhere keeps them.
    for (std::size_t i = 0; i < next.size(); ++i)
        state.tensors.insert_or_assign(keys.stateMapping[i].input, std::move(next[i]));
    return samples;
}

} // namespace corvandeli::PocketTtsSynthesizer
