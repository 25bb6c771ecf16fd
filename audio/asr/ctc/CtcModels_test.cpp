/*
 * Exercises the CTC model set against small fixture models written into temporary folders, with a
 * fake hub server standing in for the network. Environment variables point the code at that server
 * and at a temporary data folder, and are set before the calls that read them. Where the result
 * alone can't tell which path was taken, the captured log lines do: an early return, a direct load
 * or the compile fallback. Several tests change one folder step by step, so the order of their
 * blocks matters.
 */
#include "audio/asr/ctc/CtcModels.hpp"

#include "audio/asr/common/AsrModelsError.hpp"
#include "audio/asr/ctc/CustomVocabulary.hpp"
#include "audio/asr/ctc/testing/CacheRecoveryScenario.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/testing/CtcFixtureModels.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;

// The fake hub has to serve the files under the id that the loader asks for with the 110M variant;
// otherwise the downloads find nothing.
constexpr const char* kHubRepository = "Quillandrovane/parakeet-ctc-110m-coreml";

// Every file below `folder` as a file of the repository's root.
void serve(platform::hub::testing::FakeHubServer& hub, const fs::path& folder) {
    // Directories are skipped because the relative paths already imply them. `generic_string`
    // gives forward slashes, so a nested file is served as "AudioEncoder.mlmodelc/model.mil".
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            hub.addFile(kHubRepository, entry.path().lexically_relative(folder).generic_string(),
                        platform::system::readFile(entry.path()));
}

// Matches whole messages; `countPrefix` serves for lines that end in a path.
int64_t count(const std::vector<std::string>& messages, const std::string& line) {
    return std::count(messages.begin(), messages.end(), line);
}

int64_t countPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const auto& m) { return m.starts_with(prefix); });
}

