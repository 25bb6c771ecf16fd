/*
 * Runs the corrector against a scripted local HTTP backend and checks both sides of the exchange:
 * what was sent and which text came back. The account is built from lambdas over fixed strings, so
 * no sign-in state or dictionary object is involved. Each test starts its own backend, whose short
 * time-outs keep the stalled case brief.
 */
#include "app/services/TextCorrector.hpp"

#include "app/services/testing/FakeBackend.hpp"
#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using testing::FakeBackend;
using testing::ScriptedReply;

BackendAccount account(std::optional<std::string> token, std::string prompt) {
    return {.sessionToken = [token] { return token; },
            .recognitionPrompt = {},
            .correctionPrompt = [prompt] { return prompt; }};
}

TEST(TextCorrector, SendsNothingWithoutAToken) {
    FakeBackend backend;
    for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        TextCorrector corrector(backend.config(), account(token, "dict"));
        EXPECT_EQ(corrector.correct("えーと"), "えーと");
    }
    // The equal text alone would prove little: no reply is scripted, so a request would get a 404
    // and give the input back as well.
    EXPECT_TRUE(backend.requests("/correct").empty());
}

TEST(TextCorrector, SendsTheTextAndTheDictionaryWhenThereIsOne) {
    FakeBackend backend;
    backend.reply("/correct", {.body = R"({"corrected":"ソラベニ"})"});
    const struct {
        std::string prompt;
        nlohmann::json body;
    } cases[] = {
        {"", {{"text", "そらべに"}}},
        {"用語:\nソラベニ", {{"text", "そらべに"}, {"dictionary", "用語:\nソラベニ"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        TextCorrector corrector(backend.config(), account("tok", c.prompt));
        EXPECT_EQ(corrector.correct("そらべに"), "ソラベニ");
        // The backend records across both rounds, so the last request is the one of this case.
        const auto request = backend.requests("/correct").back();
        EXPECT_EQ(request.header("Authorization"), "Bearer tok");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // Matching the whole object also proves that the empty prompt sends no dictionary key.
        EXPECT_EQ(platform::system::parseJson(request.body), c.body);
    }
}

TEST(TextCorrector, EveryFailureGivesTheInputBack) {
    FakeBackend backend;
    // The oversized body is 2 << 20 = 2,097,152 opening braces, which is not valid JSON at any
    // length. The 201 case shows that other success codes are refused too.
    const struct {
        const char* name;
        ScriptedReply reply;
        const char* result;
    } cases[] = {
        {"corrected", {.body = R"({"corrected":"直した"})"}, "直した"},
        {"one space is a text", {.body = R"({"corrected":" "})"}, " "},
        {"empty", {.body = R"({"corrected":""})"}, "input"},
        {"number", {.body = R"({"corrected":3})"}, "input"},
        {"missing", {.body = R"({"text":"x"})"}, "input"},
        {"array", {.body = R"(["corrected"])"}, "input"},
        {"not JSON", {.body = "<html>"}, "input"},
        {"500", {.status = 500, .body = R"({"corrected":"x"})"}, "input"},
        {"201", {.status = 201, .body = R"({"corrected":"x"})"}, "input"},
        {"429", {.status = 429, .body = ""}, "input"},
        {"time-out", {.stall = true}, "input"},
        {"oversized", {.body = std::string(2 << 20, '{')}, "input"},
    };
    TextCorrector corrector(backend.config(), account("tok", ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reply("/correct", c.reply);
        EXPECT_EQ(corrector.correct("input"), c.result);
    }
}

TEST(TextCorrector, AnUnreachableBackendGivesTheInputBack) {
    BackendConfig config;
    {
        // Its destructor stops the server at the end of this block, which leaves a config whose
        // port no longer answers: the request fails in transport, not by status.
        FakeBackend gone;
        config = gone.config();
    }
    TextCorrector corrector(config, account("tok", ""));
    EXPECT_EQ(corrector.correct("input"), "input");
}

} // namespace
} // namespace sorabeni
