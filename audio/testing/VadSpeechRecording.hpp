#pragma once

// A recording made at test time for the voice-activity tests: sentences spoken by espeak-ng,
// trimmed of their own leading and trailing silence by sox and cut to whole 4096-sample chunks,
// between digital silences of known lengths (whole chunks too), joined into one 16 kHz mono WAV
// file. Every sentence starts and ends on the detector's chunk grid, so where the speech is is
// known to the sample.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace corvandeli::testing {

struct SpeechSpan {
    int64_t startSample = 0;
    int64_t endSample = 0; // exclusive
};

struct VadSpeechRecording {
    std::filesystem::path file;
    std::vector<SpeechSpan> speech; // in order
    int64_t totalSamples = 0;
};

// `sentenceCount` sentences (at most 4) in `folder`, with silences of 3 chunks before the first,
// 5 to 8 chunks between them and 6 after the last. Throws std::runtime_error when espeak-ng or
// sox fails.
[[nodiscard]] VadSpeechRecording writeVadSpeechRecording(const std::filesystem::path& folder,
                                                         int sentenceCount);

} // namespace corvandeli::testing
