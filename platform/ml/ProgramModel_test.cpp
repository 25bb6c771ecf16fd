/*
 * Checks model loading and prediction from end to end. Each test writes a small model folder with
 * ModelBuilder into a temporary folder, loads it through MLModel::load, and compares predictions,
 * descriptions or error texts with known values. Small helpers turn plain numbers into arrays and
 * feature providers. The fixture's tests share a model that doubles its input, which keeps
 * expected values exact while input layouts, output backings, threads and cancellation vary. The
 * other tests build their own programs, some of them damaged on purpose or using a state.
 */
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace platform::ml {
namespace {

using testing::FeatureSpec;
using testing::ModelBuilder;
using testing::TemporaryFolder;

// An empty map gives a provider without features, which is how the missing-input case is made.
MLDictionaryFeatureProvider inputs(std::map<std::string, MLMultiArray, std::less<>> arrays) {
    MLDictionaryFeatureProvider p;
    for (auto& [name, array] : arrays) p.set(name, MLFeatureValue(array));
    return p;
}

// Values are set by logical index and may be fewer than the elements: floats({2, 3}, {1}) sets the
// first element and leaves the other five as the array was created.
MLMultiArray floats(std::vector<std::int64_t> shape, const std::vector<float>& values,
                    MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    MLMultiArray a(std::move(shape), type);
    for (std::size_t i = 0; i < values.size(); ++i) a.setValueAt(static_cast<std::int64_t>(i), values[i]);
    return a;
}

// y = softmax(layer_norm(relu(x W1ᵀ + b1) W2ᵀ + b2)) with W1 = 2·I, b1 = [1, -10, 0, 0],
// W2 = reversal, b2 = 0, on x = [1, 2, 3, 4]:
// h = relu([3, -6, 6, 8]) = [3, 0, 6, 8]; z = [8, 6, 0, 3]; layer norm then softmax.
std::vector<double> referenceEndToEnd() {
    // The values entering the layer norm. Their mean is 17 / 4 = 4.25 and their variance 36.75 / 4
    // = 9.1875, so the final probabilities are roughly 0.56, 0.29, 0.04 and 0.11.
    const std::vector<double> z{8, 6, 0, 3};
    double mean = 0, var = 0;
    for (const double v : z) mean += v / 4;
    // Divides by the full count of 4, not by 3: the expected values use the population variance.
    for (const double v : z) var += (v - mean) * (v - mean) / 4;
    std::vector<double> n, e;
    double sum = 0;
    // The epsilon is added to the variance under the root and has to equal the "eps" constant in
    // buildEndToEnd, or the strictest tolerance could miss.
    for (const double v : z) n.push_back((v - mean) / std::sqrt(var + 1e-5));
    for (const double v : n) {
        e.push_back(std::exp(v));
        sum += e.back();
    }
    for (auto& v : e) v /= sum;
    return e;
}

// Writes the program that referenceEndToEnd computes by hand, so a change to the weights or steps
// in one must be made in the other. In the fp16 variant the weights and intermediate values are
// half precision, while the described input and output stay Float32.
void buildEndToEnd(ModelBuilder& b, const std::string& dtype) {
    const std::string t = "tensor<" + dtype + ", [1, 4]>";
    b.input({.name = "x", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}},
            dtype == "fp32" ? "" : t)
        .output({.name = "probabilities", .dataType = MLMultiArrayDataType::float32, .shape = {1, 4}})
        .metadata("config", "{\"layers\": 2}");
    if (dtype == "fp16")
        b.statement(t + " xh = cast(dtype = " + b.str("fp16") + ", x = x)[name = " + b.str("xh") + "];");
    // The first linear layer reads the cast value in the fp16 variant and the input itself
    // otherwise; the steps after it are the same for both.
    const std::string x = dtype == "fp16" ? "xh" : "x";
    // The weights are written row by row. Each row of w2 picks one element starting from the last,
    // so [3, 0, 6, 8] becomes [8, 6, 0, 3]. The -10 in b1 pushes the second element below zero,
    // which gives the relu something to clip.
    b.constant("w1", dtype, {4, 4}, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2})
        .constant("b1", dtype, {4}, {1, -10, 0, 0})
        .constant("w2", dtype, {4, 4}, {0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0})
        .constant("axes", "int32", {1}, {-1})
        .constant("eps", dtype, {}, {1e-5})
        .statement(t + " h = linear(bias = b1, weight = w1, x = " + x + ")[name = " + b.str("h") + "];")
        .statement(t + " r = relu(x = h)[name = " + b.str("r") + "];")
        .statement(t + " z = linear(weight = w2, x = r)[name = " + b.str("z") + "];")
        .statement(t + " n = layer_norm(axes = axes, epsilon = eps, x = z)[name = " + b.str("n") + "];")
        .statement(t + " s = softmax(axis = " + b.scalar("int32", "-1") + ", x = n)[name = " + b.str("s") +
                   "];");
    // Whichever branch runs, the last value must be called "probabilities", because outputs are
    // matched to the description by name.
    if (dtype == "fp16")
        b.statement("tensor<fp32, [1, 4]> probabilities = cast(dtype = " + b.str("fp32") +
                    ", x = s)[name = " + b.str("p") + "];");
    else
        b.statement(t + " probabilities = identity(x = s)[name = " + b.str("p") + "];");
}

