/*
 * Checks the shared logger from the outside, by what reaches an installed callback or a capture of
 * the system log. The fixture tests all act on the one Logging::shared() object, so its level and
 * callback are state that would leak from test to test without the resets around them. A typical
 * test installs the recording callback, sets a level, calls the static log functions and compares
 * the recorded texts in order. The raw-value and timing-line tests use static conversions and need
 * no fixture.
 */
#include "speech/core/Logging.hpp"

#include "speech/core/ModelState.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorincore {
namespace {

using platform::system::LogCapture;
using platform::system::LogRecord;
using Level = Logging::LogLevel;

class LoggingTest : public ::testing::Test {
protected:
    // Level none is the starting point, so a test that expects output has to raise the level
    // first. An empty callback sends messages to the system log.
    void SetUp() override {
        Logging::shared().setLogLevel(Level::none);
        Logging::shared().setLoggingCallback({});
    }
    // The recording callback holds this fixture's address, so it must be gone before the fixture
    // is destroyed; the logger itself lives on.
    void TearDown() override {
        Logging::shared().setLogLevel(Level::none);
        Logging::shared().setLoggingCallback({});
    }
    void captureMessages() {
        Logging::shared().setLoggingCallback([this](const std::string& text) { messages.push_back(text); });
    }
    // Texts in the order they were logged. Tests that loop over cases clear it for each row.
    std::vector<std::string> messages;
};

TEST_F(LoggingTest, ThresholdDecidesWhichLevelsAreWritten) {
    const struct {
        Level threshold;
        std::vector<std::string> written;
    } cases[] = {
        {Level::debug, {"debug", "info", "error"}},
        {Level::info, {"info", "error"}},
        {Level::error, {"error"}},
        {Level::none, {}},
    };
    captureMessages();
    for (const auto& c : cases) {
        SCOPED_TRACE(Logging::toRaw(c.threshold));
        // Without this the info row would still hold the three texts of the debug row in front of
        // its own two.
        messages.clear();
        Logging::shared().setLogLevel(c.threshold);
        Logging::debug("debug");
        Logging::info("info");
        Logging::error("error");
        EXPECT_EQ(messages, c.written);
    }
}

TEST_F(LoggingTest, JoinsItemsWithTheSeparatorAndNeverAddsTheTerminator) {
    const std::string text = "a";
    const std::optional<int> absent;
    const struct {
        const char* name;
        // Each row keeps its whole call, so rows can leave out trailing arguments and exercise the
        // defaults.
        std::function<void()> log;
        const char* expected;
    } cases[] = {
        {"mixed items",
         [&] {
             // The integer, the character and the double each become text and are joined by the
             // dash. The newline passed as terminator must not show up in the result.
             Logging::error({1, 'a', 2.5}, "-", "\n");
         },
         "1-a-2.5"},
        {"default separator",
         [&] {
             Logging::error({"Running on", text});
         },
         "Running on a"},
        {"terminator ignored",
         [&] {
             Logging::error({"x", "y"}, "", "END");
         },
         "xy"},
        {"no items", [&] { Logging::error({}, "-", "\n"); }, ""},
        {"whole double",
         [&] {
             // A whole double keeps its ".0", and 0.1f prints as "0.1", without the extra digits
             // that widening it to double would bring.
             Logging::error({1.0, 0.1f, true}, " ");
         },
         "1.0 0.1 true"},
        {"absent optional", [&] { Logging::error({absent}); }, "nil"},
        {"described value",
         [&] {
             // The expected text shows that the state's description is printed, not its enumerator
             // name.
             Logging::error({"state:", ModelState::prewarmed});
         },
         "state: Specialized"},
        {"error", [&] { Logging::error({std::runtime_error("disk full")}); }, "disk full"},
    };
    captureMessages();
    Logging::shared().setLogLevel(Level::debug);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        c.log();
        // Exactly one message is expected per call. An empty item list therefore still gives one
        // empty string, not an empty vector.
        EXPECT_EQ(messages, std::vector<std::string>{c.expected});
    }
}

struct CountsPrinting {
    // A pointer, so that copies of the item still count into the test's own integer.
    int* printed;
};
std::ostream& operator<<(std::ostream& out, const CountsPrinting& item) {
    ++*item.printed;
    return out << "item";
}

