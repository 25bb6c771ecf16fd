/*
 * Checks the tensor conversions against small literal tensors, comparing direct and blocking forms
 * with the same expected lists. Accepted types, an empty tensor and refused types are covered,
 * including the differing errors of the integer and float forms.
 */
#include "speech/core/MLTensorConversions.hpp"

#include "platform/ml/MLModelError.hpp"

#include <gtest/gtest.h>

namespace quorincore {
namespace {

namespace ml = platform::ml;

TEST(MLTensorConversions, ListsFollowTheTensorsOwnOrder) {
    const std::vector<ml::Float16> halves{ml::Float16(1.5f), ml::Float16(-2.0f)};
    const std::vector<std::int32_t> ints{3, 7};
    const std::vector<float> grid{1, 2, 3, 4, 5, 6};
    const struct {
        const char* name;
        ml::MLTensor tensor;
        std::vector<float> floats;
    } cases[] = {
        {"half", ml::MLTensor({2}, halves), {1.5f, -2.0f}},
        {"int32", ml::MLTensor({2}, ints), {3.0f, 7.0f}},
        {"2 by 3 float", ml::MLTensor({2, 3}, grid), grid},
        {"empty", ml::MLTensor({0}, std::span<const float>()), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact comparison works because 1.5, -2 and the small integers have exact half and single
        // precision values.
        EXPECT_EQ(floatScalars(c.tensor), c.floats);
        EXPECT_EQ(scalarsBlockingB(c.tensor), c.floats);
        const auto array = multiArrayBlocking(c.tensor);
        EXPECT_EQ(array.shape(), c.tensor.shape());
        EXPECT_EQ(array.floatValues(), c.floats);
    }
    EXPECT_EQ(scalarsBlockingA(ml::MLTensor({2}, ints)), (std::vector<std::int64_t>{3, 7}));
    // A multi-array keeps the element type, so halves are not widened as they are in floatScalars.
    EXPECT_EQ(multiArray(ml::MLTensor({2}, halves)).dataType(), ml::MLMultiArrayDataType::float16);
    EXPECT_EQ(multiArray(ml::MLTensor({2}, ints)).dataType(), ml::MLMultiArrayDataType::int32);
}

TEST(MLTensorConversions, RefusesOtherScalarTypes) {
    const std::vector<std::int8_t> bytes{1, 2};
    const ml::MLTensor tensor({2}, bytes);
    // The unary plus turns each lambda into a plain function pointer, giving the braced list one
    // element type.
    for (const auto& convert : {+[](const ml::MLTensor& t) { (void)floatScalars(t); },
                                +[](const ml::MLTensor& t) { (void)scalarsBlockingB(t); },
                                +[](const ml::MLTensor& t) { (void)multiArrayBlocking(t); }}) {
        try {
            convert(tensor);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported scalar type: Int8");
        }
    }
    // The float tensor is refused by the typed read in intScalars, and the error crosses the
    // worker thread unchanged.
    EXPECT_THROW((void)scalarsBlockingA(ml::MLTensor({2}, std::vector<float>{1, 2})), ml::MLModelError);
}

} // namespace
} // namespace quorincore
