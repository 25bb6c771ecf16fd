/*
 * Gives each model size its text name and tells the English-only sizes from the multilingual ones,
 * with plain switches and no state.
 */
#include "speech/config/ModelVariant.hpp"

namespace velonskrit {

std::string_view description(ModelVariant variant) noexcept {
    switch (variant) {
    case ModelVariant::tiny:
        return "tiny";
    case ModelVariant::tinyEn:
        return "tiny.en";
    case ModelVariant::base:
        return "base";
    case ModelVariant::baseEn:
        return "base.en";
    case ModelVariant::small:
        return "small";
    case ModelVariant::smallEn:
        return "small.en";
    case ModelVariant::medium:
        return "medium";
    case ModelVariant::mediumEn:
        return "medium.en";
    case ModelVariant::large:
        return "large";
    case ModelVariant::largev2:
        return "large-v2";
    case ModelVariant::largev3:
        return "large-v3";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer. The switch
    // has no default, so a compiler can warn when a new size lacks its case.
    return "base";
}

bool isMultilingual(ModelVariant variant) noexcept {
    switch (variant) {
    case ModelVariant::tinyEn:
    case ModelVariant::baseEn:
    case ModelVariant::smallEn:
    case ModelVariant::mediumEn:
        return false;
    // A size added later counts as multilingual unless it is listed above.
    default:
        return true;
    }
}

} // namespace velonskrit
