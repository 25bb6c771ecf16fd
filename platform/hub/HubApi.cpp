/*
 * Resolves a repository name and glob patterns to files on disk, over HTTP or, offline, from the
 * copy already there. The calls nest: tokenizerFiles() uses snapshot(), which uses glob(), which
 * uses getFilenames(), where the choice between network and disk is made for listings. The
 * repository name is checked before it enters a path or an address. Paths from the hub are checked
 * as text when listed, and their parent folders again, with links resolved, before a download. Bad
 * names and listings surface as HubError, disk trouble as FileError and a refused listing request
 * as NetError.
 */
#include "platform/hub/HubApi.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fnmatch.h>
#include <nlohmann/json.hpp>

#include "platform/hub/RepositoryPath.hpp"
#include "platform/net/Http.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

namespace platform::hub {

namespace fs = std::filesystem;

namespace {

// Both names serve as glob patterns and as file names. Without wildcards they match only the whole
// path, so a "tokenizer.json" in a subfolder is not selected.
constexpr std::string_view kTokenizerData = "tokenizer.json";
constexpr std::string_view kTokenizerConfig = "tokenizer_config.json";

// Plain comparisons do not depend on the locale and give false for bytes of non-ASCII characters,
// even where char is signed.
bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty text gives one empty piece, which
// lets checkRepository() refuse stray slashes. The views point into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// "owner/name" or "name"; each part starts with a letter or digit and holds only letters, digits,
// ".", "_" and "-", so the identifier is safe both as a folder below the base and in an address.
void checkRepository(std::string_view repo) {
    const auto parts = split(repo, '/');
    const bool valid =
        parts.size() <= 2 && std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
            // The first-character rule is what refuses "." and "..", whose dots the set below
            // accepts. Testing for empty first keeps front() defined.
            return !part.empty() && isAsciiAlnum(part.front()) &&
                   std::all_of(part.begin(), part.end(),
                               [](char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; });
        });
    if (!valid) throw HubError(HubError::Kind::invalidRepository, std::string(repo));
}

// With keepSlashes false the text stays one address segment: a revision "refs/pr/1" becomes
// "refs%2Fpr%2F1". File paths keep their slashes.
std::string percentEncode(std::string_view text, bool keepSlashes) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string encoded;
    for (const char c : text) {
        if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlashes && c == '/')) {
            encoded += c;
        } else {
            // A signed char could be negative and index outside kHex; as unsigned, the byte 0xC3
            // gives 12 and 3, hence "%C3".
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string trimTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A listing nests three levels; copying or writing a parsed document recurses once per level, so an
// answer of a few megabytes of brackets is refused before it is parsed, at the limit the package's
// other readers of outside JSON use.
constexpr int kMaximumListingNesting = 64;

std::vector<std::string> parseListing(const std::string& body) {
    if (platform::system::nestsDeeperThan(body, kMaximumListingNesting))
        throw HubError(HubError::Kind::invalidListing,
                       "JSON nested deeper than " + std::to_string(kMaximumListingNesting) + " levels");
    // The false argument turns off parse exceptions; a syntax error comes back as a discarded
    // value instead.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) throw HubError(HubError::Kind::invalidListing, "the answer is not JSON");
    // A document that is not an object yields end() here, and the test below checks is_object()
    // first so that this iterator is never dereferenced. Entries are handled the same way.
    const auto siblings = json.is_object() ? json.find("siblings") : json.end();
    if (!json.is_object() || siblings == json.end() || !siblings->is_array()) {
        throw HubError(HubError::Kind::invalidListing, "no \"siblings\" list");
    }
    std::vector<std::string> paths;
    for (const auto& sibling : *siblings) {
        const auto name = sibling.is_object() ? sibling.find("rfilename") : sibling.end();
        if (!sibling.is_object() || name == sibling.end() || !name->is_string()) {
            throw HubError(HubError::Kind::invalidListing, "an entry without a \"rfilename\" text");
        }
        paths.push_back(name->get<std::string>());
    }
    return paths;
}

std::vector<std::string> listLocalCopy(const fs::path& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    // A missing folder means an empty listing, not an error.
    if (!fs::is_directory(folder, error)) return paths;
    // An error ends the loop and is thrown after it, so a partly read folder is not returned as a
    // complete listing.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file() && !platform::net::isPartialDownload(it->path())) {
            // Forward slashes on every platform let the same patterns match local and hub paths.
            paths.push_back(it->path().lexically_relative(folder).generic_string());
        }
    }
    if (error) throw platform::system::FileError("list", folder, error);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Needs an existing path, so snapshot() creates a folder before resolving it here.
