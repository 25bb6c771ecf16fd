/*
 * Checks how the StyleTTS2 bundle configuration is decoded, written back, loaded from disk and
 * validated, using the config.json in the test data folder as the valid starting point. Most tests
 * parse that fixture, change a few values and send the result either through a temporary file to
 * `load` or straight to `fromJson`. The route shows in the expected texts, because `load` puts the
 * file name before the reason. Changing a value in the fixture affects more than the first test,
 * since the others alter copies of it and expect the rest to stay valid.
 */
#include "audio/tts/styletts2/StyleTTS2BundleConfig.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::testing::thrown;

// The environment variable must be set before the tests run: getenv gives null for an unset one,
// and a path cannot be built from null.
fs::path testdata(const std::string& name) {
    return fs::path(std::getenv("SORABENI_TESTDATA")) / name;
}

// Parsed afresh on each call, so a test may alter its document without touching another test's.
json fixtureDocument() {
    return json::parse(platform::testing::readFileBytes(testdata("config.json")));
}

// Loads `text` as the bundle's "config.json".
StyleTTS2BundleConfig loadText(const std::string& text) {
    platform::testing::TemporaryFolder folder("styletts2-config");
    const auto path = folder.path() / "config.json";
    // The text is written as given, so malformed JSON reaches `load` too.
    platform::testing::writeFileBytes(path, text);
    return StyleTTS2BundleConfig::load(path);
}

TEST(StyleTTS2BundleConfigTest, LoadsEveryFieldAndWritesThemBackUnderTheSameKeys) {
    const auto config = StyleTTS2BundleConfig::load(testdata("config.json"));
    EXPECT_EQ(config.modelType, "styletts2");
    // The values are positional and follow the declaration order, where the window length comes
    // before the hop length: 1200 is the window and 300 the hop.
    EXPECT_EQ(config.audio, (StyleTTS2BundleConfig::Audio{24000, 2048, 1200, 300, 80}));
    EXPECT_EQ(config.tokenizer,
              (StyleTTS2BundleConfig::Tokenizer{"symbol_table", "vocab.json", 178, "$", 0}));
    EXPECT_EQ(config.model, (StyleTTS2BundleConfig::Model{128, 512, 3, 50, 256}));
    // 1.5 is exact in binary, so the float equals the JSON number again when written back below. A
    // value such as 0.1 would not: as a float it widens to about 0.100000001, which differs from
    // the parsed double.
    EXPECT_EQ(config.sampler, (StyleTTS2BundleConfig::Sampler{"adpm2", "karras", 5, true, 1.5F}));
    EXPECT_NO_THROW(config.validate());

    // Whole documents are compared, so a key that `toJson` drops, adds or renames fails here. This
    // also requires the fixture to hold no key the configuration ignores.
    EXPECT_EQ(config.toJson(), fixtureDocument());
    EXPECT_EQ(StyleTTS2BundleConfig::fromJson(config.toJson()), config);
}

TEST(StyleTTS2BundleConfigTest, ExtraKeysAtAnyLevelAreIgnored) {
    auto document = fixtureDocument();
    document["license"] = "none";
    document["audio"]["f_min"] = 0;
    document["tokenizer"]["lowercase"] = true;
    document["model"]["dropout"] = 0.1;
    document["sampler"]["extra"] = json::array();
    EXPECT_EQ(loadText(document.dump()), StyleTTS2BundleConfig::load(testdata("config.json")));
}

