/*
 * Checks the package's small shared helpers: progress sessions, the host description line, and the
 * arithmetic of the recognizer's audio sizes. The progress tests read the stream that
 * startSession() returns, since that is where reported values, the end and a failure come out in
 * order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "audio/foundation/common/ASRConstants.hpp"
#include "audio/foundation/common/ProgressEmitter.hpp"
#include "audio/foundation/common/SystemInfo.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

// Reads until next() gives an empty value, which is how a finished session ends; a failed
// session's exception passes through to the caller.
std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

TEST(ProgressEmitter, SessionsStartAtZeroEndAtOneAndClamp) {
    ProgressEmitter emitter;
    emitter.reportProgress(0.3); // inactive: dropped
    const auto stream = emitter.startSession();
    EXPECT_EQ(emitter.startSession(), stream);
    for (const double v : {0.5, 1.7, -2.0}) emitter.reportProgress(v);
    emitter.finishSession();
    emitter.finishSession();
    // The first 0.0 comes from the start and the last 1.0 from finishing; between them 0.5 passes,
    // 1.7 is cut to 1.0 and -2.0 to 0.0. The second finishSession() adds nothing.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.5, 1.0, 0.0, 1.0}));

    const auto failing = emitter.startSession();
    EXPECT_NE(failing, stream);
    emitter.reportProgress(0.25);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("transcription failed")));
    // Values reported before the failure are delivered first; the exception follows them.
    EXPECT_EQ(failing->next(), 0.0);
    EXPECT_EQ(failing->next(), 0.25);
    // The session's own failure comes out, not a copy of another type.
    const auto failure = platform::testing::thrown<std::runtime_error>([&] { (void)failing->next(); });
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), "transcription failed");
    EXPECT_EQ(emitter.startSession()->next(), 0.0);
}

TEST(ProgressEmitter, AConsumerOnAnotherThreadSeesEveryValue) {
    ProgressEmitter emitter;
    const auto stream = emitter.startSession();
    std::vector<double> seen;
    std::jthread consumer([&] { seen = drain(*stream); });
    for (int i = 1; i < 100; ++i) emitter.reportProgress(i / 100.0);
    emitter.finishSession();
    consumer.join();
    // The opening 0.0, 99 reported values and the closing 1.0 make 101, so index 50 is 50/100.
    ASSERT_EQ(seen.size(), 101U);
    EXPECT_EQ(seen[50], 0.5);
}

TEST(SystemInfo, OneHostLinePerProcess) {
    const auto line = SystemInfo::summary();
    for (const char* part : {", arch=", ", chip=", ", cores=", ", mem=", ", rosetta=false"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    platform::system::LogCapture capture;
    const AppLogger logger("SystemInfoTest");
    SystemInfo::logOnce(logger);
    SystemInfo::logOnce(logger);
    const auto messages = capture.messages();
    // Zero is allowed too, as the line may have been logged earlier in the same process.
    EXPECT_LE(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Host environment: ", 0) == 0; }),
              1);
    EXPECT_GT(SystemInfo::peakResidentMemoryBytes().value_or(0), 0U);
    EXPECT_GT(SystemInfo::currentResidentMemoryBytes().value_or(0), 0U);
}

TEST(ASRConstants, DerivedCounts) {
    // A started frame counts as whole: 240000 / 1280 = 187.5 gives 188, and 1281 samples give 2.
    const struct {
        int64_t samples;
        int64_t frames;
    } frames[] = {{0, 0}, {1, 1}, {1'280, 1}, {1'281, 2}, {240'000, 188}, {1'280 * 7, 7}};
    for (const auto& c : frames)
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(c.samples), c.frames) << c.samples;
    // Each count is 0.3 s at the given rate, for example 22050 * 0.3 = 6615.
    const struct {
        int64_t rate;
        int64_t samples;
    } minimum[] = {{16'000, 4'800}, {48'000, 14'400}, {22'050, 6'615}, {44'100, 13'230}, {0, 0}};
    for (const auto& c : minimum)
        EXPECT_EQ(ASRConstants::minimumRequiredSamples(c.rate), c.samples) << c.rate;
    static_assert(ASRConstants::maxModelSamples == 240'000);
    static_assert(ASRConstants::samplesPerEncoderFrame == 1'280);
    EXPECT_DOUBLE_EQ(ASRConstants::secondsPerEncoderFrame, 0.08);
}

} // namespace
} // namespace corvandeli
