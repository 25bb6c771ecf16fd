/*
 * Checks text against one nesting limit and words the refusal from the same constant, so the two
 * cannot disagree.
 */
#include "audio/foundation/common/JsonNesting.hpp"

#include "platform/system/Json.hpp"

namespace corvandeli {

bool jsonNestsTooDeep(std::string_view text) {
    return platform::system::nestsDeeperThan(text, kMaximumJsonNesting);
}

std::string jsonNestingReason() {
    return "JSON nested deeper than " + std::to_string(kMaximumJsonNesting) + " levels";
}

} // namespace corvandeli
