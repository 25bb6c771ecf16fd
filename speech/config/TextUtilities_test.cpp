#include "speech/config/TextUtilities.hpp"

#include "speech/core/Logging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velonskrit {
namespace {

using quorincore::Logging;

class LogCapture {
public:
    LogCapture() {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() {
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines;
};

// Expected sizes follow from the DEFLATE format: one final block with fixed codes is a 3-bit
// header, 8 bits per literal 0-143, 9 bits per literal 144-255 and a 7-bit end code, padded to
// whole bytes.
TEST(TextUtilities, CompressionRatioOfTokens) {
    const struct {
        const char* name;
        std::vector<int64_t> tokens;
        float ratio;
    } cases[] = {
        // Bytes 00 00 00 00: 3 + 4 x 8 + 7 = 42 bits, 6 bytes.
        {"one token 0", {0}, 4.0f / 6.0f},
        // Bytes BC C4 00 00 (50364 little-endian): 3 + 9 + 9 + 8 + 8 + 7 = 44 bits, 6 bytes.
        {"one token 50364", {50364}, 4.0f / 6.0f},
        // An empty final block: 3 + 7 bits, 2 bytes.
        {"no tokens", {}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(c.tokens), c.ratio);
    }
}

TEST(TextUtilities, RepetitiveTokensExceedTheFallbackThreshold) {
    const std::vector<int64_t> repeated(200, 50364);
    const float ratio = TextUtilities::compressionRatio(repeated);
    EXPECT_GT(ratio, 2.4f * 10);
    EXPECT_EQ(TextUtilities::compressionRatio(repeated), ratio);

    std::vector<int64_t> varied;
    for (int64_t i = 0; i < 200; ++i) varied.push_back(50257 + (i * 7919) % 1500);
    EXPECT_LT(TextUtilities::compressionRatio(varied), 2.4f);
}

TEST(TextUtilities, CompressionRatioOfText) {
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::string text;
        float ratio;
        std::vector<std::string> log;
    } cases[] = {
        // "a": 3 + 8 + 7 = 18 bits, 3 bytes.
        {"one letter", "a", 1.0f / 3.0f, {}},
        // "あ" is E3 81 82: 3 + 9 + 8 + 8 + 7 = 35 bits, 5 bytes.
        {"one kana", "\u3042", 3.0f / 5.0f, {}},
        {"empty", "", infinity, {}},
        {"not UTF-8", std::string("ab\xff", 3), infinity, {"String encoding error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogCapture capture;
        EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(c.text), c.ratio);
        EXPECT_EQ(capture.lines, c.log);
    }
}

} // namespace
} // namespace velonskrit
