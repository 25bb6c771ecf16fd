#pragma once

// Refusals of the punctuation commit layer's construction.

#include <stdexcept>
#include <string>

namespace corvandeli {

class CommitLayerError : public std::runtime_error {
public:
    enum class Kind {
        invalidDebounceTimeout, // not finite, negative, or too many nanoseconds to count
    };

    // "Invalid debounce timeout: " followed by the seconds given.
    CommitLayerError(Kind kind, double seconds);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace corvandeli
