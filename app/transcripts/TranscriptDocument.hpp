#pragma once

// The parsed form of a saved transcript: front matter, the text before the transcript lines,
// the lines, and everything after them. Every whole-file rewrite (renames, live label repair,
// summary, offline relabelling) goes through it. Parsing never fails and keeps every line: what
// is not a transcript line stays in the prelude or the trailing text and is written back as it
// was.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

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
        bool operator==(const FrontmatterEntry& other) const;
    };

    struct Line {
        std::string timestamp; // "HH:mm:ss" as written
        std::string label;     // trimmed of spaces and tabs
        std::string text;
        // Canonically equivalent texts are equal.
        bool operator==(const Line& other) const;
    };

    std::vector<FrontmatterEntry> frontmatter;
    std::string prelude;
    std::vector<Line> lines;
    std::string trailing;

    bool operator==(const TranscriptDocument& other) const;

    // Any text parses. A first line "---" without a closing "---" line is no front matter: the
    // whole text stays in the prelude (or lines and trailing), so a rewrite loses nothing.
    [[nodiscard]] static TranscriptDocument parse(std::string_view text);

    // The file's text. The "summary" value is always written quoted; any other value is quoted
    // only when it would not read back as itself (quotes at both ends, surrounding blanks) or
    // would break the front matter for other readers (": ", " #", a leading "#").
    [[nodiscard]] std::string serialize() const;

    // Every line labelled `oldLabel` gets `newLabel`; returns the lines changed. Nothing changes
    // (0) for an empty `oldLabel`, equal labels, or a `newLabel` the line format cannot carry
    // (see isWritableLabel).
    int64_t renameAll(std::string_view oldLabel, std::string_view newLabel);
    // The first line labelled `oldLabel` whose text is `lineText` gets `newLabel`; returns whether
    // one did. False for equal labels and for a `newLabel` the line format cannot carry.
    bool renameFirstMatch(std::string_view oldLabel, std::string_view lineText, std::string_view newLabel);
    // Sets the front-matter "summary" to `summary` made one line (line breaks become spaces) and
    // trimmed. False, with no change, for a blank summary or a document without front matter.
    bool setSummary(std::string_view summary);

    // Relabels the automatic system-audio labels ("<prefix>", "<prefix> A", "<prefix> 12") from
    // an offline diarization: each such line takes the label of the speaker with the most
    // overlap in the five seconds before its time. Speakers are lettered in order of first
    // appearance. Returns the lines whose label changed; 0 with fewer than two speakers.
    int64_t applyDiarizationSegments(std::chrono::system_clock::time_point sessionStart,
                                     std::string_view labelPrefix,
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
