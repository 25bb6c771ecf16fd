#pragma once

// Which model folders of the model repository each family of devices supports and recommends.
//
//   const ModelSupport support = modelSupport(quorincore::deviceModelIdentifier());
//   // support.defaultModel, support.supported, support.disabled
//
// A lookup never fails: a device that matches no family gets the default entry, which
// recommends "openai_whisper-base" and supports every known model. The configuration is read
// from a JSON file of the repository (fetchModelSupportConfig) or built in
// (Constants::fallbackModelSupportConfig).

#include "speech/config/Constants.hpp"

#include "platform/system/Json.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velonskrit {

struct ModelSupport {
    // The recommended model folder; "default" in the stored form.
    std::string defaultModel{};
    std::vector<std::string> supported{};
    // The known model names that `supported` lacks, in known order. Never stored: a
    // ModelSupportConfig fills it in.
    std::vector<std::string> disabled{};

    bool operator==(const ModelSupport&) const = default;
};

struct DeviceSupport {
    // Informative only ("A16, A17 Pro, A18"); never used in matching.
    std::optional<std::string> chips{};
    // Hardware model identifier prefixes ("iPhone15", "MacBookPro18,1").
    std::vector<std::string> identifiers{};
    ModelSupport models{};

    bool operator==(const DeviceSupport&) const = default;
};

class ModelSupportConfig {
public:
    // With `includeFallback`, a configuration whose name is part of the built-in configuration's
    // name is merged with the built-in device list (entries that share an identifier extend their
    // supported list; built-in entries whose identifiers occur nowhere are appended). Then the
    // known models, every entry's `disabled` list and the default entry are derived.
    ModelSupportConfig(std::string repoName, std::string repoVersion,
                       std::vector<DeviceSupport> deviceSupports, bool includeFallback);

    [[nodiscard]] const std::string& repoName() const noexcept { return repoName_; }
    [[nodiscard]] const std::string& repoVersion() const noexcept { return repoVersion_; }
    [[nodiscard]] const std::vector<DeviceSupport>& deviceSupports() const noexcept {
        return deviceSupports_;
    }
    [[nodiscard]] const std::vector<std::string>& knownModels() const noexcept { return knownModels_; }
    [[nodiscard]] const DeviceSupport& defaultSupport() const noexcept { return defaultSupport_; }

    // The models of the entry whose identifier is the longest prefix of `deviceIdentifier` (the
    // earliest entry on equal lengths), else of defaultSupport(). Logs the match at debug level,
    // a miss at info level.
    [[nodiscard]] ModelSupport modelSupport(std::string_view deviceIdentifier) const;

    // Keys "name", "version", "device_support" (entries: optional "chips", "identifiers",
    // "models" with "default" and "supported"); derived values are never written. Decoding
    // ignores unknown keys, throws platform::system::JsonDecodingError, and merges with the
    // built-in device list.
    [[nodiscard]] nlohmann::json toJson() const;
    [[nodiscard]] static ModelSupportConfig fromJson(const nlohmann::json& value,
                                                     const platform::system::JsonPath& path = {});

    bool operator==(const ModelSupportConfig&) const = default;

private:
    std::string repoName_;
    std::string repoVersion_;
    std::vector<DeviceSupport> deviceSupports_;
    std::vector<std::string> knownModels_;
    DeviceSupport defaultSupport_;
};

// modelSupport(deviceIdentifier) of `config`, or of the built-in configuration when absent.
[[nodiscard]] ModelSupport modelSupport(std::string_view deviceIdentifier,
                                        const std::optional<ModelSupportConfig>& config = std::nullopt);

// The model folder names found in repository file paths: the top-level folder of each path that
// names a model size, without repeats, ordered by size (tiny, base, small, medium, then every
// "large") and then by text.
[[nodiscard]] std::vector<std::string> formatModelFiles(const std::vector<std::string>& filePaths);

// Reads the repository's device-support file through the model hub: lists the files on revision
// "main" matching `remoteConfigName` (a glob pattern), downloads the first and decodes it. Never
// throws: any failure (listing, download, reading, decoding, cancellation) is logged and gives
// the built-in configuration.
[[nodiscard]] ModelSupportConfig
fetchModelSupportConfig(std::string_view repo, const std::optional<std::filesystem::path>& downloadBase,
                        const std::optional<std::string>& token,
                        std::string_view remoteConfigName = Constants::defaultRemoteConfigName,
                        std::string_view endpoint = Constants::defaultRemoteEndpoint,
                        std::stop_token stop = {});

} // namespace velonskrit

// The speech package's additions to the core's model operations; the same as the functions above.
namespace quorincore::ModelUtilities {

[[nodiscard]] velonskrit::ModelSupport
modelSupport(std::string_view deviceIdentifier,
             const std::optional<velonskrit::ModelSupportConfig>& config = std::nullopt);
[[nodiscard]] std::vector<std::string> formatModelFiles(const std::vector<std::string>& filePaths);

} // namespace quorincore::ModelUtilities
