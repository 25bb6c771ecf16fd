/*
 * Loads small programs written as text and checks three things: the exact error a bad program
 * gives, the values a good one computes, and whether kernels joined in the plan give the same
 * bytes as separate operations. Most tests build program text, parse it into a shared Program and
 * construct a CompiledFunction, which does the load-time checks, before calling run. The weight
 * file tests go through a model folder on disk and MLModel instead. The later tests build each
 * program twice, once so that operations can join and once with something that keeps them apart,
 * and compare raw output bytes across kernel thread counts. The thread count is global state set
 * just before each run, so those tests hold a guard for their whole body.
 */
#include "platform/ml/Interpreter.hpp"

#include "platform/ml/MilParser.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/OpCase.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>

namespace platform::ml {
namespace {

using testing::programText;
using testing::tensorOf;

// Load here means parsing the text and constructing CompiledFunction; run is not called, so each
// error must come from one of those two steps. The cases separate an operation the interpreter
// does not know, which is unsupported, from content that contradicts itself, which is corrupt.
TEST(Interpreter, ChecksTheWholeProgramAtLoad) {
    // The one input of every case. The shape and type cases are measured against it: relu of this
    // x gives [2], so a result declared [3] is refused.
    const std::string x = "tensor<fp32, [2]> x";
    const struct {
        const char* name;
        // Part of the program text, since an operation can be too new for it: quantize needs ios17
        // and is refused in a function that declares ios16.
        std::string opset;
        std::vector<std::string> statements;
        std::vector<std::string> outputs;
        MLModelError::Kind kind;
        std::string text;
    } cases[] = {
        {"unknown operation",
         "ios17",
         {"tensor<fp32, [2]> y = frobnicate(x = x)[name = string(\"y\")];"},
         {"y"},
         MLModelError::Kind::unsupported,
         "test.mil line 4: operation 'frobnicate' (value 'y'): unsupported operation"},
        {"value used before its definition",
         "ios17",
         {"tensor<fp32, [2]> y = relu(x = z)[name = string(\"y\")];",
          "tensor<fp32, [2]> z = relu(x = x)[name = string(\"z\")];"},
         {"y"},
         MLModelError::Kind::corrupt,
         "test.mil line 4: operation 'relu' (value 'y'): value 'z' is used before its definition"},
        {"value defined twice",
         "ios17",
         {"tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];",
          "tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];"},
         {"y"},
         MLModelError::Kind::corrupt,
         "test.mil line 5: value 'y' is defined twice"},
        {"missing parameter",
         "ios17",
         {"tensor<fp32, [2]> y = add(x = x)[name = string(\"y\")];"},
         {"y"},
         MLModelError::Kind::corrupt,
         "test.mil line 4: operation 'add' (value 'y'): missing parameter 'y'"},
        {"constant parameter bound to a runtime value",
         "ios17",
         {"tensor<fp32, [2]> y = clip(alpha = x, beta = fp32(0x1p+0), x = x)[name = string(\"y\")];"},
         {"y"},
         MLModelError::Kind::corrupt,
         "test.mil line 4: operation 'clip' (value 'y'): parameter 'alpha' must be a constant"},
        {"operation newer than the opset",
         "ios16",
         {"tensor<int8, [2]> y = quantize(input = x, output_dtype = string(\"int8\"), scale = "
          "fp32(0x1p+0))[name = string(\"y\")];"},
         {"y"},
         MLModelError::Kind::corrupt,
         "test.mil line 4: operation 'quantize' (value 'y'): operation needs opset ios17 but function 'main' "
         "is ios16"},
        {"declared shape disagrees with the input",
         "ios17",
         {"tensor<fp32, [3]> y = relu(x = x)[name = string(\"y\")];"},
         {"y"},
         MLModelError::Kind::corrupt,
         "test.mil line 4: operation 'relu' (value 'y'): declared type tensor<fp32, [3]> does not match the "
         "inputs, which give tensor<fp32, [2]>"},
        {"declared type disagrees with broadcasting",
         "ios17",
         {"tensor<bool, [2]> y = add(x = x, y = fp32(0x1p+0))[name = string(\"y\")];"},
         {"y"},
         MLModelError::Kind::corrupt,
         "test.mil line 4: operation 'add' (value 'y'): declared type tensor<bool, [2]> does not match the "
         "inputs, which give tensor<fp32, [2]>"},
        {"undefined output",
         "ios17",
         {},
         {"nothing"},
         MLModelError::Kind::corrupt,
         "test.mil: function 'main' returns undefined value 'nothing'"},
        {"wrong constant type caught while folding",
         "ios17",
         {"tensor<fp32, [3]> c = const()[name = string(\"c\"), val = tensor<fp32, [2]>([0x1p+0, 0x1p+0])];"},
         {"c"},
         MLModelError::Kind::corrupt,
         "test.mil line 4: operation 'const' (value 'c'): produced fp32 [2] but the program declares "
         "tensor<fp32, [3]>"},
    };
    // Parsing sits inside the try as well, so an error from the parser is held to the same kind
    // and text as one from the constructor.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Load-time checks fire before any input is looked at, so no inputs are given.
            const auto program = std::make_shared<Program>(
                parseProgram(programText(c.opset, {x}, c.statements, c.outputs), "test.mil"));
            // The folder only has to be some path: none of the cases reads a weight file.
            const CompiledFunction f(program, "main", std::filesystem::temp_directory_path(), "test.mil");
            // Reached only when nothing was thrown. Without it a program that loads by mistake
            // would pass unnoticed, as the expectations are all in the catch block.
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.description(), c.text);
        }
    }
}

