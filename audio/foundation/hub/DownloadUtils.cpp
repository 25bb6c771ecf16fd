/*
 * Copies model files from the Hugging Face hub into local folders by walking the hub's folder
 * listings, choosing files and downloading those not yet present. Paths in a listing are checked
 * before use, and the real parent folder is checked again just before a file is written. Files
 * already in place are skipped, so an interrupted download can be resumed by calling again.
 * Requests built here share one helper that adds the idle timeout and the access token.
 * Cancellation is tested between listings, files and retries, and hub failures surface as
 * HuggingFaceDownloadError.
 */
#include "audio/foundation/hub/DownloadUtils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "platform/hub/HubError.hpp"
#include "platform/hub/RepositoryPath.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/TextError.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
using platform::net::NetError;

namespace {

// Built on first use, which the language makes safe between threads, and independent of the order
// in which globals are initialised.
const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Proxies come from the environment for every request; the settings are read (and logged) once,
// when the first hub request of the process is made, as the shared session is.
void ensureSession() {
    // The initialiser of a function static runs once even when several threads get here together;
    // the others wait for it to finish.
    static const bool configured = [] {
        (void)ModelRegistry::proxyConfiguration();
        return true;
    }();
    (void)configured;
}

// An empty variable counts as unset, so that it never sends a bare "Bearer ".
std::optional<std::string> huggingFaceToken() {
    // The order is the precedence: the first variable with a non-empty value wins.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::nullopt;
}

platform::net::Request hubRequest(std::string url) {
    ensureSession();
    // The configured limit is in seconds, so 1.5 becomes 1500 ms. It is applied as the idle
    // timeout, not as the limit on the whole request, so that a large file is not judged by its
    // total duration.
    const auto timeout =
        std::chrono::milliseconds(static_cast<int64_t>(DownloadUtils::defaultConfig().timeout * 1000));
    platform::net::Request request{
        .url = std::move(url), .timeout = std::chrono::milliseconds(0), .idleTimeout = timeout};
    // The environment is read for each request, so a token set later is used from the next request
    // on.
    if (const auto token = huggingFaceToken()) request.headers.add("Authorization", "Bearer " + *token);
    return request;
}

bool isRateLimit(int status) {
    return status == 429 || status == 503;
}

// Recognises a web page sent in place of a listing, so that the error can show how it begins. A
// blank body passes here and is then refused by the JSON parse.
void checkForHTMLResponse(const std::string& body, const std::string& path) {
    try {
        (void)platform::text::characterCount(body);
    } catch (const platform::text::TextError&) {
        return; // not UTF-8: left to the JSON reader
    }
    const auto first = body.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return;
    const auto last = body.find_last_not_of(" \t\r\n\v\f");
    const std::string trimmed = body.substr(first, last - first + 1);
    std::string lower = trimmed;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Trimming first lets a page that starts with blank lines be caught by its "<". The lower-case
    // copy serves the search alone; the snippet keeps the original spelling.
    if (trimmed.front() == '<' || lower.find("<!doctype html") != std::string::npos) {
        throw DownloadUtils::HuggingFaceDownloadError::htmlErrorResponse(
            path, platform::text::prefixCharacters(trimmed, 100));
    }
}

// The listing of one folder ("" for the root): its entries as the hub gives them.
nlohmann::json listFolder(Repo repo, const std::string& folder, const std::string& rateLimitMessage,
                          std::stop_token stop) {
    platform::system::throwIfCancelled(stop);
    // Maps "" to "tree/main" and "a/b" to "tree/main/a/b". It is used twice: with the plain path
    // for error texts and with the escaped one for the address.
    const auto treeOf = [](const std::string& path) {
        return path.empty() ? "tree/main" : "tree/main/" + path;
    };
    const std::string listingPath = treeOf(folder);
    // Escaped as file addresses are: a listed folder may hold a space, "#", "?" or "%".
    const auto request =
        hubRequest(ModelRegistry::apiModels(repoId(repo), treeOf(ModelRegistry::percentEncodedPath(folder))));
    const auto response = platform::net::send(request, stop);
    // Tested before the body is looked at, since such an answer need not hold JSON. Other statuses
    // are not examined: an error sent as a JSON object fails the array test below and becomes
    // invalidResponse.
    if (isRateLimit(response.status)) {
        throw DownloadUtils::HuggingFaceDownloadError::rateLimited(response.status, rateLimitMessage);
    }
    checkForHTMLResponse(response.body, listingPath);
    // A body cut off or garbled on the way is the hub's invalid answer, not the JSON reader's; so is
    // one nested past any listing's depth.
    if (jsonNestsTooDeep(response.body)) throw DownloadUtils::HuggingFaceDownloadError::invalidResponse();
    // With exceptions turned off, a parse failure comes back as a discarded value, which the next
    // test turns into the hub error. Requiring objects throughout lets entriesOf call find on each
    // item.
    auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (json.is_discarded() || !json.is_array() ||
        !std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_object(); })) {
        throw DownloadUtils::HuggingFaceDownloadError::invalidResponse();
    }
    return json;
}

