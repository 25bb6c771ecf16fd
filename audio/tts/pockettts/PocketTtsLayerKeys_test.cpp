/*
 * Checks how the cache, position, transformer and end-of-speech outputs of a step model are found
 * from their names and shapes. Small hand-built model descriptions stand in for real models, so
 * nothing is loaded or run. The first two tests go through PocketTtsLayerKeys::discover, for its
 * result and for the order of its checks. The last one calls the name parsers and sorters in
 * detail directly, where odd names are easier to try.
 */
#include "audio/tts/pockettts/PocketTtsLayerKeys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::ml::MLFeatureDescription;
using platform::ml::MLModelDescription;
using platform::testing::thrown;
using Names = std::vector<std::string>;
using Shape = std::vector<int64_t>;

// The stub outputs carry these shapes. They differ from one another, so an output's shape is
// enough to tell its role, and "hidden" and "eos" can be found although their names follow no
// pattern.
const Shape kCache = {2, 1, 512, 16, 64};
const Shape kPosition = {1};
const Shape kTransformer = {1, 1, 1024};
const Shape kEos = {1, 1, 1};

MLFeatureDescription array(const std::string& name, const Shape& shape) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.type = platform::ml::MLFeatureType::multiArray;
    feature.multiArrayConstraint = platform::ml::MLMultiArrayConstraint{.shape = shape};
    return feature;
}

// An output without a multiArrayConstraint, so discovery has to cope with an absent shape.
MLFeatureDescription scalar(const std::string& name) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.type = platform::ml::MLFeatureType::doubleValue;
    return feature;
}

// A step model's outputs: six layers' caches "new_cache_<1,3,...,11>_..." and positions
// "new_pos_<k>", listed in a shuffled order.
MLModelDescription stepModel(bool withTransformer, bool withEos, int positions = 6) {
    // The numbers are chosen so that text order and numeric order differ: as text
    // "new_cache_11_out" comes before "new_cache_3_out", and "new_pos_10" before "new_pos_5". A
    // plain string sort would therefore fail the first test.
    MLModelDescription d;
    for (int layer = 0; layer < 6; ++layer) {
        d.outputs.push_back(array("new_cache_" + std::to_string(2 * layer + 1) + "_out", kCache));
    }
    for (int k = 0; k < positions; ++k) {
        d.outputs.push_back(array("new_pos_" + std::to_string(k * 5), kPosition));
    }
    // The fixed seed gives the same order on every run with one standard library. Only caches and
    // positions are shuffled; the outputs added below stay at the end.
    std::shuffle(d.outputs.begin(), d.outputs.end(), std::mt19937(3));
    d.outputs.push_back(scalar("unrelated"));
    // A multi-array whose shape [1, 3] equals none of the four shapes above, so it must be
    // ignored.
    d.outputs.push_back(array("other", {1, 3}));
    if (withTransformer) {
        d.outputs.push_back(array("hidden", kTransformer));
    }
    if (withEos) {
        d.outputs.push_back(array("eos", kEos));
    }
    return d;
}

TEST(PocketTtsLayerKeys, FindsLayersInOrderAndTheFlowOutputsWhenAsked) {
    const auto keys = PocketTtsLayerKeys::discover(stepModel(true, true), true, 6, "flowlm_step");
    EXPECT_EQ(keys.cacheKeys, (Names{"new_cache_1_out", "new_cache_3_out", "new_cache_5_out",
                                     "new_cache_7_out", "new_cache_9_out", "new_cache_11_out"}));
    EXPECT_EQ(keys.positionKeys,
              (Names{"new_pos_0", "new_pos_5", "new_pos_10", "new_pos_15", "new_pos_20", "new_pos_25"}));
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "eos");

    // The same model is used with the flow flag off. It does have both flow outputs, so the empty
    // results show that the flag decides, not a missing output.
    const auto condKeys = PocketTtsLayerKeys::discover(stepModel(true, true), false, 6, "cond_step");
    EXPECT_EQ(condKeys.transformerOut, std::nullopt);
    EXPECT_EQ(condKeys.eosLogit, std::nullopt);
}

