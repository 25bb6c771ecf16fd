// The pipeline object's model discovery and download against a fake model hub on 127.0.0.1
// that serves the tiny fixture folder.

#include "speech/pipeline/Velonskrit.hpp"
#include "speech/pipeline/testing/VelonskritTestSupport.hpp"

#include "speech/config/WhisperError.hpp"

#include "platform/hub/testing/FakeHubServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace velonskrit {
namespace {

namespace fs = std::filesystem;
using namespace velonskrit::testing;
using quorincore::ModelState;

// Runs model discovery and download against a local fake hub and compares the chosen folder, the
// requested paths, the log lines and the errors with what the search rules should give. The hub
// lists decoy folders next to the real one, so that a unique match, a second narrower search and
// an ambiguous result can each be reached. Downloads land under a temporary base folder. Tests
// that depend on a repository config file add it themselves before they build a pipeline or call a
// static function.
const std::string kRepo(Velonskrit::defaultModelRepo);

// The test framework builds a new object for each test, so the hub's files, its record of requests
// and the base folder start afresh and nothing added in one test reaches another.
class VelonskritHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.addFolder(kRepo, "openai_whisper-tiny", tinyModelFolder());
        // Ends in "tiny" too, so the first search pattern finds two folders.
        hub.addFile(kRepo, "distil_whisper-tiny/MelSpectrogram.mlmodelc/model.mil", "decoy");
        // Both contain "openai": even the second pattern finds two.
        hub.addFile(kRepo, "openai_whisper-twin/a.bin", "1");
        hub.addFile(kRepo, "x_openai_whisper-twin/a.bin", "2");
    }

    // Leaves the load setting at its default, with which construction downloads but does not load.
    // An absent model leaves the choice to the repository's config file.
    [[nodiscard]] VelonskritConfig hubConfig(std::optional<std::string> model) const {
        return {.model = std::move(model),
                .downloadBase = base.path(),
                .modelEndpoint = hub.endpoint(),
                .verbose = false};
    }

    // Where a download is expected to end up: the repository's name under "models" in the base
    // folder, then the variant's own folder.
    [[nodiscard]] fs::path variantFolder(const std::string& name) const {
        return base.path() / "models" / kRepo / name;
    }

    // Matches anywhere in a path, so a folder name finds a request for a file inside it as well.
    [[nodiscard]] bool requested(const std::string& fragment) const {
        const auto paths = hub.requestedPaths();
        return std::any_of(paths.begin(), paths.end(), [&fragment](const std::string& path) {
            return path.find(fragment) != std::string::npos;
        });
    }

    platform::hub::testing::FakeHubServer hub;
    const platform::testing::TemporaryFolder base{"sorabeni-velonskrit-hub"};
};

