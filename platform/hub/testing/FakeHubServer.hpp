#pragma once

// Test support: a model hub on 127.0.0.1 that serves repositories held in memory, with the two
// routes the hub client uses (the listing of a repository at a revision, and a file's bytes).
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::hub::testing
