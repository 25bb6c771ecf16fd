#pragma once

// The colour of every speaker label of the main window: a palette of eight named colours chosen
// by a hash of the label (seeded once per process, so a label keeps its colour within a run),
// blue for the user's own voice, and the rules for lines of the live session and of saved
// transcripts.

#include "app/core/SessionTypes.hpp"
#include "app/transcripts/TranscriptDisplayLines.hpp"

#include <QColor>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sorabeni {

// orange, teal, purple, pink, blue, green, brown, indigo.
[[nodiscard]] const std::array<QColor, 8>& speakerPalette();

// Entry 0 for the empty label; otherwise the entry of |hash(label)| modulo 8.
[[nodiscard]] QColor speakerPaletteColor(std::string_view label);

// The dot of a live line: blue for a label (trimmed of Unicode spaces and tabs) of the own
// voice, the palette colour of the trimmed label; without a label (or a blank one) orange for the
// system side and blue for the microphone.
[[nodiscard]] QColor speakerColorForLiveLine(const std::optional<std::string>& label, AudioSource source);

// The label of a saved line: gray without a label (or a blank one), blue for the own voice,
// otherwise the palette colour of the label as stored.
[[nodiscard]] QColor speakerColorForDisplayLine(const TranscriptDisplayLine& line);

} // namespace sorabeni
