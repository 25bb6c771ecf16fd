/*
 * Runs downloads, listings, retries and model loads against a fake hub and temporary folders. The
 * base fixture points the model registry at that hub and fills it with two small models and some
 * plain files; the loading fixture adds calls that run a model and compare its answer. Faults set
 * for an address prefix stand in for the hub's normal answers until they are cleared or used up.
 * What was fetched is judged from the hub's record of requests, the files on disk, the progress
 * reports and, where threads meet, the captured log.
 */
#include "audio/foundation/hub/DownloadUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "platform/hub/HubError.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/net/Http.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHubServer;
using platform::ml::MLMultiArrayDataType;
using Error = DownloadUtils::HuggingFaceDownloadError;

constexpr const char* kSortformer = "Quillandrovane/diar-streaming-sortformer-coreml";
// Serves both as the variant that selects files for a download and as the name of the model to
// load.
constexpr const char* kModel = "Sortformer_v2.1.mlmodelc";

// A model whose answer is known: y = x + 1.
fs::path writeAddOne(const fs::path& folder, const std::string& operation = "add") {
    // The constant b holds ones, so "add" turns an x of 2 into a y of 3. Another operation name
    // gives a program of the same form that the runtime may not be able to run, which a later test
    // uses.
    platform::ml::testing::ModelBuilder builder;
    builder.input({.name = "x", .dataType = MLMultiArrayDataType::float32, .shape = {1, 2}})
        .output({.name = "y", .dataType = MLMultiArrayDataType::float32, .shape = {1, 2}})
        .constant("b", "fp32", {1, 2}, {1, 1})
        .statement("tensor<fp32, [1, 2]> y = " + operation + "(x = x, y = b)[name = " + builder.str("y") +
                   "];");
    return builder.write(folder);
}

// Gives the regular files as sorted paths with forward slashes, relative to the root. Folders are
// left out, and a root that does not exist gives an empty list.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(root).generic_string());
    }
    // Directory iteration has no fixed order, so results are sorted before they are compared.
    std::sort(found.begin(), found.end());
    return found;
}

// Counts how often folders were listed, apart from file fetches, whose addresses contain
// "/resolve/main/" instead.
std::vector<std::string> listingRequests(const FakeHubServer& hub) {
    auto paths = hub.requestedPaths();
    std::erase_if(paths, [](const std::string& p) { return p.find("/tree/main") == std::string::npos; });
    return paths;
}

// Each test gets its own hub, fixtures and cache, so files and faults of one test do not reach the
// next.
class DownloadUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The base address is set through a static call and outlives a test. Setting it here also
        // undoes a test that went offline.
        ModelRegistry::setBaseURL(hub.endpoint());
        writeAddOne(fixtures.path() / kModel);
        // A second model that the tests do not ask for; it must stay out of a download made for
        // the other variant.
        writeAddOne(fixtures.path() / "Sortformer_v2.mlmodelc");
        hub.addFolder(kSortformer, kModel, fixtures.path() / kModel);
        hub.addFolder(kSortformer, "Sortformer_v2.mlmodelc", fixtures.path() / "Sortformer_v2.mlmodelc");
        hub.addFile(kSortformer, "config.json", "{}");
        hub.addFile(kSortformer, "README.txt", "read me");
        hub.addFile(kSortformer, "notes.md", "not selected");
        hub.addFile(kSortformer, "empty.json", "");
    }

    // Must match folderName(Repo::sortformer), since the tests look for downloaded files here.
    fs::path repoFolder() const { return cache.path() / "sortformer"; }

    FakeHubServer hub;
    platform::testing::TemporaryFolder fixtures{"corvandeli-fixtures"};
    platform::testing::TemporaryFolder cache{"corvandeli-cache"};
    // The three token variables are unset for the length of a test, so a token in the environment
    // of whoever runs the tests adds no header.
    platform::testing::ScopedEnvironmentVariable token1{"HF_TOKEN", std::nullopt};
    platform::testing::ScopedEnvironmentVariable token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    platform::testing::ScopedEnvironmentVariable token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
};

