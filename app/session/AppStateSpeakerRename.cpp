#include "app/session/AppState.hpp"

#include <QString>

#include <algorithm>

namespace sorabeni {

namespace {

// A saved line is "[HH:mm:ss] (<label>) <text>" on one line: a ")" or a line break in a label
// would end the label early or split the line, and the file could no longer be read back.
bool breaksLineFormat(const QString& name) {
    for (const QChar c : name) {
        switch (c.unicode()) {
        case u')':
        case u'\n':
        case u'\r':
        case u'\v':
        case u'\f':
        case u'\u0085':
        case u'\u2028':
        case u'\u2029':
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace

void AppState::renameSpeaker(const std::string& currentLabel, const std::string& newName,
                             const RenameScope& scope) {
    // Unicode white space, so an ideographic space typed around a Japanese name goes too.
    const QString trimmed = QString::fromStdString(newName).trimmed();
    const std::string name = trimmed.toStdString();
    if (name.empty() || name == currentLabel || breaksLineFormat(trimmed)) return;

    std::vector<TranscriptLine> lines = transcriptLines_;
    std::vector<RenamedLine> changed;
    switch (scope.kind()) {
    case RenameScope::Kind::singleLine: {
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const TranscriptLine& l) { return l.id == scope.lineId(); });
        if (line == lines.end() || shownLabel(*line) != currentLabel) return;
        line->speakerLabel = name;
        changed.push_back({line->timestamp, line->text});
        break;
    }
    case RenameScope::Kind::allWithSameLabel:
        for (TranscriptLine& line : lines) {
            if (shownLabel(line) != currentLabel) continue;
            line.speakerLabel = name;
            changed.push_back({line.timestamp, line.text});
        }
        break;
    }
    if (changed.empty()) return;
    setTranscriptLines(std::move(lines));

    if (scope.kind() == RenameScope::Kind::allWithSameLabel) {
        speakerDiarizationService().renameLabel(currentLabel, name);
    }

    auto filePath = transcriptWriter().filePath();
    if (!filePath) filePath = finishedTranscriptPath_;
    if (!filePath) return;
    // Queued on the file's write queue here, in the order of the renames and ahead of the
    // rewrites that follow (the next rename, the offline relabelling), which would otherwise undo
    // it or leave it nothing to match.
    services_.rewriteTranscriptAfterRename({*filePath, currentLabel, name, std::move(changed)});
}

} // namespace sorabeni
