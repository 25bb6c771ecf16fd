/*
 * Exercises cond and while_loop through the parser and the interpreter, using small programs
 * written as text. Cases that succeed pair inputs with expected outputs; refusals are compared
 * with the whole error message. Mismatched blocks, types and scopes are refused while the program
 * is loaded, but a size declared `?` is only known when a block receives its value, so that
 * refusal needs a run. The last test runs an endless loop on a second thread and stops it through
 * a stop token.
 */
#include "platform/ml/Interpreter.hpp"
#include "platform/ml/MilParser.hpp"
#include "platform/ml/testing/OpCase.hpp"
#include "platform/system/Cancellation.hpp"

#include <future>
#include <thread>

namespace platform::ml {
namespace {

using testing::constantText;
using testing::OpCase;
using testing::programText;
using testing::tensorOf;

// A loop of `limit` iterations: i counts up from 0 and `a` doubles each time.
std::vector<std::string> doublingLoop(int limit, const std::string& type = "tensor<fp32, [2]>") {
    // The statements read `x`, which the caller's program has to declare as an input of the same
    // `type`. The counter and the accumulator travel together as two loop variables, so both
    // blocks take two inputs and the body returns two values in the same order. The condition is
    // `i0 < limit` and is tested before the body, so a limit of 0 never enters the body.
    return {constantText("zero", "int32", {}, {0}), constantText("one", "int32", {}, {1}),
            constantText("two", "fp32", {}, {2}),
            constantText("limit", "int32", {}, {static_cast<double>(limit)}),
            "int32 n, " + type +
                " acc = while_loop(loop_vars = (zero, x))[name = string(\"loop\")]\n"
                "  (int32 i0, " +
                type +
                " a0) {\n"
                "    bool more = less(x = i0, y = limit)[name = string(\"more\")];\n"
                "  } -> (more)\n"
                "  (int32 i1, " +
                type +
                " a1) {\n"
                "    int32 i2 = add(x = i1, y = one)[name = string(\"i2\")];\n"
                "    " +
                type +
                " a2 = mul(x = a1, y = two)[name = string(\"a2\")];\n"
                "  } -> (i2, a2);"};
}

// Each case runs a whole program, so the expected values cover the choice of block, the passing of
// loop values and the access to values defined outside a block. For cond, x = {1.5, -3} and b =
// {10, 20} give x + b = {11.5, 17} in the true block and b - x = {8.5, 23} in the false one.
TEST(OpsControl, RunsTheChosenBranchAndLoopsUntilTheConditionFails) {
    const std::vector<double> x{1.5, -3};
    // Five doublings multiply by 2^5 = 32, which is where the factor in the "five iterations" case
    // comes from. Both elements are exactly representable at every step.
    const auto scaled = [&](double f) { return std::vector<double>{x[0] * f, x[1] * f}; };
    // cond on p: true block adds an outer constant, false block negates x; both see outer values.
    const std::vector<std::string> branches{
        constantText("b", "fp32", {2}, {10, 20}),
        "tensor<fp32, [2]> y = cond(pred = p)[name = string(\"y\")]\n"
        "  {\n"
        "    tensor<fp32, [2]> t = add(x = x, y = b)[name = string(\"t\")];\n"
        "  } -> (t);\n"
        "  {\n"
        "    tensor<fp32, [2]> f = sub(x = b, y = x)[name = string(\"f\")];\n"
        "  } -> (f);"};
    // The loop carries a vector that grows by one element per iteration: declared `?`.
    const std::vector<std::string> growing{
        constantText("zero", "int32", {}, {0}), constantText("one", "int32", {}, {1}),
        constantText("three", "int32", {}, {3}), constantText("ax", "int32", {}, {0}),
        "int32 n, tensor<fp32, [?]> v = while_loop(loop_vars = (zero, x))[name = string(\"loop\")]\n"
        "  (int32 i0, tensor<fp32, [?]> v0) {\n"
        "    bool more = less(x = i0, y = three)[name = string(\"more\")];\n"
        "  } -> (more)\n"
        "  (int32 i1, tensor<fp32, [?]> v1) {\n"
        "    int32 i2 = add(x = i1, y = one)[name = string(\"i2\")];\n"
        "    tensor<fp32, [?]> v2 = concat(axis = ax, interleave = bool(false), values = (v1, x))[name = "
        "string(\"v2\")];\n"
        "  } -> (i2, v2);"};
    // A cond inside the loop body: odd iterations add 1, even ones multiply by 3.
    const std::vector<std::string> nested{
        constantText("zero", "int32", {}, {0}),
        constantText("one", "int32", {}, {1}),
        constantText("two", "int32", {}, {2}),
        constantText("four", "int32", {}, {4}),
        constantText("onef", "fp32", {}, {1}),
        constantText("threef", "fp32", {}, {3}),
        "int32 n, tensor<fp32, [2]> acc = while_loop(loop_vars = (zero, x))[name = string(\"loop\")]\n"
        "  (int32 i0, tensor<fp32, [2]> a0) {\n"
        "    bool more = less(x = i0, y = four)[name = string(\"more\")];\n"
        "  } -> (more)\n"
        "  (int32 i1, tensor<fp32, [2]> a1) {\n"
        "    int32 r = mod(x = i1, y = two)[name = string(\"r\")];\n"
        "    bool odd = equal(x = r, y = one)[name = string(\"odd\")];\n"
        "    tensor<fp32, [2]> a2 = cond(pred = odd)[name = string(\"a2\")]\n"
        "      { tensor<fp32, [2]> up = add(x = a1, y = onef)[name = string(\"up\")]; } -> (up)\n"
        "      { tensor<fp32, [2]> tri = mul(x = a1, y = threef)[name = string(\"tri\")]; } -> (tri);\n"
        "    int32 i2 = add(x = i1, y = one)[name = string(\"i2\")];\n"
        "  } -> (i2, a2);"};
    // i = 0: *3, 1: +1, 2: *3, 3: +1
    const std::vector<double> mixed{((x[0] * 3 + 1) * 3) + 1, ((x[1] * 3 + 1) * 3) + 1};
    // The branch, growing and nested programs all read an input called x with two elements, so one
    // declaration serves every case; the cond cases add the predicate p.
    const std::string px = "tensor<fp32, [2]> x";
    // The growing case starts with the two elements of x and appends x in each of three
    // iterations, so it ends with 2 + 3 * 2 = 8 elements. The nested case takes 1.5 through 4.5,
    // 5.5, 16.5 and 17.5, and -3 through -9, -8, -24 and -23; swapping the branches or starting
    // the counter at 1 would give other numbers.
    const OpCase cases[] = {
        {"cond takes the true block",
         {px, "bool p"},
         branches,
         {tensorOf(DType::fp32, {2}, x), tensorOf(DType::boolean, {}, {1})},
         {"y"},
         {{DType::fp32, {2}, {11.5, 17}}}},
        {"cond takes the false block",
         {px, "bool p"},
         branches,
         {tensorOf(DType::fp32, {2}, x), tensorOf(DType::boolean, {}, {0})},
         {"y"},
         {{DType::fp32, {2}, {8.5, 23}}}},
        {"five iterations",
         {px},
         doublingLoop(5),
         {tensorOf(DType::fp32, {2}, x)},
         {"n", "acc"},
         {{DType::int32, {}, {5}}, {DType::fp32, {2}, scaled(32)}}},
        {"a condition false at once leaves the initial values",
         {px},
         doublingLoop(0),
         {tensorOf(DType::fp32, {2}, x)},
         {"n", "acc"},
         {{DType::int32, {}, {0}}, {DType::fp32, {2}, x}}},
        {"a loop value grows where its size is unknown",
         {px},
         growing,
         {tensorOf(DType::fp32, {2}, x)},
         {"v"},
         {{DType::fp32, {8}, {1.5, -3, 1.5, -3, 1.5, -3, 1.5, -3}}}},
        {"cond nested in a loop body",
         {px},
         nested,
         {tensorOf(DType::fp32, {2}, x)},
         {"acc"},
         {{DType::fp32, {2}, mixed}}},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Every program here must be refused before anything runs. Block and type errors are reported
// against the operation that owns the blocks, with its first output as the value name, even when
// the mismatch concerns output 2.
TEST(OpsControl, RefusesInconsistentBlocksAtLoadNamingTheOperation) {
    // Two results are declared for two loop variables, so each case below breaks exactly one thing
    // in the blocks that follow. The line ends with a newline because the blocks start on the next
    // line, yet the error still names the line on which the operation begins.
    const std::string loopHead =
        "int32 n, tensor<fp32, [2]> acc = while_loop(loop_vars = (zero, x))[name = string(\"loop\")]\n";
    // A valid condition block for the cases whose fault lies in the body or in the number of
    // blocks. What it computes does not matter, since no program in this test is run.
    const std::string test = "  (int32 i0, tensor<fp32, [2]> a0) {\n"
                             "    bool more = less(x = i0, y = zero)[name = string(\"more\")];\n"
                             "  } -> (more)\n";
    const std::string zero = constantText("zero", "int32", {}, {0});
    // The expected text is the full message. Loop variables and block outputs are counted from 1
    // in it, so "output 2" is the accumulator and not the counter.
    const struct {
        const char* name;
        std::vector<std::string> statements;
        std::vector<std::string> outputs;
        std::string text;
    } cases[] = {
        {"the body returns a different shape",
         {zero,
          loopHead + test +
              "  (int32 i1, tensor<fp32, [2]> a1) {\n"
              "    tensor<fp32, [4]> a2 = concat(axis = int32(0), interleave = bool(false), values = (a1, "
              "a1))[name = string(\"a2\")];\n"
              "  } -> (i1, a2);"},
         {"acc"},
         "test.mil line 5: operation 'while_loop' (value 'n'): the body's output 2 is tensor<fp32, [4]> but "
         "tensor<fp32, [2]> is expected"},
        {"the body returns a different element type",
         {zero,
          loopHead + test +
              "  (int32 i1, tensor<fp32, [2]> a1) {\n"
              "    tensor<int32, [2]> a2 = cast(dtype = string(\"int32\"), x = a1)[name = string(\"a2\")];\n"
              "  } -> (i1, a2);"},
         {"acc"},
         "test.mil line 5: operation 'while_loop' (value 'n'): the body's output 2 is tensor<int32, [2]> but "
         "tensor<fp32, [2]> is expected"},
        {"the body returns too few values",
         {zero, loopHead + test + "  (int32 i1, tensor<fp32, [2]> a1) { } -> (i1);"},
         {"acc"},
         "test.mil line 5: operation 'while_loop' (value 'n'): the body returns 1 values for 2 loop "
         "variables"},
        {"the condition is not a bool",
         {zero, loopHead + "  (int32 i0, tensor<fp32, [2]> a0) { } -> (i0)\n" +
                    "  (int32 i1, tensor<fp32, [2]> a1) { } -> (i1, a1);"},
         {"acc"},
         "test.mil line 5: operation 'while_loop' (value 'n'): the condition block returns tensor<int32, []> "
         "instead of one bool"},
        {"a loop variable of another type than the block input",
         {zero, loopHead + "  (int32 i0, tensor<fp16, [2]> a0) {\n"
                           "    bool more = less(x = i0, y = zero)[name = string(\"more\")];\n"
                           "  } -> (more)\n"
                           "  (int32 i1, tensor<fp32, [2]> a1) { } -> (i1, a1);"},
         {"acc"},
         "test.mil line 5: operation 'while_loop' (value 'n'): loop variable 2 is tensor<fp32, [2]> but "
         "tensor<fp16, [2]> is expected"},
        {"one block only",
         {zero, loopHead + test + ";"},
         {"acc"},
         "test.mil line 5: operation 'while_loop' (value 'n'): has 1 nested blocks but takes 2"},
        {"branches of different types",
         {"tensor<fp32, [2]> y = cond(pred = bool(true))[name = string(\"y\")]\n"
          "  { } -> (x)\n"
          "  { tensor<fp32, [1]> h = slice_by_size(begin = tensor<int32, [1]>([0]), size = tensor<int32, "
          "[1]>([1]), x = x)[name = string(\"h\")]; } -> (h);"},
         {"y"},
         "test.mil line 4: operation 'cond' (value 'y'): the false block's output 1 is tensor<fp32, [1]> but "
         "tensor<fp32, [2]> is expected"},
        {"a value used outside the block that defines it",
         {"tensor<fp32, [2]> y = cond(pred = bool(true))[name = string(\"y\")]\n"
          "  { tensor<fp32, [2]> inner = relu(x = x)[name = string(\"inner\")]; } -> (inner)\n"
          "  { } -> (x);",
          "tensor<fp32, [2]> z = relu(x = inner)[name = string(\"z\")];"},
         {"z"},
         "test.mil line 7: operation 'relu' (value 'z'): value 'inner' is used outside its block"},
        {"a block on an operation without blocks",
         {"tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")] { } -> (x);"},
         {"y"},
         "test.mil line 4: operation 'relu' (value 'y'): has 1 nested blocks but takes 0"},
    };
    // The trace adds the case name to a failure, because the loop body is the same for every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Parsing sits inside the try as well, so a refusal from either the parser or the
            // constructor below satisfies the case as long as its kind and text match.
            const auto program = std::make_shared<Program>(parseProgram(
                programText("ios17", {"tensor<fp32, [2]> x"}, c.statements, c.outputs), "test.mil"));
            // Constructing the function is enough to trigger the checks; it is never run, so no
            // input tensors are needed.
            const CompiledFunction f(program, "main", std::filesystem::temp_directory_path(), "test.mil");
            // Reached only when neither step threw. Without it a program that loads by mistake
            // would pass silently, as the expectations are in the handler.
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::corrupt);
            // An exact comparison, so rewording a message or changing the layout of the generated
            // text means updating these strings too.
            EXPECT_EQ(e.description(), c.text);
        }
    }
}

