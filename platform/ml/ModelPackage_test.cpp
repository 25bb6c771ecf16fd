/*
 * Checks that a model loads alike from its compiled folder and from its package, and that damaged
 * packages are refused with a clear error. Builder functions fill one ModelBuilder, which writes
 * both forms; the compare overloads then walk the two programs down from functions to blocks,
 * operations and literals, and predictions from both are matched value by value. A second group
 * skips the disk: ProtoWriter assembles specification bytes field by field for parseModelSpec. The
 * last group breaks a valid package or its weight path and checks the kind and wording of the
 * MLModelError. Tests that use the disk work in a TemporaryFolder of their own.
 */
#include "platform/ml/ModelPackage.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/MilParser.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/PackageWriter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace platform::ml {
namespace {

using testing::FeatureSpec;
using testing::ModelBuilder;
using testing::ProtoWriter;
using testing::TemporaryFolder;

// ---- comparing programs: the first difference as text, or "" when the same

std::string differ(const std::string& where, const std::string& a, const std::string& b) {
    // The empty result for an equal pair is what lets callers chain checks as "if (auto d = ...;
    // !d.empty()) return d;", so the innermost message travels up unchanged.
    return a == b ? std::string() : where + ": '" + a + "' vs '" + b + "'";
}

// Recurses through element and member types. The child counts are compared before the loop, so
// b.children[i] stays in range. The same location text is passed down, so a mismatch deep inside
// is reported with the inner types and not the whole outer type.
std::string compare(const ValueType& a, const ValueType& b, const std::string& where) {
    if (a.kind != b.kind || a.dtype != b.dtype || a.dims != b.dims || a.unknownRank != b.unknownRank ||
        a.children.size() != b.children.size())
        return where + ": types " + typeText(a) + " vs " + typeText(b);
    for (std::size_t i = 0; i < a.children.size(); ++i)
        if (auto d = compare(a.children[i], b.children[i], where); !d.empty()) return d;
    return {};
}

// A literal may hold a weight reference, a tensor, dictionary entries or tuple members. The type
// goes first, then which of the parts are present, then their contents; dictionary values and
// tuple members are literals themselves and come back here.
std::string compare(const Literal& a, const Literal& b, const std::string& where) {
    if (auto d = compare(a.type, b.type, where); !d.empty()) return d;
    // Both sides must agree on which optional is set before any is dereferenced: the checks below
    // test a.blob and a.tensor and then read b's counterpart without testing it.
    if (a.blob.has_value() != b.blob.has_value() || a.tensor.has_value() != b.tensor.has_value())
        return where + ": one value is a weight reference, the other not";
    // A weight reference is equal when its path and offset are equal; the bytes it points to are
    // not read here. Wrong weight contents would show in the predictions of the round trip test
    // instead.
    if (a.blob && (a.blob->path != b.blob->path || a.blob->offset != b.blob->offset))
        return where + ": weight references differ";
    if (a.tensor) {
        const Tensor& x = *a.tensor;
        const Tensor& y = *b.tensor;
        // The order matters: byte sizes are compared before memcmp so that it cannot read past the
        // shorter buffer, and the test for more than zero bytes keeps the pointers of an empty
        // tensor out of memcmp. The comparison is bitwise, so 0.0 and -0.0 count as different.
        // Strings are compared through stringValues().
        if (x.dtype() != y.dtype() || x.shape() != y.shape() || x.stringValues() != y.stringValues() ||
            x.byteSize() != y.byteSize() ||
            (x.byteSize() > 0 &&
             std::memcmp(x.bytes(), y.bytes(), static_cast<std::size_t>(x.byteSize())) != 0))
            return where + ": tensor values differ";
    }
    if (a.dictKeys.size() != b.dictKeys.size() || a.tuple.size() != b.tuple.size())
        return where + ": member counts differ";
    // Entries are matched by position, so the same pairs in another order count as a difference.
    // dictValues is walked with the index of dictKeys and relies on the two lists running in
    // parallel.
    for (std::size_t i = 0; i < a.dictKeys.size(); ++i) {
        if (auto d = compare(a.dictKeys[i], b.dictKeys[i], where + " key"); !d.empty()) return d;
        if (auto d = compare(a.dictValues[i], b.dictValues[i], where + " value"); !d.empty()) return d;
    }
    for (std::size_t i = 0; i < a.tuple.size(); ++i)
        if (auto d = compare(a.tuple[i], b.tuple[i], where + " member"); !d.empty()) return d;
    return {};
}

std::string compare(const std::vector<NamedType>& a, const std::vector<NamedType>& b,
                    const std::string& where) {
    // Names are matched by position too: the same inputs or outputs in another order are a
    // difference.
    if (a.size() != b.size()) return where + ": counts differ";
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto d = differ(where, a[i].name, b[i].name); !d.empty()) return d;
        if (auto d = compare(a[i].type, b[i].type, where + " '" + a[i].name + "'"); !d.empty()) return d;
    }
    return {};
}

// Walks two maps in step. This needs maps that iterate in the same key order; given that, the
// equal sizes checked first keep y from running past its end, and the first unequal key shows up
// as a pair. With keys {a, c} and {a, b} the second step reports 'c' vs 'b'. The callback gets
// both values and the extended location and returns an empty string when they match.
template <class Map, class F>
std::string compareMaps(const Map& a, const Map& b, const std::string& where, F&& each) {
    if (a.size() != b.size()) return where + ": different keys";
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (auto d = differ(where, x->first, y->first); !d.empty()) return d;
        if (auto d = each(x->second, y->second, where + " '" + x->first + "'"); !d.empty()) return d;
    }
    return {};
}

