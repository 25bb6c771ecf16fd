#pragma once

// Plays a finished session's recording folder: "mic.m4a" and "system.m4a" mixed into one output
// stream, so the two tracks start together and stay in step, each with its own mute. The
// position is published every 0.1 s while playing. Lives on the main thread.

#include "app/transcripts/RecordingMeta.hpp"
#include "platform/audio/AudioOutput.hpp"
#include "platform/audio/MixingPlayer.hpp"

#include <QObject>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace sorabeni {

// The player's own failure: a folder without either track.
class RecordingPlayerError : public std::runtime_error {
public:
    RecordingPlayerError();
    [[nodiscard]] static constexpr const char* domain() { return "RecordingPlayer"; }
    [[nodiscard]] static constexpr int code() { return 1; }
    [[nodiscard]] std::string description() const { return what(); } // "音声ファイルが見つかりません"
};

class RecordingPlayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(double duration READ duration CONSTANT)
    Q_PROPERTY(double currentTime READ currentTime NOTIFY currentTimeChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(bool micMuted READ micMuted WRITE setMicMuted NOTIFY micMutedChanged)
    Q_PROPERTY(bool systemMuted READ systemMuted WRITE setSystemMuted NOTIFY systemMutedChanged)

public:
    // Makes the output for the decoded tracks' sample rate.
    using OutputFactory = std::function<std::unique_ptr<platform::audio::AudioOutput>(int64_t sampleRate)>;

    // Decodes the folder's tracks. A track that cannot be decoded is left out when the other one
    // plays; throws RecordingPlayerError when neither track exists, otherwise the decoding error
    // (platform::audio::AudioFileError) when no track can be played, or what `makeOutput` throws.
    // `makeOutput` absent: the sound server's default output, which a play connects to when no
    // server could be reached before.
    explicit RecordingPlayer(std::filesystem::path sessionDir, OutputFactory makeOutput = {},
                             QObject* parent = nullptr);
    ~RecordingPlayer() override;

    [[nodiscard]] double duration() const { return duration_; }
    [[nodiscard]] double currentTime() const { return currentTime_; }
    [[nodiscard]] bool isPlaying() const { return isPlaying_; }
    [[nodiscard]] bool micMuted() const { return micMuted_; }
    [[nodiscard]] bool systemMuted() const { return systemMuted_; }
    void setMicMuted(bool value);
    void setSystemMuted(bool value);

    [[nodiscard]] const std::string& sessionId() const { return sessionId_; }
    [[nodiscard]] const std::filesystem::path& sessionDir() const { return sessionDir_; }
    // "meta.json", absent when missing or unreadable.
    [[nodiscard]] const std::optional<RecordingMeta>& meta() const { return meta_; }
    [[nodiscard]] bool hasMicTrack() const { return micTrack_.has_value(); }
    [[nodiscard]] bool hasSystemTrack() const { return systemTrack_.has_value(); }
    [[nodiscard]] bool isTimerRunning() const { return timer_.isActive(); }

    // Both tracks from their positions, at one instant; nothing when playing.
    Q_INVOKABLE void play();
    Q_INVOKABLE void pause();
    // To `seconds` clamped to 0...duration; a track shorter than that waits at its end.
    Q_INVOKABLE void seek(double seconds);
    // Publishes the position; ends playback once every track has reached its end. Run by the
    // 0.1 s timer.
    void tick();

Q_SIGNALS:
    void currentTimeChanged();
    void isPlayingChanged();
    void micMutedChanged();
    void systemMutedChanged();

private:
    void applyMute();
    void setCurrentTime(double value);
    void setIsPlaying(bool value);

    std::string sessionId_;
    std::filesystem::path sessionDir_;
    std::optional<RecordingMeta> meta_;
    std::optional<int64_t> micTrack_;    // index in the mixer
    std::optional<int64_t> systemTrack_; // index in the mixer
    double duration_ = 0;
    double currentTime_ = 0;
    bool isPlaying_ = false;
    bool micMuted_ = false;
    bool systemMuted_ = false;
    QTimer timer_;
    std::unique_ptr<platform::audio::MixingPlayer> mixer_;
};

} // namespace sorabeni