TEST_F(VelonskritHubTest, DownloadsTheVariantThenLoadsPrewarmsAndTranscribes) {
    const struct {
        const char* model;
        bool decoyListed;
    } cases[] = {
        {"openai_whisper-tiny", false}, {"tiny", true}, // found through the "*openai*" pattern
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Velonskrit pipeline(hubConfig(c.model));
        // Fatal, because the loading below reads its files from this folder.
        ASSERT_EQ(pipeline.modelFolder(), variantFolder("openai_whisper-tiny"));
        EXPECT_TRUE(fs::exists(variantFolder("openai_whisper-tiny") / "TextDecoder.mlmodelc" / "model.mil"));
        EXPECT_FALSE(fs::exists(variantFolder("distil_whisper-tiny")));
        // The decoy may appear in the hub's listing, but none of its files may be asked for: the
        // snapshot has to use the pattern that left a single folder.
        EXPECT_FALSE(requested("distil_whisper-tiny"));
        EXPECT_EQ(pipeline.modelState(), ModelState::unloaded);

        StateRecorder recorder;
        // Installed after construction, so the recorded list starts with the explicit load.
        pipeline.setModelStateCallback(recorder.callback());
        pipeline.loadModels();
        pipeline.prewarmModels();
        const auto results = pipeline.transcribe(tone(80'000), DecodingOptions{.language = "en"});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]->text(), kTranscriptText);
        // Load gives the first pair and prewarm the second. A prewarmed pipeline does not count as
        // loaded, so transcribe loads it again and adds the third pair.
        EXPECT_EQ(recorder.take(),
                  (std::vector{ModelState::loading, ModelState::loaded, ModelState::prewarming,
                               ModelState::prewarmed, ModelState::loading, ModelState::loaded}));
        // Without this the second case would find the first one's files on disk, and its check for
        // a downloaded file would prove nothing.
        fs::remove_all(base.path() / "models");
    }
}

TEST_F(VelonskritHubTest, AnAbsentModelIsTheDeviceDefaultOfTheRepositoryFile) {
    // An empty identifier is a prefix of every device name.
    hub.addFile(kRepo, "config.json", R"({"name": "velonskrit-coreml", "version": "1",
        "device_support": [{"identifiers": [""],
                            "models": {"default": "openai_whisper-tiny", "supported": ["openai_whisper-tiny"]}}]})");
    // With no model named, the device's default from config.json becomes the variant. Its full
    // name matches one folder, so the first search is enough.
    const Velonskrit pipeline(hubConfig(std::nullopt));
    EXPECT_EQ(pipeline.modelFolder(), variantFolder("openai_whisper-tiny"));
}

TEST_F(VelonskritHubTest, FailuresAreReportedAsModelsUnavailable) {
    // setupModels puts this text in front of the message of whatever error stopped the search, so
    // the cases below only differ in what follows it.
    const std::string prefix = "Model not found. Please check the model or repo name and try again.\nError: ";
    const struct {
        const char* model;
        std::optional<std::string> repo;
        std::string message;
    } cases[] = {
        {"whisper-absent", std::nullopt,
         prefix + "No models found matching \"*openai*whisper-absent/*\" in " + kRepo},
        {"whisper-twin", std::nullopt,
         prefix + "Multiple models found matching \"*openai*whisper-twin/*\" in " + kRepo},
        {"openai_whisper-tiny", "owner/unknown", ""}, // the hub's answer follows the prefix
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto config = hubConfig(c.model);
        // An absent repository falls back to the default one, which is what kRepo holds; that is
        // why the first two messages end in kRepo.
        config.modelRepo = c.repo;
        try {
            const Velonskrit pipeline(config);
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
            if (c.message.empty()) {
                EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
                // The prefix alone is not enough: some text from the failed request has to follow
                // it.
                EXPECT_GT(std::string(error.what()).size(), prefix.size());
            } else {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
    }
}

TEST_F(VelonskritHubTest, AGivenFolderNeedsNoHub) {
    auto config = hubConfig("openai_whisper-tiny");
    // A given folder wins over the model name, which stays set here to show that it is ignored.
    config.modelFolder = tinyModelFolder().string();
    // With loading off, the empty request list below speaks for the choice of folder alone.
    config.load = false;
    const Velonskrit pipeline(config);
    EXPECT_EQ(pipeline.modelFolder(), tinyModelFolder());
    EXPECT_TRUE(hub.requestedPaths().empty());
}

TEST_F(VelonskritHubTest, DownloadReportsProgressUpToEveryFile) {
    std::vector<platform::hub::Progress> reports;
    const auto folder = Velonskrit::download(
        "openai_whisper-tiny", base.path(), false, kRepo, std::nullopt, hub.endpoint(),
        [&reports](const platform::hub::Progress& progress) { reports.push_back(progress); });
    EXPECT_EQ(folder, variantFolder("openai_whisper-tiny"));
    ASSERT_FALSE(reports.empty());
    int64_t files = 0;
    // A regular file adds 1 and a directory adds 0, so the sum is the number of files the hub
    // serves for this variant.
    for (const auto& entry : fs::recursive_directory_iterator(tinyModelFolder()))
        files += entry.is_regular_file();
    // The last report must count whole files, with none outstanding.
    EXPECT_EQ(reports.back().totalUnitCount, files);
    EXPECT_EQ(reports.back().completedUnitCount, files);
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 1.0);
}

TEST_F(VelonskritHubTest, DownloadLogsEverySearch) {
    const std::string in = " in " + kRepo;
    const struct {
        const char* variant;
        std::vector<std::string> lines;
    } cases[] = {
        {"openai_whisper-tiny",
         {"Searching for models matching \"*openai_whisper-tiny/*\"" + in,
          "Downloading model openai_whisper-tiny..."}},
        {"tiny",
         {"Searching for models matching \"*tiny/*\"" + in, "Multiple models found matching \"*tiny/*\"",
          "Searching for models matching \"*openai*tiny/*\"" + in,
          "Downloading model openai_whisper-tiny..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        LogCapture log;
        (void)Velonskrit::download(c.variant, base.path(), false, kRepo, std::nullopt, hub.endpoint());
        // Compares the order of the expected lines; progress lines that the download logs as well
        // may stand between or after them.
        EXPECT_TRUE(log.containsInOrder(c.lines));
        // A search that finds one folder is not followed by a second one.
        const auto searches = [](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("Searching for models", 0) == 0;
            });
        };
        // Counting the searches catches an extra one that the ordered comparison would let
        // through: one for the full name, two for "tiny".
        EXPECT_EQ(searches(log.take()), searches(c.lines));
    }
}

TEST_F(VelonskritHubTest, AvailableModelsAreTheSupportedOnesThatMatch) {
    hub.addFile(kRepo, "config.json", R"({"name": "velonskrit-coreml", "version": "1",
        "device_support": [{"identifiers": [""],
                            "models": {"default": "openai_whisper-tiny",
                                       "supported": ["openai_whisper-small", "openai_whisper-tiny",
                                                     "distil-whisper_distil-large-v3"]}}]})");
    // "openai_*" matches small and tiny, and "*tiny" matches tiny again, yet it is returned once;
    // the large model matches neither pattern.
    const auto models = Velonskrit::fetchAvailableModels(kRepo, {"openai_*", "*tiny"}, base.path(),
                                                         std::nullopt, "config.json", hub.endpoint());
    // Tiny stands before small although it sorts after it alphabetically, so the order comes from
    // the formatting step and not from the set of names.
    EXPECT_EQ(models, (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-small"}));
    EXPECT_EQ(
        Velonskrit::recommendedRemoteModels(kRepo, base.path(), std::nullopt, "config.json", hub.endpoint())
            .defaultModel,
        "openai_whisper-tiny");
}

} // namespace
} // namespace velonskrit
