#pragma once

// Where a rename of a speaker in a previewed saved transcript goes, decided in one place. The
// lines on screen change at once; the file changes through the open session when it is the
// session's file and the renamed line is one of its live lines (or every line of the speaker is
// renamed), and otherwise through a rewrite on the file's write queue.
//
//   const auto plan = planSpeakerRename({"相手 A", "佐藤", scope}, shown, plain, isOpen, live);
//   if (plan) { show plan->shownLines and plan->plainLines; hand the write to its target }

#include "app/core/SessionTypes.hpp"
#include "app/transcripts/TranscriptDisplayLines.hpp"
#include "app/transcripts/TranscriptDocument.hpp"

#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorabeni {

struct SpeakerRenameRequest {
    std::string currentLabel;
    // As the rename form confirmed it: trimmed, not the current label.
    std::string newName;
    // A single line names one of the shown timed lines by its id.
    RenameScope scope;
};

struct SpeakerRenamePlan {
    enum class Write {
        // AppState::renameSpeaker with `sessionScope`: the live lines, the diarizer's labels and
        // the session's file.
        openSession,
        // One line of the file: TranscriptFileQueues::rewriteAsync with `rewrite`.
        fileLine,
        // Every line of the speaker: TranscriptFileQueues::rewriteWithHeldLinesAsync with
        // `rewrite`, so lines of an ended session still waiting for the disk change too (they
        // would go out later under the old name).
        fileAllLines,
    };

    Write write = Write::fileAllLines;
    std::optional<RenameScope> sessionScope;
    // The file's change for the two file writes; returns whether a line changed.
    std::function<bool(TranscriptDocument&)> rewrite;
    // The timed lines and the plain lines of the preview after the rename.
    std::vector<TranscriptDisplayLine> shownLines;
    QStringList plainLines;
};

// The rename of `request` in a preview showing `shownLines` (timed) and `plainLines` (the file's
// text, "[HH:mm:ss] (label) text" among them). `isOpenSession` says the file is the open
// session's, whose live lines are `sessionLines`. A single shown line is the n-th of the shown
// lines with its label and text, so it is the n-th such live line, and the n-th such line of the
// file when the file holds as many of them as are shown (the first otherwise). Nullopt, and
// nothing to do, for a name a line cannot carry (isWritableLabel) or a single line that is not
// shown, or not with `currentLabel`.
[[nodiscard]] std::optional<SpeakerRenamePlan>
planSpeakerRename(const SpeakerRenameRequest& request, const std::vector<TranscriptDisplayLine>& shownLines,
                  const QStringList& plainLines, bool isOpenSession,
                  const std::vector<TranscriptLine>& sessionLines);

} // namespace sorabeni
