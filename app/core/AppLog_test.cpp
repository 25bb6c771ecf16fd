/*
 * Runs a table of log calls and compares each captured record as a whole: subsystem, category,
 * level and text.
 */
#include "app/core/AppLog.hpp"

#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using platform::system::LogCapture;
using platform::system::LogLevel;
using platform::system::LogRecord;

// The case with percent signs shows that a message is written as text: used as a format string,
// its "%s" would ask for an argument that was not passed.
TEST(AppLog, WritesExactLinesOnTheApplicationChannel) {
    // Declared before the table because the last case captures it by reference and reads it when
    // the loop calls write().
    const std::runtime_error failure("ディスクがいっぱいです");
    const struct {
        const char* name;
        std::function<void()> write;
        LogRecord expected;
    } cases[] = {
        {"message",
         [] { logMessage("AppState", "キャプチャ開始"); },
         {"com.sorabeni.app", "SorabeniLogger", LogLevel::notice, "[AppState] キャプチャ開始"}},
        {"percent signs are text",
         [] { logMessage("SorabeniApp", "100% %s %{public}s"); },
         {"com.sorabeni.app", "SorabeniLogger", LogLevel::notice, "[SorabeniApp] 100% %s %{public}s"}},
        {"debug trace",
         [] { logDebug("Diarization", "addAudio #7"); },
         {"com.sorabeni.app", "SorabeniLogger", LogLevel::debug, "[Diarization] addAudio #7"}},
        {"error without an error",
         [] { logError("TranscriptWriter", "書き込み失敗"); },
         {"com.sorabeni.app", "SorabeniLogger", LogLevel::error, "[TranscriptWriter] 書き込み失敗"}},
        {"error with an error",
         [&] { logError("SettingsView", "Skill install failed", failure); },
         {"com.sorabeni.app", "SorabeniLogger", LogLevel::error,
          "[SettingsView] Skill install failed \u2014 ディスクがいっぱいです"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, in place before the write, keeps earlier cases' lines out
        // of the comparison.
        LogCapture capture;
        c.write();
        // Comparing the full vector also fails when a line is missing or written twice.
        EXPECT_EQ(capture.records(), std::vector<LogRecord>{c.expected});
    }
}

} // namespace
} // namespace sorabeni
