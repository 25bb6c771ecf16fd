#pragma once

// The sliding-window recognizer's and its session's error.

#include "audio/foundation/audio/AudioSampleSource.hpp"

#include <stdexcept>
#include <string>

namespace corvandeli {

class SlidingWindowAsrError : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind {
        streamAlreadyExists,         // source
        audioBufferProcessingFailed, // underlying error's description
        audioConversionFailed,       // underlying error's description
        modelProcessingFailed,       // underlying error's description
        invalidConfiguration,        // message
        modelsNotLoaded,
        bufferOverflow,
    };

    // `detail` is the underlying description or the message; ignored by the payload-free cases.
    explicit SlidingWindowAsrError(Kind kind, std::string detail = {});
    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] AudioSource source() const noexcept { return source_; }
    [[nodiscard]] std::string errorDescription() const { return what(); }

private:
    SlidingWindowAsrError(Kind kind, std::string detail, AudioSource source);
    Kind kind_;
    std::string detail_;
    AudioSource source_ = AudioSource::microphone;
};

[[nodiscard]] std::string caseName(AudioSource source);

} // namespace corvandeli
