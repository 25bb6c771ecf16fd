#include "platform/audio/testing/RisingTone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace platform::audio::testing {
namespace {

// The tone tells its moments at the rates the capture path uses; quiet, a cut and the end tell
// none.
TEST(RisingTone, EveryStretchTellsTheMomentPlayedInItsMiddle) {
    const RisingTone tone;
    for (const double rate : {16'000.0, 48'000.0}) {
        SCOPED_TRACE(rate);
        const auto samples = tone.samples(rate, static_cast<int64_t>(20 * rate));
        for (const double at : {0.0, 0.5, 7.25, 19.9}) {
            const auto from = static_cast<int64_t>(at * rate);
            const auto moment = tone.momentAt(samples, rate, from);
            ASSERT_TRUE(moment) << at;
            EXPECT_NEAR(*moment, at + RisingTone::kWindowSeconds / 2, 0.002) << at;
        }
        EXPECT_FALSE(tone.momentAt(samples, rate, static_cast<int64_t>(19.99 * rate))) << "past the end";

        // Two seconds lost in the middle of a stretch, and a stretch of silence.
        std::vector<float> cut(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(5 * rate));
        cut.insert(cut.end(), samples.begin() + static_cast<std::ptrdiff_t>(7 * rate), samples.end());
        EXPECT_FALSE(tone.momentAt(cut, rate, static_cast<int64_t>(4.98 * rate)));
        std::vector<float> quiet(samples);
        std::fill(quiet.begin(), quiet.begin() + static_cast<std::ptrdiff_t>(rate), 0.0f);
        EXPECT_FALSE(tone.momentAt(quiet, rate, static_cast<int64_t>(0.5 * rate)));
    }
}

} // namespace
} // namespace platform::audio::testing
