/*
 * Runs events against a fake backend and compares what was logged with what was posted. Most of
 * the checks use a launcher that runs the job inside track(), so requests can be counted straight
 * after the call; the last test leaves the launcher out to exercise the thread-pool default.
 */
#include "app/services/Analytics.hpp"

#include "app/services/testing/FakeBackend.hpp"
#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using testing::FakeBackend;

// Runs the job at once, so that what was sent is known when track() returns.
const Analytics::Launcher inlineLauncher = [](std::function<void()> job) { job(); };

TEST(Analytics, LogsEveryEventAndSendsOnlyWithAToken) {
    FakeBackend backend;
    const struct {
        const char* name;
        std::optional<std::string> token;
        Analytics::Properties properties;
        const char* logged;
        std::optional<nlohmann::json> body;
    } cases[] = {
        {"signed out", std::nullopt, {}, "[capture_started] [:]", std::nullopt},
        {"empty token",
         "",
         {{"feature", "context"}},
         "[capture_started] [\"feature\": \"context\"]",
         std::nullopt},
        {"no properties", "tok", {}, "[capture_started] [:]", nlohmann::json{{"event", "capture_started"}}},
        {"context",
         "tok",
         {{"feature", "context"}},
         "[capture_started] [\"feature\": \"context\"]",
         nlohmann::json{{"event", "capture_started"}, {"properties", {{"feature", "context"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The backend is shared by the cases and keeps earlier requests, so each case is judged by
        // the growth of the list: one more with a usable token, none without.
        const auto before = backend.requests("/analytics/event").size();
        platform::system::LogCapture log;
        Analytics analytics(
            backend.config(), [token = c.token] { return token; }, inlineLauncher);
        analytics.track(Analytics::Event::captureStarted, c.properties);

        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].category, "analytics");
        EXPECT_EQ(records[0].level, platform::system::LogLevel::info);
        EXPECT_EQ(records[0].message, c.logged);

        const auto requests = backend.requests("/analytics/event");
        // Ends the case here, as there is no new request for the checks below to look at.
        if (!c.body) {
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok");
        // Compared as parsed JSON, so the order of members and the spacing do not matter.
        EXPECT_EQ(platform::system::parseJson(requests.back().body), *c.body);
    }
}

// With the inline launcher an exception leaving the job would come out of track(), so this covers
// the handler inside the job, for an error status as well as for an answer that does not come.
TEST(Analytics, AFailingBackendChangesNothingForTheCaller) {
    FakeBackend backend;
    Analytics analytics(
        backend.config(), [] { return std::optional<std::string>("tok"); }, inlineLauncher);
    for (const auto& reply :
         {testing::ScriptedReply{.status = 500, .body = "x"}, testing::ScriptedReply{.stall = true}}) {
        backend.reply("/analytics/event", reply);
        EXPECT_NO_THROW(analytics.track(Analytics::Event::captureStarted));
    }
}

TEST(Analytics, TheDefaultLauncherDoesNotWait) {
    FakeBackend backend;
    backend.reply("/analytics/event", {.stall = true});
    Analytics analytics(backend.config(), [] { return std::optional<std::string>("tok"); });
    analytics.track(Analytics::Event::captureStarted); // returns while the backend holds the answer
    // Returning early is not enough: the job must also have reached the backend, which happens on
    // another thread and so has to be waited for.
    EXPECT_TRUE(backend.waitForRequests("/analytics/event", 1));
}

} // namespace
} // namespace sorabeni
