/*
 * Checks how speakers get their colours: the palette by place, the key taken from a label, the
 * places kept by SpeakerOrder through changes of the list, and the final colour of live and saved
 * lines. The place tests feed an order one or more changes and then ask for places by key. The
 * line tests fill an order once and only read it afterwards, so their rows do not affect each
 * other.
 */
#include "app/ui/SpeakerColors.hpp"

#include "app/core/Theme.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sorabeni {
namespace {

using Keys = std::vector<std::optional<std::string>>;

// What a live line from the system side shows while it has no label, and also the colour of the
// seventh speaker.
const QColor kOrange = theme::orange();

TEST(SpeakerColors, TheFirstEightSpeakersGetEightColoursAndTheOwnVoicesAndTheWaitingLinesLast) {
    const QColor expected[] = {theme::teal(),  theme::purple(), theme::pink(),   theme::green(),
                               theme::brown(), theme::indigo(), theme::orange(), theme::blue()};
    // Collects the colours as plain RGBA values, so two places that look the same count once even
    // if the expected list repeated a colour.
    std::set<QRgb> seen;
    for (std::size_t place = 0; place < std::size(expected); ++place) {
        SCOPED_TRACE(place);
        EXPECT_EQ(speakerPaletteColor(place), expected[place]);
        seen.insert(speakerPaletteColor(place).rgba());
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(speakerPaletteColor(8), expected[0]) << "the ninth speaker starts the palette again";
}

// The own voice is matched by exact case after trimming: "Me" yields no key, while "me" is a
// speaker like any other. Spaces, tabs and their Unicode kin are trimmed, but a line break is kept
// and makes a key of its own.
TEST(SpeakerColors, OrderKeys) {
    const struct {
        const char* name;
        std::optional<std::string> label;
        std::optional<std::string> key;
    } cases[] = {
        {"no label", std::nullopt, std::nullopt},
        {"empty label", std::string(), std::nullopt},
        {"blank with Unicode spaces", std::string("\u3000\t\u00A0"), std::nullopt},
        {"own voice", std::string(" 自分\u3000"), std::nullopt},
        {"English own voice", std::string("Me"), std::nullopt},
        {"case matters for the own voice", std::string("me"), std::string("me")},
        {"trimmed", std::string(" 相手 A\t"), std::string("相手 A")},
        {"a line break is not blank", std::string("\n"), std::string("\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(speakerOrderKey(c.label), c.key);
    }
}

// Each case replays a list's changes from its first lines on and then checks the places. The cases
// differ in whether a changed key is a rename, which keeps the place, or a new speaker, who takes
// the next one.
TEST(SpeakerColors, SpeakersTakePlacesInOrderOfFirstAppearanceAndKeepThemThroughARename) {
    // One call of update. The keys before a step repeat the keys after the previous one, and the
    // first step starts from an empty list.
    struct Step {
        Keys before;
        Keys after;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        // Each key's place afterwards; -1 for a key without one.
        std::vector<std::pair<std::string, int>> places;
    } cases[] = {
        {"in order, lines without a key take none",
         {{{}, {"相手 A", std::nullopt, "相手 B", "相手 A", "相手 C"}}},
         {{"相手 A", 0}, {"相手 B", 1}, {"相手 C", 2}}},
        {"appended lines keep the earlier places",
         {{{}, {"相手 B"}}, {{"相手 B"}, {"相手 B", "相手 A"}}},
         {{"相手 B", 0}, {"相手 A", 1}}},
        {"an earlier line labelled late takes the next place",
         {{{}, {std::nullopt, "相手 B"}}, {{std::nullopt, "相手 B"}, {"相手 A", "相手 B"}}},
         {{"相手 B", 0}, {"相手 A", 1}}},
        {"a rename of every line keeps the place",
         {{{}, {"相手 A", "相手 B", "相手 A"}}, {{"相手 A", "相手 B", "相手 A"}, {"田中", "相手 B", "田中"}}},
         {{"田中", 0}, {"相手 B", 1}, {"相手 A", -1}}},
        {"a rename of one of several lines is a new speaker",
         {{{}, {"相手 A", "相手 B", "相手 A"}},
          {{"相手 A", "相手 B", "相手 A"}, {"田中", "相手 B", "相手 A"}}},
         {{"相手 A", 0}, {"相手 B", 1}, {"田中", 2}}},
        {"a rename onto another speaker leaves both places",
         {{{}, {"相手 A", "相手 B"}}, {{"相手 A", "相手 B"}, {"相手 A", "相手 A"}}},
         {{"相手 A", 0}, {"相手 B", 1}}},
        {"two speakers swapped keep their places",
         {{{}, {"相手 A", "相手 B"}}, {{"相手 A", "相手 B"}, {"相手 B", "相手 A"}}},
         {{"相手 A", 0}, {"相手 B", 1}}},
        {"a speaker whose lines went keeps the place",
         {{{}, {"相手 A", "相手 B"}}, {{"相手 A", "相手 B"}, {"相手 B"}}},
         {{"相手 A", 0}, {"相手 B", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeakerOrder order;
        // The steps share one order, since places build up over the changes of a list.
        for (const auto& step : c.steps) order.update(step.before, step.after);
        for (const auto& [key, place] : c.places) {
            SCOPED_TRACE(key);
            // A negative place stands for no place at all: after a full rename the old key must be
            // gone, not merely moved.
            EXPECT_EQ(order.placeOf(key), place < 0 ? std::nullopt : std::optional<std::size_t>(place));
        }
    }
}

TEST(SpeakerColors, LiveLines) {
    SpeakerOrder order;
    // Fills places 0 to 3, so these keys are teal, purple, pink and green in turn. The label 相手 Z
    // is not among them and gets the colour of place 4, brown.
    const Keys keys = {"相手 A", "相手 B", "me", "\n"};
    order.update({}, keys);
    // The source matters only without a usable label: then the system side is orange and the
    // microphone blue. With a label it is ignored, so 相手 B is purple from either side and the own
    // voice is blue even from the system.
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
        {"first speaker", std::string("相手 A"), AudioSource::system, theme::teal()},
        {"second speaker, from the mic", std::string("相手 B"), AudioSource::mic, theme::purple()},
        {"case matters for the own voice", std::string("me"), AudioSource::mic, theme::pink()},
        {"label trimmed before its place is found", std::string("相手 B "), AudioSource::system,
         theme::purple()},
        {"a line break is not blank", std::string("\n"), AudioSource::mic, theme::green()},
        {"a label without a place yet takes the next one's colour", std::string("相手 Z"),
         AudioSource::system, theme::brown()},
        // Every Unicode space counts, as a Japanese keyboard's ideographic space does.
        {"ideographic space from the system is blank", std::string("\u3000"), AudioSource::system, kOrange},
        {"no-break space from the mic is blank", std::string("\u00A0\u3000"), AudioSource::mic,
         theme::blue()},
        {"own voice between Unicode spaces", std::string("\u3000自分\u00A0"), AudioSource::system,
         theme::blue()},
        {"English own voice before an ideographic space", std::string("Me\u3000"), AudioSource::system,
         theme::blue()},
    };
    // The order is not updated between rows, so the label without a place does not take one and
    // the rows can stand in any sequence.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(speakerColorForLiveLine(c.label, c.source, order), c.expected);
    }
}

TEST(SpeakerColors, SavedLines) {
    SpeakerOrder order;
    // 相手 B comes first on purpose of the check: it must get teal, the colour of place 0, which
    // shows that places follow appearance and not the alphabet.
    const Keys keys = {"相手 B", "相手 A"};
    order.update({}, keys);
    // Unlike a live line, a saved one without a usable label is gray, as no audio source is passed
    // that could decide between orange and blue.
    const struct {
        const char* name;
        std::optional<std::string> label;
        QColor expected;
    } cases[] = {
        {"no label", std::nullopt, theme::gray()},
        {"blank label", std::string("  "), theme::gray()},
        {"own voice", std::string("自分"), theme::blue()},
        {"own voice with blanks", std::string(" Me\t"), theme::blue()},
        {"first speaker of the file", std::string("相手 B"), theme::teal()},
        {"second speaker of the file", std::string("相手 A"), theme::purple()},
        {"ideographic spaces only", std::string("\u3000\u3000"), theme::gray()},
        {"own voice after an ideographic space", std::string("\u3000自分"), theme::blue()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the label differs between rows; the text is the same filler each time.
        TranscriptDisplayLine line;
        line.speakerLabel = c.label;
        line.text = "x";
        EXPECT_EQ(speakerColorForDisplayLine(line, order), c.expected);
    }
}

} // namespace
} // namespace sorabeni
