#include "platform/hub/HubApi.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/NetError.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/Gate.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace platform::hub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::net::NetError;
using platform::testing::Gate;
using platform::testing::readFileBytes;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::unusedLoopbackPort;
using platform::testing::writeFileBytes;

constexpr auto kLimit = 10s; // only guards against a hang

// Lists what is not a directory, with forward slashes and relative to `folder`. The order of
// directory iteration is unspecified, so the sort is what allows a comparison with a literal list.
// Partial downloads are listed too, which lets a test show that a failed transfer left nothing
// behind.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> paths{};
    // A folder that was never created counts as empty; the iterator below would throw on it.
    if (!fs::exists(folder)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) paths.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The fake hub's content of a file: its path repeated to a few kilobytes.
std::string contentOf(const std::string& path) {
    // Whole lines are appended, so the size is the first multiple of the line length that reaches
    // 3000: "config.json" plus its newline is 12 bytes, and 250 lines give exactly 3000. Since the
    // path is the content, a file stored under the wrong name is noticed.
    std::string content;
    while (content.size() < 3000) content += path + "\n";
    return content;
}

// The order is not sorted: weights/weight.bin stands before model.mil, so a test of listing order
// would notice a sort. The space, plus and percent sign in the last name have to survive the
// escaping in the request address and the decoding in the server.
const std::vector<std::string> kTinyFiles = {
    ".gitattributes",
    "config.json",
    "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin",
    "openai_whisper-base/AudioEncoder.mlmodelc/model.mil",
    "distil_whisper-base/TextDecoder.mlmodelc/model.mil",
    "openai_whisper-small/MelSpectrogram.mlmodelc/model.mil",
    "tokenizer.json",
    "tokenizer_config.json",
    "docs/read me+%.txt",
};

// What the server answers for one repository. `files` steers the file route only: serve sends the
// content, missing answers 404, cut ends the body early, and stall sends the beginning and then
// blocks. The listing fails independently of that, through its status and body.
struct FakeRepo {
    enum class Files { serve, cut, missing, stall };
    std::vector<std::string> paths{};
    Files files = Files::serve;
    int listingStatus = 200;
    std::string listingBody{}; // empty: built from `paths`
};

// One request as the server saw it. The authorization is an empty string when the header was
// absent. The defaulted equality lets a test compare the whole log, order included, in one
// expectation.
struct SeenRequest {
    std::string path;
    std::string authorization;
    bool operator==(const SeenRequest&) const = default;
};

