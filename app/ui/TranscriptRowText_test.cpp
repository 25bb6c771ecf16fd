/*
 * Table-driven checks of the row texts: each case is traced by its file name or description, so a
 * failure tells which one broke.
 */
#include "app/ui/TranscriptRowText.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

// The doubled suffix shows that every occurrence goes, not just the last; the capital T shows that
// case counts; and a name that is only the suffix leaves an empty title.
TEST(TranscriptRowText, Title) {
    const struct {
        const char* fileName;
        const char* title;
    } cases[] = {
        {"20250301_1405_transcript.md", "20250301_1405"}, {"notes.md", "notes.md"},
        {"a_transcript.md_transcript.md", "a"},           {"定例会議_transcript.md", "定例会議"},
        {"a_Transcript.md", "a_Transcript.md"},           {"_transcript.md", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(transcriptTitle(c.fileName), QString::fromUtf8(c.title));
    }
}

// Empty and missing summaries both fall back to the preview, but a single space is not empty and
// so wins over it: nothing is trimmed.
TEST(TranscriptRowText, DetailText) {
    const struct {
        const char* name;
        std::optional<std::string> summary;
        std::string preview;
        const char* detail;
    } cases[] = {
        {"summary wins", std::string("予算の確認"), "preview", "予算の確認"},
        {"empty summary gives the preview", std::string(), "preview", "preview"},
        {"no summary gives the preview", std::nullopt, "採用の話", "採用の話"},
        {"neither gives no detail", std::nullopt, "", ""},
        {"blank summary is shown", std::string(" "), "preview", " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptFile file;
        file.summary = c.summary;
        file.preview = c.preview;
        EXPECT_EQ(transcriptDetailText(file), QString::fromUtf8(c.detail));
    }
}

} // namespace
} // namespace sorabeni
