/*
 * Checks the mapping from user to strip state as a table of plain values, without a model or an
 * account session.
 */
#include "app/ui/AccountSectionModel.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

TEST(AccountSection, WhatTheStripShows) {
    // Id and email stay fixed because the state carries neither.
    const auto user = [](std::string name, std::optional<std::string> picture) {
        return SorabeniUser{
            .id = "u1", .email = "a@example.com", .name = std::move(name), .pictureURL = std::move(picture)};
    };
    // Fields a row leaves out keep their defaults: {} for "signed out" expects isSignedIn false,
    // an empty name and an empty address.
    const struct {
        const char* what;
        std::optional<SorabeniUser> user;
        AccountSectionState expected;
    } cases[] = {
        {"signed out", std::nullopt, {}},
        {"no picture", user("山田 花子", std::nullopt), {.isSignedIn = true, .name = "山田 花子"}},
        {"a picture",
         user("Hanako", "https://example.com/a.png"),
         {.isSignedIn = true, .name = "Hanako", .pictureUrl = QUrl("https://example.com/a.png")}},
        {"an empty name keeps the row",
         user("", "https://example.com/a.png"),
         {.isSignedIn = true, .name = "", .pictureUrl = QUrl("https://example.com/a.png")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto state = accountSectionState(c.user);
        // Compared field by field rather than with the state's own ==, so a failure shows which
        // value differs.
        EXPECT_EQ(state.isSignedIn, c.expected.isSignedIn);
        EXPECT_EQ(state.name, c.expected.name);
        EXPECT_EQ(state.pictureUrl, c.expected.pictureUrl);
    }
}

} // namespace
} // namespace sorabeni