TEST(PocketTtsLayerKeys, ReportsTheFirstFailedCheck) {
    struct Case {
        const char* name;
        MLModelDescription model;
        bool flow;
        int64_t layers;
        PocketTtsLayerKeys::DiscoveryError::Kind kind;
        const char* description;
    };
    using Kind = PocketTtsLayerKeys::DiscoveryError::Kind;
    // Each model also shows the order of the checks. The first case breaks all three rules at
    // once, with 6 caches for 7 layers, 5 positions and no flow outputs, yet only the cache count
    // is reported. In the second the caches agree with the layer count, so the position count is
    // the first to fail.
    const Case cases[] = {
        {"cache count", stepModel(false, false, 5), true, 7, Kind::shapeMismatch,
         "PocketTTS layer-key discovery on cond_step: expected 7 cache outputs, found 6"},
        {"position count", stepModel(true, true, 5), true, 6, Kind::positionMismatch,
         "PocketTTS layer-key discovery on cond_step: 6 cache outputs but 5 position outputs"},
        {"no eos", stepModel(true, false), true, 6, Kind::missingFlowLMOutputs,
         "PocketTTS cond_step missing flowlm outputs (transformer=true, eos=false)"},
        {"neither", stepModel(false, false), true, 6, Kind::missingFlowLMOutputs,
         "PocketTTS cond_step missing flowlm outputs (transformer=false, eos=false)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<PocketTtsLayerKeys::DiscoveryError>(
            [&] { (void)PocketTtsLayerKeys::discover(c.model, c.flow, c.layers, "cond_step"); });
        // The lines below dereference the optional, so a case that throws nothing must end the
        // test here.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.description);
    }
}

TEST(PocketTtsLayerKeys, OrdersNamesByLayerIndexAndTrailingNumber) {
    struct IndexCase {
        const char* name;
        std::optional<int64_t> index;
    };
    // The index is (n - 1) / 2 rounded toward zero: 1 gives 0, 4 gives 3 / 2 = 1, 0 gives -1 / 2 =
    // 0 and -3 gives -4 / 2 = -2. For the lowest int64_t, n - 1 itself does not fit although the
    // result does. One more than the highest int64_t is no number at all, and a name without an
    // underscore after the digits has no index.
    const IndexCase indices[] = {
        {"new_cache_1_x", 0},
        {"new_cache_2_x", 0},
        {"new_cache_0_x", 0},
        {"new_cache_4_x", 1},
        {"new_cache_+9_", 4},
        {"new_cache_-3_x", -2},
        {"new_cache_-9223372036854775808_x", -4611686018427387904},
        {"new_cache_9223372036854775808_x", std::nullopt},
        {"new_cache_12", std::nullopt},
        {"new_cache__1_x", std::nullopt},
        {"new_cache_1a_x", std::nullopt},
        {"cache_1_x", std::nullopt},
    };
    for (const auto& c : indices) {
        EXPECT_EQ(detail::cacheLayerIndex(c.name), c.index) << c.name;
    }
    struct NumberCase {
        const char* name;
        std::optional<int64_t> number;
    };
    // Leading zeros are dropped, so "007" is 7. The last name ends in twenty digits, which do not
    // fit in int64_t, and gives no number instead of a wrapped one.
    const NumberCase numbers[] = {
        {"pos12", 12},
        {"pos_007", 7},
        {"pos", std::nullopt},
        {"pos\u0663", std::nullopt}, // an Arabic-Indic digit is numeric but not ASCII
        {"pos\u00BD", std::nullopt},
        {"p99999999999999999999", std::nullopt},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(detail::trailingNumber(c.name), c.number) << c.name;
    }

    // Numbers 7 and 8 both belong to layer 3 (6 / 2 and 7 / 2), so the full name decides among
    // those three. "zzz" has no index and goes last.
    Names caches = {"new_cache_8_b", "zzz", "new_cache_7_z", "new_cache_7_a", "new_cache_1_q"};
    detail::sortInCacheOrder(caches);
    EXPECT_EQ(caches, (Names{"new_cache_1_q", "new_cache_7_a", "new_cache_7_z", "new_cache_8_b", "zzz"}));
    // The equal numbers of "x2" and "y2" are settled by name, and names without a number follow,
    // also by name.
    Names positions = {"b", "x10", "a", "x2", "y2"};
    detail::sortInNumberOrder(positions);
    EXPECT_EQ(positions, (Names{"x2", "y2", "x10", "a", "b"}));
}

} // namespace
} // namespace corvandeli