TEST(ProgramModel, RunsTwoLinearLayersLayerNormAndSoftmax) {
    // The same network in two spellings of scalar constants and in two precisions. Half precision
    // keeps about three decimal digits, hence the looser 2e-3 for fp16.
    const struct {
        const char* name;
        std::string dtype;
        ModelBuilder::ScalarSpelling spelling;
        double tolerance;
    } cases[] = {
        {"fp32 short scalars", "fp32", ModelBuilder::ScalarSpelling::short_, 1e-5},
        {"fp32 long scalars", "fp32", ModelBuilder::ScalarSpelling::long_, 1e-5},
        {"fp16 storage", "fp16", ModelBuilder::ScalarSpelling::short_, 2e-3},
    };
    const auto expected = referenceEndToEnd();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ModelBuilder b("ios17", c.spelling);
        buildEndToEnd(b, c.dtype);
        const auto model = MLModel::load(b.write(folder.path() / "Tiny.mlmodelc"));
        const auto out = model->prediction(inputs({{"x", floats({1, 4}, {1, 2, 3, 4})}}));
        const auto p = out.featureValue("probabilities")->multiArrayValue();
        // Stops the test here if the output is no array, since the lines below dereference it.
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->dataType(), MLMultiArrayDataType::float32);
        ASSERT_EQ(p->shape(), (std::vector<std::int64_t>{1, 4}));
        for (std::int64_t i = 0; i < 4; ++i)
            EXPECT_NEAR(p->valueAt(i), expected[static_cast<std::size_t>(i)], c.tolerance);
    }
}

