#include "platform/hub/testing/FakeHubServer.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform::hub::testing {

// Lives on the heap at a fixed address, which the handlers rely on: they keep a reference or
// pointer to it for as long as the server runs.
struct FakeHubServer::Impl {
    // Routes read the repositories while a test may add files: both under the mutex.
    mutable std::mutex mutex; // guards repos, requested, authorizations, faults, stalled, closing
    // Repository, then path, then content. The maps are sorted, so files are listed in path order,
    // not in the order they were added.
    std::map<std::string, std::map<std::string, std::string>> repos;
    // Grows in step with `authorizations`: entries with the same index belong to the same request.
    std::vector<std::string> requested;
    std::vector<std::string> authorizations;
    // Searched in the order of adding, so the earlier of two matching prefixes wins.
    std::vector<std::pair<std::string, Fault>> faults;
    // Counts the answers that have stalled so far; it is not lowered when they end.
    int stalled = 0;
    // The server goes: stalled answers end.
    bool closing = false;
    std::condition_variable closed;
    httplib::Server server;
    int port = 0;
    std::jthread thread; // last: joined before the fields it uses die

    void record(const httplib::Request& request) {
        std::scoped_lock lock(mutex);
        requested.push_back(request.path);
        authorizations.push_back(request.get_header_value("Authorization"));
    }

    // Answers with the first fault whose prefix the path starts with; false when none applies.
    bool answerFault(const httplib::Request& request, httplib::Response& response) {
        Fault fault;
        {
            std::scoped_lock lock(mutex);
            const auto it = std::find_if(faults.begin(), faults.end(), [&](const auto& entry) {
                return request.path.rfind(entry.first, 0) == 0;
            });
            if (it == faults.end()) return false;
            fault = it->second;
            // A positive count is used up and the fault then removed: with 2, the first match
            // leaves 1 and the second erases the entry. With 0 the fault stays until
            // clearFaults(). The copy above is needed because erasing destroys the entry.
            if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
        }
        response.status = fault.status;
        if (!fault.cutShort && !fault.stall) {
            response.set_content(fault.body, fault.contentType);
            return true;
        }
        // Promises 1 MiB more than will be sent, so a body of 100 bytes is announced as 1,048,676
        // and the client can tell that the answer is incomplete.
        const auto announced = fault.body.size() + (std::size_t{1} << 20);
        response.set_content_provider(announced, fault.contentType,
                                      [this, body = fault.body, stall = fault.stall](
                                          std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // The first call sends the body; the next has reached
                                          // its end and goes on below. An empty body gets there at
                                          // once.
                                          if (offset < body.size()) {
                                              sink.write(body.data() + offset, body.size() - offset);
                                              return true;
                                          }
                                          if (stall) {
                                              // The provider runs after answerFault has given up
                                              // its lock. Waiting releases the mutex, so other
                                              // requests and the test's own calls go on meanwhile,
                                              // and the predicate covers a close that came first.
                                              std::unique_lock lock(mutex);
                                              ++stalled;
                                              closed.wait(lock, [&] { return closing; });
                                          }
                                          return false; // drops the connection mid-body
                                      });
        return true;
    }

    // The entries directly inside `folder` ("" for the root): files with their sizes, then the
    // sub-folders, each once.
    nlohmann::json treeOf(const std::map<std::string, std::string>& files, const std::string& folder) const {
        nlohmann::json listing = nlohmann::json::array();
        // The slash keeps folder "a" from taking in "ab/x". With files "a/x" and "a/b/y", folder
        // "a" yields the file "a/x" and the sub-folder "a/b". A folder that matches nothing gives
        // an empty array.
        const std::string prefix = folder.empty() ? "" : folder + "/";
        std::vector<std::string> folders;
        for (const auto& [path, content] : files) {
            if (path.rfind(prefix, 0) != 0) continue;
            const auto rest = path.substr(prefix.size());
            const auto slash = rest.find('/');
            if (slash == std::string::npos) {
                listing.push_back({{"type", "file"}, {"path", path}, {"size", content.size()}});
            } else if (const auto sub = prefix + rest.substr(0, slash);
                       std::find(folders.begin(), folders.end(), sub) == folders.end()) {
                folders.push_back(sub);
            }
        }
        for (const auto& sub : folders)
            listing.push_back({{"type", "directory"}, {"path", sub}, {"size", 0}});
        return listing;
    }
};

