/*
 * Exercises start-once behaviour and the before-send hook on local reporters rather than the
 * shared one, so that the options recorded in one case cannot carry over into the next.
 */
#include "platform/crash/CrashReporter.hpp"

#include <gtest/gtest.h>

namespace platform::crash {
namespace {

TEST(CrashReporter, StartsOnlyWithAnIngestAddressAndOnlyOnce) {
    const struct {
        const char* address;
        bool enabled;
    } cases[] = {{"", false}, {"https://key@ingest.test/1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        CrashReporter reporter;
        EXPECT_FALSE(reporter.options().has_value());
        reporter.start([&](CrashReportOptions& options) {
            options.ingestAddress = c.address;
            options.release = "r1";
        });
        // This call fills its own fresh options, so it would replace both the release and the
        // address if it were recorded. Still finding r1 and the first call's enabled state shows
        // that it was ignored as a whole, in the disabled case too.
        reporter.start([](CrashReportOptions& options) { options.release = "r2"; });
        EXPECT_EQ(reporter.isEnabled(), c.enabled);
        EXPECT_EQ(reporter.options()->release, "r1");
    }
}

TEST(CrashReporter, PassesEventsThroughTheHookWhenEnabled) {
    CrashReporter reporter;
    reporter.start([](CrashReportOptions& options) {
        options.ingestAddress = "https://key@ingest.test/1";
        options.beforeSend = [](CrashEvent event) -> std::optional<CrashEvent> {
            if (event.message == "drop") return std::nullopt;
            // Clearing the user makes the hook's edit visible in the result, while the message
            // must come through unchanged.
            event.user.reset();
            return event;
        };
    });
    const CrashEvent event{
        .message = "m", .user = CrashUser{"1", "", ""}, .exceptions = {}, .breadcrumbs = {}};
    EXPECT_EQ(reporter.prepare(event),
              (CrashEvent{.message = "m", .user = std::nullopt, .exceptions = {}, .breadcrumbs = {}}));
    EXPECT_EQ(reporter.prepare({.message = "drop", .user = {}, .exceptions = {}, .breadcrumbs = {}}),
              std::nullopt);
}

} // namespace
} // namespace platform::crash