// GoogleTest builds a new fixture object for every TEST_F, so a test gets its own server, port,
// folder and repositories and may change them freely.
class HubApiTest : public ::testing::Test {
protected:
    // The repositories are filled without the mutex, which is fine only because no server thread
    // runs yet. Routes have to be registered before the accept loop starts.
    void SetUp() override {
        repos["owner/tiny"] = {.paths = kTinyFiles};
        repos["owner/cut"] = {.paths = {"model.bin"}, .files = FakeRepo::Files::cut};
        repos["owner/gone"] = {.paths = {"model.bin"}, .files = FakeRepo::Files::missing};
        repos["owner/stall"] = {.paths = {"model.bin"}, .files = FakeRepo::Files::stall};
        repos["owner/broken"] = {.listingStatus = 500, .listingBody = "internal trouble"};
        // Well-formed JSON of the wrong shape: the entry has no "rfilename", so the failure must
        // come from reading the listing and not from parsing it.
        repos["owner/garbled"] = {.listingBody = "{\"siblings\": [{\"name\": 1}]}"};
        // 100,000 nested arrays, balanced and therefore valid JSON; a recursive reader could
        // exhaust the stack on them. ReportsFailuresOfTheHub expects a refusal because of the
        // depth.
        repos["owner/deep"] = {.listingBody = "{\"siblings\": " + std::string(100'000, '[') +
                                              std::string(100'000, ']') + "}"};
        // Has a tokenizer configuration but no tokenizer.json, for the failing half of
        // FindsTokenizerFiles.
        repos["owner/notok"] = {.paths = {"tokenizer_config.json", "vocab.txt"}};

        // Listing route. The first group is the repository as owner/name. The answer is put
        // together anew for each request, so a change made through setPaths shows in the next
        // listing.
        server.Get(R"(/api/models/([^/]+/[^/]+)/revision/(.+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       // Logged before the branches that block or fail, so a request counts even
                       // if its client never gets an answer.
                       record(req);
                       const std::string repo = req.matches[1];
                       // This name has no entry in the map; the name alone makes the route block.
                       // It stays blocked until TearDown opens `release`, far beyond the client's
                       // timeout, and then ends in the 404 below.
                       if (repo == "owner/slow") {
                           entered.open();
                           release.wait();
                       }
                       const auto found = findRepo(repo);
                       if (!found) {
                           res.status = 404;
                           res.set_content("{\"error\":\"Repository not found\"}", "application/json");
                           return;
                       }
                       res.status = found->listingStatus;
                       std::string body = found->listingBody;
                       if (body.empty()) {
                           nlohmann::json listing = {{"id", repo}, {"siblings", nlohmann::json::array()}};
                           // The doubled braces make each entry an object with one key, as in
                           // {"rfilename": "config.json"}, and not an array of two strings.
                           for (const auto& path : found->paths)
                               listing["siblings"].push_back({{"rfilename", path}});
                           body = listing.dump();
                       }
                       res.set_content(body, "application/json");
                   });
        // File route. The last group also takes slashes, so a nested path arrives whole; the
        // second, the revision, cannot hold one.
        server.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       record(req);
                       const std::string repo = req.matches[1];
                       const std::string path = req.matches[3];
                       // value() throws for a repository that is not in the map. The listing route
                       // answers 404 for such a name, so a test that wants files from a repository
                       // has to add its entry first.
                       switch (findRepo(repo).value().files) {
                       case FakeRepo::Files::serve:
                           res.set_content(contentOf(path), "application/octet-stream");
                           return;
                       case FakeRepo::Files::missing:
                           res.status = 404;
                           res.set_content("Entry not found", "text/plain");
                           return;
                       case FakeRepo::Files::cut:
                           // Announces 10,000 bytes but delivers 4000. The provider is called
                           // again at offset 4000 and returns false, which makes the server drop
                           // the connection before the announced length is reached.
                           res.set_content_provider(10'000, "application/octet-stream",
                                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                                        if (offset != 0) return false;
                                                        // The temporary string lives until the end of this
                                                        // full expression, which covers the write.
                                                        sink.write(std::string(4000, 'x').data(), 4000);
                                                        return true;
                                                    });
                           return;
                       case FakeRepo::Files::stall:
                           res.set_content_provider(10'000, "application/octet-stream",
                                                    [this](size_t offset, size_t, httplib::DataSink& sink) {
                                                        if (offset == 0) {
                                                            sink.write(std::string(4000, 'x').data(), 4000);
                                                            return true;
                                                        }
                                                        // By now 4000 bytes are out, so opening `entered`
                                                        // tells the test that the transfer is in mid-body.
                                                        // The false after the wait ends the connection.
                                                        entered.open();
                                                        release.wait();
                                                        return false;
                                                    });
                           return;
                       }
                   });