// A state can be reached only through the three state operations, and those accept nothing but a
// state. The first three cases hand a state operation a constant, an ordinary input and an inline
// literal; the last goes the other way and hands a state to add.
TEST(Interpreter, StateOperationsTakeOnlyAStateInputOfTheFunction) {
    const std::string prefix = "test.mil line 5: operation ";
    const testing::ErrorCase cases[] = {
        {"read_state of a constant",
         {testing::constantText("c", "fp16", {1, 4}, {1, 2, 3, 4}),
          "tensor<fp16, [1, 4]> y = read_state(input = c)[name = string(\"y\")];"},
         "y",
         prefix + "'read_state' (value 'y'): parameter 'input' must be a state input of the function, not a "
                  "constant"},
        {"write_state into an ordinary input",
         {"tensor<fp16, [1, 4]> y = relu(x = x)[name = string(\"y\")];",
          "write_state(data = y, input = x)[name = string(\"w\")];"},
         "y",
         prefix + "'write_state': parameter 'input' must be a state input of the function, not an ordinary "
                  "tensor"},
        {"update of an inline value",
         {"tensor<fp16, [1, 4]> y = relu(x = x)[name = string(\"y\")];",
          "tensor<fp16, [1, 4]> u = coreml_update_state(state = tensor<fp16, [1, 4]>([0x0p+0, 0x0p+0, "
          "0x0p+0, "
          "0x0p+0]), value = y)[name = string(\"u\")];"},
         "u",
         prefix +
             "'coreml_update_state' (value 'u'): parameter 'state' must be a state input of the function, "
             "not a constant"},
        {"a state used as an ordinary tensor",
         {"tensor<fp16, [1, 4]> y = relu(x = x)[name = string(\"y\")];",
          "tensor<fp16, [1, 4]> z = add(x = acc, y = y)[name = string(\"z\")];"},
         "z",
         prefix +
             "'add' (value 'z'): parameter 'x' is the state 'acc', which only read_state, write_state and "
             "coreml_update_state take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The state parameter is declared in every case, even where no statement uses it, so
            // the refusal is about the argument given and not about a function without any state.
            const auto program = std::make_shared<Program>(parseProgram(
                programText("ios18", {"tensor<fp16, [1, 4]> x", "state<tensor<fp16, [1, 4]>> acc"},
                            c.statements, {c.output}),
                "test.mil"));
            const CompiledFunction f(program, "main", std::filesystem::temp_directory_path(), "test.mil");
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::corrupt);
            EXPECT_EQ(e.description(), c.text);
        }
    }
}

// A path is judged by where it ends up after its parent steps are resolved. In the hidden climb,
// "weights" goes down one level and the two ".." go up two, which ends one level above the model
// folder although the path starts inside it.
TEST(Interpreter, RefusesWeightPathsThatLeaveTheModelFolder) {
    const struct {
        const char* name;
        std::string path;
        std::string text;
    } cases[] = {
        {"parent folder", "@model_path/../outside.bin",
         "weight path '@model_path/../outside.bin' leaves the model folder"},
        {"absolute path", "/etc/passwd", "weight path '/etc/passwd' is not inside the model"},
        {"hidden climb", "@model_path/weights/../../x.bin",
         "weight path '@model_path/weights/../../x.bin' leaves the model folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and builder for each case, so that no model written by an earlier case is
        // there when the next one loads.
        testing::TemporaryFolder folder;
        testing::ModelBuilder b;
        // The const statement is spelled out by hand because the path is what is being tested; the
        // weight added after it uses the builder's own path and only gives the model a real weight
        // file.
        b.output({.name = "w", .shape = {12}})
            .statement("tensor<fp32, [12]> w = const()[name = string(\"w\"), val = tensor<fp32, "
                       "[12]>(BLOBFILE(path = string(\"" +
                       c.path + "\"), offset = uint64(64)))];");
        (void)b.weight("fp32", {12}, std::vector<double>(12, 1.0));
        try {
            (void)MLModel::load(b.write(folder.path() / "P.mlmodelc"));
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& e) {
            // The kind matters as much as the text: a weight file that is merely missing is
            // reported as io, so corrupt shows that the path itself was refused.
            EXPECT_EQ(e.kind(), MLModelError::Kind::corrupt);
            EXPECT_EQ(e.description(), "P.mlmodelc/model.mil line 5: operation 'const': " + c.text);
        }
    }
}

// Constants a and c name the same record of the first file, while d reads a second file that the
// builder knows nothing about. Adding them all shows that a shared record serves both readers and
// that the two files are not confused, even though both records are read with the same shape and
// type.
TEST(Interpreter, ReadsWeightsFromSeveralFilesAndSharedRecords) {
    testing::TemporaryFolder folder;
    testing::ModelBuilder b;
    b.input({.name = "x", .shape = {12}}).output({.name = "y", .shape = {12}});
    // This is program text, the expression that refers to the stored record, so splicing it into
    // two statements makes both point at one record instead of storing the numbers twice.
    const std::string w = b.weight("fp32", {12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    b.statement("tensor<fp32, [12]> a = const()[name = string(\"a\"), val = " + w + "];")
        .statement("tensor<fp32, [12]> c = const()[name = string(\"c\"), val = " + w + "];")
        .statement(
            "tensor<fp32, [12]> d = const()[name = string(\"d\"), val = tensor<fp32, [12]>(BLOBFILE(path = "
            "string(\"@model_path/weights/1-weight.bin\"), offset = uint64(64)))];")
        .statement("tensor<fp32, [12]> s = add(x = a, y = c)[name = string(\"s\")];")
        .statement("tensor<fp32, [12]> t = add(x = s, y = d)[name = string(\"t\")];")
        .statement("tensor<fp32, [12]> y = add(x = t, y = x)[name = string(\"y\")];");
    // The model has to be written before the second weight file, because an output stream does not
    // create missing folders and the file goes into the model's weights folder. It has to be
    // loaded after that file is in place, because weights are read at load.
    const auto path = b.write(folder.path() / "Two.mlmodelc");
    testing::WeightFileWriter second;
    // Far larger than the first file's 1 to 12, so a sum shows at once which file each constant
    // was read from.
    const std::vector<float> hundreds(12, 100.0f);
    (void)second.addFloat32(hundreds);
    const auto bytes = second.bytes();
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the load below opens it.
    std::ofstream(path / "weights" / "1-weight.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto model = MLModel::load(path);
    MLMultiArray x({12}, MLMultiArrayDataType::float32);
    const auto y = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}}))
                       .featureValue("y")
                       ->multiArrayValue();
    // Element 0 is 1 + 1 from the shared record plus 100 from the second file, 102 with x adding
    // zero; element 11 is 12 + 12 + 100 = 124.
    EXPECT_EQ(y->valueAt(0), 102.0);
    EXPECT_EQ(y->valueAt(11), 124.0);
}

