#include "platform/audio/StreamResampler.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/ToneLevels.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace platform::audio {
namespace {

using testing::Tone;

// The expected length of `frames` input samples at `rate` once converted to the speech rate.
int64_t speechLength(int64_t frames, double rate) {
    return std::llround(static_cast<double>(frames) * static_cast<double>(kSpeechSampleRate) / rate);
}

// Feeds `samples` at `rate` to `resampler` in blocks of the sizes of `blocks`, over and over.
std::vector<float> convertInBlocks(SpeechResampler& resampler, std::span<const float> samples, double rate,
                                   const std::vector<int64_t>& blocks) {
    std::vector<float> output;
    int64_t at = 0;
    for (std::size_t k = 0; at < std::ssize(samples); ++k) {
        const int64_t block = std::min(blocks[k % blocks.size()], std::ssize(samples) - at);
        resampler.process(samples.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(block)),
                          rate, output);
        at += block;
    }
    return output;
}

// A signal with something in every band: a few seconds of it at `rate`.
std::vector<float> busySignal(double rate, int64_t frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames));
    uint32_t state = 12'345;
    for (int64_t i = 0; i < frames; ++i) {
        state = state * 1'664'525u + 1'013'904'223u;
        const double noise = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 0.5;
        const double t = static_cast<double>(i) / rate;
        samples[static_cast<std::size_t>(i)] =
            static_cast<float>(0.2 * noise + 0.3 * std::sin(2 * std::numbers::pi * 700 * t));
    }
    return samples;
}

