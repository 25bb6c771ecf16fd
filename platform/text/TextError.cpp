/*
 * Builds the exceptions for text failures: the factories compose the what() message and pass it,
 * with the parts it was made from, to the one private constructor.
 */
#include "platform/text/TextError.hpp"

#include <utility>

namespace platform::text {

TextError::TextError(Kind kind, std::string text, std::string pattern, std::string reason,
                     int64_t offsetBytes)
    : std::runtime_error(std::move(text)), kind_(kind), pattern_(std::move(pattern)),
      reason_(std::move(reason)), offsetBytes_(offsetBytes) {}

TextError TextError::invalidUtf8(int64_t offsetBytes) {
    return TextError(Kind::invalidUtf8, "Invalid UTF-8 at byte " + std::to_string(offsetBytes), {}, {},
                     offsetBytes);
}

TextError TextError::invalidPattern(std::string pattern, std::string reason) {
    // The message has to be complete before the return statement moves from pattern and reason;
    // composed later, it could read emptied strings.
    std::string text = "Invalid regular expression \"" + pattern + "\": " + reason;
    return TextError(Kind::invalidPattern, std::move(text), std::move(pattern), std::move(reason), 0);
}

TextError TextError::matchFailed(std::string pattern, std::string reason) {
    std::string text = "Matching the regular expression \"" + pattern + "\" failed: " + reason;
    return TextError(Kind::matchFailed, std::move(text), std::move(pattern), std::move(reason), 0);
}

} // namespace platform::text
