#include "platform/ml/ModelCompiler.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/PackageWriter.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using testing::FeatureSpec;
using testing::ModelBuilder;
using testing::TemporaryFolder;

// A program with what packages hold: weights in the weight file, inline values of several types
// (a negative float, a string, integers), a tuple argument and a branch with two nested blocks.
ModelBuilder richModel() {
    ModelBuilder b;
    b.input({.name = "x", .shape = {1, 4}})
        .input({.name = "p", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = "y", .shape = {1, 8}})
        .output({.name = "z", .shape = {1, 4}})
        .metadata("config", "{\"rate\": 24000}")
        .constant("w", "fp16", {4, 4}, {1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, -0.25, 0, 0, 1})
        .constant("bias", "fp32", {4}, {0.1, -2.5, 1e-7, 3.0})
        .statement("tensor<fp32, [1, 4]> h = linear(weight = w, bias = bias, x = x)[name = " + b.str("h") +
                   "];")
        .statement("tensor<fp32, [1, 4]> n = mul(x = h, y = " + b.scalar("fp32", "-0x1.8p+1") +
                   ")[name = " + b.str("n") + "];")
        .statement("tensor<fp32, [1, 8]> y = concat(axis = " + b.scalar("int32", "1") + ", interleave = " +
                   b.scalar("bool", "false") + ", values = (h, n))[name = " + b.str("y") + "];")
        .statement("tensor<int32, [1]> zero = const()[name = " + b.str("zero") +
                   ", val = tensor<int32, [1]>([0])];")
        .statement("tensor<bool, [1]> q = greater(x = p, y = zero)[name = " + b.str("q") + "];")
        .statement("bool s = squeeze(x = q)[name = " + b.str("s") + "];")
        .statement("tensor<fp32, [1, 4]> z = cond(pred = s)[name = " + b.str("z") +
                   "]\n"
                   "  { tensor<fp32, [1, 4]> a = add(x = h, y = x)[name = " +
                   b.str("a") +
                   "]; } -> (a)\n"
                   "  { tensor<fp32, [1, 4]> r = relu(x = n)[name = " +
                   b.str("r") + "]; } -> (r);");
    return b;
}

std::vector<float> outputOf(const MLModel& model, const char* name, float x0, int32_t p) {
    MLMultiArray x({1, 4}, MLMultiArrayDataType::float32);
    const float xs[] = {x0, -1.0f, 2.0f, 0.75f};
    for (int i = 0; i < 4; ++i) x.data<float>()[i] = xs[i];
    MLMultiArray pa({1}, MLMultiArrayDataType::int32);
    pa.data<int32_t>()[0] = p;
    const auto out =
        model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}, {"p", MLFeatureValue(pa)}}));
    const auto array = *out.featureValue(name)->multiArrayValue();
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = array.data<float>()[i];
    return values;
}

TEST(ModelCompiler, TheCompiledFolderLoadsAndAnswersAsThePackage) {
    const TemporaryFolder folder;
    auto b = richModel();
    const auto package = testing::writePackage(b, folder.path() / "M.mlpackage");
    const auto fromPackage = MLModel::load(package);
    const auto compiled = compileModelPackage(package, folder.path() / "M.mlmodelc");
    EXPECT_EQ(compiled, folder.path() / "M.mlmodelc");
    fs::remove_all(package); // the compiled folder stands on its own
    const auto fromFolder = MLModel::load(compiled);

    const auto& described = fromFolder->modelDescription();
    const auto& expected = fromPackage->modelDescription();
    EXPECT_EQ(described.inputs, expected.inputs);
    EXPECT_EQ(described.outputs, expected.outputs);
    EXPECT_EQ(described.userDefinedMetadata, expected.userDefinedMetadata);
    for (const int32_t p : {0, 1}) {
        SCOPED_TRACE(p);
        for (const char* name : {"y", "z"})
            EXPECT_EQ(outputOf(*fromFolder, name, 0.3f, p), outputOf(*fromPackage, name, 0.3f, p)) << name;
    }
}

TEST(ModelCompiler, RefusesADestinationThatExistsAndAMissingPackage) {
    const TemporaryFolder folder;
    auto b = richModel();
    const auto package = testing::writePackage(b, folder.path() / "M.mlpackage");
    fs::create_directories(folder.path() / "taken");
    const auto taken = platform::testing::thrown<MLModelError>(
        [&] { (void)compileModelPackage(package, folder.path() / "taken"); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->kind(), MLModelError::Kind::io);
    const auto missing = platform::testing::thrown<MLModelError>(
        [&] { (void)compileModelPackage(folder.path() / "None.mlpackage", folder.path() / "N.mlmodelc"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), MLModelError::Kind::io);
    EXPECT_FALSE(fs::exists(folder.path() / "N.mlmodelc"));
}

} // namespace
} // namespace platform::ml
