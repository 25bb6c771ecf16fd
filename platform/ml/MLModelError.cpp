/*
 * Builds the runtime's error, copying its text to the base before moving it.
 */
#include "platform/ml/MLModelError.hpp"

namespace platform::ml {

MLModelError::MLModelError(Kind kind, std::string description)
    : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

} // namespace platform::ml
