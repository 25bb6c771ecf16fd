/*
 * Lets a request thread read state that lives on the main thread, and builds and judges what is
 * exchanged with the backend. A read from another thread is posted to the main thread as a job;
 * the caller sleeps on shared state until the job has stored a value or an exception, was dropped,
 * or a stop is requested. The remaining functions keep no state: they build the authorized POST
 * and turn an answer into text, a JSON object or one member.
 */
#include "app/services/BackendClient.hpp"

#include "app/core/MainThread.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Json.hpp"
#include "platform/text/Utf8.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace sorabeni {

namespace {

// Owned jointly by the waiting thread and the posted job, so a job that runs after the waiter has
// left still writes to live memory.
template <typename T>
struct PendingRead {
    std::mutex mutex;
    std::condition_variable_any changed;
    // Guarded by mutex.
    std::optional<T> value;
    std::exception_ptr error;
    bool abandoned = false;
};

// Marks the read abandoned when the posted job is dropped without running (the application
// object went away), so the waiting thread does not wait for ever.
template <typename T>
struct AbandonGuard {
    std::shared_ptr<PendingRead<T>> pending;
    explicit AbandonGuard(std::shared_ptr<PendingRead<T>> p) : pending(std::move(p)) {}
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;
    ~AbandonGuard() {
        {
            std::scoped_lock lock(pending->mutex);
            pending->abandoned = true;
        }
        pending->changed.notify_all();
    }
};

template <typename T>
T readOnMain(const std::function<T()>& read, std::stop_token stop) {
    auto* application = QCoreApplication::instance();
    // Waiting here on the main thread would block the very event loop that has to run the job.
    if (application == nullptr || isMainThread()) return read();

    auto pending = std::make_shared<PendingRead<T>>();
    auto guard = std::make_shared<AbandonGuard<T>>(pending);
    // Copies read, because a stopped caller may return, ending its reference, before the job runs.
    postToMainThread(application, [guard, read]() {
        auto& state = *guard->pending;
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value = read();
        } catch (...) {
            error = std::current_exception(); // rethrown on the reading thread
        }
        // No notify here: destroying the job releases the guard, which wakes the waiter after the
        // result is stored.
        std::scoped_lock lock(state.mutex);
        state.value = std::move(value);
        state.error = error;
    });
    guard.reset(); // the posted job now holds the only reference

    std::unique_lock lock(pending->mutex);
    pending->changed.wait(lock, stop, [&] { return pending->value || pending->error || pending->abandoned; });
    // A result that is present wins over a stop; with neither value nor error, the read was
    // stopped or dropped. For an optional T, a read that returned nullopt still fills the outer
    // optional.
    if (pending->error) std::rethrow_exception(pending->error);
    if (!pending->value) throw platform::system::CancellationError();
    return std::move(*pending->value);
}

} // namespace

std::optional<std::string> readOnMainThread(const std::function<std::optional<std::string>()>& read,
                                            std::stop_token stop) {
    if (!read) return std::nullopt;
    return readOnMain<std::optional<std::string>>(read, std::move(stop));
}

std::string readOnMainThread(const std::function<std::string()>& read, std::stop_token stop) {
    if (!read) return {};
    return readOnMain<std::string>(read, std::move(stop));
}

platform::net::Request makeBackendRequest(const BackendConfig& config, std::string_view path,
                                          std::string_view token, std::string_view contentType,
                                          std::chrono::milliseconds timeout, std::string body) {
    platform::net::Request request{
        .url = config.baseURL + std::string(path),
        .method = "POST",
        .body = std::move(body),
        .idleTimeout = timeout,
    };
    request.headers.set("Authorization", "Bearer " + std::string(token));
    request.headers.set("Content-Type", std::string(contentType));
    return request;
}

std::string responseText(std::string_view body) {
    if (!platform::text::isValidUtf8(body)) return "unknown";
    return std::string(body);
}

nlohmann::json parseAnswerObject(std::string_view body) {
    auto document = platform::system::parseJson(body);
    if (document.is_object()) return document;
    if (document.is_array()) return nlohmann::json::object();
    // Valid JSON such as 42 or null ends here, with the same error type as text that does not
    // parse.
    throw platform::system::JsonDecodingError(platform::system::JsonDecodingError::Kind::dataCorrupted, {},
                                              "The given data was not valid JSON.");
}

std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto member = object.find(std::string(key));
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

} // namespace sorabeni
