#pragma once

// The steps of recovering a recording's untranscribed stretches that read and change only what
// they are given: which seconds of a track nothing holds, where a line cut by a kill inside its
// write begins, how a filling a kill cut short is settled, and where the lines transcribed from
// the recording (and the lines naming what is left) go among a transcript's lines.
//
// Lines take their places by time, whichever start puts them in and in however many pieces: a
// filled line starts where its stretch's naming line stood (else where its track allows it
// first), goes no further up than the lines of its track that are not later and no further down
// than those that are, and moves from there only as far as the neighbouring lines' times require,
// to right before the first later line or right after the last one not later. The lines already
// in the file keep their text and their order among themselves; in a file in time order each
// line goes right before the first line that comes later than it, so that a filling cut into
// pieces ends as one filling in one go.
//
//   std::vector<bool> inPlace;
//   fillStretches(document, order, record.stretches, linesPerStretch, inPlace);

#include "app/core/SessionTypes.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "app/transcripts/UntranscribedAudio.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

// What puts a transcript's lines in time order: the second each line's time reads on the
// session's clock; at one second, the lines that end there before the lines naming seconds that
// begin there, and the other side before oneself, as a meeting's chunks arrive. A line's track,
// among whose lines no filled line steps back, is oneself's by the self label and the other side's
// by any other; a naming line has none.
struct LineOrder {
    std::chrono::system_clock::time_point sessionStart{};
    std::string selfLabel;   // the label of the microphone's lines
    std::string namingLabel; // the label of the lines naming untranscribed seconds
    // From the start to the meeting's end, pauses included: a time of day before the start is the
    // next day's only where the meeting reaches that far (see TranscriptClock). Not known: always.
    std::optional<std::chrono::duration<double>> meetingLength = std::nullopt;
};

// The track of a transcript's line: oneself's by the self label, the other side's by any other
// (a relabelling's letters, a typed line's); none for a line naming untranscribed seconds.
[[nodiscard]] std::optional<AudioSource> trackOf(const TranscriptDocument::Line& line,
                                                 const LineOrder& order);

// A line to put into a transcript, and the track it is of.
struct PlacedLine {
    TranscriptDocument::Line line;
    AudioSource source = AudioSource::system;
};

// Puts `lines` among the document's lines by time (see above), each from where its track allows
// it first; those of one time keep their order. A line after the last goes after that line's notes
// and before the file's closing section (TranscriptDocument::trailing). Returns whether it put any
// in.
bool placeLines(TranscriptDocument& document, const LineOrder& order, std::vector<PlacedLine> lines);

// Replaces the naming line of each of `stretches` (matched by time, label and text, one line per
// stretch) with `filled` of the same index (its transcribed lines and the naming lines of its
// parts left), each from the naming line's place (see above); the lines of a stretch whose naming
// line is not there go in as placeLines puts them. Notes below a naming line stay where it stood.
// Tells in `inPlace` which stretches' naming lines it found and removed. Returns whether the
// document changed.
bool fillStretches(TranscriptDocument& document, const LineOrder& order,
                   const std::vector<UntranscribedStretch>& stretches,
                   const std::vector<std::vector<PlacedLine>>& filled, std::vector<bool>& inPlace);

// The parts of [0, `length`) of the track of `source` that neither `held` (the spans its
// transcript holds) nor `named` (the stretches of `source`, or of both tracks) covers.
[[nodiscard]] std::vector<TrackSpan> uncovered(double length, std::vector<TrackSpan> held,
                                               const std::vector<UntranscribedStretch>& named,
                                               AudioSource source);

// A kill inside the write of a line leaves the transcript between the sizes its record gives for
// that write, and ending inside the line: the size of `text` without that part of a line, so that
// the line transcribed again for its seconds does not stand beside half of it. The size of `text`
// when it holds no such part, or when the part began before the write (not its alone).
[[nodiscard]] int64_t withoutCutLine(std::string_view text, const TranscribedAudio& record);

// Settles a filling that a kill cut short between the transcript's rewrite (whose result
// `document` is, perhaps edited since) and its record: a stretch whose fill landed (fillLanded,
// the tracks told apart by `order`'s labels) gives way to the parts that fill named again; one
// whose fill did not land is filled again. Returns whether it changed anything.
bool settleCutFilling(UntranscribedAudio& audio, const TranscriptDocument& document, const LineOrder& order);

} // namespace sorabeni