// Covers a ranged input, an enumerated input and custom metadata, then predicts with sizes that
// differ from the default shapes.
TEST(ProgramModel, ReadsTheDescriptionFromMetadata) {
    TemporaryFolder folder;
    ModelBuilder b;
    // The default length is 8, but the ranges allow a second dimension from 1 to 448.
    b.input({.name = "tokens",
             .dataType = MLMultiArrayDataType::int32,
             .shape = {1, 8},
             .ranges = {{1, 1}, {1, 448}}})
        .input({.name = "mask",
                .dataType = MLMultiArrayDataType::float16,
                .shape = {1, 64},
                .enumeratedShapes = {{1, 64}, {1, 128}}})
        .output({.name = "out", .dataType = MLMultiArrayDataType::float16, .shape = {1, 64}})
        .metadata("config", "{\"a\": 1}")
        .statement("tensor<fp16, [1, ?]> out = identity(x = mask)[name = " + b.str("out") + "];");
    const auto model = MLModel::load(b.write(folder.path() / "Described.mlmodelc"),
                                     {.computeUnits = MLComputeUnits::cpuAndNeuralEngine});
    const auto& d = model->modelDescription();
    // Must hold before inputs[0] is read and the constraints are dereferenced.
    ASSERT_EQ(d.inputs.size(), 2u);
    EXPECT_EQ(d.inputs[0].name, "tokens");
    const auto& tokens = *d.input("tokens")->multiArrayConstraint;
    EXPECT_EQ(tokens.dataType, MLMultiArrayDataType::int32);
    EXPECT_EQ(tokens.shape, (std::vector<std::int64_t>{1, 8}));
    EXPECT_EQ(tokens.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);
    // One range per dimension, in order: the first is fixed at 1, the second runs from 1 to 448.
    EXPECT_EQ(tokens.shapeConstraint.sizeRangeForDimension, (std::vector<MLSizeRange>{{1, 1}, {1, 448}}));
    const auto& mask = *d.input("mask")->multiArrayConstraint;
    EXPECT_EQ(mask.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::enumerated);
    EXPECT_EQ(mask.shapeConstraint.enumeratedShapes,
              (std::vector<std::vector<std::int64_t>>{{1, 64}, {1, 128}}));
    EXPECT_EQ(d.output("out")->multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(d.userDefinedMetadata.at("config"), "{\"a\": 1}");
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);

    // Length 3 lies inside the tokens range, and 128 is the second of the mask's enumerated
    // shapes. No statement uses tokens, yet they are supplied, because run() refuses a prediction
    // that lacks a program input.
    const auto out =
        model->prediction(inputs({{"tokens", MLMultiArray({1, 3}, MLMultiArrayDataType::int32)},
                                  {"mask", floats({1, 128}, {0.5f}, MLMultiArrayDataType::float16)}}));
    // The output's second size is unknown in the program, so it must follow the mask actually
    // passed: 128, not the described 64.
    EXPECT_EQ(out.featureValue("out")->multiArrayValue()->shape(), (std::vector<std::int64_t>{1, 128}));
    // 0.5 has an exact half-precision form, so the comparison needs no tolerance.
    EXPECT_EQ(out.featureValue("out")->multiArrayValue()->valueAt(0), 0.5);
}

// A fixture around one doubling model. GoogleTest creates a new fixture object for each test, so
// each gets a folder of its own and load() always writes into an empty one.
class ScaleModel : public ::testing::Test {
protected:
    // y = 2x through a matrix product (W = 2·I), with x and y described as Float32 [2, 3].
    std::shared_ptr<MLModel> load() {
        ModelBuilder b;
        b.input({.name = "x", .shape = {2, 3}})
            .output({.name = "y", .shape = {2, 3}})
            .constant("w", "fp32", {3, 3}, {2, 0, 0, 0, 2, 0, 0, 0, 2})
            .statement("tensor<fp32, [2, 3]> y = linear(weight = w, x = x)[name = " + b.str("y") + "];");
        return MLModel::load(b.write(folder.path() / "Scale.mlmodelc"));
    }
    // Removed with the fixture, after the model held by the test body has gone.
    TemporaryFolder folder;
};

// Each bad input must fail with the same error kind and a message that names both the model and
// the feature; the whole text is compared, so rewording a message breaks this test.
TEST_F(ScaleModel, RefusesBadInputsNamingModelAndFeature) {
    const auto model = load();
    // The wrong shape [3, 2] has the same six elements as [2, 3], so comparing element counts
    // would not catch it. The description's constraint refuses it before the program's own type is
    // consulted, hence "is not accepted" in the text.
    const struct {
        const char* name;
        MLDictionaryFeatureProvider input;
        std::string text;
    } cases[] = {
        {"missing", inputs({}), "Model 'Scale.mlmodelc' feature 'x': required input was not provided"},
        {"wrong shape", inputs({{"x", MLMultiArray({3, 2}, MLMultiArrayDataType::float32)}}),
         "Model 'Scale.mlmodelc' feature 'x': shape [3, 2] is not accepted (expected [2, 3])"},
        {"not an array", MLDictionaryFeatureProvider({{"x", MLFeatureValue(std::int64_t{3})}}),
         "Model 'Scale.mlmodelc' feature 'x': input must be a multi-array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)model->prediction(c.input);
            // Reached only if the prediction succeeded. Without it, an accepted bad input would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::featureType);
            EXPECT_EQ(e.description(), c.text);
        }
    }
}

