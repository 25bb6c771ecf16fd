/*
 * Runs both state functions over one table that pairs each enumerator with its expected text and
 * busy flag.
 */
#include "speech/core/ModelState.hpp"

#include <gtest/gtest.h>

namespace quorincore {
namespace {

TEST(ModelState, DescriptionsAndProgress) {
    // The member called description stays in the struct's scope, so the loop's description(...)
    // call still finds the free function.
    const struct {
        ModelState state;
        const char* description;
        bool inProgress;
    } cases[] = {
        {ModelState::unloading, "Unloading", true},     {ModelState::unloaded, "Unloaded", false},
        {ModelState::loading, "Loading", true},         {ModelState::loaded, "Loaded", false},
        {ModelState::prewarming, "Specializing", true}, {ModelState::prewarmed, "Specialized", false},
        {ModelState::downloading, "Downloading", true}, {ModelState::downloaded, "Downloaded", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // string_view against a C string compares characters, not addresses.
        EXPECT_EQ(description(c.state), c.description);
        EXPECT_EQ(isInProgress(c.state), c.inProgress);
    }
}

} // namespace
} // namespace quorincore
