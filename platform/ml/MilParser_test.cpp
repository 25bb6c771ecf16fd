/*
 * Feeds short programs to parseProgram() and compares the resulting tree, or the exact error, with
 * what the text says. The accepted cases cover scalar spellings, literal forms, tuples, weight
 * references and nested blocks. The rejected cases pin down error kind, file name, line and
 * wording, so a change to a message or to line counting in the parser shows up here. Size checks
 * use ASSERT before elements are indexed, because a wrong size would otherwise lead to reads past
 * the end of a vector.
 */
#include "platform/ml/MilParser.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::ml {
namespace {

using testing::valuesOf;

// Returns a reference into op, so the operation must outlive it. at() throws if the operation has
// no val attribute, which fails the test without inserting an empty entry.
const Literal& constVal(const Operation& op) {
    return op.attrs.at("val");
}

TEST(MilParser, ReadsBothScalarSpellingsAlike) {
    // The two texts differ in spelling, version and function attributes but keep their statements
    // on the same lines, so one set of expectations, line numbers included, serves both.
    const std::string shortForm = R"(program(1.3)
[buildInfo = dict<string, string>({{"builder-version", "8.1"}, {"k", "v"}})]
{
    func main<ios18>(tensor<fp16, [1, ?]> x, state<tensor<fp16, [1, 4]>> acc) [flexibility = string("x")] {
            int32 n = const()[name = string("n"), val = int32(-3)];
            fp16 h = const()[name = string("h"), val = fp16(0x1.8p-1)];
            bool b = const()[name = string("b"), val = bool(true)];
            write_state(data = x, input = acc)[name = string("w")];
        } -> (x);
}
)";
    const std::string longForm = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"builder-version", "8.1"}, {"k", "v"}})]
{
    func main<ios18>(tensor<fp16, [1, ?]> x, state<tensor<fp16, [1, 4]>> acc) {
            tensor<int32, []> n = const()[name = tensor<string, []>("n"), val = tensor<int32, []>(-3)];
            tensor<fp16, []> h = const()[name = tensor<string, []>("h"), val = tensor<fp16, []>(0x1.8p-1)];
            tensor<bool, []> b = const()[name = tensor<string, []>("b"), val = tensor<bool, []>(true)];
            write_state(data = x, input = acc)[name = tensor<string, []>("w")];
        } -> (x);
}
)";
    for (const auto& text : {shortForm, longForm}) {
        const Program p = parseProgram(text, "model.mil");
        ASSERT_EQ(p.functions.size(), 1u);
        const Function& f = p.functions[0];
        EXPECT_EQ(f.opset, 18);
        ASSERT_EQ(f.inputs.size(), 2u);
        // The `?` dimension is stored as -1.
        EXPECT_EQ(f.inputs[0].type.dims, (std::vector<std::int64_t>{1, -1}));
        EXPECT_EQ(f.inputs[1].type.kind, ValueType::Kind::state);
        ASSERT_EQ(f.body.ops.size(), 4u);
        EXPECT_EQ(valuesOf(*constVal(f.body.ops[0]).tensor), std::vector<double>{-3});
        EXPECT_EQ(constVal(f.body.ops[0]).tensor->dtype(), DType::int32);
        // 0x1.8p-1 is 1.5 * 2^-1 = 0.75, which fp16 holds exactly.
        EXPECT_EQ(valuesOf(*constVal(f.body.ops[1]).tensor), std::vector<double>{0.75});
        EXPECT_EQ(valuesOf(*constVal(f.body.ops[2]).tensor), std::vector<double>{1});
        // write_state declares no outputs, so the statement starts directly with the operation
        // name.
        EXPECT_TRUE(f.body.ops[3].outputs.empty());
        EXPECT_EQ(f.body.ops[3].line, 8);
        EXPECT_EQ(p.attributes.at("buildInfo").dictKeys.size(), 2u);
        EXPECT_EQ(f.body.outputs, std::vector<std::string>{"x"});
    }
}

