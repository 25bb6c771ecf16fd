#pragma once

// A recording of spoken turns made at test time: espeak-ng speaks each sentence with a low voice
// ("low") or a high voice ("high"), sox trims the silence around each turn and joins the turns
// with short pauses into one 16 kHz mono WAV file. The script of who spoke when is the reference.

#include <filesystem>
#include <string>
#include <vector>

namespace corvandeli::testing {

struct VoiceTurn {
    std::string speaker; // "low" or "high"
    double start = 0.0;  // seconds
    double end = 0.0;
};

struct TwoVoiceRecording {
    std::filesystem::path file;
    std::vector<VoiceTurn> turns;
    double durationSeconds = 0.0;
};

// `turnCount` turns in `folder`, alternating between the voices (both voices), or all spoken by
// the low voice. Throws std::runtime_error when espeak-ng or sox fails.
[[nodiscard]] TwoVoiceRecording writeTwoVoiceRecording(const std::filesystem::path& folder, int turnCount,
                                                       bool bothVoices = true);

} // namespace corvandeli::testing