TEST_F(LoggingTest, ItemsAreFormattedOnlyWhenTheMessagePasses) {
    int printed = 0;
    const CountsPrinting item{&printed};
    captureMessages();
    Logging::shared().setLogLevel(Level::info);
    // Debug is below the info threshold, so the item must be dropped before its operator<< runs;
    // the counter staying at 0 proves it.
    Logging::debug({item});
    EXPECT_EQ(printed, 0);
    Logging::info({item});
    EXPECT_EQ(printed, 1);
    EXPECT_EQ(messages, std::vector<std::string>{"item"});
}

TEST_F(LoggingTest, CallbackReplacesTheSystemLogUntilRemoved) {
    const LogCapture capture;
    Logging::shared().setLogLevel(Level::debug);
    captureMessages();
    Logging::info("to the callback");
    // The callback takes the message instead of the system log, not in addition to it.
    EXPECT_TRUE(capture.records().empty());
    Logging::shared().setLoggingCallback({});
    Logging::info("to the system log");
    Logging::error("failure");
    Logging::debug("detail");
    // Records appear in call order, each with the system level that corresponds to the logger
    // function used.
    const std::vector<LogRecord> expected = {
        {"com.sorabeni.app", "Quorin", platform::system::LogLevel::info, "to the system log"},
        {"com.sorabeni.app", "Quorin", platform::system::LogLevel::error, "failure"},
        {"com.sorabeni.app", "Quorin", platform::system::LogLevel::debug, "detail"},
    };
    EXPECT_EQ(capture.records(), expected);
    EXPECT_EQ(messages, std::vector<std::string>{"to the callback"});
}

// The fixture leaves the level at none, which holds back even errors and the memory line.
TEST_F(LoggingTest, NothingIsWrittenAtTheInitialLevel) {
    const LogCapture capture;
    Logging::debug("a");
    Logging::info("b");
    Logging::error("c");
    Logging::logMemoryUsage("d");
    EXPECT_TRUE(capture.records().empty());
}

// Valid raw values run from 1 to 4; the rows for 0 and 5 test just outside both ends.
TEST(LoggingLevel, RawValues) {
    const struct {
        int64_t raw;
        std::optional<Level> level;
    } cases[] = {
        {0, std::nullopt}, {1, Level::debug}, {2, Level::info},
        {3, Level::error}, {4, Level::none},  {5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(Logging::fromRaw(c.raw), c.level);
        // The rows without a level have nothing to convert back, and dereferencing their empty
        // optional would be undefined.
        if (c.level) {
            EXPECT_EQ(Logging::toRaw(*c.level), c.raw);
        }
    }
}

TEST(LoggingTimingLine, FormatsWithFixedWidths) {
    // Row three by hand: 1.25 s is 1250 ms, over 4 runs 312.50 ms each, and 1250 of 2500 ms is
    // 50%. Zero runs give 0.00 ms/run, while a zero total is printed as inf.
    const struct {
        double seconds;
        double runs;
        double totalMilliseconds;
        const char* expected;
    } cases[] = {
        {0.5, 1, 1000, "  500.00 ms /      1 runs (  500.00 ms/run) 50.00%"},
        {0.5, 0, 1000, "  500.00 ms /      0 runs (    0.00 ms/run) 50.00%"},
        {1.25, 4, 2500, " 1250.00 ms /      4 runs (  312.50 ms/run) 50.00%"},
        {0.5, 1, 0, "  500.00 ms /      1 runs (  500.00 ms/run)   inf%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Logging::formatTimingLine(c.seconds, c.runs, c.totalMilliseconds), c.expected);
    }
}

TEST_F(LoggingTest, MemoryLineIsWrittenOnlyAtDebugLevel) {
    captureMessages();
    Logging::shared().setLogLevel(Level::info);
    Logging::logMemoryUsage("after load");
    EXPECT_TRUE(messages.empty());
    Logging::shared().setLogLevel(Level::debug);
    Logging::logMemoryUsage("after load");
    // Fatal on failure, because messages[0] is read below.
    ASSERT_EQ(messages.size(), 1u);
    const std::string prefix = "after load - Memory usage: ";
    const std::string suffix = " MB";
    const std::string& line = messages[0];
    // Guarantees at least one character between prefix and suffix, and keeps the unsigned length
    // computed for the number from wrapping.
    ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
    const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // Digits alone are accepted, so a sign or a decimal point in the megabyte figure fails the
    // test.
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_GT(Logging::currentMemoryUsage(), 0);
}

} // namespace
} // namespace quorincore
