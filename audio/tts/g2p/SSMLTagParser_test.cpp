/*
 * Checks the markup parser against a slow second reading of the same grammar, built from regular
 * expressions. Random markup from a fixed seed goes through both, and the two tag lists must
 * compare equal, order included. A table of hand-picked inputs then pins the expected tag as well,
 * so an error common to both readings still shows. The last test leaves the patterns aside and
 * runs the processor on very long input, checking the text and the word positions that come out.
 */
#include "audio/tts/g2p/SSMLTagParser.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "audio/tts/g2p/SSMLProcessor.hpp"
#include "platform/text/RegularExpression.hpp"

namespace corvandeli {
namespace {

using platform::text::RegexOptions;
using platform::text::RegularExpression;

// The elements as the grammar's patterns find them: one pattern per kind over the whole text,
// each attribute by its own pattern over the attribute text. Fine for short texts only.
std::vector<SSMLParsedTag> parsedByPatterns(const std::string& text) {
    const RegexOptions caseInsensitive{.caseInsensitive = true};
    const auto attribute = [&](const std::string& attributes,
                               const std::string& name) -> std::optional<std::string> {
        // The word boundary keeps xalias from counting as alias. The value ends at the first quote
        // of either kind, and an empty pair of quotes yields an empty value, which differs from
        // having no attribute.
        const RegularExpression pattern("\\b" + name + R"(\s*=\s*["']([^"']*)["'])", caseInsensitive);
        const auto match = pattern.firstMatch(attributes);
        if (!match) return std::nullopt;
        return match->group(1);
    };
    std::vector<SSMLParsedTag> tags;
    for (const std::string name : {"phoneme", "sub", "say-as"}) {
        // The attribute text runs to the first '>', even one inside quotes, and needs at least one
        // character after the blanks. When only two blanks follow the name, the second is given
        // back to serve as that text, so the element matches but has no attributes. Content stops
        // at the next '<', so an element that holds another tag is not found.
        const RegularExpression element("<" + name + R"(\s+([^>]+)>([^<]*)</)" + name + ">", caseInsensitive);
        for (const auto& match : element.matches(text)) {
            const auto attributes = *match.group(1);
            auto content = *match.group(2);
            if (name == "phoneme") {
                // Without ph there is no tag at all, while a missing alphabet only falls back to
                // ipa.
                if (const auto ph = attribute(attributes, "ph"))
                    tags.push_back({SSMLParsedTag::Phoneme{attribute(attributes, "alphabet").value_or("ipa"),
                                                           *ph, content},
                                    match.range()});
            } else if (name == "sub") {
                if (const auto alias = attribute(attributes, "alias"))
                    tags.push_back({SSMLParsedTag::Sub{*alias, content}, match.range()});
            } else if (const auto interpretation = attribute(attributes, "interpret-as")) {
                // A missing format stays absent in the tag, so the comparison can tell it from an
                // empty one.
                tags.push_back(
                    {SSMLParsedTag::SayAs{*interpretation, attribute(attributes, "format"), content},
                     match.range()});
            }
        }
    }
    // The loop gathers tags kind by kind, not in text order. Sorting puts the last element of the
    // text first, and since whole lists are compared, the parser has to return that order too.
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
        return a.range.offset > b.range.offset;
    });
    return tags;
}

// Random markup near the grammar: elements whose names, blanks, attributes, quotes and content
// vary, some broken, between stray pieces. The characters that case folding, white space and word
// boundaries treat specially are in it: the long s, a next line, a vertical tab, an ideographic
// space, a zero width space, a soft hyphen, marks that do and do not extend a character.
class MarkupGenerator {
public:
    // The seed makes a failure repeatable within one build. Another standard library or compiler
    // may draw differently, because the distribution's algorithm and the order of operands in a
    // sum are left open.
    explicit MarkupGenerator(uint32_t seed) : random_(seed) {}

    std::string text() {
        std::string out;
        for (int n = between(1, 6); n > 0; --n) out += between(0, 9) < 7 ? element() : noise();
        return out;
    }

private:
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    // Taking the array by reference lets N be deduced. The bounds of between are both inclusive,
    // hence N - 1.
    template <std::size_t N>
    const char* oneOf(const char* const (&items)[N]) {
        return items[static_cast<std::size_t>(between(0, static_cast<int>(N) - 1))];
    }

