#pragma once

// The one error of platform::dsp: arguments that do not fit the operation.

#include <stdexcept>
#include <string>

namespace platform::dsp {

class DspError : public std::runtime_error {
public:
    enum class Kind {
        sizeMismatch,    // buffers whose lengths disagree with each other or with the stated shape
        invalidArgument, // a length, count or stride outside what the operation accepts
    };

    // `operation` names the routine ("add", "multiplyMatrices"), `detail` says what is wrong.
    DspError(Kind kind, std::string operation, std::string detail);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& operation() const noexcept { return operation_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string operation_;
};

} // namespace platform::dsp
