/*
 * Checks the JSON reader and writer against exact expected values and texts. Small record types
 * and two raw-value enumerations stand in for stored formats, so a document runs from parseJson
 * through the decode templates into nested structs that are compared by value. Failures are
 * checked as a kind plus the full description, so the coding path built on the way down is covered
 * too. Most tests loop over a local table and use non-fatal checks, which lets the later rows run
 * after one has failed. The last test joins both directions by reading back what the writer
 * produced.
 */
#include "platform/system/Json.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

// The unnamed namespace closes after these enumerations because an explicit specialisation of
// JsonRawEnum has to be declared in a namespace that encloses the primary template, and the
// unnamed one does not.
enum class ChunkingStrategy { none, vad };
enum class ComputeUnits { cpuOnly = 0, all = 2 };

} // namespace

// With no Raw alias here, detail::RawOf falls back to std::string, so decodeJson reads the value
// as text first and then passes it to fromRaw. A JSON number for this enumeration therefore fails
// as a type mismatch before fromRaw is called.
template <>
struct JsonRawEnum<ChunkingStrategy> {
    // The presence of typeName is what makes decodeJson choose its enumeration branch; its text
    // also goes into the error message.
    static constexpr std::string_view typeName = "ChunkingStrategy";
    static std::optional<ChunkingStrategy> fromRaw(std::string_view raw) {
        if (raw == "none") return ChunkingStrategy::none;
        if (raw == "vad") return ChunkingStrategy::vad;
        // An empty optional is how the trait reports an unknown text; decodeJson turns it into a
        // dataCorrupted error with the path. The match is exact, so "VAD" ends up here as well.
        return std::nullopt;
    }
};

// The Raw alias switches decoding to an integer, so the error text names the raw type Int instead
// of String.
template <>
struct JsonRawEnum<ComputeUnits> {
    using Raw = int64_t;
    static constexpr std::string_view typeName = "ComputeUnits";
    static std::optional<ComputeUnits> fromRaw(int64_t raw) {
        if (raw == 0) return ComputeUnits::cpuOnly;
        if (raw == 2) return ComputeUnits::all;
        // The raw values have a gap: 1 is as unknown as 7, so a range check or a plain cast would
        // accept too much.
        return std::nullopt;
    }
};

namespace {

struct Word {
    std::string word;
    float start = 0;
    static Word fromJson(const nlohmann::json& value, const JsonPath& path) {
        // Designated initialisers have to follow the declaration order of the fields, and a braced
        // list is evaluated left to right, so a record lacking both keys reports "word".
        return {.word = decodeKey<std::string>(value, "word", path),
                .start = decodeKey<float>(value, "start", path)};
    }
    // Compares start exactly, without a tolerance, so the expected values must be float literals
    // such as 0.1f.
    bool operator==(const Word&) const = default;
};

struct Segment {
    int64_t id = 0;
    std::string text;
    std::vector<Word> words;
    std::optional<std::string> language;
    std::optional<ChunkingStrategy> strategy;
    static Segment fromJson(const nlohmann::json& value, const JsonPath& path) {
        // The keys are looked up in this order and the first failure ends the decoding, which is
        // why an empty object reports "id" and not "text" or "words". The last two may be missing
        // or null, but a member that is present with a bad value still throws.
        return {.id = decodeKey<int64_t>(value, "id", path),
                .text = decodeKey<std::string>(value, "text", path),
                .words = decodeKey<std::vector<Word>>(value, "words", path),
                .language = decodeKeyIfPresent<std::string>(value, "language", path),
                .strategy = decodeKeyIfPresent<ChunkingStrategy>(value, "strategy", path)};
    }
    bool operator==(const Segment&) const = default;
};

// No path is passed, so decoding starts at the root and the error paths in these tests begin with
// "segments".
std::vector<Segment> decodeSegments(const std::string& text) {
    return decodeKey<std::vector<Segment>>(parseJson(text), "segments");
}

// Holds just the required keys, so it decodes without error and can fill the places ahead of a
// faulty record.
constexpr const char* kGoodSegment = R"({"id":0,"text":"a","words":[{"word":"a","start":0.5}]})";

// Puts two good records before the given one, so an error must carry index 2; a path that stayed
// at 0 would be noticed. The argument is pasted in as raw JSON text and need not be an object:
// "null" and "[]" are used too.
std::string withThirdSegment(const std::string& third) {
    return std::string(R"({"segments":[)") + kGoodSegment + "," + kGoodSegment + "," + third + "]}";
}

TEST(Json, DecodesNestedRecords) {
    // The second record covers three lenient cases at once: a null language, an absent strategy,
    // and a key that no fromJson asks for, which is ignored.
    const auto segments = decodeSegments(
        R"({"segments":[{"id":7,"text":"会議","words":[{"word":"x","start":0.1}],"language":"ja","strategy":"vad"},
                        {"id":8,"text":"","words":[],"language":null,"unknown":true}]})");
    const std::vector<Segment> expected{
        {.id = 7,
         .text = "会議",
         .words = {{.word = "x", .start = 0.1f}},
         .language = "ja",
         .strategy = ChunkingStrategy::vad},
        {.id = 8, .text = "", .words = {}, .language = std::nullopt, .strategy = std::nullopt},
    };
    EXPECT_EQ(segments, expected);
}