TEST_F(DownloadUtilsTest, DownloadsTheSelectionWithProgress) {
    std::vector<DownloadUtils::DownloadProgress> reports;
    DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel,
                                [&](const DownloadUtils::DownloadProgress& p) { reports.push_back(p); });
    // Four files of the chosen model and three plain ones. "notes.md" and the other model are
    // absent. Capital letters sort before small ones, which puts "README.txt" first and
    // "config.json" after the model.
    const std::vector<std::string> expected = {"README.txt",
                                               std::string(kModel) + "/coremldata.bin",
                                               std::string(kModel) + "/metadata.json",
                                               std::string(kModel) + "/model.mil",
                                               std::string(kModel) + "/weights/weight.bin",
                                               "config.json",
                                               "empty.json"};
    EXPECT_EQ(filesBelow(repoFolder()), expected);
    // A file of no bytes must still be created; otherwise it would count as missing at the next
    // call.
    EXPECT_EQ(fs::file_size(repoFolder() / "empty.json"), 0U);
    ASSERT_FALSE(reports.empty());
    // The number of files is unknown until the listing is done, so the first report carries the
    // listing phase and no counts.
    EXPECT_EQ(reports.front(), (DownloadUtils::DownloadProgress{0.0, DownloadUtils::Listing{}}));
    // A repository download covers only the first half of the scale; loading fills the rest up to
    // 1.
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.5);
    EXPECT_EQ(reports.back().phase, DownloadUtils::DownloadPhase(DownloadUtils::Downloading{7, 7}));
    // Comparing with "less than" lets equal neighbours pass, so this demands that progress never
    // goes back, not that each report moves it.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
        return a.fractionCompleted < b.fractionCompleted;
    }));
    // No token variable: no header.
    for (const auto& header : hub.authorizations()) EXPECT_EQ(header, "");

    // Everything present: listed again, nothing fetched, only the listing report.
    const auto before = hub.requestedPaths().size();
    // The handler appends to the same vector, so the reports of the first run have to go before
    // the second is counted.
    reports.clear();
    DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel,
                                [&](const DownloadUtils::DownloadProgress& p) { reports.push_back(p); });
    const auto after = hub.requestedPaths();
    // Skips the requests of the first run; each one after them must be a listing.
    EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(),
                            [](const std::string& p) { return p.find("/tree/main") != std::string::npos; }));
    EXPECT_EQ(reports.size(), 1U);
}

TEST_F(DownloadUtilsTest, SubPathSelection) {
    // This repository is downloaded from its sub-path "optimized/ami", and that prefix is dropped
    // locally: "optimized/ami/meta.json" becomes "ls-eend/ami/meta.json".
    const std::string repo = "Quillandrovane/ls-eend-coreml";
    hub.addFolder(repo, "optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc", fixtures.path() / kModel);
    hub.addFile(repo, "optimized/ami/meta.json", "{}");
    hub.addFile(repo, "optimized/ami/extra/table.bin", "bin");
    // This file, the "ch" folder and "top.json" must not be fetched: the first is not of a
    // selected kind, the other two lie outside the sub-path.
    hub.addFile(repo, "optimized/ami/notes.txt", "no");
    hub.addFile(repo, "optimized/ch/config.json", "{}");
    hub.addFile(repo, "top.json", "{}");
    // The variant is given without ".mlmodelc", yet the folder carrying that ending is what must
    // be chosen.
    DownloadUtils::downloadRepo(Repo::lseendAmi, cache.path(), "100ms/ls_eend_ami_100ms");
    const auto files = filesBelow(cache.path() / "ls-eend" / "ami");
    const std::vector<std::string> expected = {"100ms/ls_eend_ami_100ms.mlmodelc/coremldata.bin",
                                               "100ms/ls_eend_ami_100ms.mlmodelc/metadata.json",
                                               "100ms/ls_eend_ami_100ms.mlmodelc/model.mil",
                                               "100ms/ls_eend_ami_100ms.mlmodelc/weights/weight.bin",
                                               "extra/table.bin",
                                               "meta.json"};
    EXPECT_EQ(files, expected);
    const auto listings = listingRequests(hub);
    ASSERT_FALSE(listings.empty());
    // The walk has to start at the sub-path. Starting at the root would give the same files but
    // list folders that are not needed.
    EXPECT_EQ(listings.front(), "/api/models/" + repo + "/tree/main/optimized/ami");
    EXPECT_EQ(std::count_if(listings.begin(), listings.end(),
                            [](const std::string& p) { return p.find("optimized/ch") != std::string::npos; }),
              0);
}

TEST_F(DownloadUtilsTest, SendsTheFirstNonEmptyToken) {
    // Overrides the fixture's unset variable until the end of the test. Set but empty must count
    // as no token, so the next variable is used.
    platform::testing::ScopedEnvironmentVariable empty("HF_TOKEN", "");
    platform::testing::ScopedEnvironmentVariable second("HUGGING_FACE_HUB_TOKEN", "hub-secret");
    DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel);
    const auto headers = hub.authorizations();
    ASSERT_FALSE(headers.empty());
    // Listings and file fetches alike have to carry the token.
    for (const auto& header : headers) EXPECT_EQ(header, "Bearer hub-secret");
}