// The missing size can be worked out only from the actual input: six elements in rows of two make
// three rows, so -1 becomes 3 in this run.
TEST(Interpreter, RunTimeShapesFlowThroughUnknownDimensions) {
    // y = x reshaped to [-1, 2]; the declared type leaves the first size open.
    const auto out =
        testing::runProgram(programText("ios17", {"tensor<fp32, [?]> x"},
                                        {"tensor<fp32, [?, 2]> y = reshape(shape = tensor<int32, [2]>([-1, "
                                         "2]), x = x)[name = string(\"y\")];"},
                                        {"y"}),
                            {tensorOf(DType::fp32, {6}, {1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(out.at(0).shape(), (Shape{3, 2}));
}

// One compiled function must serve inputs of different sizes one after another, and several
// threads at once. Anything kept from an earlier run, be it shapes or elements, would show up as a
// wrong size or stale values in one of the four outputs.
TEST(Interpreter, ShapeOperationsFollowEachRunsInput) {
    // Views of x made by reshapes, transposes and slices, some of values read last by the view;
    // a later run may bring other sizes and always brings other elements.
    const auto program = std::make_shared<Program>(parseProgram(
        programText(
            "ios17", {"tensor<fp32, [?, 2]> x"},
            {"tensor<fp32, [?]> flat = reshape(shape = tensor<int32, [1]>([-1]), x = x)[name = "
             "string(\"flat\")];",
             "tensor<fp32, [?, 1, 2]> lifted = expand_dims(axes = tensor<int32, [1]>([1]), x = "
             "x)[name = string(\"lifted\")];",
             "tensor<fp32, [2, 1, ?]> turned = transpose(perm = tensor<int32, [3]>([2, 1, 0]), x = "
             "lifted)[name = string(\"turned\")];",
             "tensor<fp32, [?, 2]> again = reshape(shape = tensor<int32, [2]>([-1, 2]), x = x)[name = "
             "string(\"again\")];",
             "tensor<fp32, [1, 2]> row = slice_by_index(begin = tensor<int32, [2]>([1, 0]), end = "
             "tensor<int32, [2]>([2, 2]), x = again)[name = string(\"row\")];",
             "tensor<fp32, [?, 1, 2]> heads = transpose(perm = tensor<int32, [3]>([0, 1, 2]), x = "
             "lifted)[name = string(\"heads\")];"},
            {"flat", "turned", "row", "heads"}),
        "test.mil"));
    // The model folder can be empty because every constant here is written inline and no weight
    // file is looked up.
    const CompiledFunction f(program, "main", {}, "test.mil");
    // Only `turned` needs its own expected list; the other three outputs follow directly from
    // `shape` and `x`.
    struct Run {
        const char* name;
        Shape shape;
        std::vector<double> x;
        std::vector<double> turned;
    };
    // The order is deliberate: the same shape with new elements, then another shape, then back to
    // the first. `turned` lists x column by column, so the three rows (1, 2), (3, 4), (5, 6) give
    // 1, 3, 5, 2, 4, 6. Every shape needs at least two rows, because `row` is the slice that holds
    // the second one.
    const Run runs[] = {
        {"first", {2, 2}, {1, 2, 3, 4}, {1, 3, 2, 4}},
        {"same shape, other elements", {2, 2}, {5, 6, 7, 8}, {5, 7, 6, 8}},
        {"more rows", {3, 2}, {1, 2, 3, 4, 5, 6}, {1, 3, 5, 2, 4, 6}},
        {"the first shape again", {2, 2}, {9, 8, 7, 6}, {9, 7, 8, 6}},
    };
    // The count is tested first and && stops there, so a short result is reported as a mismatch
    // and not indexed past its end. The outputs come in the order flat, turned, row, heads.
    // `heads` uses the permutation that changes nothing, so its elements must equal x, and `row`
    // must be elements 2 and 3 of x.
    const auto matches = [](const std::vector<Tensor>& out, const Run& r) {
        return out.size() == 4 && out[0].shape() == Shape{r.shape[0] * 2} &&
               testing::valuesOf(out[0]) == r.x && out[1].shape() == Shape{2, 1, r.shape[0]} &&
               testing::valuesOf(out[1]) == r.turned && out[2].shape() == Shape{1, 2} &&
               testing::valuesOf(out[2]) == std::vector<double>{r.x[2], r.x[3]} &&
               out[3].shape() == Shape{r.shape[0], 1, 2} && testing::valuesOf(out[3]) == r.x;
    };
    // All four runs use the same `f`, which is what lets a later run meet whatever an earlier one
    // left behind. The default stop token can never request a stop.
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(matches(f.run({tensorOf(DType::fp32, r.shape, r.x)}, {}), r));
    }
    // Several callers at once, on a function that has not run yet: the first runs race to record.
    const CompiledFunction fresh(program, "main", {}, "test.mil");
    // Declared after `fresh` and `runs`, which the tasks hold by reference. A future from
    // std::async waits for its task when destroyed, so the tasks end before those objects go, even
    // if the test is left early.
    std::vector<std::future<bool>> callers;
    for (std::size_t t = 0; t < 4; ++t)
        callers.push_back(std::async(std::launch::async, [&, t] {
            // Each caller gathers its own verdict and returns it, so the threads share no result
            // variable and the expectations are made on the test's thread.
            bool ok = true;
            for (std::size_t k = 0; k < 8; ++k) {
                // Each caller starts at a different entry, so the first runs race with different
                // shapes: caller 0 begins with two rows while caller 2 begins with three. Eight
                // steps take each caller through the four entries twice.
                const Run& r = runs[(t + k) % std::size(runs)];
                // The match stands to the left of &&, so the run still happens after an earlier
                // failure and the remaining shapes stay under load.
                ok = matches(fresh.run({tensorOf(DType::fp32, r.shape, r.x)}, {}), r) && ok;
            }
            return ok;
        }));
    // get waits for the caller and rethrows any exception it ended with, so an error in a thread
    // fails the test as well.
    for (auto& c : callers) EXPECT_TRUE(c.get());
}

// x must survive its reads by s, p and l2 because it is also returned. With x = [1, 2], s is [2,
// 4] and p is [2, 8]. The weight rows (1, 2) and (3, 4) then give l1 = [1*2 + 2*8, 3*2 + 4*8] =
// [18, 38] and l2 = [1 + 4, 3 + 8] = [5, 11]. If x or the weight were released or overwritten too
// early, one of these would change.
TEST(Interpreter, ValuesLiveUntilTheirLastUseAndSharedWeightsServeEveryReader) {
    // An unused value, an input read by several later statements and returned, and one fp16
    // weight read by two products.
    testing::expectOpCase(
        {"last uses",
         {"tensor<fp32, [2]> x"},
         {testing::constantText("w", "fp16", {2, 2}, {1, 2, 3, 4}),
          "tensor<fp32, [2]> unused = relu(x = x)[name = string(\"unused\")];",
          "tensor<fp32, [2]> s = add(x = x, y = x)[name = string(\"s\")];",
          "tensor<fp32, [2]> p = mul(x = s, y = x)[name = string(\"p\")];",
          "tensor<fp32, [2]> l1 = linear(weight = w, x = p)[name = string(\"l1\")];",
          "tensor<fp32, [2]> l2 = linear(weight = w, x = x)[name = string(\"l2\")];"},
         {tensorOf(DType::fp32, {2}, {1, 2})},
         {"l1", "l2", "x"},
         {{DType::fp32, {2}, {18, 38}}, {DType::fp32, {2}, {5, 11}}, {DType::fp32, {2}, {1, 2}}}});
}

} // namespace
} // namespace platform::ml

namespace platform::ml {
namespace {

// The kind tells the caller whom to blame. A reshape that fails on the program's own constants
// means a corrupt model, while one that fails on the caller's input is a generic error, since the
// model itself may be sound.
TEST(Interpreter, FailuresAtPredictionAreNotReportedAsADamagedModel) {
    // The same bad reshape fails at load when its input is a constant, at prediction otherwise.
    const std::string reshape =
        "tensor<fp32, [4]> y = reshape(shape = tensor<int32, [1]>([4]), x = v)[name = string(\"y\")];";
    // The runtime case declares its input as [?], so the load cannot know that three elements will
    // arrive and the mismatch with [4] appears only in the run.
    const struct {
        const char* name;
        std::vector<std::string> params;
        std::vector<std::string> statements;
        std::vector<Tensor> inputs;
        MLModelError::Kind kind;
    } cases[] = {
        {"at load",
         {},
         {testing::constantText("v", "fp32", {3}, {1, 2, 3}), reshape},
         {},
         MLModelError::Kind::corrupt},
        {"at prediction",
         {"tensor<fp32, [?]> v"},
         {reshape},
         {tensorOf(DType::fp32, {3}, {1, 2, 3})},
         MLModelError::Kind::generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)testing::runProgram(programText("ios17", c.params, c.statements, {"y"}), c.inputs);
            ADD_FAILURE() << "no error";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // Only this part of the message is searched for, because the text before it may
            // differ: the reshape is the second statement in one program and the first in the
            // other.
            EXPECT_EQ(e.description().find("operation 'reshape' (value 'y'): cannot reshape [3] to [4]") !=
                          std::string::npos,
                      true)
                << e.description();
        }
    }
}

// Irregular multiples of 1 / divisor, (i * 7 + seed * 13) mod 29 - 14 of them.
std::vector<double> irregular(std::int64_t count, int seed, double divisor) {
    // The index is cast to a signed type before the arithmetic because subtracting 14 in an
    // unsigned type would wrap around. The numerators run from -14 to 14 for a seed that is not
    // negative: seed 1 starts -1, 6, 13, -9, where the fourth is 34 mod 29 = 5, less 14. As 7 and
    // 29 share no factor, a list repeats only after 29 entries.
    std::vector<double> v(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<double>((static_cast<std::int64_t>(i) * 7 + seed * 13) % 29 - 14) / divisor;
    return v;
}

// Values as a program's literal states them exactly.
std::string hexText(const std::vector<double>& values) {
    // An empty list gives an empty string, and the separator goes before every value but the
    // first, so the result fits directly between the brackets of a literal.
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The longest finite double in this form has 24 characters, such as
        // -0x1.fffffffffffffp-1022, so 32 leaves room for the terminator. Without a precision, %a
        // writes as many digits as the exact value needs, which decimal text of a fixed length
        // would not do.
        char c[32];
        std::snprintf(c, sizeof c, "%a", values[i]);
        text += (i ? ", " : "") + std::string(c);
    }
    return text;
}

// Adjacent linears of one input run as one call; each result must be the bytes its own linear
// gives, on one kernel thread and on several. An operation between them keeps them apart.
TEST(Interpreter, AdjacentLinearsOfOneInputGiveTheBytesOfSeparateOnes) {
    // Declared first and so destroyed last, after every change the body makes to the kernel thread
    // count.
    const testing::ThreadCountGuard guard;
    testing::forEachProductKernel([&] {
        // Most multiples of 1/37 have no exact binary form, so the products round, and a kernel
        // that adds in another order is likely to give other bytes. All programs of a case read
        // the same literals, so the constants themselves are rounded alike.
        const auto hexValues = [](std::int64_t count, int seed) {
            return hexText(irregular(count, seed, 37));
        };
        struct Case {
            const char* name;
            DType type;
            std::int64_t rows;
        };
        for (const Case c : {Case{"one fp16 row", DType::fp16, 1}, Case{"fp16 rows", DType::fp16, 3},
                             Case{"one fp32 row", DType::fp32, 1}}) {
            SCOPED_TRACE(c.name);
            const std::string t = c.type == DType::fp16 ? "fp16" : "fp32";
            constexpr std::int64_t kIn = 40;
            // Three different widths, so a result handed to the wrong output already fails on its
            // shape. Together they also make the group split its work unevenly.
            const std::int64_t outs[] = {24, 8, 33};
            std::vector<std::string> constants;
            for (int i = 0; i < 3; ++i) {
                const std::string shape = "[" + std::to_string(outs[i]) + ", " + std::to_string(kIn) + "]";
                constants.push_back("tensor<" + t + ", " + shape + "> w" + std::to_string(i) +
                                    " = const()[name = string(\"w" + std::to_string(i) +
                                    "\"), val = tensor<" + t + ", " + shape + ">([" +
                                    hexValues(outs[i] * kIn, i) + "])];");
            }
            constants.push_back("tensor<" + t + ", [33]> b2 = const()[name = string(\"b2\"), val = tensor<" +
                                t + ", [33]>([" + hexValues(33, 5) + "])];");
            // `bias` is either empty or a complete argument with its trailing comma, because it is
            // pasted in front of the weight argument. Only the third linear gets one, so a group
            // has to cope with members with and without a bias.
            const auto linear = [&](int i, const char* bias) {
                return "tensor<" + t + ", [" + std::to_string(c.rows) + ", " + std::to_string(outs[i]) +
                       "]> y" + std::to_string(i) + " = linear(" + bias + "weight = w" + std::to_string(i) +
                       ", x = x)[name = string(\"y" + std::to_string(i) + "\")];";
            };
            const std::string param = "tensor<" + t + ", [" + std::to_string(c.rows) + ", 40]> x";
            // Both signs occur: the values go from -0.6 to 10/8 - 0.6 = 0.65 and repeat after 11,
            // which does not divide the row length of 40, so the rows differ.
            std::vector<double> xs(static_cast<std::size_t>(c.rows * kIn));
            for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i % 11) / 8.0 - 0.6;
            // Filled in the order joined on one thread, joined on four, separate on one, separate
            // on four. Entry 0 is the reference that the other three are compared with.
            std::vector<std::vector<Tensor>> results;
            for (const bool apart : {false, true}) {
                std::vector<std::string> statements = constants;
                for (int i = 0; i < 3; ++i) {
                    statements.push_back(linear(i, i == 2 ? "bias = b2, " : ""));
                    // The identity reads x and nobody reads its result; standing between two
                    // linears is enough to break their adjacency without changing what they
                    // compute.
                    if (apart && i < 2)
                        statements.push_back("tensor<" + t + ", [" + std::to_string(c.rows) + ", 40]> u" +
                                             std::to_string(i) + " = identity(x = x)[name = string(\"u" +
                                             std::to_string(i) + "\")];");
                }
                auto program = std::make_shared<Program>(
                    parseProgram(programText("ios17", {param}, statements, {"y0", "y1", "y2"}), "test.mil"));
                const CompiledFunction function(program, "main", std::filesystem::temp_directory_path(),
                                                "test.mil");
                const auto plan = function.plannedOperations();
                // Checked before comparing bytes, since the comparison proves nothing unless one
                // program really used the group and the other did not.
                EXPECT_EQ(std::count(plan.begin(), plan.end(), "linear_group"), apart ? 0 : 1);
                // The same compiled function runs with both counts, so a plan must not depend on
                // the count that was set when it was built.
                for (const int threads : {1, 4}) {
                    setKernelThreadCount(threads);
                    results.push_back(function.run({tensorOf(c.type, {c.rows, kIn}, xs)}, {}));
                }
            }
            for (std::size_t r = 1; r < results.size(); ++r)
                for (std::size_t o = 0; o < 3; ++o) {
                    // The shapes must agree before memcmp reads both buffers with the size of the
                    // first. A failed ASSERT leaves only the enclosing lambda, which is why that
                    // lambda has to return void.
                    ASSERT_EQ(results[r][o].shape(), results[0][o].shape());
                    // Bytes are compared instead of values, so even a different sign of zero or a
                    // last-bit rounding difference counts as a failure.
                    EXPECT_EQ(0, std::memcmp(results[r][o].bytes(), results[0][o].bytes(),
                                             static_cast<std::size_t>(results[0][o].byteSize())))
                        << "run " << r << ", output " << o;
                }
        }
    });
}

// A linear whose result only an add or an exact GELU reads does that in its tiles; the result
// must be the bytes of the two operations, on one kernel thread and on several. Shapes the joined
// kernel does not take, and other GELUs, stay apart.
TEST(Interpreter, ALinearAndTheAddOrGeluAfterItGiveTheBytesOfSeparateOnes) {
    // Has to outlive the loops below, which leave the thread count at 4 after each program.
    const testing::ThreadCountGuard guard;
    testing::forEachProductKernel([&] {
        struct Case {
            const char* name;
            const char* type;
            // r is an input of every program, so the two gelu statements simply leave it unread.
            // `addendRows` differs from `rows` in the broadcast case, where the single row of r is
            // added to each of the three rows of the linear.
            std::int64_t rows, addendRows;
            const char* then;   // a statement reading `l` (the linear) and `r`, making `y`
            const char* joined; // the operation the plan should hold, "" for none
        };
        // add is tried with the linear on either side, because its operands can be swapped and the
        // joined kernel must find the linear in both places. A gelu without a mode is the exact
        // one, so omitting the mode and naming EXACT must both join.
        const Case cases[] = {
            {"add after, one fp16 row", "fp16", 1, 1, "y = add(x = l, y = r)", "linear_add"},
            {"add before, one fp16 row", "fp16", 1, 1, "y = add(x = r, y = l)", "linear_add"},
            {"add, fp16 rows", "fp16", 3, 3, "y = add(x = l, y = r)", "linear_add"},
            {"add, fp32 rows", "fp32", 3, 3, "y = add(x = r, y = l)", "linear_add"},
            {"add of a broadcast row stays apart", "fp16", 3, 1, "y = add(x = l, y = r)", ""},
            {"exact gelu, one fp16 row", "fp16", 1, 1, "y = gelu(x = l)", "linear_gelu"},
            {"exact gelu named, fp32 rows", "fp32", 3, 1, "y = gelu(mode = string(\"EXACT\"), x = l)",
             "linear_gelu"},
            {"tanh gelu stays apart", "fp16", 1, 1, "y = gelu(mode = string(\"TANH_APPROXIMATION\"), x = l)",
             ""},
        };
        constexpr std::int64_t kIn = 40, kOut = 56;
        // The divisor 9 spreads the values over about -1.56 to 1.56, and most of them have no
        // exact binary form, so rounding takes place in the products and in the sums.
        const auto values = [](std::int64_t count, int seed) { return irregular(count, seed, 9); };
        const auto hex = hexText;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string t = c.type;
            const auto dims = [&](std::int64_t rows, std::int64_t cols) {
                return "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
            };
            const DType type = t == "fp16" ? DType::fp16 : DType::fp32;
            const std::vector<std::string> params{"tensor<" + t + ", " + dims(c.rows, kIn) + "> x",
                                                  "tensor<" + t + ", " + dims(c.addendRows, kOut) + "> r"};
            const std::vector<Tensor> inputs{
                tensorOf(type, {c.rows, kIn}, values(c.rows * kIn, 1)),
                tensorOf(type, {c.addendRows, kOut}, values(c.addendRows * kOut, 2))};
            std::vector<std::vector<Tensor>> results;
            for (const bool apart : {false, true}) {
                std::string then = c.then;
                std::vector<std::string> statements{
                    "tensor<" + t + ", " + dims(kOut, kIn) +
                        "> w = const()[name = string(\"w\"), val = tensor<" + t + ", " + dims(kOut, kIn) +
                        ">([" + hex(values(kOut * kIn, 3)) + "])];",
                    "tensor<" + t + ", [" + std::to_string(kOut) +
                        "]> b = const()[name = string(\"b\"), val = tensor<" + t + ", [" +
                        std::to_string(kOut) + "]>([" + hex(values(kOut, 4)) + "])];",
                    "tensor<" + t + ", " + dims(c.rows, kOut) +
                        "> l = linear(bias = b, weight = w, x = x)[name = string(\"l\")];"};
                if (apart) {
                    // An operation between them keeps them apart.
                    statements.push_back("tensor<" + t + ", " + dims(c.rows, kOut) +
                                         "> m = identity(x = l)[name = string(\"m\")];");
                    // Makes the statement read m, the identity's result, in place of l. Both
                    // patterns are three characters long, so the replacement leaves later
                    // positions unchanged: "y = add(x = r, y = l)" becomes "y = add(x = r, y =
                    // m)".
                    for (auto at = then.find("= l"); at != std::string::npos; at = then.find("= l", at + 1))
                        then.replace(at, 3, "= m");
                }
                const auto eq = then.find(" = ");
                statements.push_back("tensor<" + t + ", " + dims(c.rows, kOut) + "> " + then.substr(0, eq) +
                                     then.substr(eq) + "[name = string(\"y\")];");
                auto program = std::make_shared<Program>(
                    parseProgram(programText("ios17", params, statements, {"y"}), "test.mil"));
                const CompiledFunction function(program, "main", std::filesystem::temp_directory_path(),
                                                "test.mil");
                const auto plan = function.plannedOperations();
                const bool joined = std::find(plan.begin(), plan.end(), std::string(c.joined)) != plan.end();
                EXPECT_EQ(joined, !apart && *c.joined) << "apart " << apart;
                // The results are stored as joined on 1 and 4 threads, then split on 1 and 4, so
                // index 0 below is the joined kernel on a single thread.
                for (const int threads : {1, 4}) {
                    setKernelThreadCount(threads);
                    results.push_back(function.run(inputs, {}));
                }
            }
            for (std::size_t r = 1; r < results.size(); ++r) {
                // A shape mismatch ends this pass of the lambda at once, because the byte
                // comparison after it takes its length from the reference.
                ASSERT_EQ(results[r][0].shape(), results[0][0].shape());
                EXPECT_EQ(0, std::memcmp(results[r][0].bytes(), results[0][0].bytes(),
                                         static_cast<std::size_t>(results[0][0].byteSize())))
                    << "run " << r;
            }
        }
    });
}

