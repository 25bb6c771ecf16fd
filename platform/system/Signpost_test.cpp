/*
 * Emits one begin and one end mark and reads them back through a LogCapture, checking text, level,
 * subsystem and category.
 */
#include "platform/system/Signpost.hpp"

#include <gtest/gtest.h>

namespace platform::system {
namespace {

TEST(Signposter, MarksCarryNameIdentifierAndMessageAtDebugLevel) {
    // Must exist before the marks are emitted. It receives debug lines even though the log
    // threshold starts at info.
    LogCapture capture;
    const Signposter signposter("com.example.tests", "Pipeline");
    const auto first = signposter.makeSignpostID();
    const auto second = signposter.makeSignpostID();
    EXPECT_NE(first, second);
    signposter.emitBegin("EncodeAudio", first);
    signposter.emitEnd("EncodeAudio", first, "[Error] Interval already ended");

    const auto records = capture.records();
    // Stops the test here on a wrong count, since the lines below index both records.
    ASSERT_EQ(records.size(), 2u);
    // The expected text is built from first because the counter is process-wide, so the number
    // depends on what ran earlier.
    EXPECT_EQ(records[0].message, "begin EncodeAudio id=" + std::to_string(first));
    EXPECT_EQ(records[1].message,
              "end EncodeAudio id=" + std::to_string(first) + " [Error] Interval already ended");
    for (const auto& record : records) {
        EXPECT_EQ(record.level, LogLevel::debug);
        EXPECT_EQ(record.subsystem, "com.example.tests");
        EXPECT_EQ(record.category, "Pipeline");
    }
}

} // namespace
} // namespace platform::system