TEST_F(DownloadUtilsTest, HubFailures) {
    // Matches as a prefix, so a fault here hits the listing of the root and would hit those of its
    // folders.
    const std::string listing = std::string("/api/models/") + kSortformer + "/tree/main";
    const std::string file = std::string("/") + kSortformer + "/resolve/main/" + kModel + "/model.mil";
    // The same status reads differently by request: a 404 is invalidResponse for a listing but
    // downloadFailed, with the file's path, for a file. A 429 is rateLimited for both. In the HTML
    // case the blanks before the tag are expected to be trimmed from the snippet.
    const struct {
        const char* name;
        std::string prefix;
        FakeHubServer::Fault fault;
        Error::Kind kind;
        std::string text;
    } cases[] = {
        {"429 listing",
         listing,
         {.status = 429},
         Error::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files"},
        {"503 listing",
         listing,
         {.status = 503},
         Error::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files"},
        {"html listing",
         listing,
         {.body = "  \n<html><body>busy</body></html>"},
         Error::Kind::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for tree/main (rate limit or server issue): "
         "<html><body>busy</body></html>"},
        {"404 listing",
         listing,
         {.status = 404, .body = R"({"error":"Repository not found"})"},
         Error::Kind::invalidResponse,
         "Received an invalid response from Hugging Face."},
        {"listing that is not JSON",
         listing,
         {.body = "[{\"path\": ", .contentType = "application/json"},
         Error::Kind::invalidResponse,
         "Received an invalid response from Hugging Face."},
        {"listing nested past any listing",
         listing,
         {.body = std::string(100'000, '[') + std::string(100'000, ']'), .contentType = "application/json"},
         Error::Kind::invalidResponse,
         "Received an invalid response from Hugging Face."},
        {"404 file",
         file,
         {.status = 404, .body = "Entry not found"},
         Error::Kind::downloadFailed,
         std::string("Failed to download ") + kModel +
             "/model.mil: The operation couldn’t be completed. (HTTP error 404.)"},
        {"429 file",
         file,
         {.status = 429},
         Error::Kind::rateLimited,
         std::string("Hugging Face rate limit encountered: Rate limited while downloading ") + kModel +
             "/model.mil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults stay until cleared, so a listing fault left in place would fail the later file
        // cases before they reach their file.
        hub.clearFaults();
        hub.setFault(c.prefix, c.fault);
        // Files kept from the case before would be skipped; an empty folder makes each case
        // download from the start.
        fs::remove_all(repoFolder());
        try {
            DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel);
            // Marks the failure and goes on, so one wrong case does not hide the rest; FAIL would
            // leave the test.
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.text);
        }
        // For the file faults this shows that an error page is not stored under the model's name.
        EXPECT_FALSE(fs::exists(repoFolder() / kModel / "model.mil"));
    }
    // Gives the status code carried by the error, or 0 when the download throws no hub error.
    const auto statusOf = [&](int status) {
        hub.clearFaults();
        hub.setFault(listing, {.status = status});
        try {
            DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel);
        } catch (const Error& error) {
            return error.statusCode();
        }
        // A lambda's return statements must deduce one type, and statusCode() gives int64_t.
        return int64_t{0};
    };
    // The texts for 429 and 503 are the same, so only the status code tells a caller which one
    // came.
    EXPECT_EQ(statusOf(503), 503);
}

TEST_F(DownloadUtilsTest, AnInterruptedTransferLeavesNoFile) {
    const std::string file = std::string("/") + kSortformer + "/resolve/main/" + kModel + "/model.mil";
    // The hub sends the start of a plausible file and then breaks off, so the content alone would
    // not look like an error.
    hub.setFault(file, {.body = "program(1.0)", .cutShort = true});
    const auto cut = platform::testing::thrown<platform::net::NetError>(
        [&] { DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel); });
    ASSERT_TRUE(cut);
    // A broken connection keeps its transport error and is not wrapped as a hub error, so callers
    // can tell the two apart.
    EXPECT_EQ(cut->kind(), platform::net::NetError::Kind::transport);
    // The transport's own cause follows the fixed part.
    EXPECT_EQ(cut->url(), ModelRegistry::resolveModel(kSortformer, std::string(kModel) + "/model.mil"));
    EXPECT_TRUE(cut->description().starts_with("Request to " + cut->url() + " failed: "))
        << cut->description();
    // Searches for the name anywhere in each path, so a leftover whose name merely contains
    // "model.mil" fails the test as well.
    const auto left = filesBelow(repoFolder());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                             [](const std::string& p) { return p.find("model.mil") != std::string::npos; }));
    // The next call fetches what is missing.
    hub.clearFaults();
    // Files that arrived before the break are still there; this call has to complete the set, not
    // start from a purge.
    DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel);
    EXPECT_TRUE(fs::exists(repoFolder() / kModel / "model.mil"));
}

