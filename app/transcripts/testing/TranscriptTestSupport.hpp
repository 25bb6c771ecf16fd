#pragma once

// Test support of app/transcripts (header-only, used by the *_test.cpp files only): a temporary
// home with its own settings, the time zone and locale pinned, local dates, and a desktop
// launcher that records what it was asked to open.

#include "app/settings/TranscriberSettings.hpp"
#include "app/testing/QtTesting.hpp"
#include "app/transcripts/DesktopLauncher.hpp"
#include "platform/system/Dates.hpp"
#include "platform/system/Files.hpp"

#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sorabeni::testing {

// Records each request as "url <address>", "default <file>" or "app <entry file name> <file>".
class FakeDesktopLauncher : public DesktopLauncher {
public:
    void openUrl(const std::string& url) override { calls.push_back("url " + url); }
    void openWithDefaultApplication(const std::filesystem::path& file) override {
        calls.push_back("default " + file.string());
    }
    void openWithApplication(const std::filesystem::path& entry, const std::filesystem::path& file) override {
        calls.push_back("app " + entry.filename().string() + " " + file.string());
    }
    std::vector<std::string> calls;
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

} // namespace sorabeni::testing
