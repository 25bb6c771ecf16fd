#pragma once

// The one error of the model runtime. `Kind` tells a damaged or missing model (worth downloading
// again) apart from one this runtime cannot run, and from a caller's bad input.

#include <stdexcept>
#include <string>

namespace platform::ml {

class MLModelError : public std::runtime_error {
public:
    enum class Kind {
        generic,     // anything else
        featureType, // an input or output of the wrong name, type or shape at prediction
        io,          // a model file is missing or cannot be read
        corrupt,     // a model file is malformed: bad text, truncated or inconsistent weights
        unsupported, // a well-formed model using a feature or operation this runtime lacks
        parameters,  // a bad argument to a runtime call (shape, strides, options)
    };

    MLModelError(Kind kind, std::string description);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& description() const noexcept { return description_; }

private:
    Kind kind_;
    std::string description_;
};

} // namespace platform::ml
