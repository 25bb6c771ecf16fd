#pragma once

// Model repositories of the hub, fetched into a local cache and loaded. Listings go folder by
// folder through the hub's tree interface; the files a model family needs are chosen and
// downloaded one after another, each into a hidden partial file renamed into place when complete,
// so a file at its place is complete. Files already present are skipped. Every listed path is
// checked before it is joined to the cache folder, and nothing outside that folder is touched.
//
// All operations block their thread (run them off the main thread) and throw
// platform::system::CancellationError once `stop` is requested.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/foundation/hub/Repo.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/net/Http.hpp"

namespace corvandeli {

// The package's name as a type: it has nothing in it.
struct Corvandeli {};

// A file error of model loading, numbered as the platform's file errors are.
class ModelFileError : public std::runtime_error {
public:
    enum class Code : int64_t { fileNoSuchFile = 4, fileReadCorruptFile = 259 };
    ModelFileError(Code code, std::filesystem::path path, const std::string& description);
    [[nodiscard]] Code code() const noexcept { return code_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Code code_;
    std::filesystem::path path_;
};

class DownloadUtils {
public:
    DownloadUtils() = delete;

    struct DownloadConfig {
        double timeout = 1'800.0; // seconds, every hub request
    };
    [[nodiscard]] static const DownloadConfig& defaultConfig() noexcept;

    struct Downloading {
        int64_t completedFiles = 0;
        int64_t totalFiles = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Compiling {
        std::string modelName;
        bool operator==(const Compiling&) const = default;
    };
    struct Listing {
        bool operator==(const Listing&) const = default;
    };
    using DownloadPhase = std::variant<Downloading, Compiling, Listing>;

    struct DownloadProgress {
        double fractionCompleted = 0.0; // 0...1
        DownloadPhase phase = Listing{};
        bool operator==(const DownloadProgress&) const = default;
    };
    // Called on the thread that runs the operation.
    using ProgressHandler = std::function<void(const DownloadProgress&)>;
    // Calls the handler, when there is one.
    static void report(const ProgressHandler& handler, double fraction, const DownloadPhase& phase);

    class HuggingFaceDownloadError : public std::runtime_error {
    public:
        enum class Kind { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse };
        [[nodiscard]] static HuggingFaceDownloadError rateLimited(int64_t statusCode, std::string message);
        // `underlying` is the description of the underlying error.
        [[nodiscard]] static HuggingFaceDownloadError downloadFailed(std::string path,
                                                                     std::string underlying);
        [[nodiscard]] static HuggingFaceDownloadError modelNotFound(std::string path);
        [[nodiscard]] static HuggingFaceDownloadError htmlErrorResponse(std::string path,
                                                                        std::string snippet);
        [[nodiscard]] static HuggingFaceDownloadError invalidResponse();

        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] int64_t statusCode() const noexcept { return statusCode_; }
        [[nodiscard]] const std::string& path() const noexcept { return path_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        HuggingFaceDownloadError(Kind kind, std::string text, std::string path, int64_t statusCode);
        Kind kind_;
        std::string path_;
        int64_t statusCode_;
    };

    struct RepoFileEntry {
        std::string path;  // relative to the repository root, as listed
        int64_t size = -1; // bytes; -1 when the listing gives none
        bool operator==(const RepoFileEntry&) const = default;
    };

    // Downloads the files of `repo` (and `variant`) that a complete copy needs into
    // directory / folderName(repo), skipping those present, then checks every required name.
    // Reports 0 to 0.5. Throws HuggingFaceDownloadError, ModelRegistryError,
    // platform::hub::HubError (unsafePath), platform::net::NetError, platform::system::FileError.
    static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                             const std::optional<std::string>& variant = std::nullopt,
                             const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Every file below the repository folder `subdirectory`, each at destination / its full
    // repository path. Reports 0 to 1.
    static void downloadSubdirectory(Repo repo, std::string_view subdirectory,
                                     const std::filesystem::path& destination,
                                     const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // One GET with the standard settings; no status check. Throws platform::net::NetError.
    [[nodiscard]] static platform::net::Response fetchWithAuth(const std::string& url,
                                                               std::stop_token stop = {});

    // The body of a 2xx answer, trying up to maxAttempts times with waits of
    // minBackoff x 2^(attempt - 1) seconds between them. Throws the last attempt's error.
    [[nodiscard]] static std::string fetchHuggingFaceFile(const std::string& url,
                                                          std::string_view description, int64_t maxAttempts,
                                                          double minBackoff, std::stop_token stop = {});

    using LoadedModels = std::map<std::string, std::shared_ptr<platform::ml::MLModel>, std::less<>>;

    // Loads `modelNames` from directory / folderName(repo), downloading the repository first when a
    // required file is missing. When a failure says files are missing or damaged (a model folder
    // without "coremldata.bin", a file in place of a model folder, a model file the runtime finds
    // missing or malformed), the repository folder is deleted and everything is done once more;
    // any other failure (an unsupported model, the network, a rate limit, a name the repository
    // lacks) leaves the cache as it is and is thrown at once. Reports downloads 0 to 0.5, loading
    // 0.5 to 1. Loads of one repository folder in this process (this and loadModelsOnce) run one
    // at a time; a waiting load throws platform::system::CancellationError once `stop` is requested.
    [[nodiscard]] static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                 const std::filesystem::path& directory,
                                                 platform::ml::MLComputeUnits computeUnits,
                                                 const std::optional<std::string>& variant = std::nullopt,
                                                 const ProgressHandler& progressHandler = {},
                                                 std::stop_token stop = {});
    // One attempt, never purging: for callers that retry on their own.
    [[nodiscard]] static LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                     const std::filesystem::path& directory,
                                                     platform::ml::MLComputeUnits computeUnits,
                                                     const std::optional<std::string>& variant = std::nullopt,
                                                     const ProgressHandler& progressHandler = {},
                                                     std::stop_token stop = {});
    // Whether a load failure says the cache's files are missing or damaged (worth one purge).
    [[nodiscard]] static bool isDamagedCacheError(const std::exception& error) noexcept;

    // Deletes directory / folderName(repo); never fails.
    static void clearModelCache(Repo repo, const std::filesystem::path& directory) noexcept;
    // Deletes "Corvandeli/Models" in the application-support folder and ".cache/corvandeli/Models"
    // in the home folder; never fails.
    static void clearAllModelCaches() noexcept;
};

} // namespace corvandeli
