// The detector end to end through the interpreter with the fixture model: generated tones and
// silence, and speech spoken by espeak-ng between silences of known lengths.

#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/testing/VadFixtureModel.hpp"
#include "audio/testing/VadSpeechRecording.hpp"
#include "audio/vad/VadManager.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;

struct Edges {
    int64_t start;
    int64_t end;
    bool operator==(const Edges&) const = default;
};

std::string text(const std::vector<Edges>& edges) {
    std::string out;
    for (const auto& e : edges) out += "[" + std::to_string(e.start) + ", " + std::to_string(e.end) + ") ";
    return out;
}

std::vector<Edges> inSamples(const std::vector<VadSegment>& segments) {
    std::vector<Edges> edges;
    for (const auto& s : segments)
        edges.push_back({std::llround(s.startTime * 16'000), std::llround(s.endTime * 16'000)});
    return edges;
}

// Feeds the signal in blocks of the given sizes (the last block what is left) and pairs each
// start with the end that follows it; an open start gets the end -1.
std::vector<Edges> streamed(VadManager& vad, const std::vector<float>& samples,
                            const std::vector<int64_t>& sizes) {
    VadStreamState state = VadStreamState::initial();
    std::vector<Edges> edges;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < samples.size(); ++i) {
        const auto size =
            std::min<std::size_t>(static_cast<std::size_t>(sizes[i % sizes.size()]), samples.size() - offset);
        const auto result = vad.processStreamChunk(std::span(samples).subspan(offset, size), state,
                                                   VadSegmentationConfig::default_(), false, 0);
        offset += size;
        state = result.state;
        if (!result.event) continue;
        if (result.event->kind == VadStreamEvent::Kind::speechStart) {
            edges.push_back({result.event->sampleIndex, -1});
        } else if (!edges.empty() && edges.back().end == -1) {
            edges.back().end = result.event->sampleIndex;
        } else {
            ADD_FAILURE() << "an end without a start at " << result.event->sampleIndex;
        }
    }
    EXPECT_EQ(state.processedSamples, std::ssize(samples));
    return edges;
}

std::vector<int64_t> randomSizes(int64_t count, int64_t low, int64_t high) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> size(low, high);
    std::vector<int64_t> sizes;
    for (int64_t i = 0; i < count; ++i) sizes.push_back(size(random));
    return sizes;
}

void expectWithin(const std::vector<Edges>& found, const std::vector<Edges>& reference, int64_t tolerance) {
    ASSERT_EQ(found.size(), reference.size()) << text(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(std::abs(found[i].start - reference[i].start), tolerance) << text(found);
        EXPECT_LE(std::abs(found[i].end - reference[i].end), tolerance) << text(found);
    }
}

class VadEndToEndTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"vad-end-to-end"};
    VadManager vad{VadConfig::default_(),
                   platform::ml::MLModel::load(testing::writeVadFixtureModel(folder.path() / "models"))};
};

// Tones that start and stop inside chunks: a region runs from the first chunk that holds tone to
// the first silent chunk, padded by 1600 samples.
TEST_F(VadEndToEndTest, TonesBetweenSilences) {
    const auto samples = platform::testing::concatenate({
        platform::testing::silence(16'000),
        platform::testing::sineTone(440, 0.5, 16'000, 32'000), // 16000 to 48000
        platform::testing::silence(24'000),
        platform::testing::sineTone(1'000, 0.1, 16'000, 11'200), // 72000 to 83200
        platform::testing::silence(20'800),
    });
    const std::vector<Edges> expected = {{3 * 4096 - 1600, 12 * 4096 + 1600},
                                         {17 * 4096 - 1600, 21 * 4096 + 1600}};
    const auto segments = vad.segmentSpeech(samples, VadSegmentationConfig::default_());
    EXPECT_EQ(inSamples(segments), expected) << text(inSamples(segments));

    const auto pieces = vad.extractSpeechAudio(samples, VadSegmentationConfig::default_());
    ASSERT_EQ(pieces.size(), segments.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(std::ssize(pieces[i]), expected[i].end - expected[i].start);
        EXPECT_EQ(pieces[i].front(), samples[static_cast<std::size_t>(expected[i].start)]);
    }

    // The stream's events fall on the segments' edges.
    EXPECT_EQ(streamed(vad, samples, {4096}), expected);
}

TEST_F(VadEndToEndTest, SpokenSentencesAreFoundWhereTheSpeechIs) {
    const auto recording = testing::writeVadSpeechRecording(folder.path() / "speech", 4);
    const auto samples = AudioConverter().resampleAudioFile(recording.file);
    ASSERT_EQ(std::ssize(samples), recording.totalSamples);

    const auto segments = vad.segmentSpeech(samples, VadSegmentationConfig::default_());
    ASSERT_EQ(segments.size(), recording.speech.size()) << text(inSamples(segments));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        const double start = static_cast<double>(recording.speech[i].startSample) / 16'000;
        const double end = static_cast<double>(recording.speech[i].endSample) / 16'000;
        // Each edge lies within the padding (0.1 s) outside the speech.
        EXPECT_LE(segments[i].startTime, start);
        EXPECT_NEAR(segments[i].startTime, start, 0.1 + 1e-9);
        EXPECT_GE(segments[i].endTime, end);
        EXPECT_NEAR(segments[i].endTime, end, 0.1 + 1e-9);
    }

    // Streaming in 4096-sample chunks meets the segments exactly; in blocks of random sizes the
    // detector sees other cuts of the audio, and every event stays within one chunk of them.
    const auto edges = inSamples(segments);
    EXPECT_EQ(streamed(vad, samples, {4096}), edges);
    expectWithin(streamed(vad, samples, randomSizes(1000, 1024, 4096)), edges, 4096);
}

} // namespace
} // namespace corvandeli