TEST(MilParser, ReadsLiteralForms) {
    // Expected values are doubles whatever the element type, and were chosen to convert exactly
    // where that is possible. -0x1.4p+3 is -1.25 * 8 = -10; the uint64 maximum has no exact double
    // and compares as 2^64.
    const struct {
        const char* name;
        std::string literal;
        DType type;
        std::vector<double> values;
    } cases[] = {
        {"hex floats",
         "tensor<fp32, [3]>([0x1p-17, -0x1.4p+3, 0x0p+0])",
         DType::fp32,
         {std::ldexp(1.0, -17), -10, 0}},
        {"decimal floats and exponents",
         "tensor<fp32, [3]>([1.5, -2e3, .25])",
         DType::fp32,
         {1.5, -2000, 0.25}},
        {"infinities", "tensor<fp16, [2]>([inf, -inf])", DType::fp16, {INFINITY, -INFINITY}},
        {"nested lists flatten", "tensor<int32, [2, 2]>([[1, 2], [3, 4]])", DType::int32, {1, 2, 3, 4}},
        {"uint64 scalar", "uint64(18446744073709551615)", DType::uint64, {1.8446744073709552e19}},
        {"empty tensor", "tensor<int32, [0]>([])", DType::int32, {}},
    };
    // The output v is declared as tensor<fp32, [1]> in every case. The parser does not compare
    // that with the type of val, so one wrapper fits all the literals, and only the literal's own
    // type is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = parseProgram(
            "program(1.0) { func main<ios17>() { tensor<fp32, [1]> v = const()[name = string(\"v\"), val = " +
                c.literal + "]; } -> (v); }",
            "model.mil");
        const Literal& val = constVal(p.functions[0].body.ops[0]);
        // The literal must hold a tensor before the next lines dereference it.
        ASSERT_TRUE(val.tensor);
        EXPECT_EQ(val.tensor->dtype(), c.type);
        EXPECT_EQ(valuesOf(*val.tensor), c.values);
    }
}

// The comment line in the text must leave no trace in the tree. The weight path names no real
// file, which is fine because parsing only records the reference.
TEST(MilParser, ReadsTuplesMultipleOutputsCommentsAndBlobArguments) {
    const auto p = parseProgram(R"(program(1.0)
{
  // a comment
  func main<ios18>(tensor<fp32, [4]> x) {
    tensor<fp32, [2]> a, tensor<fp32, [2]> b = split(axis = int32(0), num_splits = int32(2), x = x)[name = string("s")];
    tensor<fp32, [4]> c = concat(axis = int32(0), interleave = bool(false), values = (a, b))[name = string("c")];
    tensor<fp16, [4]> d = constexpr_cast(output_dtype = string("fp16"), source_val = tensor<fp16, [4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64))))[name = string("d")];
  } -> (c, d);
})",
                                "model.mil");
    const auto& ops = p.functions[0].body.ops;
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].outputs.size(), 2u);
    EXPECT_EQ(ops[0].outputs[1].name, "b");
    // The flag is what tells a parenthesised list of values from a single one.
    EXPECT_TRUE(ops[1].args.at("values").isTuple);
    EXPECT_EQ(ops[1].args.at("values").bindings.size(), 2u);
    const auto& blob = ops[2].args.at("source_val").bindings[0].literal;
    // Two things can be absent: the binding may be a name without a literal, and the literal may
    // hold a tensor in place of a blob reference.
    ASSERT_TRUE(blob && blob->blob);
    EXPECT_EQ(blob->blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(blob->blob->offset, 64u);
}

TEST(MilParser, ReadsNestedBlocksWithOrWithoutSemicolonsBetweenThem) {
    // SEP marks the spot after the first block where the loop below puts either nothing or a `;`.
    // The second block always ends in `;`, which closes the whole statement.
    const std::string loop =
        "    int32 n, tensor<fp32, [?]> v = while_loop(loop_vars = (i, x))[name = string(\"w\")]\n"
        "      (int32 i0, tensor<fp32, [?]> v0) {\n"
        "        bool c = less(x = i0, y = i0)[name = string(\"c\")];\n"
        "      } -> (c)SEP\n"
        "      (int32 i1, tensor<fp32, [?]> v1) {\n"
        "      } -> (i1, v1);\n"
        "    tensor<fp32, [?]> y = relu(x = v)[name = string(\"y\")];\n";
    for (const std::string separator : {"", ";"}) {
        SCOPED_TRACE("separator '" + separator + "'");
        std::string body = loop;
        body.replace(body.find("SEP"), 3, separator);
        const auto p = parseProgram("program(1.0)\n{\n  func main<ios17>(int32 i, tensor<fp32, [?]> x) {\n" +
                                        body + "  } -> (y);\n}\n",
                                    "model.mil");
        const auto& ops = p.functions[0].body.ops;
        ASSERT_EQ(ops.size(), 2u);
        // Seeing relu as a second operation shows that the `;` after the last block ended the loop
        // statement, while a `;` before `(` did not.
        EXPECT_EQ(ops[1].type, "relu");
        const Operation& w = ops[0];
        // The statement keeps the line on which it starts, although its blocks run on to later
        // lines.
        EXPECT_EQ(w.line, 4);
        ASSERT_EQ(w.blocks.size(), 2u);
        ASSERT_EQ(w.blocks[0].inputs.size(), 2u);
        EXPECT_EQ(w.blocks[0].inputs[1].name, "v0");
        EXPECT_EQ(w.blocks[0].inputs[1].type.dims, std::vector<std::int64_t>{-1});
        ASSERT_EQ(w.blocks[0].ops.size(), 1u);
        EXPECT_EQ(w.blocks[0].ops[0].line, 6);
        EXPECT_EQ(w.blocks[0].outputs, std::vector<std::string>{"c"});
        // A block without statements is valid and can hand its inputs straight back as outputs.
        EXPECT_TRUE(w.blocks[1].ops.empty());
        EXPECT_EQ(w.blocks[1].outputs, (std::vector<std::string>{"i1", "v1"}));
    }
}