// One usable line of a listing. A size of -1 means that the hub gave no integer size, which is
// different from 0, a file known to be empty.
struct ListedEntry {
    std::string path;
    bool isDirectory = false;
    int64_t size = -1;
};

// The entries of the listing of `folder`. A sub-folder must lie below it: a walk that descended
// into the folder itself (or above it) would list the same folders without end.
std::vector<ListedEntry> entriesOf(const nlohmann::json& listing, const std::string& folder) {
    std::vector<ListedEntry> entries;
    for (const auto& item : listing) {
        const auto path = item.find("path");
        const auto type = item.find("type");
        if (path == item.end() || !path->is_string() || type == item.end() || !type->is_string()) continue;
        const auto typeText = type->get<std::string>();
        // Entries of another type, or without a textual path and type, are passed over instead of
        // failing the whole listing.
        if (typeText != "file" && typeText != "directory") continue;
        ListedEntry entry{.path = path->get<std::string>(), .isDirectory = typeText == "directory"};
        // Checked before anything is joined to a local folder or requested.
        platform::hub::checkRepositoryPath(entry.path);
        // The slash belongs to the prefix: in "a", the folder "a/b" is accepted, while "a" itself
        // and "ab" are refused. At the root there is no prefix to compare with.
        if (entry.isDirectory && !folder.empty() && !entry.path.starts_with(folder + "/"))
            throw DownloadUtils::HuggingFaceDownloadError::invalidResponse();
        const auto size = item.find("size");
        if (size != item.end() && size->is_number_integer()) entry.size = size->get<int64_t>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A prefix longer than the text is no problem: substr stops at the end of the text and the
// comparison is false.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Walks the tree depth first and appends the chosen files to `out` in listing order. Each folder
// costs one request, so folders that cannot hold a wanted file are not entered.
void listRepoFiles(const std::string& folder, Repo repo, const std::optional<std::string_view>& subPath,
                   const std::vector<std::string>& patterns, std::vector<DownloadUtils::RepoFileEntry>& out,
                   std::stop_token stop) {
    const auto anyPattern = [&](const auto& test) {
        return std::any_of(patterns.begin(), patterns.end(), test);
    };
    for (const auto& entry :
         entriesOf(listFolder(repo, folder, "Rate limited while listing files", stop), folder)) {
        const std::string& p = entry.path;
        if (entry.isDirectory) {
            // Holds both below a pattern and on the way to it. For the pattern "v2/enc/", the
            // folder "v2" is entered because the pattern starts with "v2/", and "v2/enc/weights"
            // because it starts with the pattern.
            const bool byPattern =
                anyPattern([&](const std::string& x) { return startsWith(p, x) || startsWith(x, p + "/"); });
            // With a sub-path, that folder and everything below it is entered whatever the
            // patterns say; without one, an empty pattern list opens every folder.
            const bool descend =
                subPath ? (p == *subPath || startsWith(p, std::string(*subPath) + "/") || byPattern)
                        : (patterns.empty() || byPattern);
            if (descend) listRepoFiles(p, repo, subPath, patterns, out, stop);
            continue;
        }
        const bool matches =
            patterns.empty() || anyPattern([&](const std::string& x) { return startsWith(p, x); });
        // Small side files are taken by extension even when no pattern covers them. With a
        // sub-path they must lie below it, and the extensions differ: ".json", ".model" and ".bin"
        // there, ".json" and ".txt" otherwise.
        const bool selected =
            subPath ? (startsWith(p, std::string(*subPath) + "/") &&
                       (endsWith(p, ".json") || endsWith(p, ".model") || matches || endsWith(p, ".bin")))
                    : (matches || endsWith(p, ".json") || endsWith(p, ".txt"));
        if (selected) out.push_back({.path = p, .size = entry.size});
    }
}

// Takes every file at any depth, with no patterns or extensions. The recursion ends because
// entriesOf accepts only sub-folders that lie below the current folder.
void listSubdirectoryFiles(const std::string& folder, Repo repo,
                           std::vector<DownloadUtils::RepoFileEntry>& out, std::stop_token stop) {
    for (const auto& entry :
         entriesOf(listFolder(repo, folder, "Rate limited while listing files in " + folder, stop), folder)) {
        if (entry.isDirectory)
            listSubdirectoryFiles(entry.path, repo, out, stop);
        else
            out.push_back({.path = entry.path, .size = entry.size});
    }
}

// Creates `folder` below `root` (which exists). A file standing in the way inside `root` is
// removed with a warning; nothing above `root` is looked at or changed.
void ensureDirectory(const fs::path& root, const fs::path& folder) {
    // Goes down one component at a time, so that an obstacle can be found and replaced at the
    // level where it stands.
    fs::path at = root;
    for (const auto& part : folder.lexically_relative(root)) {
        if (part == ".") continue;
        at /= part;
        std::error_code error;
        // Links are not followed, so a link counts as an obstacle even when it leads to a folder,
        // and is replaced by a real one.
        const auto status = fs::symlink_status(at, error);
        if (fs::is_directory(status)) continue;
        if (fs::exists(status)) {
            logger().warning("Removing file blocking directory creation: " + at.string());
            platform::system::removeItem(at);
            // create_directory also returns false, without an error, when the folder already
            // exists; only a reported error is a failure.
            if (!fs::create_directory(at, error) && error)
                throw platform::system::FileError("create folder", at, error);
            continue;
        }
        // Nothing exists at this level, so nothing deeper can be in the way and the remaining
        // levels are made in one call.
        fs::create_directories(folder, error);
        if (error) throw platform::system::FileError("create folder", folder, error);
        return;
    }
}

void createFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw platform::system::FileError("create folder", folder, error);
}

// The destination of a listed file, refused when it would resolve outside `root` (through a link
// inside the copy).
void checkInside(const fs::path& root, const fs::path& parent, const std::string& path) {
    std::error_code error;
    // canonical resolves links but needs the path to exist, so the parent must be created before
    // this check. A path that cannot be resolved is refused like one that leads outside.
    const auto canonicalRoot = fs::canonical(root, error);
    const auto canonicalParent = error ? fs::path() : fs::canonical(parent, error);
    if (error || !platform::hub::isWithinFolder(canonicalParent, canonicalRoot))
        throw platform::hub::HubError(platform::hub::HubError::Kind::unsafePath, path);
}

// Downloads one listed file into place. The transfer goes to a hidden partial file that is
// removed on failure and renamed into place only when complete.
void downloadFile(Repo repo, const DownloadUtils::RepoFileEntry& entry, const fs::path& destination,
                  const platform::net::ProgressHandler& onBytes, std::stop_token stop) {
    auto request =
        hubRequest(ModelRegistry::resolveModel(repoId(repo), ModelRegistry::percentEncodedPath(entry.path)));
    try {
        platform::net::download(request, destination, {.progress = onBytes}, stop);
    } catch (const NetError& error) {
        // Connection failures and the like pass through unchanged; only HTTP statuses are turned
        // into hub errors.
        if (error.kind() != NetError::Kind::httpStatus) throw;
        const int status = error.status().value_or(0);
        if (isRateLimit(status)) {
            throw DownloadUtils::HuggingFaceDownloadError::rateLimited(
                status, "Rate limited while downloading " + entry.path);
        }
        throw DownloadUtils::HuggingFaceDownloadError::downloadFailed(
            entry.path, "The operation couldn’t be completed. (HTTP error " + std::to_string(status) + ".)");
    }
}

// An unknown size, -1, adds nothing to a total.
int64_t nonNegative(int64_t size) {
    return std::max<int64_t>(size, 0);
}

// Listed sizes come from the hub's answer: their sum stops at the top of the range instead of
// overflowing.
int64_t plusSize(int64_t bytes, int64_t size) {
    // The builtin returns true when the exact sum does not fit, so the largest value plus 1 stays
    // the largest value. Without this a total could turn negative and spoil the progress
    // fractions.
    int64_t sum = 0;
    return __builtin_add_overflow(bytes, nonNegative(size), &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

} // namespace

ModelFileError::ModelFileError(Code code, fs::path path, const std::string& description)
    : std::runtime_error(description), code_(code), path_(std::move(path)) {}

// An empty handler is allowed and means that no progress is wanted, so callers need not test for
// it.
void DownloadUtils::report(const ProgressHandler& handler, double fraction, const DownloadPhase& phase) {
    if (!handler) return;
    DownloadProgress progress;
    progress.fractionCompleted = fraction;
    progress.phase = phase;
    handler(progress);
}

const DownloadUtils::DownloadConfig& DownloadUtils::defaultConfig() noexcept {
    static const DownloadConfig config;
    return config;
}

DownloadUtils::HuggingFaceDownloadError::HuggingFaceDownloadError(Kind kind, std::string text,
                                                                  std::string path, int64_t statusCode)
    : std::runtime_error(std::move(text)), kind_(kind), path_(std::move(path)), statusCode_(statusCode) {}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadError::rateLimited(int64_t statusCode, std::string message) {
    return {Kind::rateLimited, "Hugging Face rate limit encountered: " + message, {}, statusCode};
}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadError::downloadFailed(std::string path, std::string underlying) {
    // The text has to be complete before the return statement moves `path` away; the other
    // factories that take a path keep the same order.
    std::string text = "Failed to download " + path + ": " + underlying;
    return {Kind::downloadFailed, std::move(text), std::move(path), 0};
}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadError::modelNotFound(std::string path) {
    std::string text = "Model file not found: " + path;
    return {Kind::modelNotFound, std::move(text), std::move(path), 0};
}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    std::string text =
        "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet;
    return {Kind::htmlErrorResponse, std::move(text), std::move(path), 0};
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::invalidResponse() {
    return {Kind::invalidResponse, "Received an invalid response from Hugging Face.", {}, 0};
}

// Lists, downloads what is absent, then verifies that each required model exists. The fractions
// reported here run from 0 to 0.5, not to 1. A failure midway leaves the files already fetched,
// which the next call skips.
void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory,
                                 const std::optional<std::string>& variant,
                                 const ProgressHandler& progressHandler, std::stop_token stop) {
    const std::string folder = folderName(repo);
    logger().info("Downloading " + folder + " from HuggingFace...");
    const fs::path repoFolder = directory / folder;
    createFolder(repoFolder);

    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    // These names are later joined to the local folder, so they pass the same check as paths from
    // the hub.
    for (const auto& name : required) platform::hub::checkRepositoryPath(name);
    const auto sub = subPath(repo);
    // The closing slash keeps "enc" from also matching "encoder/". It also means that a required
    // name that is a plain file matches no pattern and is picked up only through its extension.
    std::vector<std::string> patterns;
    for (const auto& name : required)
        patterns.push_back(sub ? std::string(*sub) + "/" + name + "/" : name + "/");

    const auto report = [&](double fraction, const DownloadPhase& phase) {
        DownloadUtils::report(progressHandler, fraction, phase);
    };
    report(0.0, Listing{});
    std::vector<RepoFileEntry> files;
    listRepoFiles(sub ? std::string(*sub) : std::string(), repo, sub, patterns, files, stop);
    const auto n = std::ssize(files);
    logger().info("Found " + std::to_string(n) + " files to download");

    int64_t totalBytes = 0;
    for (const auto& file : files) totalBytes = plusSize(totalBytes, file.size);
    int64_t downloadedBytes = 0;
    for (int64_t i = 0; i < n; ++i) {
        platform::system::throwIfCancelled(stop);
        const auto& file = files[static_cast<std::size_t>(i)];
        std::string local = file.path;
        // The sub-path is dropped locally: with "v2", the file "v2/enc/a.bin" lands in "enc/a.bin"
        // of the repository folder. The final check relies on this, as it looks for the required
        // names without the sub-path.
        if (sub && startsWith(local, std::string(*sub) + "/")) local = local.substr(sub->size() + 1);
        const fs::path destination = repoFolder / fs::path(local);
        std::error_code error;
        // Presence alone decides; neither size nor content is compared. The bytes are still
        // counted, so the next fraction reported includes them.
        if (fs::exists(fs::symlink_status(destination, error))) {
            downloadedBytes = plusSize(downloadedBytes, file.size);
            continue;
        }
        // The order matters: the folder must exist before its real location can be resolved, and
        // the location must be accepted before anything is written into it.
        ensureDirectory(repoFolder, destination.parent_path());
        checkInside(repoFolder, destination.parent_path(), file.path);
        // A file listed as empty is created locally without a request. An unknown size is -1, so
        // it does not take this path.
        if (file.size == 0) {
            platform::system::writeFileAtomically(destination, std::string_view());
            continue;
        }
        platform::net::ProgressHandler onBytes;
        if (progressHandler) {
            // Locals are captured by reference, which holds because the callback is handed only to
            // the download call below. The index is copied, and downloadedBytes grows only after
            // the transfer, so it counts the earlier files alone.
            onBytes = [&, i](int64_t written, std::optional<int64_t>) {
                if (totalBytes < 1) return;
                // With 200 bytes in total, 50 done and 50 written, this gives 100 * 0.5 / 200 =
                // 0.25. The cap matters when a file is larger than listed or its size was unknown.
                const double fraction =
                    std::min((static_cast<double>(downloadedBytes) + static_cast<double>(written)) * 0.5 /
                                 static_cast<double>(totalBytes),
                             0.5);
                report(fraction, Downloading{.completedFiles = i, .totalFiles = n});
            };
        }
        downloadFile(repo, file, destination, onBytes, stop);
        downloadedBytes = plusSize(downloadedBytes, file.size);
        if ((i + 1) % 10 == 0 || i + 1 == n) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
        }
        // When no sizes are known the file count stands in: the second of four files gives 2 * 0.5
        // / 4 = 0.25.
        const double fraction =
            totalBytes >= 1 ? static_cast<double>(downloadedBytes) * 0.5 / static_cast<double>(totalBytes)
                            : static_cast<double>(i + 1) * 0.5 / static_cast<double>(n);
        report(fraction, Downloading{.completedFiles = i + 1, .totalFiles = n});
    }
    // The listing may lack a required model, which the loop above cannot notice, so presence is
    // tested on disk at the end.
    for (const auto& name : required) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(repoFolder / fs::path(name), error))) {
            throw HuggingFaceDownloadError::modelNotFound(name);
        }
    }
    logger().info("Downloaded all required models for " + folder);
}