        // Binding before the thread starts makes the port known here, so config() can name it. A
        // failed bind gives a negative number.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        // listen_after_bind() blocks for as long as the server runs, hence a thread of its own.
        serverThread = std::jthread([this] { server.listen_after_bind(); });
        // stop() is lost on a server whose accept loop has not started; an answer proves it has.
        ASSERT_TRUE(httplib::Client("127.0.0.1", port).Get("/ready"));
        // The probe matches neither route, so a 404 is the answer that satisfies the check above.
        // Tests begin with an empty log.
        clearSeen();
    }

    // The order matters: a handler waiting on `release` occupies a server thread, and the accept
    // loop cannot finish while it waits. So the gate opens first, then the server is told to stop,
    // and the join waits until no handler can touch the fixture any more.
    void TearDown() override {
        release.open();
        server.stop();
        serverThread.join();
    }

    // Valid only after SetUp, which sets the port. Tests copy the result and change the token or
    // the timeout.
    HubConfig config() const {
        return {.downloadBase = base, .endpoint = "http://127.0.0.1:" + std::to_string(port)};
    }

    // Routes read the repositories while a test may change a listing: both under the mutex.
    std::optional<FakeRepo> findRepo(const std::string& repo) {
        std::scoped_lock lock(mutex);
        const auto found = repos.find(repo);
        if (found == repos.end()) return std::nullopt;
        // A copy, so the mutex is free again while a route builds its answer or blocks.
        return found->second;
    }
    // Creates the repository when it is absent, as for "owner/evil"; the defaults then give a
    // listing with status 200 and files that are served.
    void setPaths(const std::string& repo, std::vector<std::string> paths) {
        std::scoped_lock lock(mutex);
        repos[repo].paths = std::move(paths);
    }
    void record(const httplib::Request& req) {
        std::scoped_lock lock(mutex);
        seen.push_back({req.path, req.get_header_value("Authorization")});
    }
    // Returns a copy, so a test compares it without holding the lock.
    std::vector<SeenRequest> seenRequests() {
        std::scoped_lock lock(mutex);
        return seen;
    }
    void clearSeen() {
        std::scoped_lock lock(mutex);
        seen.clear();
    }

    const TemporaryFolder temporary{"sorabeni-hub"};
    const fs::path root = temporary.path();
    // One level below `root`, so a file that escaped from the download folder through ".." still
    // lands where a scan of `root` finds it.
    const fs::path base = root / "base";
    httplib::Server server;
    int port = 0;
    // Opened by a route just before it blocks, so that a test can wait for that moment.
    Gate entered;
    // Holds the blocked routes; only TearDown opens it.
    Gate release;
    std::mutex mutex; // guards repos (once the server runs) and seen
    std::map<std::string, FakeRepo> repos;
    std::vector<SeenRequest> seen;
    // Declared last and so destroyed first, before the server and the state its handlers use.
    std::jthread serverThread;
};

TEST(GlobMatches, FollowsShellMatchingWithoutFlags) {
    const struct {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {"*openai_whisper-base/*", "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin", true},
        {"*openai_whisper-base/*", "distil_openai_whisper-base/model.mil", true},
        {"*openai*whisper-base/*", "distil_whisper-base/model.mil", false},
        {"base/*/fp16/*", "base/v2/fp16/AudioEncoder.mlmodelc/model.mil", true},
        {"base/*/fp16/*", "base/v2/fp32/model.mil", false},
        {"*.json", "sub/folder/x.json", true}, // "*" crosses "/"
        {"config.json", "sub/config.json", false},
        {"config.json", "config.json", true},
        {"*", ".gitattributes", true}, // a leading dot needs no explicit match
        {"?", "/", true},
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"[ab]/*", "b/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
        EXPECT_EQ(globMatches(c.pattern, c.path), c.matches);
    }
}

TEST_F(HubApiTest, GlobSelectsListedPathsInListingOrder) {
    const HubApi hub(config());
    const struct {
        std::vector<std::string> patterns;
        std::vector<std::string> paths;
    } cases[] = {
        {{"*openai_whisper-base/*"},
         {"openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin",
          "openai_whisper-base/AudioEncoder.mlmodelc/model.mil"}},
        {{"*.json", "tokenizer*"}, {"config.json", "tokenizer.json", "tokenizer_config.json"}},
        {{"*whisper-base/*", "*openai*"},
         {"openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin",
          "openai_whisper-base/AudioEncoder.mlmodelc/model.mil",
          "distil_whisper-base/TextDecoder.mlmodelc/model.mil",
          "openai_whisper-small/MelSpectrogram.mlmodelc/model.mil"}},
        {{"*large-v3*"}, {}},
        {{}, kTinyFiles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.patterns));
        EXPECT_EQ(hub.glob("owner/tiny", c.patterns, "main"), c.paths);
    }
    // Checks the address that was asked for: the repository and the revision "main" fill the two
    // groups of the listing route.
    EXPECT_EQ(seenRequests().front().path, "/api/models/owner/tiny/revision/main");
}

