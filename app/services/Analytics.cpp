/*
 * Turns an event into a log line and, when there is a session token, into a backend request that a
 * launcher runs. track() logs before it calls send(), so the line is written whether or not a user
 * is signed in. The token is read and the request built on the caller's thread; only the network
 * call is left to the job.
 */
#include "app/services/Analytics.hpp"

#include "app/core/Tasks.hpp"
#include "app/services/AuthManager.hpp"
#include "platform/system/Json.hpp"

#include <exception>

namespace sorabeni {

std::string_view toRaw(Analytics::Event event) noexcept {
    switch (event) {
    case Analytics::Event::captureStarted:
        return "capture_started";
    }
    return "capture_started";
}

namespace {

// ["key": "value", ...], or [:] when empty.
std::string printed(const Analytics::Properties& properties) {
    if (properties.empty()) return "[:]";
    std::string text = "[";
    for (const auto& [key, value] : properties) {
        // Text longer than the opening bracket already holds a pair, so the comma goes before the
        // second pair onwards: ["a": "1", "b": "2"].
        if (text.size() > 1) text += ", ";
        text += "\"" + key + "\": \"" + value + "\"";
    }
    return text + "]";
}

} // namespace

Analytics::Analytics(BackendConfig config, std::function<std::optional<std::string>()> sessionToken,
                     Launcher launch)
    : config_(std::move(config)), sessionToken_(std::move(sessionToken)), launch_(std::move(launch)) {
    if (!launch_) {
        launch_ = [](std::function<void()> job) { launchDetachedTask(std::move(job)); };
    }
}

Analytics& Analytics::shared() {
    // Never deleted, so it can still be used while other static objects are destroyed at exit.
    static Analytics* const instance =
        new Analytics(BackendConfig{}, [] { return AuthManager::shared().sessionToken(); });
    return *instance;
}

void Analytics::track(Event event, const Properties& properties) {
    logger_.info("[" + std::string(toRaw(event)) + "] " + printed(properties));
    send(event, properties);
}

void Analytics::send(Event event, const Properties& properties) {
    const auto token = sessionToken_ ? sessionToken_() : std::nullopt;
    if (!token || token->empty()) return;
    nlohmann::json body = {{"event", std::string(toRaw(event))}};
    if (!properties.empty()) body["properties"] = properties;
    auto request = makeBackendRequest(config_, "/analytics/event", *token, "application/json",
                                      config_.timeouts.analytics, platform::system::writeJson(body));
    // The job owns its request and refers to nothing in this object, which may be gone before the
    // job runs.
    launch_([request = std::move(request)] {
        try {
            (void)platform::net::send(request);
        } catch (const std::exception&) {
            // Fire-and-forget: a failed event is dropped without a trace.
        }
    });
}

} // namespace sorabeni
