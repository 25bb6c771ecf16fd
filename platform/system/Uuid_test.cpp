/*
 * Checks the identifier's text form, parser, random generator, ordering and hash. One fixed
 * example, held as bytes and as text, ties printing and parsing to a known answer, while random
 * draws are checked for their fixed bits and for surviving the trip through text.
 */
#include "platform/system/Uuid.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

constexpr Uuid::Bytes kExampleBytes = {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                       0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};

TEST(Uuid, TextIsUpperCaseInFiveGroups) {
    EXPECT_EQ(Uuid(kExampleBytes).uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParsesEitherCaseAndNothingElse) {
    // The braced, unhyphenated and trailing-space texts fail on length. The one with a leading
    // space drops its last digit to keep 36 characters, so it reaches the digit check and fails
    // there.
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},    {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
        {"e621E1F8-c36C-495a-93Fc-0C247a3e6E5F", true},    {"", false},
        {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", false}, {"E621E1F8C36C495A93FC0C247A3E6E5F", false},
        {"E621E1F-8C36C-495A-93FC-0C247A3E6E5F", false},   {"E621E1F8-C36C-495A-93FC-0C247A3E6E5G", false},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F ", false},  {" E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
        {"E621E1F8+C36C-495A-93FC-0C247A3E6E5F", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Uuid::parse(c.text);
        // Must be an ASSERT: going on after a mismatch could dereference an empty optional.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*parsed, Uuid(kExampleBytes));
        }
    }
}

TEST(Uuid, RandomIsVersionFourVariantOne) {
    std::unordered_set<Uuid> seen;
    for (int draw = 0; draw < 64; ++draw) {
        const auto uuid = Uuid::random();
        SCOPED_TRACE(uuid.uuidString());
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] >> 6, 0b10);
        const std::string text = uuid.uuidString();
        // Bytes 6 and 8 start at text positions 14 and 19, after two and three hyphens. The top
        // bits 10 leave 8, 9, A or B as the digit.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string_view("89AB").find(text[19]), std::string_view::npos);
        EXPECT_EQ(Uuid::parse(text), uuid);
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

TEST(Uuid, OrdersByBytesAndHashesByValue) {
    // The 1 sits in the last byte here and in the first byte of `high`, so the order holds only
    // when the first byte weighs most.
    const auto low = *Uuid::parse("00000000-0000-0000-0000-000000000001");
    const auto high = *Uuid::parse("01000000-0000-0000-0000-000000000000");
    EXPECT_LT(low, high);
    EXPECT_LT(Uuid(), low);

    std::unordered_set<Uuid> set{Uuid(kExampleBytes)};
    EXPECT_TRUE(set.contains(*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")));
    EXPECT_FALSE(set.contains(low));
}

} // namespace
} // namespace platform::system
