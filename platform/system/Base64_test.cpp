#include "platform/system/Base64.hpp"

#include <gtest/gtest.h>

namespace platform::system {
namespace {

std::vector<std::byte> bytesOf(std::string_view text) {
    std::vector<std::byte> bytes;
    for (const char c : text) bytes.push_back(static_cast<std::byte>(c));
    return bytes;
}

// RFC 4648, section 10, plus bytes that differ between the two alphabets.
const struct KnownVector {
    std::string_view bytes;
    std::string_view standard;
    std::string_view urlSafe;
} kKnownVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF\xBF", "+/+/", "-_-_"},
    {"\xFF\xFE", "//4=", "__4"},
    {std::string_view("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
};

TEST(Base64, EncodesKnownVectors) {
    for (const auto& c : kKnownVectors) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64Encode(c.bytes), c.standard);
        EXPECT_EQ(base64Encode(bytesOf(c.bytes)), c.standard);
        EXPECT_EQ(base64UrlEncode(c.bytes), c.urlSafe);
    }
}

TEST(Base64, DecodesKnownVectors) {
    for (const auto& c : kKnownVectors) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64Decode(c.standard), bytesOf(c.bytes));
        EXPECT_EQ(base64UrlDecode(c.urlSafe), bytesOf(c.bytes));
    }
}

TEST(Base64, RejectsMalformedText) {
    const struct {
        std::string_view text;
        bool validStandard;
        bool validUrlSafe;
    } cases[] = {
        {"Zg==", true, true},  // URL-safe text may keep its padding
        {"Zg", false, true},   // standard text needs its padding
        {"Zg=", false, false}, // padding that does not complete the group
        {"Z", false, false},   // one character cannot carry a byte
        {"Z===", false, false},
        {"Zm9v=", false, false}, // padding after a full group
        {"Zm9v====", false, false},
        {"=Zg=", false, false},     // padding first
        {"Zg==Zg==", false, false}, // padding in the middle
        {"Zh==", false, false},     // spare bits set: not the encoding of any byte
        {"Zm9", false, false},
        {"Zm9w", true, true},
        {"Zm9v Yg==", false, false},
        {"Zm9v\nYg==", false, false},
        {"+/+/", true, false},
        {"-_-_", false, true},
        {"Zm9v\xC3\xA9", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Decode(c.text).has_value(), c.validStandard);
        EXPECT_EQ(base64UrlDecode(c.text).has_value(), c.validUrlSafe);
    }
}

TEST(Base64, CanSkipCharactersOutsideTheAlphabet) {
    const struct {
        std::string_view text;
        std::optional<std::string_view> bytes;
    } cases[] = {
        {"Zm9v\nYmFy\r\n", "foobar"},
        {" Zm9v Yg = = ", "foob"},
        {"Zm9v!Yg==", "foob"},
        {"-_-_", ""},               // URL-safe characters are foreign to the standard alphabet
        {"Zm9v\nYg", std::nullopt}, // skipping does not excuse missing padding
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = base64Decode(c.text, Base64Decoding::ignoreUnknownCharacters);
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(*decoded, bytesOf(*c.bytes));
        }
    }
}

} // namespace
} // namespace platform::system
