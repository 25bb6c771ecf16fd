/*
 * Runs ContextService against a FakeBackend and checks both directions: the JSON body it posts to
 * "/context" and what it makes of the replies. Each test scripts a reply where one is needed,
 * calls fetchContext with lines of a local type, and looks at the result, the exception or the
 * recorded requests. The printed times depend on the time zone, so the fixture sets TZ to UTC for
 * as long as it lives.
 */
#include "app/services/ContextService.hpp"

#include "app/services/testing/FakeBackend.hpp"
#include "app/testing/QtTesting.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::ScriptedReply;

// A type of its own, since fetchContext is a template that needs only `timestamp` and `text` from
// its lines.
struct Line {
    std::chrono::system_clock::time_point timestamp;
    std::string text;
};

// The prompts stay empty because the context request reads only the token.
BackendAccount tokenOnly(std::optional<std::string> token) {
    return {.sessionToken = [token] { return token; }, .recognitionPrompt = {}, .correctionPrompt = {}};
}

// `zone` is declared first, so TZ is already set when the backend is built and is restored only
// after the backend is gone.
class ContextServiceTest : public ::testing::Test {
protected:
    // Times print the same everywhere in UTC.
    sorabeni::testing::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    FakeBackend backend;
    // 2026-01-01 09:00:00 UTC plus `seconds`.
    static std::chrono::system_clock::time_point at(int seconds) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'767'258'000 + seconds));
    }
};

TEST_F(ContextServiceTest, SendsTheLastLinesAsOneText) {
    backend.reply("/context", {.body = R"({"context":"議題","tokensUsed":42})"});
    std::vector<Line> lines;
    // Line i carries the time at(i), which lets the checks tell from a timestamp which line was
    // sent.
    for (int i = 1; i <= 45; ++i) lines.push_back({at(i), "line " + std::to_string(i)});
    ContextService service(backend.config(), tokenOnly("tok"));

    const auto result = service.fetchContext(lines, 30);
    EXPECT_EQ(result, (MeetingContext{"議題", 42, at(16), at(45)}));
    const auto body = platform::system::parseJson(backend.requests("/context").back().body);
    const auto text = body.at("recentLines").get<std::string>();
    // The first and last rows of the joined text confirm the cut, the order and that no line feed
    // trails.
    EXPECT_EQ(text.substr(0, text.find('\n')), "[09:00:16] line 16");
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "[09:00:45] line 45");
    // `recentLines` is the only member of the request.
    EXPECT_EQ(body.size(), 1u);
}

TEST_F(ContextServiceTest, OneLineAndALineWithALineFeed) {
    backend.reply("/context", {.body = R"({"context":"c"})"});
    ContextService service(backend.config(), tokenOnly(std::nullopt));
    // A count above the number of lines sends them all. The inner line feed passes through
    // unchanged, and its second half gets no time prefix of its own. at(3600) is one hour after
    // 09:00, hence 10:00:00.
    const std::vector<Line> lines = {{at(3600), "first\nsecond"}};
    const auto result = service.fetchContext(lines, 30);
    EXPECT_EQ(result.startTime, result.endTime);
    const auto request = backend.requests("/context").back();
    EXPECT_EQ(platform::system::parseJson(request.body).at("recentLines"), "[10:00:00] first\nsecond");
    EXPECT_EQ(request.header("Authorization"), "Bearer") << "sent without a token, trimmed by the server";
}

// The check of the recorded requests matters as much as the error: the refusal must come before
// anything is sent.
TEST_F(ContextServiceTest, NoLinesFailBeforeAnyRequest) {
    ContextService service(backend.config(), tokenOnly("tok"));
    try {
        (void)service.fetchContext(std::vector<Line>{}, 30);
        ADD_FAILURE() << "no error";
    } catch (const ContextError& error) {
        EXPECT_EQ(error.kind(), ContextError::Kind::emptyTranscript);
    }
    EXPECT_TRUE(backend.requests("/context").empty());
}

TEST_F(ContextServiceTest, ReadsWhatTheAnswerHolds) {
    // Each member is judged alone, so a wrong type in one leaves the other intact: a numeric
    // context gives "" but keeps the 7 tokens. An array as the whole answer yields both defaults
    // instead of an exception.
    const struct {
        const char* name;
        const char* body;
        const char* context;
        int64_t tokensUsed;
    } cases[] = {
        {"both", R"({"context":"c","tokensUsed":7})", "c", 7},
        {"no tokensUsed", R"({"context":"c"})", "c", 0},
        {"tokensUsed as text", R"({"context":"c","tokensUsed":"7"})", "c", 0},
        {"context as number", R"({"context":1,"tokensUsed":7})", "", 7},
        {"fractional tokensUsed", R"({"tokensUsed":7.5})", "", 0},
        {"array", R"(["context"])", "", 0},
    };
    ContextService service(backend.config(), tokenOnly("tok"));
    const std::vector<Line> lines = {{at(0), "x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reply("/context", {.body = c.body});
        const auto result = service.fetchContext(lines, 30);
        EXPECT_EQ(result.context, c.context);
        EXPECT_EQ(result.tokensUsed, c.tokensUsed);
    }
}

TEST_F(ContextServiceTest, FailsWithTheErrorOfEachAnswer) {
    ContextService service(backend.config(), tokenOnly("tok"));
    const std::vector<Line> lines = {{at(0), "x"}};
    // A 429 carries neither status nor body, so 0 and "" are expected there. Other codes keep
    // both, and a 201 counts as a failure too.
    const struct {
        const char* name;
        ScriptedReply reply;
        ContextError::Kind kind;
        int status;
        const char* text;
    } cases[] = {
        {"429", {.status = 429, .body = "x"}, ContextError::Kind::tokenLimitReached, 0, ""},
        {"500", {.status = 500, .body = "down"}, ContextError::Kind::serverError, 500, "down"},
        {"201", {.status = 201, .body = "{}"}, ContextError::Kind::serverError, 201, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reply("/context", c.reply);
        try {
            (void)service.fetchContext(lines, 30);
            ADD_FAILURE() << "no error";
        } catch (const ContextError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.statusCode(), c.status);
            EXPECT_EQ(error.responseText(), c.text);
        }
    }
    // Failures below the level of the status keep their own types: broken JSON surfaces as a
    // JsonDecodingError and a stalled reply as a NetError, neither wrapped in a ContextError.
    backend.reply("/context", {.body = "{oops"});
    EXPECT_THROW((void)service.fetchContext(lines, 30), platform::system::JsonDecodingError);
    backend.reply("/context", {.stall = true});
    EXPECT_THROW((void)service.fetchContext(lines, 30), platform::net::NetError);
}

} // namespace
} // namespace sorabeni
