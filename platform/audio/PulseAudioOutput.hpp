#pragma once

// The sound server's default output as an AudioOutput: one mono float playback stream with a
// short buffer, so that what the render function produced is heard within tens of
// milliseconds. The server is the one PULSE_SERVER names, else the session's own.

#include "platform/audio/AudioOutput.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace platform::audio {

class AudioOutputError : public std::runtime_error {
public:
    enum class Kind { connectionFailed, streamFailed };
    AudioOutputError(Kind kind, std::string detail);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
};

class PulseAudioOutput : public AudioOutput {
public:
    // Connects to the server. Throws AudioOutputError (connectionFailed).
    explicit PulseAudioOutput(int64_t sampleRate, std::string applicationName = "Sorabeni");
    ~PulseAudioOutput() override;
    PulseAudioOutput(const PulseAudioOutput&) = delete;
    PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

    [[nodiscard]] int64_t sampleRate() const override;
    // Opens the playback stream, connecting again when the server ended the connection (it quit
    // or restarted). Throws AudioOutputError (streamFailed, connectionFailed).
    void start(Render render) override;
    void stop() override;
    // The playback stream or the connection to the server has ended.
    [[nodiscard]] bool hasFailed() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::audio
