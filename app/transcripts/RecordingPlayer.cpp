#include "app/transcripts/RecordingPlayer.hpp"

#include "app/core/AppLog.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/PulseAudioOutput.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Files.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kPlaybackRate = kSpeechSampleRate;
constexpr double kEndTolerance = 0.05;

// The sound server's output, connected again at a start when it could not be before: a
// recording opened while no server runs is still shown and seekable, and plays once one runs.
class SoundServerOutput : public platform::audio::AudioOutput {
public:
    explicit SoundServerOutput(int64_t sampleRate) : sampleRate_(sampleRate) {
        try {
            output_ = std::make_unique<platform::audio::PulseAudioOutput>(sampleRate_);
        } catch (const platform::audio::AudioOutputError& error) {
            logError("RecordingPlayer", "出力に接続できません", error);
        }
    }
    [[nodiscard]] int64_t sampleRate() const override { return sampleRate_; }
    void start(Render render) override {
        if (!output_) output_ = std::make_unique<platform::audio::PulseAudioOutput>(sampleRate_);
        output_->start(std::move(render));
    }
    void stop() override {
        if (output_) output_->stop();
    }
    [[nodiscard]] bool hasFailed() const override { return output_ && output_->hasFailed(); }

private:
    const int64_t sampleRate_;
    std::unique_ptr<platform::audio::PulseAudioOutput> output_;
};

} // namespace

RecordingPlayerError::RecordingPlayerError() : std::runtime_error("音声ファイルが見つかりません") {}

RecordingPlayer::RecordingPlayer(fs::path sessionDir, OutputFactory makeOutput, QObject* parent)
    : QObject(parent), sessionDir_(std::move(sessionDir)) {
    sessionId_ = sessionDir_.lexically_normal().filename().string();
    if (sessionId_.empty()) sessionId_ = sessionDir_.lexically_normal().parent_path().filename().string();
    try {
        meta_ = decodeRecordingMeta(platform::system::readFile(sessionDir_ / "meta.json"));
    } catch (const std::exception&) {
        meta_.reset(); // no start time for the display lines; playback does not need it
    }

    std::vector<std::vector<float>> tracks;
    std::exception_ptr failure;
    const auto load = [&](const char* name) -> std::optional<int64_t> {
        const fs::path path = sessionDir_ / name;
        std::error_code error;
        if (!fs::exists(path, error)) return std::nullopt;
        try {
            auto decoded = platform::audio::decodeAudioFile(path, kPlaybackRate);
            tracks.push_back(std::move(decoded.samples));
            return std::ssize(tracks) - 1;
        } catch (const std::exception& caught) {
            // The other track may still play: a damaged file must not hide a good one.
            logError("RecordingPlayer", std::string("再生できません: ") + name, caught);
            if (!failure) failure = std::current_exception();
            return std::nullopt;
        }
    };
    micTrack_ = load("mic.m4a");
    systemTrack_ = load("system.m4a");
    if (!micTrack_ && !systemTrack_) {
        if (failure) std::rethrow_exception(failure);
        throw RecordingPlayerError();
    }
    for (const auto& track : tracks) {
        duration_ =
            std::max(duration_, static_cast<double>(track.size()) / static_cast<double>(kPlaybackRate));
    }
    auto output = makeOutput ? makeOutput(kPlaybackRate) : std::make_unique<SoundServerOutput>(kPlaybackRate);
    mixer_ = std::make_unique<platform::audio::MixingPlayer>(std::move(tracks), std::move(output));

    timer_.setInterval(100);
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

RecordingPlayer::~RecordingPlayer() {
    timer_.stop();
    mixer_.reset(); // stops the output before the tracks go
}

void RecordingPlayer::setCurrentTime(double value) {
    if (value == currentTime_) return;
    currentTime_ = value;
    Q_EMIT currentTimeChanged();
}

void RecordingPlayer::setIsPlaying(bool value) {
    if (value == isPlaying_) return;
    isPlaying_ = value;
    Q_EMIT isPlayingChanged();
}

void RecordingPlayer::setMicMuted(bool value) {
    if (value == micMuted_) return;
    micMuted_ = value;
    applyMute();
    Q_EMIT micMutedChanged();
}

void RecordingPlayer::setSystemMuted(bool value) {
    if (value == systemMuted_) return;
    systemMuted_ = value;
    applyMute();
    Q_EMIT systemMutedChanged();
}

void RecordingPlayer::applyMute() {
    if (micTrack_) mixer_->setVolume(*micTrack_, micMuted_ ? 0.0f : 1.0f);
    if (systemTrack_) mixer_->setVolume(*systemTrack_, systemMuted_ ? 0.0f : 1.0f);
}

void RecordingPlayer::play() {
    if (isPlaying_) return;
    // The sound server may have gone since the player was made. The window calls this from a
    // button, where an exception would end the program: the player stays stopped instead.
    try {
        mixer_->play();
    } catch (const std::exception& error) {
        logError("RecordingPlayer", "再生を開始できません", error);
        return;
    }
    setIsPlaying(true);
    timer_.start();
}

void RecordingPlayer::pause() {
    mixer_->pause();
    setIsPlaying(false);
    timer_.stop();
}

void RecordingPlayer::seek(double seconds) {
    const double t = std::max(std::isfinite(seconds) ? std::min(seconds, duration_) : 0.0, 0.0);
    mixer_->seekAll(t);
    setCurrentTime(t);
}

void RecordingPlayer::tick() {
    // The furthest track is the clock: the tracks move together, and one that has reached its end
    // stops there while the other plays on.
    double position = 0;
    for (const auto& track : {micTrack_, systemTrack_}) {
        if (track) position = std::max(position, mixer_->position(*track));
    }
    setCurrentTime(position);
    // The sound server went away: the positions will not move again, so the player stops where
    // it was instead of showing a recording that plays.
    if (mixer_->hasOutputFailed()) {
        logMessage("RecordingPlayer", "再生が止まりました: 出力がありません");
        pause();
        return;
    }
    for (const auto& track : {micTrack_, systemTrack_}) {
        if (!track) continue;
        if (mixer_->isPlaying(*track)) return;
        if (mixer_->position(*track) < mixer_->duration(*track) - kEndTolerance) return;
    }
    mixer_->pause();
    setIsPlaying(false);
    timer_.stop();
    setCurrentTime(duration_);
}

} // namespace sorabeni
