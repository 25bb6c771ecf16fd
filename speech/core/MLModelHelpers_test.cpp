/*
 * Runs the model helpers against real multi-arrays and a small fake model, checking results, exact
 * error texts and what stays unwritten after a refusal. Two helpers wrap a call that must throw
 * and compare the error it raises, one for runtime errors and one for std::invalid_argument. Array
 * tests read elements back by logical index, and where padding or gaps matter they also look at
 * raw storage. The prediction test sends an input through the fake model to cover results, errors,
 * cancellation and the stateful path.
 */
#include "speech/core/MLModelHelpers.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/system/Cancellation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorincore {
namespace {

namespace ml = platform::ml;

// The runtime's error of the given kind and exact text.
template <typename Call>
void expectModelError(Call&& call, ml::MLModelError::Kind kind, const std::string& text) {
    try {
        call();
        // Reached only when the call returns normally. An exception of another type is not caught
        // here and fails the test through the framework.
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const ml::MLModelError& e) {
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.description(), text);
    }
}

// std::invalid_argument with the exact text.
template <typename Call>
void expectInvalidArgument(Call&& call, const std::string& text) {
    try {
        call();
        // Records the missing exception as a failure, since otherwise a call that wrongly succeeds
        // would pass unnoticed.
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST(MLModelHelpers, ComputeUnitTexts) {
    const struct {
        // Raw numbers instead of enumerators, so that the table can include 7, which has no name
        // and must give the fallback texts.
        std::int64_t raw;
        const char* caseName;
        const char* displayName;
    } cases[] = {
        {0, "cpuOnly", "CPU"},     {1, "cpuAndGPU", "GPU"},
        {2, "all", "All"},         {3, "cpuAndNeuralEngine", "Neural Engine"},
        {7, "unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto units = static_cast<ml::MLComputeUnits>(c.raw);
        EXPECT_EQ(caseName(units), c.caseName);
        EXPECT_EQ(displayName(units), c.displayName);
    }
}

TEST(MLModelHelpers, FilledArraysTakeOnlyAValueOfTheMatchingType) {
    const struct {
        const char* name;
        std::vector<std::int64_t> shape;
        ml::MLMultiArrayDataType type;
        // The any keeps the exact type of the initializer, and that type is what the cases vary:
        // 0.5f is a float and 0.5 a double, so only the first fills a float32 array.
        std::any value;
        // Elements are compared as doubles. The nonzero values, such as 0.5, 0.25 and 1.5, are
        // exact in their element types, so plain equality works.
        double expected;
    } cases[] = {
        {"float with a float", {1, 4}, ml::MLMultiArrayDataType::float32, 0.5f, 0.5},
        {"float with a double stays unfilled", {1, 4}, ml::MLMultiArrayDataType::float32, 0.5, 0.0},
        {"double with a double", {3}, ml::MLMultiArrayDataType::float64, 0.25, 0.25},
        {"int32 with an int32", {2, 2}, ml::MLMultiArrayDataType::int32, std::int32_t{-3}, -3.0},
        {"int32 with an int64 stays unfilled",
         {2, 2},
         ml::MLMultiArrayDataType::int32,
         std::int64_t{-3},
         0.0},
        {"int8 with an int8", {5}, ml::MLMultiArrayDataType::int8, std::int8_t{9}, 9.0},
        {"half with a half fills every row",
         {2, 3, 5},
         ml::MLMultiArrayDataType::float16,
         ml::Float16(1.5f),
         1.5},
        {"half with a float stays unfilled", {2, 3, 5}, ml::MLMultiArrayDataType::float16, 1.5f, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto array = makeMLMultiArrayFilled(c.shape, c.type, c.value);
        EXPECT_EQ(array.shape(), c.shape);
        EXPECT_EQ(array.dataType(), c.type);
        // The index is logical, so for half arrays this visits the elements of every row and skips
        // the padding. Stopping at the first mismatch avoids a failure for each element.
        for (std::int64_t i = 0; i < array.count(); ++i) ASSERT_EQ(array.valueAt(i), c.expected) << i;
    }
}

TEST(MLModelHelpers, HalfArraysLiveInAPixelBuffer) {
    // The last dimension gives the width 5 and the other two multiply to the height 6.
    const auto buffer = makeIOSurfaceFloat16PixelBuffer({2, 3, 5});
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->width(), 5);
    EXPECT_EQ(buffer->height(), 6);
    // With one dimension there is nothing to multiply, so the height is 1.
    EXPECT_EQ(makeIOSurfaceFloat16PixelBuffer({7})->height(), 1);
    EXPECT_FALSE(makeIOSurfaceFloat16PixelBuffer({}));

    const auto array =
        makeMLMultiArrayFilled({2, 3, 5}, ml::MLMultiArrayDataType::float16, ml::Float16(2.0f));
    // Fatal on failure, because the raw read below assumes the padded rows of a pixel buffer.
    ASSERT_TRUE(array.pixelBuffer());
    // Row padding stays untouched: the first row's padding follows its five elements.
    EXPECT_EQ(static_cast<const ml::Float16*>(array.dataPointer())[5].toFloat(), 0.0f);

    // An empty shape yields no pixel buffer, which the half-precision path turns into its own
    // error type.
    try {
        (void)makeMLMultiArrayFilled({}, ml::MLMultiArrayDataType::float16, ml::Float16(1.0f));
        ADD_FAILURE() << "no error";
    } catch (const MLMultiArrayCreationError& e) {
        EXPECT_EQ(e, MLMultiArrayCreationError(MLMultiArrayCreationError::Kind::pixelBufferFailed));
        EXPECT_EQ(e.description(), "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
    }
    // Other element types skip the pixel buffer, so a bad shape surfaces as the runtime's error
    // with the runtime's text.
    expectModelError([] { (void)makeMLMultiArrayFilled({-1}, ml::MLMultiArrayDataType::float32, 0.0f); },
                     ml::MLModelError::Kind::parameters, "Multi-array shape has a negative dimension");
}

TEST(MLModelHelpers, IntArraysPutTheValuesInTheLastDimension) {
    const std::vector<std::int64_t> values{7, 9};
    const struct {
        std::int64_t rank;
        std::vector<std::int64_t> shape;
    } cases[] = {{1, {2}}, {2, {1, 2}}, {3, {1, 1, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rank);
        const auto array = makeIntMultiArray(values, c.rank);
        EXPECT_EQ(array.shape(), c.shape);
        EXPECT_EQ(array.dataType(), ml::MLMultiArrayDataType::int32);
        EXPECT_EQ(array.valueAt(0), 7.0);
        EXPECT_EQ(array.valueAt(1), 9.0);
    }
    expectModelError([&] { (void)makeIntMultiArray(values, 0); }, ml::MLModelError::Kind::parameters,
                     "makeIntMultiArray needs a rank of at least 1");
    // 1 << 40 is 1099511627776, far above the int32 maximum of 2147483647. The message has to
    // quote the offending value.
    const std::vector<std::int64_t> tooLarge{std::int64_t{1} << 40};
    expectModelError([&] { (void)makeIntMultiArray(tooLarge, 1); }, ml::MLModelError::Kind::parameters,
                     "makeIntMultiArray value 1099511627776 does not fit int32");
}

TEST(MLModelHelpers, LinearOffsetUsesThePositionsBothListsHave) {
    // The default strides for [1, 3, 20] are {60, 20, 1}: a step in the middle skips 20 elements,
    // and a step in front skips 3 * 20.
    const ml::MLMultiArray array({1, 3, 20}, ml::MLMultiArrayDataType::float32);
    const std::vector<std::int64_t> index{0, 2, 3};
    const std::vector<std::int64_t> full{60, 20, 1}, shortStrides{60, 20};
    // 0 * 60 + 2 * 20 + 3 * 1 = 43.
    EXPECT_EQ(linearOffset(array, index, full), 43);
    // Without a third stride the last index entry is ignored, leaving 2 * 20 = 40.
    EXPECT_EQ(linearOffset(array, index, shortStrides), 40);
    EXPECT_EQ(linearOffset(array, index), 43);
}

TEST(MLModelHelpers, FillRangeWritesThroughTheLastStride) {
    const struct {
        const char* name;
        std::int64_t lower, upper;
        // Positions in the last dimension that should change. The upper bound is exclusive, so 0
        // to 3 covers 0, 1 and 2.
        std::vector<int> written;
    } cases[] = {
        {"empty range", 5, 5, {}}, {"start of the row", 0, 3, {0, 1, 2}}, {"to the end", 4, 6, {4, 5}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A last stride of 2 puts position k at storage slot 2k and leaves the odd slots as gaps.
        // A fill that ignored the stride would write slots 0, 1 and 2 for the range 0 to 3 and be
        // caught at slot 1.
        const ml::MLMultiArray array({1, 1, 6}, ml::MLMultiArrayDataType::float16, {12, 12, 2});
        fillRange(array, c.lower, c.upper, ml::Float16(-1.0f));
        for (int k = 0; k < 6; ++k) {
            const bool expected = std::find(c.written.begin(), c.written.end(), k) != c.written.end();
            EXPECT_EQ(array.value({0, 0, k}), expected ? -1.0 : 0.0) << k;
            EXPECT_EQ(static_cast<const ml::Float16*>(array.dataPointer())[2 * k + 1].toFloat(),
                      0.0f); // between strides
        }
    }
    const ml::MLMultiArray array({1, 1, 6}, ml::MLMultiArrayDataType::float16);
    // The array has 6 positions, so an upper bound of 6 is still allowed and 7 is the first one
    // refused.
    expectInvalidArgument([&] { fillRange(array, 2, 7, ml::Float16(1.0f)); },
                          "fillRange range is outside the array");
    // Both bounds lie inside the array here; the reversed order alone causes the refusal.
    expectInvalidArgument([&] { fillRange(array, 3, 2, ml::Float16(1.0f)); },
                          "fillRange range is outside the array");
    expectInvalidArgument(
        [] {
            // A two-dimensional array fails on its rank, although the range 0 to 1 would fit.
            fillRange(ml::MLMultiArray({2, 6}, ml::MLMultiArrayDataType::float16), 0, 1, ml::Float16(1.0f));
        },
        "fillRange needs a [1, 1, N] half-precision array");
    // The same array went through both refused ranges, so zeros everywhere show that the checks
    // come before the writes.
    for (std::int64_t k = 0; k < 6; ++k) EXPECT_EQ(array.valueAt(k), 0.0);
}

TEST(MLModelHelpers, FillWritesAtEveryMultiIndex) {
    const ml::MLMultiArray logits({1, 1, 8}, ml::MLMultiArrayDataType::float16);
    // Infinity survives the conversion to half precision and reads back as a double infinity, so
    // it can be compared exactly.
    const ml::Float16 minusInfinity(-std::numeric_limits<float>::infinity());
    fill(logits, {{0, 0, 1}, {0, 0, 6}}, minusInfinity);
    EXPECT_EQ(logits.valueAt(1), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(logits.valueAt(6), -std::numeric_limits<double>::infinity());
    // A neighbour of a listed position must keep its initial zero.
    EXPECT_EQ(logits.valueAt(0), 0.0);

    const ml::MLMultiArray ints({2, 2}, ml::MLMultiArrayDataType::int32);
    expectInvalidArgument(
        [&] {
            // The literal makes T float, which does not match the int32 array. The value is
            // refused, not converted.
            fill(ints, {{0, 0}}, 1.0f);
        },
        "fill value does not have the array's element type");
    expectInvalidArgument(
        [&] {
            // The first index is valid and the second is not, as the first dimension has size 2
            // and allows 0 and 1. The order matters: a fill writing as it went would already have
            // stored 5 at {0, 0}.
            fill(ints, {{0, 0}, {2, 0}}, std::int32_t{5});
        },
        "fill index is outside the array");
    EXPECT_EQ(ints.valueAt(0), 0.0); // nothing written when one index is bad
}

// Answers with its input doubled, or fails as told.
class DoublingModel : public ml::MLModel {
public:
    explicit DoublingModel(bool fail) : fail_(fail) {}
    // Returns a reference to a member, so the description lives as long as the model; the
    // configuration works the same way.
    const ml::MLModelDescription& modelDescription() const noexcept override { return description_; }
    const ml::MLModelConfiguration& configuration() const noexcept override { return configuration_; }
    // Ignores the options and the stop token, so any cancellation seen in the test comes from
    // asyncPrediction itself. Reads the feature "x" and answers with "y".
    ml::MLDictionaryFeatureProvider prediction(const ml::MLFeatureProvider& input,
                                               const ml::MLPredictionOptions&,
                                               std::stop_token) const override {
        // Thrown before the input is read, so the failing model does not depend on what it is
        // given.
        if (fail_) throw ml::MLModelError(ml::MLModelError::Kind::featureType, "bad input");
        const auto x = input.featureValue("x")->multiArrayValue();
        // A new array with the input's shape, so the doubling leaves the caller's input alone.
        ml::MLMultiArray y(x->shape(), ml::MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < x->count(); ++i) y.setValueAt(i, 2 * x->valueAt(i));
        return ml::MLDictionaryFeatureProvider({{"y", ml::MLFeatureValue(y)}});
    }

private:
    bool fail_;
    ml::MLModelDescription description_;
    ml::MLModelConfiguration configuration_;
};

TEST(MLModelHelpers, PredictionsPassResultsAndErrorsThrough) {
    ml::MLMultiArray x({2}, ml::MLMultiArrayDataType::float32);
    // Element 1 is set to 3, and the model must return 2 * 3 = 6 at the same place.
    x.setValueAt(1, 3);
    const ml::MLDictionaryFeatureProvider input({{"x", ml::MLFeatureValue(x)}});
    const auto out = asyncPrediction(DoublingModel(false), input, {});
    EXPECT_EQ(out.featureValue("y")->multiArrayValue()->valueAt(1), 6.0);
    try {
        (void)asyncPrediction(DoublingModel(true), input, {});
        ADD_FAILURE() << "no error";
    } catch (const ml::MLModelError& e) {
        // Kind and text must arrive exactly as the model threw them, showing that the helper does
        // not wrap errors.
        EXPECT_EQ(e.kind(), ml::MLModelError::Kind::featureType);
        EXPECT_EQ(e.description(), "bad input");
    }
    std::stop_source stop;
    // Requested before the call, so this covers the check ahead of the run, not a stop during it.
    stop.request_stop();
    EXPECT_THROW((void)asyncPrediction(DoublingModel(false), input, {}, stop.get_token()),
                 platform::system::CancellationError);
    // DoublingModel overrides only the stateless prediction. The stateful call therefore ends in
    // the base class, which refuses it with this error.
    ml::MLState state({});
    expectModelError([&] { (void)asyncStatefulPrediction(DoublingModel(false), input, state, {}); },
                     ml::MLModelError::Kind::featureType, "The model has no state");
}

} // namespace
} // namespace quorincore