    std::string element() {
        // Beside spellings that fold to a real name stand near misses such as subs, say_as and
        // phonem, which must not be taken for elements.
        static const char* const names[] = {"phoneme", "PHONEME", "Phoneme",     "sub",  "SUB",    "\u017Fub",
                                            "say-as",  "SAY-AS",  "say-a\u017F", "subs", "say_as", "phonem"};
        const std::string name = oneOf(names);
        std::string out = "<" + name + blanks(1);
        // The blanks after an attribute may be none, so two attributes can run together.
        for (int n = between(0, 3); n > 0; --n) out += attribute() + blanks(0);
        if (between(0, 9) > 0) out += ">";
        out += content();
        // One element in ten gets no closing tag. Otherwise one in four draws its closing name
        // afresh, which may differ from the opening one only in case or altogether.
        if (between(0, 9) > 0) out += std::string("</") + (between(0, 3) > 0 ? name : oneOf(names)) + ">";
        return out;
    }

    // The upper bound is two draws, so least must not exceed 2. A draw can be the zero width
    // space, so even blanks(1) may leave the name without a real blank after it.
    std::string blanks(int least) {
        static const char* const blank[] = {" ", "\t", "\n", "\u3000", "\u0085", "\u000B", "  ", "\u200B"};
        std::string out;
        for (int n = between(least, 2); n > 0; --n) out += oneOf(blank);
        return out;
    }

    std::string attribute() {
        static const char* const names[] = {
            "ph",       "PH",       "alias",    "ALIAS",  "interpret-as", "interpret-a\u017F",
            "format",   "alphabet", "xph",      "_alias", "\u0301ph",     "e\u0301alias",
            "\u09BEph", "\u0903ph", "\u00ADph", "1format"};
        // Opening and closing quote are drawn separately, so they may differ or be missing;
        // listing the real quotes twice keeps the empty one at one draw in five.
        static const char* const quotes[] = {"\"", "'", "\"", "'", ""};
        static const char* const values[] = {"", "p", "a b", "t\u0259", "digits", "date", "<x", ">", "it's"};
        return std::string(oneOf(names)) + blanks(0) + (between(0, 9) > 0 ? "=" : "") + blanks(0) +
               oneOf(quotes) + oneOf(values) + oneOf(quotes);
    }

    std::string content() {
        static const char* const contents[] = {"",   "x", "a b", "\n",       "\u00E9",
                                               "12", "<", ">",   "1/2/2020", " y "};
        return oneOf(contents);
    }

    std::string noise() {
        // Some pieces work on their neighbours: a stray closing sub tag can complete an element
        // that was left open.
        static const char* const pieces[] = {"<",     ">", "</", "</sub>", "<b>",
                                             "text ", "'", "\"", "=",      "<say-as"};
        return oneOf(pieces);
    }

    // All choices draw from this one engine, so adding or removing a draw changes the markup that
    // follows it.
    std::mt19937 random_;
};

TEST(SSMLTagParser, FindsWhatTheGrammarPatternsFindInGeneratedMarkup) {
    MarkupGenerator generator(20240501);
    int64_t withElements = 0;
    for (int round = 0; round < 4000; ++round) {
        const auto text = generator.text();
        SCOPED_TRACE(text);
        const auto expected = parsedByPatterns(text);
        // Stops at the first mismatch, whose markup the trace above prints.
        ASSERT_EQ(SSMLTagParser::parse(text), expected);
        if (!expected.empty()) ++withElements;
    }
    // The generator makes elements often enough for the comparison to mean something.
    EXPECT_GT(withElements, 250);
}

