/*
 * Checks how the decoder's outputs are found, using descriptions built by hand, so no model is
 * loaded. Small builders make array and scalar features, and decoder() joins them into a
 * description that starts with the latent input. One test reads the discovered names and shapes,
 * the other the kind and text of each error.
 */
#include "audio/tts/pockettts/PocketTtsMimiKeys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::ml::MLFeatureDescription;
using platform::ml::MLModelDescription;
using platform::testing::thrown;
using Shape = std::vector<int64_t>;

// Discovery goes by the exact shape, not the number of values: the {1, 1920} output in the error
// cases below holds as many samples and is still not taken as audio.
const Shape kAudio = {1, 1, 1920};

MLFeatureDescription array(const std::string& name, const Shape& shape) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.type = platform::ml::MLFeatureType::multiArray;
    feature.multiArrayConstraint = platform::ml::MLMultiArrayConstraint{.shape = shape};
    return feature;
}

// Has no multi-array constraint, so discovery must leave such an input out of stateShapes.
MLFeatureDescription scalar(const std::string& name) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.type = platform::ml::MLFeatureType::doubleValue;
    return feature;
}

// Adds latent itself, so a test lists only the other inputs. The order given is kept, which the
// pairing test relies on.
MLModelDescription decoder(std::vector<MLFeatureDescription> inputs,
                           std::vector<MLFeatureDescription> outputs) {
    MLModelDescription d;
    d.inputs.push_back(array("latent", {1, 32}));
    for (auto& input : inputs) {
        d.inputs.push_back(std::move(input));
    }
    d.outputs = std::move(outputs);
    return d;
}

TEST(PocketTtsMimiKeys, PairsStatesByNameThenByShapeInNumberOrder) {
    // Both conv states share this shape, so only order can tell them apart. The inputs name conv1
    // before conv0 and the outputs var_12 before var_7, so following either declaration order
    // would give the wrong pairs.
    const Shape conv = {1, 512, 6};
    const auto d =
        decoder({array("res0_conv1_prev", conv), array("attn0_cache", {2, 1, 8, 250, 64}),
                 array("res0_conv0_prev", conv), array("extra_state", {4}), scalar("gain")},
                {array("var_12", conv), array("audio", kAudio), array("attn0_cache", {2, 1, 8, 250, 64}),
                 array("var_7", conv), array("audio_copy", kAudio), array("leftover", conv)});
    const auto keys = PocketTtsMimiKeys::discover(d);
    // audio_copy has the audio shape too; the output declared first is the one expected.
    EXPECT_EQ(keys.audioOutput, "audio");
    using Pair = PocketTtsMimiKeys::StatePair;
    // Outputs go by number, 7 before 12, although "var_12" sorts before "var_7" as text. No output
    // has extra_state's shape, yet that raises no error, because only names in mimiStateInputNames
    // are paired.
    EXPECT_EQ(keys.stateMapping, (std::vector<Pair>{{"attn0_cache", "attn0_cache"},
                                                    {"res0_conv0_prev", "var_7"},
                                                    {"res0_conv1_prev", "var_12"}}));
    // The four are both conv states, attn0_cache and the unpaired extra_state; latent and the
    // scalar gain are left out.
    EXPECT_EQ(keys.stateShapes.size(), 4U);
    EXPECT_EQ(keys.stateShapes.at("extra_state"), Shape{4});

    // Known state names that the description lacks are skipped, so a decoder with no state at all
    // is valid.
    const auto bare = PocketTtsMimiKeys::discover(decoder({}, {array("audio", kAudio)}));
    EXPECT_TRUE(bare.stateMapping.empty());
    EXPECT_TRUE(bare.stateShapes.empty());
}

TEST(PocketTtsMimiKeys, ReportsMissingAudioBeforeStates) {
    using Kind = PocketTtsMimiKeys::DiscoveryError::Kind;
    struct Case {
        const char* name;
        MLModelDescription model;
        Kind kind;
        const char* description;
    };
    // In the second case x differs from the state only in its last dimension, 5 against 6, which
    // shows that a near match is not enough.
    const Case cases[] = {
        {"no audio",
         decoder({array("conv0_prev", {1, 512, 6})}, {array("x", {1, 512, 6}), array("y", {1, 1920})}),
         Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"},
        {"unmatched",
         decoder({array("conv0_prev", {1, 512, 6})}, {array("audio", kAudio), array("x", {1, 512, 5})}),
         Kind::unmatchedStateInput,
         "PocketTTS Mimi decoder: no output of shape [1, 512, 6] for state input 'conv0_prev'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error =
            thrown<PocketTtsMimiKeys::DiscoveryError>([&] { (void)PocketTtsMimiKeys::discover(c.model); });
        // Guards the dereferences below; a failure here ends the whole test, so later cases do not
        // run.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.description);
    }
}

} // namespace
} // namespace corvandeli
