/*
 * Pins down how transcript text is split into front matter, prelude, transcript lines and trailing
 * text, and how edits are written back. The usual path is to parse a literal, compare serialize()
 * with the same bytes, change the document through renameAll, renameFirstMatch, renameMatch or
 * setSummary, and compare the whole output once more. Comparing whole texts rather than fields
 * makes a stray change elsewhere in the file fail too. The case tables name the running case with
 * SCOPED_TRACE, and the tests build their own documents, so they do not depend on the order they
 * run in.
 */
#include "app/transcripts/TranscriptDocument.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorabeni {
namespace {

// A file as the writer leaves it: header, two lines, context notes.
constexpr std::string_view kWriterFile = "---\n"
                                         "date: 2025-03-01\n"
                                         "type: meeting-transcript\n"
                                         "---\n"
                                         "\n"
                                         "# Meeting Transcript\n"
                                         "\n"
                                         "[14:05:07] (相手 A) では始めましょう\n"
                                         "[14:05:11] (自分) はい\n"
                                         "\n"
                                         "---\n"
                                         "\n"
                                         "## Context Notes\n"
                                         "\n"
                                         "### 14:10:00 〜 14:15:30\n"
                                         "予算の話\n"
                                         "\n";

TEST(TranscriptDocument, ParsesTheWriterLayout) {
    const auto document = TranscriptDocument::parse(kWriterFile);
    // An expected entry gives just key and value; the source text that an entry also keeps in
    // `original` does not count when entries are compared.
    const std::vector<TranscriptDocument::FrontmatterEntry> frontmatter = {{"date", "2025-03-01"},
                                                                           {"type", "meeting-transcript"}};
    EXPECT_EQ(document.frontmatter, frontmatter);
    // The prelude starts right after the closing fence and ends at the first transcript line, so
    // the blank lines on both sides of the heading belong to it.
    EXPECT_EQ(document.prelude, "\n# Meeting Transcript\n\n");
    const std::vector<TranscriptDocument::Line> lines = {{"14:05:07", "相手 A", "では始めましょう"},
                                                         {"14:05:11", "自分", "はい"}};
    EXPECT_EQ(document.lines, lines);
    // The closing part starts at the blank line above the fence, not at the fence itself. The
    // times in its "###" heading stand without brackets and so do not make a transcript line.
    EXPECT_EQ(document.trailing, "\n---\n\n## Context Notes\n\n### 14:10:00 〜 14:15:30\n予算の話\n\n");
}

TEST(TranscriptDocument, RewriteKeepsTheWriterLayout) {
    auto document = TranscriptDocument::parse(kWriterFile);
    EXPECT_EQ(document.serialize(), kWriterFile);
    // The count is of changed lines: one line carries 自分, and the 相手 A line is left out of it.
    EXPECT_EQ(document.renameAll("自分", "佐藤"), 1);
    std::string expected(kWriterFile);
    // The expectation is the input with a single replacement, so a change to the front matter, the
    // spacing or the context notes would fail the comparison below.
    expected.replace(expected.find("(自分)"), std::string_view("(自分)").size(), "(佐藤)");
    EXPECT_EQ(document.serialize(), expected);
}

// The label loses the blanks and tabs around it, while the text loses only those before it: "(  相手
// B \t)\t  spaced text " gives "相手 B" and "spaced text " with its last blank. The first closing
// parenthesis ends the label, so "(A) (B) nested" has the text "(B) nested". A blank is required
// on both sides of the parentheses, the hour needs two digits, and a line with invalid UTF-8 is
// not a transcript line.
TEST(TranscriptDocument, RecognisesTranscriptLines) {
    const struct {
        const char* line;
        bool isLine;
        const char* label;
        const char* text;
    } cases[] = {
        {"[10:00:00] (A) text", true, "A", "text"},
        {"[10:00:00]   (  相手 B \t)\t  spaced text ", true, "相手 B", "spaced text "},
        {"[10:00:00] (A) ", true, "A", ""},
        {"[10:00:00] (A) (B) nested", true, "A", "(B) nested"},
        {"[10:00:00](A) text", false, "", ""},
        {"[10:00:00] (A)text", false, "", ""},
        {"[10:00:00] () text", false, "", ""},
        {"[10:00:00] text without label", false, "", ""},
        {"[1:00:00] (A) short hour", false, "", ""},
        {"# Meeting Transcript", false, "", ""},
        {"", false, "", ""},
        {"[10:00:00] (A) bad \xff\xfe bytes", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TranscriptDocument::Line line;
        // ASSERT ends the test at a wrong verdict, as the label and text compared below mean
        // something only for a line that was accepted.
        ASSERT_EQ(parseTranscriptLine(c.line, line), c.isLine);
        // For a refused line the label and text in the table are mere fillers; what the call
        // leaves in `line` is not checked.
        if (!c.isLine) continue;
        EXPECT_EQ(line.label, c.label);
        EXPECT_EQ(line.text, c.text);
    }
}

// Parsing has no failure result to test here: whatever does not fit the layout has to be carried
// along as text. The cases therefore ask only that the bytes come back, including invalid UTF-8,
// line ends of mixed kinds within one file and a last line without a line feed.
TEST(TranscriptDocument, KeepsEveryLineOfMalformedFiles) {
    // 1 << 20 is 1,048,576 characters, used once as a note below a transcript line and once as the
    // text of such a line.
    const std::string hugeLine(1 << 20, 'x');
    const struct {
        const char* name;
        std::string text;
        std::string serialized; // empty: equal to the text
    } cases[] = {
        {"no front matter", "just notes\n[10:00:00] (A) hi\nafter\n[10:00:01] (B) late\n", ""},
        {"unclosed front matter", "---\ndate: 2025-03-01\nnotes\n[10:00:00] (A) hi\n", ""},
        {"front matter line without colon", "---\ndate: 1\nstray\n---\n[10:00:00] (A) hi\n", ""},
        {"empty front matter", "---\n---\n[10:00:00] (A) hi\n", ""},
        {"invalid UTF-8", "---\ndate: \xff\n---\n\xc3(\n[10:00:00] (A) \xfe\n[10:00:01] (B) ok\n", ""},
        {"huge line", "[10:00:00] (A) hi\n" + hugeLine + "\n", ""},
        {"huge transcript line", "[10:00:00] (A) " + hugeLine + "\n", ""},
        {"carriage returns", "[10:00:00] (A) hi\r\nnext\r\n", ""},
        {"mixed line ends", "---\r\ndate: 1\n---\r\n[10:00:00] (A) hi\nnote\r\n[10:00:01] (A) x\r\r\n", ""},
        {"lone carriage returns", "a\rb\r[10:00:00] (A) hi\r", ""},
        {"no final line feed", "[10:00:00] (A) hi", ""},
        {"spaced line", "[10:00:00]   ( A )  hi\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = TranscriptDocument::parse(c.text);
        EXPECT_EQ(document.serialize(), c.serialized.empty() ? c.text : c.serialized);
    }
}

// A note belongs to the line above it, below the last line too, a note written as a heading
// included; what closes the file (the context notes a meeting's end appends, the blank lines at
// its end) stays apart.
TEST(TranscriptDocument, NotesStayWithTheLineAboveAndTheClosingSectionApart) {
    // The two lines above the varying part are the same for all cases; "note" between them must
    // end up in the first line's `following`, whatever comes below the second.
    const std::string lines = "heading\n[10:00:00] (A) one\nnote\n[10:00:05] (B) two\n";
    const std::string contextNotes = "\n---\n\n## Context Notes\n\n### 10:00:00\n予算の話\n\n";
    // In each case `following` and `trailing` joined give `below` again. The split falls before
    // the blank lines that end the file, before a fence, or before a "## Context Notes" heading
    // together with the blank line above it. Blank lines inside a note stay with it: "> 予算\n\n##
    // メモ\n- 確認\n" is all `following`, while "#タグ\n\n\n" is cut after its first line feed.
    const struct {
        const char* name;
        std::string below; // the text below the last line
        const char* following;
        std::string trailing;
    } cases[] = {
        {"nothing", "", "", ""},
        {"a note", "> 予算は来週決定\n", "> 予算は来週決定\n", ""},
        {"a note without a final line feed", "> 予算", "> 予算", ""},
        {"a note and a blank line", "> 予算\n\n", "> 予算\n", "\n"},
        {"the context notes", contextNotes, "", contextNotes},
        {"a note above the context notes", "> 予算\r\n" + contextNotes, "> 予算\r\n", contextNotes},
        {"a section a user began", "> 予算\n\n## メモ\n- 確認\n", "> 予算\n\n## メモ\n- 確認\n", ""},
        {"a note written as a heading", "### メモ 決定事項\n- 予算\n\n", "### メモ 決定事項\n- 予算\n", "\n"},
        {"a heading note above the context notes", "### メモ\n" + contextNotes, "### メモ\n", contextNotes},
        {"the context notes without their fence", "> 予算\n\n## Context Notes \n予算の話\n", "> 予算\n",
         "\n## Context Notes \n予算の話\n"},
        {"a fence right below", "---\nend\n", "", "---\nend\n"},
        {"no heading", "#タグ\n\n\n", "#タグ\n", "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = TranscriptDocument::parse(lines + c.below);
        EXPECT_EQ(document.prelude, "heading\n");
        // Both elements are indexed below, so the test must stop here if a line was not found.
        ASSERT_EQ(document.lines.size(), 2u);
        EXPECT_EQ(document.lines[0].following, "note\n");
        EXPECT_EQ(document.lines[1].following, c.following);
        EXPECT_EQ(document.trailing, c.trailing);
        EXPECT_EQ(document.serialize(), lines + c.below);
    }
}

// Files as users and other programs leave them: after a rename (and a summary) every transcript
// line is still found, the summary lands, and every byte the change did not touch is as it was.
TEST(TranscriptDocument, UserEditsSurviveRewrites) {
    // A renamed line is written anew in the standard spacing, so "[10:00:00]  ( 相手 A )  one"
    // becomes "[10:00:00] (佐藤) one"; its line end, or the lack of one, is kept. The summary goes
    // last in the front matter and takes the line end used there, CR LF in the second case.
    // Comments and indented list items around it stay as they are.
    const struct {
        const char* name;
        std::string text;
        int64_t renamed;      // lines labelled 相手 A
        std::string expected; // after renaming 相手 A to 佐藤 and setting the summary "S"
    } cases[] = {
        {"note inserted between lines",
         "---\ndate: 1\n---\n[10:00:00] (相手 A) one\n> メモ: 確認する\n\n[10:00:05] (相手 A) two\n", 2,
         "---\ndate: 1\nsummary: \"S\"\n---\n[10:00:00] (佐藤) one\n> メモ: 確認する\n\n[10:00:05] (佐藤) "
         "two\n"},
        {"CRLF line ends",
         "---\r\ndate: 1\r\ntype: meeting-transcript\r\n---\r\n\r\n# Meeting Transcript\r\n\r\n"
         "[10:00:00] (相手 A) one\r\n[10:00:05] (相手 B) two\r\n",
         1,
         "---\r\ndate: 1\r\ntype: meeting-transcript\r\nsummary: \"S\"\r\n---\r\n\r\n# Meeting "
         "Transcript\r\n\r\n"
         "[10:00:00] (佐藤) one\r\n[10:00:05] (相手 B) two\r\n"},
        {"no final line feed", "---\ndate: 1\n---\n[10:00:00] (相手 B) one\n[10:00:05] (相手 A) two", 1,
         "---\ndate: 1\nsummary: \"S\"\n---\n[10:00:00] (相手 B) one\n[10:00:05] (佐藤) two"},
        {"list and comment in the front matter",
         "---\n# written by hand\ndate: 1\ntags:\n  - meeting\n  - budget\ntitle: \"quoted: kept\"\n---\n"
         "[10:00:00]  ( 相手 A )  one\n",
         1,
         "---\n# written by hand\ndate: 1\ntags:\n  - meeting\n  - budget\ntitle: \"quoted: kept\"\nsummary: "
         "\"S\"\n"
         "---\n[10:00:00] (佐藤) one\n"},
        {"front matter of comments only", "---\n# only a comment\n---\n[10:00:00] (相手 A) one\n", 1,
         "---\n# only a comment\nsummary: \"S\"\n---\n[10:00:00] (佐藤) one\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = TranscriptDocument::parse(c.text);
        // Checked before the edits, so that a loss in plain parsing is not mistaken for one caused
        // by the rename or the summary.
        EXPECT_EQ(document.serialize(), c.text);
        EXPECT_EQ(document.renameAll("相手 A", "佐藤"), c.renamed);
        EXPECT_TRUE(document.setSummary("S"));
        EXPECT_EQ(document.serialize(), c.expected);
        // The edited file must be stable as well: reading and writing it once more adds no further
        // change.
        EXPECT_EQ(TranscriptDocument::parse(c.expected).serialize(), c.expected);
    }
}

TEST(TranscriptDocument, FrontmatterValuesRoundTrip) {
    const struct {
        const char* name;
        std::string line;
        std::string value;
        std::string written;
    } cases[] = {
        {"plain", "date: 2025-03-01", "2025-03-01", "date: 2025-03-01"},
        {"double quoted", "title: \"a \\\"b\\\" \\\\ c\"", "a \"b\" \\ c", "title: a \"b\" \\ c"},
        {"single quoted", "title: 'x'", "x", "title: x"},
        {"colon inside", "title: \"a: b\"", "a: b", "title: \"a: b\""},
        {"hash", "title: \"# not a comment\"", "# not a comment", "title: \"# not a comment\""},
        {"quotes at both ends", "title: '\"q\"'", "\"q\"", "title: \"\\\"q\\\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = TranscriptDocument::parse("---\n" + c.line + "\n---\nbody\n");
        ASSERT_EQ(document.frontmatter.size(), 1u);
        EXPECT_EQ(document.frontmatter[0].value, c.value);
        EXPECT_EQ(document.serialize(), "---\n" + c.line + "\n---\nbody\n") << "unchanged: as read";
        // With no source text left, serialize() has to build the line from key and value; before
        // this it returned the line as read, so `written` could not be tested.
        document.frontmatter[0].original.clear(); // as an entry that a change wrote
        const auto written = document.serialize();
        EXPECT_EQ(written, "---\n" + c.written + "\n---\nbody\n");
        // The reread entry has its source text again and the changed one has none, yet the two are
        // equal, because the values are.
        EXPECT_EQ(TranscriptDocument::parse(written), document);
    }
}

// Unlike other values, a summary is quoted even when it is plain. Blanks and line breaks at its
// ends are dropped, a line feed inside becomes a blank, and each quote and backslash gets a
// backslash before it: \"c is written as \\\"c. A lone carriage return is kept, both in the line
// and in the value read back.
TEST(TranscriptDocument, SummarySurvivesEveryRewrite) {
    const struct {
        const char* name;
        const char* summary;
        const char* line;
        const char* value;
    } cases[] = {
        {"two lines with a quoted word", "予算を決めた\n次は \"来週\"",
         "summary: \"予算を決めた 次は \\\"来週\\\"\"", "予算を決めた 次は \"来週\""},
        {"colon and hash", "  Topic: budget #1 \r\n", "summary: \"Topic: budget #1\"", "Topic: budget #1"},
        {"backslashes", "a\\b \\\"c", "summary: \"a\\\\b \\\\\\\"c\"", "a\\b \\\"c"},
        {"quoted whole", "\"all quoted\"", "summary: \"\\\"all quoted\\\"\"", "\"all quoted\""},
        {"lone carriage return stays", "a\rb", "summary: \"a\rb\"", "a\rb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = TranscriptDocument::parse(kWriterFile);
        ASSERT_TRUE(document.setSummary(c.summary));
        std::string text = document.serialize();
        // The searched text joins the last entry of the writer's file, the summary and the closing
        // fence, so it also proves that a new summary is added at the end.
        EXPECT_NE(text.find(std::string("type: meeting-transcript\n") + c.line + "\n---\n"),
                  std::string::npos);
        // Each round reads what the previous one wrote. An escape added or lost in one pass would
        // add up here, even if a single round trip hid it.
        for (int round = 0; round < 3; ++round) {
            auto again = TranscriptDocument::parse(text);
            EXPECT_EQ(again.frontmatter.back().value, c.value);
            again.renameAll("相手 A", round % 2 == 0 ? "佐藤" : "相手 A");
            text = again.serialize();
            EXPECT_NE(text.find(c.line), std::string::npos);
        }
    }
}

TEST(TranscriptDocument, SetSummaryReplacesInPlaceAndRefusesWhatItCannotWrite) {
    // The summary stands before the date to show that an existing entry is replaced where it is
    // and not moved to the end.
    auto document = TranscriptDocument::parse("---\nsummary: old\ndate: 1\n---\n");
    EXPECT_TRUE(document.setSummary("new"));
    EXPECT_EQ(document.serialize(), "---\nsummary: \"new\"\ndate: 1\n---\n");

    // The indented lines that continue the old value (a block, a folded line) go with it, or the
    // new one would leave them dangling and break the front matter; those of other keys stay.
    auto block = TranscriptDocument::parse(
        "---\ntags:\n  - a\nsummary: |\n  old one\n\n  old two\ndate: 1\nnext: x\n  y\n---\n");
    EXPECT_TRUE(block.setSummary("new"));
    // The blank line within the block goes with the old value, although it is not indented itself.
    // "  - a" and "  y" follow other keys and remain.
    EXPECT_EQ(block.serialize(), "---\ntags:\n  - a\nsummary: \"new\"\ndate: 1\nnext: x\n  y\n---\n");
    auto folded = TranscriptDocument::parse("---\r\nsummary: old\r\n\tcontinued\r\n---\r\n");
    // A tab counts as indentation too, so "\tcontinued" is part of the old value.
    EXPECT_TRUE(folded.setSummary("new"));
    EXPECT_EQ(folded.serialize(), "---\r\nsummary: \"new\"\r\n---\r\n");

    // Fences without entries are a front matter too.
    auto emptyFrontmatter = TranscriptDocument::parse("---\r\n---\r\n[10:00:00] (A) hi\r\n");
    EXPECT_TRUE(emptyFrontmatter.setSummary("s"));
    EXPECT_EQ(emptyFrontmatter.serialize(), "---\r\nsummary: \"s\"\r\n---\r\n[10:00:00] (A) hi\r\n");

    auto withoutFrontmatter = TranscriptDocument::parse("[10:00:00] (A) hi\n");
    // No front matter is created for a file that has none; the caller learns from the result that
    // the summary was not stored.
    EXPECT_FALSE(withoutFrontmatter.setSummary("s"));
    // The ideographic space U+3000 counts as blank, so nothing is left of this text after
    // trimming. The document has front matter, which makes the text the reason for the refusal.
    EXPECT_FALSE(document.setSummary(" \n\t\u3000"));
}

// Editors that save with a byte order mark put it before the opening "---": the front matter
// is still the front matter, so that the summary goes into it, and the mark stays. The same for
// blanks after a fence.
TEST(TranscriptDocument, ByteOrderMarkAndBlanksAfterFences) {
    const struct {
        const char* name;
        std::string text;
        std::string summarised;
    } cases[] = {
        {"line feeds", "\xEF\xBB\xBF---\ndate: 1\n---\n[10:00:00] (A) hi\n",
         "\xEF\xBB\xBF---\ndate: 1\nsummary: \"s\"\n---\n[10:00:00] (A) hi\n"},
        {"CR LF", "\xEF\xBB\xBF---\r\ndate: 1\r\n---\r\n",
         "\xEF\xBB\xBF---\r\ndate: 1\r\nsummary: \"s\"\r\n---\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = TranscriptDocument::parse(c.text);
        // The mark belongs neither to the key nor to the value, or the entry would not compare
        // equal to a plain "date".
        EXPECT_EQ(document.frontmatter, (std::vector<TranscriptDocument::FrontmatterEntry>{{"date", "1"}}));
        EXPECT_EQ(document.serialize(), c.text);
        ASSERT_TRUE(document.setSummary("s"));
        EXPECT_EQ(document.serialize(), c.summarised);
    }
    // Before a first transcript line, the mark stays in front of it.
    auto transcript = TranscriptDocument::parse("\xEF\xBB\xBF[10:00:00] (A) hi\n[10:00:05] (A) yo\n");
    EXPECT_EQ(transcript.serialize(), "\xEF\xBB\xBF[10:00:00] (A) hi\n[10:00:05] (A) yo\n");
    // A count of 2 shows that the mark does not hide the first line from the parser; with 1 that
    // line would have been taken for text.
    EXPECT_EQ(transcript.renameAll("A", "B"), 2);
    EXPECT_EQ(transcript.serialize(), "\xEF\xBB\xBF[10:00:00] (B) hi\n[10:00:05] (B) yo\n");
    EXPECT_EQ(TranscriptDocument::parse("\xEF\xBB\xBF").serialize(), "\xEF\xBB\xBF");
    EXPECT_EQ(TranscriptDocument::parse("\xEF\xBB\xBFnote\n").serialize(), "\xEF\xBB\xBFnote\n");
    // Blanks an editor left after a fence keep it a fence: else the front matter would run on to
    // the context notes' "---" and take the transcript lines with it.
    const std::string blanks = "---\ndate: 1\n--- \t\n[10:00:00] (A) hi\n\n---\n## Context Notes\n";
    auto fenced = TranscriptDocument::parse(blanks);
    EXPECT_EQ(fenced.frontmatter, (std::vector<TranscriptDocument::FrontmatterEntry>{{"date", "1"}}));
    // One line found means that the front matter ended at "--- \t"; had it run on to the later
    // "---", there would be none.
    EXPECT_EQ(fenced.lines.size(), 1U);
    EXPECT_EQ(fenced.serialize(), blanks);
    ASSERT_TRUE(fenced.setSummary("s"));
    EXPECT_EQ(fenced.serialize(),
              "---\ndate: 1\nsummary: \"s\"\n--- \t\n[10:00:00] (A) hi\n\n---\n## Context Notes\n");
    // A mark elsewhere is text.
    const std::string later = "\n\xEF\xBB\xBF---\ndate: 1\n---\n";
    // Only the very start of the file counts: after one line feed, the same mark and fences are
    // ordinary text and give no entries.
    EXPECT_TRUE(TranscriptDocument::parse(later).frontmatter.empty());
    EXPECT_EQ(TranscriptDocument::parse(later).serialize(), later);
}

TEST(TranscriptDocument, Renames) {
    // The name is stored with é as one code point (C3 A9), while the cases look it up as e
    // followed by a combining accent (CC 81). The bytes differ, but the two are canonically equal.
    constexpr std::string_view text =
        "[10:00:00] (相手 A) one\n[10:00:05] (相手 B) two\n[10:00:09] (相手 A) two\n"
        "[10:00:12] (Am\xc3\xa9lie) three\n";
    // Refused labels are those that would not read back: a closing parenthesis would end the label
    // early, a line break would split the line, and a blank label would make it no transcript
    // line. A new label canonically equal to the old one counts as no change, so the stored bytes
    // stay.
    const struct {
        const char* name;
        const char* oldLabel;
        const char* newLabel;
        int64_t changed;
    } all[] = {
        {"every line of the label", "相手 A", "佐藤", 2},
        {"empty old label", "", "佐藤", 0},
        {"same label", "相手 A", "相手 A", 0},
        {"canonically equal label", "Ame\xcc\x81lie", "Am\xc3\xa9lie", 0},
        {"old label matched by canonical equivalence", "Ame\xcc\x81lie", "佐藤", 1},
        {"parenthesis refused", "相手 A", "佐藤 (PM)", 0},
        {"line break refused", "相手 A", "佐\n藤", 0},
        {"next line refused", "相手 A", "佐\u0085藤", 0},
        {"line separator refused", "相手 A", "佐\u2028藤", 0},
        {"paragraph separator refused", "相手 A", "佐\u2029藤", 0},
        {"blank refused", "相手 A", "  ", 0},
        {"unknown label", "相手 Z", "佐藤", 0},
    };
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        auto document = TranscriptDocument::parse(text);
        EXPECT_EQ(document.renameAll(c.oldLabel, c.newLabel), c.changed);
        // Holds for the refused renames as well as for those made: what is written reads back as
        // the same document.
        EXPECT_EQ(TranscriptDocument::parse(document.serialize()), document);
    }

    // Only the first line with the label and the text, or the one asked for; labels compare
    // canonically.
    auto document = TranscriptDocument::parse(
        "[10:00:00] (相手 A) one\n[10:00:05] (相手 B) two\n[10:00:09] (相手 A) two\n"
        "[10:00:14] (相手 A) two\n[10:00:20] (Am\xc3\xa9lie) hi\n");
    // Two lines match label and text, at 10:00:09 and 10:00:14; only the earlier one may change.
    EXPECT_TRUE(document.renameFirstMatch("相手 A", "two", "佐藤"));
    EXPECT_TRUE(document.renameFirstMatch("Ame\xcc\x81lie", "hi", "鈴木"));
    EXPECT_EQ(document.serialize(),
              "[10:00:00] (相手 A) one\n[10:00:05] (相手 B) two\n[10:00:09] (佐藤) two\n"
              "[10:00:14] (相手 A) two\n[10:00:20] (鈴木) hi\n");
    // False stands for both "nothing matched" and "not a usable new label"; the rules for the new
    // label are those of renameAll.
    EXPECT_FALSE(document.renameFirstMatch("相手 A", "missing", "佐藤"));
    EXPECT_FALSE(document.renameFirstMatch("相手 A", "one", "相手 A"));
    EXPECT_FALSE(document.renameFirstMatch("相手 A", "one", "a)b"));
    EXPECT_FALSE(document.renameFirstMatch("相手 A", "one", "a\u2028b"));

    // Identical lines: the one at the ordinal asked for, none past the last.
    auto repeated = TranscriptDocument::parse("[10:00:00] (相手 A) はい\n[10:00:05] (相手 A) はい\n"
                                              "[10:00:09] (相手 B) はい\n[10:00:14] (相手 A) はい\n");
    EXPECT_EQ(repeated.countMatches("相手 A", "はい"), 3);
    // Ordinals count from zero among the matching lines only, so three matches have 0 to 2 and 3
    // is already past the end. The refused call must leave the lines alone, which the text
    // compared below confirms.
    EXPECT_FALSE(repeated.renameMatch("相手 A", "はい", "佐藤", 3));
    // Ordinal 1 is the second 相手 A line, at 10:00:05; the 相手 B line with the same text is not
    // counted.
    EXPECT_TRUE(repeated.renameMatch("相手 A", "はい", "佐藤", 1));
    EXPECT_EQ(repeated.serialize(), "[10:00:00] (相手 A) はい\n[10:00:05] (佐藤) はい\n"
                                    "[10:00:09] (相手 B) はい\n[10:00:14] (相手 A) はい\n");

    // Blanks a hand edit left after a line's text do not hide it from the text the player's list
    // shows, which has none.
    auto blanks =
        TranscriptDocument::parse("[10:00:00] (相手 A) はい \r\n[10:00:05] (相手 A) はい\t\u3000\r\n");
    // A blank, a tab and U+3000 at the end of the text are all ignored in the comparison.
    EXPECT_EQ(blanks.countMatches("相手 A", "はい"), 2);
    EXPECT_TRUE(blanks.renameMatch("相手 A", "はい", "佐藤", 1));
    // Ignored for matching does not mean removed: the renamed line keeps its tab, its U+3000 and
    // its CR LF.
    EXPECT_EQ(blanks.serialize(), "[10:00:00] (相手 A) はい \r\n[10:00:05] (佐藤) はい\t\u3000\r\n");
}

} // namespace
} // namespace sorabeni