// Covers a complete download: where the files land, their bytes, the sequence of progress reports,
// and a repeated call that finds everything in place.
TEST_F(HubApiTest, SnapshotDownloadsTheSelectedFilesWithProgress) {
    const HubApi hub(config());
    std::vector<Progress> reports;
    const fs::path folder =
        hub.snapshot("owner/tiny", {"*openai_whisper-base/*", "config.json", "docs/*"}, "main",
                     [&](const Progress& progress) { reports.push_back(progress); });

    EXPECT_EQ(folder, base / "models" / "owner" / "tiny");
    EXPECT_EQ(folder, hub.localRepoLocation("owner/tiny"));
    // In the sorted order of filesBelow, which differs from the listing: there weight.bin comes
    // before model.mil.
    const std::vector<std::string> expected = {
        "config.json",
        "docs/read me+%.txt",
        "openai_whisper-base/AudioEncoder.mlmodelc/model.mil",
        "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin",
    };
    EXPECT_EQ(filesBelow(folder), expected);
    for (const auto& path : expected) EXPECT_EQ(readFileBytes(folder / path), contentOf(path)) << path;

    // Contents end on a whole line, so they are 3000, 3002, 3016 and 3050 bytes long in the order
    // of `expected`, 12,068 in total.
    int64_t totalBytes = 0;
    for (const auto& path : expected) totalBytes += std::ssize(contentOf(path));
    ASSERT_FALSE(reports.empty());
    // The first report comes before any byte has arrived: the four selected files are known, and
    // every other field still has its default.
    EXPECT_EQ(reports.front(), (Progress{.totalUnitCount = 4}));
    EXPECT_EQ(reports.back(), (Progress{.completedUnitCount = 4,
                                        .totalUnitCount = 4,
                                        .completedBytes = totalBytes,
                                        .fractionCompleted = 1.0}));
    // Progress may stand still but never step back. Equal neighbours are allowed, since the file
    // count does not change while a file is still arriving.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i - 1].completedUnitCount, reports[i].completedUnitCount);
        EXPECT_LE(reports[i - 1].completedBytes, reports[i].completedBytes);
        EXPECT_LE(reports[i - 1].fractionCompleted, reports[i].fractionCompleted);
    }

    // What is in place is not fetched again: only the listing is asked for.
    clearSeen();
    EXPECT_EQ(hub.snapshot("owner/tiny", {"*openai_whisper-base/*", "config.json", "docs/*"}, "main"),
              folder);
    EXPECT_EQ(seenRequests(), (std::vector<SeenRequest>{{"/api/models/owner/tiny/revision/main", ""}}));
}

// The token has to accompany both the listing and the file request. A missing and an empty token
// behave alike: the server sees no value, not a "Bearer" with nothing after it.
TEST_F(HubApiTest, SendsTheTokenAsBearerWhenSet) {
    const struct {
        std::optional<std::string> token;
        std::string authorization;
    } cases[] = {
        {"hf_secret", "Bearer hf_secret"},
        {std::nullopt, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("(none)"));
        // Without this, config.json from the previous case would be in place, and the file request
        // expected below would not be made.
        fs::remove_all(base);
        clearSeen();
        auto withToken = config();
        withToken.hfToken = c.token;
        (void)HubApi(withToken).snapshot("owner/tiny", {"config.json"}, "main");
        EXPECT_EQ(seenRequests(), (std::vector<SeenRequest>{
                                      {"/api/models/owner/tiny/revision/main", c.authorization},
                                      {"/owner/tiny/resolve/main/config.json", c.authorization},
                                  }));
    }
}

