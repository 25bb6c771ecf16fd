#include "app/session/SpeakerRenamePlan.hpp"

#include "platform/text/Normalization.hpp"

#include <QString>

#include <algorithm>
#include <cstddef>

namespace sorabeni {

namespace {

// Replaces every occurrence of `from` in `line`; returns whether it held one.
bool replaceIn(QString& line, const QString& from, const QString& to) {
    if (!line.contains(from)) return false;
    line.replace(from, to);
    return true;
}

// The live line that a timed line of the open session's file shows. The file holds the
// session's lines in order, so the n-th timed line with a label and text is the n-th live line
// showing that label and text.
const TranscriptLine* liveLineFor(const std::vector<TranscriptDisplayLine>& shownLines, size_t shownIndex,
                                  const std::string& label, const std::vector<TranscriptLine>& lines) {
    const TranscriptDisplayLine& shown = shownLines[shownIndex];
    const auto same = [&](const TranscriptDisplayLine& other) {
        return other.speakerLabel == shown.speakerLabel && other.text == shown.text;
    };
    auto ordinal =
        std::count_if(shownLines.begin(), shownLines.begin() + static_cast<std::ptrdiff_t>(shownIndex), same);
    for (const TranscriptLine& line : lines) {
        if (shownLabel(line) != label ||
            QString::fromStdString(line.text).trimmed().toStdString() != shown.text) {
            continue;
        }
        if (ordinal-- == 0) return &line;
    }
    return nullptr;
}

// Whether a line shows `label` and `text`, compared as the transcript document compares them.
bool showsLabelAndText(const std::optional<std::string>& lineLabel, std::string_view lineText,
                       std::string_view label, std::string_view text) {
    return lineLabel && platform::text::canonicallyEqual(*lineLabel, label) &&
           platform::text::canonicallyEqual(lineText, text);
}

} // namespace

std::optional<SpeakerRenamePlan> planSpeakerRename(const SpeakerRenameRequest& request,
                                                   const std::vector<TranscriptDisplayLine>& shownLines,
                                                   const QStringList& plainLines, bool isOpenSession,
                                                   const std::vector<TranscriptLine>& sessionLines) {
    const std::string& currentLabel = request.currentLabel;
    const std::string& name = request.newName;
    // The file refuses a label its line format cannot hold; the screen must not show it either.
    if (!isWritableLabel(name)) return std::nullopt;

    SpeakerRenamePlan plan;
    plan.shownLines = shownLines;
    plan.plainLines = plainLines;
    const QString oldLabel = QString::fromStdString(currentLabel);
    const QString newLabel = QString::fromStdString(name);

    if (request.scope.kind() == RenameScope::Kind::allWithSameLabel) {
        for (auto& line : plan.shownLines) {
            if (line.speakerLabel == currentLabel) line.speakerLabel = name;
        }
        const QString from = u'(' + oldLabel + u')';
        const QString to = u'(' + newLabel + u')';
        for (QString& line : plan.plainLines) replaceIn(line, from, to);
        if (isOpenSession) {
            plan.write = SpeakerRenamePlan::Write::openSession;
            plan.sessionScope = RenameScope::allWithSameLabel();
        } else {
            plan.write = SpeakerRenamePlan::Write::fileAllLines;
            plan.rewrite = [currentLabel, name](TranscriptDocument& document) {
                return document.renameAll(currentLabel, name) > 0;
            };
        }
        return plan;
    }

    const auto line = std::find_if(plan.shownLines.begin(), plan.shownLines.end(),
                                   [&](const auto& l) { return l.id == request.scope.lineId(); });
    if (line == plan.shownLines.end() || line->speakerLabel != currentLabel) return std::nullopt;
    const std::string text = line->text;
    const auto same = [&](const TranscriptDisplayLine& other) {
        return showsLabelAndText(other.speakerLabel, other.text, currentLabel, text);
    };
    // Which of the shown lines with the same label and text the clicked one is ("はい" is
    // common), and how many there are.
    const std::ptrdiff_t ordinal = std::count_if(plan.shownLines.begin(), line, same);
    const std::ptrdiff_t shownCount = std::count_if(plan.shownLines.begin(), plan.shownLines.end(), same);
    const TranscriptLine* liveLine =
        isOpenSession ? liveLineFor(shownLines, static_cast<size_t>(line - plan.shownLines.begin()),
                                    currentLabel, sessionLines)
                      : nullptr;
    line->speakerLabel = name;

    const QString from = u'(' + oldLabel + QStringLiteral(") ") + QString::fromStdString(text);
    const QString to = u'(' + newLabel + QStringLiteral(") ") + QString::fromStdString(text);
    for (QString& plain : plan.plainLines) {
        if (replaceIn(plain, from, to)) break;
    }

    if (liveLine != nullptr) {
        plan.write = SpeakerRenamePlan::Write::openSession;
        plan.sessionScope = RenameScope::singleLine(liveLine->id);
    } else {
        // The file alone (also for an earlier line of a resumed open file): unless the file and
        // the list do not hold the same number of identical lines, when the first is taken.
        plan.write = SpeakerRenamePlan::Write::fileLine;
        plan.rewrite = [currentLabel, name, text, ordinal, shownCount](TranscriptDocument& document) {
            if (document.countMatches(currentLabel, text) != shownCount) {
                return document.renameFirstMatch(currentLabel, text, name);
            }
            return document.renameMatch(currentLabel, text, name, ordinal);
        };
    }
    return plan;
}

} // namespace sorabeni
