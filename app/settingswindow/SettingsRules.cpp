/*
 * Stateless functions that turn levels, versions and paths into what the window shows.
 */
#include "app/settingswindow/SettingsRules.hpp"

#include <algorithm>
#include <cmath>

namespace sorabeni {

float micLevelRatio(float level) {
    // A level of NaN (a device's NaN samples) would give the bar a width it cannot draw.
    if (std::isnan(level)) return 0.0f;
    // A level of 0.15 gives about 0.5; 0.6 is cut to 1 and -0.1 raised to 0.
    return std::clamp(level / 0.3f, 0.0f, 1.0f);
}

MicLevelTone micLevelTone(float ratio) {
    if (ratio > 0.8f) return MicLevelTone::clipping;
    if (ratio > 0.5f) return MicLevelTone::loud;
    return MicLevelTone::normal;
}

bool isMicLevelActive(float level) {
    // NaN compares false here, so it counts as inactive.
    return level > kMicActivityThreshold;
}

std::string appVersionText(const BundleVersion& version) {
    return version.shortVersion.value_or("?") + " (" + version.buildNumber.value_or("?") + ")";
}

// Trailing slashes of home are dropped first: with "/home/a/", the path "/home/a/x" leaves "/x"
// and becomes "~/x".
std::string homeAbbreviatedPath(std::string_view path, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    if (home.empty() || home == "/" || !path.starts_with(home)) return std::string(path);
    const std::string_view rest = path.substr(home.size());
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    return "~" + std::string(rest);
}

} // namespace sorabeni
