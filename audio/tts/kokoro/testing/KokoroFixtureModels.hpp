#pragma once

// Fixture Kokoro models the interpreter runs with known answers. Inputs as the engine feeds them
// ("input_ids" and "attention_mask" Int32 [1, T], "ref_s" Float32 [1, D], "random_phases" Float32
// [1, 9], optionally "source_noise" Float16 [1, N, 9]); outputs "audio" Float32 [1, T x 600 x k]
// and "pred_dur" [1, T]. Token i of the mask sounds 600 x k samples of a sine at
// kokoroFixtureToneHz(id) with amplitude 0.5; masked positions are silent and their duration 0,
// so the model's durations add up to k frames per real token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/foundation/hub/ModelNames.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli::testing {

struct KokoroFixtureOptions {
    int64_t tokens = 30;        // T, the model's input length
    int64_t referenceWidth = 8; // D
    int64_t framesPerToken = 1; // k
    bool declaresSourceNoise = false;
    platform::ml::MLMultiArrayDataType durationType = platform::ml::MLMultiArrayDataType::float32;
    bool nonFiniteDurations = false; // real tokens last forever (1 / 0)
    std::string audioName = "audio"; // another name: no "audio" output
};

// The tone of a token id.
[[nodiscard]] double kokoroFixtureToneHz(int32_t id);

// Writes "<folder>/<the variant's bundle name>" and returns it.
std::filesystem::path writeKokoroFixtureModel(const std::filesystem::path& folder,
                                              ModelNames::TTS::Variant variant,
                                              const KokoroFixtureOptions& options = {});

} // namespace corvandeli::testing
