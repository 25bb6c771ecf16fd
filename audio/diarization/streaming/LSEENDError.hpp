#pragma once

// The error of the LS-EEND components; the text each case carries is its message.

#include <stdexcept>
#include <string>

namespace corvandeli {

class LSEENDError : public std::runtime_error {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    LSEENDError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    // notInitialized carries no text of its own.
    static LSEENDError notInitialized() {
        return LSEENDError(Kind::notInitialized, "LS-EEND diarizer not initialized");
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
};

} // namespace corvandeli
