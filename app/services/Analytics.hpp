#pragma once

// Usage analytics: every event is written to the system log (subsystem "com.sorabeni.app",
// category "analytics") and, while a user is signed in, posted to the backend
// ("/analytics/event") fire-and-forget: nothing that happens to the request reaches anybody.

#include "app/services/BackendClient.hpp"
#include "platform/system/SystemLog.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sorabeni {

class Analytics {
public:
    enum class Event { captureStarted };
    using Properties = std::map<std::string, std::string>;
    // Runs a job off the caller's thread without waiting for it.
    using Launcher = std::function<void(std::function<void()> job)>;

    // `sessionToken` is read on the caller's thread; `launch` defaults to a detached task on the
    // thread pool.
    Analytics(BackendConfig config, std::function<std::optional<std::string>()> sessionToken,
              Launcher launch = {});

    // The application's one instance (token of AuthManager::shared()), made on first use.
    [[nodiscard]] static Analytics& shared();

    // Logs the event, then sends it. Returns at once; never fails. Call on the main thread.
    void track(Event event, const Properties& properties = {});
    // Posts {"event", "properties" (only when not empty)} when a non-empty token exists.
    void send(Event event, const Properties& properties);

private:
    platform::system::SystemLog logger_{"com.sorabeni.app", "analytics"};
    BackendConfig config_;
    std::function<std::optional<std::string>()> sessionToken_;
    Launcher launch_;
};

// "capture_started"
[[nodiscard]] std::string_view toRaw(Analytics::Event event) noexcept;

} // namespace sorabeni
