/*
 * Tries the nesting check at its limit, one level past it and far beyond it, with brackets inside
 * strings and with wide but shallow documents.
 */
#include "audio/foundation/common/JsonNesting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvandeli {
namespace {

// Wraps `inner` in `levels` arrays, so any depth of `inner` comes on top: 64 levels around an
// object make 65.
std::string nested(int levels, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(levels), '[') + inner +
           std::string(static_cast<std::size_t>(levels), ']');
}

// An array of `count` empty arrays: two levels, however many.
std::string siblings(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += "[],";
    // The loop ends on a comma, so a last element goes in with the closing bracket to keep the
    // JSON valid.
    return text + "[]]";
}

TEST(JsonNesting, RefusesOnlyDocumentsDeeperThanTheLimit) {
    // In the escaped-quote row, a check that overlooked the backslash would end the string early
    // and count the 1000 braces.
    const struct {
        const char* name;
        std::string text;
        bool tooDeep;
    } cases[] = {
        {"flat object", R"({"a": [1, 2], "b": {"c": 3}})", false},
        {"at the limit", nested(kMaximumJsonNesting), false},
        {"one level more", nested(kMaximumJsonNesting + 1), true},
        {"objects count as arrays do", nested(kMaximumJsonNesting, R"({"x": 1})"), true},
        {"a hundred thousand levels", nested(100'000), true},
        {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", false},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", false},
        {"siblings do not add up", siblings(200), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonNestsTooDeep(c.text), c.tooDeep);
    }
    EXPECT_EQ(jsonNestingReason(), "JSON nested deeper than 64 levels");
}

} // namespace
} // namespace corvandeli