// The counter starts at 0 and the condition is `i0 < 1`, so the first test passes and the body
// joins v1 to itself, turning 2 elements into 4. That result then goes back to the condition
// block, whose input is declared with 2.
TEST(OpsControl, RefusesALoopValueWhoseKnownSizeChangesAtRunTime) {
    // The body declares its result `?`, which loads, but the block input is declared [2].
    const std::string text = programText(
        "ios17", {"tensor<fp32, [2]> x"},
        {constantText("zero", "int32", {}, {0}), constantText("one", "int32", {}, {1}),
         constantText("ax", "int32", {}, {0}),
         "int32 n, tensor<fp32, [?]> v = while_loop(loop_vars = (zero, x))[name = string(\"loop\")]\n"
         "  (int32 i0, tensor<fp32, [2]> v0) {\n"
         "    bool more = less(x = i0, y = one)[name = string(\"more\")];\n"
         "  } -> (more)\n"
         "  (int32 i1, tensor<fp32, [2]> v1) {\n"
         "    int32 i2 = add(x = i1, y = one)[name = string(\"i2\")];\n"
         "    tensor<fp32, [?]> v2 = concat(axis = ax, interleave = bool(false), values = (v1, v1))[name = "
         "string(\"v2\")];\n"
         "  } -> (i2, v2);"},
        {"v"});
    const std::string error = testing::programError(text, {tensorOf(DType::fp32, {2}, {1, 2})});
    EXPECT_EQ(error, "test.mil line 7: operation 'while_loop' (value 'n'): block input 'v0' is declared "
                     "tensor<fp32, [2]> but gets fp32 [4]");
}