TEST(Json, DecodingErrorsCarryKindPathAndPlatformText) {
    using Kind = JsonDecodingError::Kind;
    // Each decode is a callable so that its exception is raised inside the try block below, not
    // while the table is built. Descriptions include the path prefix, which is absent for errors
    // at the root. Numbers in the messages are formatted anew and not quoted from the source: 1e39
    // appears as 1e+39. Where a number fails matters too: 1e39 parses as a double and fails on
    // decoding to float, while 1e400 exceeds double and is refused by the parser.
    const struct {
        const char* name;
        std::function<void()> decode;
        Kind kind;
        const char* description;
    } cases[] = {
        {"missing key at the root", [] { (void)decodeJson<Segment>(parseJson("{}")); }, Kind::keyNotFound,
         R"(No value associated with key "id".)"},
        {"missing key in a nested record", [] { decodeSegments(withThirdSegment(R"({"id":3,"text":"x"})")); },
         Kind::keyNotFound, R"(segments[2]: No value associated with key "words".)"},
        {"text found for a float",
         [] {
             // Quoted digits are not converted to a number. The path grows by one step per level:
             // segments, [2], words, [0], start.
             decodeSegments(withThirdSegment(R"({"id":3,"text":"x","words":[{"word":"w","start":"0.5"}]})"));
         },
         Kind::typeMismatch,
         "segments[2].words[0].start: Expected to decode Float but found a string instead."},
        {"number found for a string",
         [] { decodeSegments(withThirdSegment(R"({"id":3,"text":5,"words":[]})")); }, Kind::typeMismatch,
         "segments[2].text: Expected to decode String but found a number instead."},
        {"boolean found for an integer",
         [] { decodeSegments(withThirdSegment(R"({"id":true,"text":"x","words":[]})")); }, Kind::typeMismatch,
         "segments[2].id: Expected to decode Int but found bool instead."},
        {"array found for a record", [] { decodeSegments(withThirdSegment("[]")); }, Kind::typeMismatch,
         "segments[2]: Expected to decode Dictionary<String, Any> but found an array instead."},
        {"record found for a list", [] { decodeSegments(R"({"segments":{}})"); }, Kind::typeMismatch,
         "segments: Expected to decode Array<Any> but found a dictionary instead."},
        {"null for a required text",
         [] { decodeSegments(withThirdSegment(R"({"id":3,"text":null,"words":[]})")); }, Kind::valueNotFound,
         "segments[2].text: Expected String value but found null instead."},
        {"null for a record", [] { decodeSegments(withThirdSegment("null")); }, Kind::valueNotFound,
         "segments[2]: Cannot get keyed decoding container -- found null value instead"},
        {"null for a list", [] { decodeSegments(R"({"segments":null})"); }, Kind::valueNotFound,
         "segments: Cannot get unkeyed decoding container -- found null value instead"},
        {"unknown raw value",
         [] { decodeSegments(withThirdSegment(R"({"id":3,"text":"x","words":[],"strategy":"auto"})")); },
         Kind::dataCorrupted,
         "segments[2].strategy: Cannot initialize ChunkingStrategy from invalid String value auto"},
        {"unknown integer raw value",
         [] { (void)decodeKey<ComputeUnits>(parseJson(R"({"units":7})"), "units"); }, Kind::dataCorrupted,
         "units: Cannot initialize ComputeUnits from invalid Int value 7"},
        {"fraction for an integer",
         [] { decodeSegments(withThirdSegment(R"({"id":1.5,"text":"x","words":[]})")); }, Kind::dataCorrupted,
         "segments[2].id: Parsed JSON number <1.5> does not fit in Int."},
        {"integer too large for Int32", [] { (void)decodeJson<int32_t>(parseJson("3000000000")); },
         Kind::dataCorrupted, "Parsed JSON number <3000000000> does not fit in Int32."},
        {"negative for an unsigned", [] { (void)decodeJson<uint8_t>(parseJson("-1")); }, Kind::dataCorrupted,
         "Parsed JSON number <-1> does not fit in UInt8."},
        {"number beyond Float", [] { (void)decodeJson<float>(parseJson("1e39")); }, Kind::dataCorrupted,
         "Parsed JSON number <1e+39> does not fit in Float."},
        {"key of an optional type is still required",
         [] { (void)decodeKey<std::optional<int64_t>>(parseJson("{}"), "n"); }, Kind::keyNotFound,
         R"(No value associated with key "n".)"},
        {"malformed document", [] { (void)parseJson(R"({"a":)"); }, Kind::dataCorrupted,
         "The given data was not valid JSON."},
        {"trailing characters", [] { (void)parseJson("{} x"); }, Kind::dataCorrupted,
         "The given data was not valid JSON."},
        {"invalid UTF-8", [] { (void)parseJson("\"\xff\""); }, Kind::dataCorrupted,
         "The given data was not valid JSON."},
        {"empty document", [] { (void)parseJson(""); }, Kind::dataCorrupted,
         "The given data was not valid JSON."},
        {"number beyond double", [] { (void)parseJson("[1e400]"); }, Kind::dataCorrupted,
         "The given data was not valid JSON."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.decode();
            // Reached when nothing was thrown. It records a failure without throwing, so the loop
            // goes on to the next case.
            ADD_FAILURE() << "decoded without an error";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// The brackets enclose `inner`, so nestedArrays(2, "1") gives [[1]]. With nothing inside, the
// innermost array is empty and still counts as a level.
std::string nestedArrays(int depth, std::string_view inner = "") {
    return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<size_t>(depth), ']');
}

// A depth of 2 gives {"a":{"a":1}}; the number at the centre adds no level.
std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(static_cast<size_t>(depth), '}');
}

// Copying, comparing and writing a document go down one call per level, so a document nested
// past 512 arrays and objects is refused when read, before any of them can exhaust the stack.
TEST(Json, DocumentsNestedPastTheLimitAreNotValid) {
    // 512 and 513 sit on either side of the limit, for arrays and objects alike. The last row has
    // a depth of 2: its string holds 1000 opening brackets, then an escaped quote and a brace. A
    // count that took the escaped quote for the end of the string would go wrong there.
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"512 arrays", nestedArrays(512), true},
        {"512 objects", nestedObjects(512), true},
        {"513 arrays", nestedArrays(513), false},
        {"513 objects", nestedObjects(513), false},
        {"a million arrays", nestedArrays(1'000'000), false},
        {"brackets in texts do not nest", nestedArrays(2, R"(")" + std::string(1000, '[') + R"(\"{")"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            const auto document = parseJson(c.text);
            // Copying and then writing makes the recursive operations run at the deepest accepted
            // level, beyond merely parsing it.
            const auto copy = document;
            // The inputs are already in the writer's compact form, with no spaces and no slashes,
            // so the output can be compared with the source text directly.
            EXPECT_EQ(writeJson(copy), c.text);
            continue;
        }
        try {
            (void)parseJson(c.text);
            ADD_FAILURE() << "parsed without an error";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), JsonDecodingError::Kind::dataCorrupted);
            EXPECT_EQ(error.description(), "The given data was not valid JSON.");
        }
    }
}