TEST(CtcModels, Variants) {
    EXPECT_EQ(ctcModelVariant("ctc110m"), CtcModelVariant::ctc110m);
    EXPECT_EQ(ctcModelVariant("ctc06b"), CtcModelVariant::ctc06b);
    // Wrong case, empty text and a name one character short: neither case folding nor prefix
    // matching is accepted.
    for (const char* other : {"CTC110M", "", "ctc06"}) EXPECT_FALSE(ctcModelVariant(other)) << other;
    EXPECT_EQ(allCtcModelVariants(),
              (std::vector<CtcModelVariant>{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
    EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(folderName(repo(CtcModelVariant::ctc06b)), "parakeet-ctc-0.6b-coreml");
    // The folder need not exist, since the default directory is only composed as a path.
    const ScopedEnvironmentVariable home("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
              fs::path("/data/home/Corvandeli/Models/parakeet-ctc-110m-coreml"));
}

TEST(CtcModels, VocabularyTable) {
    // In the first row "+8" becomes 8 and "-2" stays negative, while "x" is no number and the
    // 20-digit key exceeds the 64-bit range; those two entries are dropped and the rest survive.
    // The array and the numeric value give an empty map, and only text that isn't JSON throws.
    const struct {
        const char* name;
        std::string content;
        std::map<int64_t, std::string> vocabulary;
        bool fails;
    } cases[] = {
        {"integer keys",
         R"({"7": "a", "+8": "b", "x": "c", "-2": "d", "99999999999999999999": "e"})",
         {{7, "a"}, {8, "b"}, {-2, "d"}},
         false},
        {"array", R"(["a", "b"])", {}, false},
        {"numbers as values", R"({"1": 2})", {}, false},
        {"not JSON", "{", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        platform::system::writeFileAtomically(folder.path() / "vocab.json", c.content);
        if (c.fails) {
            const auto error = platform::testing::thrown<nlohmann::json::parse_error>(
                [&] { (void)CtcModels::loadVocabulary(folder.path()); });
            ASSERT_TRUE(error);
            // Id 101 is the library's syntax error. The text holds one character, so the parser
            // meets the end of input at column 2.
            EXPECT_EQ(error->id, 101);
            EXPECT_STREQ(error->what(),
                         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
                         "while parsing object key - unexpected end of input; expected string literal");
        } else {
            EXPECT_EQ(CtcModels::loadVocabulary(folder.path()), c.vocabulary);
        }
    }
    // The brackets balance, so this is valid JSON and depth alone can be the reason for refusing
    // it. The error must be the set's own `AsrModelsError`, not a parse error.
    TemporaryFolder deepFolder;
    platform::system::writeFileAtomically(deepFolder.path() / "vocab.json",
                                          std::string(100'000, '[') + std::string(100'000, ']'));
    const auto deep = platform::testing::thrown<AsrModelsError>(
        [&] { (void)CtcModels::loadVocabulary(deepFolder.path()); });
    ASSERT_TRUE(deep);
    EXPECT_STREQ(deep->what(), "Failed to load ASR models: vocab.json: JSON nested deeper than 64 levels");
    // An empty folder must give `modelNotFound`, which callers can tell apart from unreadable
    // contents by its kind.
    TemporaryFolder empty;
    const auto missing =
        platform::testing::thrown<AsrModelsError>([&] { (void)CtcModels::loadVocabulary(empty.path()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), AsrModelsError::Kind::modelNotFound);
}

TEST(CtcModels, LoadDirect) {
    TemporaryFolder folder;
    // The folder name is deliberately unlike a repository's: a direct load reads the folder it is
    // given and doesn't depend on the name.
    const auto path = folder.path() / "anywhere";
    testing::writeCtcFixtureModels(path);
    platform::system::LogCapture capture;
    const auto models = CtcModels::loadDirect(path, CtcModelVariant::ctc06b);
    EXPECT_TRUE(models.melSpectrogram && models.encoder);
    // The same fixture is loaded as `ctc06b` here and as `ctc110m` below, because the variant is
    // merely carried into the result.
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.vocabulary.at(1), "\u2581zor");
    // Read before the next load, which loads the intact mel model again and logs its line a second
    // time.
    auto messages = capture.messages();
    EXPECT_EQ(countPrefix(messages, "Loaded MelSpectrogram directly from: "), 1);
    EXPECT_EQ(countPrefix(messages, "Loaded AudioEncoder directly from: "), 1);
    EXPECT_EQ(count(messages, "CTC models loaded with computeUnits: cpuAndNeuralEngine"), 1);

    // A damaged folder: the compile fallback has nothing to do, and the load error stands.
    platform::system::writeFileAtomically(path / "AudioEncoder.mlmodelc" / "model.mil", "not a program");
    // The mel model still loads and the encoder then fails. Catching `MLModelError` shows that the
    // original error is rethrown and not wrapped.
    const auto damaged = platform::testing::thrown<platform::ml::MLModelError>(
        [&] { (void)CtcModels::loadDirect(path, CtcModelVariant::ctc110m); });
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->kind(), platform::ml::MLModelError::Kind::corrupt);
    EXPECT_STREQ(damaged->what(),
                 "AudioEncoder.mlmodelc/model.mil line 1: expected 'program' but found 'not'");
    messages = capture.messages();
    // Once only, since the fallback branch is entered for the encoder alone.
    EXPECT_EQ(count(messages, "Direct load failed, attempting compilation..."), 1);
    EXPECT_EQ(
        count(messages, "AudioEncoder.mlmodelc is already compiled for this runtime; nothing to compile"), 1);

    // The encoder is still damaged at this point, yet the error names the mel model, because that
    // one is checked first.
    fs::remove_all(path / "MelSpectrogram.mlmodelc");
    const auto error = platform::testing::thrown<AsrModelsError>(
        [&] { (void)CtcModels::loadDirect(path, CtcModelVariant::ctc110m); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "ASR model 'MelSpectrogram' not found at: " + (path / "MelSpectrogram.mlmodelc").string());
}

// The cache recovery of every model set, with the CTC set's own files and log category.
TEST(CtcModels, LoadRecovery) {
    for (const auto& c : testing::kCacheRecoveryCases) {
        SCOPED_TRACE(c.name);
        // The encoder plays both the damaged and the missing model while the mel model is the one
        // kept, so a case breaks one half of the pair. The log category has to equal the name
        // given to the logger in CtcModels.cpp.
        const testing::CacheRecoveryScenario scenario(
            c, {.repoId = kHubRepository,
                .write = [](const fs::path& folder) { testing::writeCtcFixtureModels(folder); },
                .cacheFolderName = "parakeet-ctc-110m-coreml",
                .damagedModel = "AudioEncoder.mlmodelc",
                .missingModel = "AudioEncoder.mlmodelc",
                .keptModel = "MelSpectrogram.mlmodelc",
                .logCategory = "CtcModels"});
        // The load is passed as a callable so that the scenario can run it under the conditions of
        // the case.
        scenario.check([&] {
            const auto models = CtcModels::load(scenario.folder(), CtcModelVariant::ctc110m);
            EXPECT_TRUE(models.encoder && models.melSpectrogram);
            EXPECT_EQ(models.vocabulary.size(), 5U);
        });
    }
}

TEST(CtcModels, DownloadFetchesWhatTheLoaderLeftOut) {
    TemporaryFolder source;
    testing::writeCtcFixtureModels(source.path());
    platform::hub::testing::FakeHubServer hub;
    serve(hub, source.path());
    const ScopedEnvironmentVariable registry("REGISTRY_URL", hub.endpoint());
    TemporaryFolder cache;
    // Named after the repository, because the loader fills that sub-folder of the parent and
    // `download` returns the path it was given.
    const auto folder = cache.path() / "parakeet-ctc-110m-coreml";
    // Both models stay in place while the two JSON files go, so the loader has nothing to fetch
    // and only the extra check in `download` can bring them back.
    testing::writeCtcFixtureModels(folder);
    fs::remove(folder / "vocab.json");
    fs::remove(folder / "tokenizer.json");
    platform::system::LogCapture capture;
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, false), folder);
    // The missing vocabulary must keep the early return from being taken.
    EXPECT_EQ(countPrefix(capture.messages(), "CTC models already present at: "), 0);
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    // Present now: no loader call at all.
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, false), folder);
    // The first call logged no such line, so the single match belongs to the second call.
    EXPECT_EQ(count(capture.messages(), "CTC models already present at: " + folder.string()), 1);
    // Forced: the folder is removed and fetched whole again.
    platform::system::writeFileAtomically(folder / "stale.txt", "old");
    // The stale file is in no repository listing, so its absence afterwards proves that the folder
    // was removed and not just written over.
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    // Forced on a folder that is not there: nothing to remove, fetched normally.
    fs::remove_all(folder);
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true), folder);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
}

