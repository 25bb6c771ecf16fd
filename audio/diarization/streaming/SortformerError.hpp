#pragma once

// The error of every Sortformer component; description() is the exact text of the case.

#include <optional>
#include <stdexcept>
#include <string>

namespace corvandeli {

class SortformerError : public std::runtime_error {
public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    // `detail` is the text the case carries (unused by notInitialized and invalidAudioData).
    explicit SortformerError(Kind kind, std::string detail = {});

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string detail_;
};

} // namespace corvandeli