TEST(Json, ScalarsDecodeAsThePlatformAccepts) {
    // A fraction of zero or an exponent does not rule out an integer; the value has to be whole
    // and in range.
    EXPECT_EQ(decodeJson<int64_t>(parseJson("3.0")), 3);
    EXPECT_EQ(decodeJson<int64_t>(parseJson("1e2")), 100);
    EXPECT_EQ(decodeJson<int64_t>(parseJson("-9223372036854775808")), std::numeric_limits<int64_t>::min());
    // This value is above the int64_t maximum, so it must be read as unsigned all the way; a
    // detour through a signed integer or a double would lose it.
    EXPECT_EQ(decodeJson<uint64_t>(parseJson("18446744073709551615")), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(decodeJson<double>(parseJson("2")), 2.0);
    EXPECT_EQ(decodeJson<ComputeUnits>(parseJson("2")), ComputeUnits::all);
    EXPECT_EQ(decodeJson<float>(parseJson("0.1")), 0.1f);
    // The extra parentheses keep the commas in the template arguments and braces from being taken
    // as separators between macro arguments.
    EXPECT_EQ((decodeJson<std::map<std::string, std::vector<int>>>(parseJson(R"({"b":[1],"a":[]})"))),
              (std::map<std::string, std::vector<int>>{{"a", {}}, {"b", {1}}}));
    const auto object = parseJson(R"({"present":"x","null":null})");
    EXPECT_EQ(decodeKeyIfPresent<std::string>(object, "present"), "x");
    EXPECT_EQ(decodeKeyIfPresent<std::string>(object, "null"), std::nullopt);
    EXPECT_EQ(decodeKeyIfPresent<std::string>(object, "absent"), std::nullopt);
    // Differs from decodeKeyIfPresent on an absent key: there decodeKey throws keyNotFound even
    // for an optional type, and only a null member becomes nullopt.
    EXPECT_EQ(decodeKey<std::optional<std::string>>(object, "null"), std::nullopt);
}

TEST(Json, WriterProducesThePlatformEncoderText) {
    // "b" goes in before "a" so that insertion order and sorted order give different texts.
    nlohmann::ordered_json insertion;
    insertion["b"] = 1;
    insertion["a"] = nlohmann::ordered_json::array({true, nullptr});
    nlohmann::ordered_json keys;
    // Under sortedKeys "a2" precedes "a10" because 2 is less than 10, where byte order would
    // reverse them. "A" and "a" tie when case is ignored, and the smaller byte puts "A" first.
    for (const char* key : {"b", "a10", "a", "A", "a2", "_x"}) keys[key] = 1;
    // Places the empty containers one level down, so the pretty layout must keep the blank line
    // and also indent the closing bracket.
    nlohmann::json nested = {{"a", nlohmann::json::array()}, {"o", nlohmann::json::object()}};

    // The texts are produced while the table is initialised, so an exception from writeJson would
    // end the test before any row is compared. In the invalid UTF-8 row the bytes ff, e4 and bc
    // each become their own U+FFFD, three in all, although e4 bc is the start of one longer
    // sequence. The literals are split before "b" because it would otherwise be read as another
    // hex digit of the escape.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"compact", writeJson(nlohmann::json{{"b", "x"}, {"a", 1}}), R"({"a":1,"b":"x"})"},
        {"insertion order kept", writeJson(insertion), R"({"b":1,"a":[true,null]})"},
        {"sorted keys", writeJson(insertion, {.sortedKeys = true}), R"({"a":[true,null],"b":1})"},
        {"sorted keys ignore case, compare digit runs by value", writeJson(keys, {.sortedKeys = true}),
         R"({"_x":1,"A":1,"a":1,"a2":1,"a10":1,"b":1})"},
        {"pretty", writeJson(insertion, {.prettyPrinted = true}),
         "{\n  \"b\" : 1,\n  \"a\" : [\n    true,\n    null\n  ]\n}"},
        {"pretty empty object", writeJson(nlohmann::json::object(), {.prettyPrinted = true}), "{\n\n}"},
        {"pretty empty array", writeJson(nlohmann::json::array(), {.prettyPrinted = true}), "[\n\n]"},
        {"pretty nested empties", writeJson(nested, {.prettyPrinted = true}),
         "{\n  \"a\" : [\n\n  ],\n  \"o\" : {\n\n  }\n}"},
        {"compact empties", writeJson(nested), R"({"a":[],"o":{}})"},
        {"pretty configuration file",
         writeJson(nlohmann::json{{"output_directory", "/home/me/Documents"}}, {.prettyPrinted = true}),
         "{\n  \"output_directory\" : \"\\/home\\/me\\/Documents\"\n}"},
        {"slashes kept on request", writeJson(nlohmann::json("a/b"), {.withoutEscapingSlashes = true}),
         R"("a/b")"},
        {"escapes", writeJson(nlohmann::json("q\"\\\n\r\t\b\f\x01\x1f")), R"("q\"\\\n\r\t\b\f\u0001\u001f")"},
        {"non-ASCII as UTF-8", writeJson(nlohmann::json("会議 café")), "\"会議 café\""},
        {"invalid UTF-8 replaced",
         writeJson(nlohmann::json(std::string("a\xff\xe4\xbc"
                                              "b"))),
         "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "b\""},
        {"whole double without .0", writeJson(nlohmann::json(1.0)), "1"},
        {"shortest double", writeJson(nlohmann::json(0.1)), "0.1"},
        {"negative zero", writeJson(nlohmann::json(-0.0)), "-0"},
        {"large double", writeJson(nlohmann::json(1e16)), "1e+16"},
        {"small double", writeJson(nlohmann::json(0.00001)), "1e-05"},
        {"float through jsonNumber", writeJson(nlohmann::json(jsonNumber(0.1f))), "0.1"},
        {"float widened as is", writeJson(nlohmann::json(static_cast<double>(0.1f))), "0.10000000149011612"},
        {"integers", writeJson(nlohmann::json::array({-3, std::numeric_limits<uint64_t>::max()})),
         "[-3,18446744073709551615]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(Json, WriterRefusesNonFiniteNumbersWithTheirPath) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The braces build {"segments":[{"ratio":1.0},{"ratio":inf}]}. The infinity sits in the second
    // element, so the path has to count to 1. The values are held as nlohmann::json without
    // complaint; the error is raised on writing.
    const struct {
        const char* name;
        nlohmann::json value;
        const char* description;
    } cases[] = {
        {"at the root", nan, "Unable to encode Double.nan directly in JSON."},
        {"nested",
         {{"segments", {{{"ratio", 1.0}}, {{"ratio", inf}}}}},
         "segments[1].ratio: Unable to encode Double.inf directly in JSON."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)writeJson(c.value);
            ADD_FAILURE() << "written without an error";
        } catch (const JsonEncodingError& error) {
            EXPECT_EQ(error.kind(), JsonEncodingError::Kind::invalidValue);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

TEST(Json, WrittenTextReadsBackToTheSameValues) {
    // Chosen for different text forms: a short decimal, a fraction with no finite decimal, a whole
    // number that is written without ".0" and so parses as an integer, and very small and very
    // large magnitudes.
    const float floats[] = {0.1f, 1.0f / 3.0f, 16777216.0f, 1e-7f, -2.5e30f};
    for (const float f : floats) {
        SCOPED_TRACE(f);
        const auto text = writeJson(nlohmann::json{{"v", jsonNumber(f)}}, {.prettyPrinted = true});
        // Exact equality is intended: jsonNumber goes through the float's shortest text, which
        // identifies that same float when read back.
        EXPECT_EQ(decodeKey<float>(parseJson(text), "v"), f);
    }
    // Combines content that the writer has to escape (slash, quotes, line break) with non-ASCII
    // text, a tiny double and an array of mixed kinds.
    const nlohmann::json document = {
        {"s", "a/b \"q\" 会議\n"}, {"d", 1e-300}, {"n", {1, 2.5, nullptr, false}}};
    // Sorting and indentation change the text but not the value, since nlohmann::json compares
    // objects by their members and whitespace is dropped on parsing.
    EXPECT_EQ(parseJson(writeJson(document, {.sortedKeys = true, .prettyPrinted = true})), document);
}

} // namespace
} // namespace platform::system
