#pragma once

// The parsed form of a saved transcript: front matter, the text before the transcript lines,
// the lines (each with the notes below it), and the file's closing section. Every whole-file
// rewrite (renames, live label repair, summary, offline relabelling) goes through it. Parsing
// never fails and keeps every byte: what a rewrite does not change (front-matter lines of any
// form, notes a user put between lines, CR LF line ends, a missing final line feed) is written
// back exactly as it was read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

class TranscriptClock;

// One speaker turn of an offline diarization of the system track; seconds from the session
// start.
struct DiarizationSegment {
    std::string speakerId;
    double start = 0;
    double end = 0;
    bool operator==(const DiarizationSegment&) const = default;
};

struct TranscriptDocument {
    struct FrontmatterEntry {
        std::string key;
        std::string value; // unquoted
        // The line as read, with its line break; empty for an entry a change added. It is written
        // back as read while key and value are what it reads as; a line that is no "key: value"
        // (a list item, a comment) reads as an empty key and value, and so always stays as read.
        std::string original{};
        // Key and value only.
        bool operator==(const FrontmatterEntry& other) const;
    };

    struct Line {
        std::string timestamp; // "HH:mm:ss" as written
        std::string label;     // trimmed of spaces and tabs
        std::string text;
        // The line as read, with its line break; written back as read while timestamp, label and
        // text are what it reads as. Empty for a line a change added.
        std::string original{};
        // What stood between this line and the next transcript line (notes a user inserted), as
        // read, with line breaks. After the last line: what stands before `trailing`.
        std::string following{};
        // Canonically equivalent texts are equal; `original` and `following` do not count.
        bool operator==(const Line& other) const;
    };

    std::vector<FrontmatterEntry> frontmatter;
    // The "---" lines around the front matter as read (with their line breaks); empty without
    // front matter. A document with entries but no fences gets "---" lines.
    std::string frontmatterOpening;
    std::string frontmatterClosing;
    std::string prelude; // as read, with its line breaks
    std::vector<Line> lines;
    // The file's closing section, as read: from the first "---" line or "## Context Notes" heading
    // below the last line (the context notes a meeting's end appends), with the blank lines right
    // before it, to the end; without one, the blank lines that end the file. Lines put in after
    // the last one go before it; a heading a user wrote below the last line is a note of that line.
    std::string trailing;
    // The line break of lines a change writes: the file's first ("\r\n" or "\n").
    std::string lineBreak = "\n";

    bool operator==(const TranscriptDocument& other) const;

    // Any text parses. Lines end at a line feed, with or without a carriage return before it. The
    // front matter opens with a first line "---" (after a byte order mark, if any) and closes with
    // the next "---" line; blanks after either count for nothing. A first line "---" without a
    // closing "---" line is no front matter: the whole text stays in the prelude (or lines and
    // trailing), so a rewrite loses nothing. Every transcript line after the prelude is a line,
    // also one below a note a user inserted.
    [[nodiscard]] static TranscriptDocument parse(std::string_view text);

    // The file's text: what was read, with the changed entries and lines in their new form. The
    // "summary" value is always written quoted; any other changed value is quoted only when it
    // would not read back as itself (quotes at both ends, surrounding blanks) or would break the
    // front matter for other readers (": ", " #", a leading "#").
    [[nodiscard]] std::string serialize() const;

    // Every line labelled `oldLabel` gets `newLabel`; returns the lines changed. Nothing changes
    // (0) for an empty `oldLabel`, equal labels, or a `newLabel` the line format cannot carry
    // (see isWritableLabel).
    int64_t renameAll(std::string_view oldLabel, std::string_view newLabel);
    // The lines labelled `oldLabel` whose text is `lineText`; blanks around a text do not count.
    [[nodiscard]] int64_t countMatches(std::string_view oldLabel, std::string_view lineText) const;
    // The first of the lines labelled `oldLabel` whose text is `lineText` gets `newLabel`;
    // returns whether one did. False for equal labels and for a `newLabel` the line format cannot
    // carry.
    bool renameFirstMatch(std::string_view oldLabel, std::string_view lineText, std::string_view newLabel);
    // renameFirstMatch for the `ordinal`-th (from 0) of those lines, where several are identical.
    bool renameMatch(std::string_view oldLabel, std::string_view lineText, std::string_view newLabel,
                     int64_t ordinal);
    // Sets the front-matter "summary" to `summary` made one line (line breaks become spaces) and
    // trimmed, in place of the old value with its indented continuation lines. False, with no change, for a
    // blank summary or a document without front matter.
    bool setSummary(std::string_view summary);

    // Relabels the automatic system-audio labels ("<prefix>", "<prefix> A", "<prefix> 12") from
    // an offline diarization: each such line takes the label of the speaker with the most
    // overlap in the five seconds before its time (as `clock`, the recording's, reads it).
    // Speakers are lettered in order of first appearance. Returns the lines whose label changed;
    // 0 with fewer than two speakers.
    int64_t applyDiarizationSegments(const TranscriptClock& clock, std::string_view labelPrefix,
                                     std::span<const DiarizationSegment> segments);
    // Gives each line labelled with the bare `labelPrefix` (no speaker found for it yet) the
    // label of the speaker with the most overlap in the five seconds before its time, or of the
    // speaker whose turn is nearest when none overlaps; one speaker is enough. A line before the
    // start (typed before the meeting began) holds none of the recording and stays. A speaker
    // takes the automatic label ("<prefix> A") whose lines its turns overlap most, each such label
    // going to one speaker; the others take, in order of first appearance, the letters no line
    // carries. Other labels stay. Returns the lines labelled; 0 without segments or with a blank
    // prefix.
    int64_t labelUnlabelledLines(const TranscriptClock& clock, std::string_view labelPrefix,
                                 std::span<const DiarizationSegment> segments);
};

// A label that a transcript line can carry and read back: not blank, without ")" and without
// line breaks.
[[nodiscard]] bool isWritableLabel(std::string_view label);

// The front-matter value forms: quoting makes one line, trims spaces and tabs, doubles
// backslashes and escapes double quotes inside a pair of double quotes; unquoting undoes a pair
// of double quotes with its escapes, or drops a pair of single quotes.
[[nodiscard]] std::string quoteFrontmatterValue(std::string_view value);
[[nodiscard]] std::string unquoteFrontmatterValue(std::string_view value);

// Whether `line` (one line, without its line feed) is a transcript line: "[HH:mm:ss]", blanks,
// "(label)", blanks, text. On success fills `out`.
[[nodiscard]] bool parseTranscriptLine(std::string_view line, TranscriptDocument::Line& out);

} // namespace sorabeni