// A layer normalisation of one row that only a linear reads is left to the linear, which makes
// the row on each kernel thread for fp16, or normalises first otherwise. Every result must be the
// bytes of the separate operations (the norm kept apart by returning it too), on one thread, on
// three and on eight; rows of more than one, and types the product does not take, stay apart.
TEST(Interpreter, ALayerNormOnlyALinearReadsGivesTheBytesOfSeparateOnes) {
    // Held for the whole body, since the loops below change the kernel thread count to 1, 3 and 8
    // for every program.
    const testing::ThreadCountGuard guard;
    testing::forEachProductKernel([&] {
        struct Case {
            const char* name;
            const char* type;
            std::int64_t rows;
            // Selects which statements follow the norm. Each reader takes its input from n alone,
            // so n has no other use unless the test also returns it.
            const char* reader;          // "linear", "group", "add" or "gelu"
            const char* joined;          // the linear operation the plan holds
            // Left null, gamma has the type of x. The int32 case makes gamma's type differ from
            // that of the row it scales.
            const char* gamma = nullptr; // gamma's type, when not x's
        };
        const Case cases[] = {
            {"a linear, one fp16 row", "fp16", 1, "linear", "linear"},
            {"a group of three linears, one fp16 row", "fp16", 1, "group", "linear_group"},
            {"a linear and its add, one fp16 row", "fp16", 1, "add", "linear_add"},
            {"a linear and its gelu, one fp16 row", "fp16", 1, "gelu", "linear_gelu"},
            {"a group, fp16 rows: the norm stays apart", "fp16", 3, "group", "linear_group"},
            {"a linear, one fp32 row", "fp32", 1, "linear", "linear"},
            {"a linear, one fp32 row, an integer gamma", "fp32", 1, "linear", "linear", "int32"},
            {"a linear, one fp64 row: the norm stays apart", "fp64", 1, "linear", "linear"},
        };
        constexpr std::int64_t kIn = 72, kOut = 40;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string t = c.type, reader = c.reader;
            const DType type = t == "fp16" ? DType::fp16 : t == "fp32" ? DType::fp32 : DType::fp64;
            // The expected rule in one place: the norm disappears into the linear for a single row
            // of fp16 or fp32, and stays an operation of its own for several rows or for fp64.
            const bool joins = c.rows == 1 && type != DType::fp64;
            const auto tensor = [&](std::int64_t rows, std::int64_t cols) {
                return "tensor<" + t + ", [" + std::to_string(rows) + ", " + std::to_string(cols) + "]>";
            };
            // Zero rows asks for a vector of `cols` elements, as gamma, beta and the bias need;
            // otherwise the constant is a matrix. `of` replaces the element type for vectors only
            // and is ignored for a matrix.
            const auto constant = [&](const std::string& name, std::int64_t rows, std::int64_t cols, int seed,
                                      double divisor, const std::string& of = "") {
                const std::string shape =
                    rows ? tensor(rows, cols)
                         : "tensor<" + (of.empty() ? t : of) + ", [" + std::to_string(cols) + "]>";
                return shape + " " + name + " = const()[name = string(\"" + name + "\"), val = " + shape +
                       "([" + hexText(irregular(rows ? rows * cols : cols, seed, divisor)) + "])];";
            };
            std::vector<std::string> outputs;
            const std::vector<std::string> params{tensor(c.rows, kIn) + " x", tensor(c.rows, kOut) + " r"};
            // Rows of small spread around an offset: the normalisation's rounding shows.
            auto xs = irregular(c.rows * kIn, 1, 64);
            // Moves the values from within 14/64 of zero to between 2.78125 and 3.21875, so the
            // mean is large compared with the spread that is left once it is subtracted.
            for (auto& v : xs) v += 3;
            const std::vector<Tensor> inputs{tensorOf(type, {c.rows, kIn}, xs),
                                             tensorOf(type, {c.rows, kOut}, irregular(c.rows * kOut, 2, 8))};
            std::vector<std::vector<Tensor>> results;
            for (const bool apart : {false, true}) {
                // An int32 gamma uses the divisor 1 so that its values are whole numbers from -14
                // to 14, which the type holds exactly; with 16 most of them would be fractions.
                std::vector<std::string> statements{
                    c.gamma ? constant("g", 0, kIn, 3, 1, c.gamma) : constant("g", 0, kIn, 3, 16),
                    constant("b", 0, kIn, 4, 32),
                    constant("w0", kOut, kIn, 5, 32),
                    constant("w1", kOut, kIn, 6, 32),
                    constant("w2", kOut, kIn, 7, 32),
                    constant("c0", 0, kOut, 8, 16),
                    tensor(c.rows, kIn) +
                        " n = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, epsilon = " + t +
                        "(0x1.4f8b588e368f1p-17), gamma = g, x = x)[name = string(\"n\")];"};
                // Always reads n, the normalised row, and never x; the norm can be left to the
                // linears only if nothing else needs its result.
                const auto linear = [&](const std::string& out, int w, bool bias) {
                    return tensor(c.rows, kOut) + " " + out + " = linear(" + (bias ? "bias = c0, " : "") +
                           "weight = w" + std::to_string(w) + ", x = n)[name = string(\"" + out + "\")];";
                };
                outputs.clear();
                if (reader == "group") {
                    // Only the first member of the group has a bias, so members with and without
                    // one share the same normalised row.
                    for (int i = 0; i < 3; ++i)
                        statements.push_back(linear("y" + std::to_string(i), i, i == 0));
                    outputs = {"y0", "y1", "y2"};
                } else if (reader == "linear") {
                    statements.push_back(linear("y", 0, true));
                    outputs = {"y"};
                } else {
                    // Two statements in a row: the linear makes l, and the add or gelu is its only
                    // reader, so the norm, the linear and what follows can all end up in one
                    // kernel.
                    statements.push_back(linear("l", 0, true));
                    statements.push_back(tensor(c.rows, kOut) +
                                         (reader == "add" ? " y = add(x = l, y = r)" : " y = gelu(x = l)") +
                                         "[name = string(\"y\")];");
                    outputs = {"y"};
                }
                // Returning n gives it a second use, which keeps the norm a separate operation. It
                // is appended last, so the other outputs keep the positions they have in the
                // joined program.
                if (apart) outputs.emplace_back("n");
                auto program = std::make_shared<Program>(
                    parseProgram(programText("ios17", params, statements, outputs), "test.mil"));
                const CompiledFunction function(program, "main", std::filesystem::temp_directory_path(),
                                                "test.mil");
                const auto plan = function.plannedOperations();
                // The norm must be in the plan when it was returned or when this case cannot join,
                // and must be missing otherwise. A joined norm does not appear under another name
                // either: the plan simply holds the linear operation.
                EXPECT_EQ(std::find(plan.begin(), plan.end(), "layer_norm") != plan.end(), apart || !joins);
                // Holds for both programs: returning n separates the norm alone, while the linear
                // still joins its neighbours, its add or its gelu as before.
                EXPECT_NE(std::find(plan.begin(), plan.end(), std::string(c.joined)), plan.end());
                // Three runs per program, so entries 0 to 2 come from the joined form and 3 to 5
                // from the one that returns n. Three threads do not divide the 40 outputs evenly.
                for (const int threads : {1, 3, 8}) {
                    setKernelThreadCount(threads);
                    results.push_back(function.run(inputs, {}));
                }
            }
            // From entry 3 on, the results carry n as an additional last output that entry 0
            // lacks, so one is taken off their count: a group then has four outputs, of which the
            // first three are compared.
            for (std::size_t r = 1; r < results.size(); ++r)
                for (std::size_t o = 0; o + (r >= 3 ? 1 : 0) < results[r].size() && o < results[0].size();
                     ++o) {
                    // Checked first because the comparison below reads as many bytes from both
                    // buffers as the reference holds.
                    ASSERT_EQ(results[r][o].shape(), results[0][o].shape());
                    EXPECT_EQ(0, std::memcmp(results[r][o].bytes(), results[0][o].bytes(),
                                             static_cast<std::size_t>(results[0][o].byteSize())))
                        << "run " << r << ", output " << o;
                }
        }
    });
}

} // namespace
} // namespace platform::ml
