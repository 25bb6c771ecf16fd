/*
 * Builds the addresses of model and dataset files on the hub and reads proxy settings from the
 * environment. The address builders start from baseURL(), which looks at a mutex-guarded override
 * before the environment, so a new base applies from the next call on. What they join then goes
 * through a syntax check that throws instead of returning an unusable address;
 * resolveDatasetBase() skips that check. Proxy values are parsed separately, and a bad one costs a
 * log line rather than an exception.
 */
#include "audio/foundation/hub/ModelRegistry.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/hub/HubApi.hpp"

namespace corvandeli {

// The base class is initialised before text_, so the message is built while the text is still
// intact; the move comes afterwards.
ModelRegistryError::ModelRegistryError(std::string text)
    : std::runtime_error("Invalid URL construction: " + text), text_(std::move(text)) {}

} // namespace corvandeli

namespace corvandeli::ModelRegistry {

namespace {

// The function-local static is created on first use, so the lock is ready even for a call made
// during another file's static initialisation.
std::mutex& overrideMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold overrideMutex() for as long as they use the returned reference.
std::optional<std::string>& overrideStorage() {
    static std::optional<std::string> value;
    return value;
}

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// What an address parser accepts: a scheme, then only characters an address may hold (no white
// space, controls or the characters that must be escaped).
bool isValidAddress(std::string_view text) {
    // The first colon ends the scheme. Without one, or with nothing before it, the text is a
    // relative path and is refused.
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeCharacter))
        return false;
    // isSchemeCharacter also lets digits, "+", "-" and "." through, but a scheme has to begin with
    // a letter. Index 0 exists here because the colon was found further on.
    if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return false;
    // "%" is not in this list, so escapes such as "%20" pass while a raw space is refused.
    constexpr std::string_view kRefused = " \"<>\\^`{|}";
    return std::none_of(text.begin(), text.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x21 || byte == 0x7F || byte >= 0x80 || kRefused.find(c) != std::string_view::npos;
    });
}

std::string checked(std::string text) {
    if (!isValidAddress(text)) throw ModelRegistryError(std::move(text));
    return text;
}

struct ParsedProxy {
    std::string host;
    int64_t port = 0;
};

// scheme://[user[:password]@]host:port[/path]
std::optional<ParsedProxy> parseProxy(std::string_view value) {
    if (!isValidAddress(value)) return std::nullopt;
    const auto schemeEnd = value.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    std::string_view authority = value.substr(schemeEnd + 3);
    // The authority is cut at the path, query or fragment first, so an "@" or ":" further on can't
    // be taken for a separator.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last "@" counts, so a password that itself contains "@" is dropped whole.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const auto rest = authority.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        port = rest.substr(1);
    } else {
        const auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // At most five digits get through, so std::stoll can neither throw nor overflow; 99999 still
    // reaches the range check below and fails there.
    if (host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int64_t number = std::stoll(std::string(port));
    if (number > 65'535) return std::nullopt;
    return ParsedProxy{std::string(host), number};
}

// An unset variable changes nothing and logs nothing. The three keys of a label are written
// together, after parsing succeeded, so a caller never finds a host without its port.
void addProxy(ProxySettings& settings, const char* variable, const std::string& label) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return;
    const auto proxy = parseProxy(value);
    if (!proxy) {
        logger().warning("Invalid " + label + " proxy URL: " + value);
        return;
    }
    logger().info("Configured " + label + " proxy: " + proxy->host + ":" + std::to_string(proxy->port));
    settings[label + "Enable"] = true;
    settings[label + "Proxy"] = proxy->host;
    settings[label + "Port"] = proxy->port;
}

} // namespace

std::string baseURL() {
    {
        std::scoped_lock lock(overrideMutex());
        // The string is copied while the lock is held, since setBaseURL() may replace the stored
        // one right after.
        if (overrideStorage()) return *overrideStorage();
    }
    for (const char* variable : {"REGISTRY_URL", "MODEL_REGISTRY_URL"}) {
        if (const char* value = std::getenv(variable)) return value;
    }
    return std::string(platform::hub::kDefaultEndpoint);
}

void setBaseURL(std::string url) {
    std::scoped_lock lock(overrideMutex());
    overrideStorage() = std::move(url);
}

std::string apiModels(std::string_view repoId, std::string_view path) {
    return checked(baseURL() + "/api/models/" + std::string(repoId) + "/" + std::string(path));
}

std::string apiDatasets(std::string_view repoId, std::string_view path) {
    return checked(baseURL() + "/api/datasets/" + std::string(repoId) + "/" + std::string(path));
}

std::string resolveModel(std::string_view repoId, std::string_view path) {
    return checked(baseURL() + "/" + std::string(repoId) + "/resolve/main/" + std::string(path));
}

std::string resolveDataset(std::string_view repoId, std::string_view path) {
    return checked(baseURL() + "/datasets/" + std::string(repoId) + "/resolve/main/" + std::string(path));
}

std::string resolveDatasetBase(std::string_view repoId) {
    return baseURL() + "/datasets/" + std::string(repoId) + "/resolve/main";
}

std::string percentEncodedPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path) {
        // char may be signed; without the cast a byte such as 0xE5 could be negative and the shift
        // below would index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        // "%" is not allowed through, so the function must run once per path: a second run turns
        // "%20" into "%2520".
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos;
        if (allowed) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::optional<ProxySettings> proxyConfiguration() {
    ProxySettings settings;
    addProxy(settings, "https_proxy", "HTTPS");
    addProxy(settings, "http_proxy", "HTTP");
    if (settings.empty()) return std::nullopt;
    return settings;
}

} // namespace corvandeli::ModelRegistry
