#pragma once

// Test support of app/transcripts (header-only, used by the *_test.cpp files only): a temporary
// home with its own settings, the time zone and locale pinned, and local dates; a desktop
// launcher that only records what it was asked to open; a session recorded by the recording
// store; a hold on the recording store's queue.

#include "app/settings/TranscriberSettings.hpp"
#include "app/testing/QtTesting.hpp"
#include "app/transcripts/DesktopLauncher.hpp"
#include "app/transcripts/RecordingStorage.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Dates.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/Gate.hpp"

#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace sorabeni::testing {

// Each request becomes one entry of `calls`: "url <address>", "default <file>" or
// "app <entry file name> <file>"; it ends at once, as `result` says (success unless set).
class FakeDesktopLauncher : public DesktopLauncher {
public:
    void setResultHandler(ResultHandler handler) override { handler_ = std::move(handler); }
    void openUrl(const std::string& url) override { request("url " + url); }
    void openWithDefaultApplication(const std::filesystem::path& file) override {
        request("default " + file.string());
    }
    void openWithApplication(const std::filesystem::path& entry, const std::filesystem::path& file) override {
        request("app " + entry.filename().string() + " " + file.string());
    }
    std::vector<std::string> calls;
    LaunchResult result{.program = "xdg-open", .ran = true, .exitCode = 0, .detail = {}};

private:
    void request(std::string call) {
        calls.push_back(std::move(call));
        if (handler_) handler_(result);
    }
    ResultHandler handler_;
};

// Tokyo has no daylight-saving time, so wall-clock arithmetic in tests is plain.
class PinnedEnvironment {
public:
    PinnedEnvironment()
        : home_(root_.path().toStdString()), homeVariable_("HOME", home_.string()),
          config_("XDG_CONFIG_HOME", (home_ / "config").string()),
          data_("XDG_DATA_HOME", (home_ / "data").string()), timeZone_("TZ", "Asia/Tokyo"),
          locale_("LC_ALL", "C") {}

    [[nodiscard]] const std::filesystem::path& home() const { return home_; }

    // 2025-03-01 at the given local time in Tokyo.
    [[nodiscard]] static std::chrono::system_clock::time_point at(int hour, int minute, int second,
                                                                  int day = 1) {
        return *platform::system::Calendar::current().date(
            {.year = 2025, .month = 3, .day = day, .hour = hour, .minute = minute, .second = second});
    }

    [[nodiscard]] std::unique_ptr<TranscriberSettings> settings(const std::filesystem::path& output) const {
        auto settings = std::make_unique<TranscriberSettings>(
            platform::system::UserDefaults(platform::system::UserDefaults::kStandardDomain),
            AssistantSkillLocation::inHome(home_));
        settings->setOutputDirectory(QString::fromStdString(output.string()));
        return settings;
    }

private:
    QTemporaryDir root_;
    std::filesystem::path home_;
    sorabeni::testing::ScopedEnvironmentVariable homeVariable_;
    sorabeni::testing::ScopedEnvironmentVariable config_;
    sorabeni::testing::ScopedEnvironmentVariable data_;
    sorabeni::testing::ScopedEnvironmentVariable timeZone_;
    sorabeni::testing::ScopedEnvironmentVariable locale_;
};

// Records a session through the recording store under `root`: a tone of `micSeconds` on the
// microphone and one of `systemSeconds` on the system side (0: no such track), converted and
// finished as after a meeting. Returns the session folder.
inline std::filesystem::path recordSession(const std::filesystem::path& root, const std::string& sessionId,
                                           std::chrono::system_clock::time_point startedAt, double micSeconds,
                                           double systemSeconds) {
    const auto tone = [](double seconds, double hz) {
        std::vector<float> samples(
            static_cast<std::size_t>(std::llround(seconds * platform::audio::kSpeechSampleRate)));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) /
                                                  platform::audio::kSpeechSampleRate));
        }
        return samples;
    };
    RecordingStorage storage(root);
    storage.startSession(sessionId, startedAt, std::nullopt);
    if (micSeconds > 0) storage.appendSamples(tone(micSeconds, 440), AudioSource::mic);
    if (systemSeconds > 0) storage.appendSamples(tone(systemSeconds, 660), AudioSource::system);
    std::promise<RecordingStorage::FinishResult> finished;
    storage.finishSession([&](const RecordingStorage::FinishResult& result) { finished.set_value(result); });
    const auto result = finished.get_future().get();
    if (result.error) throw *result.error;
    return result.sessionDir;
}

// Holds the recording store's file queue from the moment it reaches the hold (queued behind what
// is queued so far, while the session `sessionId` records) until release() or the hold's end:
// what is queued after it waits, a finish and its conversion included. For a test in which the
// window must act before a meeting's recording is finished.
class RecordingQueueHold {
public:
    RecordingQueueHold(RecordingStorage& storage, const std::string& sessionId) {
        storage.tellTrackEnd(sessionId, AudioSource::mic, [gate = gate_](int64_t) {
            static_cast<void>(gate->waitFor(std::chrono::minutes(1)));
        });
    }
    ~RecordingQueueHold() { release(); }
    RecordingQueueHold(const RecordingQueueHold&) = delete;
    RecordingQueueHold& operator=(const RecordingQueueHold&) = delete;

    void release() { gate_->open(); }

private:
    std::shared_ptr<platform::testing::Gate> gate_ = std::make_shared<platform::testing::Gate>();
};

} // namespace sorabeni::testing
