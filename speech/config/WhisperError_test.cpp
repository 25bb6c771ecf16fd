/*
 * Checks the error's kind, ordinal, message, equality and logging. A fixture redirects the shared
 * log into a vector for the length of each test, so a case can compare the logged lines with the
 * message.
 */
#include "speech/config/WhisperError.hpp"

#include "speech/core/Logging.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velonskrit {
namespace {

using quorincore::Logging;
using Kind = WhisperError::Kind;

class WhisperErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::shared().setLogLevel(Logging::LogLevel::error);
        // The callback captures this fixture, so it must be removed before the fixture is
        // destroyed; TearDown does that.
        Logging::shared().setLoggingCallback([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override {
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> lines;
};

TEST_F(WhisperErrorTest, DescriptionIsTheMessageAndIsLoggedEachTime) {
    const struct {
        Kind kind;
        int64_t ordinal;
        const char* message;
    } cases[] = {
        {Kind::tokenizerUnavailable, 0, "Tokenizer is unavailable"},
        {Kind::modelsUnavailable, 1,
         "Model not found. Please check the model or repo name and try again.\nError: x"},
        {Kind::prefillFailed, 2, ""},
        {Kind::audioProcessingFailed, 3, "startIndex is outside the buffer size"},
        {Kind::prepareDecoderInputsFailed, 7, "DecodingInputsType must be DecodingInputs"},
        {Kind::transcriptionFailed, 8, "Audio samples are nil"},
        {Kind::decodingFailed, 9, "Language detection failed"},
        {Kind::initializationError, 11, "anything"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The cases share one fixture, so lines from the previous case have to go first.
        lines.clear();
        const WhisperError error(c.kind, c.message);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.ordinal(), c.ordinal);
        EXPECT_EQ(std::string(error.what()), c.message);
        // Building the error and reading its kind, ordinal and text must not log.
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(error.errorDescription(), c.message);
        // The repeated call shows that logging happens per call, not once per error: two identical
        // lines are expected.
        EXPECT_EQ(error.errorDescription(), c.message);
        EXPECT_EQ(lines, (std::vector<std::string>{c.message, c.message}));
    }
}

TEST_F(WhisperErrorTest, EqualWhenKindAndMessageAreEqual) {
    const WhisperError error(Kind::transcriptionFailed, "Audio samples are nil");
    const struct {
        const char* name;
        WhisperError other;
        bool equal;
    } cases[] = {
        {"same", WhisperError(Kind::transcriptionFailed, "Audio samples are nil"), true},
        {"other kind", WhisperError(Kind::decodingFailed, "Audio samples are nil"), false},
        {"other message", WhisperError(Kind::transcriptionFailed, "Mel output is nil"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each error object is built separately, so equality has to rest on the text's content,
        // not on its address.
        EXPECT_EQ(error == c.other, c.equal);
    }
}

} // namespace
} // namespace velonskrit
