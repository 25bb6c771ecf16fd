#pragma once

// Where a set of models stands in its lifecycle. Messages and log lines name a state by its
// description, so `prewarming` shows as "Specializing" and `prewarmed` as "Specialized".

#include <ostream>
#include <string_view>

namespace quorincore {

enum class ModelState {
    unloading,
    unloaded,
    loading,
    loaded,
    prewarming,
    prewarmed,
    downloading,
    downloaded
};

// "Unloading", "Unloaded", "Loading", "Loaded", "Specializing", "Specialized", "Downloading",
// "Downloaded".
[[nodiscard]] std::string_view description(ModelState state) noexcept;

// True for the transitional states: unloading, loading, prewarming, downloading.
[[nodiscard]] bool isInProgress(ModelState state) noexcept;

inline std::ostream& operator<<(std::ostream& out, ModelState state) {
    return out << description(state);
}

} // namespace quorincore