// Compares inputs, output names and operations in order, and calls itself for the blocks nested in
// an operation, as in loops and conds. An operation's line number is left out, so the two forms
// may number their operations differently.
std::string compare(const Block& a, const Block& b, const std::string& where) {
    if (auto d = compare(a.inputs, b.inputs, where + " inputs"); !d.empty()) return d;
    if (a.outputs != b.outputs) return where + ": outputs differ";
    if (a.ops.size() != b.ops.size()) return where + ": operation counts differ";
    for (std::size_t i = 0; i < a.ops.size(); ++i) {
        const Operation& x = a.ops[i];
        const Operation& y = b.ops[i];
        // Operations are counted from one in messages: i = 2 with a relu gives "operation 3
        // (relu)" after the block's own location. The type is taken from the first program, before
        // the types are known to match.
        const std::string at = where + " operation " + std::to_string(i + 1) + " (" + x.type + ")";
        if (auto d = differ(at, x.type, y.type); !d.empty()) return d;
        const auto args = compareMaps(x.args, y.args, at + " argument",
                                      [](const Argument& p, const Argument& q, const std::string& w) {
                                          if (p.bindings.size() != q.bindings.size()) return w + ": arity";
                                          for (std::size_t k = 0; k < p.bindings.size(); ++k) {
                                              const auto& s = p.bindings[k];
                                              const auto& t = q.bindings[k];
                                              // The negations turn the literals into plain
                                              // presence flags. Once names and flags agree,
                                              // t.literal can be dereferenced whenever s.literal
                                              // is set.
                                              if (s.name != t.name || !s.literal != !t.literal)
                                                  return w + ": bindings differ";
                                              if (s.literal)
                                                  if (auto d = compare(*s.literal, *t.literal, w); !d.empty())
                                                      return d;
                                          }
                                          return std::string();
                                      });
        if (!args.empty()) return args;
        // compare is an overloaded name, so it cannot be handed to the template parameter F by
        // itself; the lambda selects the overload for literals.
        const auto attrs = compareMaps(
            x.attrs, y.attrs, at + " attribute",
            [](const Literal& p, const Literal& q, const std::string& w) { return compare(p, q, w); });
        if (!attrs.empty()) return attrs;
        if (auto d = compare(x.outputs, y.outputs, at + " outputs"); !d.empty()) return d;
        if (x.blocks.size() != y.blocks.size()) return at + ": block counts differ";
        for (std::size_t k = 0; k < x.blocks.size(); ++k)
            if (auto d = compare(x.blocks[k], y.blocks[k], at + " block"); !d.empty()) return d;
    }
    return {};
}

// Program attributes are matched by key, functions by position. The function name is checked
// before its contents, so a reordered function is reported by name and not as a confusing
// difference in its body.
std::string compare(const Program& a, const Program& b) {
    const auto attrs = compareMaps(
        a.attributes, b.attributes, "program attribute",
        [](const Literal& p, const Literal& q, const std::string& w) { return compare(p, q, w); });
    if (!attrs.empty()) return attrs;
    if (a.functions.size() != b.functions.size()) return "function counts differ";
    for (std::size_t i = 0; i < a.functions.size(); ++i) {
        const Function& x = a.functions[i];
        const Function& y = b.functions[i];
        if (auto d = differ("function", x.name, y.name); !d.empty()) return d;
        // The numeric opset and its tag must both match. The message prints the tags, so when the
        // numbers alone differ it shows the same text twice.
        if (x.opset != y.opset || x.opsetTag != y.opsetTag)
            return "opsets differ: " + x.opsetTag + " vs " + y.opsetTag;
        if (auto d = compare(x.inputs, y.inputs, "function inputs"); !d.empty()) return d;
        if (auto d = compare(x.body, y.body, "function '" + x.name + "'"); !d.empty()) return d;
    }
    return {};
}

// ---- models written both ways

MLDictionaryFeatureProvider inputs(std::map<std::string, MLMultiArray, std::less<>> arrays) {
    MLDictionaryFeatureProvider p;
    for (auto& [name, array] : arrays) p.set(name, MLFeatureValue(array));
    return p;
}

MLMultiArray array(std::vector<std::int64_t> shape, const std::vector<double>& values,
                   MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    // Values are written by flat index and given as double whatever the element type, so one list
    // serves float32 and float16 arrays. There must be no more values than the shape has elements.
    MLMultiArray a(std::move(shape), type);
    for (std::size_t i = 0; i < values.size(); ++i) a.setValueAt(static_cast<std::int64_t>(i), values[i]);
    return a;
}

// Two linear layers, layer norm and softmax, in fp32 or fp16 (behind fp32 features).
void layers(ModelBuilder& b, const std::string& dtype) {
    const std::string t = "tensor<" + dtype + ", [1, 4]>";
    b.input({.name = "x", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}},
            dtype == "fp32" ? "" : t)
        .output({.name = "y", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}})
        .metadata("config", "{\"layers\": 2}");
    // Holds the name that the first linear layer reads: "x" for fp32, or "xh" once the fp32 input
    // has been cast to fp16, so that its input has the same element type as its weights.
    std::string x = "x";
    if (dtype == "fp16") {
        b.statement(t + " xh = cast(dtype = " + b.str("fp16") + ", x = x)[name = " + b.str("xh") + "];");
        x = "xh";
    }
    // w1 doubles the input, b1 shifts it and w2 reverses the order. Input {1, 2, 3, 4} becomes {3,
    // -6, 6.5, 8}, relu makes it {3, 0, 6.5, 8} and w2 gives {8, 6.5, 0, 3}, which then goes
    // through the normalisation and softmax. The bias of -10 gives relu a negative value to clip,
    // and the second linear has no bias argument.
    b.constant("w1", dtype, {4, 4}, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2})
        .constant("b1", dtype, {4}, {1, -10, 0.5, 0})
        .constant("w2", dtype, {4, 4}, {0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0})
        .constant("axes", "int32", {1}, {-1})
        .constant("eps", dtype, {}, {1e-5})
        .statement(t + " h = linear(bias = b1, weight = w1, x = " + x + ")[name = " + b.str("h") + "];")
        .statement(t + " r = relu(x = h)[name = " + b.str("r") + "];")
        .statement(t + " z = linear(weight = w2, x = r)[name = " + b.str("z") + "];")
        .statement(t + " n = layer_norm(axes = axes, epsilon = eps, x = z)[name = " + b.str("n") + "];")
        .statement(t + " s = softmax(axis = " + b.scalar("int32", "-1") + ", x = n)[name = " + b.str("s") +
                   "];");
    // Both branches must define a value called y in fp32, the declared output: fp16 needs a cast
    // back, while fp32 passes s on through identity. The operation's name, "p", differs from its
    // result's name, so the two cannot be mixed up unnoticed.
    if (dtype == "fp16")
        b.statement("tensor<fp32, [1, 4]> y = cast(dtype = " + b.str("fp32") +
                    ", x = s)[name = " + b.str("p") + "];");
    else
        b.statement(t + " y = identity(x = s)[name = " + b.str("p") + "];");
}

