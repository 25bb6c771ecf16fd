#pragma once

// What the window's status line says: one text per condition, each kept until it clears, so a
// later message never hides an earlier one that still holds (a "lines saved" never hides a
// "recording failed").
//
//   SessionStatus status;
//   status.set(StatusCondition::recordingWrite, "recording failed");
//   status.set(StatusCondition::session, "paused");
//   status.text();                              // "recording failed · paused"
//   status.set(StatusCondition::session, {});   // clears it

#include <QString>

#include <array>
#include <cstddef>

namespace sorabeni {

// In the order the line shows them: what went wrong first, the session's own state last.
enum class StatusCondition {
    microphone,      // the microphone went away mid-meeting; taken again once one is there
    systemAudio,     // the output whose audio is recorded went away; taken again once one is there
    recordingWrite,  // a recording block could not be written (kept for a later write)
    transcriptWrite, // lines wait to be written, or were saved after waiting
    renameWrite,     // a rename waits to be written into its transcript
    recognition,     // recognition falls behind, or finishes the chunks left at the end
    model,           // the model loads
    session,         // the session's state: starting, paused, stopped, a capture failure
};

class SessionStatus {
public:
    // Sets the text of `condition`; an empty text clears it.
    void set(StatusCondition condition, const QString& text);
    [[nodiscard]] QString get(StatusCondition condition) const;
    // The texts that hold, in the order of StatusCondition, joined with " · "; empty when none.
    [[nodiscard]] QString text() const;

private:
    static constexpr std::size_t kCount = static_cast<std::size_t>(StatusCondition::session) + 1;
    std::array<QString, kCount> texts_;
};

} // namespace sorabeni