TEST(MilParser, ReportsFileAndLineOfMalformedText) {
    const std::string head = "program(1.0)\n{\n func main<ios17>(tensor<fp32, [2]> x) {\n";
    const std::string tail = "\n } -> (x);\n}\n";
    const struct {
        const char* name;
        std::string text;
        MLModelError::Kind kind;
        std::string description;
    } cases[] = {
        {"missing semicolon", head + "  tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")]" + tail,
         MLModelError::Kind::corrupt, "Tiny.mlmodelc/model.mil line 5: expected ';' but found '}'"},
        {"unterminated string", head + "  tensor<fp32, [2]> y = relu(x = x)[name = string(\"y)];" + tail,
         MLModelError::Kind::corrupt, "Tiny.mlmodelc/model.mil line 4: unterminated string"},
        {"unknown element type", head + "  tensor<fp8, [2]> y = relu(x = x)[name = string(\"y\")];" + tail,
         MLModelError::Kind::corrupt, "Tiny.mlmodelc/model.mil line 4: unknown element type 'fp8'"},
        {"wrong element count",
         head +
             "  tensor<fp32, [3]> y = const()[name = string(\"y\"), val = tensor<fp32, [3]>([1.0, 2.0])];" +
             tail,
         MLModelError::Kind::corrupt,
         "Tiny.mlmodelc/model.mil line 4: literal has 2 elements but its type tensor<fp32, [3]> needs 3"},
        {"empty literal whose other dimensions overflow",
         head +
             "  tensor<fp32, [0, 4611686018427387904, 4611686018427387904]> y = const()[name = "
             "string(\"y\"), "
             "val = tensor<fp32, [0, 4611686018427387904, 4611686018427387904]>([])];" +
             tail,
         MLModelError::Kind::corrupt,
         "Tiny.mlmodelc/model.mil line 4: tensor shape [0, 4611686018427387904, 4611686018427387904] is too "
         "large"},
        {"declared type whose sizes overflow",
         head + "  tensor<fp32, [4611686018427387904, ?, 4]> y = relu(x = x)[name = string(\"y\")];" + tail,
         MLModelError::Kind::corrupt,
         "Tiny.mlmodelc/model.mil line 4: tensor shape [4611686018427387904, ?, 4] is too large"},
        {"fraction in an integer",
         head + "  int32 y = const()[name = string(\"y\"), val = int32(1.5)];" + tail,
         MLModelError::Kind::corrupt, "Tiny.mlmodelc/model.mil line 4: integer type int32 cannot hold '1.5'"},
        {"unknown opset", "program(1.0)\n{\n func main<ios99>() {\n } -> ();\n}\n",
         MLModelError::Kind::unsupported, "Tiny.mlmodelc/model.mil line 3: unsupported opset 'ios99'"},
        {"stray character", head + "  $" + tail, MLModelError::Kind::corrupt,
         "Tiny.mlmodelc/model.mil line 4: unexpected character '$'"},
        {"text after the program", head + tail + "extra", MLModelError::Kind::corrupt,
         "Tiny.mlmodelc/model.mil line 7: unexpected 'extra' after the program"},
        {"no function", "program(1.0) { }", MLModelError::Kind::corrupt,
         "Tiny.mlmodelc/model.mil line 1: the program has no function"},
        {"nesting too deep",
         head + "  tensor<int32, [1]> y = const()[name = string(\"y\"), val = tensor<int32, [1]>(" +
             std::string(200, '[') + tail,
         MLModelError::Kind::corrupt, "Tiny.mlmodelc/model.mil line 4: nesting too deep"},
        {"unterminated nested block",
         head +
             "  tensor<fp32, [2]> y = cond(pred = bool(true))[name = string(\"y\")] {\n  tensor<fp32, [2]> z "
             "= relu(x = x)[name = string(\"z\")];\n",
         MLModelError::Kind::corrupt, "Tiny.mlmodelc/model.mil line 6: unterminated block"},
        {"empty file", "", MLModelError::Kind::corrupt,
         "Tiny.mlmodelc/model.mil line 1: expected 'program' but found end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)parseProgram(c.text, "Tiny.mlmodelc/model.mil");
            // Reached only if parsing succeeds. It records a failure without stopping, so the
            // remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // The whole text is compared, so the file name must appear exactly as it was passed
            // in.
            EXPECT_EQ(e.description(), c.description);
        }
    }
}

} // namespace
} // namespace platform::ml