TEST_F(DownloadUtilsTest, ListedPathsThatWouldEscapeAreRefused) {
    const std::string listing = std::string("/api/models/") + kSortformer + "/tree/main";
    // Covers a climb to the parent, an absolute path, "." and empty segments, backslashes, and a
    // path that begins inside the model folder. From "sortformer", that last one goes down one
    // level and up two, which ends at "escaped.json" in the cache.
    for (const std::string path : {"../escaped.json", "/escaped.json", "a/./b.json", "a//b.json",
                                   "a\\..\\b.json", "", "Sortformer_v2.1.mlmodelc/../../escaped.json"}) {
        SCOPED_TRACE(path);
        hub.clearFaults();
        // One listed file. The hub answers with this body in place of its own listing, so only the
        // path check stands between the name and the disk.
        const nlohmann::json body = nlohmann::json::array({{{"type", "file"}, {"path", path}, {"size", 3}}});
        hub.setFault(listing, {.body = body.dump(), .contentType = "application/json"});
        try {
            DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel);
            ADD_FAILURE() << "no error";
        } catch (const platform::hub::HubError& error) {
            EXPECT_EQ(error.kind(), platform::hub::HubError::Kind::unsafePath);
        }
        // This is where "../escaped.json" would land when joined to the repository folder.
        EXPECT_FALSE(fs::exists(cache.path() / "escaped.json"));
        // Stricter than finding nothing outside: a refused path must leave no file in the cache at
        // all.
        EXPECT_TRUE(filesBelow(cache.path()).empty());
    }
}

TEST_F(DownloadUtilsTest, ListedSizesPastTheIntegerRangeStillGiveProgressWithinItsBounds) {
    // The root listing claims sizes whose sum no 64-bit integer holds; the folder below it is
    // listed as it is.
    const std::string listing = std::string("/api/models/") + kSortformer + "/tree/main";
    // Twice this value is 2^64 - 2, far above the signed limit of 2^63 - 1, so a plain integer sum
    // of the two sizes would overflow.
    const int64_t huge = std::numeric_limits<int64_t>::max();
    const nlohmann::json body =
        nlohmann::json::array({{{"type", "directory"}, {"path", kModel}},
                               {{"type", "file"}, {"path", "config.json"}, {"size", huge}},
                               {{"type", "file"}, {"path", "README.txt"}, {"size", huge}}});
    // Answers one request only. The root is listed first and gets this body; the model folder is
    // then listed by the hub itself with its true sizes.
    hub.setFault(listing, {.body = body.dump(), .contentType = "application/json", .times = 1});
    std::vector<DownloadUtils::DownloadProgress> reports;
    DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), kModel,
                                [&](const DownloadUtils::DownloadProgress& p) { reports.push_back(p); });
    EXPECT_TRUE(fs::exists(repoFolder() / kModel / "model.mil"));
    // The file holds the two bytes "{}" that the hub serves, however large the listing claims it
    // is.
    EXPECT_EQ(fs::file_size(repoFolder() / "config.json"), 2U);
    // Progress weighed by bytes could leave its range with such totals, so each report is checked
    // and not only the last.
    for (const auto& report : reports) {
        EXPECT_GE(report.fractionCompleted, 0.0);
        EXPECT_LE(report.fractionCompleted, 0.5);
    }
    // Six files: four of the model and the two in the made-up listing, which does not name
    // "empty.json".
    EXPECT_EQ(reports.back(), (DownloadUtils::DownloadProgress{0.5, DownloadUtils::Downloading{6, 6}}));
}

TEST_F(DownloadUtilsTest, AMissingRequiredNameFailsTheVerification) {
    try {
        // No folder of this name is on the hub. The listing and the other files succeed, and only
        // the check of required names after the download can notice.
        DownloadUtils::downloadRepo(Repo::sortformer, cache.path(), "Sortformer_v9.mlmodelc");
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::modelNotFound);
        EXPECT_EQ(error.description(), "Model file not found: Sortformer_v9.mlmodelc");
    }
}

TEST_F(DownloadUtilsTest, Subdirectories) {
    std::vector<DownloadUtils::DownloadProgress> reports;
    const auto destination = cache.path() / "voices";
    DownloadUtils::downloadSubdirectory(
        Repo::sortformer, kModel, destination,
        [&](const DownloadUtils::DownloadProgress& p) { reports.push_back(p); });
    // The model folder's four files and nothing else: "config.json" and the other root files lie
    // outside the subdirectory.
    EXPECT_EQ(filesBelow(destination).size(), 4U);
    // The full repository path is kept below the destination, so the model's own folder name
    // appears again there.
    EXPECT_TRUE(fs::exists(destination / kModel / "weights" / "weight.bin"));
    // Unlike a repository download, this one uses the whole scale and ends at 1.
    EXPECT_EQ(reports.back(), (DownloadUtils::DownloadProgress{1.0, DownloadUtils::Downloading{4, 4}}));

    hub.addFile(kSortformer, "hollow/.keep", "");
    reports.clear();
    // A folder the repository does not have is no error. It counts as zero files, and progress
    // must still end at 1 without a division by the total.
    DownloadUtils::downloadSubdirectory(
        Repo::sortformer, "nothing-here", destination,
        [&](const DownloadUtils::DownloadProgress& p) { reports.push_back(p); });
    EXPECT_EQ(reports.back(), (DownloadUtils::DownloadProgress{1.0, DownloadUtils::Downloading{0, 0}}));
}

