/*
 * Fills in the options of the crash-report client and edits each event before it is sent.
 * startCrashReporting hands the client a callback that runs configureCrashReportOptions; this
 * stores a hook, and the hook later passes an event and the current home folder to
 * scrubCrashEvent.
 */
#include "app/services/CrashReportOptions.hpp"

#include "platform/system/Files.hpp"

namespace sorabeni {

std::string crashReleaseName(const BundleVersion& version) {
    return "sorabeni@" + version.shortVersion.value_or("0.0.0") + "+" + version.buildNumber.value_or("0");
}

void configureCrashReportOptions(platform::crash::CrashReportOptions& options, const BundleVersion& version,
                                 std::string_view ingestAddress) {
    options.ingestAddress = std::string(ingestAddress);
    options.release = crashReleaseName(version);
    options.environment = "production";
    options.attachStacktrace = true;
    options.sendDefaultPii = false;
    options.tracesSampleRate = 0.0;
    options.beforeSend = [](platform::crash::CrashEvent event) -> std::optional<platform::crash::CrashEvent> {
        // Read on every call: the hook keeps no state.
        const auto home = platform::system::standardFolder(platform::system::StandardFolder::home).string();
        return scrubCrashEvent(std::move(event), home);
    };
}

platform::crash::CrashEvent scrubCrashEvent(platform::crash::CrashEvent event, std::string_view homePath) {
    // Goes first, so the early return for an empty home path also yields an event without a user.
    event.user.reset();
    // An empty pattern would match everywhere and never advance.
    if (homePath.empty()) return event;
    for (auto& exception : event.exceptions) {
        std::string& value = exception.value;
        // The search resumes one past the match, just behind the "~" written there, so it ends
        // even if the path itself contains "~". With the path "/h", "x/h/h" becomes "x~/h" and
        // then "x~~".
        for (auto at = value.find(homePath); at != std::string::npos; at = value.find(homePath, at + 1)) {
            value.replace(at, homePath.size(), "~");
        }
    }
    return event;
}

void startCrashReporting(const BundleVersion& version) {
    platform::crash::CrashReporter::shared().start(
        [&](platform::crash::CrashReportOptions& options) { configureCrashReportOptions(options, version); });
}

} // namespace sorabeni
