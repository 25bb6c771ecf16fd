/*
 * Exercises Channel from one thread and across two: draining after close, waking a blocked pop,
 * cancelling a wait, and the room limit of a bounded channel. Blocking calls run in std::async
 * tasks whose futures are checked with a ten-second limit, and the outcomes hold whether or not
 * the task has begun to wait when the main thread acts.
 */
#include "platform/system/Channel.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

using namespace std::chrono_literals;

// Ends only at nullopt, so the channel must be closed first: an empty stop token can never end the
// wait.
std::vector<int> drain(Channel<int>& channel) {
    std::vector<int> values;
    while (auto value = channel.pop({})) values.push_back(*value);
    return values;
}

TEST(Channel, ClosedChannelDrainsThenEnds) {
    const struct {
        const char* name;
        std::optional<int64_t> capacity;
    } cases[] = {{"unbounded", std::nullopt}, {"bounded", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel =
            c.capacity ? std::make_unique<Channel<int>>(*c.capacity) : std::make_unique<Channel<int>>();
        EXPECT_TRUE(channel->push(1));
        EXPECT_TRUE(channel->push(2));
        EXPECT_TRUE(channel->push(3));
        channel->close();
        EXPECT_TRUE(channel->isClosed());
        EXPECT_FALSE(channel->push(4));
        EXPECT_EQ(drain(*channel), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(channel->pop({}), std::nullopt);
        EXPECT_EQ(channel->tryPop(), std::nullopt);
    }
}

TEST(Channel, PopWakesForAValueAndForClose) {
    Channel<std::string> channel;
    // The task may reach pop before or after the push; a queued value satisfies the wait at once,
    // so both orders give "chunk".
    auto first = std::async(std::launch::async, [&] { return channel.pop({}); });
    channel.push("chunk");
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), "chunk");

    auto second = std::async(std::launch::async, [&] { return channel.pop({}); });
    channel.close();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), std::nullopt);
}

TEST(Channel, PopThrowsCancellationOnStop) {
    Channel<int> channel;
    std::stop_source early;
    early.request_stop();
    EXPECT_THROW((void)channel.pop(early.get_token()), CancellationError);

    std::stop_source late;
    auto waiter = std::async(std::launch::async, [&] { return channel.pop(late.get_token()); });
    late.request_stop();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(waiter.get(), CancellationError);
}

TEST(Channel, BoundedPushWaitsForRoom) {
    Channel<int> channel(1);
    ASSERT_TRUE(channel.push(1));
    auto pusher = std::async(std::launch::async, [&] { return channel.push(2); });
    // Value 1 fills the single slot, so 2 cannot be queued until this pop makes room, and 1 comes
    // out first.
    EXPECT_EQ(channel.pop({}), 1);
    ASSERT_EQ(pusher.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pusher.get());
    EXPECT_EQ(channel.pop({}), 2);
}

TEST(Channel, BoundedPushWaitingForRoomEndsOnCloseOrStop) {
    Channel<int> channel(1);
    ASSERT_TRUE(channel.push(1));

    // The stop case comes before the close case, because on a closed channel push returns false
    // and never throws.
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return channel.push(2, stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(stopped.get(), CancellationError);

    auto closed = std::async(std::launch::async, [&] { return channel.push(3); });
    channel.close();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(closed.get());
    // Neither the stopped push of 2 nor the refused push of 3 left anything in the queue.
    EXPECT_EQ(drain(channel), std::vector<int>{1});
}

} // namespace
} // namespace platform::system
