/*
 * Exercises the path lookup on real temporary folders and the dimension getters on a model faked
 * in memory. The folder tests lay out just what the lookup inspects, so an empty directory passes
 * for a compiled model. Two of them add to one folder step by step, which makes the order of their
 * steps part of the test. The dimension test builds a description, wraps it in FakeModel and sends
 * one table of requests through both getters.
 */
#include "speech/core/ModelUtilities.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorincore {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::writeFileBytes;

void makeCompiled(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder / (name + ".mlmodelc"));
}

// The parent folders are created first because the file goes into the innermost one. The returned
// path is the inner model file, which is also what findModelInFolder reports for a package.
fs::path makePackage(const fs::path& folder, const std::string& name) {
    const fs::path model = folder / (name + ".mlpackage") / "Data" / "com.apple.CoreML" / "model.mlmodel";
    fs::create_directories(model.parent_path());
    writeFileBytes(model, "model");
    return model;
}

TEST(ModelUtilities, DetectModelURLPrefersTheCompiledForm) {
    // The four rows are the combinations of compiled and package being present. Just one expects
    // the package path; with neither present the compiled path is still the answer.
    const struct {
        const char* name;
        bool compiled;
        bool package;
        bool expectPackage;
    } cases[] = {
        {"both", true, true, false},
        {"package only", false, true, true},
        {"compiled only", true, false, false},
        {"neither", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that rows do not mix: a compiled model left from "both"
        // would change the answer for "package only".
        const TemporaryFolder folder{"model-utilities"};
        if (c.compiled) makeCompiled(folder.path(), "AudioEncoder");
        if (c.package) makePackage(folder.path(), "AudioEncoder");
        const fs::path expected = c.expectPackage ? folder.path() / "AudioEncoder.mlpackage" / "Data" /
                                                        "com.apple.CoreML" / "model.mlmodel"
                                                  : folder.path() / "AudioEncoder.mlmodelc";
        EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "AudioEncoder"), expected);
        // Passing false has to give the same answer as the two-argument form, package fallback
        // included.
        EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "AudioEncoder", false), expected);
    }
}

TEST(ModelUtilities, DetectModelURLSearchesSubfoldersForCompiledModelsOnly) {
    const TemporaryFolder folder{"model-utilities"};
    // With a package alone, the two-argument form would return the file inside it. The subfolder
    // search ignores packages and falls back to the direct compiled path, although nothing exists
    // there.
    makePackage(folder.path(), "TextDecoder");
    const fs::path direct = folder.path() / "TextDecoder.mlmodelc";
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "TextDecoder", true), direct);

    // The model sits two levels down in a dot-named folder, so this fails if the walk stops at the
    // first level or skips hidden names.
    makeCompiled(folder.path() / "openai_whisper-tiny" / ".hidden", "TextDecoder");
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "TextDecoder", true),
              folder.path() / "openai_whisper-tiny" / ".hidden" / "TextDecoder.mlmodelc");

    // A direct and a nested model now both exist. The direct one is tested before the walk starts,
    // so it has to win.
    makeCompiled(folder.path(), "TextDecoder");
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "TextDecoder", true), direct);
    // Here the walk cannot even be opened, and the result is the direct path under the missing
    // folder.
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path() / "missing", "TextDecoder", true),
              folder.path() / "missing" / "TextDecoder.mlmodelc");
}

TEST(ModelUtilities, FindModelInFolder) {
    const TemporaryFolder folder{"model-utilities"};
    // Both calls give nullopt by different routes: the first fails to open the listing, the second
    // finds no entry to match.
    EXPECT_EQ(ModelUtilities::findModelInFolder(folder.path() / "missing"), std::nullopt);
    EXPECT_EQ(ModelUtilities::findModelInFolder(folder.path()), std::nullopt);

    // A file with neither model extension must be passed over, not mistaken for a model.
    writeFileBytes(folder.path() / "config.json", "{}");
    const fs::path packageModel = makePackage(folder.path(), "A");
    EXPECT_EQ(ModelUtilities::findModelInFolder(folder.path()), packageModel);

    // Names on both sides of the package's, so the listing order cannot decide.
    makeCompiled(folder.path(), "0First");
    makeCompiled(folder.path(), "Z");
    // Either compiled folder may be listed first, so the check is on the extension and not on the
    // name. The ASSERT stops the test before an empty optional is dereferenced.
    const auto found = ModelUtilities::findModelInFolder(folder.path());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->extension(), ".mlmodelc");
}

