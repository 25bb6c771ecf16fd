/*
 * Builds the what() text from operation and detail before operation moves into its field.
 */
#include "platform/dsp/DspError.hpp"

#include <utility>

namespace platform::dsp {

DspError::DspError(Kind kind, std::string operation, std::string detail)
    : std::runtime_error(operation + ": " + detail), kind_(kind), operation_(std::move(operation)) {}

} // namespace platform::dsp