// A tone inside the band beside one that the speech rate cannot hold: the second does not come
// back into the band (folded from above 8 kHz, or an image of the upsampling from a lower rate),
// and the first keeps its level and its place, sample for sample.
TEST(SpeechResampler, NothingAboveTheBandFoldsIntoIt) {
    const struct {
        const char* name;
        double rate;
        Tone outside;
        double fold; // where `outside` lands in the band when nothing filters it
    } cases[] = {
        {"48 kHz", 48'000, {10'000, 0.3}, 6'000},
        {"44.1 kHz", 44'100, {10'000, 0.3}, 6'000},
        {"96 kHz", 96'000, {25'000, 0.3}, 7'000},
        {"32 kHz", 32'000, {10'000, 0.3}, 6'000},
        {"22.05 kHz", 22'050, {10'000, 0.3}, 6'000},
        // Upsampled, a tone comes back as its image, at the input rate less its frequency.
        {"11.025 kHz", 11'025, {5'000, 0.3}, 6'025},
        {"8 kHz headset", 8'000, {3'000, 0.3}, 5'000},
    };
    const Tone inside{1'000, 0.1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto played = testing::twoTones(c.rate, static_cast<int64_t>(3 * c.rate), inside, c.outside);
        SpeechResampler resampler;
        auto output = convertInBlocks(resampler, played, c.rate, {1'024});
        resampler.flush(output);
        ASSERT_EQ(std::ssize(output), speechLength(std::ssize(played), c.rate));

        const testing::ToneFold fold = testing::measureFold(output, kSpeechSampleRate, inside, c.fold);
        ASSERT_GE(fold.steadyFrames, 2) << "the tone inside the band lost its level";
        EXPECT_LT(fold.worstBelowToneDb, -100.0);
        EXPECT_NEAR(fold.toneLowestDb, -20.0, 0.05);
        EXPECT_NEAR(fold.toneHighestDb, -20.0, 0.05);
        if (c.outside.frequency < 8'000) {
            // Played at the lower rate, the second tone is inside the band too, and stays.
            const auto kept = testing::measureFold(output, kSpeechSampleRate, c.outside, c.fold);
            EXPECT_GE(kept.steadyFrames, 2);
        }

        // Output sample j is the input's moment j / 16,000 s: the converter's own delay is not in
        // the output, which would shift a track against the meeting's clock.
        double worst = 0;
        for (int64_t j = kSpeechSampleRate / 10; j < 29 * kSpeechSampleRate / 10; ++j) {
            const double t = static_cast<double>(j) / kSpeechSampleRate;
            double expected = inside.amplitude * std::sin(2 * std::numbers::pi * inside.frequency * t);
            if (c.outside.frequency < 8'000)
                expected += c.outside.amplitude * std::sin(2 * std::numbers::pi * c.outside.frequency * t);
            worst = std::max(worst, std::abs(output[static_cast<std::size_t>(j)] - expected));
        }
        EXPECT_LT(worst, 5e-4);
    }
}

// However a stream is cut into blocks, it comes out as one block of it would, as long as its
// duration once flushed; rates within 1 Hz of the speech rate pass through, and a rate that is no
// positive finite number gives nothing.
TEST(SpeechResampler, BlocksOfAStreamJoinAsOne) {
    const struct {
        const char* name;
        double rate;
        std::vector<int64_t> blocks;
        bool passesThrough;
        bool givesNothing;
    } cases[] = {
        {"sound-server blocks at 48 kHz", 48'000, {480}, false, false},
        {"odd blocks at 48 kHz", 48'000, {1, 2, 4, 7, 500, 1'486, 3}, false, false},
        {"microphone blocks at 44.1 kHz", 44'100, {4'096}, false, false},
        {"single samples at 44.1 kHz", 44'100, {1}, false, false},
        {"8 kHz", 8'000, {1, 999, 4'096}, false, false},
        {"22.05 kHz", 22'050, {441, 1'000}, false, false},
        {"16 kHz", 16'000, {7, 2'993}, true, false},
        {"within 1 Hz of 16 kHz", 16'000.5, {1'000}, true, false},
        {"no rate", 0, {1'000}, false, true},
        {"a negative rate", -48'000, {1'000}, false, true},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), {1'000}, false, true},
        {"an infinite rate", std::numeric_limits<double>::infinity(), {1'000}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double rate = std::isfinite(c.rate) && c.rate > 0 ? c.rate : 48'000;
        const auto input = busySignal(rate, static_cast<int64_t>(2.5 * rate));
        SpeechResampler whole;
        std::vector<float> expected;
        whole.process(input, c.rate, expected);
        whole.flush(expected);
        SpeechResampler inBlocks;
        auto output = convertInBlocks(inBlocks, input, c.rate, c.blocks);
        inBlocks.flush(output);
        EXPECT_EQ(output, expected);
        if (c.givesNothing) {
            EXPECT_TRUE(output.empty());
        } else if (c.passesThrough) {
            EXPECT_EQ(output, input);
        } else {
            EXPECT_EQ(std::ssize(output), speechLength(std::ssize(input), c.rate));
        }
    }
}

// A stream of a source over a meeting: blocks at one rate, now and then a pause (a flush), a rate
// change when a new device comes. Each flush leaves the output exactly as long as the input's
// duration since the rate was set, however many flushes came before; while the blocks come, the
// converter holds back at most a few hundredths of a second, however long the stream runs.
TEST(SpeechResampler, TheOutputKeepsToTheInputsDuration) {
    struct Stretch {
        double rate;
        double seconds;
        int64_t blockFrames;
    };
    const struct {
        const char* name;
        std::vector<Stretch> stretches; // each ends with a flush
        double heldBackSeconds;         // at most, while blocks come
    } cases[] = {
        {"ten minutes at 48 kHz in 10 ms blocks", {{48'000, 600, 480}}, 0.05},
        {"ten minutes at 44.1 kHz in microphone blocks", {{44'100, 600, 4'096}}, 0.05},
        {"ten minutes at 8 kHz", {{8'000, 600, 4'096}}, 0.15},
        // 7.3 s and a sample: a third of an output sample left over each time.
        {"a pause every 7.3 seconds at 44.1 kHz", std::vector<Stretch>(20, {44'100, 7.3 + 1.0 / 44'100, 441}),
         0.05},
        // Each stretch is a third of an output sample: rounded on its own, none would come out.
        {"a pause after every sample at 48 kHz", std::vector<Stretch>(31, {48'000, 1.0 / 48'000, 1}), 0.05},
        {"rate changes",
         {{48'000, 1.5, 1'024}, {44'100, 2.01, 4'096}, {8'000, 1, 333}, {48'000, 0.5, 7}},
         0.15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechResampler resampler;
        std::vector<float> output; // of the last call only
        int64_t out = 0;           // samples out so far
        int64_t before = 0;        // out before this stretch's rate was set
        int64_t taken = 0;         // at the current rate, over its stretches
        double rate = 0;
        double worstHeldBack = 0;
        for (std::size_t s = 0; s < c.stretches.size(); ++s) {
            const Stretch& stretch = c.stretches[s];
            if (stretch.rate != rate) {
                before = out;
                taken = 0;
                rate = stretch.rate;
            }
            const auto frames = static_cast<int64_t>(std::llround(stretch.seconds * stretch.rate));
            // A 440 Hz tone repeats every second at these whole rates: a second and a block of it
            // hold every block.
            const auto period = static_cast<int64_t>(rate);
            const auto tone = platform::testing::sineTone(440, 0.3, rate, period + stretch.blockFrames);
            for (int64_t at = 0; at < frames; at += stretch.blockFrames) {
                const int64_t block = std::min(stretch.blockFrames, frames - at);
                const auto samples = std::span(tone).subspan(static_cast<std::size_t>((taken + at) % period),
                                                             static_cast<std::size_t>(block));
                output.clear();
                resampler.process(samples, rate, output);
                out += std::ssize(output);
                const int64_t due = before + speechLength(taken + at + block, rate);
                ASSERT_LE(out, due) << "more out than went in";
                worstHeldBack = std::max(worstHeldBack, static_cast<double>(due - out) / kSpeechSampleRate);
            }
            taken += frames;
            output.clear();
            resampler.flush(output);
            out += std::ssize(output);
            ASSERT_EQ(out, before + speechLength(taken, rate)) << "after stretch " << s;
        }
        EXPECT_LE(worstHeldBack, c.heldBackSeconds);
    }
}

// A block at a new rate hands out what the old rate held back first, then starts afresh, as a
// converter of its own would.
TEST(SpeechResampler, ANewRateHandsOutTheOldRatesRestFirst) {
    const auto first = busySignal(48'000, 30'000);
    const auto second = busySignal(44'100, 20'000);
    SpeechResampler changing;
    std::vector<float> output;
    changing.process(first, 48'000, output);
    changing.process(second, 44'100, output);
    changing.flush(output);

    std::vector<float> expected;
    for (const auto& [samples, rate] : {std::pair{&first, 48'000.0}, std::pair{&second, 44'100.0}}) {
        SpeechResampler alone;
        alone.process(*samples, rate, expected);
        alone.flush(expected);
    }
    EXPECT_EQ(output, expected);
}

} // namespace
} // namespace platform::audio