TEST(StyleTTS2BundleConfigTest, EveryKeyIsRequiredAndTyped) {
    struct Case {
        const char* pointer;
        json replacement; // null: the key is removed
        std::string message;
    };
    // Kinds are not converted into each other: the string "24000" is no integer, true is no number
    // and 1 is no boolean. The two range cases have the right kind but are too large: UINT64_MAX
    // is above the signed maximum 9223372036854775807, and 1e300 is above the largest float, about
    // 3.4e38.
    const Case cases[] = {
        {"/sampler", nullptr, "config.json: key \"sampler\" not found"},
        {"/model_type", nullptr, "config.json: key \"model_type\" not found"},
        {"/audio/n_mels", nullptr, "config.json: key \"audio.n_mels\" not found"},
        {"/tokenizer/pad_token", nullptr, "config.json: key \"tokenizer.pad_token\" not found"},
        {"/sampler/cfg_scale_default", nullptr, "config.json: key \"sampler.cfg_scale_default\" not found"},
        {"/model_type", 2, "config.json: key \"model_type\": expected a string, found number"},
        {"/audio", json::array(), "config.json: key \"audio\": expected an object, found array"},
        {"/audio/sample_rate", "24000",
         "config.json: key \"audio.sample_rate\": expected an integer, found string"},
        {"/audio/sample_rate", 24000.5,
         "config.json: key \"audio.sample_rate\": expected an integer, found number"},
        {"/model/ref_s_dim", true,
         "config.json: key \"model.ref_s_dim\": expected an integer, found boolean"},
        {"/tokenizer/n_tokens", UINT64_MAX,
         "config.json: key \"tokenizer.n_tokens\": 18446744073709551615 does not fit a 64-bit integer"},
        {"/sampler/classifier_free_guidance", 1,
         "config.json: key \"sampler.classifier_free_guidance\": expected a boolean, found number"},
        {"/sampler/cfg_scale_default", "1.0",
         "config.json: key \"sampler.cfg_scale_default\": expected a number, found string"},
        {"/sampler/cfg_scale_default", 1e300,
         "config.json: key \"sampler.cfg_scale_default\": 1e+300 does not fit a 32-bit float"},
        {"/tokenizer/vocab_file", nullptr, "config.json: key \"tokenizer.vocab_file\" not found"},
        {"", json::array(), "config.json: expected an object at the top level, found array"},
    };
    for (const auto& c : cases) {
        auto document = fixtureDocument();
        const json::json_pointer pointer(c.pointer);
        if (c.replacement.is_null()) {
            // For "/audio/n_mels" the parent is "/audio" and the last part "n_mels"; for
            // "/sampler" the parent is the document itself. Null marks removal, so this table
            // cannot express a key whose value is JSON null.
            document[pointer.parent_pointer()].erase(pointer.back());
        } else {
            // The empty pointer stands for the whole document, so the last case turns the top
            // level into an array.
            document[pointer] = c.replacement;
        }
        const auto error = thrown<StyleTTS2Error>([&] { (void)loadText(document.dump()); });
        // Must be an assertion that stops the test, because the lines below dereference the
        // result.
        ASSERT_TRUE(error) << c.pointer;
        EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::invalidConfiguration) << c.pointer;
        EXPECT_EQ(error->message(), c.message);
    }
}

TEST(StyleTTS2BundleConfigTest, NumbersOfEveryFittingFormDecode) {
    auto document = fixtureDocument();
    // A negative duration limit decodes: reading checks the kind and the width of a number, not
    // whether it makes sense.
    document["model"]["max_dur"] = -1;
    document["sampler"]["cfg_scale_default"] = 2; // an integer is a float of the same value
    const auto config = loadText(document.dump());
    EXPECT_EQ(config.model.maxDur, -1);
    EXPECT_EQ(config.sampler.cfgScaleDefault, 2.0F);
}