// A flexible-length input doubled by concatenation, with constants of several element types.
void concatenation(ModelBuilder& b) {
    // The second dimension may run from 1 to 8 with a default of 2; the test feeds length 3, so
    // the result has length 6 rather than the 4 of the declared output shape. small, bytes, halves
    // and wide are read by no operation and matter to the program comparison alone. They sit at
    // the edges of their types where it counts: -128 and 127, 0 and 255, and -65504, the lowest
    // finite half.
    b.input({.name = "x",
             .dataType = MLMultiArrayDataType::float32,
             .shape = {1, 2},
             .ranges = {{1, 1}, {1, 8}}})
        .output({.name = "y", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}})
        .constant("flag", "bool", {}, {0})
        .constant("small", "int8", {3}, {-128, 0, 127})
        .constant("bytes", "uint8", {2}, {0, 255})
        .constant("halves", "fp16", {2}, {0.5, -65504})
        .constant("wide", "int64", {2}, {-5, 1})
        .constant("ax", "int32", {}, {1})
        .statement("tensor<fp32, [1, ?]> y = concat(axis = ax, interleave = flag, values = (x, x))[name = " +
                   b.str("y") + "];");
}

// Adds the input to a stored state and returns the new total. y is read back from acc after the
// write instead of being taken from s, so the output shows what the state really holds; moving
// that last read above write_state would return the old contents.
void accumulator(ModelBuilder& b) {
    b.input({.name = "x", .dataType = MLMultiArrayDataType::float16, .shape = {1, 4}})
        .state("acc", {1, 4})
        .output({.name = "y", .dataType = MLMultiArrayDataType::float16, .shape = {1, 4}})
        .statement("tensor<fp16, [1, 4]> a = read_state(input = acc)[name = " + b.str("a") + "];")
        .statement("tensor<fp16, [1, 4]> s = add(x = a, y = x)[name = " + b.str("s") + "];")
        .statement("write_state(data = s, input = acc)[name = " + b.str("w") + "];")
        .statement("tensor<fp16, [1, 4]> y = read_state(input = acc)[name = " + b.str("y") + "];");
}

// x doubled three times in a loop whose body holds a cond: nested blocks in both forms.
void loop(ModelBuilder& b) {
    // while_loop is followed by two blocks, the condition and the body, each with parameters of
    // its own. The body runs for i1 = 0, 1 and 2: the first pass takes the cond's mul branch, the
    // later two its add branch, so one run covers both. Both branches double the value, so 1
    // becomes 2, 4 and then 8. The branches have no parameters and read a1 and two from the blocks
    // around them.
    const std::string t = "tensor<fp32, [1, 4]>";
    b.input({.name = "x", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}})
        .output({.name = "y", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}})
        .constant("zero", "int32", {}, {0})
        .constant("one", "int32", {}, {1})
        .constant("three", "int32", {}, {3})
        .constant("two", "fp32", {}, {2})
        .statement("int32 n, " + t + " y = while_loop(loop_vars = (zero, x))[name = " + b.str("loop") +
                   "]\n" + "  (int32 i0, " + t + " a0) {\n" +
                   "    bool more = less(x = i0, y = three)[name = " + b.str("more") + "];\n" +
                   "  } -> (more)\n" + "  (int32 i1, " + t + " a1) {\n" +
                   "    bool first = equal(x = i1, y = zero)[name = " + b.str("first") + "];\n" + "    " + t +
                   " a2 = cond(pred = first)[name = " + b.str("a2") + "]\n" + "      { " + t +
                   " d = mul(x = a1, y = two)[name = " + b.str("d") + "]; } -> (d)\n" + "      { " + t +
                   " e = add(x = a1, y = a1)[name = " + b.str("e") + "]; } -> (e);\n" +
                   "    int32 i2 = add(x = i1, y = one)[name = " + b.str("i2") + "];\n" + "  } -> (i2, a2);");
}

// A list filled in a loop (x times the step at each step's index), then element 2 read back.
void listLoop(ModelBuilder& b) {
    // The list starts with length zero and is carried through the loop as a loop variable: each
    // pass writes at index i1 and hands on the new list lc together with i2. The index is cast to
    // fp32 because it multiplies the fp32 tensor x. The elements become 0, x and 2x, so reading
    // index 2 from {1, -2, 0.5, 8} gives {2, -4, 1, 16}.
    const std::string t = "tensor<fp32, [1, 4]>";
    const std::string l = "list<" + t + ", ?>";
    b.input({.name = "x", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}})
        .output({.name = "y", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}})
        .constant("zero", "int32", {}, {0})
        .constant("one", "int32", {}, {1})
        .constant("three", "int32", {}, {3})
        .statement(l + " l0 = make_list(dtype = " + b.str("fp32") +
                   ", init_length = zero)[name = " + b.str("l0") + "];")
        .statement("int32 n, " + l + " full = while_loop(loop_vars = (zero, l0))[name = " + b.str("loop") +
                   "]\n" + "  (int32 i0, " + l + " la) {\n" +
                   "    bool more = less(x = i0, y = three)[name = " + b.str("more") + "];\n" +
                   "  } -> (more)\n" + "  (int32 i1, " + l + " lb) {\n" +
                   "    fp32 f = cast(dtype = " + b.str("fp32") + ", x = i1)[name = " + b.str("f") + "];\n" +
                   "    " + t + " v = mul(x = x, y = f)[name = " + b.str("v") + "];\n" + "    " + l +
                   " lc = list_write(index = i1, ls = lb, value = v)[name = " + b.str("lc") + "];\n" +
                   "    int32 i2 = add(x = i1, y = one)[name = " + b.str("i2") + "];\n" + "  } -> (i2, lc);")
        .statement(t + " y = list_read(index = " + b.scalar("int32", "2") +
                   ", ls = full)[name = " + b.str("y") + "];");
}

