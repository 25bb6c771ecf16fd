#pragma once

// The options with which the crash-report client starts, first thing at launch: the ingest
// address, the release name, the environment, and a before-send hook that removes the user and
// writes the home folder as "~" in exception texts.

#include "platform/crash/CrashReporter.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sorabeni {

// The project's ingest address at the reporting service. Empty: crash reporting stays off.
inline constexpr std::string_view kCrashIngestAddress = "";

// The application's version, as its package declares it; absent parts take defaults.
struct BundleVersion {
    std::optional<std::string> shortVersion; // "0.0.0" when absent
    std::optional<std::string> buildNumber;  // "0" when absent
};

// "sorabeni@<shortVersion>+<buildNumber>"
[[nodiscard]] std::string crashReleaseName(const BundleVersion& version);

// Sets, in this order: ingest address, release name, environment "production", stack traces
// on, default personal data off, tracing sample rate 0, and the before-send hook.
void configureCrashReportOptions(platform::crash::CrashReportOptions& options, const BundleVersion& version,
                                 std::string_view ingestAddress = kCrashIngestAddress);

// The before-send hook: the event without its user, with every occurrence of `homePath` in each
// exception's value replaced by "~". An empty home path replaces nothing.
[[nodiscard]] platform::crash::CrashEvent scrubCrashEvent(platform::crash::CrashEvent event,
                                                          std::string_view homePath);

// Starts the process's client with these options.
void startCrashReporting(const BundleVersion& version);

} // namespace sorabeni