TEST(StyleTTS2BundleConfigTest, FileErrors) {
    platform::testing::TemporaryFolder folder("styletts2-config");

    // The folder exists but nothing was written into it, so just the file is missing.
    const auto missing =
        thrown<StyleTTS2Error>([&] { (void)StyleTTS2BundleConfig::load(folder.path() / "config.json"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), StyleTTS2Error::Kind::modelNotFound);
    EXPECT_EQ(missing->description(), "StyleTTS2 model config.json not found");

    // The text ends where a value should start, so the parser fails before any key is looked up.
    const auto malformed = thrown<StyleTTS2Error>([&] { (void)loadText("{\"model_type\": "); });
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->kind(), StyleTTS2Error::Kind::invalidConfiguration);
    // `rfind` from position 0 can match only at the start, which makes this a prefix check. The
    // rest is left open because it is the reason for the parse failure.
    EXPECT_EQ(malformed->message().rfind("config.json: ", 0), 0U) << malformed->message();

    // The brackets balance, so this is well-formed JSON and is refused for its depth alone.
    // 100,000 levels are far beyond the limit of 64 named in the message.
    const auto deep = thrown<StyleTTS2Error>([&] {
        (void)loadText("{\"audio\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    });
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->description(),
              "StyleTTS2 invalid configuration: config.json: JSON nested deeper than 64 levels");

    // Something that exists but cannot be read as a file: the file system's error, unchanged.
    fs::create_directory(folder.path() / "folder.json");
    {
        const auto error = platform::testing::thrown<platform::system::FileError>(
            [&] { (void)StyleTTS2BundleConfig::load(folder.path() / "folder.json"); });
        ASSERT_TRUE(error);
        // The ending is the operating system's own text for reading a directory, so this
        // expectation depends on the platform's wording.
        EXPECT_EQ(error->what(),
                  "Could not read \"" + (folder.path() / "folder.json").string() + "\": Is a directory");
    }
}

// The order is not that of the fields: `hop_length` is reported before `win_length`, although it
// is declared after it. Cases with two wrong values pin the order, and swapping checks in
// `validate` can break them.
TEST(StyleTTS2BundleConfigTest, ValidateReportsTheFirstMismatchInItsFixedOrder) {
    struct Case {
        // Nested braces become a JSON object when each element is a pair starting with a string,
        // so {{"n_mels", 128}, {"n_fft", 1024}} is an object with two keys.
        json changes; // merged into the fixture
        std::string message;
    };
    const Case cases[] = {
        {{{"model_type", "StyleTTS2"}}, "model_type=\"StyleTTS2\", expected \"styletts2\""},
        // Both wrong: only the sample rate is reported.
        {{{"audio", {{"sample_rate", 22050}, {"hop_length", 256}}}},
         "audio.sample_rate=22050, expected 24000"},
        {{{"audio", {{"hop_length", 256}, {"win_length", 1024}}}}, "audio.hop_length=256, expected 300"},
        {{{"audio", {{"n_mels", 128}, {"n_fft", 1024}}}}, "audio.n_mels=128, expected 80"},
        {{{"audio", {{"n_fft", 1024}, {"win_length", 1024}}}}, "audio.n_fft=1024, expected 2048"},
        {{{"audio", {{"win_length", 1024}}}}, "audio.win_length=1024, expected 1200"},
        {{{"audio", {{"win_length", 1024}}}, {"tokenizer", {{"n_tokens", 200}}}},
         "audio.win_length=1024, expected 1200"},
        {{{"tokenizer", {{"n_tokens", -178}}}}, "tokenizer.n_tokens=-178, expected 178"},
        {{{"tokenizer", {{"pad_id", 1}, {"pad_token", "<pad>"}}}}, "tokenizer.pad_id=1, expected 0"},
        {{{"model", {{"style_dim", 64}, {"hidden_dim", 256}}}}, "model.style_dim=64, expected 128"},
        {{{"model", {{"hidden_dim", 256}}}}, "model.hidden_dim=256, expected 512"},
        {{{"model", {{"ref_s_dim", 128}}}}, "model.ref_s_dim=128, expected 256"},
    };
    for (const auto& c : cases) {
        auto document = fixtureDocument();
        // The merge goes into nested objects: changing `audio.n_mels` to 128 leaves
        // `audio.sample_rate` at 24000. Assigning the "audio" object instead would drop its other
        // keys, and decoding would fail before `validate` runs. A null in a patch would delete its
        // key.
        document.merge_patch(c.changes);
        // Decoding has to succeed here even for values like -178; refusing them is left to
        // `validate`.
        const auto config = StyleTTS2BundleConfig::fromJson(document);
        const auto error = thrown<StyleTTS2Error>([&] { config.validate(); });
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::invalidConfiguration);
        EXPECT_EQ(error->description(), "StyleTTS2 invalid configuration: " + c.message);
    }
}

TEST(StyleTTS2BundleConfigTest, FieldsThatAreKeptAreNeverCompared) {
    auto document = fixtureDocument();
    // The patch leaves out `n_tokens` and `pad_id`, which `validate` does compare, while changing
    // the `pad_token` beside them. Empty strings, zeros and negative numbers show that the kept
    // fields have no range check either.
    document.merge_patch({{"tokenizer", {{"type", "x"}, {"vocab_file", ""}, {"pad_token", "\u00e9"}}},
                          {"model", {{"n_layer", 0}, {"max_dur", -5}}},
                          {"sampler",
                           {{"type", ""},
                            {"schedule", "linear"},
                            {"num_steps", 0},
                            {"classifier_free_guidance", false},
                            {"cfg_scale_default", -3.5}}}});
    const auto config = StyleTTS2BundleConfig::fromJson(document);
    // Kept as read...
    EXPECT_EQ(config.tokenizer,
              (StyleTTS2BundleConfig::Tokenizer{
                  .type = "x", .vocabFile = "", .nTokens = 178, .padToken = "\u00e9", .padId = 0}));
    EXPECT_EQ(config.model.nLayer, 0);
    EXPECT_EQ(config.model.maxDur, -5);
    EXPECT_EQ(config.sampler, (StyleTTS2BundleConfig::Sampler{.type = "",
                                                              .schedule = "linear",
                                                              .numSteps = 0,
                                                              .classifierFreeGuidance = false,
                                                              .cfgScaleDefault = -3.5F}));
    // ...and never compared.
    EXPECT_NO_THROW(config.validate());
}

} // namespace
} // namespace corvandeli