TEST_F(DownloadUtilsTest, FoldersWithCharactersThatAddressesEscapeAreListed) {
    // Each folder name would, spelled as it stands in an address, be refused, cut at "#" or "?",
    // or decoded as an escape.
    const std::vector<std::string> files = {"voices/a b/one.json", "voices/v#1/two.bin",
                                            "voices/q?/three.bin", "voices/100%/four.bin",
                                            "voices/é/five.bin"};
    // "voices" holds only folders, so each of these names has to go through a listing address as
    // well as a file address.
    for (const auto& file : files) hub.addFile(kSortformer, file, "x");
    const auto destination = cache.path() / "out";
    DownloadUtils::downloadSubdirectory(Repo::sortformer, "voices", destination);
    // The destination keeps the full repository path, so the expected names are the hub's own,
    // sorted the way filesBelow sorts.
    auto expected = files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesBelow(destination), expected);
}

TEST_F(DownloadUtilsTest, AListingThatNamesItsOwnFolderAsASubFolderIsRefused) {
    // Descending into it would list the same folder again and again. After `times` answers the hub
    // serves the folder as it is, which ends a walk that kept going.
    hub.addFile(kSortformer, "voices/one.json", "{}");
    // A whole repository and a single subdirectory are downloaded through different calls, so both
    // must refuse such a listing.
    const struct {
        const char* name;
        std::string repo;
        std::string folder;
        std::function<void(const fs::path&)> download;
    } walks[] = {
        {"subdirectory", kSortformer, "voices",
         [](const fs::path& to) { DownloadUtils::downloadSubdirectory(Repo::sortformer, "voices", to); }},
        {"repository with a sub-path", "Quillandrovane/ls-eend-coreml", "optimized/ami",
         [](const fs::path& to) {
             DownloadUtils::downloadRepo(Repo::lseendAmi, to, "100ms/ls_eend_ami_100ms");
         }},
    };
    for (const auto& walk : walks) {
        SCOPED_TRACE(walk.name);
        // The only entry is a directory whose path is the folder being listed, so a walk that
        // trusted it would make no headway.
        const nlohmann::json body = nlohmann::json::array({{{"type", "directory"}, {"path", walk.folder}}});
        hub.clearFaults();
        hub.setFault("/api/models/" + walk.repo + "/tree/main/" + walk.folder,
                     {.body = body.dump(), .contentType = "application/json", .times = 20});
        // The hub's record keeps growing over both cases, so each is measured from its own start.
        const auto before = listingRequests(hub).size();
        try {
            walk.download(cache.path() / "walk");
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Error::Kind::invalidResponse);
        }
        // One listing means the first answer was refused. A walk that followed the entry would
        // send up to 20 more requests before the fault ran out.
        EXPECT_EQ(listingRequests(hub).size() - before, 1U);
    }
}

TEST_F(DownloadUtilsTest, FetchingOneFileRetries) {
    const std::string url = ModelRegistry::resolveModel(kSortformer, "config.json");
    // One attempt is enough when the first answer is good. The wait of 0 seconds keeps this test
    // quick, since doubling it still gives 0.
    EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(url, "config", 1, 0.0), "{}");
    // Fails once and then lets the hub answer, so the second of the two attempts must return the
    // body.
    hub.setFault("/" + std::string(kSortformer) + "/resolve/main/config.json", {.status = 404, .times = 1});
    EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(url, "config", 2, 0.0), "{}");
    // Without a limit on its use the fault lasts, so every attempt fails and the last error is
    // thrown.
    hub.setFault("/" + std::string(kSortformer) + "/resolve/main/config.json", {.status = 404});
    const auto before = hub.requestedPaths().size();
    try {
        (void)DownloadUtils::fetchHuggingFaceFile(url, "config", 3, 0.0);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::invalidResponse);
    }
    // maxAttempts counts all attempts, the first included: 3 means three requests, not one and
    // three more.
    EXPECT_EQ(hub.requestedPaths().size() - before, 3U);
    // This call checks no status, so the same 404 comes back as an ordinary answer.
    EXPECT_EQ(DownloadUtils::fetchWithAuth(url).status, 404);
}

