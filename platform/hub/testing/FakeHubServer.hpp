#pragma once

// Test support: a model hub on 127.0.0.1 that serves repositories held in memory: the listing of a
// repository at a revision, the folder-by-folder tree listing
// ("/api/models/<repo>/tree/main[/<folder>]": a JSON array of {"type", "path", "size"}), and a
// file's bytes. Faults can be set per request path.
//
//   platform::hub::testing::FakeHubServer hub;
//   hub.addFolder("owner/models", "openai_whisper-tiny", fixtureFolder);
//   HubApi client({.downloadBase = base, .endpoint = hub.endpoint()});
//
// Unknown repositories answer 404, unknown files 404. Files may be added while it serves.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform::hub::testing {

class FakeHubServer {
public:
    // Listening on return. Throws std::runtime_error when no port can be bound.
    FakeHubServer();
    ~FakeHubServer();
    FakeHubServer(const FakeHubServer&) = delete;
    FakeHubServer& operator=(const FakeHubServer&) = delete;
    FakeHubServer(FakeHubServer&&) = delete;
    FakeHubServer& operator=(FakeHubServer&&) = delete;

    // "http://127.0.0.1:<port>".
    [[nodiscard]] std::string endpoint() const;

    // Adds or replaces one file of `repo` ("owner/name") at the repository-relative `path`.
    void addFile(const std::string& repo, const std::string& path, std::string content);
    // Adds every regular file below `folder` as "<prefix>/<path relative to folder>".
    void addFolder(const std::string& repo, const std::string& prefix, const std::filesystem::path& folder);

    // The request paths received so far, in order of arrival.
    [[nodiscard]] std::vector<std::string> requestedPaths() const;
    // The "Authorization" header of each request so far ("" when absent), in order of arrival.
    [[nodiscard]] std::vector<std::string> authorizations() const;

    // How to answer requests whose path starts with a prefix, instead of serving them.
    struct Fault {
        int status = 200;
        std::string body{};
        std::string contentType = "text/plain";
        // Announce `body` plus 1 MiB, send `body`, then drop the connection.
        bool cutShort = false;
        // Announce `body` plus 1 MiB, send `body`, then send nothing more until the server goes:
        // a download that stalls. Counted by stalledRequests().
        bool stall = false;
        // Answer this many matching requests, then serve normally again; 0: every one.
        int times = 0;
    };
    void setFault(const std::string& pathPrefix, Fault fault);
    void clearFaults();
    // The requests held by a stalling fault so far.
    [[nodiscard]] int stalledRequests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::hub::testing
