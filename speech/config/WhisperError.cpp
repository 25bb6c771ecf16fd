/*
 * Copies the error's message, logs the copy at error level and returns it.
 */
#include "speech/config/WhisperError.hpp"

#include "speech/core/Logging.hpp"

namespace velonskrit {

std::string WhisperError::errorDescription() const {
    std::string message = what();
    quorincore::Logging::error(message);
    return message;
}

} // namespace velonskrit
