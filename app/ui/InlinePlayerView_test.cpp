#include "app/ui/InlinePlayerView.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TranscriptDisplayLine lineAt(double offset, std::optional<std::string> label = std::string("相手 A")) {
    TranscriptDisplayLine line;
    line.id = platform::system::Uuid::random();
    line.offset = offset;
    line.speakerLabel = std::move(label);
    line.text = "x";
    return line;
}

TEST(InlinePlayerView, FormatMinutesSeconds) {
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "00:00"},
        {59.9, "00:59"},
        {60, "01:00"},
        {3725, "62:05"},
        {6000, "100:00"},
        {-0.5, "00:00"},
        {-1e300, "00:00"},
        {kNaN, "00:00"},
        {kInf, "00:00"},
        {-kInf, "00:00"},
        {std::numeric_limits<double>::denorm_min(), "00:00"},
        {1e300, "16666666666666:40"},
        {std::numeric_limits<double>::max(), "16666666666666:40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(formatMinutesSeconds(c.seconds), QString::fromUtf8(c.expected));
    }
}

TEST(InlinePlayerView, SeekSliderRangeIsNeverEmpty) {
    const struct {
        double duration;
        double expected;
    } cases[] = {{0, 0.01}, {0.01, 0.01}, {0.02, 0.02}, {-3, 0.01}, {kNaN, 0.01}, {125.5, 125.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(seekSliderUpperBound(c.duration), c.expected);
    }
}

TEST(InlinePlayerView, LineStartTimeAndItsText) {
    const struct {
        double offset;
        double start;
        const char* text;
    } cases[] = {
        {0, 0, "00:00"},       {3, 0, "00:00"},    {5, 0, "00:00"},
        {5.5, 0.5, "00:00"},   {65, 60, "01:00"},  {65.9, 60.9, "01:00"},
        {3730, 3725, "62:05"}, {kNaN, 0, "00:00"}, {1e300, 1e300, "16666666666666:40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const auto line = lineAt(c.offset);
        EXPECT_DOUBLE_EQ(lineStartTime(line), c.start);
        EXPECT_EQ(formatMinutesSeconds(lineStartTime(line)), QString::fromUtf8(c.text));
    }
}

TEST(InlinePlayerView, ActiveLineFollowsTheTime) {
    // Each case lists the lines' offsets and the index of the expected active line (-1: none).
    const struct {
        const char* name;
        std::vector<double> offsets;
        double currentTime;
        int expected;
    } cases[] = {
        {"at 0 the first of 5, 10, 15", {5, 10, 15}, 0, 0},
        {"at 4.9", {5, 10, 15}, 4.9, 0},
        {"exactly 5 starts the second", {5, 10, 15}, 5, 1},
        {"from 10 the third", {5, 10, 15}, 10, 2},
        {"long after the end", {5, 10, 15}, 1e6, 2},
        {"all lines still ahead", {20, 30}, 14.9, -1},
        {"start of one line ahead", {20, 30}, 15, 0},
        {"equal offsets: the later wins", {8, 8}, 3, 1},
        {"offsets 2 and 4 at 0", {2, 4}, 0, 1},
        {"unsorted: the last qualifying wins", {30, 10, 20}, 16, 2},
        {"unsorted, later line still ahead", {10, 30}, 12, 0},
        {"no lines", {}, 10, -1},
        {"NaN time", {0, 10}, kNaN, -1},
        {"infinite time", {0, 10}, kInf, 1},
        {"negative time", {0, 10}, -5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptDisplayLine> lines;
        for (double offset : c.offsets) lines.push_back(lineAt(offset));
        const auto active = activeLineID(lines, c.currentTime);
        if (c.expected < 0) {
            EXPECT_FALSE(active.has_value());
        } else {
            ASSERT_TRUE(active.has_value());
            EXPECT_EQ(*active, lines[static_cast<size_t>(c.expected)].id);
        }
    }
}

TEST(InlinePlayerView, SpeakerLabelAndRenaming) {
    const struct {
        const char* name;
        std::optional<std::string> label;
        const char* shown;
        bool renamable;
    } cases[] = {
        {"no label", std::nullopt, "—", false},
        {"empty label", std::string(), "—", false},
        {"stored em dash", std::string("—"), "—", false},
        {"spaces are kept", std::string("  "), "  ", true},
        {"Japanese", std::string("相手 B"), "相手 B", true},
        {"own voice", std::string("Me"), "Me", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = lineAt(10, c.label);
        EXPECT_EQ(displayLabel(line), QString::fromUtf8(c.shown));
        EXPECT_EQ(canRename(line, true), c.renamable);
        EXPECT_FALSE(canRename(line, false));
    }
}

} // namespace
} // namespace sorabeni
