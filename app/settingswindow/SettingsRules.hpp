#pragma once

// The decisions of the settings window, apart from its views: how full and which colour the
// level bar is, when the microphone counts as active, how folders and the version are written,
// and the fixed choices of the file-name and editor pickers.

#include "app/services/CrashReportOptions.hpp"

#include <array>
#include <string>
#include <string_view>

namespace sorabeni {

// A test level strictly above this counts as sound.
inline constexpr float kMicActivityThreshold = 0.001f;

// How much of the level bar a level fills: level ÷ 0.3, at most 1 (32-bit arithmetic). A level of
// 0.3 or more fills the bar; nothing below 0, or NaN, is drawn.
[[nodiscard]] float micLevelRatio(float level);

// The fill colour of the level bar, by its ratio.
enum class MicLevelTone {
    normal,   // ratio up to 0.5: system blue
    loud,     // above 0.5 up to 0.8: #C4A35A
    clipping, // above 0.8: system red
};
[[nodiscard]] MicLevelTone micLevelTone(float ratio);

[[nodiscard]] bool isMicLevelActive(float level);

// "<short version> (<build>)", "?" for each part that is missing: "1.4.2 (87)", "? (?)".
[[nodiscard]] std::string appVersionText(const BundleVersion& version);

// `path` with the home folder written as "~" when it is the home folder or lies inside it; any
// other path, and any path when `home` is empty or the root, as it stands. Only a whole leading
// folder is replaced: "/home/ab" is not inside "/home/a".
[[nodiscard]] std::string homeAbbreviatedPath(std::string_view path, std::string_view home);

// A value the user picks and the caption it is shown with.
struct TextChoice {
    std::string_view value;
    std::string_view caption;
};

// The file-name patterns offered as pills, each captioned by a fixed example.
inline constexpr std::array<TextChoice, 3> fileNameFormatPresets = {{
    {"yyyyMMdd_HHmm", "20260401_2300"},
    {"yyyy-MM-dd_HH-mm", "2026-04-01_23-00"},
    {"yyyyMMdd", "20260401"},
}};

// The editors that may open a transcript, by desktop application identifier; the empty value
// leaves the choice to the system. The first caption is a catalogue id, the others names.
inline constexpr std::array<TextChoice, 5> editorChoices = {{
    {"", "settings.mic.systemDefault"},
    {"md.obsidian", "Obsidian"},
    {"com.microsoft.VSCode", "VS Code"},
    {"com.todesktop.230313mzl4w4u92", "Cursor"},
    {"com.apple.TextEdit", "TextEdit"},
}};

} // namespace sorabeni