TEST_F(ScaleModel, ConvertsInputTypesAndStrides) {
    const auto model = load();
    // Double input with rows padded to 16 elements.
    MLMultiArray x({2, 3}, MLMultiArrayDataType::float64, {16, 1});
    for (std::int64_t i = 0; i < 6; ++i) x.setValueAt(i, static_cast<double>(i) + 0.5);
    const auto y = model->prediction(inputs({{"x", x}})).featureValue("y")->multiArrayValue();
    ASSERT_TRUE(y);
    // Doubling i + 0.5 gives 2i + 1, so the last element is 5.5 * 2 = 11. A reader that ignored
    // the strides would pick up padding from the fourth element on.
    for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(y->valueAt(i), 2.0 * static_cast<double>(i) + 1.0);
}

// The cases take different paths: a dense float backing is filled as one block, a padded
// half-precision one element by element, and a backing that is also the input forces the input to
// be copied before the program runs.
TEST_F(ScaleModel, WritesIntoOutputBackingsIncludingAnInput) {
    const auto model = load();
    const struct {
        const char* name;
        bool backingIsInput;
        MLMultiArrayDataType backingType;
        std::vector<std::int64_t> strides;
    } cases[] = {
        {"separate fp32 backing", false, MLMultiArrayDataType::float32, {3, 1}},
        {"padded fp16 backing", false, MLMultiArrayDataType::float16, {16, 1}},
        {"the input itself", true, MLMultiArrayDataType::float32, {3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, because the last one overwrites its own input.
        const MLMultiArray x = floats({2, 3}, {1, 2, 3, 4, 5, 6});
        const MLMultiArray backing = c.backingIsInput ? x : MLMultiArray({2, 3}, c.backingType, c.strides);
        MLPredictionOptions options;
        options.outputBackings.emplace("y", backing);
        const auto y = model->prediction(inputs({{"x", x}}), options).featureValue("y")->multiArrayValue();
        ASSERT_TRUE(y);
        // The returned feature must be the caller's array, not a copy with equal contents.
        EXPECT_TRUE(y->sharesStorageWith(backing));
        // The backing itself is read, not the result. Its values run from 2 to 12, which half
        // precision holds exactly.
        for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(backing.valueAt(i), 2.0 * static_cast<double>(i + 1));
    }
}

TEST_F(ScaleModel, RefusesABackingOfTheWrongShape) {
    const auto model = load();
    MLPredictionOptions options;
    // Six elements would be enough room for the output, but a backing has to match the shape, not
    // just the count.
    options.outputBackings.emplace("y", MLMultiArray({6}, MLMultiArrayDataType::float32));
    try {
        (void)model->prediction(inputs({{"x", floats({2, 3}, {})}}), options);
        ADD_FAILURE() << "no error";
    } catch (const MLModelError& e) {
        EXPECT_EQ(
            e.description(),
            "Model 'Scale.mlmodelc' feature 'y': output backing has shape [6] but the output is [2, 3]");
    }
}

// One model is shared by all the threads without a lock, which holds up only while a stateless
// prediction changes nothing in the model.
TEST_F(ScaleModel, PredictsFromManyThreadsAtOnce) {
    const auto model = load();
    constexpr int kThreads = 8;
    std::vector<std::future<bool>> results;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The model
        // is captured by reference, which is sound because the futures are waited for before it
        // goes out of scope.
        results.push_back(std::async(std::launch::async, [&model, t] {
            for (int round = 0; round < 20; ++round) {
                // The number differs for each thread and round, as rounds stay below 100: thread
                // 3, round 7 uses 307 and expects 614. Values leaking from another prediction
                // would therefore show. The largest, 719, doubles exactly in float.
                const float v = static_cast<float>(t * 100 + round);
                const auto y = model->prediction(inputs({{"x", floats({2, 3}, {v, v, v, v, v, v})}}))
                                   .featureValue("y")
                                   ->multiArrayValue();
                for (std::int64_t i = 0; i < 6; ++i)
                    if (y->valueAt(i) != 2.0 * v) return false;
            }
            return true;
        }));
    }
    // get() waits for the thread and rethrows an exception from it, so a failed prediction is
    // reported as well as a wrong value.
    for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST_F(ScaleModel, BatchPredictionKeepsOrderAndCancellationStops) {
    const auto model = load();
    const auto a = inputs({{"x", floats({2, 3}, {1})}});
    const auto b = inputs({{"x", floats({2, 3}, {5})}});
    // The batch takes pointers, so both providers must outlive the call.
    const auto out = model->predictions({&a, &b});
    ASSERT_EQ(out.size(), 2u);
    // First elements 1 and 5 must come back as 2 and 10 in that order; swapped or repeated results
    // would show.
    EXPECT_EQ(out[0].featureValue("y")->multiArrayValue()->valueAt(0), 2.0);
    EXPECT_EQ(out[1].featureValue("y")->multiArrayValue()->valueAt(0), 10.0);

    std::stop_source stop;
    // Stopped before the call, so the check at the start of run() throws whatever the speed of the
    // model.
    stop.request_stop();
    EXPECT_THROW((void)model->prediction(a, {}, stop.get_token()), system::CancellationError);
}

// Each case writes a sound model, damages one file and loads it again, so the failure can only
// come from that damage. The error kind separates files that cannot be read from files whose
// contents are wrong.
TEST(ProgramModel, RefusesBrokenFoldersWithTheKindThatTellsWhy) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        MLModelError::Kind kind;
        std::string text; // prefix of the description
    } cases[] = {
        {"no coremldata.bin", [](const auto& p) { std::filesystem::remove(p / "coremldata.bin"); },
         MLModelError::Kind::io, "M.mlmodelc: coremldata.bin is missing"},
        {"no weight file", [](const auto& p) { std::filesystem::remove(p / "weights" / "weight.bin"); },
         MLModelError::Kind::io, "M.mlmodelc/model.mil line 5: operation 'const': cannot read weight file"},
        {"truncated weight file",
         [](const auto& p) { std::filesystem::resize_file(p / "weights" / "weight.bin", 100); },
         MLModelError::Kind::corrupt, ""},
        {"malformed metadata", [](const auto& p) { std::ofstream(p / "metadata.json") << "[{"; },
         MLModelError::Kind::corrupt, "M.mlmodelc/metadata.json: not valid JSON"},
        {"metadata nested without end",
         [](const auto& p) {
             // The brackets balance, so the text is well formed and only the depth limit can
             // refuse it. The same holds for the two cases below, which place the nesting inside a
             // feature's shape.
             std::ofstream(p / "metadata.json") << std::string(200'000, '[') << std::string(200'000, ']');
         },
         MLModelError::Kind::corrupt, "M.mlmodelc/metadata.json: values nested more than 64 deep"},
        {"a feature's shape nested without end",
         [](const auto& p) {
             std::ofstream(p / "metadata.json")
                 << R"([{"inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": )"
                 << std::string(200'000, '[') << std::string(200'000, ']') << "}]}]";
         },
         MLModelError::Kind::corrupt, "M.mlmodelc/metadata.json: values nested more than 64 deep"},
        // Shapes are usually JSON written into a string, read as a document of its own.
        {"a feature's shape text nested without end",
         [](const auto& p) {
             // The quotes make the shape a string, which is parsed separately. The error therefore
             // names the feature and not just the file.
             std::ofstream(p / "metadata.json")
                 << R"([{"inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": ")"
                 << std::string(200'000, '[') << std::string(200'000, ']') << "\"}]}]";
         },
         MLModelError::Kind::corrupt,
         "M.mlmodelc/metadata.json feature 'x': 'shape' holds values nested more than 64 deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ModelBuilder b;
        // The program adds a constant to its input. The two weight-file cases depend on that
        // constant being stored in weights/weight.bin.
        b.input({.name = "x", .shape = {1, 12}})
            .output({.name = "y", .shape = {1, 12}})
            .constant("w", "fp32", {1, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
            .statement("tensor<fp32, [1, 12]> y = add(x = x, y = w)[name = " + b.str("y") + "];");
        const auto path = b.write(folder.path() / "M.mlmodelc");
        c.damage(path);
        try {
            (void)MLModel::load(path);
            ADD_FAILURE() << "no error";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.description();
            // rfind with position 0 looks only at the beginning, so this is a starts-with test. An
            // empty prefix matches any text, leaving such a case to check the kind alone.
            EXPECT_EQ(e.description().rfind(c.text, 0), 0u) << e.description();
        }
    }
}

// A state is made from the model's description: sizes whose strides overflow are refused there.
TEST(ProgramModel, AStateWhoseSizesOverflowIsRefusedWhenMade) {
    TemporaryFolder folder;
    ModelBuilder b("ios18");
    b.input({.name = "x", .dataType = MLMultiArrayDataType::float16, .shape = {1, 4}})
        .state("acc", {2, 3})
        .output({.name = "y", .dataType = MLMultiArrayDataType::float16, .shape = {1, 4}})
        .statement("tensor<fp16, [1, 4]> y = identity(x = x)[name = " + b.str("y") + "];");
    const auto path = b.write(folder.path() / "Huge.mlmodelc");
    std::string metadata = system::readFile(path / "metadata.json");
    // The state is given a shape that x and y do not share, so the search finds its entry in the
    // metadata and not one of theirs.
    const auto at = metadata.find("[2, 3]");
    // Without a match, replace() would throw out_of_range and hide the real reason.
    ASSERT_NE(at, std::string::npos);
    // Replaces the six characters of "[2, 3]". Each new size is 2^62 and fits in 64 bits, but a
    // stride spanning two of them would be 2^124.
    metadata.replace(at, 6, "[4611686018427387904, 4611686018427387904, 4611686018427387904]");
    // The temporary stream closes at the end of this statement, so the new text is on disk before
    // the model is loaded.
    std::ofstream(path / "metadata.json") << metadata;
    // Outside the try block because loading must succeed: the refusal is expected from
    // makeState(), with the kind for bad parameters and not for a corrupt file.
    const auto model = MLModel::load(path);
    try {
        (void)model->makeState();
        ADD_FAILURE() << "no error";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::parameters) << e.description();
    }
}

// The program reads the state, adds x, writes the sum back and reads it again as y, so each
// prediction adds x once to what the state holds.
TEST(ProgramModel, RunsAStatefulAccumulator) {
    TemporaryFolder folder;
    ModelBuilder b("ios18");
    b.input({.name = "x", .dataType = MLMultiArrayDataType::float16, .shape = {1, 4}})
        .state("acc", {1, 4})
        .output({.name = "y", .dataType = MLMultiArrayDataType::float16, .shape = {1, 4}})
        .statement("tensor<fp16, [1, 4]> a = read_state(input = acc)[name = " + b.str("a") + "];")
        .statement("tensor<fp16, [1, 4]> s = add(x = a, y = x)[name = " + b.str("s") + "];")
        .statement("write_state(data = s, input = acc)[name = " + b.str("w") + "];")
        .statement("tensor<fp16, [1, 4]> y = read_state(input = acc)[name = " + b.str("y") + "];");
    const auto model = MLModel::load(b.write(folder.path() / "Acc.mlmodelc"));
    ASSERT_EQ(model->modelDescription().states.size(), 1u);
    // One state serves both predictions, which is what lets the second build on the first.
    const auto state = model->makeState();
    const auto x = inputs({{"x", floats({1, 4}, {1, 2, 3, 4}, MLMultiArrayDataType::float16)}});
    (void)model->prediction(x, *state);
    const auto y = model->prediction(x, *state).featureValue("y")->multiArrayValue();
    // The fourth element goes from 0 to 4 to 8. A result of 4 would mean that the first
    // prediction's write was lost.
    EXPECT_EQ(y->valueAt(3), 8.0);
    // Reads the state's own buffer and not an output: its first element has had 1 added twice.
    state->withMultiArray("acc", [](const MLMultiArray& buffer) { EXPECT_EQ(buffer.valueAt(0), 2.0); });
    // The overload without a state must refuse this model instead of running it with no state.
    EXPECT_THROW((void)model->prediction(x), MLModelError);
}

} // namespace
} // namespace platform::ml
