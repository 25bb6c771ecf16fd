#pragma once

// The streaming codec decoder's side of synthesis: its state (one array per state input, carried
// from frame to frame), the initial state read from the language pack, and one decoding step that
// turns a 32-value latent into 1,920 samples at 24 kHz.
//
//   auto mimi = PocketTtsSynthesizer::loadMimiInitialState(packFolder, keys.stateShapes);
//   auto samples = PocketTtsSynthesizer::mimiDecode(latent, mimi, decoder, keys);

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/tts/pockettts/PocketTtsMimiKeys.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli::PocketTtsSynthesizer {

struct MimiState {
    std::map<std::string, platform::ml::MLMultiArray> tensors; // by state input name
};

// One float array per state input: zeros, or "constants_bin/mimi_init_state/<name>.bin" of the pack
// when that file holds exactly the array's bytes (a file of another size is ignored). A state with
// a zero-sized dimension stays empty and no file is read. Throws the file system's read error.
[[nodiscard]] MimiState loadMimiInitialState(const std::filesystem::path& packFolder,
                                             const std::map<std::string, std::vector<int64_t>>& stateShapes);

// One decoder step; the state takes the paired outputs. Throws PocketTTSError (processingFailed)
// for a missing state tensor, audio output or state output, and the model's errors.
[[nodiscard]] std::vector<float> mimiDecode(std::span<const float> latent, MimiState& state,
                                            const platform::ml::MLModel& model, const PocketTtsMimiKeys& keys,
                                            std::stop_token stop = {});

} // namespace corvandeli::PocketTtsSynthesizer