// The term list read with CTC token ids, the models fetched into the default folder.
TEST(CtcModels, VocabularyWithCtcTokens) {
    TemporaryFolder source;
    testing::writeCtcFixtureModels(source.path());
    platform::hub::testing::FakeHubServer hub;
    serve(hub, source.path());
    const ScopedEnvironmentVariable registry("REGISTRY_URL", hub.endpoint());
    TemporaryFolder home;
    // Moves the default model folder into the temporary home, so the test neither uses nor changes
    // a real cache.
    const ScopedEnvironmentVariable data("XDG_DATA_HOME", home.path().string());
    // The first line gives a term and, after the colon, an alias; the second is a term of two
    // words without one.
    platform::system::writeFileAtomically(home.path() / "terms.txt", "Zorvak: zor vak\nKel On\n");
    const auto [vocabulary, models] =
        CustomVocabularyContext::loadWithCtcTokens(home.path() / "terms.txt", CtcModelVariant::ctc110m);
    ASSERT_EQ(vocabulary.terms.size(), 2U);
    // These ids come from the fixture's tokenizer: two tokens for each term, with no id shared
    // between them.
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(vocabulary.terms[1].ctcTokenIds, (std::vector<int64_t>{3, 4}));
    // The CTC ids go into their own field, and the other id field stays unset.
    EXPECT_FALSE(vocabulary.terms[0].tokenIds);
    EXPECT_EQ(vocabulary.terms[0].aliases, (std::vector<std::string>{"zor vak"}));
    EXPECT_TRUE(models.encoder);
}

} // namespace
} // namespace corvandeli
