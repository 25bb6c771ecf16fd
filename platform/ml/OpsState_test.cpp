/*
 * Runs short model programs that read, write and update a state, then checks the outputs and the
 * caller's own tensor. One test walks a table of statement lists against a fixed input and a fresh
 * state; the other checks the error text when the shapes differ.
 */
#include "platform/ml/testing/OpCase.hpp"

namespace platform::ml {
namespace {

using testing::tensorOf;
using testing::valuesOf;

using Values = std::vector<double>;

TEST(OpsState, EffectsFollowProgramOrderAndPersistInTheCallersBuffer) {
    const struct {
        const char* name;
        // These may use only the names the program declares, x and acc, and those set by earlier
        // statements.
        std::vector<std::string> statements;
        // Runs parallel to expected: the value at each index belongs to the name at that index.
        std::vector<std::string> outputs;
        std::vector<Values> expected;
        // Compared with the tensor the test passed in, so a write that reached only a private copy
        // would fail here.
        Values finalState;
    } cases[] = {
        {"a read before a write sees the old contents, one after sees the new",
         {"tensor<fp16, [1, 4]> before = read_state(input = acc)[name = string(\"before\")];",
          "tensor<fp16, [1, 4]> s = add(x = before, y = x)[name = string(\"s\")];",
          "write_state(data = s, input = acc)[name = string(\"w\")];",
          "tensor<fp16, [1, 4]> after = read_state(input = acc)[name = string(\"after\")];"},
         {"before", "after"},
         {{1, 2, 3, 4}, {11, 22, 33, 44}},
         {11, 22, 33, 44}},
        {"a read keeps its value when the state is written later",
         {"tensor<fp16, [1, 4]> before = read_state(input = acc)[name = string(\"before\")];",
          "write_state(data = x, input = acc)[name = string(\"w\")];"},
         {"before"},
         {{1, 2, 3, 4}},
         {10, 20, 30, 40}},
        {"update_state writes and gives the new contents",
         {"tensor<fp16, [1, 4]> s = mul(x = x, y = x)[name = string(\"s\")];",
          "tensor<fp16, [1, 4]> u = coreml_update_state(state = acc, value = s)[name = string(\"u\")];"},
         {"u"},
         {{100, 400, 900, 1600}},
         {100, 400, 900, 1600}},
        {"key-value cache: write the new column at a position",
         {"tensor<fp16, [1, 4]> cache = read_state(input = acc)[name = string(\"cache\")];",
          "tensor<fp16, [1, 1]> col = slice_by_index(begin = tensor<int32, [2]>([0, 3]), end = tensor<int32, "
          "[2]>([1, 4]), x = x)[name = string(\"col\")];",
          "tensor<fp16, [1, 4]> next = slice_update(begin = tensor<int32, [2]>([0, 1]), end = tensor<int32, "
          "[2]>([1, 2]), update = col, x = cache)[name = string(\"next\")];",
          "write_state(data = next, input = acc)[name = string(\"w\")];",
          "tensor<fp16, [1, 4]> seen = read_state(input = acc)[name = string(\"seen\")];"},
         {"seen"},
         {{1, 40, 3, 4}},
         {1, 40, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since a write replaces its contents and would otherwise leak
        // into the next case.
        const Tensor state = tensorOf(DType::fp16, {1, 4}, {1, 2, 3, 4});
        std::vector<Tensor> outs;
        try {
            outs = testing::runProgram(
                testing::programText("ios18", {"tensor<fp16, [1, 4]> x", "state<tensor<fp16, [1, 4]>> acc"},
                                     c.statements, c.outputs),
                {tensorOf(DType::fp16, {1, 4}, {10, 20, 30, 40}), state});
        } catch (const MLModelError& e) {
            // Records the failure and goes on, so one broken program does not hide the remaining
            // cases.
            ADD_FAILURE() << e.description();
            continue;
        }
        // Leaves the whole test on a mismatch, because the loop below indexes expected and outputs
        // by the same i.
        ASSERT_EQ(outs.size(), c.expected.size());
        // Exact comparison works because fp16 holds every integer up to 2048, and the largest
        // value here is 40 * 40 = 1600.
        for (std::size_t i = 0; i < outs.size(); ++i)
            EXPECT_EQ(valuesOf(outs[i]), c.expected[i]) << c.outputs[i];
        EXPECT_EQ(valuesOf(state), c.finalState);
    }
}

// Both sides are fp16, so only the shape half of the check in store can refuse the write.
TEST(OpsState, RefusesDataThatDoesNotFitTheState) {
    const std::string text =
        testing::programText("ios18", {"tensor<fp16, [1, 2]> x", "state<tensor<fp16, [1, 4]>> acc"},
                             {"write_state(data = x, input = acc)[name = string(\"w\")];",
                              "tensor<fp16, [1, 4]> y = read_state(input = acc)[name = string(\"y\")];"},
                             {"y"});
    // The whole message is compared, so rewording the failure in store means changing this string
    // too.
    EXPECT_EQ(
        testing::programError(text,
                              {tensorOf(DType::fp16, {1, 2}, {1, 2}), tensorOf(DType::fp16, {1, 4}, {})}),
        "test.mil line 4: operation 'write_state': data fp16 [1, 2] does not match the state fp16 [1, 4]");
}

} // namespace
} // namespace platform::ml