// Serves a stored description, which is what the dimension getters read. The prediction override
// throws, so a getter that began to run the model would fail the test.
class FakeModel : public platform::ml::MLModel {
public:
    explicit FakeModel(platform::ml::MLModelDescription description) : description_(std::move(description)) {}
    // Returns a reference to the member, so pointers to features inside it stay valid while the
    // model lives and its description is unchanged.
    const platform::ml::MLModelDescription& modelDescription() const noexcept override {
        return description_;
    }
    const platform::ml::MLModelConfiguration& configuration() const noexcept override {
        return configuration_;
    }
    platform::ml::MLDictionaryFeatureProvider prediction(const platform::ml::MLFeatureProvider&,
                                                         const platform::ml::MLPredictionOptions&,
                                                         std::stop_token) const override {
        throw std::logic_error("not used");
    }

private:
    platform::ml::MLModelDescription description_;
    platform::ml::MLModelConfiguration configuration_;
};

// Sets both the type and the constraint, since dimensionOf gives nullopt if either is missing.
platform::ml::MLFeatureDescription arrayFeature(std::string name, std::vector<int64_t> shape) {
    platform::ml::MLFeatureDescription feature;
    feature.name = std::move(name);
    feature.type = platform::ml::MLFeatureType::multiArray;
    platform::ml::MLMultiArrayConstraint constraint;
    constraint.shape = std::move(shape);
    feature.multiArrayConstraint = constraint;
    return feature;
}

TEST(ModelUtilities, DimensionReadersUseTheDeclaredShape) {
    platform::ml::MLModelDescription description;
    description.inputs.push_back(arrayFeature("key_cache", {1, 1536, 1, 224}));
    platform::ml::MLFeatureDescription scalar;
    scalar.name = "temperature";
    scalar.type = platform::ml::MLFeatureType::doubleValue;
    description.inputs.push_back(scalar);
    // Declared as a multi-array but left without a constraint, to reach the check that the scalar
    // feature never gets to.
    platform::ml::MLFeatureDescription untyped;
    untyped.name = "untyped";
    untyped.type = platform::ml::MLFeatureType::multiArray;
    description.inputs.push_back(untyped);
    description.outputs.push_back(arrayFeature("logits", {1, 1, 51865}));
    // The model keeps its own copy of the description, so features have to be added before this
    // line to be seen.
    const FakeModel model(description);

    // "logits" exists as an output, so requesting it as an input shows that the two lists are
    // searched separately. Its shape has three sizes, which makes 3 the first position out of
    // range.
    const struct {
        const char* name;
        const platform::ml::MLModel* model;
        bool output;
        const char* feature;
        int64_t position;
        std::optional<int64_t> expected;
    } cases[] = {
        {"input dimension", &model, false, "key_cache", 1, 1536},
        {"output dimension", &model, true, "logits", 2, 51865},
        {"no model", nullptr, true, "logits", 2, std::nullopt},
        {"unknown name", &model, false, "logits", 0, std::nullopt},
        {"not an array", &model, false, "temperature", 0, std::nullopt},
        {"no array constraint", &model, false, "untyped", 0, std::nullopt},
        {"position past the shape", &model, true, "logits", 3, std::nullopt},
        {"negative position", &model, false, "key_cache", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dimension = c.output
                                   ? ModelUtilities::getModelOutputDimension(c.model, c.feature, c.position)
                                   : ModelUtilities::getModelInputDimension(c.model, c.feature, c.position);
        EXPECT_EQ(dimension, c.expected);
    }
}

} // namespace
} // namespace quorincore
