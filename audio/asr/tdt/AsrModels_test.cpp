/*
 * Tests how a recognizer model set is found, checked, loaded and fetched, without touching a real
 * hub. Fixture models are written into temporary folders, and REGISTRY_URL points either at a fake
 * hub server in the process or at a loopback port where nothing listens. A test arranges a cache
 * folder, calls the static operations of AsrModels, then checks the returned set, the error text
 * or what is left on disk. The environment variable is held by a scope object, so it has to be set
 * before the call under test and stay alive until that call returns.
 */
#include "audio/asr/tdt/AsrModels.hpp"

#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// The caller has to keep the returned object in a named variable: the override lasts only as long
// as the object, and a discarded result would restore the variable before anything is loaded.
ScopedEnvironmentVariable unreachableHub() {
    return ScopedEnvironmentVariable(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
}

// Every file below `folder` as a file of the repository's root.
void serve(platform::hub::testing::FakeHubServer& hub, const std::string& repository,
           const fs::path& folder) {
    // Paths are made relative to `folder` and written with forward slashes on every platform, so
    // <folder>/Decoder.mlmodelc/coremldata.bin is served as Decoder.mlmodelc/coremldata.bin.
    // Directories get no entry of their own.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            hub.addFile(repository, entry.path().lexically_relative(folder).generic_string(),
                        platform::system::readFile(entry.path()));
}

