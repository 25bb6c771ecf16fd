/*
 * Tests the list operations from end to end by building small program texts, running them and
 * comparing the outputs or the exact error message. Two helpers write the make_list and list_write
 * statements, and the cases chain these by value name, so each list must be defined before a later
 * statement uses it. The first test covers results, the second errors about indices and elements,
 * and the third programs that mix up lists and tensors. Error texts carry line numbers, so adding
 * or reordering statements in a case changes what it must expect.
 */
#include "platform/ml/testing/OpCase.hpp"

namespace platform::ml {
namespace {

using testing::constantText;
using testing::OpCase;
using testing::programText;
using testing::tensorOf;

// The type written before each list value the helpers make: elements are fp32 pairs and the ?
// leaves the length open. It is declared the same way for fixed lists, whose limit comes from
// dynamic_length alone.
const std::string kList = "list<tensor<fp32, [2]>, ?>";

// Returns one make_list statement that defines the list called name. The default elemShape is a
// tuple holding the single size 2, which agrees with the element type in kList.
std::string makeList(const std::string& name, int length, bool dynamic,
                     const std::string& elemShape = "(int32(2))") {
    return kList + " " + name + " = make_list(dtype = string(\"fp32\"), dynamic_length = bool(" +
           (dynamic ? "true" : "false") + "), elem_shape = " + elemShape + ", init_length = int32(" +
           std::to_string(length) + "))[name = string(\"" + name + "\")];";
}

// Returns one list_write statement. The result gets a new name, out, and the source list stays
// usable under its old one, which the case about old values depends on.
std::string write(const std::string& out, const std::string& list, int index, const std::string& value) {
    return kList + " " + out + " = list_write(index = int32(" + std::to_string(index) + "), ls = " + list +
           ", value = " + value + ")[name = string(\"" + out + "\")];";
}

// Runs programs that should succeed and compares every requested output in dtype, shape and
// values.
TEST(OpsList, WritesReadsGathersAndScattersElements) {
    const std::vector<double> x{1, 2}, y{-3, 4};
    const std::vector<std::string> params{"tensor<fp32, [2]> x", "tensor<fp32, [2]> y"};
    // These match params in order and shape. x and y share no value, so an element that lands in
    // the wrong slot shows up in the result.
    const std::vector<Tensor> inputs{tensorOf(DType::fp32, {2}, x), tensorOf(DType::fp32, {2}, y)};
    // Each step i of the loop writes x * i at index i of a list that starts empty.
    const std::string loop = "int32 n, " + kList +
                             " full = while_loop(loop_vars = (zero, l0))[name = string(\"loop\")]\n"
                             "  (int32 i0, " +
                             kList +
                             " la) {\n"
                             "    bool more = less(x = i0, y = three)[name = string(\"more\")];\n"
                             "  } -> (more)\n"
                             "  (int32 i1, " +
                             kList +
                             " lb) {\n"
                             "    fp32 f = cast(dtype = string(\"fp32\"), x = i1)[name = string(\"f\")];\n"
                             "    tensor<fp32, [2]> v = mul(x = x, y = f)[name = string(\"v\")];\n"
                             "    " +
                             kList +
                             " lc = list_write(index = i1, ls = lb, value = v)[name = string(\"lc\")];\n"
                             "    int32 i2 = add(x = i1, y = one)[name = string(\"i2\")];\n"
                             "  } -> (i2, lc);";
    // In the first case l2 holds x, an unwritten slot and y, so gathering 2, 0, 1 gives -3, 4,
    // then 1, 2, then 0, 0. In the scatter case row [1, 2] goes to index 1 and row [3, 4] to index
    // 0, so first reads 3, 4. The loop runs for i = 0, 1 and 2, growing the list by one slot each
    // time, and leaves x * 0, x * 1 and x * 2, that is 0, 0, 1, 2, 2, 4.
    const OpCase cases[] = {
        {"a fixed list: unwritten elements of a known shape read as zeros",
         params,
         {makeList("l0", 3, false), write("l1", "l0", 0, "x"), write("l2", "l1", 2, "y"),
          "tensor<fp32, [2]> r = list_read(index = int32(2), ls = l2)[name = string(\"r\")];",
          "tensor<fp32, [3, 2]> g = list_gather(indices = tensor<int32, [3]>([2, 0, 1]), ls = l2)[name = "
          "string(\"g\")];",
          "int32 n = list_length(ls = l2)[name = string(\"n\")];"},
         inputs,
         {"r", "g", "n"},
         {{DType::fp32, {2}, y}, {DType::fp32, {3, 2}, {-3, 4, 1, 2, 0, 0}}, {DType::int32, {}, {3}}}},
        {"a write leaves the list it was given as it was",
         params,
         {makeList("l0", 1, false), write("l1", "l0", 0, "x"), write("l2", "l1", 0, "y"),
          "tensor<fp32, [2]> old = list_read(index = int32(0), ls = l1)[name = string(\"old\")];"},
         inputs,
         {"old"},
         {{DType::fp32, {2}, x}}},
        {"a dynamic list grows on writes past its end",
         params,
         {makeList("l0", 0, true), write("l1", "l0", 0, "x"), write("l2", "l1", 1, "y"),
          "int32 n = list_length(ls = l2)[name = string(\"n\")];",
          "tensor<fp32, [2, 2]> g = list_gather(indices = tensor<int32, [2]>([1, 0]), ls = l2)[name = "
          "string(\"g\")];"},
         inputs,
         {"n", "g"},
         {{DType::int32, {}, {2}}, {DType::fp32, {2, 2}, {-3, 4, 1, 2}}}},
        {"scatter writes one row per index",
         {"tensor<fp32, [2, 2]> m"},
         {makeList("l0", 2, false),
          kList + " l1 = list_scatter(indices = tensor<int32, [2]>([1, 0]), ls = l0, value = m)[name = "
                  "string(\"l1\")];",
          "tensor<fp32, [2]> first = list_read(index = int32(0), ls = l1)[name = string(\"first\")];",
          "tensor<fp32, [2]> second = list_read(index = int32(1), ls = l1)[name = string(\"second\")];"},
         {tensorOf(DType::fp32, {2, 2}, {1, 2, 3, 4})},
         {"first", "second"},
         {{DType::fp32, {2}, {3, 4}}, {DType::fp32, {2}, {1, 2}}}},
        {"a list carried through a loop",
         params,
         {constantText("zero", "int32", {}, {0}), constantText("one", "int32", {}, {1}),
          constantText("three", "int32", {}, {3}), makeList("l0", 0, true), loop,
          "tensor<fp32, [3, 2]> g = list_gather(indices = tensor<int32, [3]>([0, 1, 2]), ls = full)[name = "
          "string(\"g\")];"},
         inputs,
         {"g"},
         {{DType::fp32, {3, 2}, {0, 0, 1, 2, 2, 4}}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Each program breaks one rule, and the message must name the operation that broke it. That need
// not be the one producing the requested output: in the fixed list case r is asked for, but the
// write to l1 is what gets reported.
TEST(OpsList, RefusesBadIndicesAndElementsNamingTheOperation) {
    // All the programs in this table take both tensors, although only the case about another shape
    // uses z, whose size 3 does not fit elements of size 2.
    const std::vector<std::string> params{"tensor<fp32, [2]> x", "tensor<fp32, [3]> z"};
    const testing::ErrorCase cases[] = {
        {"reading past the end",
         {makeList("l0", 3, false),
          "tensor<fp32, [2]> r = list_read(index = int32(3), ls = l0)[name = string(\"r\")];"},
         "r",
         "test.mil line 5: operation 'list_read' (value 'r'): index 3 is out of range for a list of length "
         "3"},
        {"a negative index",
         {makeList("l0", 3, true),
          "tensor<fp32, [1, 2]> g = list_gather(indices = tensor<int32, [1]>([-1]), ls = l0)[name = "
          "string(\"g\")];"},
         "g",
         "test.mil line 5: operation 'list_gather' (value 'g'): index -1 is out of range for a list of "
         "length 3"},
        {"writing past the end of a fixed list",
         {makeList("l0", 2, false), write("l1", "l0", 2, "x"),
          "tensor<fp32, [2]> r = list_read(index = int32(0), ls = l1)[name = string(\"r\")];"},
         "r",
         "test.mil line 5: operation 'list_write' (value 'l1'): index 2 is out of range for a list of fixed "
         "length 2"},
        {"an element of another shape",
         {makeList("l0", 2, false), write("l1", "l0", 0, "z"),
          "tensor<fp32, [2]> r = list_read(index = int32(0), ls = l1)[name = string(\"r\")];"},
         "r",
         "test.mil line 5: operation 'list_write' (value 'l1'): value fp32 [3] does not fit the list's "
         "elements "
         "tensor<fp32, [2]>"},
        {"an unwritten element of unknown shape",
         {"list<tensor<fp32, [?]>, ?> l0 = make_list(dtype = string(\"fp32\"), init_length = int32(2))[name "
          "= "
          "string(\"l0\")];",
          "tensor<fp32, [?]> r = list_read(index = int32(1), ls = l0)[name = string(\"r\")];"},
         "r",
         "test.mil line 5: operation 'list_read' (value 'r'): element 1 was never written and its shape is "
         "unknown"},
    };
    for (const auto& c : cases) {
        // All cases share one assertion, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.name);
        // z is given no values because its contents do not matter: the one write that uses it is
        // refused for its shape.
        EXPECT_EQ(testing::programError(programText("ios17", params, c.statements, {c.output}),
                                        {tensorOf(DType::fp32, {2}, {1, 2}), tensorOf(DType::fp32, {3}, {})}),
                  c.text);
    }
}

// Here the mistake lies in the kind of value and not in its contents: a list where a tensor
// belongs, a tensor where a list belongs, or a list as the function's result.
TEST(OpsList, RefusesListsAndTensorsInEachOthersPlaceAtLoad) {
    // The first two messages name the parameter at fault. The third has no line number, since it
    // concerns what the function returns and not a single statement, and it prints the list type
    // without the open length that kList spells as ?.
    const testing::ErrorCase cases[] = {
        {"a list given to a tensor operation",
         {makeList("l0", 1, false), "tensor<fp32, [2]> r = relu(x = l0)[name = string(\"r\")];"},
         "r",
         "test.mil line 5: operation 'relu' (value 'r'): parameter 'x' cannot take a list"},
        {"a tensor given as a list",
         {"tensor<fp32, [2]> r = list_read(index = int32(0), ls = x)[name = string(\"r\")];"},
         "r",
         "test.mil line 4: operation 'list_read' (value 'r'): parameter 'ls' must be a list"},
        {"a list returned by the function",
         {makeList("l0", 1, false)},
         "l0",
         "test.mil: function 'main' returns 'l0' of type list<tensor<fp32, [2]>>, which callers cannot "
         "receive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input tensor is valid in every case, so the expected message can come only from how
        // the program uses its values.
        EXPECT_EQ(
            testing::programError(programText("ios17", {"tensor<fp32, [2]> x"}, c.statements, {c.output}),
                                  {tensorOf(DType::fp32, {2}, {1, 2})}),
            c.text);
    }
}

} // namespace
} // namespace platform::ml
