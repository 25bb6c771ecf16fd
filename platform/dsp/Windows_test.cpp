#include "platform/dsp/Windows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::dsp {
namespace {

TEST(Windows, PeriodicHannWindowsOfSmallLengths) {
    const struct {
        int64_t length;
        std::vector<float> expected;
    } cases[] = {
        {0, {}},
        {-3, {}},
        {1, {0.0f}},
        {4, {0.0f, 0.5f, 1.0f, 0.5f}},
        {8, {0.0f, 0.14644661f, 0.5f, 0.85355339f, 1.0f, 0.85355339f, 0.5f, 0.14644661f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto window = makePeriodicHannWindow(c.length);
        ASSERT_EQ(window.size(), c.expected.size());
        for (size_t i = 0; i < window.size(); ++i) EXPECT_NEAR(window[i], c.expected[i], 1e-6f) << i;
    }
}

// The window is periodic: its value after the last would be the first again, so the middle
// value of an even length is the peak and the window is not symmetric about its ends.
TEST(Windows, PeriodicHannWindowOf400PeaksAtItsMiddle) {
    const auto window = makePeriodicHannWindow(400);
    EXPECT_FLOAT_EQ(window[200], 1.0f);
    EXPECT_NEAR(window[1], window[399], 1e-6f);
    EXPECT_GT(window[399], 0.0f);
}

} // namespace
} // namespace platform::dsp