TEST_F(DownloadUtilsTest, ManyAttemptsAndHugeBackOffs) {
    const std::string path = "/" + std::string(kSortformer) + "/resolve/main/config.json";
    const std::string url = ModelRegistry::resolveModel(kSortformer, "config.json");
    hub.setFault(path, {.status = 404});

    // More attempts than a 64-bit doubling of the wait can count.
    const auto before = hub.requestedPaths().size();
    // The wait after attempt 69 has the factor 2^68, beyond a 64-bit integer. With a base of 0 the
    // waits stay at nothing and all 70 attempts run at once.
    const auto notFound = platform::testing::thrown<Error>(
        [&] { (void)DownloadUtils::fetchHuggingFaceFile(url, "config", 70, 0.0); });
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->kind(), Error::Kind::invalidResponse);
    EXPECT_STREQ(notFound->what(), "Received an invalid response from Hugging Face.");
    EXPECT_EQ(hub.requestedPaths().size() - before, 70U);

    // Waits longer than the clock can count wait until stopped, instead of not at all.
    for (const double minBackoff : {1e10, 1e300}) {
        // A signed 64-bit count of nanoseconds ends near 9.2e9 seconds, so 1e10 is just past it
        // and 1e300 far past. A careless conversion could wrap to a negative wait, which would end
        // at once.
        SCOPED_TRACE(minBackoff);
        // Must exist before the fetch starts, or the message of the first attempt could be logged
        // unseen.
        platform::system::LogCapture capture;
        std::stop_source stop;
        const auto requests = hub.requestedPaths().size();
        // The fetch blocks in its wait, so it runs on another thread while this one watches the
        // log and stops it.
        auto fetch = std::async(std::launch::async, [&] {
            return DownloadUtils::fetchHuggingFaceFile(url, "config", 2, minBackoff, stop.get_token());
        });
        // Bounds the polling, so a message that never comes fails the test instead of hanging it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // True once the log says the first attempt failed, which puts the fetch at or close to its
        // wait.
        const auto retrying = [&] {
            const auto messages = capture.messages();
            return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
                return m.starts_with("Download attempt 1 for config failed: ");
            });
        };
        while (!retrying() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_TRUE(retrying());
        stop.request_stop();
        // get() rethrows here what ended the other thread's call.
        const auto cancelled =
            platform::testing::thrown<platform::system::CancellationError>([&] { (void)fetch.get(); });
        ASSERT_TRUE(cancelled);
        EXPECT_STREQ(cancelled->what(), "CancellationError");
        // The second attempt must not have been sent. A wait that had collapsed to nothing would
        // show up as two requests.
        EXPECT_EQ(hub.requestedPaths().size() - requests, 1U);
    }
}

// Adds loading to the download fixture. Going through the real model runtime shows that the files
// are not just present but usable.
class LoadModelsTest : public DownloadUtilsTest {
protected:
    DownloadUtils::LoadedModels load(const DownloadUtils::ProgressHandler& progress = {}) {
        // The variant makes the download select the model that is then loaded by the same name.
        return DownloadUtils::loadModels(Repo::sortformer, {kModel}, cache.path(),
                                         platform::ml::MLComputeUnits::all, kModel, progress);
    }
    // Sets only the first element of x, to 2, and reads only the first of y, so a sound model
    // answers 3.
    static float firstOutput(const DownloadUtils::LoadedModels& models) {
        platform::ml::MLMultiArray x({1, 2}, MLMultiArrayDataType::float32);
        x.setValueAt(0, 2.0);
        const platform::ml::MLDictionaryFeatureProvider input({{"x", platform::ml::MLFeatureValue(x)}});
        const auto output = models.at(kModel)->prediction(input);
        return static_cast<float>(output.featureValue("y")->multiArrayValue()->valueAt(0));
    }
    // An unused loopback port refuses the connection, so a load that needs the network fails
    // quickly and without outside traffic.
    void goOffline() {
        ModelRegistry::setBaseURL("http://127.0.0.1:" +
                                  std::to_string(platform::testing::unusedLoopbackPort()));
    }
};