// Offline, the files below the local folder take the place of the hub's listing, and glob and
// snapshot apply the patterns to them.
TEST_F(HubApiTest, OfflineModeUsesOnlyWhatIsOnDisk) {
    // Any network use would fail: nothing listens at this endpoint.
    const HubConfig offline{.downloadBase = base,
                            .endpoint = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()),
                            .useOfflineMode = true};
    const HubApi hub(offline);
    const fs::path folder = hub.localRepoLocation("owner/tiny");
    writeFileBytes(folder / "openai_whisper-base/AudioEncoder.mlmodelc/model.mil", "program");
    writeFileBytes(folder / "openai_whisper-base/MelSpectrogram.mlmodelc/model.mil", "program");
    // An unfinished download, recognisable by its ".incomplete" ending. The pattern matches its
    // path, yet neither glob nor snapshot may count it.
    writeFileBytes(folder / "openai_whisper-base/.weight.bin.0011223344556677.incomplete", "half");
    writeFileBytes(folder / "config.json", "{}");

    EXPECT_EQ(hub.glob("owner/tiny", {"*openai_whisper-base/*"}, "main"),
              (std::vector<std::string>{"openai_whisper-base/AudioEncoder.mlmodelc/model.mil",
                                        "openai_whisper-base/MelSpectrogram.mlmodelc/model.mil"}));
    std::vector<Progress> reports;
    EXPECT_EQ(hub.snapshot("owner/tiny", {"*openai_whisper-base/*"}, "main",
                           [&](const Progress& progress) { reports.push_back(progress); }),
              folder);
    // A single report that is complete from the start. Nothing was transferred, so completedBytes
    // stays 0 although the fraction is 1.0.
    EXPECT_EQ(reports, (std::vector<Progress>{
                           {.completedUnitCount = 2, .totalUnitCount = 2, .fractionCompleted = 1.0}}));

    // Patterns without a match and a repository without local files are treated alike. glob
    // returns an empty list, while snapshot throws, because it would otherwise hand back a folder
    // without the requested files.
    const struct {
        const char* repo;
        std::vector<std::string> patterns;
    } missing[] = {
        {"owner/tiny", {"*large-v3/*"}},
        {"owner/absent", {"*"}},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.repo);
        EXPECT_TRUE(hub.glob(c.repo, c.patterns, "main").empty());
        try {
            (void)hub.snapshot(c.repo, c.patterns, "main");
            // Reached only when nothing was thrown. ADD_FAILURE records that and lets the loop go
            // on to the next case.
            ADD_FAILURE() << "no error";
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Kind::offlineFilesMissing);
            EXPECT_EQ(error.description(), "Offline mode: no local files of " + std::string(c.repo) +
                                               " match the requested patterns");
        }
    }
    EXPECT_TRUE(seenRequests().empty());
}

// Each row names the expected error by filling either the network or the hub fields. The others
// stay nullopt, so an error of the other type fails too: a HubError for "owner/cut" would compare
// an empty hubKind with a real one.
TEST_F(HubApiTest, ReportsFailuresOfTheHub) {
    const struct {
        const char* repo;
        std::optional<NetError::Kind> netKind;
        std::optional<int> status;
        std::optional<HubError::Kind> hubKind;
        std::string hubText{}; // checked when given
    } cases[] = {
        {"owner/unknown", NetError::Kind::httpStatus, 404, std::nullopt},
        {"owner/broken", NetError::Kind::httpStatus, 500, std::nullopt},
        {"owner/slow", NetError::Kind::timedOut, std::nullopt, std::nullopt},
        {"owner/garbled", std::nullopt, std::nullopt, HubError::Kind::invalidListing},
        // Refused before it is parsed, as every reader of outside JSON does.
        {"owner/deep", std::nullopt, std::nullopt, HubError::Kind::invalidListing,
         "Invalid repository listing: JSON nested deeper than 64 levels"},
        {"owner/gone", NetError::Kind::httpStatus, 404, std::nullopt}, // the file, not the listing
        {"owner/cut", NetError::Kind::transport, std::nullopt, std::nullopt},
    };
    auto shortTimeout = config();
    // Bounds the wait for "owner/slow", whose route holds its answer until TearDown.
    shortTimeout.requestTimeout = 200ms;
    const HubApi hub(shortTimeout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        try {
            (void)hub.snapshot(c.repo, {"*"}, "main");
            ADD_FAILURE() << "no error";
        } catch (const NetError& error) {
            EXPECT_EQ(c.netKind, error.kind()) << error.description();
            // Holds a number only when the server answered with a failing status; for a timeout or
            // a broken connection it has to be empty.
            EXPECT_EQ(c.status, error.status());
        } catch (const HubError& error) {
            EXPECT_EQ(c.hubKind, error.kind()) << error.description();
            if (!c.hubText.empty()) {
                EXPECT_EQ(error.description(), c.hubText);
            }
        }
        // An interrupted or refused file never counts as present.
        EXPECT_TRUE(filesBelow(hub.localRepoLocation(c.repo)).empty());
        // A second client, in offline mode on the same folder, confirms it from the reader's side:
        // a leftover taken for a real file would appear in its glob.
        EXPECT_TRUE(
            HubApi({.downloadBase = base, .useOfflineMode = true}).glob(c.repo, {"*"}, "main").empty());
    }
}