// The condition block returns the outer constant `yes` and so can never end the loop. The body
// keeps the shape and type of its value, so no check on the values ends it either.
TEST(OpsControl, ALoopThatNeverEndsStopsWhenCancelled) {
    const auto program = std::make_shared<Program>(parseProgram(
        programText(
            "ios17", {"tensor<fp32, [2]> x"},
            {constantText("yes", "bool", {}, {1}),
             "tensor<fp32, [2]> y = while_loop(loop_vars = (x))[name = string(\"loop\")]\n"
             "  (tensor<fp32, [2]> a) { } -> (yes)\n"
             "  (tensor<fp32, [2]> b) { tensor<fp32, [2]> c = relu(x = b)[name = string(\"c\")]; } -> "
             "(c);"},
            {"y"}),
        "test.mil"));
    const CompiledFunction f(program, "main", std::filesystem::temp_directory_path(), "test.mil");
    // Declared before the future, like `f`, because the task uses both by reference. Locals are
    // destroyed in reverse order and the destructor of a future from std::async waits for its
    // task, so both outlive the task.
    std::stop_source stop;
    // std::launch::async forces a separate thread. A deferred task would not start until get(),
    // and wait_for would report deferred instead of ready.
    auto result = std::async(std::launch::async, [&] {
        // The outcome becomes a bool: true only for a cancellation. An exception of another type
        // is stored in the future and rethrown by get(), which fails the test with its own
        // message.
        try {
            (void)f.run({tensorOf(DType::fp32, {2}, {1, 2})}, stop.get_token());
        } catch (const system::CancellationError&) {
            return true;
        }
        return false;
    });
    // The request may arrive before the run has started or in the middle of an iteration. Both
    // work, since a stop token stays stopped once requested and is looked at before every block.
    stop.request_stop();
    // ASSERT rather than EXPECT, so that get() is not called on a task that is still running,
    // where it would block without a limit.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

} // namespace
} // namespace platform::ml
