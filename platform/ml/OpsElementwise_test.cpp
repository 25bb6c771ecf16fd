/*
 * Builds small MIL programs as text around one or a few elementwise operations, runs them through
 * the interpreter and compares results, or error messages, with values worked out by hand or by
 * scalar reference code. Small cases are tables of OpCase entries handed to a shared checker.
 * Large broadcasts are compared element by element with a scalar reference that finds its operands
 * through sourceIndex. The last test runs one sum of products both joined and as separate
 * operations, at two kernel thread counts, and compares raw bytes. It sets the thread count before
 * each run, and that setting lives outside the test.
 */
#include "platform/ml/Float16.hpp"
#include "platform/ml/Interpreter.hpp"
#include "platform/ml/MilParser.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/testing/OpCase.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace platform::ml {
namespace {

using testing::typeText;
using testing::wave;

using testing::Expected;
using testing::OpCase;
using testing::tensorOf;

// The names are fixed: operands must be declared as x and y, and the result is z, so a case using
// this has to list "z" among its outputs. A second statement in the same program needs another
// name, which is why those are written out by hand.
std::string binary(const std::string& op, const std::string& outType) {
    return outType + " z = " + op + "(x = x, y = y)[name = string(\"z\")];";
}

// The cases pin down how the division family rounds. For -2 and 4 the quotient is -0.5, so
// floor_div gives -1 and mod gives -2 - 4 * -1 = 2, with the sign of the divisor. Any change to
// floor_div has to keep mod consistent with it.
TEST(OpsElementwise, BinaryOperationsBroadcastAndFollowTheirRoundingRules) {
    const std::vector<std::string> fp32Params{"tensor<fp32, [2, 3]> x", "tensor<fp32, [3]> y"};
    const std::vector<std::string> intParams{"tensor<int32, [4]> x", "tensor<int32, [4]> y"};
    const auto fx = tensorOf(DType::fp32, {2, 3}, {1, -2, 3, -4, 5, -6});
    // Three values against two rows of three: each row of x meets the same 2, 4, -0.5. The
    // negative fraction gives exact quotients such as 3 / -0.5 = -6, so the float cases need no
    // tolerance.
    const auto fy = tensorOf(DType::fp32, {3}, {2, 4, -0.5});
    // Paired with iy this covers both signs and a zero divisor. -7 / 2 is -3 for real_div, which
    // truncates, but -4 for floor_div, and mod then gives -7 - 2 * -4 = 1. For 7 and -2 mod gives
    // 7 - 8 = -1. The pair 5 and 0 expects 0 from all three, since integer division by zero has no
    // IEEE result to fall back on.
    const auto ix = tensorOf(DType::int32, {4}, {7, -7, 7, 5});
    const auto iy = tensorOf(DType::int32, {4}, {2, 2, -2, 0});
    // Expected values are written as double whatever the element type, so infinity is taken from
    // double too.
    const double inf = std::numeric_limits<double>::infinity();
    const OpCase cases[] = {
        {"add broadcasts the row",
         fp32Params,
         {binary("add", "tensor<fp32, [2, 3]>")},
         {fx, fy},
         {"z"},
         {{DType::fp32, {2, 3}, {3, 2, 2.5, -2, 9, -6.5}}}},
        {"sub",
         fp32Params,
         {binary("sub", "tensor<fp32, [2, 3]>")},
         {fx, fy},
         {"z"},
         {{DType::fp32, {2, 3}, {-1, -6, 3.5, -6, 1, -5.5}}}},
        {"mul",
         fp32Params,
         {binary("mul", "tensor<fp32, [2, 3]>")},
         {fx, fy},
         {"z"},
         {{DType::fp32, {2, 3}, {2, -8, -1.5, -8, 20, 3}}}},
        {"real_div",
         fp32Params,
         {binary("real_div", "tensor<fp32, [2, 3]>")},
         {fx, fy},
         {"z"},
         {{DType::fp32, {2, 3}, {0.5, -0.5, -6, -2, 1.25, 12}}}},
        {"float division by zero is IEEE",
         {"tensor<fp32, [2]> x", "tensor<fp32, [2]> y"},
         {binary("real_div", "tensor<fp32, [2]>")},
         {tensorOf(DType::fp32, {2}, {1, -1}), tensorOf(DType::fp32, {2}, {0, 0})},
         {"z"},
         {{DType::fp32, {2}, {inf, -inf}}}},
        {"floor_div rounds down",
         fp32Params,
         {binary("floor_div", "tensor<fp32, [2, 3]>")},
         {fx, fy},
         {"z"},
         {{DType::fp32, {2, 3}, {0, -1, -6, -2, 1, 12}}}},
        {"mod takes the divisor's sign",
         fp32Params,
         {binary("mod", "tensor<fp32, [2, 3]>")},
         {fx, fy},
         {"z"},
         {{DType::fp32, {2, 3}, {1, 2, 0, 0, 1, 0}}}},
        {"pow",
         {"tensor<fp32, [3]> x", "tensor<fp32, [3]> y"},
         {binary("pow", "tensor<fp32, [3]>")},
         {tensorOf(DType::fp32, {3}, {2, 9, 4}), tensorOf(DType::fp32, {3}, {3, 0.5, -1})},
         {"z"},
         {{DType::fp32, {3}, {8, 3, 0.25}}}},
        {"maximum and minimum",
         fp32Params,
         {binary("maximum", "tensor<fp32, [2, 3]>"),
          "tensor<fp32, [2, 3]> w = minimum(x = x, y = y)[name = string(\"w\")];"},
         {fx, fy},
         {"z", "w"},
         {{DType::fp32, {2, 3}, {2, 4, 3, 2, 5, -0.5}}, {DType::fp32, {2, 3}, {1, -2, -0.5, -4, 4, -6}}}},
        {"int32 real_div truncates and divides by zero to 0",
         intParams,
         {binary("real_div", "tensor<int32, [4]>")},
         {ix, iy},
         {"z"},
         {{DType::int32, {4}, {3, -3, -3, 0}}}},
        {"int32 floor_div",
         intParams,
         {binary("floor_div", "tensor<int32, [4]>")},
         {ix, iy},
         {"z"},
         {{DType::int32, {4}, {3, -4, -4, 0}}}},
        {"int32 mod",
         intParams,
         {binary("mod", "tensor<int32, [4]>")},
         {ix, iy},
         {"z"},
         {{DType::int32, {4}, {1, 1, -1, 0}}}},
        {"int32 add wraps",
         {"tensor<int32, [1]> x", "tensor<int32, [1]> y"},
         {binary("add", "tensor<int32, [1]>")},
         {tensorOf(DType::int32, {1}, {2147483647}), tensorOf(DType::int32, {1}, {1})},
         {"z"},
         {{DType::int32, {1}, {-2147483648.0}}}},
        {"comparisons give bool",
         fp32Params,
         {binary("less", "tensor<bool, [2, 3]>"),
          "tensor<bool, [2, 3]> e = equal(x = x, y = y)[name = string(\"e\")];"},
         {fx, fy},
         {"z", "e"},
         {{DType::boolean, {2, 3}, {1, 1, 0, 1, 0, 1}}, {DType::boolean, {2, 3}, {0, 0, 0, 0, 0, 0}}}},
        {"logical operations",
         {"tensor<bool, [4]> x", "tensor<bool, [4]> y"},
         {binary("logical_and", "tensor<bool, [4]>"),
          "tensor<bool, [4]> o = logical_xor(x = x, y = y)[name = string(\"o\")];",
          "tensor<bool, [4]> n = logical_not(x = x)[name = string(\"n\")];"},
         {tensorOf(DType::boolean, {4}, {0, 0, 1, 1}), tensorOf(DType::boolean, {4}, {0, 1, 0, 1})},
         {"z", "o", "n"},
         {{DType::boolean, {4}, {0, 0, 0, 1}},
          {DType::boolean, {4}, {0, 1, 1, 0}},
          {DType::boolean, {4}, {1, 1, 0, 0}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// The whole message is compared, including the line number, operation, value and parameter names.
// Rewording a diagnostic, or moving the statement within the text that programText builds,
// therefore fails this test.
TEST(OpsElementwise, RefusesOperandsOfDifferentTypesAndShapesThatDoNotBroadcast) {
    const struct {
        const char* name;
        std::string x, y, out, text;
    } cases[] = {
        {"mixed types", "tensor<fp32, [2]> x", "tensor<fp16, [2]> y", "tensor<fp32, [2]>",
         "test.mil line 4: operation 'add' (value 'z'): parameter 'y' has type fp16 but fp32 is required"},
        {"bool arithmetic", "tensor<bool, [2]> x", "tensor<bool, [2]> y", "tensor<bool, [2]>",
         "test.mil line 4: operation 'add' (value 'z'): parameter 'x' cannot have type bool"},
        {"no broadcast", "tensor<fp32, [2]> x", "tensor<fp32, [3]> y", "tensor<fp32, [3]>",
         "test.mil line 4: operation 'add' (value 'z'): shapes [2] and [3] do not broadcast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = testing::programText("ios17", {c.x, c.y}, {binary("add", c.out)}, {"z"});
        std::vector<Tensor> inputs;
        // Only the shape case matches both searches and gets tensors. The two type cases pass an
        // empty input list, so their messages have to arise without any input tensor to look at.
        if (c.x.find("fp32, [2]") != std::string::npos && c.y.find("fp32, [3]") != std::string::npos)
            inputs = {tensorOf(DType::fp32, {2}, {}), tensorOf(DType::fp32, {3}, {})};
        EXPECT_EQ(testing::programError(text, inputs), c.text);
    }
}

TEST(OpsElementwise, UnaryFunctions) {
    const std::vector<std::string> p{"tensor<fp32, [4]> x"};
    // The operation is passed as call text without its name attribute, which is appended here. The
    // shape is fixed at four elements, so in and out must each hold four values. The tolerance
    // defaults to zero and is given only where the expected value is not exact in fp32.
    auto un = [&](const char* name, const std::string& op, std::vector<double> in, std::vector<double> out,
                  double tol = 0.0) {
        return OpCase{name,
                      p,
                      {"tensor<fp32, [4]> y = " + op + "[name = string(\"y\")];"},
                      {tensorOf(DType::fp32, {4}, in)},
                      {"y"},
                      {{DType::fp32, {4}, out}},
                      tol};
    };
    // Inputs are chosen so that most answers are exact. With epsilon 0x1p-2 = 0.25, rsqrt sees
    // 0.75 + 0.25 = 1, then 4, 16 and 0.25, giving 1, 0.5, 0.25 and 2; the zero input shows that
    // epsilon is added before the root. The inverse case gives no epsilon, and its expected 1 /
    // 1.0001 fixes the default at 0.0001, added with its sign even for -1.
    const OpCase cases[] = {
        un("round ties to even", "round(x = x)", {0.5, 1.5, 2.5, -2.5}, {0, 2, 2, -2}),
        un("sign", "sign(x = x)", {-3, 0, 2, -0.1}, {-1, 0, 1, -1}),
        un("abs and floor", "floor(x = x)", {-1.5, 1.5, 2, -0.1}, {-2, 1, 2, -1}),
        un("rsqrt adds epsilon", "rsqrt(epsilon = fp32(0x1p-2), x = x)", {0.75, 3.75, 15.75, 0},
           {1, 0.5, 0.25, 2}),
        un("inverse default epsilon", "inverse(x = x)", {1, 2, 4, -1},
           {1 / 1.0001, 1 / 2.0001, 1 / 4.0001, 1 / -0.9999}, 1e-6),
        un("exp and log", "log(x = x)", {1, std::exp(1.0), 0.5, 10}, {0, 1, std::log(0.5), std::log(10.0)},
           1e-6),
        un("erf", "erf(x = x)", {0, 0.5, -1, 3}, {0, std::erf(0.5), std::erf(-1.0), std::erf(3.0)}, 1e-6),
        un("square", "square(x = x)", {-3, 0.5, 0, 2}, {9, 0.25, 0, 4}),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsElementwise, CastTruncatesSaturatesAndRoundsHalfOnce) {
    auto cast = [](const char* name, DType from, const std::string& fromName, DType to,
                   const std::string& toName, std::vector<double> in, std::vector<double> out) {
        // One shape serves both sides, taken from the input count, so in and out must be equally
        // long. The target type name goes into the program twice, as the declared result type and
        // as the dtype argument, and the two have to agree.
        const std::string shape = "[" + std::to_string(in.size()) + "]";
        return OpCase{name,
                      {"tensor<" + fromName + ", " + shape + "> x"},
                      {"tensor<" + toName + ", " + shape + "> y = cast(dtype = string(\"" + toName +
                       "\"), x = x)[name = string(\"y\")];"},
                      {tensorOf(from, {static_cast<std::int64_t>(in.size())}, in)},
                      {"y"},
                      {{to, {static_cast<std::int64_t>(out.size())}, out}}};
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The fp16 inputs sit on ties. 1 + 2^-11 is halfway between 1 and 1 + 2^-10 and goes to the
    // even 1; 1 + 3 * 2^-11 is halfway between 1 + 2^-10 and 1 + 2^-9 and goes up to the even 1 +
    // 2^-9. 65520 is halfway between the largest half, 65504, and 65536, so it becomes infinity.
    // Casting -0.5 to bool gives 1 because the test is against zero, not a truncation to 0 first.
    const OpCase cases[] = {
        cast("float to int truncates toward zero", DType::fp32, "fp32", DType::int32, "int32",
             {2.7, -2.7, 0.5, -0.5}, {2, -2, 0, 0}),
        cast("float to int saturates", DType::fp32, "fp32", DType::int32, "int32", {3e9, -3e9, 1e10},
             {2147483647, -2147483648.0, 2147483647}),
        cast("fp32 to fp16 rounds to even and overflows to inf", DType::fp32, "fp32", DType::fp16, "fp16",
             {1.0 + std::ldexp(1.0, -11), 1.0 + 3 * std::ldexp(1.0, -11), 65520, -70000},
             {1.0, 1.0 + std::ldexp(1.0, -9), inf, -inf}),
        cast("to bool", DType::fp32, "fp32", DType::boolean, "bool", {0, -0.5, 3}, {0, 1, 1}),
        cast("bool to float", DType::boolean, "bool", DType::fp32, "fp32", {1, 0}, {1, 0}),
        cast("int to int8 saturates", DType::int32, "int32", DType::int8, "int8", {300, -300, 5},
             {127, -128, 5}),
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Row-major index of `shape` read from the element at `i` of `out`, with broadcasting.
std::int64_t sourceIndex(std::int64_t i, const Shape& out, const Shape& shape) {
    // Axes are peeled off from the last to the first. For out {4, 300, 384}, shape {300, 1} and i
    // = 1927, the last axis gives position 7, ignored because that axis has length 1; the next
    // gives position 5 at stride 1; the leading axis is absent from shape. The result is 5.
    std::int64_t index = 0, stride = 1;
    for (std::size_t d = out.size(); d > 0; --d) {
        const std::int64_t pos = i % out[d - 1];
        i /= out[d - 1];
        const std::size_t fromEnd = out.size() - d; // 0 for the last axis
        // An axis that shape lacks repeats the operand, so it adds nothing to the index. Without
        // this test the subtraction below would wrap around, as the sizes are unsigned.
        if (fromEnd >= shape.size()) continue;
        const std::size_t sd = shape.size() - 1 - fromEnd;
        // A length-1 axis is read at position 0 whatever the output position is. Multiplying the
        // stride by 1 afterwards leaves it unchanged.
        if (shape[sd] != 1) index += pos * stride;
        stride *= shape[sd];
    }
    return index;
}

// Rounds to the nearest storable half and widens again, which is exact, so the result can be
// compared with == against a stored fp16 value. The product of two halves fits in a float's 24-bit
// significand, so rounding to half here is the only rounding that a product sees.
double inHalf(float v) {
    return halfBitsToFloat(floatToHalfBits(v));
}

// The reference is a plain function pointer, so the lambdas given for it cannot capture anything.
// It receives operands that already went through the element type, and its result must be rounded
// to outType for the exact comparison to hold.
struct LargeBinaryCase {
    const char* name;
    const char* op;
    DType type;
    Shape x, y, out;
    DType outType;
    double (*reference)(double, double); // exact in the element type
};

TEST(OpsElementwise, LargeBroadcastsAreExactAndDoNotDependOnTheThreadCount) {
    // The shapes put the repeated operand in different places: a row over leading axes, a column
    // along the last axis, a middle axis, a scalar on either side, and both operands repeated at
    // once. A new broadcasting path in the kernels needs a shape here that reaches it.
    const LargeBinaryCase cases[] = {
        {"add a row",
         "add",
         DType::fp32,
         {4, 300, 384},
         {384},
         {4, 300, 384},
         DType::fp32,
         [](double a, double b) {
             // The sum is done in float on purpose: adding the doubles would keep bits that an
             // fp32 kernel rounds away, and the exact comparison would fail. The int32 case needs
             // no such cast because double holds sums of two int32 values exactly.
             return static_cast<double>(static_cast<float>(a) + static_cast<float>(b));
         }},
        {"multiply along a middle axis",
         "mul",
         DType::fp32,
         {4, 1, 384},
         {4, 300, 1},
         {4, 300, 384},
         DType::fp32,
         [](double a, double b) {
             return static_cast<double>(static_cast<float>(a) * static_cast<float>(b));
         }},
        {"int32 add from both sides",
         "add",
         DType::int32,
         {3, 1, 128},
         {1, 200, 128},
         {3, 200, 128},
         DType::int32,
         [](double a, double b) { return a + b; }},
        {"comparison",
         "less",
         DType::fp32,
         {300, 384},
         {300, 1},
         {300, 384},
         DType::boolean,
         [](double a, double b) { return a < b ? 1.0 : 0.0; }},
        {"fp16 subtraction",
         "sub",
         DType::fp16,
         {200, 384},
         {200, 384},
         {200, 384},
         DType::fp16,
         [](double a, double b) { return inHalf(static_cast<float>(a) - static_cast<float>(b)); }},
        {"fp16 product with a scalar",
         "mul",
         DType::fp16,
         {300, 384},
         {1},
         {300, 384},
         DType::fp16,
         [](double a, double b) { return inHalf(static_cast<float>(a) * static_cast<float>(b)); }},
        {"fp16 bias row over leading axes",
         "add",
         DType::fp16,
         {4, 300, 384},
         {1, 1, 384},
         {4, 300, 384},
         DType::fp16,
         [](double a, double b) { return inHalf(static_cast<float>(a) + static_cast<float>(b)); }},
        {"fp16 column times a row",
         "mul",
         DType::fp16,
         {384, 1},
         {1, 300},
         {384, 300},
         DType::fp16,
         [](double a, double b) { return inHalf(static_cast<float>(a) * static_cast<float>(b)); }},
        {"fp32 columns repeated over a leading axis",
         "add",
         DType::fp32,
         {4, 300, 384},
         {300, 1},
         {4, 300, 384},
         DType::fp32,
         [](double a, double b) {
             return static_cast<double>(static_cast<float>(a) + static_cast<float>(b));
         }},
        {"fp32 scalar on the left",
         "real_div",
         DType::fp32,
         {1},
         {4, 300, 384},
         {4, 300, 384},
         DType::fp32,
         [](double a, double b) {
             return static_cast<double>(static_cast<float>(a) / static_cast<float>(b));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = [&](const Shape& shape, double phase) {
            std::vector<double> v = wave(elementCount(shape), phase);
            // Scaling comes before rounding so that the fractions of the wave survive as distinct
            // integers: 0.1234 becomes 123, where rounding alone would give 0.
            if (c.type == DType::int32)
                for (double& e : v) e = std::round(e * 1000);
            return v;
        };
        const Tensor x = tensorOf(c.type, c.x, values(c.x, 0));
        const Tensor y = tensorOf(c.type, c.y, values(c.y, 1));
        const std::string text = testing::programText(
            "ios17", {typeText(c.type, c.x) + " x", typeText(c.type, c.y) + " y"},
            {typeText(c.outType, c.out) + " z = " + c.op + "(x = x, y = y)[name = string(\"z\")];"}, {"z"});
        // The same program and inputs are used for both thread counts, and the tensor that comes
        // back is then held against the scalar reference.
        const Tensor result = testing::resultForOneAndFourThreads(text, {x, y});
        // A case without a reference would stop here, after the run itself but before any
        // comparison of values.
        if (!c.reference) continue;
        const auto got = testing::valuesOf(result);
        // Operands are read back from the tensors, not taken from the generated doubles. Storing
        // them as fp16 or fp32 has already rounded them, and the reference must start from the
        // same rounded values as the kernel.
        const auto xs = testing::valuesOf(x), ys = testing::valuesOf(y);
        std::int64_t wrong = 0;
        for (std::int64_t i = 0; i < std::ssize(got); ++i) {
            const double want = c.reference(xs[static_cast<std::size_t>(sourceIndex(i, c.out, c.x))],
                                            ys[static_cast<std::size_t>(sourceIndex(i, c.out, c.y))]);
            // The counter moves only on a mismatch, because && skips it otherwise. The first three
            // mismatches are printed and the rest are only counted, so a broken kernel does not
            // print hundreds of thousands of lines.
            if (got[static_cast<std::size_t>(i)] != want && wrong++ < 3)
                ADD_FAILURE() << "element " << i << ": " << got[static_cast<std::size_t>(i)]
                              << " != " << want;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// How an fp16 operand of a sum of products is filled: a wave; a wave with zeros of both signs,
// subnormals and the largest halves throughout and now and then an infinity or a NaN with a
// payload; or a factor that is one value but for one position, as decoders keep and put cache
// positions.
struct Fill {
    // The default kind leaves the generated wave bits as they are, so a Case that gives no fills
    // gets plain waves.
    enum Kind { wave, specials, sparse, factor } kind = wave;
    std::uint16_t elsewhere = 0, there = 0; // a factor's bits

    // fp16 bits of element i of n.
    [[nodiscard]] std::uint16_t bits(std::int64_t i, std::int64_t n, std::uint16_t waveBits) const {
        // Dividing i by the spacing gives a running count, and its remainder by the table size
        // cycles through the table. A sparse fill hits i = 7, 60, 113 and 166: 7 and 113 take
        // finite[0] and finite[1], while 60 and 166 take nonFinite[0] and nonFinite[1].
        constexpr std::uint16_t finite[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF,
                                            0x83FF, 0x0400, 0x7BFF, 0xFBFF};
        constexpr std::uint16_t nonFinite[] = {0x7C00, 0xFC00, 0x7D55, 0xFE01, 0x7E00, 0xFC01};
        // The odd position is seven eighths of the way along: element 196 of 224, or 61 of 70. The
        // count is over the whole tensor, so a {3, 70} factor has one such element in total, not
        // one per row. A single-element factor takes the elsewhere value, which is how a scalar
        // factor is made from the same constants.
        if (kind == factor) return n > 1 && i == n * 7 / 8 ? there : elsewhere;
        // Now and then only, so that most blocks of a row hold ordinary values.
        if (kind == sparse && i % 53 == 7)
            return i % 106 == 7 ? finite[static_cast<std::size_t>(i / 106) % std::size(finite)]
                                : nonFinite[static_cast<std::size_t>(i / 106) % std::size(nonFinite)];
        // This test must come before the next one because an index can satisfy both. For i = 490,
        // 490 % 97 is 5 and 490 % 7 is 0; it takes nonFinite[5], and in the other order that entry
        // would be lost to a finite value.
        if (kind == specials && i % 97 == 5)
            return nonFinite[static_cast<std::size_t>(i / 97) % std::size(nonFinite)];
        if (kind == specials && i % 7 == 0)
            return finite[static_cast<std::size_t>(i / 7) % std::size(finite)];
        return waveBits;
    }
};

constexpr Fill kSpecials{Fill::specials}, kSparse{Fill::sparse};
// The two are complements. For factors of equal length the odd position is the same, so a * keep +
// c * put takes c at that one position and a at the others, as long as the values are finite. With
// an infinity or NaN the zero factor yields NaN instead, so a joined pass cannot simply copy the
// selected operand.
constexpr Fill kKeep{Fill::factor, 0x3C00, 0x0000}, kPut{Fill::factor, 0x0000, 0x3C00};
// The sign of a zero factor is visible in the result. Where a is -0.0 and c is positive, adding c
// * 0.0 turns the kept -0.0 into +0.0, but adding c * -0.0 leaves it -0.0. A shortcut that treats
// both zeros alike would give different bytes.
constexpr Fill kKeepWithNegativeZero{Fill::factor, 0x3C00, 0x8000};
constexpr Fill kPutOverNegativeZeros{Fill::factor, 0x8000, 0x3C00};
constexpr Fill kNegate{Fill::factor, 0xBC00, 0x8000}; // -1.0 but -0.0 at the position
constexpr Fill kHalves{Fill::factor, 0x3800, 0x3C00}; // 0.5 but 1.0 at the position
constexpr Fill kOnes{Fill::factor, 0x3C00, 0x3C00};

// add(mul(a, b), mul(c, d)) runs as one joined pass where nothing else reads the products; the
// results must be the same bytes as the three operations give (each product rounded to the
// type before the sum), on one kernel thread and on several.
TEST(OpsElementwise, AJoinedSumOfProductsGivesTheBytesOfTheSeparateOperations) {
    struct Case {
        const char* name;
        DType type;
        Shape a, b, c, d;
        double scale; // of every operand, to push products past fp16's range
        // Whether the plan is expected to contain the joined operation when the products have no
        // other reader. It is checked in both directions, so a case marked false fails if the
        // joining starts to cover its shapes.
        bool joined;
        std::array<Fill, 4> fills{}; // fp16 only
    };
    // Joined fp16 sums whose operands are filled as `fills` say.
    const auto halfCase = [](const char* name, std::array<Shape, 4> shapes, std::array<Fill, 4> fills) {
        return Case{name, DType::fp16, shapes[0], shapes[1], shapes[2], shapes[3], 1, true, fills};
    };
    // Broadcasting gives {96, 224} for both products: a whole table times a row of factors, and a
    // column times a row of factors. The order is a, b, c, d, matching the order of the fills.
    const std::array<Shape, 4> cache{Shape{96, 224}, Shape{1, 224}, Shape{96, 1}, Shape{1, 224}};
    // Row lengths vary on purpose: 224 is a multiple of sixteen, 85 is five sixteens and five
    // more, and 70 is four sixteens and six more, so both full blocks and tails are exercised.
    // Where joined is false the results are still compared across runs.
    const Case cases[] = {
        {"fp16 cache update: rows kept, a column put",
         DType::fp16,
         {96, 224},
         {1, 224},
         {96, 1},
         {1, 224},
         1,
         true},
        {"fp32 cache update", DType::fp32, {96, 224}, {1, 224}, {96, 1}, {1, 224}, 1, true},
        {"fp16 four-dimensional cache, a short row and a scalar factor",
         DType::fp16,
         {1, 64, 1, 40},
         {40},
         {1, 64, 1, 1},
         {1},
         1,
         true},
        {"fp16 whole operands", DType::fp16, {3, 70}, {3, 70}, {3, 70}, {3, 70}, 1, true},
        {"fp16 products that overflow into infinities and NaNs",
         DType::fp16,
         {8, 80},
         {8, 80},
         {8, 1},
         {1, 80},
         100,
         true},
        {"fp32 one product broadcast at the sum", DType::fp32, {1, 90}, {1, 90}, {40, 90}, {40, 1}, 1, true},
        {"fp16 operand repeated along a middle axis",
         DType::fp16,
         {4, 1, 70},
         {4, 5, 70},
         {4, 5, 70},
         {1},
         1,
         false},
        // Large enough to be split between kernel threads, mid-row.
        halfCase("fp16 cache update with 0/1 masks over zeros, subnormals, extremes, infinities and NaNs",
                 {{{160, 224}, {1, 224}, {160, 1}, {1, 224}}}, {kSpecials, kKeep, kSpecials, kPut}),
        halfCase("fp16 cache update over mostly ordinary rows, now and then a -0.0 or a NaN",
                 {{{160, 224}, {1, 224}, {160, 1}, {1, 224}}}, {kSparse, kKeep, kSpecials, kPut}),
        // The same factor of x as the case before: the factors must not be taken for that case's.
        halfCase("fp16 cache update whose put mask holds -0.0, after one that does not",
                 {{{160, 224}, {1, 224}, {160, 1}, {1, 224}}},
                 {kSparse, kKeep, kSpecials, kPutOverNegativeZeros}),
        halfCase("fp16 cache update over ordinary rows", {{{160, 224}, {1, 224}, {160, 1}, {1, 224}}},
                 {Fill{}, kKeep, kSpecials, kPut}),
        halfCase("fp16 cache update of an odd number of blocks of sixteen and a few more",
                 {{{40, 85}, {1, 85}, {40, 1}, {1, 85}}}, {Fill{}, kKeep, kSparse, kPut}),
        halfCase("fp16 cache update of rows not a multiple of sixteen long",
                 {{{40, 70}, {1, 70}, {40, 1}, {1, 70}}}, {kSparse, kKeep, kSparse, kPut}),
        halfCase("fp16 cache update whose masks hold -0.0", cache,
                 {kSpecials, kKeepWithNegativeZero, kSpecials, kPutOverNegativeZeros}),
        halfCase("fp16 cache update that negates what it keeps", cache,
                 {kSpecials, kNegate, kSpecials, kPut}),
        halfCase("fp16 cache update with the factors first", {{{1, 224}, {96, 224}, {1, 224}, {96, 1}}},
                 {kKeep, kSpecials, kPut, kSpecials}),
        halfCase("fp16 factors of 0.5 but 1.0 at one position", cache,
                 {kSpecials, kHalves, kSpecials, kHalves}),
        halfCase("fp16 both factors 1.0 at one position", cache, {kSpecials, kOnes, kSpecials, kPut}),
        halfCase("fp16 scalar factors 1.0 and -0.0", {{{8, 80}, {1}, {8, 80}, {1}}},
                 {kSpecials, kOnes, kSpecials, kPutOverNegativeZeros}),
        halfCase("fp16 cache update whose column and products repeat along the result",
                 {{{4, 5, 70}, {1, 70}, {5, 1}, {1, 70}}}, {kSpecials, kKeep, kSpecials, kPut}),
        halfCase("fp16 whole operands with 0/1 masks", {{{3, 70}, {3, 70}, {3, 70}, {3, 70}}},
                 {kSpecials, kKeep, kSpecials, kPut}),
    };
    // Computes the declared shapes of p, q and z. It does not check that the shapes are
    // compatible; it relies on the table for that. For compatible sizes, which are equal or have a
    // 1 on one side, the larger one is the broadcast size.
    const auto broadcast = [](const Shape& x, const Shape& y) {
        Shape out(std::max(x.size(), y.size()), 1);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto at = [&](const Shape& s) {
                // Shapes are lined up at their last axis, and missing leading axes count as 1. For
                // {1, 64, 1, 40} and {40} the offset is 3, so the short shape supplies 1, 1, 1, 40
                // and the result is {1, 64, 1, 40}.
                return i < out.size() - s.size() ? 1 : s[i - (out.size() - s.size())];
            };
            out[i] = std::max(at(x), at(y));
        }
        return out;
    };
    const testing::ThreadCountGuard guard;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape p = broadcast(c.a, c.b), q = broadcast(c.c, c.d), z = broadcast(p, q);
        const std::vector<std::string> params{typeText(c.type, c.a) + " a", typeText(c.type, c.b) + " b",
                                              typeText(c.type, c.c) + " c", typeText(c.type, c.d) + " d"};
        std::vector<Tensor> inputs;
        // Serves both as the phase of the wave, so that the four operands differ, and as the index
        // into fills. It must therefore advance for every operand, including those that are not
        // fp16.
        int phase = 0;
        for (const auto* shape : {&c.a, &c.b, &c.c, &c.d}) {
            auto values = wave(elementCount(*shape), phase);
            for (auto& v : values) v *= c.scale;
            inputs.push_back(tensorOf(c.type, *shape, values));
            // Special values are written as bits into the finished tensor, since conversion from
            // double gives no control over the payload of a NaN. The current bits are passed in,
            // so elements the fill does not touch keep their wave value.
            if (c.type == DType::fp16) {
                auto* bits = inputs.back().mut<std::uint16_t>();
                const std::int64_t n = inputs.back().count();
                for (std::int64_t i = 0; i < n; ++i)
                    bits[i] = c.fills[static_cast<std::size_t>(phase)].bits(i, n, bits[i]);
            }
            ++phase;
        }
        // A NaN with a payload, which stored results never keep.
        if (c.type == DType::fp16 && c.fills[0].kind == Fill::wave)
            inputs[0].mut<std::uint16_t>()[0] = 0x7D55;
        // Filled in a fixed order: unsplit program on one thread, then on four, then the program
        // with the extra reader on one and on four. A failure reported for run 2 or 3 thus points
        // at a difference between joined and separate, and run 1 at the thread count.
        std::vector<Tensor> results;
        // The second product also read elsewhere keeps the operations apart.
        for (const bool apart : {false, true}) {
            std::vector<std::string> statements{
                typeText(c.type, p) + " p = mul(x = a, y = b)[name = string(\"p\")];",
                typeText(c.type, q) + " q = mul(x = c, y = d)[name = string(\"q\")];",
                typeText(c.type, z) + " z = add(x = p, y = q)[name = string(\"z\")];"};
            std::vector<std::string> outputs{"z"};
            if (apart) {
                // The extra statement reads q, and w is made an output so that the read counts.
                // The arithmetic leading to z is untouched, so z has to stay the same.
                statements.push_back(typeText(c.type, q) + " w = identity(x = q)[name = string(\"w\")];");
                // Must come after "z": the runs below keep only the first output.
                outputs.emplace_back("w");
            }
            auto program = std::make_shared<Program>(
                parseProgram(testing::programText("ios17", params, statements, outputs), "test.mil"));
            const CompiledFunction function(program, "main", std::filesystem::temp_directory_path(),
                                            "test.mil");
            const auto plan = function.plannedOperations();
            // Without this check the byte comparison could pass for nothing: if the operations
            // were never joined, the separate operations would merely be compared with themselves.
            EXPECT_EQ(std::find(plan.begin(), plan.end(), "sum_of_products") != plan.end(),
                      c.joined && !apart);
            for (const int threads : {1, 4}) {
                // Set between compiling and running, so one compiled function is run at both
                // thread counts.
                setKernelThreadCount(threads);
                results.push_back(function.run(inputs, {}).front());
            }
        }
        for (std::size_t k = 1; k < results.size(); ++k) {
            // This has to stop the test on failure, because the byte count below is taken from the
            // first result and is used to read the other one as well.
            ASSERT_EQ(results[k].shape(), results[0].shape());
            const auto* got = results[k].bytes();
            const auto* want = results[0].bytes();
            const auto size = static_cast<std::size_t>(results[0].byteSize());
            // Bytes are compared rather than values because == would accept -0.0 for 0.0 and would
            // reject a NaN that matches its counterpart bit for bit.
            const auto differs = std::mismatch(got, got + size, want).first;
            EXPECT_EQ(differs, got + size) << "run " << k << ", from byte " << (differs - got);
        }
    }
}

} // namespace
} // namespace platform::ml
