/*
 * Checks the options from the release name to the hook that edits an event. Two tests fill a plain
 * options object and call the stored beforeSend by hand, with HOME set for the length of a scope.
 * Another feeds scrubCrashEvent directly, and the last starts a reporter of its own, so the
 * process's shared client is not involved.
 */
#include "app/services/CrashReportOptions.hpp"

#include "app/testing/QtTesting.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using platform::crash::CrashEvent;
using platform::crash::CrashException;
using platform::crash::CrashReportOptions;

// Each part falls back by itself: a missing short version leaves the build number in place, and
// the other way round.
TEST(CrashReportOptions, ReleaseNameFallsBackToDefaults) {
    const struct {
        BundleVersion version;
        const char* release;
    } cases[] = {
        {{"1.2.3", "45"}, "sorabeni@1.2.3+45"},
        {{std::nullopt, "45"}, "sorabeni@0.0.0+45"},
        {{"1.2.3", std::nullopt}, "sorabeni@1.2.3+0"},
        {{std::nullopt, std::nullopt}, "sorabeni@0.0.0+0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(crashReleaseName(c.version), c.release);
    }
}

TEST(CrashReportOptions, SetsEveryOption) {
    CrashReportOptions options;
    configureCrashReportOptions(options, {"1.0", "7"}, "https://key@ingest.test/1");
    EXPECT_EQ(options.ingestAddress, "https://key@ingest.test/1");
    EXPECT_EQ(options.release, "sorabeni@1.0+7");
    EXPECT_EQ(options.environment, "production");
    EXPECT_TRUE(options.attachStacktrace);
    EXPECT_FALSE(options.sendDefaultPii);
    EXPECT_EQ(options.tracesSampleRate, 0.0);
    ASSERT_TRUE(options.beforeSend);

    // HOME is set only after the options are configured; the expected "~" appears because the hook
    // looks the folder up when it is called.
    testing::ScopedEnvironmentVariable home("HOME", "/home/alice");
    const auto sent = options.beforeSend({.message = "/home/alice/x",
                                          .user = platform::crash::CrashUser{"1", "a@x.test", "alice"},
                                          .exceptions = {{"E", "open /home/alice/a failed"}},
                                          .breadcrumbs = {"/home/alice"}});
    ASSERT_TRUE(sent.has_value());
    // Message and breadcrumbs keep the full path: only exception values are rewritten.
    EXPECT_EQ(*sent, (CrashEvent{.message = "/home/alice/x",
                                 .user = std::nullopt,
                                 .exceptions = {{"E", "open ~/a failed"}},
                                 .breadcrumbs = {"/home/alice"}}));
}

TEST(CrashReportOptions, TheHookTakesTheHomeFolderHoweverHomeIsSpelled) {
    CrashReportOptions options;
    configureCrashReportOptions(options, {}, "https://key@ingest.test/1");
    // The exception text holds the plain path, so a folder taken verbatim from HOME, such as
    // "/home/alice//", would not be found in it; the spelling has to be normalised before the
    // search.
    for (const char* spelling : {"/home/alice", "/home/alice/", "/home/alice//", "/home/./alice/."}) {
        SCOPED_TRACE(spelling);
        testing::ScopedEnvironmentVariable home("HOME", spelling);
        const auto sent = options.beforeSend({.message = "",
                                              .user = std::nullopt,
                                              .exceptions = {{"E", "open /home/alice/a"}},
                                              .breadcrumbs = {}});
        ASSERT_TRUE(sent.has_value());
        ASSERT_EQ(sent->exceptions.size(), 1u);
        EXPECT_EQ(sent->exceptions[0].value, "open ~/a");
    }
}

// The row with two exceptions covers adjacent matches: in "x/h/h" the second match starts right
// behind the first "~". The user is set in every row, so its removal is checked for the empty home
// path too.
TEST(CrashReportOptions, ScrubsTheHomeFolderFromExceptionValuesOnly) {
    const struct {
        const char* name;
        std::string home;
        std::vector<CrashException> in;
        std::vector<CrashException> out;
    } cases[] = {
        {"twice", "/home/bob", {{"E", "/home/bob/a and /home/bob/b"}}, {{"E", "~/a and ~/b"}}},
        {"absent", "/home/bob", {{"E", "/tmp/x"}}, {{"E", "/tmp/x"}}},
        {"several exceptions", "/h", {{"A", "/h"}, {"B", "x/h/h"}}, {{"A", "~"}, {"B", "x~~"}}},
        {"empty home replaces nothing", "", {{"E", "/home/bob/a"}}, {{"E", "/home/bob/a"}}},
        {"no exceptions", "/home/bob", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = scrubCrashEvent(
            {.message = "", .user = platform::crash::CrashUser{}, .exceptions = c.in, .breadcrumbs = {}},
            c.home);
        EXPECT_EQ(event.exceptions, c.out);
        EXPECT_FALSE(event.user.has_value());
    }
}

TEST(CrashReportOptions, TheProjectAddressIsEmptySoTheClientStaysOff) {
    platform::crash::CrashReporter reporter;
    // No address is passed, so the default kCrashIngestAddress applies. The reporter stays
    // disabled yet keeps the options it was given.
    reporter.start([](CrashReportOptions& options) { configureCrashReportOptions(options, {}); });
    EXPECT_FALSE(reporter.isEnabled());
    EXPECT_EQ(reporter.options()->release, "sorabeni@0.0.0+0");
    EXPECT_EQ(reporter.prepare({}), std::nullopt);
}

} // namespace
} // namespace sorabeni
