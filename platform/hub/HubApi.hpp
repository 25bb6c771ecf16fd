#pragma once

// The model-hub client: listings of a model repository's files, glob selection of them, snapshot
// downloads of the selected files into a local copy, and offline use of that copy.
//
// Routes used on the endpoint (the repository identifier is "owner/name" or "name"):
//   GET <endpoint>/api/models/<repo>/revision/<revision>
//       -> JSON {"siblings": [{"rfilename": "<repository-relative path>"}, ...]}
//   GET <endpoint>/<repo>/resolve/<revision>/<path>   -> the file's bytes (redirects are followed)
// The revision and each path segment are percent-encoded. With a token, every request carries
// "Authorization: Bearer <token>".
//
// Local layout: <downloadBase>/models/<repo>/<path>. A file arrives under a hidden partial name
// beside its place and is renamed into place when complete, so a file at its place is complete;
// snapshot() does not fetch such a file again.
//
// All operations are const and the client holds no mutable state: one client may serve several
// threads. The blocking ones take a std::stop_token and throw platform::system::CancellationError
// when it is stopped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/HubError.hpp"

namespace platform::hub {

inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

struct HubConfig {
    // Absent: <standardFolder(caches)>/sorabeni/hub.
    std::optional<std::filesystem::path> downloadBase{};
    // Sent as a bearer token when present and not empty.
    std::optional<std::string> hfToken{};
    std::string endpoint = std::string(kDefaultEndpoint);
    // Recorded only: every transfer runs on the calling thread.
    bool useBackgroundSession = false;
    // Absent means online. Offline, nothing reaches the network: listings come from the local copy.
    std::optional<bool> useOfflineMode{};
    // Whole listing request.
    std::chrono::milliseconds requestTimeout{60'000};
    // A file download fails when no byte arrives for this long.
    std::chrono::milliseconds idleTimeout{60'000};
};

// Progress of one snapshot. The units are the files to make present; bytes are those transferred
// by this snapshot.
struct Progress {
    int64_t completedUnitCount = 0;
    int64_t totalUnitCount = 0;
    int64_t completedBytes = 0;
    // Completed files plus the share of the file in transfer (when its size is known), over all
    // files; 1 when there is nothing to fetch.
    double fractionCompleted = 0.0;
    bool operator==(const Progress&) const = default;

    // For log lines, e.g. "Progress: 2 of 5 files, 1048576 bytes (52%)".
    [[nodiscard]] std::string description() const;
};

// Called on the thread that runs snapshot(); may throw, which ends the snapshot with that error.
using ProgressHandler = std::function<void(const Progress&)>;

struct TokenizerFiles {
    std::optional<std::filesystem::path> tokenizerConfig{}; // "tokenizer_config.json", when present
    std::filesystem::path tokenizerData{};                  // "tokenizer.json"
    bool operator==(const TokenizerFiles&) const = default;
};

class HubApi {
public:
    explicit HubApi(HubConfig config = {});

    [[nodiscard]] const HubConfig& config() const noexcept { return config_; }
    [[nodiscard]] const std::filesystem::path& downloadBase() const noexcept { return downloadBase_; }
    [[nodiscard]] bool isOffline() const noexcept { return config_.useOfflineMode.value_or(false); }

    // The folder of the repository's local copy (it may not exist). Throws HubError
    // (invalidRepository).
    [[nodiscard]] std::filesystem::path localRepoLocation(std::string_view repo) const;

    // Every file path of the repository at the revision, in the hub's order; offline, every file
    // of the local copy in lexicographic order (none when there is no copy). Every listed path is
    // checked: a listing with an absolute path, an empty, "." or ".." segment is refused whole
    // (HubError unsafePath).
    [[nodiscard]] std::vector<std::string> getFilenames(std::string_view repo, std::string_view revision,
                                                        std::stop_token stop = {}) const;

    // The paths of getFilenames() that match at least one pattern (globMatches), in listing order,
    // each once. An empty pattern list selects every file.
    [[nodiscard]] std::vector<std::string> glob(std::string_view repo,
                                                const std::vector<std::string>& patterns,
                                                std::string_view revision, std::stop_token stop = {}) const;

    // Makes every file that glob() selects present in localRepoLocation(repo), downloading the
    // missing ones one after another, and returns that folder. Offline, it only checks that at
    // least one selected file is on disk (HubError offlineFilesMissing otherwise). A file whose
    // place resolves outside the folder (through a link) is refused (HubError unsafePath).
    std::filesystem::path snapshot(std::string_view repo, const std::vector<std::string>& patterns,
                                   std::string_view revision, const ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;

    // The repository's tokenizer files, fetched by snapshot() when missing: "tokenizer.json" is
    // required (HubError fileMissing), "tokenizer_config.json" optional.
    [[nodiscard]] TokenizerFiles tokenizerFiles(std::string_view repo, std::string_view revision,
                                                std::stop_token stop = {}) const;

    // The tokenizer files in a local folder, without any network access. Throws HubError
    // (fileMissing) when "tokenizer.json" is not there.
    [[nodiscard]] static TokenizerFiles localTokenizerFiles(const std::filesystem::path& folder);

private:
    HubConfig config_;
    std::filesystem::path downloadBase_;
};

// Shell-style matching of a whole repository path, as fnmatch() with no flags: "*" and "?" also
// match "/", a leading "." needs no explicit match, and a backslash quotes the next character. So
// "*openai_whisper-base/*" selects every file at any depth below that folder.
[[nodiscard]] bool globMatches(const std::string& pattern, const std::string& path);

} // namespace platform::hub
