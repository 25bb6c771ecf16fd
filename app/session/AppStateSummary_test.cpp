/*
 * Checks how a finished meeting gets its summary, from the pure text helpers up to whole sessions
 * against a scripted backend. The helper tests call the static functions of AppState directly with
 * fixed input. The session tests share a signed-in fixture: each starts a session, delivers a
 * line, stops the capture and then looks at the requests, the transcript file, the log or the
 * events on the bus. Since the summary runs in the background, they wait for that work to end
 * before judging the outcome.
 */
#include "app/session/AppState.hpp"

#include "app/session/testing/SessionTestSupport.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::PinnedEnvironment;
using testing::ScriptedReply;
using testing::SessionFixture;
using testing::waitUntil;

TEST(AppStateShortSummary, KeepsTheFirstSentenceWithinTheLimit) {
    // With a limit of 60, the 75 characters are cut to 59 so that the ellipsis takes the sixtieth
    // place, while exactly 60 stay whole.
    std::string longSentence;
    for (int i = 0; i < 75; ++i) longSentence += "あ";
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "い";
    std::string fiftyNine;
    for (int i = 0; i < 59; ++i) fiftyNine += "あ";

    // The rows cover each way through the function. "..." holds nothing but sentence ends, so no
    // sentence is collected and the trimmed text itself comes back. The space before a full stop
    // survives the first trim and goes only in the last one.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"two sentences", "予算を確認した。次回は来週。", "予算を確認した"},
        {"leading terminator", "。予算を確認した。次回は来週", "予算を確認した"},
        {"terminators only", "...", "..."},
        {"fullwidth full stop", "予算を確認した．次回", "予算を確認した"},
        {"line feed first", "予算\nを確認した。", "予算"},
        {"carriage return", "予算\rを確認した。", "予算"},
        {"CR LF does not end it", "予算\r\nを確認した。", "予算\r\nを確認した"},
        {"space before the full stop", "  予算を確認した 。次", "予算を確認した"},
        {"75 characters", longSentence + "。", fiftyNine + "\u2026"},
        {"exactly 60 characters", sixty + "。次", sixty},
        {"blank", " \n\u3000\r\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppState::makeShortSummary(c.text, 60), c.expected);
    }
}

TEST(AppStateSummaryText, OneLinePerTranscriptLineWithTheShownLabel) {
    const PinnedEnvironment pinned;
    const std::vector<TranscriptLine> lines = {
        {platform::system::Uuid::random(), PinnedEnvironment::at(9, 5, 7), "おはよう", AudioSource::mic,
         std::nullopt},
        {platform::system::Uuid::random(), PinnedEnvironment::at(9, 5, 11), "どうも", AudioSource::system,
         std::nullopt},
        {platform::system::Uuid::random(), PinnedEnvironment::at(21, 0, 0), "司会です", AudioSource::system,
         "司会"},
        {platform::system::Uuid::random(), PinnedEnvironment::at(21, 0, 1), "空", AudioSource::mic, ""},
    };
    // Unlabelled lines show the catalogue names of their sources; an empty label stays empty.
    EXPECT_EQ(AppState::summaryText(lines), "[09:05:07] (" + displayName(AudioSource::mic) + ") おはよう\n" +
                                                "[09:05:11] (" + displayName(AudioSource::system) +
                                                ") どうも\n" +
                                                "[21:00:00] (司会) 司会です\n"
                                                "[21:00:01] () 空");
    // With no lines the loop adds nothing; requestSummary returns before it gets this far, so the
    // case is only reachable by a direct call.
    EXPECT_EQ(AppState::summaryText({}), "");
}

class SummaryTest : public SessionFixture {
protected:
    void SetUp() override {
        // An ASSERT inside a helper leaves only that helper; the wrapper stops the set-up here as
        // well.
        ASSERT_NO_FATAL_FAILURE(makeLoadedState());
        // requestSummary returns early when there is no current user, so the tests that expect a
        // request depend on this.
        signIn();
        engine->setText(1, "予算の確認");
        QObject::connect(&eventBus, &EventBus::subject,
                         [this](const AppEvent& event) { events.push_back(event); });
    }

