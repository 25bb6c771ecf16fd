#pragma once

// Finds and downloads compiled models kept in a repository of the model hub. Each operation
// builds its own hub client from the immutable configuration, so one downloader may serve
// concurrent calls from any thread.
//
//   const ModelDownloader downloader(ModelDownloadConfig{
//       .modelRepo = "owner/models", .endpoint = "https://hub.example", .revision = "main"});
//   const ModelInfo info{.variant = "fp16", .name = "base"};
//   const auto encoder = downloader.resolveModel("AudioEncoder", info, {}, {}, true);
//
// Blocking operations take a stop token and throw platform::system::CancellationError once it
// is requested. Failures of the downloader itself are ModelDownloaderError; hub client errors
// pass through unchanged.

#include "speech/core/ModelState.hpp"

#include "platform/hub/HubApi.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorincore {

struct ModelDownloadConfig {
    std::optional<std::string> downloadBase{}; // folder of the hub client's local copies; absent: its default
    std::string modelRepo{};                   // "owner/name", a repository of kind model
    std::optional<std::string> modelToken{};
    std::optional<std::string> modelFolder{}; // a local folder that already holds the models
    bool useBackgroundSession = false;
    std::string endpoint{}; // base address of the hub
    std::string revision{}; // branch, tag or commit of every listing and download
    bool operator==(const ModelDownloadConfig&) const = default;
};

// A model's files lie in the repository under name, then version, then variant (the last two
// only when present).
struct ModelInfo {
    std::optional<std::string> version{};
    std::optional<std::string> variant{};
    std::string name{};
    platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all;
    bool operator==(const ModelInfo&) const = default;

    // name + "/" + (version or "*") + "/" + (variant or "*") + "/*"
    [[nodiscard]] std::string searchPattern() const;
    // The present components among name, version and variant, joined with "/".
    [[nodiscard]] std::string description() const;
    // "ModelInfo(name: base, version: nil, variant: fp16, computeUnit: all)"
    [[nodiscard]] std::string debugDescription() const;
    // `base` with name, version and variant (those present) appended.
    [[nodiscard]] std::filesystem::path folderURL(const std::filesystem::path& base) const;
    // Walking up from a file inside the repository tree: the folder that holds the folder named
    // `name`; nothing when no such folder is met.
    [[nodiscard]] std::optional<std::filesystem::path> baseFolder(const std::filesystem::path& fileURL) const;
};

class ModelDownloaderError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable };

    ModelDownloaderError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
};

class ModelDownloader {
public:
    using ProgressCallback = std::function<void(const platform::hub::Progress&)>;
    using StateCallback = std::function<void(ModelState)>;

    explicit ModelDownloader(ModelDownloadConfig config);
    // Leaves downloadBase and modelFolder absent.
    ModelDownloader(std::string endpoint, std::string modelRepo, std::optional<std::string> modelToken,
                    std::string revision, bool useBackgroundSession);
    virtual ~ModelDownloader();
    ModelDownloader(const ModelDownloader&) = delete;
    ModelDownloader& operator=(const ModelDownloader&) = delete;
    ModelDownloader(ModelDownloader&&) = delete;
    ModelDownloader& operator=(ModelDownloader&&) = delete;

    [[nodiscard]] const ModelDownloadConfig& config() const noexcept { return config_; }

    // Snapshots the files of info.searchPattern() and returns the local repository folder. With
    // `offline` true, only what is on disk is used, and an empty listing throws modelUnavailable.
    virtual std::filesystem::path downloadModel(const ModelInfo& info,
                                                const std::optional<std::filesystem::path>& downloadBase = {},
                                                std::optional<bool> offline = {},
                                                std::stop_token stop = {}) const;

    // Where the hub client keeps the repository's files.
    [[nodiscard]] virtual std::filesystem::path
    localRepoFolder(const std::optional<std::filesystem::path>& downloadBase = {}) const;

    // The model file, looked up in the model folder, then in the local copy, then downloaded
    // (when allowed). `stateCallback` hears downloading before a download and downloaded after a
    // cache hit or a download.
    virtual std::filesystem::path resolveModel(std::string_view modelFileName, const ModelInfo& info,
                                               const std::optional<std::filesystem::path>& modelFolder,
                                               const std::optional<std::filesystem::path>& downloadBase,
                                               bool downloadAllowed, const StateCallback& stateCallback = {},
                                               std::stop_token stop = {}) const;
    virtual std::string resolveModelPath(std::string_view modelFileName, const ModelInfo& info,
                                         const std::optional<std::filesystem::path>& modelFolder,
                                         const std::optional<std::filesystem::path>& downloadBase,
                                         bool downloadAllowed, const StateCallback& stateCallback = {},
                                         std::stop_token stop = {}) const;

    // Makes sure every pattern has files on disk, downloading all patterns when one has none.
    // Returns the local repository folder.
    virtual std::filesystem::path fetchModels(const std::vector<std::string>& patterns,
                                              const std::optional<std::filesystem::path>& downloadBase,
                                              bool downloadAllowed, const ProgressCallback& progress = {},
                                              std::stop_token stop = {}) const;

    // Repository-relative names of the files that match, as the hub lists them.
    [[nodiscard]] virtual std::vector<std::string>
    listModelFiles(const std::vector<std::string>& patterns,
                   const std::optional<std::filesystem::path>& downloadBase = {},
                   std::stop_token stop = {}) const;

    // ModelUtilities::detectModelURL(folder, modelFileName) when something exists there.
    [[nodiscard]] virtual std::optional<std::filesystem::path>
    findModelFile(const std::filesystem::path& folder, std::string_view modelFileName) const;

private:
    const ModelDownloadConfig config_;
};

} // namespace quorincore
