/*
 * Covers the two halves of the configuration separately: lenient reading, where bad values fall
 * back to defaults, and strict validation, where a bad shape throws. Reading tests compare whole
 * structs, so a field changed by mistake shows up as well. Validation tests start from the
 * built-in defaults and change one field at a time.
 */
#include "audio/tts/magpie/MagpieModelConfig.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::thrown;

TEST(MagpieModelConfig, EachKeyFallsBackToItsDefaultOnItsOwn) {
    // Three values are unusable for different reasons: a string, a fraction, and 4294967296, which
    // is one past what 32 bits hold. The unknown key is ignored.
    const auto config = MagpieModelConfig::fromJson(
        nlohmann::json::parse(R"({"d_model": "768x", "num_heads": 16, "num_codebooks": 2.5,
            "audio_bos_id": 4294967296, "speaker_context_length": 90, "unknown": 1})"),
        "constants.json");
    // Only the two usable keys differ from the defaults; the rejected ones must not disturb their
    // neighbours.
    MagpieModelConfig expected;
    expected.numHeads = 16;
    expected.speakerContextLength = 90;
    EXPECT_EQ(config, expected);

    // Every value here differs from its default, so a key that was not read would be noticed.
    const auto full = MagpieModelConfig::fromJson(
        nlohmann::json::parse(R"({"d_model": 64, "num_decoder_layers": 2, "num_heads": 2, "head_dim": 32,
            "num_codebooks": 3, "num_codes_per_codebook": 40, "max_cache_length": 50, "max_text_length": 16,
            "audio_bos_id": 32, "audio_eos_id": 33, "speaker_context_length": 4})"),
        "constants.json");
    // The values are positional and follow the declaration order of the struct. Adding or moving a
    // field there means changing this list too.
    EXPECT_EQ(full, (MagpieModelConfig{64, 2, 2, 32, 3, 40, 50, 16, 32, 33, 4}));
    EXPECT_EQ(MagpieModelConfig::fromJson(nlohmann::json::object(), "c"),
              MagpieModelConfig::builtInDefaults());
}

TEST(MagpieModelConfig, NotAnObjectIsInvalidConstants) {
    // An array is valid JSON but has no keys to look up, so it is refused instead of yielding a
    // full set of defaults.
    const auto error = thrown<MagpieError>(
        [] { (void)MagpieModelConfig::fromJson(nlohmann::json::array({1}), "constants.json"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::invalidConstants);
    EXPECT_EQ(error->text(), "constants.json: expected a JSON object, found array");
}

TEST(MagpieModelConfig, ValidateRejectsShapesTheEngineCannotRun) {
    EXPECT_NO_THROW(MagpieModelConfig::builtInDefaults().validate());
    // The lambdas capture nothing, which is what allows them to be stored as plain function
    // pointers.
    struct Case {
        const char* label;
        void (*change)(MagpieModelConfig&);
        const char* message;
    };
    // The numbers sit just outside their limits: 13 against 12 layers, 11 against 10 codebooks,
    // and code 2024 in a codebook whose last code is 2023. The empty codebook also puts both
    // default codes out of range, but the size is checked first and so gives the message.
    const Case cases[] = {
        {"13 layers", [](MagpieModelConfig& c) { c.numDecoderLayers = 13; },
         "num_decoder_layers 13 must be between 0 and 12"},
        {"11 codebooks", [](MagpieModelConfig& c) { c.numCodebooks = 11; },
         "num_codebooks 11 must be between 0 and 10"},
        {"empty codebook", [](MagpieModelConfig& c) { c.numCodesPerCodebook = 0; },
         "num_codes_per_codebook 0 must be positive"},
        {"start code at the size", [](MagpieModelConfig& c) { c.audioBosId = 2024; },
         "audio_bos_id 2024 must be below num_codes_per_codebook 2024"},
        {"negative end code", [](MagpieModelConfig& c) { c.audioEosId = -1; },
         "audio_eos_id -1 must be below num_codes_per_codebook 2024"},
        {"zero width", [](MagpieModelConfig& c) { c.dModel = 0; }, "d_model 0 must be positive"},
    };
    for (const auto& [label, change, message] : cases) {
        SCOPED_TRACE(label);
        // A fresh copy per case keeps one broken field from masking the next.
        auto config = MagpieModelConfig::builtInDefaults();
        change(config);
        const auto error = thrown<MagpieError>([&] { config.validate(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), message);
    }
    // The limit itself is allowed; together with the case of 11 this fixes the boundary from both
    // sides.
    auto tenCodebooks = MagpieModelConfig::builtInDefaults();
    tenCodebooks.numCodebooks = 10;
    EXPECT_NO_THROW(tenCodebooks.validate());
}

} // namespace
} // namespace corvandeli
