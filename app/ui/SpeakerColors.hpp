#pragma once

// The colour of every speaker label of the main window. A meeting's speakers take the palette's
// colours in the order they first appear, so the first eight speakers never share one and a
// speaker keeps the same colour from one start of the program to the next; the user's own voice
// is blue. One rule for lines of the live session, one for lines of a saved transcript.
//
//   SpeakerOrder order;
//   const std::vector<std::optional<std::string>> keys = {"相手 A", std::nullopt, "相手 B"};
//   order.update({}, keys);
//   speakerPaletteColor(*order.placeOf("相手 B")); // purple: the second speaker's colour

#include "app/core/SessionTypes.hpp"
#include "app/transcripts/TranscriptDisplayLines.hpp"

#include <QColor>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

// orange, teal, purple, pink, blue, green, brown, indigo.
[[nodiscard]] const std::array<QColor, 8>& speakerPalette();

// The colour of the speaker who appeared `place`-th (from 0). The first eight places get eight
// different colours; teal, purple, pink, green, brown and indigo come first, because orange marks
// a line still waiting for its speaker and blue the user's own voice. The ninth speaker gets the
// first speaker's colour again.
[[nodiscard]] QColor speakerPaletteColor(std::size_t place);

// The label under which a line takes a place in the order: its label trimmed of Unicode spaces and
// tabs; nullopt for a line without a label, with a blank one, or of the own voice.
[[nodiscard]] std::optional<std::string> speakerOrderKey(const std::optional<std::string>& label);

// The speakers of one list of lines (a meeting's live lines, a saved transcript's), by
// `speakerOrderKey`, in the order they first appeared. A speaker keeps their place while the
// list lives.
class SpeakerOrder {
public:
    // The lines' keys, in list order, before and after a change (`before` empty when the lines are
    // new). A key not seen yet takes the next place. A key that replaced another on every line
    // that carried it, where no line carries the other any more (a rename of the speaker), takes
    // over the other's place, so the renamed speaker keeps their colour.
    void update(std::span<const std::optional<std::string>> before,
                std::span<const std::optional<std::string>> after);
    // From 0; nullopt for a key the list never had.
    [[nodiscard]] std::optional<std::size_t> placeOf(std::string_view key) const;
    [[nodiscard]] std::size_t size() const { return keys_.size(); }
    void clear() { keys_.clear(); }

private:
    std::vector<std::string> keys_;
};

// The dot of a live line: blue for a label (trimmed of Unicode spaces and tabs) of the own voice,
// the colour of the trimmed label's place in `order` (of the next place when it has none yet);
// without a label (or a blank one) orange for
// the system side and blue for the microphone.
[[nodiscard]] QColor speakerColorForLiveLine(const std::optional<std::string>& label, AudioSource source,
                                             const SpeakerOrder& order);

// The label of a saved line: gray without a label (or a blank one), blue for the own voice,
// otherwise the colour of its place in `order` (of the next place when it has none yet).
[[nodiscard]] QColor speakerColorForDisplayLine(const TranscriptDisplayLine& line, const SpeakerOrder& order);

} // namespace sorabeni
