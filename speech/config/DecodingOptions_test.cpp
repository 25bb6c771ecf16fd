/*
 * Checks the default settings, their JSON form, the round trip through text, the rules for absent
 * and faulty keys, and the enumeration texts. The default encoding and the edited decoding cases
 * start from defaultsJson, parsed anew for each case so that an edit in one row cannot reach the
 * next. Rows of a table are traced with SCOPED_TRACE, so a failure names its row. Encoded values
 * are compared as written text, which brings number formatting into the test as well.
 */
#include "speech/config/DecodingOptions.hpp"

#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velonskrit {
namespace {

using platform::system::JsonDecodingError;
using platform::system::parseJson;
using platform::system::writeJson;

// The JSON of the defaults, keys sorted, as another program would have written it.
constexpr const char* kDefaultsJson =
    R"({"clipTimestamps":[],"compressionRatioThreshold":2.4,"concurrentWorkerCount":16,)"
    R"("detectLanguage":false,"firstTokenLogProbThreshold":-1.5,"logProbThreshold":-1,)"
    R"("noSpeechThreshold":0.6,"sampleLength":224,"skipSpecialTokens":false,"supressTokens":[],)"
    R"("suppressBlank":false,"task":{"transcribe":{}},"temperature":0,)"
    R"("temperatureFallbackCount":5,"temperatureIncrementOnFallback":0.2,"topK":5,)"
    R"("usePrefillCache":true,"usePrefillPrompt":true,"verbose":false,"wildcard":"ignored",)"
    R"("windowClipTime":1,"withoutTimestamps":false,"wordTimestamps":false})";

// Callers may erase or change keys in the result, since each call parses again. The text holds a
// key named wildcard that is no field of DecodingOptions, so each successful decoding below also
// shows that unknown keys are ignored.
nlohmann::json defaultsJson() {
    return parseJson(kDefaultsJson);
}

// The expected values are float literals because 0.2f and 0.2 are different numbers, and comparing
// with the double would fail. A default changed in the struct has to be changed here and in
// kDefaultsJson too.
TEST(DecodingOptions, DefaultsAreThoseOfARequestWithNoSettings) {
    const DecodingOptions options;
    EXPECT_FALSE(options.verbose);
    EXPECT_EQ(options.task, DecodingTask::transcribe);
    EXPECT_FALSE(options.language);
    EXPECT_EQ(options.temperature, 0.0f);
    EXPECT_EQ(options.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.topK, 5);
    EXPECT_TRUE(options.usePrefillPrompt);
    EXPECT_TRUE(options.usePrefillCache);
    // Follows from usePrefillPrompt being true, as this field starts as its negation.
    EXPECT_FALSE(options.detectLanguage);
    EXPECT_FALSE(options.skipSpecialTokens);
    EXPECT_FALSE(options.withoutTimestamps);
    EXPECT_FALSE(options.wordTimestamps);
    EXPECT_FALSE(options.maxInitialTimestamp);
    EXPECT_FALSE(options.maxWindowSeek);
    EXPECT_TRUE(options.clipTimestamps.empty());
    EXPECT_EQ(options.windowClipTime, 1.0f);
    EXPECT_FALSE(options.promptTokens);
    EXPECT_FALSE(options.prefixTokens);
    EXPECT_FALSE(options.suppressBlank);
    EXPECT_TRUE(options.supressTokens.empty());
    EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(options.logProbThreshold, -1.0f);
    EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(options.noSpeechThreshold, 0.6f);
    EXPECT_EQ(options.concurrentWorkerCount, 16);
    EXPECT_FALSE(options.chunkingStrategy);
}

// The member initializer of detectLanguage runs only when the braces leave that field out, and by
// then usePrefillPrompt, declared before it, has its value. So {.usePrefillPrompt = false} gives
// true, while adding .detectLanguage = false gives false. The result depends on the order of the
// two declarations.
TEST(DecodingOptions, DetectLanguageFollowsThePromptSwitchUnlessGiven) {
    const struct {
        const char* name;
        DecodingOptions options;
        bool detectLanguage;
    } cases[] = {
        {"defaults", DecodingOptions{}, false},
        {"no prefill prompt", DecodingOptions{.usePrefillPrompt = false}, true},
        {"no prefill prompt, told not to detect",
         DecodingOptions{.usePrefillPrompt = false, .detectLanguage = false}, false},
        {"prefill prompt, told to detect", DecodingOptions{.detectLanguage = true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.options.detectLanguage, c.detectLanguage);
    }
}

TEST(DecodingOptions, EncodesTheDefaultsWithoutAbsentKeys) {
    nlohmann::json expected = defaultsJson();
    // toJson writes only the fields of the struct, so this extra key must go before the texts can
    // be equal.
    expected.erase("wildcard");
    // Sorting the keys on both sides makes the texts independent of the order in which the objects
    // were built. A float written with its longer double digits, such as 0.2f as 0.20000000298,
    // would differ from the expected 0.2 and fail.
    EXPECT_EQ(writeJson(DecodingOptions{}.toJson(), {.sortedKeys = true}),
              writeJson(expected, {.sortedKeys = true}));
}

// Each field gets a value that leaving it out would not give. That includes detectLanguage: with
// usePrefillPrompt false its construction default would be true.
TEST(DecodingOptions, RoundTripsEveryField) {
    const DecodingOptions options{
        .verbose = true,
        .task = DecodingTask::translate,
        .language = "ja",
        .temperature = 0.4f,
        .temperatureIncrementOnFallback = 0.1f,
        .temperatureFallbackCount = 2,
        .sampleLength = 100,
        .topK = 3,
        .usePrefillPrompt = false,
        .usePrefillCache = false,
        .detectLanguage = false,
        .skipSpecialTokens = true,
        .withoutTimestamps = true,
        .wordTimestamps = true,
        .maxInitialTimestamp = 1.1f,
        .maxWindowSeek = 48'000,
        .clipTimestamps = {0.1f, 5.3f},
        .windowClipTime = 0.7f,
        .promptTokens = std::vector<int64_t>{50361, 7},
        .prefixTokens = std::vector<int64_t>{},
        .suppressBlank = true,
        .supressTokens = {1, 2, 3},
        .compressionRatioThreshold = std::nullopt,
        .logProbThreshold = -0.3f,
        .firstTokenLogProbThreshold = std::nullopt,
        .noSpeechThreshold = 0.9f,
        .concurrentWorkerCount = 0,
        .chunkingStrategy = ChunkingStrategy::vad,
    };
    const auto text = writeJson(options.toJson());
    const auto back = DecodingOptions::fromJson(parseJson(text));
    // Equal texts do not prove that every field was written. A lost required key would make
    // fromJson throw, but a lost optional key would be missing from both texts and pass, so the
    // direct checks below are needed as well.
    EXPECT_EQ(writeJson(back.toJson()), text);
    EXPECT_EQ(back.language, "ja");
    EXPECT_EQ(back.maxInitialTimestamp, 1.1f);
    EXPECT_EQ(back.clipTimestamps, (std::vector<float>{0.1f, 5.3f}));
    // An empty list differs from an absent one: the optional must come back holding an empty
    // vector.
    EXPECT_EQ(back.prefixTokens, std::vector<int64_t>{});
    // The construction default is 2.4, so an empty optional shows that decoding did not fill it
    // in.
    EXPECT_FALSE(back.compressionRatioThreshold);
    EXPECT_FALSE(back.firstTokenLogProbThreshold);
    EXPECT_EQ(back.chunkingStrategy, ChunkingStrategy::vad);
    EXPECT_EQ(back.task, DecodingTask::translate);
    EXPECT_FALSE(back.detectLanguage);
}

// Each row edits the default JSON, decodes it and looks at the one field concerned. For an
// optional field null counts the same as a missing key, as the language row shows.
TEST(DecodingOptions, DecodingKeepsAbsentOptionalKeysAbsent) {
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        std::function<void(const DecodingOptions&)> check;
    } cases[] = {
        {"no noSpeechThreshold", [](nlohmann::json& json) { json.erase("noSpeechThreshold"); },
         [](const DecodingOptions& options) { EXPECT_FALSE(options.noSpeechThreshold); }},
        {"null language", [](nlohmann::json& json) { json["language"] = nullptr; },
         [](const DecodingOptions& options) { EXPECT_FALSE(options.language); }},
        {"detectLanguage as written",
         [](nlohmann::json& json) {
             // The two values disagree with the construction default, under which detectLanguage
             // would become true here, so the false that is expected can only come from the JSON.
             json["usePrefillPrompt"] = false;
             json["detectLanguage"] = false;
         },
         [](const DecodingOptions& options) { EXPECT_FALSE(options.detectLanguage); }},
        {"task with an unknown extra key",
         [](nlohmann::json& json) {
             // Only translate is counted as a case. The value 1 beside it is no object, but the
             // values of unknown keys are not looked at.
             json["task"] = {{"translate", nlohmann::json::object()}, {"other", 1}};
         },
         [](const DecodingOptions& options) { EXPECT_EQ(options.task, DecodingTask::translate); }},
        {"chunking strategy none", [](nlohmann::json& json) { json["chunkingStrategy"] = "none"; },
         [](const DecodingOptions& options) { EXPECT_EQ(options.chunkingStrategy, ChunkingStrategy::none); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json json = defaultsJson();
        c.edit(json);
        c.check(DecodingOptions::fromJson(json));
    }
}

// Each row breaks one thing in an otherwise valid value, so the kind and the text can be traced to
// that edit. A key missing at the top level is reported without a path, while an error about a
// value starts with the path to it, as in "task: ".
TEST(DecodingOptions, DecodingFailuresNameTheProblem) {
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        JsonDecodingError::Kind kind;
        const char* description;
    } cases[] = {
        {"missing topK", [](nlohmann::json& json) { json.erase("topK"); },
         JsonDecodingError::Kind::keyNotFound, "No value associated with key \"topK\"."},
        {"missing supressTokens", [](nlohmann::json& json) { json.erase("supressTokens"); },
         JsonDecodingError::Kind::keyNotFound, "No value associated with key \"supressTokens\"."},
        {"two task cases",
         [](nlohmann::json& json) {
             // Both values are valid empty objects, so the count of 2 known keys is the only cause
             // of the error.
             json["task"] = {{"transcribe", nlohmann::json::object()},
                             {"translate", nlohmann::json::object()}};
         },
         JsonDecodingError::Kind::typeMismatch, "task: Invalid number of keys found, expected one."},
        {"no task case", [](nlohmann::json& json) { json["task"] = nlohmann::json::object(); },
         JsonDecodingError::Kind::typeMismatch, "task: Invalid number of keys found, expected one."},
        {"unknown chunking strategy", [](nlohmann::json& json) { json["chunkingStrategy"] = "silence"; },
         JsonDecodingError::Kind::dataCorrupted,
         "chunkingStrategy: Cannot initialize ChunkingStrategy from invalid String value silence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json json = defaultsJson();
        c.edit(json);
        try {
            (void)DecodingOptions::fromJson(json);
            // Reached only if nothing was thrown. The checks sit in the handler, so without this
            // line a row that decodes would pass unnoticed. An exception of another type is not
            // caught here and fails the test through the framework.
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

TEST(DecodingOptions, EnumerationTexts) {
    EXPECT_EQ(description(DecodingTask::transcribe), "transcribe");
    EXPECT_EQ(description(DecodingTask::translate), "translate");
    const struct {
        const char* raw;
        std::optional<ChunkingStrategy> strategy;
    } cases[] = {{"none", ChunkingStrategy::none},
                 {"vad", ChunkingStrategy::vad},
                 {"VAD", std::nullopt},
                 {"", std::nullopt}};
    // Every row is checked from text to strategy, and the rows that have a strategy also in the
    // other direction. VAD shows that upper case is not accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(chunkingStrategyFromRaw(c.raw), c.strategy);
        if (c.strategy) {
            // toRaw returns a string_view, so this compares characters and not pointers.
            EXPECT_EQ(toRaw(*c.strategy), c.raw);
        }
    }
}

} // namespace
} // namespace velonskrit
