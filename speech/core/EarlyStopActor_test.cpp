/*
 * Covers a flag's life through set, get and remove: absent windows, overwriting, separation
 * between windows and use from several threads. Each test case builds its own actor, so no flags
 * carry over.
 */
#include "speech/core/EarlyStopActor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quorincore {
namespace {

using platform::system::Uuid;

TEST(EarlyStopActor, AnswersForWindowsThatWereNeverSet) {
    EarlyStopActor actor;
    const auto window = Uuid::random();
    EXPECT_FALSE(actor.get(window));
    // An absent window reads as false through get, but remove tells it apart from a stored false
    // by returning nullopt.
    EXPECT_EQ(actor.remove(window), std::nullopt);
}

TEST(EarlyStopActor, KeepsTheLastFlagUntilRemoved) {
    const struct {
        const char* name;
        std::vector<bool> writes;
        bool expected;
    } cases[] = {
        {"true then false", {true, false}, false},
        {"false then true", {false, true}, true},
        {"true", {true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EarlyStopActor actor;
        const auto window = Uuid::random();
        for (const bool flag : c.writes) actor.set(flag, window);
        EXPECT_EQ(actor.get(window), c.expected);
        EXPECT_EQ(actor.remove(window), std::optional<bool>(c.expected));
        // The first remove took the entry, so a second finds none and get falls back to false,
        // even where the flag was true.
        EXPECT_EQ(actor.remove(window), std::nullopt);
        EXPECT_FALSE(actor.get(window));
    }
}

TEST(EarlyStopActor, WindowsAreIndependent) {
    EarlyStopActor actor;
    const auto first = Uuid::random();
    const auto second = Uuid::random();
    actor.set(true, first);
    actor.set(false, second);
    EXPECT_EQ(actor.remove(second), std::optional<bool>(false));
    EXPECT_TRUE(actor.get(first));
}

TEST(EarlyStopActor, ServesSeveralThreadsAtOnce) {
    EarlyStopActor actor;
    std::vector<Uuid> windows;
    for (int i = 0; i < 8; ++i) windows.push_back(Uuid::random());
    {
        // The threads join when this block ends, so all writes are done before the flags are
        // checked.
        std::vector<std::jthread> threads;
        for (const auto& window : windows) {
            // Each thread writes only its own window, false and then true, so true must be left
            // whatever the interleaving between threads.
            threads.emplace_back([&actor, window] {
                actor.set(false, window);
                actor.set(true, window);
            });
        }
    }
    for (const auto& window : windows) EXPECT_EQ(actor.remove(window), std::optional<bool>(true));
}

} // namespace
} // namespace quorincore
