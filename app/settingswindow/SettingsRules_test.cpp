/*
 * Checks the pure rules behind the settings window: the microphone level bar, the threshold for
 * sound, the version text and the shortened folder path. Every test walks a table of inputs with
 * expected results, so a new case is one more row. The trace in each loop names the failing row,
 * and the expectations let the remaining rows run after a failure.
 */
#include "app/settingswindow/SettingsRules.hpp"

#include "app/core/Theme.hpp"
#include "app/settingswindow/SettingsPalette.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace sorabeni {
namespace {

TEST(SettingsRules, TheLevelBarFillsAThirdOfAWidthPerTenthAndChangesColourWhenLoud) {
    const struct {
        float level;
        float ratio;
        MicLevelTone tone;
        QColor color;
    } cases[] = {
        {0.0f, 0.0f, MicLevelTone::normal, theme::blue()},
        {0.1f, 1.0f / 3.0f, MicLevelTone::normal, theme::blue()},
        {0.15f, 0.5f, MicLevelTone::normal, theme::blue()},
        {0.2f, 2.0f / 3.0f, MicLevelTone::loud, QColor(0xC4, 0xA3, 0x5A)},
        {0.24f, 0.8f, MicLevelTone::loud, QColor(0xC4, 0xA3, 0x5A)},
        {0.25f, 0.8333333f, MicLevelTone::clipping, theme::red()},
        {0.3f, 1.0f, MicLevelTone::clipping, theme::red()},
        {0.9f, 1.0f, MicLevelTone::clipping, theme::red()},
        {-0.1f, 0.0f, MicLevelTone::normal, theme::blue()},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, MicLevelTone::normal, theme::blue()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // Tone and colour are taken from the computed ratio, not the table's, which tests the same
        // chain the microphone model runs.
        const float ratio = micLevelRatio(c.level);
        EXPECT_NEAR(ratio, c.ratio, 1e-6f);
        EXPECT_EQ(micLevelTone(ratio), c.tone);
        EXPECT_EQ(micLevelColor(micLevelTone(ratio)), c.color);
    }
}

// Both limits are inclusive at the top: exactly 0.5 is still normal and exactly 0.8 is still loud.
TEST(SettingsRules, ToneBoundariesBelongToTheQuieterColour) {
    const struct {
        float ratio;
        MicLevelTone tone;
    } cases[] = {
        {0.5f, MicLevelTone::normal},
        {0.5001f, MicLevelTone::loud},
        {0.8f, MicLevelTone::loud},
        {0.8001f, MicLevelTone::clipping},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(micLevelTone(c.ratio), c.tone);
    }
}

// The comparison is strict, so 0.001 itself counts as silence and 0.0011 as sound.
TEST(SettingsRules, SoundIsALevelAboveOneThousandth) {
    const struct {
        float level;
        bool active;
    } cases[] = {{0.0f, false}, {0.001f, false}, {0.0011f, true}, {0.5f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(isMicLevelActive(c.level), c.active);
    }
}

// Each part falls back on its own, so a missing build leaves the short version readable and the
// brackets stay in place.
TEST(SettingsRules, VersionTextMarksMissingPartsWithAQuestionMark) {
    const struct {
        std::optional<std::string> shortVersion;
        std::optional<std::string> build;
        const char* text;
    } cases[] = {
        {"1.4.2", "87", "1.4.2 (87)"},
        {"1.4.2", std::nullopt, "1.4.2 (?)"},
        {std::nullopt, "87", "? (87)"},
        {std::nullopt, std::nullopt, "? (?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(appVersionText({.shortVersion = c.shortVersion, .buildNumber = c.build}), c.text);
    }
}

// The home folder has to match whole path components from the start: "/Users/names" shares the
// letters of "/Users/name" but stays as it is. A trailing slash on the home folder makes no
// difference, while a home of "/" or an empty one shortens nothing.
TEST(SettingsRules, OnlyTheHomeFolderItselfBecomesATilde) {
    const struct {
        const char* path;
        const char* home;
        const char* shown;
    } cases[] = {
        {"/Users/name/Documents/Notes", "/Users/name", "~/Documents/Notes"},
        {"/Users/name", "/Users/name", "~"},
        {"/Users/name/Notes", "/Users/name/", "~/Notes"},
        {"/Users/names/Notes", "/Users/name", "/Users/names/Notes"},
        {"/mnt/Users/name/Notes", "/Users/name", "/mnt/Users/name/Notes"},
        {"/srv/notes", "/Users/name", "/srv/notes"},
        {"/srv/notes", "/", "/srv/notes"},
        {"/srv/notes", "", "/srv/notes"},
        {"/Users/name/a b/会議", "/Users/name", "~/a b/会議"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(homeAbbreviatedPath(c.path, c.home), c.shown);
    }
}

} // namespace
} // namespace sorabeni
