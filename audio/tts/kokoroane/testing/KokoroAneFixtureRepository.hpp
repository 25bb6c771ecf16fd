#pragma once

// A neural-engine Kokoro variant folder the interpreter runs with known answers: the seven stages
// for sequences of exactly `tokens` ids, "vocab.json" and a voice pack. Each id lasts
// `framesPerToken` frames of 600 samples; every frame of token i sounds a sine of
// kokoroAneFixtureToneHz(id) at amplitude 0.5 (the phase restarting each frame), so the audio
// is tokens x framesPerToken x 600 samples.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli::testing {

struct KokoroAneFixtureOptions {
    int64_t tokens = 12; // ids per sequence, the two framing zeros included
    int64_t framesPerToken = 2;
    // The "duration" the postAlbert stage reports per id (default framesPerToken).
    double reportedDuration = -1;
    platform::ml::MLMultiArrayDataType durationType = platform::ml::MLMultiArrayDataType::float32;
    platform::ml::MLMultiArrayDataType audioType = platform::ml::MLMultiArrayDataType::float32;
    bool postAlbertWithoutTEn = false;
    // The tail divides by zero: its float32 audio is NaN at sample 0 and wherever the sine is zero.
    bool audioNotFinite = false;
};

// The vocabulary the fixture writes: "a" 1 ... "z" 26.
[[nodiscard]] double kokoroAneFixtureToneHz(int32_t id);

// Writes the stages and "vocab.json" into `folder` (created).
void writeKokoroAneFixtureStages(const std::filesystem::path& folder,
                                 const KokoroAneFixtureOptions& options = {});
// 130,560 little-endian floats: row r, value v holds r + v / 1000.
[[nodiscard]] std::string kokoroAneFixtureVoicePack();

} // namespace corvandeli::testing
