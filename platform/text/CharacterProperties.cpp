/*
 * Each query decodes the first scalar of the text and looks up one Unicode property of it. Without
 * a first scalar, && stops before the dereference and the answer is false.
 */
#include "platform/text/CharacterProperties.hpp"

#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace platform::text {

bool isWhiteSpaceCharacter(std::string_view character) {
    const auto first = firstScalar(character);
    return first && hasWhiteSpaceProperty(*first);
}

bool isNumericCharacter(std::string_view character) {
    const auto first = firstScalar(character);
    return first && hasNumericType(*first);
}

bool isLetterCharacter(std::string_view character) {
    const auto first = firstScalar(character);
    return first && isLetter(*first);
}

} // namespace platform::text