FakeHubServer::FakeHubServer() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    // Both listings: the repository's files as JSON, or 404 for an unknown repository.
    const auto listingRoute = [&impl](auto&& describe) {
        return [&impl, describe](const httplib::Request& request, httplib::Response& response) {
            impl.record(request);
            if (impl.answerFault(request, response)) return;
            // Taken only now, since record() and answerFault() lock the same mutex, which is not
            // recursive. A fault therefore also applies to a repository that does not exist.
            std::scoped_lock lock(impl.mutex);
            const auto repo = impl.repos.find(request.matches[1]);
            if (repo == impl.repos.end()) {
                response.status = 404;
                response.set_content("{\"error\":\"Repository not found\"}", "application/json");
                return;
            }
            response.set_content(describe(*repo, request).dump(), "application/json");
        };
    };
    // The third group is the folder. It is empty for a plain /tree/main, which makes treeOf list
    // the root.
    impl.server.Get(R"(/api/models/([^/]+/[^/]+)/tree/main(/(.*))?)",
                    listingRoute([&impl](const auto& repo, const httplib::Request& request) {
                        return impl.treeOf(repo.second, request.matches[3]);
                    }));
    // Any revision is accepted and lists the same files.
    impl.server.Get(R"(/api/models/(.+)/revision/([^/]+))",
                    listingRoute([](const auto& repo, const httplib::Request&) {
                        nlohmann::json listing = {{"siblings", nlohmann::json::array()}, {"id", repo.first}};
                        for (const auto& [path, content] : repo.second) {
                            listing["siblings"].push_back({{"rfilename", path}});
                        }
                        return listing;
                    }));
    impl.server.Get(R"(/(.+)/resolve/([^/]+)/(.+))",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                        impl.record(request);
                        if (impl.answerFault(request, response)) return;
                        std::scoped_lock lock(impl.mutex);
                        const auto repo = impl.repos.find(request.matches[1]);
                        if (repo != impl.repos.end()) {
                            const auto file = repo->second.find(request.matches[3]);
                            if (file != repo->second.end()) {
                                response.set_content(file->second, "application/octet-stream");
                                return;
                            }
                        }
                        // An unknown repository and an unknown file get the same answer.
                        response.status = 404;
                        response.set_content("Entry not found", "text/plain");
                    });
    // Neither logged nor subject to faults; it serves the check at the end of the constructor.
    impl.server.Get("/ready", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) throw std::runtime_error("FakeHubServer: no port on 127.0.0.1");
    impl.thread = std::jthread([&impl] { impl.server.listen_after_bind(); });
    // stop() is lost on a server whose accept loop has not started; an answer proves it has.
    if (!httplib::Client("127.0.0.1", impl.port).Get("/ready")) {
        // When a constructor throws, its destructor does not run, but impl_ is still destroyed and
        // its thread joined. That join would wait forever on a server that was not told to stop.
        impl.server.stop();
        throw std::runtime_error("FakeHubServer: the server does not answer");
    }
    std::scoped_lock lock(impl.mutex);
    impl.requested.clear();
    impl.authorizations.clear();
}

// `closing` is set under the mutex, so an answer about to wait cannot miss it. Stalled answers
// have to end first, because the server waits for its handlers. The thread is joined when impl_ is
// destroyed.
FakeHubServer::~FakeHubServer() {
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->closed.notify_all();
    impl_->server.stop();
}

std::string FakeHubServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Creates the repository if needed and replaces the content of a path that exists.
void FakeHubServer::addFile(const std::string& repo, const std::string& path, std::string content) {
    std::scoped_lock lock(impl_->mutex);
    impl_->repos[repo][path] = std::move(content);
}

// With prefix "p", a file a/b.bin below `folder` becomes "p/a/b.bin". Files are added one by one,
// each under its own lock, so a listing requested meanwhile may show only some of them.
void FakeHubServer::addFolder(const std::string& repo, const std::string& prefix,
                              const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        addFile(repo, prefix + "/" + entry.path().lexically_relative(folder).generic_string(),
                std::move(content));
    }
}

// Returns a copy in order of arrival, so the server may go on logging while the caller reads it.
std::vector<std::string> FakeHubServer::requestedPaths() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->requested;
}

std::vector<std::string> FakeHubServer::authorizations() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->authorizations;
}

// The prefix is compared with the start of the request path, so "/" applies to all three logged
// routes.
void FakeHubServer::setFault(const std::string& pathPrefix, Fault fault) {
    std::scoped_lock lock(impl_->mutex);
    impl_->faults.emplace_back(pathPrefix, std::move(fault));
}

void FakeHubServer::clearFaults() {
    std::scoped_lock lock(impl_->mutex);
    impl_->faults.clear();
}

// Rises once an answer has sent its body and is being held, so a test can poll it to learn that a
// transfer is under way.
int FakeHubServer::stalledRequests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->stalled;
}

} // namespace platform::hub::testing
