/*
 * Runs the store on temporary folders filled with tiny models. writeModel() puts a text into a
 * model's metadata and whereOf() reads it back, which tells apart models that share a name but
 * come from different places. writeAllTopLevel() lays out a complete repository, from which some
 * tests then take a model away. The tests go from locating files, through compiling a package on
 * disk, to the full load with its compute units and its failure.
 */
#include "audio/tts/cosyvoice3/CosyVoice3ModelStore.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/PackageWriter.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::testing::ModelBuilder;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// A one-operation model that says where it was written.
void writeModel(const fs::path& path, const std::string& where) {
    ModelBuilder b;
    // Computes y = x + 1 on a single value; 0x1p+0 is 1 in hexadecimal floating point.
    b.input({.name = "x", .shape = {1}})
        .output({.name = "y", .shape = {1}})
        .metadata("where", where)
        .statement("tensor<fp32, [1]> y = add(x = x, y = " + b.scalar("fp32", "0x1p+0") +
                   ")[name = " + b.str("y") + "];");
    // The extension selects the form: a package, which loadModel() has to compile, or a compiled
    // folder, which it loads directly.
    if (path.extension() == ".mlpackage") {
        (void)platform::ml::testing::writePackage(b, path);
    } else {
        (void)b.write(path);
    }
}

// at() throws when the key is absent, so a model not made by writeModel() ends the test instead of
// comparing as an empty text.
std::string whereOf(const std::shared_ptr<platform::ml::MLModel>& model) {
    return model->modelDescription().userDefinedMetadata.at("where");
}

// The names that loadIfNeeded() looks for. writeAllTopLevel() also uses them as the metadata text,
// so a model loaded into the wrong field would show.
const char* const kNames[] = {"LLM-Prefill-T256-M768-fp16", "LLM-Decode-M768-fp16", "Flow-N250-fp16",
                              "HiFT-T500-fp16"};

// One character is enough for the table file, because the store only locates it and does not read
// it.
void writeAllTopLevel(const fs::path& dir) {
    for (const char* name : kNames) writeModel(dir / (std::string(name) + ".mlmodelc"), name);
    fs::create_directories(dir / "embeddings");
    std::ofstream(dir / "embeddings" / "speech_embedding-fp16.safetensors") << "x";
}

// Candidates are added from the less to the more preferred, so each new one has to displace the
// answer before it. For the bundle that means from the sub-folder to the top, for the table from
// the top to the sub-folder.
TEST(CosyVoice3ModelStore, PrefersTopLevelThenCompiledThenSubFolders) {
    const TemporaryFolder folder;
    const fs::path dir = folder.path();
    const CosyVoice3ModelStore store(dir, MLComputeUnits::all);
    writeModel(dir / "flow-fp16-n250" / "Flow-N250-fp16.mlpackage", "sub package");
    EXPECT_EQ(store.locateBundle("flow-fp16-n250", "Flow-N250-fp16"),
              dir / "flow-fp16-n250" / "Flow-N250-fp16.mlpackage");
    writeModel(dir / "Flow-N250-fp16.mlmodelc", "top compiled");
    EXPECT_EQ(store.locateBundle("flow-fp16-n250", "Flow-N250-fp16"), dir / "Flow-N250-fp16.mlmodelc");

    std::ofstream(dir / "speech_embedding-fp16.safetensors") << "top";
    EXPECT_EQ(store.locateFile("embeddings", "speech_embedding-fp16.safetensors"),
              dir / "speech_embedding-fp16.safetensors");
    fs::create_directories(dir / "embeddings");
    std::ofstream(dir / "embeddings" / "speech_embedding-fp16.safetensors") << "sub";
    EXPECT_EQ(store.locateFile("embeddings", "speech_embedding-fp16.safetensors"),
              dir / "embeddings" / "speech_embedding-fp16.safetensors");
}

// Sorted, because directory_iterator gives its entries in no specified order and the tests compare
// whole lists.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Takes loadModel() through three states: a package with no compiled sibling, one with a sibling
// already there, and one that cannot be compiled.
TEST(CosyVoice3ModelStore, APackageIsCompiledOnceBesideItself) {
    const TemporaryFolder folder;
    const fs::path sub = folder.path() / "llm-fp16";
    const fs::path package = sub / "LLM-Prefill-T256-M768-fp16.mlpackage";
    const fs::path compiled = sub / "LLM-Prefill-T256-M768-fp16.mlmodelc";
    writeModel(package, "package");
    const platform::ml::MLModelConfiguration configuration{};
    EXPECT_EQ(whereOf(CosyVoice3ModelStore::loadModel(package, configuration)), "package");
    // The compiled folder took the temporary one's place; nothing else is left.
    EXPECT_TRUE(fs::exists(compiled / "model.mil"));
    // The exact list also rules out a leftover temporary folder. Its name begins with a dot, but
    // directory_iterator lists such names too.
    EXPECT_EQ(entriesOf(sub), (std::vector<std::string>{"LLM-Prefill-T256-M768-fp16.mlmodelc",
                                                        "LLM-Prefill-T256-M768-fp16.mlpackage"}));
    // A compiled sibling is loaded as it is, without compiling again.
    fs::remove_all(compiled);
    // The sibling carries another text than the package, so reading "compiled" back proves that
    // the package was passed over.
    writeModel(compiled, "compiled");
    EXPECT_EQ(whereOf(CosyVoice3ModelStore::loadModel(package, configuration)), "compiled");

    // A package that does not compile is refused, and leaves nothing beside it.
    const fs::path damaged = folder.path() / "flow" / "Flow-N250-fp16.mlpackage";
    fs::create_directories(damaged);
    // A manifest of cut-off JSON is all the package holds, so compiling it has to fail.
    std::ofstream(damaged / "Manifest.json") << "{";
    EXPECT_TRUE(thrown<platform::ml::MLModelError>(
        [&] { (void)CosyVoice3ModelStore::loadModel(damaged, configuration); }));
    // The damaged package is still there, with neither a compiled folder nor a temporary one
    // beside it.
    EXPECT_EQ(entriesOf(folder.path() / "flow"), std::vector<std::string>{"Flow-N250-fp16.mlpackage"});
}

