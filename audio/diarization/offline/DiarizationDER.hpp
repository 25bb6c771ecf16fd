#pragma once

// Diarization error rate of a hypothesis against a reference annotation, frame by frame:
// missed speech, false alarm and speaker confusion, with hypothesis speakers mapped one-to-one
// onto reference speakers for the largest total overlap, and an optional collar around every
// reference boundary left unscored.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvandeli {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0.0; // seconds
    double end = 0.0;   // seconds, exclusive
    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0.0;        // (confusion + falseAlarm + miss) / totalRefSpeech, 0 without reference speech
    double confusion = 0.0;  // seconds
    double falseAlarm = 0.0; // seconds
    double miss = 0.0;       // seconds
    double totalRefSpeech = 0.0;                // seconds, once per active reference speaker
    std::map<std::string, std::string> mapping; // hypothesis label to reference label
};

class DiarizationDER {
public:
    DiarizationDER() = delete;

    // Throws OfflineDiarizationError (invalidConfiguration) when frameStep is not above 0, collar is negative
    // or NaN, or a time is infinite or so large that its frame number or the frame tables do not fit.
    [[nodiscard]] static DERResult compute(const std::vector<DERSpeakerSegment>& reference,
                                           const std::vector<DERSpeakerSegment>& hypothesis, double frameStep,
                                           double collar);
};

} // namespace corvandeli

template <>
struct std::hash<corvandeli::DERSpeakerSegment> {
    std::size_t operator()(const corvandeli::DERSpeakerSegment& segment) const noexcept;
};
