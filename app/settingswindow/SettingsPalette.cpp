/*
 * Picks the level bar's fill colour for a tone.
 */
#include "app/settingswindow/SettingsPalette.hpp"

#include "app/core/Theme.hpp"

namespace sorabeni {

QColor micLevelColor(MicLevelTone tone) {
    switch (tone) {
    case MicLevelTone::clipping:
        return theme::red();
    case MicLevelTone::loud:
        return {0xC4, 0xA3, 0x5A};
    case MicLevelTone::normal:
        return theme::blue();
    }
    // Reached only by a value outside the enumerators.
    return theme::blue();
}

} // namespace sorabeni