    // Holds whatever the bus sends, of any kind, so the size checks also fail on an unrelated
    // event.
    std::vector<AppEvent> events;
};

TEST_F(SummaryTest, OnlyANonEmptySummaryIsWrittenAndAnnounced) {
    const struct {
        const char* name;
        ScriptedReply reply;
        bool written;
    } cases[] = {
        {"summary", {.body = R"({"summary": "予算を確認した。", "actionItems": ["見積もり"]})"}, true},
        {"blank summary", {.body = R"({"summary": " \n ", "actionItems": []})"}, false},
        {"server error", {.status = 500, .body = "down", .contentType = "text/plain"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        backend.reply("/summarize", c.reply);
        // The rows share one backend whose requests add up, so each row looks for one more than
        // before.
        const auto requestsBefore = backend.requests("/summarize").size();
        startSession();
        // Read while the session is running, because the writer may have no path once the capture
        // has stopped.
        const auto path = *state->transcriptWriter().filePath();
        deliver(1, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
        // A transcript without lines is never summarised, so stopping before this one arrives
        // would bring no request.
        ASSERT_TRUE(waitForLines(1));
        state->stopCapture({});
        // The request reads the token on the main thread, so the loop keeps running meanwhile.
        ASSERT_TRUE(waitUntil([&] { return backend.requests("/summarize").size() == requestsBefore + 1; }));
        // A request that has arrived is not yet a summary written: the reply, the file write and
        // the event come later.
        waitForBackgroundWork();
        const std::string text = readTranscript(path);
        EXPECT_EQ(text.find("summary: \"予算を確認した\"") != std::string::npos, c.written) << text;
        // The event is posted only after the write, and a blank or failed summary returns before
        // both.
        EXPECT_EQ(events.size(), c.written ? 1u : 0u);
    }
}

// Without an account the backend refuses every summary: none is asked for, and the log does not
// report a failure at every meeting's end.
TEST_F(SummaryTest, NoSummaryIsAskedForWithoutAnAccount) {
    authManager.setCurrentUser(std::nullopt);
    // A usable reply, so that a request made by mistake would also show in the file and on the
    // bus.
    backend.reply("/summarize", {.body = R"({"summary": "予算を確認した。", "actionItems": []})"});
    platform::system::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto path = *state->transcriptWriter().filePath();
    deliver(1, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    state->stopCapture({});
    waitForBackgroundWork();
    EXPECT_TRUE(backend.requests("/summarize").empty());
    // Both messages requestSummary can log, for a cancelled and for a skipped summary, contain
    // this word.
    for (const auto& message : log.messages()) EXPECT_EQ(message.find("要約"), std::string::npos) << message;
    EXPECT_EQ(readTranscript(path).find("summary: \"予算"), std::string::npos);
    EXPECT_TRUE(events.empty());
}

// A quit at once does not wait for the backend: the summary under way is called off, and the
// meeting the quit ends asks for none.
TEST_F(SummaryTest, AQuitAtOnceWaitsForNoSummary) {
    // Keeps the first request unanswered, so the quit finds it still under way.
    backend.reply("/summarize", {.stall = true});
    platform::system::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startSession());
    deliver(1, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    state->stopCapture({});
    // The request reads the token on the main thread, so the loop keeps running meanwhile.
    ASSERT_TRUE(waitUntil([&] { return backend.requests("/summarize").size() == 1; }));
    // A second meeting is running while the first one's summary is pending, so the quit meets both
    // cases at once.
    ASSERT_NO_FATAL_FAILURE(startSession());
    deliver(1, AudioSource::mic, PinnedEnvironment::at(14, 1, 5));
    ASSERT_TRUE(waitForLines(1));

    // Comes before the stop, so that ending the second meeting already counts as quitting and
    // requestSummary returns without a request. The first summary has to end through
    // CancellationError, the one path that logs the message expected below.
    state->finishSessionsNow();
    state->stopCapture({});
    waitForBackgroundWork();
    const auto messages = log.messages();
    // Not the client's time-out: the request was called off.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[AppState] 要約生成を中止 (終了のため)"),
              messages.end());
    EXPECT_EQ(backend.requests("/summarize").size(), 1u) << "the meeting the quit ends asks for none";
}

} // namespace
} // namespace sorabeni
