/*
 * Tests the small shared helpers: progress streams, host information, edit distance, language and
 * script lookup, token choice by script, and the audio constants. Most cases compare a call with
 * literal results. The progress tests instead follow a session from start to finish or failure,
 * and one of them reads the stream on a second thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "audio/foundation/ASRConstants.hpp"
#include "audio/foundation/ProgressEmitter.hpp"
#include "audio/foundation/StringUtils.hpp"
#include "audio/foundation/SystemInfo.hpp"
#include "platform/system/SystemLog.hpp"

namespace corvandeli {
namespace {

// Reads until `next` yields nothing, so the session must be finished at some point for this to
// return; a failed session throws out of it instead.
std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

TEST(ProgressEmitter, SessionsStartAtZeroEndAtOneAndClamp) {
    ProgressEmitter emitter;
    emitter.reportProgress(0.3); // inactive: dropped
    const auto stream = emitter.startSession();
    // Starting again while a session is active hands back the same stream and adds no second 0.0.
    EXPECT_EQ(emitter.startSession(), stream);
    for (const double v : {0.5, 1.7, -2.0}) emitter.reportProgress(v);
    emitter.finishSession();
    emitter.finishSession();
    // The values are 0.0 from the start, 0.5, 1.7 clamped to 1.0, -2.0 clamped to 0.0, and 1.0
    // from the finish. The second finish adds nothing.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.5, 1.0, 0.0, 1.0}));

    const auto failing = emitter.startSession();
    EXPECT_NE(failing, stream);
    emitter.reportProgress(0.25);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("transcription failed")));
    // Values reported before the failure are still delivered in order; the exception comes after
    // them.
    EXPECT_EQ(failing->next(), 0.0);
    EXPECT_EQ(failing->next(), 0.25);
    EXPECT_THROW((void)failing->next(), std::runtime_error);
    EXPECT_EQ(emitter.startSession()->next(), 0.0);
}

TEST(ProgressEmitter, AConsumerOnAnotherThreadSeesEveryValue) {
    ProgressEmitter emitter;
    const auto stream = emitter.startSession();
    std::vector<double> seen;
    std::jthread consumer([&] { seen = drain(*stream); });
    for (int i = 1; i < 100; ++i) emitter.reportProgress(i / 100.0);
    emitter.finishSession();
    // `seen` is written by the consumer thread, so it may be read only after the join.
    consumer.join();
    // The start's 0.0, 99 reports and the finish's 1.0 make 101 values. The start takes index 0,
    // so index 50 holds the report for i = 50.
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
    // The bound is at most one, so the test also passes when the host line was logged before the
    // capture began.
    EXPECT_LE(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Host environment: ", 0) == 0; }),
              1);
    // A missing reading becomes 0 and fails the check.
    EXPECT_GT(SystemInfo::peakResidentMemoryBytes().value_or(0), 0U);
    EXPECT_GT(SystemInfo::currentResidentMemoryBytes().value_or(0), 0U);
}

// Distances count characters, not bytes: dropping one multi-byte character costs 1. Swapping two
// neighbours costs 2, as there is no single step for it.
TEST(StringUtils, EditDistances) {
    const struct {
        const char* a;
        const char* b;
        int64_t distance;
    } cases[] = {
        {"kitten", "sitting", 3},
        {"", "abc", 3},
        {"abc", "", 3},
        {"same", "same", 0},
        {"ab", "ba", 2},
        {"caf\xC3\xA9", "cafe\xCC\x81", 0}, // precomposed and combining forms are one character
        {"日本語", "日本", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << "/" << c.b;
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(Language, CodesAndScripts) {
    EXPECT_EQ(allLanguages().size(), 18U);
    EXPECT_EQ(languageFromRaw("hr"), Language::croatian);
    EXPECT_EQ(script(Language::croatian), Script::latin);
    EXPECT_EQ(languageFromRaw("sr"), Language::serbian);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::russian), Script::cyrillic);
    // The lookup is case-sensitive, so an upper-case code finds nothing.
    EXPECT_FALSE(languageFromRaw("EN"));
    EXPECT_EQ(toRaw(Language::bosnian), "bs");
}

TEST(TokenLanguageFilter, ScriptsAndChoice) {
    using TokenLanguageFilter::matches;
    // Text without letters fits both scripts.
    EXPECT_TRUE(matches("123-", Script::latin));
    EXPECT_TRUE(matches("123-", Script::cyrillic));
    EXPECT_FALSE(matches("hello", Script::cyrillic));
    EXPECT_FALSE(matches("мир", Script::latin));
    EXPECT_TRUE(matches("\xE2\x96\x81мир", Script::cyrillic));
    EXPECT_TRUE(matches("\xC3\xA9", Script::latin));
    EXPECT_TRUE(matches("\xE2\x96\x81", Script::cyrillic));

    const std::map<int64_t, std::string> vocabulary = {{1, "hello"}, {2, "мир"}, {3, "world"}, {5, "мой"}};
    const std::vector<int64_t> ids = {1, 2, 3, 4, 5};
    const std::vector<float> scores = {3.0F, 1.0F, 3.0F, 9.0F, 1.0F};
    const auto latin = TokenLanguageFilter::selectToken(ids, scores, vocabulary, Script::latin);
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->first, 1); // ties go to the earlier one; id 4 has no text
    // The expected probability is a softmax over all five scores, including those of id 4 and of
    // the tokens in the other script. Each exponent is the score less the maximum of 9: 3 gives
    // -6, 9 gives 0 and 1 gives -8.
    const float sum = 2.0F * std::exp(-6.0F) + 1.0F + 2.0F * std::exp(-8.0F);
    EXPECT_NEAR(latin->second, std::exp(-6.0F) / sum, 1e-6);
    const auto cyrillic =
        TokenLanguageFilter::selectToken(std::span(ids).first(3), scores, vocabulary, Script::cyrillic);
    ASSERT_TRUE(cyrillic);
    EXPECT_EQ(cyrillic->first, 2);
    EXPECT_FALSE(TokenLanguageFilter::selectToken({}, scores, vocabulary, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::selectToken(ids, scores, {}, Script::latin));
}

TEST(ASRConstants, DerivedCounts) {
    const struct {
        int64_t samples;
        int64_t frames;
    } frames[] = {{0, 0}, {1, 1}, {1'280, 1}, {1'281, 2}, {240'000, 188}, {1'280 * 7, 7}};
    // Frames round up: 1'281 samples need a second frame, and 240'000 / 1'280 = 187.5 becomes 188.
    for (const auto& c : frames)
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(c.samples), c.frames) << c.samples;
    const struct {
        int64_t rate;
        int64_t samples;
    } minimum[] = {{16'000, 4'800}, {48'000, 14'400}, {22'050, 6'615}, {44'100, 13'230}, {0, 0}};
    // The minimum is 0.3 seconds at each rate, for example 22'050 * 0.3 = 6'615.
    for (const auto& c : minimum)
        EXPECT_EQ(ASRConstants::minimumRequiredSamples(c.rate), c.samples) << c.rate;
    static_assert(ASRConstants::maxModelSamples == 240'000);
    static_assert(ASRConstants::samplesPerEncoderFrame == 1'280);
    EXPECT_DOUBLE_EQ(ASRConstants::secondsPerEncoderFrame, 0.08);
}

} // namespace
} // namespace corvandeli
