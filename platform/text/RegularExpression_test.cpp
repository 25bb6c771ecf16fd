/*
 * Exercises compiling, searching, replacing, escaping and failing, mostly through tables whose
 * rows hold a pattern, a text and the expected result. One helper reduces matches to their texts
 * where ranges do not matter; separate tests pin the byte ranges. Tests of errors record a failure
 * right after the call that has to throw, so a missing exception cannot pass unnoticed. The last
 * tests cover the engine's stack and work limits and the sharing of one object between threads.
 */
#include "platform/text/RegularExpression.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/text/TextError.hpp"

namespace platform::text {
namespace {

using Texts = std::vector<std::string>;

// Drops ranges and capture groups, so a table row can list just the matched texts. Errors from
// matches pass through to the test.
Texts matchTexts(const RegularExpression& regex, std::string_view text) {
    Texts result;
    for (const auto& match : regex.matches(text)) result.push_back(match.text());
    return result;
}

// In "3号 4 5x" only the 4 ends at a word boundary, because the ideograph and the "x" are word
// characters like the digits. "x*" finds three empty matches in "aé": before each character and at
// the end, with the two bytes of "é" passed in one step.
TEST(RegularExpression, UnicodeClassesAndWordBoundaries) {
    const struct {
        const char* name;
        const char* pattern;
        std::string text;
        Texts matches;
    } cases[] = {
        {"\\d takes full-width and Arabic-Indic digits", "\\d+", "a12 ３４５ ٣x", {"12", "３４５", "٣"}},
        {"\\s takes the ideographic space and NBSP", "\\s", "a\u3000b\u00A0c\td", {"\u3000", "\u00A0", "\t"}},
        {"\\w takes kana, kanji and marks",
         "\\w+",
         "会議-ソラベニ e\u0301!",
         {"会議", "ソラベニ", "e\u0301"}},
        {"no boundary between a digit and an ideograph", "\\d\\b", "3号 4 5x", {"4"}},
        {"empty matches advance by one character", "x*", "aé", {"", "", ""}},
        {"property classes", "\\p{L}+|\\p{N}", "ab12", {"ab", "1", "2"}},
        {"dot takes one scalar", "^.$", "😀", {"😀"}},
        {"$ before a final line feed", "b$", "ab\n", {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchTexts(RegularExpression(c.pattern), c.text), c.matches);
    }
}

// Several rows pair an option with the same pattern under the defaults, so the difference comes
// from the option alone. With white space and comments ignored, "a b # comment" means "ab" and
// therefore skips the "a b" in the text.
TEST(RegularExpression, Options) {
    const struct {
        const char* name;
        const char* pattern;
        RegexOptions options;
        std::string text;
        Texts matches;
    } cases[] = {
        {"case-sensitive by default", "zoom", {}, "Zoom zoom", {"zoom"}},
        {"caseInsensitive", "zoom", {.caseInsensitive = true}, "Zoom ZOOM", {"Zoom", "ZOOM"}},
        {"caseInsensitive with non-ASCII", "école", {.caseInsensitive = true}, "ÉCOLE", {"ÉCOLE"}},
        {"anchors match the whole text by default", "^\\w+$", {}, "ab\ncd", {}},
        {"anchorsMatchLines", "^\\w+$", {.anchorsMatchLines = true}, "ab\ncd", {"ab", "cd"}},
        {"dot stops at a line break", "a.b", {}, "a\nb", {}},
        {"dotMatchesLineSeparators", "a.b", {.dotMatchesLineSeparators = true}, "a\nb", {"a\nb"}},
        {"ignoreMetacharacters", "a.b*", {.ignoreMetacharacters = true}, "axb a.b*", {"a.b*"}},
        {"allowCommentsAndWhitespace",
         "a b # comment",
         {.allowCommentsAndWhitespace = true},
         "ab a b",
         {"ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchTexts(RegularExpression(c.pattern, c.options), c.text), c.matches);
    }
}

TEST(RegularExpression, GroupsReportByteRangesAndAbsentGroups) {
    // A transcript line: time, optional label, text.
    const RegularExpression line(R"(^\[(\d{2}:\d{2}:\d{2})\]\s*(?:\(([^)]+)\))?\s*(.*)$)");
    EXPECT_EQ(line.numberOfCaptureGroups(), 3);

    const auto labelled = line.firstMatch("[10:00:05] (相手 A) こんにちは");
    // Stops the test here if nothing matched, because the lines below dereference the optional.
    ASSERT_TRUE(labelled);
    // Group 0, the whole match, plus the three capture groups.
    ASSERT_EQ(labelled->groups.size(), 4u);
    EXPECT_EQ(labelled->range(), (TextRange{0, 37}));
    EXPECT_EQ(labelled->group(1), "10:00:05");
    // The bracketed time fills bytes 0 to 9, then come a space and "(", so the label starts at
    // byte 12. Two kanji of three bytes each, a space and "A" make 8 bytes.
    EXPECT_EQ(labelled->groupRange(2), (TextRange{12, 8}));
    EXPECT_EQ(labelled->group(2), "相手 A");
    EXPECT_EQ(labelled->group(3), "こんにちは");
    // The label ends at byte 20 with ")" and a space follows, so the text starts at 22. Five kana
    // of three bytes each end at 37, the length of the whole match.
    EXPECT_EQ(labelled->groupRange(3), (TextRange{22, 15}));

    const auto unlabelled = line.firstMatch("[10:00:05]text");
    ASSERT_TRUE(unlabelled);
    // The optional label group exists but took no part. It gives nullopt, just as group 4 does
    // below, which the pattern does not have.
    EXPECT_EQ(unlabelled->group(2), std::nullopt);
    EXPECT_EQ(unlabelled->groupRange(2), std::nullopt);
    EXPECT_EQ(unlabelled->group(3), "text");
    EXPECT_EQ(unlabelled->group(4), std::nullopt);

    EXPECT_EQ(line.firstMatch("# Meeting Transcript"), std::nullopt);
}

// The emoji takes four bytes but two UTF-16 units, and the ideographic comma three bytes but one
// unit. The times therefore start at bytes 5 and 12, where unit indexes would be 3 and 8; a range
// left unconverted would fail here.
TEST(RegularExpression, MatchRangesAddressTheSearchedBytes) {
    const std::string text = "😀 9:05、10:30";
    const RegularExpression times(R"((\d{1,2}):(\d{2}))");
    const auto found = times.matches(text);
    ASSERT_EQ(found.size(), 2u);
    for (const auto& match : found) {
        SCOPED_TRACE(match.text());
        const auto range = match.range();
        // Cutting the original text by the reported range must give the same bytes as the captured
        // text.
        EXPECT_EQ(text.substr(static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.length)),
                  match.text());
    }
    EXPECT_EQ(found[0].range(), (TextRange{5, 4}));
    EXPECT_EQ(found[1].range(), (TextRange{12, 5}));
    EXPECT_EQ(times.numberOfMatches(text), 2);
    EXPECT_EQ(times.numberOfMatches("none"), 0);
}

// For "[$1$2$7]" the first match fills only group 1 and the second only group 2, while group 7
// does not exist, so the result is "[a][b]". In the last row the literal is split after \xFF
// because the "b" would otherwise be read as another hexadecimal digit.
TEST(RegularExpression, ReplacingMatchesWithATemplate) {
    const struct {
        const char* name;
        const char* pattern;
        std::string text;
        std::string replacementTemplate;
        std::string result;
    } cases[] = {
        {"groups swapped", R"((\w+)@(\w+))", "a@b c@d", "$2@$1", "b@a d@c"},
        {"whole match", R"(\d+)", "x12y3", "<$0>", "x<12>y<3>"},
        {"escaped dollar and backslash", R"(\d)", "1", R"(\$1\\)", R"($1\)"},
        {"dollar without a digit is literal", R"(\d)", "1", "$x$", "$x$"},
        {"longest existing group number", R"((a))", "a", "$10", "a0"},
        {"missing group gives nothing", R"((a)|(b))", "ab", "[$1$2$7]", "[a][b]"},
        {"runs of white space", R"(\s+)", "a \t\n b\u3000\u3000c", " ", "a b c"},
        {"empty matches", "x*", "ab", "-", "-a-b-"},
        {"no match leaves the text", "z", "abc", "-", "abc"},
        {"escaped multi-byte character", "a", "a", "\\日", "日"},
        {"invalid UTF-8 repaired", "b",
         "\xFF"
         "b",
         "c", "\uFFFDc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RegularExpression(c.pattern).replacingMatches(c.text, c.replacementTemplate), c.result);
    }
}

TEST(RegularExpression, EscapedPatternMatchesTheLiteralOnly) {
    const std::string literals[] = {"a.b*c", "(x)[y]{2}", "^$|?+\\", "Mr.", "US$5", "ソラベニ"};
    for (const auto& literal : literals) {
        SCOPED_TRACE(literal);
        // The anchors demand that the whole text be the literal. Unescaped, "a.b*c" would not even
        // match itself, since nothing in the pattern takes the "*" before the "c".
        const RegularExpression regex("^" + RegularExpression::escapedPattern(literal) + "$");
        EXPECT_EQ(regex.numberOfMatches(literal), 1);
        // One extra character must break the match, which shows that the closing anchor still
        // works after an escaped "$" or backslash.
        EXPECT_EQ(regex.numberOfMatches(literal + "x"), 0);
    }
    EXPECT_EQ(RegularExpression::escapedPattern("a.b"), "a\\.b");
}

// Unescaped, "$1" would vanish, because the pattern "x" has no group 1 and a missing group gives
// the empty text.
TEST(RegularExpression, EscapedTemplateStandsForItself) {
    const std::string replacements[] = {"$1", "\\", "a$b\\c", "￥100"};
    for (const auto& replacement : replacements) {
        SCOPED_TRACE(replacement);
        EXPECT_EQ(
            RegularExpression("x").replacingMatches("x", RegularExpression::escapedTemplate(replacement)),
            replacement);
    }
    EXPECT_EQ(RegularExpression::escapedTemplate("$1\\"), "\\$1\\\\");
}

// The error must carry the pattern byte for byte, even when it is not UTF-8, and the description
// ends with ICU's name for the error where the engine rejected it.
TEST(RegularExpression, BadPatternThrowsNamingThePattern) {
    const struct {
        std::string pattern;
        RegexOptions options;
        const char* description;
    } cases[] = {
        {"(a", {}, "Invalid regular expression \"(a\": U_REGEX_MISMATCHED_PAREN"},
        {"[a", {.caseInsensitive = true}, "Invalid regular expression \"[a\": U_REGEX_MISSING_CLOSE_BRACKET"},
        {"a{2,1}", {}, "Invalid regular expression \"a{2,1}\": U_REGEX_MAX_LT_MIN"},
        {"\xFF", {}, "Invalid regular expression \"\xFF\": the pattern is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        try {
            RegularExpression regex(c.pattern, c.options);
            ADD_FAILURE() << "no error";
        } catch (const TextError& error) {
            EXPECT_EQ(error.kind(), TextError::Kind::invalidPattern);
            EXPECT_EQ(error.pattern(), c.pattern);
            EXPECT_EQ(error.description(), c.description);
        }
    }
    // The same unbalanced parenthesis is acceptable once the pattern is taken as a literal.
    EXPECT_NO_THROW(RegularExpression("(a", {.ignoreMetacharacters = true}));
}

TEST(RegularExpression, MatchesOfInvalidUtf8Throw) {
    const RegularExpression regex("a");
    // The unary plus turns each lambda into a plain function pointer, giving the list a single
    // element type. Both texts contain an "a" that could match, so the exception comes from the
    // encoding: one ends in a cut-off two-byte character, the other starts with a stray
    // continuation byte.
    for (const auto& call : {+[](const RegularExpression& r) { (void)r.matches("a\xC3"); },
                             +[](const RegularExpression& r) {
                                 (void)r.firstMatch("\x80"
                                                    "a");
                             }}) {
        try {
            call(regex);
            ADD_FAILURE() << "no error";
        } catch (const TextError& error) {
            EXPECT_EQ(error.kind(), TextError::Kind::invalidUtf8);
        }
    }
}

TEST(RegularExpression, EngineFailureIsAnErrorNotAnEmptyResult) {
    // Each repetition of a group keeps a backtracking frame; a million of them exceed the
    // engine's stack limit.
    const RegularExpression regex("(a|b)*c");
    const std::string text(1'000'000, 'a');
    try {
        (void)regex.numberOfMatches(text);
        ADD_FAILURE() << "no error";
    } catch (const TextError& error) {
        EXPECT_EQ(error.kind(), TextError::Kind::matchFailed);
        EXPECT_EQ(error.description(),
                  "Matching the regular expression \"(a|b)*c\" failed: U_REGEX_STACK_OVERFLOW");
    }
    // Replacement must fail as well, not return the text unchanged as it does when there is no
    // match.
    EXPECT_THROW((void)regex.replacingMatches(text, "x"), TextError);
}

TEST(RegularExpression, AWorkLimitEndsASearchOfExponentialTime) {
    // Without a limit, a nested repetition tries every way to cut the run of "a" before it fails:
    // 2^40 of them here.
    const RegularExpression regex("(a*)*c", RegexOptions{.matchWorkLimit = 100});
    // The text has no "c", so no attempt can succeed and the engine keeps backtracking until the
    // limit stops it.
    const std::string text(40, 'a');
    // Covers each of the four search methods, so none of them can lose the limit unnoticed.
    // std::function gives the lambdas, each of its own type, a common one.
    const std::function<void()> searches[] = {
        [&] { (void)regex.matches(text); },
        [&] { (void)regex.firstMatch(text); },
        [&] { (void)regex.numberOfMatches(text); },
        [&] { (void)regex.replacingMatches(text, "x"); },
    };
    for (const auto& search : searches) {
        try {
            search();
            ADD_FAILURE() << "no error";
        } catch (const TextError& error) {
            EXPECT_EQ(error.kind(), TextError::Kind::matchFailed);
            EXPECT_EQ(error.description(),
                      "Matching the regular expression \"(a*)*c\" failed: U_REGEX_TIME_OUT");
        }
    }
    // Searches within the limit are untouched.
    EXPECT_EQ(regex.numberOfMatches("aac aaac"), 2);
}

// Four threads run the same replacement 200 times on one shared object, which works because each
// call makes its own matcher.
TEST(RegularExpression, OneObjectServesSeveralThreads) {
    const RegularExpression regex(R"(\s+)");
    std::vector<std::string> results(4);
    {
        // The jthreads join when this vector is destroyed at the end of the block, so all results
        // are written before they are read below.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t) {
            // `t` is captured by value because the loop goes on changing it. Each thread writes
            // only its own element of `results`, so no lock is needed.
            threads.emplace_back([&, t] {
                std::string last;
                for (int i = 0; i < 200; ++i) last = regex.replacingMatches("a  b\u3000\u3000c", " ");
                results[t] = last;
            });
        }
    }
    for (const auto& result : results) EXPECT_EQ(result, "a b c");
}

} // namespace
} // namespace platform::text
