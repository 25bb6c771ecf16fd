#pragma once

// The reference values of the two log-mel front ends (testdata/mel_reference.txt, computed by
// testdata/mel_reference.py) and the two signals they were computed on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace corvandeli::testing {

inline constexpr int64_t kMelReferenceSamples = 1'600;

// 0.5 x sin(2 pi 440 i / 16000).
[[nodiscard]] std::vector<float> melReferenceTone();
// A seeded integer generator's values spread over [-0.3, 0.3).
[[nodiscard]] std::vector<float> melReferenceNoise();

// (front end, signal, band) -> the band's value at every frame.
using MelReferenceTable = std::map<std::tuple<std::string, std::string, int64_t>, std::vector<double>>;
[[nodiscard]] MelReferenceTable readMelReference(const std::filesystem::path& file);

} // namespace corvandeli::testing
