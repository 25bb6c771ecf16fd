#include "platform/dsp/Windows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::dsp {
namespace {

TEST(Windows, HannWindowsOfSmallLengths) {
    const struct {
        int64_t length;
        WindowSymmetry symmetry;
        std::vector<float> expected;
    } cases[] = {
        {0, WindowSymmetry::periodic, {}},
        {-3, WindowSymmetry::periodic, {}},
        {1, WindowSymmetry::periodic, {0.0f}},
        {4, WindowSymmetry::periodic, {0.0f, 0.5f, 1.0f, 0.5f}},
        {8,
         WindowSymmetry::periodic,
         {0.0f, 0.14644661f, 0.5f, 0.85355339f, 1.0f, 0.85355339f, 0.5f, 0.14644661f}},
        {0, WindowSymmetry::symmetric, {}},
        {1, WindowSymmetry::symmetric, {1.0f}},
        {2, WindowSymmetry::symmetric, {0.0f, 0.0f}},
        {5, WindowSymmetry::symmetric, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.length << (c.symmetry == WindowSymmetry::periodic ? " periodic" : " symmetric"));
        const auto window = makeHannWindow(c.length, c.symmetry);
        ASSERT_EQ(window.size(), c.expected.size());
        for (size_t i = 0; i < window.size(); ++i) EXPECT_NEAR(window[i], c.expected[i], 1e-6f) << i;
    }
}

// The periodic window's value after the last would be the first again, so the middle value of an
// even length is the peak and the window is not symmetric about its ends; the symmetric one is.
TEST(Windows, HannWindowOf400PeaksWhereItsSymmetryPutsThePeak) {
    const auto periodic = makeHannWindow(400);
    EXPECT_FLOAT_EQ(periodic[200], 1.0f);
    EXPECT_NEAR(periodic[1], periodic[399], 1e-6f);
    EXPECT_GT(periodic[399], 0.0f);

    const auto symmetric = makeHannWindow(400, WindowSymmetry::symmetric);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6f);
    EXPECT_NEAR(symmetric[199], symmetric[200], 1e-6f);
    EXPECT_GT(symmetric[199], 0.9999f);
}

} // namespace
} // namespace platform::dsp
