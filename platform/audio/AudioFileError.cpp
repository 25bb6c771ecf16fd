/*
 * Builds the whole message once, at construction, so what() and description() return the same
 * stored text.
 */
#include "platform/audio/AudioFileError.hpp"

namespace platform::audio {
namespace {

std::string makeText(AudioFileError::Kind kind, const std::filesystem::path& path,
                     const std::string& detail) {
    std::string text;
    switch (kind) {
    case AudioFileError::Kind::cannotOpen:
        text = "The audio file could not be opened";
        break;
    case AudioFileError::Kind::cannotCreate:
        text = "The audio file could not be created";
        break;
    case AudioFileError::Kind::cannotRead:
        text = "The audio file could not be read";
        break;
    case AudioFileError::Kind::cannotWrite:
        text = "The audio file could not be written";
        break;
    case AudioFileError::Kind::unsupportedFormat:
        text = "The audio format is not supported";
        break;
    }
    // Only the last path component is shown: cannotOpen for /tmp/none.caf with "no such file"
    // gives: The audio file could not be opened “none.caf”: no such file.
    text += " “" + path.filename().string() + "”";
    if (!detail.empty()) text += ": " + detail;
    return text;
}

} // namespace

// The base class is initialized first, so makeText reads the path before it is moved into path_.
AudioFileError::AudioFileError(Kind kind, std::filesystem::path path, std::string detail)
    : std::runtime_error(makeText(kind, path, detail)), kind_(kind), path_(std::move(path)) {}

} // namespace platform::audio