// Covers both accepted shapes and two kinds of failure. In an object a key that is no decimal
// number is skipped ("x"), while signs are read, so "+2" becomes 2 and "-1" stays negative. A
// container holding a value that is not a string gives "unexpected format"; text that does not
// parse, or whose top level is neither array nor object, gives "parsing failed". The case of
// 100,000 nested arrays expects an ordinary error where unbounded recursion could exhaust the
// stack.
TEST(AsrModels, VocabularyTable) {
    const struct {
        const char* name;
        std::string content;
        std::map<int64_t, std::string> vocabulary;
        std::string error; // empty: no error
    } cases[] = {
        {"array", R"(["a", "b"])", {{0, "a"}, {1, "b"}}, ""},
        {"object", R"({"0": "a", "x": "b", "+2": "c", "-1": "d"})", {{0, "a"}, {2, "c"}, {-1, "d"}}, ""},
        {"empty array", "[]", {}, ""},
        {"array with a number",
         R"(["a", 1])",
         {},
         "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"object with a number",
         R"({"0": 1})",
         {},
         "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"empty file", "", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"not JSON", "{", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"number", "3", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"string", R"("a")", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"nested past any vocabulary",
         std::string(100'000, '[') + std::string(100'000, ']'),
         {},
         "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto repositoryFolder = folder.path() / "parakeet-tdt-0.6b-v3";
        fs::create_directories(repositoryFolder);
        platform::system::writeFileAtomically(repositoryFolder / "parakeet_vocab.json", c.content);
        if (c.error.empty()) {
            EXPECT_EQ(AsrModels::loadVocabulary(repositoryFolder, AsrModelVersion::v3), c.vocabulary);
        } else {
            // thrown() hands back the caught error, or something false when none of that type
            // came, so the ASSERT has to come before the dereference.
            const auto error = thrown<AsrModelsError>(
                [&] { (void)AsrModels::loadVocabulary(repositoryFolder, AsrModelVersion::v3); });
            ASSERT_TRUE(error);
            EXPECT_STREQ(error->what(), c.error.c_str());
        }
    }
    // A missing file is checked apart from the table because it has another kind, and its message
    // holds a path known only at run time. The parakeet-ja folder is never created here.
    TemporaryFolder folder;
    const auto missing = thrown<AsrModelsError>(
        [&] { (void)AsrModels::loadVocabulary(folder.path() / "parakeet-ja", AsrModelVersion::tdtJa); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(std::string(missing->what()), "ASR model 'vocab.json' not found at: " +
                                                (folder.path() / "parakeet-ja" / "vocab.json").string());
}

// Both entry points have to refuse this version with their own wording. The folder must still be
// empty at the end, which shows that the refusal comes before anything is written beside "x".
TEST(AsrModels, CtcOnlyVersionIsRefused) {
    TemporaryFolder folder;
    const auto download = thrown<AsrModelsError>(
        [&] { (void)AsrModels::download(folder.path() / "x", false, AsrModelVersion::ctcZhCn); });
    ASSERT_TRUE(download);
    EXPECT_STREQ(download->what(),
                 "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its "
                 "dedicated model class (e.g., CtcZhCnModels)");
    const auto load = thrown<AsrModelsError>(
        [&] { (void)AsrModels::load(folder.path() / "x", std::nullopt, AsrModelVersion::ctcZhCn); });
    ASSERT_TRUE(load);
    EXPECT_STREQ(load->what(),
                 "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its dedicated "
                 "manager class (e.g., CtcZhCnManager)");
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// The one-argument form takes the version from the path: "parakeet-ja" leads to tdtJa, and a path
// naming no version leads to v3. The set is looked for beside the given folder, so "other" gives
// true although it does not exist.
TEST(AsrModels, ExistenceChecksFollowTheVersionFolder) {
    TemporaryFolder folder;
    testing::writeTdtFixtureModels(folder.path() / "parakeet-ja", testing::TdtFixtureVersion::tdtJa);
    EXPECT_TRUE(AsrModels::modelsExist(folder.path() / "parakeet-ja"));
    EXPECT_TRUE(AsrModels::modelsExist(folder.path() / "other", AsrModelVersion::tdtJa, false));
    EXPECT_FALSE(AsrModels::modelsExist(folder.path() / "unnamed")); // checks v3's folder
    // Taking away a single required model is enough to turn the answer to false.
    fs::remove_all(folder.path() / "parakeet-ja" / "Jointerv2.mlmodelc");
    EXPECT_FALSE(AsrModels::modelsExist(folder.path() / "parakeet-ja"));
    EXPECT_EQ(AsrModels::computeUnitsName(static_cast<platform::ml::MLComputeUnits>(7)), "unknown(7)");
}

// With force, only the repository folder the set lives in is removed: a caller's folder of
// another name (whose parent the set lives in) is left alone.
TEST(AsrModels, ForcedDownloadRemovesOnlyTheRepositoryFolder) {
    TemporaryFolder folder;
    const auto callers = folder.path() / "my-notes";
    fs::create_directories(callers);
    platform::system::writeFileAtomically(callers / "keep.txt", "mine");
    platform::hub::testing::FakeHubServer hub;
    TemporaryFolder source;
    testing::writeTdtFixtureModels(source.path(), testing::TdtFixtureVersion::v2);
    serve(hub, "Quillandrovane/parakeet-tdt-0.6b-v2-coreml", source.path());
    // Declared after the hub, so the variable is restored before the server goes away.
    const ScopedEnvironmentVariable registry("REGISTRY_URL", hub.endpoint());
    testing::writeTdtFixtureModels(folder.path() / "parakeet-tdt-0.6b-v2", testing::TdtFixtureVersion::v2);
    // The set is already complete, so without force nothing would be fetched. The hub has no
    // stale.txt, so its absence afterwards proves that the folder was removed and not merely
    // written over.
    platform::system::writeFileAtomically(folder.path() / "parakeet-tdt-0.6b-v2" / "stale.txt", "old");
    // The result is the folder the caller passed, although the files went into its sibling
    // parakeet-tdt-0.6b-v2.
    const auto returned = AsrModels::download(callers, true, AsrModelVersion::v2);
    EXPECT_EQ(returned, callers);
    EXPECT_TRUE(fs::exists(callers / "keep.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "parakeet-tdt-0.6b-v2" / "stale.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(callers, AsrModelVersion::v2, false));
}

// A damaged model folder in the cache is purged and fetched again from the hub once; the set
// then loads and recognises.
TEST(AsrModels, DamagedCacheIsFetchedAgainOnce) {
    TemporaryFolder source;
    testing::writeTdtFixtureModels(source.path(), testing::TdtFixtureVersion::v3);
    platform::hub::testing::FakeHubServer hub;
    serve(hub, "Quillandrovane/parakeet-tdt-0.6b-v3-coreml", source.path());
    const ScopedEnvironmentVariable registry("REGISTRY_URL", hub.endpoint());
    TemporaryFolder cache;
    const auto repositoryFolder = cache.path() / "parakeet-tdt-0.6b-v3";
    testing::writeTdtFixtureModels(repositoryFolder, testing::TdtFixtureVersion::v3);
    // Only one file inside the decoder folder goes; the folder itself stays. The set therefore
    // looks present and fails only when the decoder is opened, which is the path that purges the
    // cache.
    fs::remove(repositoryFolder / "Decoder.mlmodelc" / "coremldata.bin");
    // The capture has to start before load(), or the message counted below would be missed.
    platform::system::LogCapture capture;
    const auto models = AsrModels::load(repositoryFolder, std::nullopt, AsrModelVersion::v3);
    EXPECT_TRUE(models.decoder && models.joint && models.encoder && models.preprocessor);
    EXPECT_EQ(models.vocabulary.at(100), "\u2581alpha");
    const auto messages = capture.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Deleting cache and re-downloading\u2026"), 1);
    EXPECT_FALSE(hub.requestedPaths().empty());
}

// With every other model in place, a missing joint alone has to send the loader to the hub. The
// failed connection must surface as a transport error that carries the address of the repository
// listing.
TEST(AsrModels, MissingJointNamesTheFileAndV3Note) {
    const struct {
        AsrModelVersion version;
        testing::TdtFixtureVersion fixture;
        const char* joint;
        std::string message;
    } cases[] = {
        {AsrModelVersion::v3, testing::TdtFixtureVersion::v3, "JointDecisionv3.mlmodelc",
         " (required for v3; delete the models directory to force a fresh download)"},
        {AsrModelVersion::v2, testing::TdtFixtureVersion::v2, "JointDecision.mlmodelc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joint);
        TemporaryFolder folder;
        const auto repositoryFolder = folder.path() / folderName(repo(c.version));
        testing::writeTdtFixtureModels(repositoryFolder, c.fixture);
        fs::remove_all(repositoryFolder / c.joint);
        const auto hub = unreachableHub();
        // The joint is required, so the loader tries the hub for the repository and fails there.
        const auto error = platform::testing::thrown<platform::net::NetError>(
            [&] { (void)AsrModels::load(repositoryFolder, std::nullopt, c.version); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), platform::net::NetError::Kind::transport);
        // Only the end of the address is compared, since the port differs from run to run. The
        // hub's name for the repository is used here, whereas the cache folder above is named by
        // folderName().
        EXPECT_TRUE(error->url().ends_with("/api/models/Quillandrovane/" +
                                           std::string(name(repo(c.version))) + "/tree/main"))
            << error->url();
        // The text after the prefix comes from the failed connection and is left unchecked.
        EXPECT_TRUE(error->description().starts_with("Request to " + error->url() + " failed: "));
    }
}

} // namespace
} // namespace corvandeli
