/*
 * Pins down how a device identifier is turned into model recommendations, how a stored
 * configuration is decoded and merged with the built-in one, and how the configuration is fetched
 * from a model hub. The lookup and decoding tests work on values in memory; the fetch tests run a
 * real HTTP exchange against a local server and write into a temporary folder. Log lines are part
 * of the checked behaviour, so a capture object hooks the process-wide logger for the length of a
 * scope. It must exist before the call whose lines are wanted. The expected lists of the built-in
 * table are compared in order, so reordering that table breaks them as surely as changing a name.
 */
#include "speech/config/ModelSupport.hpp"

#include "speech/config/ModelVariant.hpp"
#include "speech/core/Logging.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/Json.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/text/Characters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using quorincore::Logging;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Cuts at single spaces and drops empty items, so doubled, leading or trailing spaces add nothing.
// After the last item end is text.size(), and start = end + 1 then lies past the end and stops the
// loop: "a b" gives "a" at 0 to 1, "b" at 2 to 3, then start is 4.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find(' ', start), text.size());
        if (end > start) items.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The names new in the M1 and M2 entries of the built-in table.
const std::vector<std::string> kLargeOnlyNames = split(
    "openai_whisper-large-v2 openai_whisper-large-v3 distil-whisper_distil-large-v3 "
    "openai_whisper-large-v2_turbo "
    "openai_whisper-large-v3_turbo distil-whisper_distil-large-v3_turbo openai_whisper-large-v3-v20240930 "
    "openai_whisper-large-v3-v20240930_turbo");