TEST(SSMLTagParser, ReadsAttributesAsTheGrammarSays) {
    const struct {
        const char* name;
        const char* input;
        // Nothing here means that the input must yield no tag.
        std::optional<SSMLParsedTag::TagType> type;
    } cases[] = {
        {"first value counts", "<sub alias='a' alias='b'>c</sub>", SSMLParsedTag::Sub{"a", "c"}},
        {"name inside another word", "<sub xalias='a'>c</sub>", std::nullopt},
        {"name after a combining mark on a blank", "<sub \u0301alias='a'>c</sub>",
         SSMLParsedTag::Sub{"a", "c"}},
        {"name after a letter with a mark", "<sub e\u0301alias='a'>c</sub>", std::nullopt},
        {"blanks around the equals sign", "<sub alias \n=\t'a'>c</sub>", SSMLParsedTag::Sub{"a", "c"}},
        {"unclosed value, later candidate", "<sub alias='a alias=b>c</sub>", std::nullopt},
        {"value up to either quote", "<sub alias=\"it's\">c</sub>", SSMLParsedTag::Sub{"it", "c"}},
        {"attribute text of blanks", "<sub  >c</sub>", std::nullopt},
        {"element name runs on", "<subs alias='a'>c</subs>", std::nullopt},
        {"long s folds to s", "<\u017Fub ALIA\u017F='a'>c</SUB>", SSMLParsedTag::Sub{"a", "c"}},
        {"next line and ideographic space are blanks", "<sub\u0085alias\u3000=\u3000'a'>c</sub>",
         SSMLParsedTag::Sub{"a", "c"}},
        {"zero width space is no blank", "<sub\u200Balias='a'>c</sub>", std::nullopt},
        {"name after a soft hyphen on a blank", "<sub \u00ADalias='a'>c</sub>", SSMLParsedTag::Sub{"a", "c"}},
        {"attribute value holds a tag", "<sub alias='<b'>c</sub>", SSMLParsedTag::Sub{"<b", "c"}},
        {"format absent", "<say-as interpret-as='date'>1</say-as>",
         SSMLParsedTag::SayAs{"date", std::nullopt, "1"}},
        {"alphabet and ph in one word", "<phoneme alphabet='x-sampa'ph='p'>c</phoneme>",
         SSMLParsedTag::Phoneme{"x-sampa", "p", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tags = SSMLTagParser::parse(c.input);
        EXPECT_EQ(tags, parsedByPatterns(c.input));
        // Has to be fatal, because the first tag is read right after it.
        ASSERT_EQ(tags.size(), c.type ? 1U : 0U);
        if (c.type) {
            EXPECT_EQ(tags[0].type, *c.type);
        }
    }
}

// No time limit is asserted; a return to quadratic work shows only as a very long run. The first
// input alone is 45,000 times 9 bytes, or 405,000 bytes.
TEST(SSMLProcessor, FinishesLongPathologicalMarkup) {
    // Each piece alone is cheap; a parser that looks for the rest of an element over the rest of
    // the text, or a processor that moves the text once per element, takes minutes on these.
    const auto repeated = [](std::string_view piece, std::size_t times) {
        std::string text;
        text.reserve(piece.size() * times);
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    const struct {
        const char* name;
        std::string input;
        std::string text;
        // Counts phonemes only: a say-as element changes the text and leaves no override. Input
        // without a complete element must come back as it went in.
        std::size_t overrides;
    } cases[] = {
        {"opening tags that never close", repeated("<say-as y", 45'000), repeated("<say-as y", 45'000), 0},
        {"elements without a closing tag", repeated("<sub alias='a'>b", 12'000),
         repeated("<sub alias='a'>b", 12'000), 0},
        {"attribute texts without an end", repeated("<phoneme ph='", 32'000),
         repeated("<phoneme ph='", 32'000), 0},
        {"one element after another", repeated("<phoneme ph='p'>w</phoneme> ", 7'000), repeated("w ", 7'000),
         7'000},
        {"say-as after say-as", repeated("<say-as interpret-as='digits'>7</say-as>,", 5'000),
         repeated("seven,", 5'000), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text);
        // The i-th override must belong to word i, since each phoneme element in that input holds
        // exactly one word. The size is checked first so that the indexing stays in range.
        ASSERT_EQ(result.phoneticOverrides.size(), c.overrides);
        for (std::size_t i = 0; i < c.overrides; ++i)
            ASSERT_EQ(result.phoneticOverrides[i].wordIndex, static_cast<int64_t>(i));
    }
}

} // namespace
} // namespace corvandeli
