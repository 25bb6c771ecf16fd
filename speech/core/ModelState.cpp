/*
 * Maps a lifecycle state to its display text and to a busy flag through two independent switches
 * that keep no state.
 */
#include "speech/core/ModelState.hpp"

namespace quorincore {

std::string_view description(ModelState state) noexcept {
    switch (state) {
    case ModelState::unloading:
        return "Unloading";
    case ModelState::unloaded:
        return "Unloaded";
    case ModelState::loading:
        return "Loading";
    case ModelState::loaded:
        return "Loaded";
    case ModelState::prewarming:
        return "Specializing";
    case ModelState::prewarmed:
        return "Specialized";
    case ModelState::downloading:
        return "Downloading";
    case ModelState::downloaded:
        return "Downloaded";
    }
    // Reached when the value matches no enumerator, such as an out-of-range integer cast to
    // ModelState. With no default label, a compiler that checks enum switches can point out a
    // newly added state.
    return "Unknown";
}

bool isInProgress(ModelState state) noexcept {
    switch (state) {
    case ModelState::unloading:
    case ModelState::loading:
    case ModelState::prewarming:
    case ModelState::downloading:
        return true;
    case ModelState::unloaded:
    case ModelState::loaded:
    case ModelState::prewarmed:
    case ModelState::downloaded:
        return false;
    }
    return false;
}

} // namespace quorincore
