#pragma once

// What the window's status line says: one text per condition, each kept until it clears, so a
// later message never hides an earlier one that still holds (a "lines saved" never hides a
// "recording failed"). Each condition is either a failure or information (`statusKind`), so the
// window can show failures apart.
//
//   SessionStatus status;
//   status.set(StatusCondition::recordingWrite, "recording failed");
//   status.set(StatusCondition::session, "paused");
//   status.text();                              // "recording failed · paused"
//   status.text(StatusKind::failure);           // "recording failed"
//   status.set(StatusCondition::session, {});   // clears it

#include <QString>

#include <array>
#include <cstddef>
#include <optional>

namespace sorabeni {

// In the order the line shows them: what went wrong first, the session's own state last.
enum class StatusCondition {
    microphone,      // the microphone went away mid-meeting; taken again once one is there
    systemAudio,     // the output whose audio is recorded went away; taken again once one is there
    recordingWrite,  // a recording block could not be written (kept for a later write)
    recordingLost,   // the finished recording lacks audio the disk refused
    transcriptWrite, // lines wait to be written
    renameWrite,     // a rename waits to be written into its transcript
    capture,         // the capture could not start, or ended without a stop
    modelChoice,     // the chosen model could not be loaded; another one is in use, or none
    launch,          // the editor or file manager asked for could not open the file
    transcriptSaved, // the lines that waited were saved
    recognition,     // recognition falls behind, or finishes the chunks left at the end
    untranscribed,   // audio that an earlier quit or kill left untranscribed is transcribed
    modelInUse,      // another model took the place of the one in use (for a few seconds)
    model,           // the model loads
    session,         // the session's state: starting, paused, stopped
};

enum class StatusKind { information, failure };

// Whether `condition` says that something failed. Every condition is one or the other, whatever
// its text; a new condition must be classified here.
[[nodiscard]] constexpr StatusKind statusKind(StatusCondition condition) {
    switch (condition) {
    case StatusCondition::microphone:
    case StatusCondition::systemAudio:
    case StatusCondition::recordingWrite:
    case StatusCondition::recordingLost:
    case StatusCondition::transcriptWrite:
    case StatusCondition::renameWrite:
    case StatusCondition::capture:
    case StatusCondition::modelChoice:
    case StatusCondition::launch:
        return StatusKind::failure;
    case StatusCondition::transcriptSaved:
    case StatusCondition::recognition:
    case StatusCondition::untranscribed:
    case StatusCondition::modelInUse:
    case StatusCondition::model:
    case StatusCondition::session:
        return StatusKind::information;
    }
    return StatusKind::failure;
}

// Whether the user may close `condition`: news of something that happened, which nothing else
// may clear soon; a condition that still holds (a write that fails, a source that is gone) is
// never closed by hand.
[[nodiscard]] constexpr bool statusClosable(StatusCondition condition) {
    return condition == StatusCondition::modelChoice || condition == StatusCondition::launch;
}

class SessionStatus {
public:
    // Sets the text of `condition`; an empty text clears it.
    void set(StatusCondition condition, const QString& text);
    [[nodiscard]] QString get(StatusCondition condition) const;
    // The texts that hold, in the order of StatusCondition, joined with " · "; empty when none.
    [[nodiscard]] QString text() const;
    // The same, of the conditions of one kind only.
    [[nodiscard]] QString text(StatusKind kind) const;
    // Whether a condition the user may close (statusClosable) holds.
    [[nodiscard]] bool holdsClosable() const;
    // Clears the conditions the user may close.
    void clearClosable();

private:
    [[nodiscard]] QString joined(std::optional<StatusKind> kind) const;

    static constexpr std::size_t kCount = static_cast<std::size_t>(StatusCondition::session) + 1;
    std::array<QString, kCount> texts_;
};

} // namespace sorabeni
