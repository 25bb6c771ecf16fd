#pragma once

// Where the model hub is and how its addresses are spelled. The hub is the public one unless the
// host or the environment ("REGISTRY_URL", then "MODEL_REGISTRY_URL") names another server with
// the same interface.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace corvandeli {

class ModelRegistryError : public std::runtime_error {
public:
    enum class Kind { invalidURL };
    // "Invalid URL construction: <text>".
    explicit ModelRegistryError(std::string text);
    [[nodiscard]] Kind kind() const noexcept { return Kind::invalidURL; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    std::string text_;
};

namespace ModelRegistry {

// The override once one was set; else the environment, read at every call; else the public hub.
[[nodiscard]] std::string baseURL();
// Replaces the override for the rest of the process.
void setBaseURL(std::string url);

// base + "/api/models/" + repoId + "/" + path. Nothing is escaped or normalised. Throws ModelRegistryError.
[[nodiscard]] std::string apiModels(std::string_view repoId, std::string_view path);
[[nodiscard]] std::string apiDatasets(std::string_view repoId, std::string_view path);
// base + "/" + repoId + "/resolve/main/" + path. Throws ModelRegistryError.
[[nodiscard]] std::string resolveModel(std::string_view repoId, std::string_view path);
[[nodiscard]] std::string resolveDataset(std::string_view repoId, std::string_view path);
// base + "/datasets/" + repoId + "/resolve/main"; never fails.
[[nodiscard]] std::string resolveDatasetBase(std::string_view repoId);
// `path` as the builders above take it: every byte outside the characters an address path may
// hold (letters, digits, "-._~/!$&'()*+,;=:@") written "%XX", so "/" stays and each byte of a
// non-ASCII letter is escaped on its own (UTF-8).
[[nodiscard]] std::string percentEncodedPath(std::string_view path);

// Keys: "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "HTTPEnable", "HTTPProxy", "HTTPPort".
using ProxyValue = std::variant<bool, std::string, int64_t>;
using ProxySettings = std::map<std::string, ProxyValue>;
// From "https_proxy" and "http_proxy" (lower case only); each needs a host and an explicit port,
// otherwise it is skipped with a warning. Nothing when neither gives settings.
[[nodiscard]] std::optional<ProxySettings> proxyConfiguration();

} // namespace ModelRegistry

} // namespace corvandeli
