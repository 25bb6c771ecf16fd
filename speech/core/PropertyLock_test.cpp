/*
 * Checks that the lock is released after an exception, that copies share a lock but not a value,
 * that JSON carries the bare value, and that concurrent changes all count. Most cases go through
 * PropertyLock and reach UnfairLock by way of it.
 */
#include "speech/core/PropertyLock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorincore {
namespace {

TEST(UnfairLock, ReleasesTheLockWhenTheBodyThrows) {
    PropertyLock<int> property(7);
    EXPECT_THROW(property.lock()->withLock([]() -> int { throw std::runtime_error("body failed"); }),
                 std::runtime_error);
    // Would hang if the failed body had left the lock taken.
    EXPECT_EQ(property.read(), 7);
}

TEST(UnfairLock, ReturnsTheBodysResult) {
    UnfairLock lock;
    EXPECT_EQ(lock.withLock([] { return std::string("done"); }), "done");
}

TEST(PropertyLock, DefaultValueIsTheTypesOwn) {
    const PropertyLock<std::string> text;
    EXPECT_EQ(text.read(), "");
}

TEST(PropertyLock, CopiesShareTheLockButNotTheValue) {
    PropertyLock<std::string> original(std::string("a"));
    PropertyLock<std::string> copy = original;
    // Comparing the shared pointers shows that both use the same lock object, not merely equal
    // ones.
    EXPECT_EQ(copy.lock(), original.lock());
    copy.write("b");
    EXPECT_EQ(original.read(), "a");
    EXPECT_EQ(copy.read(), "b");
}

TEST(PropertyLock, JsonFormIsTheValuesOwnForm) {
    const struct {
        const char* name;
        nlohmann::json value;
    } cases[] = {
        {"text", "hello"},
        {"number", 2.5},
        {"list", nlohmann::json::array({1, 2, 3})},
        {"object", nlohmann::json{{"start", 0.0}, {"end", 1.5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Using json itself as the value type lets one table cover text, numbers, lists and
        // objects.
        const PropertyLock<nlohmann::json> property(c.value);
        const nlohmann::json encoded = property;
        EXPECT_EQ(encoded.dump(), c.value.dump());
        const auto decoded = encoded.get<PropertyLock<nlohmann::json>>();
        EXPECT_EQ(decoded.read(), c.value);
        // Decoding builds the property from a plain value, so it gets a fresh lock, unlike a copy.
        EXPECT_NE(decoded.lock(), property.lock());
    }
}

TEST(PropertyLock, DecodesTypedValuesAndPassesDecodingFailuresOn) {
    const auto decoded = nlohmann::json::parse(R"([1, 2, 3])").get<PropertyLock<std::vector<int>>>();
    EXPECT_EQ(decoded.read(), (std::vector<int>{1, 2, 3}));
    // The value's own conversion raises this error, and the serializer lets it through unchanged.
    EXPECT_THROW((void)nlohmann::json("not a number").get<PropertyLock<int>>(), nlohmann::json::exception);
}

TEST(PropertyLock, WorksAsAFieldOfAnEncodedRecord) {
    std::map<std::string, PropertyLock<std::string>> record;
    record.emplace("text", PropertyLock<std::string>(std::string("こんにちは")));
    const nlohmann::json encoded = record;
    EXPECT_EQ(encoded.dump(), R"({"text":"こんにちは"})");
}

TEST(PropertyLock, ConcurrentModificationsAreNeverLost) {
    PropertyLock<int64_t> counter(0);
    constexpr int kThreads = 4;
    constexpr int kIncrements = 2'000;
    {
        // The inner block makes the jthread destructors join before the final read. The counter is
        // declared outside it because the threads hold it by reference.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&counter] {
                // A read() followed by a write() would be two critical sections, and increments
                // made between them could be lost. With modify, 4 threads of 2,000 steps must
                // reach exactly 8,000.
                for (int i = 0; i < kIncrements; ++i) counter.modify([](int64_t& value) { ++value; });
            });
        }
    }
    EXPECT_EQ(counter.read(), int64_t{kThreads} * kIncrements);
}

} // namespace
} // namespace quorincore
