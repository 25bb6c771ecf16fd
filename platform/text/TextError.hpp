#pragma once

// The one error of platform::text.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform::text {

class TextError : public std::runtime_error {
public:
    enum class Kind {
        invalidUtf8,    // a function that reports byte offsets met bytes that are not UTF-8
        invalidPattern, // a regular expression that does not compile
        matchFailed,    // the regular-expression engine gave up (nesting too deep for its stack)
    };

    // invalidUtf8: `offsetBytes` is where the first ill-formed sequence starts.
    static TextError invalidUtf8(int64_t offsetBytes);
    // invalidPattern and matchFailed: `pattern` as the caller gave it, `reason` the engine's cause.
    static TextError invalidPattern(std::string pattern, std::string reason);
    static TextError matchFailed(std::string pattern, std::string reason);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& pattern() const noexcept { return pattern_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
    [[nodiscard]] int64_t offsetBytes() const noexcept { return offsetBytes_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    TextError(Kind kind, std::string text, std::string pattern, std::string reason, int64_t offsetBytes);

    Kind kind_;
    std::string pattern_;
    std::string reason_;
    int64_t offsetBytes_ = 0;
};

} // namespace platform::text