TEST_F(LoadModelsTest, DownloadsLoadsAndLoadsAgainOffline) {
    std::vector<DownloadUtils::DownloadProgress> reports;
    const auto models = load([&](const DownloadUtils::DownloadProgress& p) { reports.push_back(p); });
    EXPECT_EQ(firstOutput(models), 3.0F);
    // The empty model name marks the end: no model is being compiled any more.
    EXPECT_EQ(reports.back(), (DownloadUtils::DownloadProgress{1.0, DownloadUtils::Compiling{""}}));

    goOffline();
    reports.clear();
    // Has to succeed from the files on disk alone, because a single request would throw.
    const auto again = load([&](const DownloadUtils::DownloadProgress& p) { reports.push_back(p); });
    EXPECT_EQ(firstOutput(again), 3.0F);
    // The complete cache gives 0.5 with 0 of 0 files. The only model then starts at 0.5 + 0 x 0.5
    // / 1 = 0.5, and the end is 1.
    const std::vector<DownloadUtils::DownloadProgress> expected = {{0.5, DownloadUtils::Downloading{0, 0}},
                                                                   {0.5, DownloadUtils::Compiling{kModel}},
                                                                   {1.0, DownloadUtils::Compiling{""}}};
    EXPECT_EQ(reports, expected);
}

TEST_F(LoadModelsTest, ADamagedCacheIsPurgedAndDownloadedOnce) {
    (void)load();
    // The hub does not know this file, so it can only vanish when the whole folder is deleted;
    // merely fetching what is missing would leave it.
    std::ofstream(repoFolder() / "stale.txt") << "left from before";
    // The model folder itself stays, so the damage lies inside a folder that is present.
    fs::remove(repoFolder() / kModel / "coremldata.bin");
    const auto listingsBefore = listingRequests(hub).size();
    EXPECT_EQ(firstOutput(load()), 3.0F);
    EXPECT_FALSE(fs::exists(repoFolder() / "stale.txt")); // the folder was purged
    EXPECT_GT(listingRequests(hub).size(), listingsBefore);

    // A model program that does not parse: purged and fetched again too.
    std::ofstream(repoFolder() / kModel / "model.mil", std::ios::trunc) << "garbage";
    // Here the damage is found by the runtime as it reads the program, not by the check for
    // "coremldata.bin".
    EXPECT_EQ(firstOutput(load()), 3.0F);

    // Damaged on the hub as well: one purge, one fresh download, then the error.
    hub.addFile(kSortformer, std::string(kModel) + "/model.mil", "garbage");
    // With an empty folder the first attempt has to download too, so both attempts list the
    // repository and can be counted together.
    fs::remove_all(repoFolder());
    const auto before = listingRequests(hub).size();
    const auto damaged = platform::testing::thrown<platform::ml::MLModelError>([&] { (void)load(); });
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->kind(), platform::ml::MLModelError::Kind::corrupt);
    EXPECT_STREQ(damaged->what(),
                 "Sortformer_v2.1.mlmodelc/model.mil line 1: expected 'program' but found 'garbage'");
    const auto listings = listingRequests(hub).size() - before;
    EXPECT_GT(listings, 0U);
    // An odd number would mean that the two attempts did not walk the same folders. A third
    // attempt would add another walk.
    EXPECT_EQ(listings % 2, 0U); // the same listing walk, twice
}

