#include "app/ui/SpeakerColors.hpp"

#include "app/core/Theme.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sorabeni {
namespace {

const QColor kOrange = theme::orange();

TEST(SpeakerColors, PaletteColourIsStableWithinARunAndEmptyIsOrange) {
    EXPECT_EQ(speakerPaletteColor(""), kOrange);
    for (const char* label : {"相手 A", "相手 B", "Alice", "alice", "a\nb"}) {
        SCOPED_TRACE(label);
        const QColor colour = speakerPaletteColor(label);
        EXPECT_EQ(speakerPaletteColor(label), colour);
        EXPECT_NE(std::find(speakerPalette().begin(), speakerPalette().end(), colour),
                  speakerPalette().end());
    }
}

TEST(SpeakerColors, LiveLines) {
    const struct {
        const char* name;
        std::optional<std::string> label;
        AudioSource source;
        QColor expected;
    } cases[] = {
        {"system without label", std::nullopt, AudioSource::system, kOrange},
        {"mic without label", std::nullopt, AudioSource::mic, theme::blue()},
        {"blank label from the system", std::string(" \t "), AudioSource::system, kOrange},
        {"empty label from the mic", std::string(), AudioSource::mic, theme::blue()},
        {"own voice trimmed", std::string("  Me "), AudioSource::system, theme::blue()},
        {"own voice in Japanese", std::string("自分"), AudioSource::system, theme::blue()},
        {"case matters for the own voice", std::string("me"), AudioSource::mic, speakerPaletteColor("me")},
        {"label trimmed before hashing", std::string("相手 A "), AudioSource::system,
         speakerPaletteColor("相手 A")},
        {"a line break is not blank", std::string("\n"), AudioSource::mic, speakerPaletteColor("\n")},
        // Every Unicode space counts, as a Japanese keyboard's ideographic space does.
        {"ideographic space from the system is blank", std::string("\u3000"), AudioSource::system, kOrange},
        {"no-break space from the mic is blank", std::string("\u00A0\u3000"), AudioSource::mic,
         theme::blue()},
        {"own voice between Unicode spaces", std::string("\u3000自分\u00A0"), AudioSource::system,
         theme::blue()},
        {"English own voice before an ideographic space", std::string("Me\u3000"), AudioSource::system,
         theme::blue()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(speakerColorForLiveLine(c.label, c.source), c.expected);
    }
}

TEST(SpeakerColors, SavedLines) {
    const struct {
        const char* name;
        std::optional<std::string> label;
        QColor expected;
    } cases[] = {
        {"no label", std::nullopt, theme::gray()},
        {"blank label", std::string("  "), theme::gray()},
        {"own voice", std::string("自分"), theme::blue()},
        {"own voice with blanks", std::string(" Me\t"), theme::blue()},
        {"stored label, not trimmed", std::string(" 相手 A"), speakerPaletteColor(" 相手 A")},
        {"ideographic spaces only", std::string("\u3000\u3000"), theme::gray()},
        {"own voice after an ideographic space", std::string("\u3000自分"), theme::blue()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptDisplayLine line;
        line.speakerLabel = c.label;
        line.text = "x";
        EXPECT_EQ(speakerColorForDisplayLine(line), c.expected);
    }
}

} // namespace
} // namespace sorabeni