// Cancels a download in mid-body. The server has sent its first bytes and then keeps silent, so
// snapshot has to notice the stop request while it waits for data that does not come.
TEST_F(HubApiTest, StopsASnapshotWhenCancelled) {
    const HubApi hub(config());
    // Carries the outcome out of the worker: an exception that left the thread function would end
    // the process. Unlike a join, the future can also be waited for with a limit, so a snapshot
    // that ignores the stop fails the test and does not go unnoticed.
    std::promise<void> finished;
    auto outcome = finished.get_future();
    std::jthread worker([&](std::stop_token stop) {
        try {
            (void)hub.snapshot("owner/stall", {"*"}, "main", {}, stop);
            finished.set_value();
        } catch (...) {
            finished.set_exception(std::current_exception());
        }
    });
    // The route opens this gate after its first 4000 bytes, so the stop comes during the transfer
    // and not before it.
    ASSERT_TRUE(entered.waitFor(kLimit));
    worker.request_stop();
    // `release` is still closed here, so the server cannot be what ended the download.
    ASSERT_EQ(outcome.wait_for(kLimit), std::future_status::ready);
    EXPECT_THROW(outcome.get(), platform::system::CancellationError);
    EXPECT_TRUE(filesBelow(hub.localRepoLocation("owner/stall")).empty());
}

// One bad path spoils the whole listing: "fine.txt" stands first but is not downloaded either, and
// glob throws even when its pattern asks for "fine.txt" alone.
TEST_F(HubApiTest, RefusesListedPathsThatLeaveTheFolder) {
    const HubApi hub(config());
    // The last four would stay inside the folder if joined to it; they are refused for their empty
    // or "." segments, so that a file has one spelling only.
    for (const char* path :
         {"../outside.txt", "a/../../outside.txt", "/tmp/outside.txt", "a//b", "./a", "a/.", "a/"}) {
        SCOPED_TRACE(path);
        setPaths("owner/evil", {"fine.txt", path});
        try {
            (void)hub.snapshot("owner/evil", {"*"}, "main");
            ADD_FAILURE() << "no error";
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Kind::unsafePath);
            EXPECT_EQ(error.description(),
                      "Refused a listed path outside the repository folder: \"" + std::string(path) + "\"");
        }
        EXPECT_THROW((void)hub.glob("owner/evil", {"fine.txt"}, "main"), HubError);
    }
    // Scans from `root`, above the download folder, so that a file written outside the
    // repository's folder would be found as well.
    EXPECT_EQ(filesBelow(root), std::vector<std::string>{});

    // A link in the local copy must not carry a download, nor the folders made for it, elsewhere.
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(hub.localRepoLocation("owner/evil"));
    // "linked/file.txt" has no forbidden segment, so a check of the text alone lets it pass. Only
    // a look at the file system shows that it leads out of the folder.
    fs::create_directory_symlink(elsewhere, hub.localRepoLocation("owner/evil") / "linked");
    for (const char* path : {"linked/file.txt", "linked/sub/file.txt", "linked/sub/deeper/file.txt"}) {
        SCOPED_TRACE(path);
        setPaths("owner/evil", {path});
        EXPECT_THROW((void)hub.snapshot("owner/evil", {"*"}, "main"), HubError);
        // is_empty also notices directories, which filesBelow leaves out: for
        // "linked/sub/file.txt", a `sub` created before the refusal would fail here.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// An identifier is one name or two joined by a slash. Dots within a name are fine, as in
// "whisper-tiny.en"; a leading dot, a space, an empty part or a third part is not. The identifier
// becomes a folder below the download base, so "../x" would otherwise lead out of "models".
TEST(HubApi, RefusesRepositoryIdentifiersThatAreNotPlainNames) {
    const HubApi hub({.downloadBase = "/base"});
    for (const char* repo : {"", "..", "../x", "owner/..", "/abs", "a/b/c", ".hidden/x", "a b/c", "owner/"}) {
        SCOPED_TRACE(repo);
        try {
            (void)hub.localRepoLocation(repo);
            ADD_FAILURE() << "no error";
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Kind::invalidRepository);
            EXPECT_EQ(error.description(), "Invalid repository identifier: \"" + std::string(repo) + "\"");
        }
    }
    EXPECT_EQ(hub.localRepoLocation("openai/whisper-tiny.en"),
              fs::path("/base/models/openai/whisper-tiny.en"));
    EXPECT_EQ(hub.localRepoLocation("gpt2"), fs::path("/base/models/gpt2"));
}

