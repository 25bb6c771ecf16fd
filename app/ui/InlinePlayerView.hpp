#pragma once

// The rules of the saved-session player: the transport bar's time texts and slider range, and
// the transcript list below it, whose active line follows playback and whose lines seek to
// where they start.

#include "app/transcripts/TranscriptDisplayLines.hpp"
#include "platform/system/Uuid.hpp"

#include <QString>

#include <optional>
#include <span>

namespace sorabeni {

// "MM:SS" of whole seconds, truncated toward zero; minutes are not wrapped into hours (3725
// gives "62:05"). Negative, infinite and NaN values give "00:00"; huge values are clamped
// before the integer conversion.
[[nodiscard]] QString formatMinutesSeconds(double seconds);

// The upper end of the seek slider: the duration, or 0.01 when it is 0.01 or less (or NaN), so
// the range is never empty.
[[nodiscard]] double seekSliderUpperBound(double duration);

// Where a line starts: 5 seconds before its offset, never before 0 (0 for NaN). A click on the
// line seeks here and the time beside it shows it.
[[nodiscard]] double lineStartTime(const TranscriptDisplayLine& line);

// The line being heard at `currentTime`: scanning from the last line back, the first whose start
// (offset less 5 s, not clamped) is not after `currentTime`. The list need not be sorted; among
// equal offsets the later line wins. Absent when no line qualifies.
[[nodiscard]] std::optional<platform::system::Uuid> activeLineID(std::span<const TranscriptDisplayLine> lines,
                                                                 double currentTime);

// The label shown beside a saved line: its label as stored when not empty, else "—".
[[nodiscard]] QString displayLabel(const TranscriptDisplayLine& line);

// Whether a click on the line's speaker opens the rename popover: only with a rename handler,
// and never for a line shown as "—".
[[nodiscard]] bool canRename(const TranscriptDisplayLine& line, bool hasRenameHandler);

} // namespace sorabeni
