/*
 * Checks the helpers of the backend clients on literal input, with no server and no event loop:
 * how a POST is put together, how a body becomes text, and which JSON answers are accepted.
 */
#include "app/services/BackendClient.hpp"

#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

TEST(BackendClient, BuildsThePostWithBearerTokenTypeAndIdleTimeOut) {
    const BackendConfig config{.baseURL = "https://backend.test"};
    const struct {
        const char* token;
        const char* authorization;
    } cases[] = {{"abc", "Bearer abc"}, {"", "Bearer "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization);
        const auto request = makeBackendRequest(config, "/context", c.token, "application/json",
                                                std::chrono::seconds(30), "{}");
        EXPECT_EQ(request.url, "https://backend.test/context");
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.headers.value("Authorization"), c.authorization);
        EXPECT_EQ(request.headers.value("Content-Type"), "application/json");
        EXPECT_EQ(request.idleTimeout, std::chrono::seconds(30));
        EXPECT_EQ(request.body, "{}");
    }
}

// The byte 0xFF never occurs in UTF-8, and 0xC3 announces a second byte that is missing. One bad
// byte turns the whole body into "unknown", so the leading "ok" is lost too.
TEST(BackendClient, ResponseTextIsUtf8OrUnknown) {
    const struct {
        std::string body;
        const char* text;
    } cases[] = {{"", ""}, {"エラー", "エラー"}, {"\xff", "unknown"}, {"ok\xc3", "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(responseText(c.body), c.text);
    }
}

TEST(BackendClient, AnswersAreObjectsOrArraysOnly) {
    EXPECT_EQ(parseAnswerObject(R"({"a":"b"})"), nlohmann::json({{"a", "b"}}));
    EXPECT_EQ(parseAnswerObject("[1,2]"), nlohmann::json::object());
    // Empty input, bare scalars, a cut-off object and text after a complete one.
    for (const char* body : {"", "42", "\"text\"", "null", "{", "{} x"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW((void)parseAnswerObject(body), platform::system::JsonDecodingError);
    }
}

} // namespace
} // namespace sorabeni