TEST(HubApi, KeepsItsCopiesInTheCachesFolderByDefault) {
    // Has to precede `hub`, whose default folder is derived from this variable when it is built.
    const ScopedEnvironmentVariable caches("XDG_CACHE_HOME", "/var/cache-of-test");
    const HubApi hub;
    EXPECT_EQ(hub.downloadBase(), fs::path("/var/cache-of-test/sorabeni/hub"));
    EXPECT_EQ(hub.config().endpoint, kDefaultEndpoint);
    EXPECT_FALSE(hub.isOffline());
}

TEST_F(HubApiTest, FindsTokenizerFiles) {
    const HubApi hub(config());
    const fs::path folder = hub.localRepoLocation("owner/tiny");
    EXPECT_EQ(hub.tokenizerFiles("owner/tiny", "main"),
              (TokenizerFiles{.tokenizerConfig = folder / "tokenizer_config.json",
                              .tokenizerData = folder / "tokenizer.json"}));
    // Only these two of the nine listed files are fetched.
    EXPECT_EQ(filesBelow(folder), (std::vector<std::string>{"tokenizer.json", "tokenizer_config.json"}));

    // tokenizer.json is required. The error names the local path where the file should be, not its
    // address on the hub.
    try {
        (void)hub.tokenizerFiles("owner/notok", "main");
        ADD_FAILURE() << "no error";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Kind::fileMissing);
        EXPECT_EQ(error.description(),
                  "File not found: " + (hub.localRepoLocation("owner/notok") / "tokenizer.json").string());
    }

    // tokenizer_config.json is optional: without it the field keeps its default. The static
    // function takes a plain folder, so neither a client nor the models/owner/name layout is
    // involved.
    const fs::path dataOnly = root / "local";
    writeFileBytes(dataOnly / "tokenizer.json", "{}");
    EXPECT_EQ(HubApi::localTokenizerFiles(dataOnly),
              (TokenizerFiles{.tokenizerData = dataOnly / "tokenizer.json"}));
}

// Pins the full wording for each kind, with the subject inserted unchanged. The tests above expect
// the same sentences, so a new wording has to be changed there too.
TEST(HubError, DescriptionsAreExact) {
    const struct {
        HubError::Kind kind;
        const char* subject;
        const char* text;
    } cases[] = {
        {HubError::Kind::invalidRepository, "a/b/c", "Invalid repository identifier: \"a/b/c\""},
        {HubError::Kind::unsafePath, "../x", "Refused a listed path outside the repository folder: \"../x\""},
        {HubError::Kind::invalidListing, "the answer is not JSON",
         "Invalid repository listing: the answer is not JSON"},
        {HubError::Kind::offlineFilesMissing, "owner/repo",
         "Offline mode: no local files of owner/repo match the requested patterns"},
        {HubError::Kind::fileMissing, "/m/tokenizer.json", "File not found: /m/tokenizer.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HubError(c.kind, c.subject).description(), c.text);
    }
}

// The percentage is cut off, not rounded: 0.529 becomes 52%, where rounding would give 53%.
TEST(Progress, DescribesItselfForLogLines) {
    EXPECT_EQ((Progress{.completedUnitCount = 2,
                        .totalUnitCount = 5,
                        .completedBytes = 1'048'576,
                        .fractionCompleted = 0.529})
                  .description(),
              "Progress: 2 of 5 files, 1048576 bytes (52%)");
}

} // namespace
} // namespace platform::hub