// Mirrors one folder of the repository whole. Unlike downloadRepo, it reports fractions up to 1,
// counted in files and not in bytes.
void DownloadUtils::downloadSubdirectory(Repo repo, std::string_view subdirectory,
                                         const fs::path& destination, const ProgressHandler& progressHandler,
                                         std::stop_token stop) {
    const std::string folder(subdirectory);
    platform::hub::checkRepositoryPath(folder);
    const auto report = [&](double fraction, const DownloadPhase& phase) {
        DownloadUtils::report(progressHandler, fraction, phase);
    };
    report(0.0, Listing{});
    std::vector<RepoFileEntry> files;
    listSubdirectoryFiles(folder, repo, files, stop);
    const auto n = std::ssize(files);
    logger().info("Found " + std::to_string(n) + " files in " + folder);
    // An empty listing is reported as complete here, because the loop below will not run to do so.
    report(n == 0 ? 1.0 : 0.0, Downloading{.completedFiles = 0, .totalFiles = n});
    createFolder(destination);
    for (int64_t i = 0; i < n; ++i) {
        platform::system::throwIfCancelled(stop);
        const auto& file = files[static_cast<std::size_t>(i)];
        // The full repository path is kept: "voices/a.bin" goes to "voices/a.bin" below the
        // destination, so the sub-folder appears there too.
        const fs::path target = destination / fs::path(file.path);
        std::error_code error;
        bool created = false;
        if (!fs::exists(fs::symlink_status(target, error))) {
            createFolder(target.parent_path());
            checkInside(destination, target.parent_path(), file.path);
            if (file.size == 0)
                platform::system::writeFileAtomically(target, std::string_view());
            else
                downloadFile(repo, file, target, {}, stop);
            created = true;
        }
        // Reported for skipped files as well, so the fraction reaches 1 even when everything was
        // already present.
        report(static_cast<double>(i + 1) / static_cast<double>(n),
               Downloading{.completedFiles = i + 1, .totalFiles = n});
        // Requiring a newly created file keeps a run that finds everything in place from logging
        // download counts.
        if (created && ((i + 1) % 5 == 0 || i + 1 == n)) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " " + folder +
                          " files");
        }
    }
    logger().info("Downloaded " + folder + " from " + folderName(repo));
}

