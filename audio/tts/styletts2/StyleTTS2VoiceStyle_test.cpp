/*
 * Checks that a voice read from disk equals the values written, and that malformed voices are
 * refused with the right error kind and wording. Each test works in its own temporary folder,
 * writes a file there and passes it to load, gives a list to the constructor, or does both.
 * Expected failures go through thrown, whose result is tested before its kind and description are
 * read, so the exact message texts are part of what these tests hold fixed.
 */
#include "audio/tts/styletts2/StyleTTS2VoiceStyle.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "audio/tts/styletts2/testing/StyleTTS2FixtureBundle.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::thrown;

TEST(StyleTTS2VoiceStyleTest, LoadsLittleEndianFloatsAndSplitsThemIntoHalves) {
    platform::testing::TemporaryFolder folder("styletts2-voice");
    std::vector<float> values(256);
    // The values are all different and exact in binary, so plain equality works and a misplaced
    // value shows: index 127 holds 126.75 and ends the first half, index 128 holds 127.75 and
    // starts the second.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) - 0.25F;
    testing::writeVoiceFile(folder.path() / "voice.bin", values);
    // The first value, -0.25, is 0xBE800000: its bytes on disk are 00 00 80 BE.
    EXPECT_EQ(platform::testing::readFileBytes(folder.path() / "voice.bin").substr(0, 4),
              std::string("\0\0\x80\xBE", 4));

    const auto voice = StyleTTS2VoiceStyle::load(folder.path() / "voice.bin");
    EXPECT_EQ(voice.concatenated(), values);
    EXPECT_EQ(voice.firstHalf().size(), 128u);
    EXPECT_EQ(voice.firstHalf()[127], 126.75F);
    EXPECT_EQ(voice.secondHalf()[0], 127.75F);
    EXPECT_EQ(voice, StyleTTS2VoiceStyle(values));

    // Zero is finite, so 1,024 zero bytes make a valid voice of 256 zeros.
    platform::testing::writeFileBytes(folder.path() / "zeros.bin", std::string(1024, '\0'));
    EXPECT_EQ(StyleTTS2VoiceStyle::load(folder.path() / "zeros.bin").concatenated(),
              std::vector<float>(256, 0.0F));
}

TEST(StyleTTS2VoiceStyleTest, RefusesFilesAndListsOfAnotherSize) {
    platform::testing::TemporaryFolder folder("styletts2-voice");
    // The sizes cover an empty file, one float too few (255 · 4 = 1,020), a size that is no
    // multiple of four, and one float too many (257 · 4 = 1,028).
    for (const size_t size : {0u, 1020u, 1023u, 1028u}) {
        platform::testing::writeFileBytes(folder.path() / "af.bin", std::string(size, '\0'));
        const auto error =
            thrown<StyleTTS2Error>([&] { (void)StyleTTS2VoiceStyle::load(folder.path() / "af.bin"); });
        ASSERT_TRUE(error) << size;
        EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::invalidConfiguration);
        EXPECT_EQ(error->description(),
                  "StyleTTS2 invalid configuration: af.bin: expected 1024 bytes (256 fp32), got " +
                      std::to_string(size));
    }
    const auto missing =
        thrown<StyleTTS2Error>([&] { (void)StyleTTS2VoiceStyle::load(folder.path() / "none.bin"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), StyleTTS2Error::Kind::modelNotFound);
    EXPECT_EQ(missing->description(), "StyleTTS2 model none.bin not found");

    // 128 values would be just one half of a style. The constructor has no file to name, so its
    // message lacks the file prefix.
    const auto shortList = thrown<StyleTTS2Error>([] { (void)StyleTTS2VoiceStyle(std::vector<float>(128)); });
    ASSERT_TRUE(shortList);
    EXPECT_EQ(shortList->description(),
              "StyleTTS2 invalid configuration: voice style must hold 256 values, got 128");
}

// A voice of NaNs (or one infinity) would make every sample of a synthesis NaN.
TEST(StyleTTS2VoiceStyleTest, RefusesValuesThatAreNotFinite) {
    platform::testing::TemporaryFolder folder("styletts2-voice");
    const struct {
        const char* name;
        std::vector<float> values;
        const char* fileDescription;
        const char* listDescription;
    } cases[] = {
        {"all NaN", std::vector<float>(256, std::numeric_limits<float>::quiet_NaN()),
         "StyleTTS2 invalid configuration: af.bin: voice style must be finite, but value 0 of 256 is NaN",
         "StyleTTS2 invalid configuration: voice style must be finite, but value 0 of 256 is NaN"},
        {"one infinity",
         [] {
             std::vector<float> v(256, 0.5F);
             // The bad value sits at the last index, so a check that stopped early would let it
             // through.
             v[255] = std::numeric_limits<float>::infinity();
             return v;
         }(),
         "StyleTTS2 invalid configuration: af.bin: voice style must be finite, but value 255 of 256 is "
         "+infinity",
         "StyleTTS2 invalid configuration: voice style must be finite, but value 255 of 256 is +infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // writeVoiceFile copies raw bits without checking them, which lets NaN and infinity reach
        // the file.
        testing::writeVoiceFile(folder.path() / "af.bin", c.values);
        const auto fromFile =
            thrown<StyleTTS2Error>([&] { (void)StyleTTS2VoiceStyle::load(folder.path() / "af.bin"); });
        ASSERT_TRUE(fromFile);
        EXPECT_EQ(fromFile->kind(), StyleTTS2Error::Kind::invalidConfiguration);
        EXPECT_EQ(fromFile->description(), c.fileDescription);
        // The same values given straight to the constructor must fail alike, with only the
        // "af.bin: " prefix gone.
        const auto fromList = thrown<StyleTTS2Error>([&] { (void)StyleTTS2VoiceStyle(c.values); });
        ASSERT_TRUE(fromList);
        EXPECT_EQ(fromList->description(), c.listDescription);
    }
}

} // namespace
} // namespace corvandeli