// One model to be written in both forms, and the input to run it on. The opset and the spelling of
// scalar types go to the ModelBuilder constructor, then build fills that builder.
struct RoundTrip {
    const char* name;
    const char* opset;
    ModelBuilder::ScalarSpelling spelling;
    std::function<void(ModelBuilder&)> build;
    std::map<std::string, MLMultiArray, std::less<>> input;
    // Selects prediction with a state made by makeState(); when false, no state is created for
    // either model.
    bool stateful = false;
    // When left empty, the two models are compared with each other and no absolute values are
    // checked.
    std::vector<double> expected{}; // y, when the case states it
};

TEST(ModelPackage, LoadsTheSameProgramDescriptionAndResultsAsTheFolder) {
    using S = ModelBuilder::ScalarSpelling;
    // The cases spread opsets ios15 to ios18 and both scalar spellings over the models. The state
    // case needs ios18, the first opset with model states. The explicit false in the two loop
    // cases is there because expected comes after stateful in the aggregate.
    const RoundTrip cases[] = {
        {"fp32 layers",
         "ios17",
         S::short_,
         [](ModelBuilder& b) { layers(b, "fp32"); },
         {{"x", array({1, 4}, {1, 2, 3, 4})}}},
        {"fp16 layers",
         "ios16",
         S::long_,
         [](ModelBuilder& b) { layers(b, "fp16"); },
         {{"x", array({1, 4}, {0.25, -2, 3, 7})}}},
        {"concatenation", "ios15", S::long_, concatenation, {{"x", array({1, 3}, {1, -2, 3})}}},
        {"loop with a nested cond",
         "ios17",
         S::long_,
         loop,
         {{"x", array({1, 4}, {1, -2, 0.5, 8})}},
         false,
         {8, -16, 4, 64}},
        {"list filled in a loop",
         "ios17",
         S::short_,
         listLoop,
         {{"x", array({1, 4}, {1, -2, 0.5, 8})}},
         false,
         {2, -4, 1, 16}},
        {"state",
         "ios18",
         S::short_,
         accumulator,
         {{"x", array({1, 4}, {1, 2, 3, 4}, MLMultiArrayDataType::float16)}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ModelBuilder b(c.opset, c.spelling);
        c.build(b);
        // Both forms are written from the same builder, so a difference further down comes from
        // writing or reading one of the forms and not from the model itself.
        const auto compiled = b.write(folder.path() / "M.mlmodelc");
        const auto package = testing::writePackage(b, folder.path() / "M.mlpackage");

        const auto read = readModelPackage(package);
        // The reference is the builder's own text, parsed directly, against the program read from
        // the package. Comparing the result with an empty string makes a failure print the first
        // difference.
        EXPECT_EQ(compare(parseProgram(b.programText(), "model.mil"), read.spec.program), "");
        // The expected path is made canonical because the temporary folder may itself be reached
        // through a symbolic link, which would make equal folders differ as text.
        EXPECT_EQ(read.modelFolder, std::filesystem::canonical(package / "Data" / "com.apple.CoreML"));

        const auto a = MLModel::load(compiled);
        const auto p = MLModel::load(package);
        EXPECT_EQ(a->modelDescription().inputs, p->modelDescription().inputs);
        EXPECT_EQ(a->modelDescription().outputs, p->modelDescription().outputs);
        EXPECT_EQ(a->modelDescription().states, p->modelDescription().states);
        EXPECT_EQ(a->modelDescription().userDefinedMetadata, p->modelDescription().userDefinedMetadata);

        const auto x = inputs(c.input);
        // Each model gets a state of its own. A prediction writes to the state, so with a shared
        // one the second model would start from the first model's total and the results would
        // differ.
        const auto sa = c.stateful ? a->makeState() : nullptr;
        const auto sp = c.stateful ? p->makeState() : nullptr;
        const auto ya =
            (c.stateful ? a->prediction(x, *sa) : a->prediction(x)).featureValue("y")->multiArrayValue();
        const auto yp =
            (c.stateful ? p->prediction(x, *sp) : p->prediction(x)).featureValue("y")->multiArrayValue();
        // These two are ASSERTs because the code below depends on them: the pointers are
        // dereferenced next, and the loop indexes both arrays with the count of the first.
        ASSERT_TRUE(ya && yp);
        ASSERT_EQ(ya->shape(), yp->shape());
        // Exact equality with no tolerance: both models run the same program on the same input, so
        // even a rounding difference means that something was loaded differently.
        for (std::int64_t i = 0; i < ya->count(); ++i) EXPECT_EQ(ya->valueAt(i), yp->valueAt(i)) << i;
        // Checking the folder's result is enough, as the loop above has already tied the package's
        // values to it.
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(ya->valueAt(static_cast<std::int64_t>(i)), c.expected[i]) << i;
    }
}

TEST(ModelPackage, LoadsThroughATrailingSlash) {
    TemporaryFolder folder;
    ModelBuilder b;
    layers(b, "fp32");
    const auto package = testing::writePackage(b, folder.path() / "M.mlpackage");
    // A std::filesystem::path that ends in a slash has an empty filename() and extension(), so
    // telling a package by its extension works here only if the trailing slash is dealt with
    // first.
    const auto model = MLModel::load(package.string() + "/");
    EXPECT_EQ(model->modelDescription().userDefinedMetadata.at("config"), "{\"layers\": 2}");
}

// ---- a model file written by hand, field by field, as the format defines it

ProtoWriter tensorType(std::uint64_t dtype, std::vector<std::int64_t> dims) {
    // Writes the element type, the rank and then one entry per dimension. A negative size selects
    // the empty "unknown" variant (field 2) instead of a constant size (field 1). So {1, -1} gives
    // rank 2, a constant 1 and an unknown, while an empty list gives rank 0, a scalar.
    ProtoWriter t;
    t.varint(1, dtype).int64(2, static_cast<std::int64_t>(dims.size()));
    for (const auto d : dims)
        t.message(3, d < 0
                         ? ProtoWriter().message(2, ProtoWriter())
                         : ProtoWriter().message(1, ProtoWriter().varint(1, static_cast<std::uint64_t>(d))));
    return ProtoWriter().message(1, t);
}

// Builds a const operation whose result and "name" attribute share one name. The type is written
// twice, for the output and for the "val" attribute; the value beside it must match that type in
// element count and storage, which the tests with inconsistent values break on purpose.
ProtoWriter constOp(const std::string& name, const ProtoWriter& type, const ProtoWriter& tensorValue) {
    // A string attribute is a full literal: a scalar string type plus a tensor value holding a
    // single string, nested in the same way as "val" below.
    const auto scalarString = [](const std::string& s) {
        return ProtoWriter()
            .message(2, tensorType(2, {}))
            .message(3, ProtoWriter().message(1, ProtoWriter().message(4, ProtoWriter().string(1, s))));
    };
    return ProtoWriter()
        .string(1, "const")
        .message(3, ProtoWriter().string(1, name).message(2, type))
        .message(5, ProtoWriter().string(1, "name").message(2, scalarString(name)))
        .message(5, ProtoWriter().string(1, "val").message(
                        2, ProtoWriter().message(2, type).message(3, ProtoWriter().message(1, tensorValue))));
}

// Takes ints so that callers can write 0xC0 without a cast. Values should lie between 0 and 255,
// as the conversion keeps just the low eight bits.
std::vector<std::byte> bytesOf(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (const int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

std::vector<std::byte> handWrittenSpec() {
    // The operations are appended in the order h, i, q, f and then the add, and the test finds
    // them by that position. The raw halves are 0x3C00 for 1 and 0xC000 for -2, stored low byte
    // first.
    ProtoWriter block;
    // fp16 [1, -2] as raw little-endian halves; int32 -1 as a ten-byte varint; int4 [-1, -8]
    // packed low nibble first; fp32 0.5 as one unpacked float field.
    block.message(
        3, constOp("h", tensorType(10, {2}),
                   ProtoWriter().message(7, ProtoWriter().bytes(1, bytesOf({0x00, 0x3C, 0x00, 0xC0})))));
    // Protobuf sign-extends a negative int32 to 64 bits, which need ten groups of seven bits; the
    // reader has to bring the value back to 32 bits.
    block.message(3, constOp("i", tensorType(23, {1}), ProtoWriter().message(2, ProtoWriter().int64(1, -1))));
    // One byte holds both elements: the low nibble 0xF is -1 and the high nibble 0x8 is -8 in
    // four-bit two's complement.
    block.message(3, constOp("q", tensorType(25, {2}),
                             ProtoWriter().message(7, ProtoWriter().bytes(1, bytesOf({0x8F})))));
    block.message(
        3, constOp("f", tensorType(11, {}), ProtoWriter().message(1, ProtoWriter().fixed32(1, 0x3F000000))));
    // The fifth operation refers to its arguments by name, x being the function's input and f the
    // scalar constant written just before it.
    block.message(3, ProtoWriter()
                         .string(1, "add")
                         .message(2, ProtoWriter().string(1, "x").message(
                                         2, ProtoWriter().message(1, ProtoWriter().string(1, "x"))))
                         .message(2, ProtoWriter().string(1, "y").message(
                                         2, ProtoWriter().message(1, ProtoWriter().string(1, "f"))))
                         .message(3, ProtoWriter().string(1, "y").message(2, tensorType(11, {1, -1}))));
    block.string(2, "y");
    // The opset name appears twice: field 2 says which opset the function uses, and field 3 stores
    // a block under that same key. If no block has the key, the function is refused, as "no block
    // for the opset" shows further down.
    const auto function = ProtoWriter()
                              .message(1, ProtoWriter().string(1, "x").message(2, tensorType(11, {1, -1})))
                              .string(2, "CoreML7")
                              .message(3, ProtoWriter().string(1, "CoreML7").message(2, block));
    const auto program =
        ProtoWriter().int64(1, 1).message(2, ProtoWriter().string(1, "main").message(2, function));
    const auto array = [](std::uint64_t dtype) {
        return ProtoWriter().packedVarints(1, std::vector<std::int64_t>{1, 3}).varint(2, dtype);
    };
    // The input x carries a default shape {1, 3} and two size ranges. The first, 1 to 1, fixes its
    // dimension; the second has an upper bound of -1, which means no limit. Field 1000 marks the
    // input as optional. The output y has a shape alone.
    const auto description =
        ProtoWriter()
            .message(
                1,
                ProtoWriter()
                    .string(1, "x")
                    .string(2, "samples")
                    .message(
                        3, ProtoWriter()
                               .message(5, array(65568).message(
                                               31, ProtoWriter()
                                                       .message(1, ProtoWriter().varint(1, 1).int64(2, 1))
                                                       .message(1, ProtoWriter().varint(1, 1).int64(2, -1))))
                               .varint(1000, 1)))
            .message(10, ProtoWriter().string(1, "y").message(3, ProtoWriter().message(5, array(65568))))
            .message(100, ProtoWriter()
                              .string(3, "someone")
                              .string(4, "MIT")
                              .message(100, ProtoWriter().string(1, "k").string(2, "v")));
    // The program sits in field 502; a model with field 500 in its place is refused as not being a
    // program.
    return ProtoWriter().int64(1, 8).message(2, description).message(502, program).data();
}

TEST(ModelPackage, ReadsAHandWrittenSpecification) {
    const auto bytes = handWrittenSpec();
    const ModelSpec spec = parseModelSpec(bytes, "model.mlmodel");
    EXPECT_EQ(spec.specificationVersion, 8);
    ASSERT_EQ(spec.program.functions.size(), 1u);
    const Function& f = spec.program.functions[0];
    // "CoreML7" in the file has to come out as opset 17 with the tag "ios17", the naming used by
    // the text form.
    EXPECT_EQ(f.opset, 17);
    EXPECT_EQ(f.opsetTag, "ios17");
    ASSERT_EQ(f.body.ops.size(), 5u);
    EXPECT_EQ(f.body.ops[4].line, 5);
    // Returns a reference into spec, which must stay alive while it is used. at() throws if the
    // operation has no "val", so this serves for the first four operations and not for the add.
    const auto value = [&](int op) -> const Tensor& { return *f.body.ops[op].attrs.at("val").tensor; };
    EXPECT_EQ(halfBitsToFloat(value(0).as<std::uint16_t>()[0]), 1.0f);
    EXPECT_EQ(halfBitsToFloat(value(0).as<std::uint16_t>()[1]), -2.0f);
    EXPECT_EQ(value(1).as<std::int32_t>()[0], -1);
    // The int4 elements are read through integer(), which has to unpack the nibble and extend its
    // sign: 0xF must give -1, not 15.
    EXPECT_EQ(value(2).integer(0), -1);
    EXPECT_EQ(value(2).integer(1), -8);
    EXPECT_EQ(value(3).as<float>()[0], 0.5f);
    EXPECT_EQ(f.body.ops[0].attrs.at("name").tensor->stringValues(), std::vector<std::string>{"h"});
    EXPECT_EQ(f.body.ops[4].args.at("y").bindings[0].name, "f");
    EXPECT_EQ(f.inputs[0].type.dims, (std::vector<std::int64_t>{1, -1}));

    const auto& x = spec.description.inputs.at(0);
    EXPECT_EQ(x.shortDescription, "samples");
    EXPECT_TRUE(x.isOptional);
    ASSERT_TRUE(x.multiArrayConstraint);
    EXPECT_EQ(x.multiArrayConstraint->dataType, MLMultiArrayDataType::float32);
    // The missing upper limit is kept as -1 and is not replaced by a large number.
    EXPECT_EQ(x.multiArrayConstraint->shapeConstraint.sizeRangeForDimension,
              (std::vector<MLSizeRange>{{1, 1}, {1, -1}}));
    EXPECT_EQ(spec.description.author, "someone");
    EXPECT_EQ(spec.description.license, "MIT");
    EXPECT_EQ(spec.description.userDefinedMetadata.at("k"), "v");
}

TEST(ModelPackage, TakesTheDescriptionOfTheChosenFunction) {
    // Describes one function with a single input. The two functions use different input names, so
    // the name found afterwards tells whose description was taken.
    const auto fn = [](const char* name, const char* input) {
        const auto array = ProtoWriter().packedVarints(1, std::vector<std::int64_t>{2}).varint(2, 65568);
        return ProtoWriter().string(1, name).message(
            2, ProtoWriter().string(1, input).message(3, ProtoWriter().message(5, array)));
    };
    // Both functions share this empty body, since the test looks at descriptions and at the number
    // of functions.
    const auto empty = ProtoWriter()
                           .string(2, "CoreML8")
                           .message(3, ProtoWriter().string(1, "CoreML8").message(2, ProtoWriter()));
    // Field 21 names the default function. It is the second of the two, so a reader that simply
    // took the first description would be caught.
    const auto bytes =
        ProtoWriter()
            .message(2, ProtoWriter()
                            .message(20, fn("main", "a"))
                            .message(20, fn("adapter", "b"))
                            .string(21, "adapter"))
            .message(502, ProtoWriter()
                              .message(2, ProtoWriter().string(1, "main").message(2, empty))
                              .message(2, ProtoWriter().string(1, "adapter").message(2, empty)))
            .data();
    const struct {
        const char* chosen;
        const char* input;
    } cases[] = {{"", "b"}, {"main", "a"}, {"adapter", "b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        const auto spec = parseModelSpec(bytes, "m.mlmodel", c.chosen);
        // The default name is reported as stored even when another function was chosen.
        EXPECT_EQ(spec.defaultFunctionName, "adapter");
        ASSERT_EQ(spec.description.inputs.size(), 1u);
        EXPECT_EQ(spec.description.inputs[0].name, c.input);
        // Choosing a function selects its description and drops nothing from the program: both
        // functions are still there.
        EXPECT_EQ(spec.program.functions.size(), 2u);
    }
}

TEST(ModelPackage, EveryTruncationOfASpecificationIsAnErrorNotACrash) {
    const auto bytes = handWrittenSpec();
    // Tries each shorter prefix, from no bytes up to one byte less than the whole. A cut between
    // two top-level fields is still well-formed protobuf, but it lacks the program, which is
    // written last.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        try {
            (void)parseModelSpec(std::span(bytes).first(n), "model.mlmodel");
        } catch (const MLModelError& e) {
            // rfind with position 0 can match at the very start alone, so this is a "starts with"
            // test: the message must open with the file name. An exception of another type is not
            // caught here and fails the test.
            EXPECT_EQ(e.description().rfind("model.mlmodel", 0), 0u) << e.description();
        }
    }
}

TEST(ModelPackage, RefusesInconsistentValuesInTheSpecification) {
    // Wraps one const operation in the smallest model that holds it, with no version and no
    // description, so that the error comes from the literal or its type.
    const auto spec = [](const ProtoWriter& type, const ProtoWriter& tensorValue) {
        const auto block = ProtoWriter().message(3, constOp("c", type, tensorValue));
        const auto function = ProtoWriter()
                                  .string(2, "CoreML7")
                                  .message(3, ProtoWriter().string(1, "CoreML7").message(2, block));
        return ProtoWriter()
            .message(502, ProtoWriter().message(2, ProtoWriter().string(1, "main").message(2, function)))
            .data();
    };
    // The size cases differ in where they must stop. Two dimensions of 1 << 20 give 2^40 elements,
    // a count that fits 64 bits but has to be refused before memory is reserved for it. Two
    // dimensions of 1 << 32 multiply to 2^64 and overflow, and this is an error even when a zero
    // makes the tensor empty or an unknown dimension stands between them.
    const struct {
        const char* name;
        // The literals miss their type by small, countable amounts: one float where three are
        // needed, or 3 raw bytes where two fp16 elements take 4.
        std::vector<std::byte> bytes;
        // corrupt is expected for data that contradicts itself or lacks a part; unsupported is for
        // an element type, opset or model kind that the reader does not handle.
        MLModelError::Kind kind;
        const char* text;
    } cases[] = {
        {"too few floats", spec(tensorType(11, {3}), ProtoWriter().message(1, ProtoWriter().fixed32(1, 0))),
         MLModelError::Kind::corrupt, "literal has 1 elements but its type tensor<fp32, [3]> needs 3"},
        {"raw bytes of the wrong size",
         spec(tensorType(10, {2}), ProtoWriter().message(7, ProtoWriter().bytes(1, bytesOf({1, 2, 3})))),
         MLModelError::Kind::corrupt, "raw data of 3 bytes does not fit tensor<fp16, [2]>"},
        {"strings in a number tensor",
         spec(tensorType(23, {1}), ProtoWriter().message(4, ProtoWriter().string(1, "a"))),
         MLModelError::Kind::corrupt, "a tensor of type tensor<int32, [1]> holds strings"},
        {"unknown dimension in a literal", spec(tensorType(11, {-1}), ProtoWriter()),
         MLModelError::Kind::corrupt, "a literal value cannot have an unknown dimension"},
        {"huge literal", spec(tensorType(11, {1 << 20, 1 << 20}), ProtoWriter()), MLModelError::Kind::corrupt,
         "a literal value is too large"},
        {"empty literal whose other dimensions overflow",
         spec(tensorType(11, {0, std::int64_t{1} << 32, std::int64_t{1} << 32}), ProtoWriter()),
         MLModelError::Kind::corrupt, "tensor shape [0, 4294967296, 4294967296] is too large"},
        {"type whose sizes overflow",
         spec(tensorType(11, {std::int64_t{1} << 32, -1, std::int64_t{1} << 32}), ProtoWriter()),
         MLModelError::Kind::corrupt, "tensor shape [4294967296, ?, 4294967296] is too large"},
        {"unknown element type", spec(tensorType(99, {}), ProtoWriter()), MLModelError::Kind::unsupported,
         "unsupported element type 99"},
        {"not a program", ProtoWriter().int64(1, 4).message(500, ProtoWriter()).data(),
         MLModelError::Kind::unsupported, "the model is not a program (model kind 500)"},
        {"no program", ProtoWriter().int64(1, 4).data(), MLModelError::Kind::corrupt,
         "the model holds no program"},
        {"unknown opset",
         ProtoWriter()
             .message(502, ProtoWriter().message(2, ProtoWriter().string(1, "main").message(
                                                        2, ProtoWriter().string(2, "CoreML99"))))
             .data(),
         MLModelError::Kind::unsupported, "function 'main' has unsupported opset 'CoreML99'"},
        {"no block for the opset",
         ProtoWriter()
             .message(502, ProtoWriter().message(2, ProtoWriter().string(1, "main").message(
                                                        2, ProtoWriter().string(2, "CoreML7"))))
             .data(),
         MLModelError::Kind::corrupt, "function 'main' has no block for its opset 'CoreML7'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)parseModelSpec(c.bytes, "m.mlmodel");
            // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL
            // would leave the whole test.
            ADD_FAILURE() << "no error";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.description();
            EXPECT_EQ(e.description().rfind("m.mlmodel", 0), 0u) << e.description();
            EXPECT_NE(e.description().find(c.text), std::string::npos) << e.description();
        }
    }
}

// ---- broken package folders

void writeText(const std::filesystem::path& path, std::string_view text) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the model is loaded. Binary mode keeps the bytes as given, which matters when a model
    // file is written back.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Reads a whole file unchanged, including zero bytes. A file that cannot be opened gives an empty
// string.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ModelPackage, RefusesBrokenPackagesNamingTheFile) {
    using K = MLModelError::Kind;
    // Messages start at the package's own folder name and not at the temporary path, so the
    // expected texts hold wherever the folder is created.
    const std::string spec = "T.mlpackage/Data/com.apple.CoreML/model.mlmodel";
    const struct {
        const char* name;
        // Damages a package that was valid until then. The second argument is an existing folder
        // beside the package, for cases that need a real target outside it.
        std::function<void(const std::filesystem::path& package, const std::filesystem::path& outside)>
            breakIt;
        K kind;
        std::string text; // the start of the description
    } cases[] = {
        {"no manifest", [](auto& p, auto&) { std::filesystem::remove(p / "Manifest.json"); }, K::io,
         "T.mlpackage: Manifest.json is missing"},
        {"manifest not JSON", [](auto& p, auto&) { writeText(p / "Manifest.json", "{"); }, K::corrupt,
         "T.mlpackage/Manifest.json: not a JSON object"},
        {"manifest nested 100,000 deep",
         [](auto& p, auto&) {
             // The nesting is far beyond the limit of 64. A recursive parser without a limit could
             // run out of stack here, so the depth has to be checked on the way down.
             writeText(p / "Manifest.json", "{\"rootModelIdentifier\": " + std::string(100'000, '[') +
                                                std::string(100'000, ']') + "}");
         },
         K::corrupt, "T.mlpackage/Manifest.json: values nested more than 64 deep"},
        {"no root identifier",
         [](auto& p, auto&) { writeText(p / "Manifest.json", R"({"itemInfoEntries": {}})"); }, K::corrupt,
         "T.mlpackage/Manifest.json: no 'rootModelIdentifier'"},
        {"root not listed",
         [](auto& p, auto&) {
             writeText(p / "Manifest.json",
                       R"({"rootModelIdentifier": "A", "itemInfoEntries": {"B": {"path": "x"}}})");
         },
         K::corrupt, "T.mlpackage/Manifest.json: the root item 'A' is not listed in 'itemInfoEntries'"},
        {"root without path",
         [](auto& p, auto&) {
             writeText(p / "Manifest.json", R"({"rootModelIdentifier": "A", "itemInfoEntries": {"A": {}}})");
         },
         K::corrupt, "T.mlpackage/Manifest.json: the root item 'A' has no path"},
        {"newer format",
         [](auto& p, auto&) {
             // This manifest has no item entries either, so the expected message also requires
             // that the version is checked before the root item is looked up.
             writeText(p / "Manifest.json", R"({"fileFormatVersion": "2.0.0", "rootModelIdentifier": "A"})");
         },
         K::unsupported, "T.mlpackage/Manifest.json: unsupported file format version '2.0.0'"},
        {"path climbing out",
         [](auto& p, auto&) {
             // Item paths are relative to the Data folder: the first ".." reaches the package and
             // the second leaves it. No such file is created, so getting corrupt instead of io
             // shows that the path is judged before the file is looked for.
             writeText(p / "Manifest.json", testing::manifestJson("../../outside.mlmodel"));
         },
         K::corrupt,
         "T.mlpackage/Manifest.json: the root item path '../../outside.mlmodel' leaves the package"},
        {"absolute path",
         [](auto& p, auto&) { writeText(p / "Manifest.json", testing::manifestJson("/etc/hostname")); },
         K::corrupt, "T.mlpackage/Manifest.json: the root item path '/etc/hostname' leaves the package"},
        {"link leading out",
         [](auto& p, auto& outside) {
             // The path in the manifest stays inside the package as text, and resolving the link
             // is what reveals that it leads out. The model is copied before it is removed, so the
             // link points to a complete, readable file and cannot fail for being broken.
             const auto file = p / "Data" / "com.apple.CoreML" / "model.mlmodel";
             std::filesystem::copy_file(file, outside / "model.mlmodel");
             std::filesystem::remove(file);
             std::filesystem::create_symlink(outside / "model.mlmodel", file);
         },
         K::corrupt,
         "T.mlpackage/Manifest.json: the root item path 'com.apple.CoreML/model.mlmodel' leaves the package"},
        {"model file missing",
         [](auto& p, auto&) { std::filesystem::remove(p / "Data" / "com.apple.CoreML" / "model.mlmodel"); },
         K::io, spec + " is missing"},
        {"truncated model file",
         [](auto& p, auto&) {
             const auto file = p / "Data" / "com.apple.CoreML" / "model.mlmodel";
             const auto text = readBytes(file);
             // Half of the file ends in the middle of a field. The expected text stops after "at
             // byte " because the exact position depends on the size of the model.
             writeText(file, std::string_view(text).substr(0, text.size() / 2));
         },
         K::corrupt, spec + ": malformed protobuf at byte "},
        {"length past the end",
         [](auto& p, auto&) {
             const auto file = p / "Data" / "com.apple.CoreML" / "model.mlmodel";
             // Appends a length-delimited field header that announces 127 bytes with none
             // following. The explicit size 2 takes exactly those two bytes from the literal.
             writeText(file, readBytes(file) + std::string("\x12\x7f", 2));
         },
         K::corrupt, spec + ": malformed protobuf at byte "},
        {"weights missing",
         [](auto& p, auto&) {
             // The weight file is named by operations in the program, so the error carries the
             // model file and a line; the line number itself is left out of the expected text.
             std::filesystem::remove(p / "Data" / "com.apple.CoreML" / "weights" / "weight.bin");
         },
         K::io, spec + " line "},
    };
    // Each case gets a new folder and a newly written package, as breakIt leaves its package
    // damaged. The name T.mlpackage must match the start of the expected messages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        std::filesystem::create_directory(folder.path() / "outside");
        ModelBuilder b;
        layers(b, "fp32");
        const auto package = testing::writePackage(b, folder.path() / "T.mlpackage");
        c.breakIt(package, folder.path() / "outside");
        try {
            (void)MLModel::load(package);
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.description();
            // Only the start has to match, which lets some entries end before a part that varies,
            // such as a byte position or a line number.
            EXPECT_EQ(e.description().rfind(c.text, 0), 0u) << e.description();
        }
    }
}

// The weight path climbs two folders from Data/com.apple.CoreML to the package's own
// Manifest.json. That file exists and is inside the package, so the refusal shows that weights are
// confined to the model folder and not merely to the package.
TEST(ModelPackage, RefusesWeightPathsLeavingTheModelFolder) {
    TemporaryFolder folder;
    ModelBuilder b;
    b.input({.name = "x", .dataType = MLMultiArrayDataType::float32, .shape = {1, 2}})
        .output({.name = "y", .dataType = MLMultiArrayDataType::float32, .shape = {1, 2}})
        .statement(
            "tensor<fp32, [1, 2]> w = const()[name = " + b.str("w") +
            ", val = tensor<fp32, [1, 2]>(BLOBFILE(path = " + b.str("@model_path/../../Manifest.json") +
            ", offset = " + b.scalar("uint64", "64") + "))];")
        .statement("tensor<fp32, [1, 2]> y = add(x = x, y = w)[name = " + b.str("y") + "];");
    const auto package = testing::writePackage(b, folder.path() / "T.mlpackage");
    try {
        (void)MLModel::load(package);
        // FAIL may leave the test at once here, as there are no further cases to run.
        FAIL() << "loaded";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::corrupt);
        EXPECT_EQ(e.description().rfind("T.mlpackage/Data/com.apple.CoreML/model.mlmodel line 1", 0), 0u)
            << e.description();
        EXPECT_NE(e.description().find("leaves the model folder"), std::string::npos) << e.description();
    }
}

} // namespace
} // namespace platform::ml
