// Live speaker labels of the session's system lines, and their repair once the diarizer has
// finalized the speech around them.

#include "app/session/AppState.hpp"

#include "app/session/AppStateSupport.hpp"

#include <utility>

namespace sorabeni {

namespace {

// The chunk's own five seconds and the 2.5 before them.
constexpr double kSpeakerLabelWindowSeconds = 7.5;

} // namespace

std::optional<std::string> AppState::liveSpeakerLabel(std::chrono::system_clock::time_point timestamp,
                                                      const std::optional<std::string>& previousLabel) {
    return speakerDiarizationService().speakerLabel(timestamp, previousLabel, kSpeakerLabelWindowSeconds,
                                                    sessionAudioTimeline_);
}

void AppState::relabelPendingSystemLines() {
    const auto filePath = transcriptWriter().filePath();
    if (!filePath) return;
    const std::string defaultLabel = displayName(AudioSource::system);

    std::optional<std::string> previous;
    std::vector<std::pair<size_t, std::string>> found; // line index, label
    for (size_t i = 0; i < transcriptLines_.size(); ++i) {
        const TranscriptLine& line = transcriptLines_[i];
        if (line.source != AudioSource::system) continue;
        if (line.speakerLabel) {
            previous = line.speakerLabel;
            continue;
        }
        auto label = liveSpeakerLabel(line.timestamp, previous);
        if (!label || *label == defaultLabel) continue;
        found.emplace_back(i, *label);
        previous = std::move(label);
    }
    if (found.empty()) return;

    // The runs keep the lines' order: two lines of one second with one text take their labels in
    // turn.
    std::vector<std::pair<std::string, std::vector<RenamedLine>>> runs; // label, its lines
    for (const auto& [index, label] : found) {
        TranscriptLine& line = transcriptLines_[index];
        line.speakerLabel = label;
        if (runs.empty() || runs.back().first != label) runs.emplace_back(label, std::vector<RenamedLine>{});
        runs.back().second.push_back({line.timestamp, line.text});
    }
    Q_EMIT transcriptLinesChanged();
    rewriteLiveLabelsInFile(*filePath, defaultLabel, std::move(runs));
}

void AppState::rewriteLiveLabelsInFile(const std::filesystem::path& path, const std::string& defaultLabel,
                                       std::vector<std::pair<std::string, std::vector<RenamedLine>>> runs) {
    for (auto& [label, lines] : runs) {
        services_.rewriteTranscriptAfterRename({path, defaultLabel, label, std::move(lines)});
    }
}

} // namespace sorabeni
