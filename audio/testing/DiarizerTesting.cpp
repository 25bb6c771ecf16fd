/*
 * Turns a script of tones and silences into samples, and checks the segments a diarizer reported
 * against the expected ones. The two halves meet in the calling test, which runs a diarizer in
 * between. Segments are first gathered into one sorted list, then compared with the expectations
 * position by position, so the expectations must be listed in the same order.
 */
#include "audio/testing/DiarizerTesting.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

namespace corvandeli::testing {

std::vector<float> toneTurns(const std::vector<ToneTurn>& script, double sampleRate) {
    std::vector<float> samples;
    for (const auto& turn : script) {
        // The count is cut down to whole samples for each turn, and t restarts at 0, so every tone
        // begins at phase zero: 0.25 s at 16000 Hz gives 4000 samples.
        const auto count = static_cast<int64_t>(turn.seconds * sampleRate);
        for (int64_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            samples.push_back(
                turn.hz > 0 ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * turn.hz * t)) : 0.0f);
        }
    }
    return samples;
}

std::vector<DiarizerSegment> finalizedSegments(const DiarizerTimeline& timeline) {
    std::vector<DiarizerSegment> all;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        const auto list = speaker->finalizedSegments();
        all.insert(all.end(), list.begin(), list.end());
    }
    // The loop collects segments speaker by speaker; without the sort, alternating turns would not
    // line up with the script.
    std::sort(all.begin(), all.end());
    return all;
}

std::string segmentMismatch(const std::vector<DiarizerSegment>& segments,
                            const std::vector<ExpectedSegment>& expected, float toleranceSeconds) {
    // Comparing the sizes first keeps expected[i] in range in the loop.
    bool matches = segments.size() == expected.size();
    for (size_t i = 0; matches && i < segments.size(); ++i) {
        matches = segments[i].speakerIndex == expected[i].slot &&
                  std::abs(segments[i].startTime() - expected[i].startSeconds) <= toleranceSeconds &&
                  std::abs(segments[i].endTime() - expected[i].endSeconds) <= toleranceSeconds;
    }
    if (matches) return {};
    std::ostringstream text;
    text << "segments found:";
    for (const auto& s : segments)
        text << " [slot " << s.speakerIndex << " " << s.startTime() << "-" << s.endTime() << "]";
    return text.str();
}

} // namespace corvandeli::testing