// The response is returned whatever its status, so the caller must test it before using the body.
platform::net::Response DownloadUtils::fetchWithAuth(const std::string& url, std::stop_token stop) {
    return platform::net::send(hubRequest(url), stop);
}

// Any failure except a cancellation is tried again, including a status that is unlikely to change.
// The pause doubles each time: from a minBackoff of 0.5 the waits are 0.5, 1 and 2 seconds.
std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, std::string_view description,
                                                int64_t maxAttempts, double minBackoff,
                                                std::stop_token stop) {
    const auto request = hubRequest(url);
    // Zero or a negative count still makes one attempt.
    const int64_t attempts = std::max<int64_t>(maxAttempts, 1);
    for (int64_t attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            auto response = platform::net::send(request, stop);
            if (isRateLimit(response.status)) {
                throw HuggingFaceDownloadError::rateLimited(response.status,
                                                            "HTTP " + std::to_string(response.status));
            }
            if (response.status >= 200 && response.status <= 299) return std::move(response.body);
            throw HuggingFaceDownloadError::invalidResponse();
        } catch (const platform::system::CancellationError&) {
            // Caught ahead of the general handler, which would otherwise take a stop request for a
            // failure and retry.
            throw;
        } catch (const std::exception&) {
            // Kept as a pointer so that the last attempt's exception reaches the caller with its
            // own type.
            failure = std::current_exception();
        }
        // Tested before the pause, so the final failure is thrown at once and without a retry
        // warning.
        if (attempt >= attempts) std::rethrow_exception(failure);
        // Doubled in floating point: an integer power of two runs out after 63 attempts.
        const double wait = std::ldexp(minBackoff, static_cast<int>(std::min<int64_t>(attempt - 1, 4096)));
        std::string reason;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            reason = error.what();
        }
        logger().warning("Download attempt " + std::to_string(attempt) + " for " + std::string(description) +
                         " failed: " + reason + ". Retrying in " + platform::system::fixed(wait, 1) + "s.");
        // A wait that a stop request ends at once. The clock counts nanoseconds in 64 bits (some 292
        // years): converting a longer wait to it would be undefined, so such a wait lasts until stopped.
        constexpr double kLongestCountedWait = 1e9; // seconds
        // Private to this wait, so nothing ever notifies the condition. As the predicate is always
        // false, only the elapsed time or the stop request ends it.
        std::mutex mutex;
        std::condition_variable_any wakeUp;
        std::unique_lock lock(mutex);
        if (wait <= kLongestCountedWait)
            wakeUp.wait_for(lock, stop, std::chrono::duration<double>(wait), [] { return false; });
        else
            wakeUp.wait(lock, stop, [] { return false; });
        // The wait returns normally in both cases; this tells a stop request apart from a pause
        // that ran its course.
        platform::system::throwIfCancelled(stop);
    }
}

} // namespace corvandeli
