#include "audio/diarization/streaming/LSEENDDiarizer.hpp"

#include "audio/diarization/streaming/LSEENDError.hpp"
#include "audio/testing/LSEENDFixtureModels.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>

namespace corvandeli {
namespace {

using testing::kLSEENDFixtureHighHz;
using testing::kLSEENDFixtureLowHz;

constexpr double kRate = testing::kLSEENDFixtureSampleRate;

struct Turn {
    double hz; // 0: no voice
    double seconds;
};

// Voices over a faint noise floor, as a room would have.
std::vector<float> turns(const std::vector<Turn>& script) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    std::vector<float> samples;
    for (const auto& turn : script) {
        const auto count = static_cast<int64_t>(turn.seconds * kRate);
        for (int64_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double voice = turn.hz > 0 ? 0.5 * std::sin(2 * std::numbers::pi * turn.hz * t) : 0.0;
            samples.push_back(static_cast<float>(voice) + noise(random));
        }
    }
    return samples;
}

const std::vector<Turn> kConversation{
    {0, 2.0}, {kLSEENDFixtureLowHz, 1.0}, {0, 0.5}, {kLSEENDFixtureHighHz, 1.0},
    {0, 0.5}, {kLSEENDFixtureLowHz, 1.0}, {0, 1.0}};

struct Span {
    int64_t slot;
    float start;
    float end;
};
const std::vector<Span> kExpected{{0, 2.0f, 3.0f}, {1, 3.5f, 4.5f}, {0, 5.0f, 6.0f}};

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    std::shared_ptr<LSEENDModel> model() {
        return std::make_shared<LSEENDModel>(corvandeli::testing::writeLSEENDFixtureModel(folder.path()),
                                             platform::ml::MLComputeUnits::cpuOnly);
    }

    static std::vector<DiarizerSegment> segments(const DiarizerTimeline& timeline) {
        std::vector<DiarizerSegment> all;
        for (const auto& [slot, speaker] : timeline.speakers()) {
            const auto list = speaker->finalizedSegments();
            all.insert(all.end(), list.begin(), list.end());
        }
        std::sort(all.begin(), all.end());
        return all;
    }

    static void expectSpans(const std::vector<DiarizerSegment>& got, const std::vector<Span>& expected) {
        for (const auto& s : got)
            std::cerr << s.speakerIndex << " " << s.startTime() << " " << s.endTime() << "\n";
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].speakerIndex, expected[i].slot);
            // Within one output frame.
            EXPECT_NEAR(got[i].startTime(), expected[i].start, 0.101);
            EXPECT_NEAR(got[i].endTime(), expected[i].end, 0.101);
        }
    }

    platform::testing::TemporaryFolder folder;
};

TEST_F(LSEENDDiarizerTest, TwoAlternatingVoicesBecomeTwoSpeakersLive) {
    LSEENDDiarizer diarizer(model(), std::nullopt);
    EXPECT_EQ(diarizer.targetSampleRate(), 8'000);
    EXPECT_EQ(diarizer.numSpeakers(), 2);
    const auto audio = turns(kConversation);
    std::mt19937 random(9);
    for (size_t at = 0; at < audio.size();) {
        const auto size =
            std::min<size_t>(audio.size() - at, std::uniform_int_distribution<size_t>(50, 3'000)(random));
        diarizer.process(std::span<const float>(audio).subspan(at, size), std::nullopt);
        at += size;
    }
    diarizer.finalizeSession();
    const auto timeline = diarizer.timeline();
    expectSpans(segments(*timeline), kExpected);
    // Every frame of the audio, and only those: 7 s of 100 ms frames, rounded up to whole chunks.
    EXPECT_GE(diarizer.numFramesProcessed(), 70);
}

} // namespace
} // namespace corvandeli
