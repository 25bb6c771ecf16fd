/*
 * Checks that a scripted model runs its callback on valid input, writes the result into a
 * caller-supplied array and throws for input that does not match its description.
 */
#include "platform/ml/testing/ScriptedModel.hpp"

#include "platform/ml/MLModelError.hpp"

#include <gtest/gtest.h>

namespace platform::ml {
namespace {

TEST(ScriptedModel, ChecksInputsRunsTheScriptAndFillsBackings) {
    MLModelDescription d;
    d.inputs.push_back(
        {.name = "x",
         .type = MLFeatureType::multiArray,
         .multiArrayConstraint = MLMultiArrayConstraint{{2}, MLMultiArrayDataType::float32, {}}});
    d.outputs.push_back(
        {.name = "y",
         .type = MLFeatureType::multiArray,
         .multiArrayConstraint = MLMultiArrayConstraint{{2}, MLMultiArrayDataType::float32, {}}});
    // The script adds one to each element, so the expected output shows that it really ran on the
    // given input.
    const testing::ScriptedModel model(d, [](const MLFeatureProvider& in, MLState*) {
        const auto x = in.featureValue("x")->multiArrayValue();
        MLMultiArray y({2}, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < 2; ++i) y.setValueAt(i, x->valueAt(i) + 1);
        return MLDictionaryFeatureProvider({{"y", MLFeatureValue(y)}});
    });
    MLMultiArray x({2}, MLMultiArrayDataType::float32);
    x.setValueAt(1, 4);
    MLPredictionOptions options;
    // Differs in type from the declared float32 output, so filling it requires a conversion and
    // not a plain byte copy.
    MLMultiArray backing({2}, MLMultiArrayDataType::float16);
    options.outputBackings.emplace("y", backing);
    (void)model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}}), options);
    // Reads the local array although the options were given it by value, so both must share
    // storage.
    EXPECT_EQ(backing.valueAt(0), 1.0);
    EXPECT_EQ(backing.valueAt(1), 5.0);
    // First a missing input, then one of shape {3} where {2} is declared.
    EXPECT_THROW((void)model.prediction(MLDictionaryFeatureProvider()), MLModelError);
    EXPECT_THROW((void)model.prediction(MLDictionaryFeatureProvider(
                     {{"x", MLFeatureValue(MLMultiArray({3}, MLMultiArrayDataType::float32))}})),
                 MLModelError);
}

} // namespace
} // namespace platform::ml
