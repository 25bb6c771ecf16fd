#pragma once

// Failures of the audio file stand-ins: opening, reading, writing, encoding and decoding.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform::audio {

class AudioFileError : public std::runtime_error {
public:
    enum class Kind { cannotOpen, cannotCreate, cannotRead, cannotWrite, unsupportedFormat };

    // description(): "<what the kind says> “<file name>”: <detail>".
    AudioFileError(Kind kind, std::filesystem::path path, std::string detail);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::filesystem::path path_;
};

} // namespace platform::audio
