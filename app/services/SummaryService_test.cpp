/*
 * Drives SummaryService against a FakeBackend that answers "/summarize" with scripted replies and
 * records the requests it got. A test scripts the reply, calls summarize, and then looks at the
 * result, the exception or the recorded request. The backend lives for a whole test, so a later
 * reply replaces the earlier one.
 */
#include "app/services/SummaryService.hpp"

#include "app/services/testing/FakeBackend.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using testing::FakeBackend;
using testing::ScriptedReply;

// The lambda holds its own copy of the token, so it does not depend on the argument's lifetime.
// The prompts stay empty because summarize reads only the token.
BackendAccount tokenOnly(std::optional<std::string> token) {
    return {.sessionToken = [token] { return token; }, .recognitionPrompt = {}, .correctionPrompt = {}};
}

TEST(SummaryService, ABlankTranscriptFailsBeforeAnyRequest) {
    FakeBackend backend;
    SummaryService service(backend.config(), tokenOnly("tok"));
    // U+3000 is the ideographic space; it counts as white space too, so all three rows are empty
    // after trimming.
    for (const char* transcript : {"", " \n\t ", "\u3000"}) {
        SCOPED_TRACE(transcript);
        try {
            (void)service.summarize(transcript);
            ADD_FAILURE() << "no error";
        } catch (const SummaryError& error) {
            EXPECT_EQ(error.kind(), SummaryError::Kind::emptyTranscript);
            EXPECT_EQ(error.description(), "summary.emptyTranscript") << "the key without a catalogue";
        }
    }
    EXPECT_TRUE(backend.requests("/summarize").empty());
}

TEST(SummaryService, SendsTheTrimmedTranscript) {
    FakeBackend backend;
    backend.reply("/summarize", {.body = R"({"summary":"要約","actionItems":["a","b"]})"});
    const struct {
        std::optional<std::string> token;
        // Without a token the header is still sent, holding the bare word "Bearer".
        const char* authorization;
    } cases[] = {{"tok", "Bearer tok"}, {std::nullopt, "Bearer"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization);
        SummaryService service(backend.config(), tokenOnly(c.token));
        // Only the ends are trimmed: the leading line break and the two trailing spaces go, the
        // line break between the entries stays.
        EXPECT_EQ(service.summarize("\n[10:00:00] (A) one\n[10:00:05] (B) two  "),
                  (SummaryResult{"要約", {"a", "b"}}));
        // The backend keeps the requests of earlier rows, so the last one belongs to this row.
        const auto request = backend.requests("/summarize").back();
        EXPECT_EQ(request.header("Authorization"), c.authorization);
        EXPECT_EQ(platform::system::parseJson(request.body),
                  nlohmann::json({{"transcript", "[10:00:00] (A) one\n[10:00:05] (B) two"}}));
    }
}

// Missing or mistyped members are no errors: they fold into an empty summary or list, and even a
// top-level array gives an empty result. The number among the items empties the list but leaves
// the summary.
TEST(SummaryService, ReadsWhatTheAnswerHolds) {
    FakeBackend backend;
    const struct {
        const char* name;
        const char* body;
        SummaryResult result;
    } cases[] = {
        {"both", R"({"summary":"s","actionItems":["x"]})", {"s", {"x"}}},
        {"a number among the items", R"({"summary":"s","actionItems":["x",1]})", {"s", {}}},
        {"no summary", R"({"actionItems":["x"]})", {"", {"x"}}},
        {"summary of another type", R"({"summary":1})", {"", {}}},
        {"neither", "{}", {"", {}}},
        {"array", R"(["summary"])", {"", {}}},
    };
    SummaryService service(backend.config(), tokenOnly("tok"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reply("/summarize", {.body = c.body});
        EXPECT_EQ(service.summarize("text"), c.result);
    }
}

// 429 and 500 both end in serverError with the body as text; a body that is not UTF-8 reads
// "unknown", while an empty one stays empty.
TEST(SummaryService, FailsWithTheErrorOfEachAnswer) {
    FakeBackend backend;
    const struct {
        const char* name;
        ScriptedReply reply;
        int status; // 0: not a server error
        const char* text;
    } cases[] = {
        {"429 has no case of its own", {.status = 429, .body = "limit"}, 429, "limit"},
        {"500", {.status = 500, .body = "boom"}, 500, "boom"},
        {"500 not UTF-8", {.status = 500, .body = "\xff"}, 500, "unknown"},
        {"500 empty", {.status = 500, .body = ""}, 500, ""},
    };
    SummaryService service(backend.config(), tokenOnly("tok"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reply("/summarize", c.reply);
        try {
            (void)service.summarize("text");
            ADD_FAILURE() << "no error";
        } catch (const SummaryError& error) {
            EXPECT_EQ(error.kind(), SummaryError::Kind::serverError);
            EXPECT_EQ(error.statusCode(), c.status);
            EXPECT_EQ(error.responseText(), c.text);
        }
    }
    // The remaining failures are not SummaryError: summarize catches nothing, so parse and network
    // errors reach the caller with their own types.
    backend.reply("/summarize", {.body = "not json"});
    EXPECT_THROW((void)service.summarize("text"), platform::system::JsonDecodingError);
    backend.reply("/summarize", {.stall = true});
    EXPECT_THROW((void)service.summarize("text"), platform::net::NetError);
}

} // namespace
} // namespace sorabeni