fs::path canonicalPath(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error) throw platform::system::FileError("resolve", path, error);
    return canonical;
}

// With 2 of 5 files done and half of the third received, (2 + 0.5) / 5 = 0.5. The zero test avoids
// dividing by an empty selection.
double fractionOf(const Progress& progress, double currentFileShare) {
    if (progress.totalUnitCount == 0) return 1.0;
    return (static_cast<double>(progress.completedUnitCount) + currentFileShare) /
           static_cast<double>(progress.totalUnitCount);
}

} // namespace

// The cast truncates, so 0.999 is shown as 99%.
std::string Progress::description() const {
    return "Progress: " + std::to_string(completedUnitCount) + " of " + std::to_string(totalUnitCount) +
           " files, " + std::to_string(completedBytes) + " bytes (" +
           std::to_string(static_cast<int>(fractionCompleted * 100.0)) + "%)";
}

// downloadBase_ reads config_, not the moved-from parameter, so config_ must stay declared first
// in the class.
HubApi::HubApi(HubConfig config)
    : config_(std::move(config)),
      downloadBase_(config_.downloadBase.value_or(
          platform::system::standardFolder(platform::system::StandardFolder::caches) / "sorabeni" / "hub")) {}

// The check has to come before the join: an absolute right-hand path would replace the base
// instead of extending it.
fs::path HubApi::localRepoLocation(std::string_view repo) const {
    checkRepository(repo);
    return downloadBase_ / "models" / fs::path(std::string(repo));
}

std::vector<std::string> HubApi::getFilenames(std::string_view repo, std::string_view revision,
                                              std::stop_token stop) const {
    const fs::path folder = localRepoLocation(repo);
    if (isOffline()) return listLocalCopy(folder);

    platform::net::Request request{
        .url = trimTrailingSlashes(config_.endpoint) + "/api/models/" + std::string(repo) + "/revision/" +
               percentEncode(revision, false),
        .timeout = config_.requestTimeout,
        .idleTimeout = std::chrono::milliseconds(0),
    };
    if (config_.hfToken && !config_.hfToken->empty())
        request.headers.add("Authorization", "Bearer " + *config_.hfToken);
    auto response = platform::net::send(request, stop);
    if (response.status < 200 || response.status > 299) {
        throw platform::net::NetError(request.url, response.status, std::move(response.body));
    }
    auto paths = parseListing(response.body);
    // Covers the whole listing before glob() filters it, so one bad path ends the call even if no
    // pattern selects it.
    for (const auto& path : paths) checkRepositoryPath(path);
    return paths;
}

std::vector<std::string> HubApi::glob(std::string_view repo, const std::vector<std::string>& patterns,
                                      std::string_view revision, std::stop_token stop) const {
    auto paths = getFilenames(repo, revision, stop);
    // none_of() over no patterns is true, so without this return an empty list would erase every
    // path.
    if (patterns.empty()) return paths;
    std::erase_if(paths, [&](const std::string& path) {
        return std::none_of(patterns.begin(), patterns.end(),
                            [&](const std::string& pattern) { return globMatches(pattern, path); });
    });
    return paths;
}

