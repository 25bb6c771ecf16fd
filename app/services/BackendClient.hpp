#pragma once

// What the backend clients share: where the backend is, what they read on the main thread before
// a request (the session token and the dictionary's prompts), how a request is built and how an
// answer is judged. The clients keep no state between requests, never retry and never cache.

#include <nlohmann/json.hpp>

#include "platform/net/Http.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace sorabeni {

// The longest wait for the server without a byte arriving, per endpoint.
struct BackendTimeouts {
    std::chrono::milliseconds transcribe{30'000};
    std::chrono::milliseconds correct{10'000};
    std::chrono::milliseconds context{30'000};
    std::chrono::milliseconds summarize{60'000};
    std::chrono::milliseconds analytics{10'000};
    std::chrono::milliseconds poll{10'000}; // each sign-in poll request
    bool operator==(const BackendTimeouts&) const = default;
};

// Deployment configuration.
struct BackendConfig {
    // An HTTPS origin: scheme and host, no path, no trailing slash.
    std::string baseURL = "https://api.sorabeni.app";
    // The OAuth provider's authorization page and this application's identifier there.
    std::string authorizationURL = "https://auth.sorabeni.app/oauth2/authorize";
    std::string clientId = "sorabeni-desktop";
    BackendTimeouts timeouts{};
    bool operator==(const BackendConfig&) const = default;
};

// Reads of main-thread state that a request needs. Each function is called on the main thread
// (see readOnMainThread); an empty function reads as absent or the empty text.
struct BackendAccount {
    std::function<std::optional<std::string>()> sessionToken;
    std::function<std::string()> recognitionPrompt;
    std::function<std::string()> correctionPrompt;
};

// The shared account and dictionary of the application (AuthManager::shared(),
// UserDictionary::shared()).
[[nodiscard]] BackendAccount sharedBackendAccount();

// Runs `read` on the main thread and returns its result: at once when called there (or when no
// application object exists), else through the main thread's event loop while this thread waits.
// A stop request while waiting throws platform::system::CancellationError; so does an
// application object that goes away before running it.
[[nodiscard]] std::optional<std::string>
readOnMainThread(const std::function<std::optional<std::string>()>& read, std::stop_token stop = {});
[[nodiscard]] std::string readOnMainThread(const std::function<std::string()>& read,
                                           std::stop_token stop = {});

// A POST to `path` of the backend with "Authorization: Bearer <token>" (an absent token is
// the empty text), the given content type and body. `timeout` is the longest wait for the
// server without a byte arriving; its expiry is a transport error (platform::net::NetError).
[[nodiscard]] platform::net::Request makeBackendRequest(const BackendConfig& config, std::string_view path,
                                                        std::string_view token, std::string_view contentType,
                                                        std::chrono::milliseconds timeout, std::string body);

// The answer's body as UTF-8 text, or "unknown" when it is not valid UTF-8 (empty stays empty).
[[nodiscard]] std::string responseText(std::string_view body);

// Parses an answer: a document whose top level is neither an object nor an array is a parse
// error too (platform::system::JsonDecodingError). The result is the object itself, or an empty
// object for an array, so that a missing key and a wrong top level read alike.
[[nodiscard]] nlohmann::json parseAnswerObject(std::string_view body);

// The member `key` when it is a text; nullopt when missing or of another type.
[[nodiscard]] std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key);

} // namespace sorabeni