// The first run compiles the prefill package found in its sub-folder; a later run finds the
// compiled folder there (the third candidate) and needs the package no more.
TEST(CosyVoice3ModelStore, ALaterRunFindsTheCompiledFolderInTheSubFolder) {
    const TemporaryFolder folder;
    const fs::path dir = folder.path();
    writeAllTopLevel(dir);
    // With the top-level folder gone, the package in llm-fp16 is the only prefill candidate left.
    // The other three models still load from the top.
    fs::remove_all(dir / "LLM-Prefill-T256-M768-fp16.mlmodelc");
    const fs::path package = dir / "llm-fp16" / "LLM-Prefill-T256-M768-fp16.mlpackage";
    writeModel(package, "prefill package");
    {
        // The inner scope ends the first store before the package is removed, so the later store
        // has only the files on disk to go by.
        CosyVoice3ModelStore first(dir, MLComputeUnits::cpuOnly);
        first.loadIfNeeded();
        EXPECT_EQ(whereOf(first.models().prefill), "prefill package");
    }
    fs::remove_all(package);
    CosyVoice3ModelStore later(dir, MLComputeUnits::cpuOnly);
    EXPECT_EQ(later.locateBundle("llm-fp16", "LLM-Prefill-T256-M768-fp16"),
              dir / "llm-fp16" / "LLM-Prefill-T256-M768-fp16.mlmodelc");
    later.loadIfNeeded();
    // The text still names the package although that is deleted: compiling carried the metadata
    // over, which shows where the compiled folder came from.
    EXPECT_EQ(whereOf(later.models().prefill), "prefill package");
    EXPECT_EQ(later.models().prefill->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

TEST(CosyVoice3ModelStore, LoadsTheFourModelsOnceWithTheirComputeUnits) {
    const TemporaryFolder folder;
    writeAllTopLevel(folder.path());
    // cpuOnly differs from the fixed cpuAndGPU of the other models, so the checks below can tell
    // which models follow the constructor's argument.
    CosyVoice3ModelStore store(folder.path(), MLComputeUnits::cpuOnly);
    const auto notInitialized = thrown<CosyVoice3Error>([&] { (void)store.models(); });
    ASSERT_TRUE(notInitialized);
    EXPECT_EQ(notInitialized->kind(), CosyVoice3Error::Kind::notInitialized);

    store.loadIfNeeded();
    const auto models = store.models();
    EXPECT_EQ(whereOf(models.prefill), "LLM-Prefill-T256-M768-fp16");
    EXPECT_EQ(whereOf(models.decode), "LLM-Decode-M768-fp16");
    EXPECT_EQ(whereOf(models.flow), "Flow-N250-fp16");
    EXPECT_EQ(whereOf(models.hift), "HiFT-T500-fp16");
    EXPECT_EQ(models.prefill->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.decode->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.hift->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.speechEmbeddingsFile(),
              folder.path() / "embeddings" / "speech_embedding-fp16.safetensors");
    // A second call must change nothing. The comparison below is between pointers, so it holds
    // only if the same loaded model is still in place, not an equal one loaded anew.
    store.loadIfNeeded();
    EXPECT_EQ(store.models().prefill, models.prefill);
}

TEST(CosyVoice3ModelStore, AMissingModelListsEveryPlaceSearchedAndLoadsNothing) {
    const TemporaryFolder folder;
    const fs::path dir = folder.path();
    writeAllTopLevel(dir);
    // HiFT is the last of the four to be located and loaded. A store that loaded each model as
    // soon as it was found would already hold three by the time of this failure.
    fs::remove_all(dir / "HiFT-T500-fp16.mlmodelc");
    CosyVoice3ModelStore store(dir, MLComputeUnits::all);
    const auto error = thrown<CosyVoice3Error>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(error);
    // description() gives the whole sentence with its prefix, unlike message(). The paths appear
    // in the order in which locateBundle() tries them.
    EXPECT_EQ(error->description(),
              "CosyVoice3 model file not found at: " + (dir / "HiFT-T500-fp16.mlmodelc").string() + ", " +
                  (dir / "HiFT-T500-fp16.mlpackage").string() + ", " +
                  (dir / "hift-fp16-t500" / "HiFT-T500-fp16.mlmodelc").string() + ", " +
                  (dir / "hift-fp16-t500" / "HiFT-T500-fp16.mlpackage").string());
    // The failed load must leave the store as it was before, so the accessor still reports
    // notInitialized and not a partly filled set.
    const auto notLoaded = thrown<CosyVoice3Error>([&] { (void)store.models(); });
    ASSERT_TRUE(notLoaded);
    EXPECT_EQ(notLoaded->kind(), CosyVoice3Error::Kind::notInitialized);
    EXPECT_STREQ(notLoaded->what(), "CosyVoice3 pipeline not initialized \u2014 call loadIfNeeded() first.");
}

} // namespace
} // namespace corvandeli