TEST_F(LoadModelsTest, ASecondLoadWaitsForADownloadInProgress) {
    // A load that starts while another still downloads the model folder finds it half filled.
    // Taking that for a damaged cache, it would delete the folder under the download.
    const std::string waiting = "Waiting for another load of " + fs::weakly_canonical(repoFolder()).string();
    // True while a partial file lies in the model folder, the moment at which the folder exists
    // but is incomplete.
    const auto transferringIntoModelFolder = [&] {
        // The folder may not exist yet and changes while it is read, so errors end the search with
        // false instead of throwing out of the progress handler.
        std::error_code error;
        for (fs::directory_iterator entry(repoFolder() / kModel, error), end; !error && entry != end;
             entry.increment(error)) {
            if (platform::net::isPartialDownload(entry->path())) return true;
        }
        return false;
    };
    platform::system::LogCapture capture;
    // Declared outside the handler so that it outlives the first load; whether it is valid also
    // tells if the second load was started.
    std::future<DownloadUtils::LoadedModels> second;
    // The handler runs on the thread of the first load, so staying in it holds that download half
    // done while the second load tries the folder.
    const auto first = load([&](const DownloadUtils::DownloadProgress&) {
        // Once: the second load runs until it is done or waits.
        if (second.valid() || !transferringIntoModelFolder()) return;
        second = std::async(std::launch::async, [this] { return load(); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // Waits for the result or for the waiting message, whichever comes first. Asking for the
        // result alone could not work: the second load needs the turn that this thread holds.
        while (second.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < limit) {
            const auto messages = capture.messages();
            if (std::find(messages.begin(), messages.end(), waiting) != messages.end()) break;
            std::this_thread::yield();
        }
    });
    // If no partial file was ever seen, the second load never started and the test would prove
    // nothing.
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(firstOutput(first), 3.0F);
    // The second load gets its turn after the first is done and finds a complete folder.
    EXPECT_EQ(firstOutput(second.get()), 3.0F);
}

TEST_F(LoadModelsTest, FailuresThatAreNotDamageKeepTheCache) {
    // A model the runtime cannot run.
    fs::remove_all(fixtures.path() / kModel);
    // The program is well formed, but the runtime knows no such operation. Fetching it again would
    // bring the same model, so a purge would gain nothing.
    writeAddOne(fixtures.path() / kModel, "frobnicate");
    hub.addFolder(kSortformer, kModel, fixtures.path() / kModel);
    try {
        (void)load();
        FAIL();
    } catch (const platform::ml::MLModelError& error) {
        EXPECT_EQ(error.kind(), platform::ml::MLModelError::Kind::unsupported);
        EXPECT_NE(error.description().find("frobnicate"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(repoFolder() / kModel / "model.mil"));
    // Taken before going offline, so that the check further down can show that the hub saw no
    // later listing.
    const auto listings = listingRequests(hub).size();

    // No network with an incomplete cache: the transport error, the files kept.
    goOffline();
    // Only the model goes, so a download is needed while "config.json" remains to show whether the
    // folder was kept.
    fs::remove_all(repoFolder() / kModel);
    const auto offline = platform::testing::thrown<platform::net::NetError>([&] { (void)load(); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->kind(), platform::net::NetError::Kind::transport);
    // The listing of the repository root is the first request of a download, so that is the
    // address that fails.
    EXPECT_EQ(offline->url(), ModelRegistry::apiModels(kSortformer, "tree/main"));
    EXPECT_TRUE(offline->description().starts_with("Request to " + offline->url() + " failed: "))
        << offline->description();
    EXPECT_TRUE(fs::exists(repoFolder() / "config.json"));
    EXPECT_EQ(listingRequests(hub).size(), listings);

    // A name the repository does not have.
    ModelRegistry::setBaseURL(hub.endpoint());
    (void)DownloadUtils::loadModelsOnce(Repo::sortformer, {}, cache.path(), platform::ml::MLComputeUnits::all,
                                        kModel);
    // The variant's files are complete, so nothing is downloaded and the unknown name is met only
    // in the loading loop. It gives fileNoSuchFile, which is not taken for damage.
    try {
        (void)DownloadUtils::loadModels(Repo::sortformer, {"Missing.mlmodelc"}, cache.path(),
                                        platform::ml::MLComputeUnits::all, kModel);
        FAIL();
    } catch (const ModelFileError& error) {
        EXPECT_EQ(error.code(), ModelFileError::Code::fileNoSuchFile);
        EXPECT_EQ(error.description(), "Model file not found: Missing.mlmodelc");
    }
    EXPECT_TRUE(fs::exists(repoFolder() / "config.json"));
}

TEST_F(LoadModelsTest, AFileInPlaceOfAModelFolder) {
    (void)load();
    fs::remove_all(repoFolder() / kModel);
    // A plain file under the model's name satisfies a test for mere presence, so only the check
    // for a directory can find it.
    std::ofstream(repoFolder() / kModel) << "not a folder";
    try {
        (void)DownloadUtils::loadModelsOnce(Repo::sortformer, {kModel}, cache.path(),
                                            platform::ml::MLComputeUnits::all, kModel);
        FAIL();
    } catch (const ModelFileError& error) {
        EXPECT_EQ(error.code(), ModelFileError::Code::fileReadCorruptFile);
        EXPECT_EQ(error.description(), std::string("Model path is not a directory: ") + kModel);
    }
    // The same state through loadModels: the error counts as damage, so the folder is purged,
    // fetched again and loaded.
    EXPECT_EQ(firstOutput(load()), 3.0F);
}

TEST(DownloadUtilsCaches, ClearingNeverFails) {
    const platform::testing::TemporaryFolder home{"corvandeli-home"};
    // Home and data folders point into the temporary folder, so the caches of whoever runs the
    // test are not deleted.
    const platform::testing::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    const platform::testing::ScopedEnvironmentVariable data("XDG_DATA_HOME", (home.path() / "data").string());
    fs::create_directories(home.path() / "data" / "Corvandeli" / "Models" / "sortformer");
    fs::create_directories(home.path() / ".cache" / "corvandeli" / "Models" / "kokoro");
    fs::create_directories(home.path() / "data" / "keep");
    // No folder exists for this repository, so this covers clearing something that is not there.
    DownloadUtils::clearModelCache(Repo::vad, home.path() / "data" / "Corvandeli" / "Models");
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(home.path() / "data" / "Corvandeli" / "Models"));
    EXPECT_FALSE(fs::exists(home.path() / ".cache" / "corvandeli" / "Models"));
    // Only the "Models" folders may go; a neighbour in the same data folder has to stay.
    EXPECT_TRUE(fs::exists(home.path() / "data" / "keep"));
}

} // namespace
} // namespace corvandeli
