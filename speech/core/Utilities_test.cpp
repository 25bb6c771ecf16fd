/*
 * Checks the helpers against tables of inputs and expected results. Most tests loop over an array
 * of cases and name the current one with SCOPED_TRACE, so a failure tells which row broke. The
 * path test takes the home and working folders from the running system, while the others use fixed
 * data. The boundary test supplies its own measure, which shows how the minimum length picks
 * between the kinds of cut.
 */
#include "speech/core/Utilities.hpp"

#include "platform/system/Files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorincore {
namespace {

// The rows with 2.5, -0.5 and 1250 at -2 places land on a half after scaling and must move away
// from zero, which rounding halves to even would fail for 2.5 and -0.5.
TEST(Utilities, RoundToPlacesRoundsHalvesAwayFromZero) {
    const struct {
        float value;
        int64_t places;
        float expected;
    } cases[] = {
        {2.5f, 0, 3.0f},     {-0.5f, 0, -1.0f},    {1234.0f, -2, 1200.0f}, {1.23456f, 2, 1.23f},
        {-1.005f, 1, -1.0f}, {0.4449f, 3, 0.445f}, {1250.0f, -2, 1300.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " to " << c.places);
        // Dividing by the factor can leave a result a few units off in the last place, so the
        // comparison allows for that instead of asking for equal bits.
        EXPECT_FLOAT_EQ(roundToPlaces(c.value, c.places), c.expected);
    }
}

TEST(Utilities, ResolveAbsolutePath) {
    const std::string home =
        platform::system::standardFolder(platform::system::StandardFolder::home).string();
    // Read at run time so that the expected strings fit whatever folder the test is started in.
    // They are joined with "/", which presumes that neither this folder nor the home folder ends
    // in a slash.
    const std::string cwd = std::filesystem::current_path().string();
    const struct {
        const char* path;
        std::string expected;
    } cases[] = {
        {"/usr/../lib/./x", "/usr/../lib/./x"},   {"~", home},
        {"~/models/tiny", home + "/models/tiny"}, {"models", cwd + "/models"},
        {"models/tiny/", cwd + "/models/tiny"},   {"~no-such-user-here/x", cwd + "/~no-such-user-here/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolveAbsolutePath(c.path), c.expected);
    }
}

TEST(Utilities, ChunkedArrayKeepsOrderAndPutsTheRemainderLast) {
    // The rows cover a remainder, a length that is an exact multiple (no empty chunk may follow),
    // a chunk size beyond the length, and an empty array.
    const struct {
        std::vector<int> array;
        int64_t size;
        std::vector<std::vector<int>> expected;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, 3, {{1, 2, 3}, {4, 5, 6}, {7}}},
        {{1, 2, 3}, 3, {{1, 2, 3}}},
        {{1, 2}, 5, {{1, 2}}},
        {{}, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.array.size());
        EXPECT_EQ(chunkedArray(c.array, c.size), c.expected);
    }
}

TEST(Utilities, RemovingDuplicatesKeepsFirstOccurrences) {
    // The second 3 and the second 1 are dropped while the order of first sight stays, so a sorted
    // result such as 1, 2, 3 would fail.
    EXPECT_EQ(removingDuplicates(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(removingDuplicates(std::vector<std::string>{"tiny", "base", "tiny"}),
              (std::vector<std::string>{"tiny", "base"}));
}

TEST(Utilities, DropTrailingCharacter) {
    // Counts above the number of matches stop at the first other character or at empty text, and
    // counts of 0 and -1 leave the text as it is.
    const struct {
        const char* text;
        const char* character;
        int64_t count;
        const char* expected;
    } cases[] = {
        {"models//", "/", 1, "models/"},
        {"models//", "/", 5, "models"},
        {"a/b/", "/", 0, "a/b/"},
        {"a/b/", "/", -1, "a/b/"},
        {"", "/", 3, ""},
        {"///", "/", 5, ""},
        {"e\u0301e\u0301", "e", 1, "e\u0301e\u0301"}, // the last character is "é", not "e"
        {"caf\u00e9\u00e9", "\u00e9", 1, "caf\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dropTrailingCharacter(c.text, c.character, c.count), c.expected);
    }
}

TEST(Utilities, GlobFilterMatchesWholeNamesInInputOrder) {
    const std::vector<std::string> names = {"openai_whisper-tiny", "distil-whisper_large",
                                            "openai_whisper-base/x", "other", ".hidden-whisper"};
    // ".hidden-whisper" and "openai_whisper-base/x" pin the matching without flags: a leading dot
    // and a slash are ordinary characters to "*". The row with the escaped star must match a
    // literal "*" and not "a".
    const struct {
        const char* pattern;
        std::vector<std::string> names;
        std::vector<std::string> expected;
    } cases[] = {
        {"*whisper*",
         names,
         {"openai_whisper-tiny", "distil-whisper_large", "openai_whisper-base/x", ".hidden-whisper"}},
        {"other", names, {"other"}},
        {"openai_whisper-*", names, {"openai_whisper-tiny", "openai_whisper-base/x"}},
        {"?ther", names, {"other"}},
        {"\\*", {"*", "a"}, {"*"}},
        {"*", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(globFilter(c.pattern, c.names), c.expected);
    }
}

TEST(Utilities, PrefixEndingAtBoundary) {
    // Measures in bytes so the expected cuts are easy to count.
    const auto bytes = [](std::string_view text) { return std::vector<char>(text.begin(), text.end()); };
    const std::string text = "One. Two, three four";
    // The candidate cuts of the shared text measure 4 bytes ("One."), 9 ("One. Two,") and 15
    // ("One. Two, three"). Minimum 5 therefore skips the sentence cut, 10 skips the clause cut as
    // well, and 16 leaves nothing.
    const struct {
        const char* name;
        std::string text;
        int64_t minimum;
        std::optional<std::string> expected;
    } cases[] = {
        {"sentence mark", text, 4, "One."},
        {"clause mark", text, 5, "One. Two,"},
        {"last space", text, 10, "One. Two, three"},
        {"nothing long enough", text, 16, std::nullopt},
        {"no marks or spaces", "word", 1, std::nullopt},
        {"line feed is a sentence mark", "  first line\nsecond", 1, "first line"},
        {"carriage return and line feed are one other character", "a,b\r\nc", 1, "a,"},
        {"en dash", "before\u2013after", 1, "before\u2013"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prefixEndingAtBoundary(c.text, c.minimum, bytes), c.expected);
    }
}

TEST(Utilities, StringFromCBuffer) {
    // The buffers are vectors of char so that zero bytes can stand in the middle and at the end,
    // or be absent. The two bytes of the truncated sequence must come back as a single replacement
    // character.
    const struct {
        const char* name;
        std::vector<char> buffer;
        std::string expected;
    } cases[] = {
        {"stops at the first zero", {'M', 'a', 'c', '\0', 'x', '\0'}, "Mac"},
        {"empty", {'\0'}, ""},
        {"no zero byte", {'a', 'b'}, "ab"},
        {"invalid bytes replaced", {'a', static_cast<char>(0xFF), 'b', '\0'}, "a\uFFFDb"},
        {"truncated sequence", {static_cast<char>(0xE6), static_cast<char>(0x97), '\0'}, "\uFFFD"},
        {"valid multibyte",
         {static_cast<char>(0xE6), static_cast<char>(0x97), static_cast<char>(0xA5), '\0'},
         "\u65E5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stringFromCBuffer(c.buffer), c.expected);
    }
}

} // namespace
} // namespace quorincore