// Collects the lines logged while it lives, through the one shared logger. Two captures must not
// overlap: the later one replaces the callback of the earlier, and the first to die silences the
// logger for both.
class LogCapture {
public:
    LogCapture() {
        // Debug is needed because a matched device is logged at that level; at info only the
        // misses would be seen.
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        // The callback keeps a pointer to this object, which is why the destructor must remove it
        // and why copying is deleted.
        Logging::shared().setLoggingCallback([this](const std::string& line) {
            const std::scoped_lock lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        // Detached before the members die, so a later log line cannot reach a destroyed vector.
        // The level goes to none rather than to whatever was set before the capture.
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Hands out a copy made under the lock, so the caller can walk it while further lines arrive.
    [[nodiscard]] std::vector<std::string> lines() const {
        const std::scoped_lock lock(mutex_);
        return lines_;
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_; // guarded by mutex_
};

// Known models are expected in the order they first appear across the entries, and a disabled list
// is the known list minus the entry's supported names, in the same order. Moving a name in the
// built-in table therefore changes several expectations here at once.
TEST(ModelSupportConfig, BuiltInKnownModelsAndDisabledLists) {
    const auto& config = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(config.repoName(), "velonskrit-coreml-fallback");
    EXPECT_EQ(config.repoVersion(), "0.4");
    EXPECT_EQ(
        Constants::knownModels(),
        split("openai_whisper-base openai_whisper-base.en openai_whisper-tiny openai_whisper-tiny.en "
              "openai_whisper-small openai_whisper-small.en openai_whisper-large-v2_949MB "
              "openai_whisper-large-v2_turbo_955MB openai_whisper-large-v3_947MB "
              "openai_whisper-large-v3_turbo_954MB distil-whisper_distil-large-v3_594MB "
              "distil-whisper_distil-large-v3_turbo_600MB openai_whisper-large-v3-v20240930_626MB "
              "openai_whisper-large-v3-v20240930_turbo_632MB openai_whisper-large-v2 openai_whisper-large-v3 "
              "distil-whisper_distil-large-v3 openai_whisper-large-v2_turbo openai_whisper-large-v3_turbo "
              "distil-whisper_distil-large-v3_turbo openai_whisper-large-v3-v20240930 "
              "openai_whisper-large-v3-v20240930_turbo"));
    const auto& entries = config.deviceSupports();
    // An assertion that stops the test, since the lines below index up to entry 5.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[1].models.disabled, kLargeOnlyNames);
    EXPECT_EQ(entries[5].models.disabled, kLargeOnlyNames);
    EXPECT_TRUE(entries[3].models.disabled.empty());
    EXPECT_EQ(
        entries[2].models.disabled,
        split("openai_whisper-large-v2_turbo_955MB openai_whisper-large-v3_turbo_954MB "
              "distil-whisper_distil-large-v3_turbo_600MB openai_whisper-large-v3-v20240930_turbo_632MB "
              "openai_whisper-large-v2_turbo openai_whisper-large-v3_turbo "
              "distil-whisper_distil-large-v3_turbo "
              "openai_whisper-large-v3-v20240930 openai_whisper-large-v3-v20240930_turbo"));
    // Supported and disabled names together make up the known list: 14 names in the first part of
    // the table plus the 8 of kLargeOnlyNames are 22. A supported name missing from the known
    // list, or a repeated one, would upset the sum.
    EXPECT_EQ(entries[0].models.disabled.size() + entries[0].models.supported.size(), 22u);
    EXPECT_EQ(config.defaultSupport().models.defaultModel, "openai_whisper-base");
    // The default entry supports all known names, so a device without a match has nothing
    // disabled.
    EXPECT_EQ(config.defaultSupport().models.supported, Constants::knownModels());
    EXPECT_FALSE(config.defaultSupport().chips);
}

// Matching compares text, not numbers: "iPad13,1" is a prefix of "iPad13,18" as well, and only the
// length rule picks the right entry. A case with a null log checks the recommendation alone.
TEST(ModelSupportConfig, LookupTakesTheLongestPrefix) {
    const struct {
        const char* device;
        const char* defaultModel;
        const char* log;
    } cases[] = {
        {"iPhone16,2", "openai_whisper-base",
         R"(Matched iPhone16,2 to devices: ["iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"])"},
        {"Mac15,7", "openai_whisper-large-v3-v20240930", nullptr},
        {"MacBookPro18,3", "openai_whisper-large-v3-v20240930_626MB", nullptr},
        {"iPad13,10", "openai_whisper-large-v3-v20240930_626MB", nullptr}, // not iPad13,1
        {"iPad13,18", "openai_whisper-base", nullptr},                     // iPad13,18 beats iPad13,1
        {"iPad14,10", "openai_whisper-large-v3-v20240930", nullptr},       // not iPad14,1
        {"Mac12,1", "openai_whisper-base", "No device support found for Mac12,1, using default"},
        {"", "openai_whisper-base", "No device support found for , using default"},
        {"Standard PC (Q35 + ICH9, 2009)", "openai_whisper-base",
         "No device support found for Standard PC (Q35 + ICH9, 2009), using default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // Made anew in each turn, so lines() holds just what this lookup logged. The comparison
        // with a one-element vector also fails if the lookup logs a second line.
        const LogCapture capture;
        const ModelSupport support = modelSupport(c.device);
        EXPECT_EQ(support.defaultModel, c.defaultModel);
        if (c.log != nullptr) {
            EXPECT_EQ(capture.lines(), std::vector<std::string>{c.log});
        }
    }
    const auto unmatched = modelSupport("Mac12,1");
    EXPECT_EQ(unmatched.supported, Constants::knownModels());
    EXPECT_TRUE(unmatched.disabled.empty());
    // Compares the default model and both lists through the defaulted equality, so the wrapper in
    // the other namespace cannot drift from the function it stands for.
    EXPECT_EQ(quorincore::ModelUtilities::modelSupport("Mac15,7"), modelSupport("Mac15,7"));
}

// Both entries offer a prefix of the same length for "Dev1,5", so their order in the vector
// decides. Known models are collected from both entries, which is why the winner's disabled list
// holds the loser's "second".
TEST(ModelSupportConfig, EqualPrefixesGoToTheEarlierEntry) {
    const ModelSupportConfig config(
        "other", "1",
        {DeviceSupport{.identifiers = {"Dev1"}, .models = {.defaultModel = "first", .supported = {"first"}}},
         DeviceSupport{.identifiers = {"Dev1"},
                       .models = {.defaultModel = "second", .supported = {"second"}}}},
        true);
    EXPECT_EQ(config.deviceSupports().size(), 2u); // "other" is no part of the built-in name: no merge
    EXPECT_EQ(config.modelSupport("Dev1,5").defaultModel, "first");
    EXPECT_EQ(config.modelSupport("Dev1,5").disabled, std::vector<std::string>{"second"});
}

// The name "velonskrit-coreml" is contained in the built-in "velonskrit-coreml-fallback", which
// switches merging on. "iPhone15" is shared with the built-in entry at index 1, so that entry
// extends the decoded one instead of being appended; "Pixel9" is shared with none. The total is 2
// decoded plus 5 appended entries.
TEST(ModelSupportConfig, DecodedConfigMergesWithTheBuiltInDevices) {
    const auto config = ModelSupportConfig::fromJson(platform::system::parseJson(R"({
        "name": "velonskrit-coreml", "version": "1.0", "extra": true,
        "device_support": [
            {"identifiers": ["iPhone15"], "models": {"default": "custom-base", "supported": ["custom-base", "openai_whisper-base"]}},
            {"chips": "X1", "identifiers": ["Pixel9"], "models": {"default": "custom-tiny", "supported": ["custom-tiny"]}}
        ]})"));
    const auto& entries = config.deviceSupports();
    ASSERT_EQ(entries.size(), 2u + 5u); // the file's two, then built-in entries 1, 3, 4, 5, 6
    // The decoded names keep their place at the front, then come the built-in names not yet
    // present. "openai_whisper-base" is in both lists and must appear once, so the loop skips it.
    std::vector<std::string> expectedSupported{"custom-base", "openai_whisper-base"};
    for (const auto& name : Constants::fallbackModelSupportConfig().deviceSupports()[1].models.supported) {
        if (name != "openai_whisper-base") expectedSupported.push_back(name);
    }
    EXPECT_EQ(entries[0].models.supported, expectedSupported);
    // A merge extends the supported list alone: the decoded default model, identifiers and missing
    // chips stay as the stored data gave them.
    EXPECT_EQ(entries[0].models.defaultModel, "custom-base");
    EXPECT_EQ(entries[0].identifiers, std::vector<std::string>{"iPhone15"});
    EXPECT_FALSE(entries[0].chips);
    EXPECT_EQ(entries[1].chips, "X1");
    EXPECT_EQ(entries[2].chips, "A12, A13, S9, S10");
    EXPECT_EQ(entries[3].chips, "M1");
    EXPECT_EQ(entries[6].chips, "A15");
    // Decoded entries come before the appended ones, so their names lead the known list too.
    EXPECT_EQ(config.knownModels().front(), "custom-base");
    EXPECT_EQ(config.modelSupport("iPhone15,4").defaultModel, "custom-base");
    // The merged entry kept "iPhone15" as its single identifier, so "iPhone16,1" must not receive
    // "custom-base" although the built-in entry behind the merge lists "iPhone16".
    EXPECT_EQ(config.modelSupport("iPhone16,1").defaultModel, "openai_whisper-base");

    // Writing gives back the decoded entries; decoding that again merges nothing new.
    const auto again = ModelSupportConfig::fromJson(config.toJson());
    // The name is unchanged, so decoding merges once more, but by now the built-in names and
    // entries are present. The comparison covers the disabled lists as well, which are not stored
    // and have to be derived again.
    EXPECT_EQ(again.deviceSupports(), config.deviceSupports());
    // An absent value is left out of the object rather than written as null.
    EXPECT_FALSE(config.toJson().at("device_support")[0].contains("chips"));
}

// The description starts with the path of the object lacking the key, as in "device_support[0]: ";
// at the top level there is no path and no prefix. An empty "identifiers" array counts as present,
// so the second case gets as far as the missing "models".
TEST(ModelSupportConfig, DecodingFailures) {
    const struct {
        const char* name;
        const char* json;
        const char* description;
    } cases[] = {
        {"no identifiers",
         R"({"name":"n","version":"1","device_support":[{"models":{"default":"a","supported":[]}}]})",
         "device_support[0]: No value associated with key \"identifiers\"."},
        {"no models", R"({"name":"n","version":"1","device_support":[{"identifiers":[]}]})",
         "device_support[0]: No value associated with key \"models\"."},
        {"no version", R"({"name":"n","device_support":[]})", "No value associated with key \"version\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)ModelSupportConfig::fromJson(platform::system::parseJson(c.json));
            // Reached only when decoding did not throw. An exception of another type passes the
            // handler below and fails the test by itself.
            ADD_FAILURE() << "decoded";
        } catch (const platform::system::JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), platform::system::JsonDecodingError::Kind::keyNotFound);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// In "listing", two paths share the folder "openai_whisper-base" and give one name, while
// "config.json" names no size and gives none. In "sizes then text", "b-openai_whisper-base"
// precedes "openai_whisper-base.en" because both are base and "b" sorts before "o"; the medium
// model still comes before the large ones, whatever their text.
TEST(ModelSupport, FormatModelFiles) {
    const struct {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> names;
    } cases[] = {
        {"listing",
         {"openai_whisper-large-v3/AudioEncoder.mlmodelc/weights", "openai_whisper-base/config.json",
          "openai_whisper-tiny.en/x", "openai_whisper-base/y", "config.json"},
         {"openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-large-v3"}},
        {"size suffix without a marker",
         {"openai_whisper-small.en_217MB/a", "openai_whisper-small/b"},
         {"openai_whisper-small"}},
        {"sizes then text",
         {"distil-whisper_distil-large-v3/a", "openai_whisper-medium/a", "openai_whisper-large-v2/a",
          "openai_whisper-base.en/a", "openai_whisper-tiny/a", "b-openai_whisper-base/a"},
         {"openai_whisper-tiny", "b-openai_whisper-base", "openai_whisper-base.en", "openai_whisper-medium",
          "distil-whisper_distil-large-v3", "openai_whisper-large-v2"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatModelFiles(c.paths), c.names);
        EXPECT_EQ(quorincore::ModelUtilities::formatModelFiles(c.paths), c.names);
    }
}

// The rows stand in the order of allModelVariants, because one index walks both. A new size needs
// a row at the matching place, and the table must not grow longer than the array.
TEST(ModelVariant, DescriptionsAndLanguages) {
    const struct {
        ModelVariant variant;
        const char* description;
        bool multilingual;
    } cases[] = {
        {ModelVariant::tiny, "tiny", true},        {ModelVariant::tinyEn, "tiny.en", false},
        {ModelVariant::base, "base", true},        {ModelVariant::baseEn, "base.en", false},
        {ModelVariant::small, "small", true},      {ModelVariant::smallEn, "small.en", false},
        {ModelVariant::medium, "medium", true},    {ModelVariant::mediumEn, "medium.en", false},
        {ModelVariant::large, "large", true},      {ModelVariant::largev2, "large-v2", true},
        {ModelVariant::largev3, "large-v3", true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].description);
        EXPECT_EQ(allModelVariants[i], cases[i].variant);
        EXPECT_EQ(description(cases[i].variant), cases[i].description);
        EXPECT_EQ(isMultilingual(cases[i].variant), cases[i].multilingual);
    }
    // A const object without an initializer compiles because the members all have default values;
    // the checks below fix those defaults.
    const ModelComputeOptions options;
    EXPECT_EQ(options.melCompute, platform::ml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(options.audioEncoderCompute, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(options.textDecoderCompute, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(options.prefillCompute, platform::ml::MLComputeUnits::cpuOnly);
}

// Two names may share one code, as "burmese" and "myanmar" do with "my", so there can be fewer
// codes than the 112 names. The set of codes must not accept a language name.
TEST(Constants, Values) {
    EXPECT_EQ(Constants::languages().size(), 112u);
    const struct {
        const char* name;
        const char* code;
    } cases[] = {{"english", "en"}, {"japanese", "ja"},  {"haitian creole", "ht"}, {"burmese", "my"},
                 {"myanmar", "my"}, {"hawaiian", "haw"}, {"cantonese", "yue"},     {"mandarin", "zh"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Constants::languages().at(c.name), c.code);
        EXPECT_TRUE(Constants::languageCodes().contains(c.code));
    }
    EXPECT_FALSE(Constants::languageCodes().contains("english"));
    // size() counts bytes and characterCount counts characters: 13 bytes for 9 characters means
    // that some take several bytes. Code that walks these strings byte by byte would split them.
    EXPECT_EQ(Constants::defaultPrependPunctuations.size(), 13u);
    EXPECT_EQ(platform::text::characterCount(Constants::defaultPrependPunctuations), 9);
    EXPECT_EQ(Constants::defaultAppendPunctuations.size(), 31u);
    EXPECT_EQ(platform::text::characterCount(Constants::defaultAppendPunctuations), 17);
    // The window is 30 seconds of audio, expressed in samples at the speech rate.
    EXPECT_EQ(Constants::defaultWindowSamples, 30 * kSpeechSampleRate);
}

// A model hub on 127.0.0.1: one listing per repository, files by path.
class FakeHub {
public:
    // Registers both routes before the server thread starts, then returns only once the server
    // answers, so a test can use endpoint() at once.
    explicit FakeHub(std::map<std::string, std::string> files) : files_(std::move(files)) {
        server_.Get(R"(/api/models/([^/]+/[^/]+)/revision/(.+))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        record(request);
                        // Another repository or revision gets status 500 instead of an empty
                        // listing, which lets a test tell a failed listing from one without
                        // matches.
                        if (request.matches[1] != "owner/models" || request.matches[2] != "main") {
                            response.status = 500;
                            response.set_content("internal trouble", "text/plain");
                            return;
                        }
                        // files_ is a std::map, so the listing comes out sorted by path:
                        // "a/config.json" before "config.json". The tests on several matches rely
                        // on this order to know which file is first.
                        nlohmann::json listing = {{"siblings", nlohmann::json::array()}};
                        for (const auto& [path, content] : files_)
                            listing["siblings"].push_back({{"rfilename", path}});
                        response.set_content(listing.dump(), "application/json");
                    });
        server_.Get(R"(/owner/models/resolve/main/(.+))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        record(request);
                        const auto file = files_.find(request.matches[1]);
                        if (file == files_.end()) {
                            response.status = 404;
                            return;
                        }
                        response.set_content(file->second, "application/octet-stream");
                    });
        // The system picks a free port, so hubs cannot collide on a fixed one. Binding happens
        // before the thread starts, so port_ is settled by the time anything reads it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The probe that follows asks for a path neither route covers. The 404 it receives is
        // still a response, and that is all the check asks for; the result is false only if no
        // response came.
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        // stop() is lost on a server whose accept loop has not started; an answer proves it has.
        if (!httplib::Client("127.0.0.1", port_).Get("/ready"))
            throw std::runtime_error("fake hub not ready");
        const std::scoped_lock lock(mutex_);
        requests_.clear();
    }
    // Ends the accept loop so that the join in the destructor of thread_ can return. The stop
    // request a jthread sends by itself would not do, as the lambda takes no stop token.
    ~FakeHub() { server_.stop(); }
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "<path> <authorization header>" of every request, in order.
    [[nodiscard]] std::vector<std::string> requests() const {
        const std::scoped_lock lock(mutex_);
        return requests_;
    }

private:
    // Runs on the server's threads while the test may read, hence the lock. A request without the
    // header yields an empty value, so its line ends in the separating space.
    void record(const httplib::Request& request) {
        const std::scoped_lock lock(mutex_);
        requests_.push_back(request.path + " " + request.get_header_value("Authorization"));
    }

    // Const after construction, so the handlers read it without taking the mutex.
    const std::map<std::string, std::string> files_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_; // guarded by mutex_
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_; // last: joined before the server it runs dies
};

// Differs from the built-in configuration in name and entries, so a test can tell which of the two
// a fetch returned.
constexpr const char* kRepoConfig =
    R"({"name":"models","version":"2","device_support":[{"identifiers":["Linux"],)"
    R"("models":{"default":"openai_whisper-small","supported":["openai_whisper-small"]}}]})";

TEST(FetchModelSupportConfig, ReadsTheRepositoryFile) {
    const FakeHub hub({{"config.json", kRepoConfig}, {"openai_whisper-small/a", "x"}});
    const TemporaryFolder cache{"model-support"};
    const LogCapture capture;
    const auto config =
        fetchModelSupportConfig("owner/models", cache.path(), "secret", "config.json", hub.endpoint());
    EXPECT_EQ(config.repoName(), "models");
    EXPECT_EQ(config.deviceSupports().size(), 1u); // "models" is no part of the built-in name: no merge
    EXPECT_EQ(config.modelSupport("Linux-x86").defaultModel, "openai_whisper-small");
    EXPECT_EQ(capture.lines().front(), "Searching for config file matching \"config.json\" in owner/models");
    // The token has to go with the listing as well as with the download, and the recorded line
    // holds the path, a space and the header value.
    for (const auto& request : hub.requests()) EXPECT_THAT(request, HasSubstr(" Bearer secret"));
    // The file lands under the download base in "models", then the repository name, then its path
    // in the repository.
    EXPECT_TRUE(fs::exists(cache.path() / "models" / "owner" / "models" / "config.json"));
}

// Failures at the different stages all have to end in the same complete built-in configuration,
// with the reason as the last log line. "*config.json" also matches "a/config.json", which sorts
// first; its broken content leads to the fallback, and the valid second file is not tried.
TEST(FetchModelSupportConfig, FallsBackOnEveryFailure) {
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        const char* repo;
        const char* pattern;
        const char* lastLog;
        bool fetched;
    } cases[] = {
        {"no match",
         {{"other.json", "{}"}},
         "owner/models",
         "config.json",
         "No config files found matching \"config.json\" in owner/models, using fallback",
         false},
        {"listing fails",
         {},
         "owner/unknown",
         "config.json",
         "Fetch model support config failed with error: ",
         false},
        {"missing key",
         {{"config.json", R"({"name":"n","version":"1","device_support":[{"identifiers":[]}]})"}},
         "owner/models",
         "config.json",
         "Fetch model support config failed with error: device_support[0]: No value associated with key "
         "\"models\".",
         false},
        {"not JSON",
         {{"config.json", "<html>"}},
         "owner/models",
         "config.json",
         "Fetch model support config failed with error: The given data was not valid JSON.",
         false},
        {"two matches, first used",
         {{"a/config.json", "<html>"}, {"config.json", kRepoConfig}},
         "owner/models",
         "*config.json",
         "Fetch model support config failed with error: The given data was not valid JSON.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeHub hub(c.files);
        const TemporaryFolder cache{"model-support"};
        const LogCapture capture;
        const auto config =
            fetchModelSupportConfig(c.repo, cache.path(), std::nullopt, c.pattern, hub.endpoint());
        EXPECT_EQ(config, Constants::fallbackModelSupportConfig());
        ASSERT_FALSE(capture.lines().empty());
        // Only the start is compared, because the text after the colon for a failed listing is not
        // fixed by the table.
        EXPECT_THAT(capture.lines().back(), StartsWith(c.lastLog));
    }
}

// The second match holds no JSON, so reading it would have given the built-in name instead of
// "models".
TEST(FetchModelSupportConfig, ManyMatchesLogTheChoice) {
    const FakeHub hub({{"a/config.json", kRepoConfig}, {"b/config.json", "<html>"}});
    const TemporaryFolder cache{"model-support"};
    const LogCapture capture;
    const auto config =
        fetchModelSupportConfig("owner/models", cache.path(), std::nullopt, "*config.json", hub.endpoint());
    EXPECT_EQ(config.repoName(), "models");
    EXPECT_THAT(capture.lines(), ::testing::Contains(std::string(
                                     "Multiple config files found (2): [\"a/config.json\", "
                                     "\"b/config.json\"]. Using first matching file: a/config.json")));
}

// The chosen name is fetched as a name: characters a pattern would read are taken literally.
TEST(FetchModelSupportConfig, FetchesOnlyTheChosenFileWhateverItsName) {
    const struct {
        const char* chosen;
        const char* pattern;
    } cases[] = {
        {"config[v2].json", "config*"},
        {"config?.json", "config*"},
        {"c*.json", "c*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        // "configv.json" and the like sort after the chosen name, so only the chosen one is read.
        const FakeHub hub({{c.chosen, kRepoConfig}, {"configv.json", "<html>"}, {"cx.json", "<html>"}});
        const TemporaryFolder cache{"model-support"};
        const auto config =
            fetchModelSupportConfig("owner/models", cache.path(), std::nullopt, c.pattern, hub.endpoint());
        EXPECT_EQ(config.repoName(), "models");
        std::vector<std::string> fetched;
        // Walks the whole cache folder, so an extra download fails the comparison even if the
        // right file was decoded. Folders are skipped and file names are compared without their
        // path.
        for (const auto& entry : fs::recursive_directory_iterator(cache.path())) {
            if (entry.is_regular_file()) fetched.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(fetched, std::vector<std::string>{c.chosen});
    }
}

} // namespace
} // namespace velonskrit
