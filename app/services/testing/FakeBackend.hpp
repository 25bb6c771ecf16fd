#pragma once

// Test support: a fake backend on 127.0.0.1 that answers every route of the backend from a
// script and records what it received. Header-only, for the tests of this folder.

#include "app/services/BackendClient.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorabeni::testing {

struct ScriptedReply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    // Holds the answer back until the backend is stopped, so the client's time-out expires.
    bool stall = false;
    // No answer at all until the backend is stopped: only a client that gives up ends the request.
    bool hang = false;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    httplib::Params query;

    [[nodiscard]] std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    [[nodiscard]] bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeBackend {
public:
    FakeBackend() {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, request.body, response);
        });
        // The server would parse a multipart body into parts; the fake records it byte for byte, so
        // it hides the content type from the server's body reader and restores it for the record.
        server_.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
            auto& editable = const_cast<httplib::Request&>(request);
            if (const auto type = editable.headers.find("Content-Type"); type != editable.headers.end()) {
                editable.headers.emplace(kOriginalContentType, type->second);
                editable.headers.erase(type);
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
            std::string body;
            reader([&](const char* data, std::size_t length) {
                body.append(data, length);
                return true;
            });
            handle(request, body, response);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Bound and listening already: connections wait in the backlog until the loop runs.
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        // One answered request proves the loop runs, so stop() in the destructor cannot come first
        // and leave the loop waiting for ever.
        httplib::Client("127.0.0.1", port_).Get(kReadyPath);
    }

    ~FakeBackend() {
        {
            std::scoped_lock lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        server_.stop(); // thread_ joins as it goes
    }

    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    [[nodiscard]] std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Short time-outs, so that a stalled answer fails fast.
    [[nodiscard]] BackendConfig config() const {
        BackendConfig config;
        config.baseURL = baseURL();
        config.authorizationURL = "https://provider.test/authorize";
        config.clientId = "test-client";
        config.timeouts = {.transcribe = kShortTimeout,
                           .correct = kShortTimeout,
                           .context = kShortTimeout,
                           .summarize = kShortTimeout,
                           .analytics = kShortTimeout,
                           .poll = kShortTimeout};
        return config;
    }

    // Every later request to `path` gets `reply`, after the queued replies of `queue`.
    void reply(const std::string& path, ScriptedReply reply) {
        std::scoped_lock lock(mutex_);
        replies_[path] = std::move(reply);
    }
    void queue(const std::string& path, std::vector<ScriptedReply> replies) {
        std::scoped_lock lock(mutex_);
        for (auto& reply : replies) queued_[path].push_back(std::move(reply));
    }

    [[nodiscard]] std::vector<RecordedRequest> requests(const std::string& path) const {
        std::scoped_lock lock(mutex_);
        std::vector<RecordedRequest> found;
        for (const auto& request : requests_) {
            if (request.path == path) found.push_back(request);
        }
        return found;
    }

    // Waits until `path` has received at least `count` requests; false when the limit passed.
    bool waitForRequests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const auto& request : requests_) seen += request.path == path ? 1 : 0;
            return seen >= count;
        });
    }

    static constexpr std::chrono::milliseconds kShortTimeout{2'000};

private:
    static constexpr const char* kOriginalContentType = "X-Fake-Original-Content-Type";
    static constexpr const char* kReadyPath = "/fake-backend-ready";

    void handle(const httplib::Request& request, const std::string& body, httplib::Response& response) {
        if (request.path == kReadyPath) return;
        ScriptedReply reply;
        {
            std::unique_lock lock(mutex_);
            RecordedRequest recorded{request.method, request.path, body, request.headers, request.params};
            if (const auto type = recorded.headers.find(kOriginalContentType);
                type != recorded.headers.end()) {
                recorded.headers.emplace("Content-Type", type->second);
                recorded.headers.erase(type);
            }
            requests_.push_back(std::move(recorded));
            auto& queued = queued_[request.path];
            if (!queued.empty()) {
                reply = std::move(queued.front());
                queued.pop_front();
            } else if (const auto found = replies_.find(request.path); found != replies_.end()) {
                reply = found->second;
            } else {
                reply = {.status = 404, .body = "no route", .contentType = "text/plain"};
            }
            changed_.notify_all();
            if (reply.stall) {
                // Held for as long as any wait of a test lasts, so that the answer never comes
                // before a test has called the request off on a busy machine; the limit only
                // frees the server's thread of a client that gave up.
                changed_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
            }
            if (reply.hang) changed_.wait(lock, [&] { return released_; });
        }
        response.status = reply.status;
        response.set_content(reply.body, reply.contentType.c_str());
    }

    httplib::Server server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Guarded by mutex_.
    std::map<std::string, ScriptedReply> replies_;
    std::map<std::string, std::deque<ScriptedReply>> queued_;
    std::vector<RecordedRequest> requests_;
    bool released_ = false;
    std::jthread thread_;
};

} // namespace sorabeni::testing