fs::path HubApi::snapshot(std::string_view repo, const std::vector<std::string>& patterns,
                          std::string_view revision, const ProgressHandler& progressHandler,
                          std::stop_token stop) const {
    const fs::path folder = localRepoLocation(repo);
    const auto paths = glob(repo, patterns, revision, stop);
    Progress progress{.totalUnitCount = std::ssize(paths)};
    // Updates the shared progress in place; callers set the counts first, then pass the share of
    // the file in transfer.
    const auto report = [&](double currentFileShare) {
        progress.fractionCompleted = fractionOf(progress, currentFileShare);
        if (progressHandler) progressHandler(progress);
    };

    if (isOffline()) {
        // Only offline is an empty selection an error; online, the folder is created, a fraction
        // of 1 is reported and the folder is returned.
        if (paths.empty()) throw HubError(HubError::Kind::offlineFilesMissing, std::string(repo));
        progress.completedUnitCount = progress.totalUnitCount;
        report(0.0);
        return folder;
    }

    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw platform::system::FileError("create folder", folder, error);
    // Both sides of the comparisons below are resolved, so a download base that is itself reached
    // through a link still works.
    const fs::path canonicalFolder = canonicalPath(folder);
    const std::string base = trimTrailingSlashes(config_.endpoint) + "/" + std::string(repo) + "/resolve/" +
                             percentEncode(revision, false) + "/";

    report(0.0);
    for (const auto& path : paths) {
        // Files already present start no transfer, so this is where a stop is noticed between
        // them.
        platform::system::throwIfCancelled(stop);
        const fs::path destination = folder / fs::path(path);
        const fs::path parent = destination.parent_path();
        // A link inside the copy must not lead a download, or the folders made for it, elsewhere:
        // the part of the parent that exists is resolved before anything is created below it.
        const fs::path resolvedParent = fs::weakly_canonical(parent, error);
        if (error) throw platform::system::FileError("resolve", parent, error);
        if (!isWithinFolder(resolvedParent, canonicalFolder))
            throw HubError(HubError::Kind::unsafePath, path);
        fs::create_directories(parent, error);
        if (error) throw platform::system::FileError("create folder", parent, error);
        // Now the whole parent exists and can be resolved in full, which the check before creation
        // could do only for the part that was there.
        if (!isWithinFolder(canonicalPath(parent), canonicalFolder))
            throw HubError(HubError::Kind::unsafePath, path);

        if (!fs::is_regular_file(destination)) {
            platform::net::Request request{.url = base + percentEncode(path, true),
                                           .idleTimeout = config_.idleTimeout};
            if (config_.hfToken && !config_.hfToken->empty()) {
                request.headers.add("Authorization", "Bearer " + *config_.hfToken);
            }
            // `received` is the running total for this file, so it is added to a fixed start: from
            // 1000, reports of 200 and 500 give 1200 and 1500.
            const int64_t bytesBefore = progress.completedBytes;
            const auto onBytes = [&](int64_t received, std::optional<int64_t> expected) {
                progress.completedBytes = bytesBefore + received;
                // An unknown or zero size counts as no share, and the cap below keeps a file that
                // outgrows its announced size from counting as more than one.
                const double share = expected && *expected > 0
                                         ? static_cast<double>(received) / static_cast<double>(*expected)
                                         : 0.0;
                report(std::min(share, 1.0));
            };
            const auto result = platform::net::download(request, destination, {.progress = onBytes}, stop);
            progress.completedBytes = bytesBefore + result.sizeBytes;
        }
        // Counting the file before reporting a zero share keeps the fraction steady: with 5 files,
        // (2 + 1) / 5 becomes (3 + 0) / 5.
        ++progress.completedUnitCount;
        report(0.0);
    }
    return folder;
}

TokenizerFiles HubApi::tokenizerFiles(std::string_view repo, std::string_view revision,
                                      std::stop_token stop) const {
    const auto folder =
        snapshot(repo, {std::string(kTokenizerData), std::string(kTokenizerConfig)}, revision, {}, stop);
    // snapshot() accepts an online listing without "tokenizer.json"; the missing file is reported
    // here.
    return localTokenizerFiles(folder);
}

TokenizerFiles HubApi::localTokenizerFiles(const fs::path& folder) {
    TokenizerFiles files{.tokenizerData = folder / kTokenizerData};
    if (!fs::is_regular_file(files.tokenizerData)) {
        throw HubError(HubError::Kind::fileMissing, files.tokenizerData.string());
    }
    if (const auto config = folder / kTokenizerConfig; fs::is_regular_file(config))
        files.tokenizerConfig = config;
    return files;
}

bool globMatches(const std::string& pattern, const std::string& path) {
    // fnmatch() returns 0 for a match; any other result, errors included, counts as no match.
    return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

} // namespace platform::hub
