/*
 * Nests two scoped variables of the same name: the outer one sets up the state before, the inner
 * one makes the change under test. The value is read inside both, after the inner one ends and
 * after the outer one ends, so both restorations are checked.
 */
#include "platform/testing/ScopedEnvironmentVariable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform::testing {
namespace {

// Keeps an unset variable (nullopt) apart from an empty one (""), which the table's last two rows
// with "" depend on.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedEnvironmentVariable, ChangesForItsLifeThenRestores) {
    const char* name = "SORABENI_SUPPORT_TEST_VARIABLE";
    const struct {
        const char* label;
        std::optional<std::string> before;
        std::optional<std::string> during;
    } cases[] = {
        {"set over unset", std::nullopt, "new"}, {"set over set", "old", "new"},
        {"unset over set", "old", std::nullopt}, {"unset over unset", std::nullopt, std::nullopt},
        {"empty over set", "old", ""},           {"set over empty", "", "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            // For "empty over set" the reads give "", then "old", then nothing.
            const ScopedEnvironmentVariable outer(name, c.before);
            {
                const ScopedEnvironmentVariable inner(name, c.during);
                EXPECT_EQ(environmentValue(name), c.during);
            }
            EXPECT_EQ(environmentValue(name), c.before);
        }
        // Holds only if the variable was unset when the test began, hence a name nothing else is
        // likely to use.
        EXPECT_EQ(environmentValue(name), std::nullopt);
    }
}

} // namespace
} // namespace platform::testing
