// libFuzzer target: the model hub's tree listing, as the downloader walks it. The input is the
// listing of the repository's root, served by a local server (every sub-folder lists nothing and
// every file holds one byte). Any listing ends in downloaded files inside the destination or in
// one of the downloader's errors, never a crash, and nothing is written beside the destination.
// HubTreeListing.dict holds the listing's words (-dict=fuzz/HubTreeListing.dict).

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "platform/hub/HubError.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Files.hpp"

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct ListingServer {
    httplib::Server server;
    std::mutex mutex; // guards listing
    std::string listing;
    int port = 0;
    std::jthread thread;

    ListingServer() {
        server.Get(R"(/api/models/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::scoped_lock lock(mutex);
            const bool root = request.path.ends_with("/tree/main");
            response.set_content(root ? listing : std::string("[]"), "application/json");
        });
        server.Get(R"(.*/resolve/main/.*)", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("x", "application/octet-stream");
        });
        port = server.bind_to_any_port("127.0.0.1");
        // Connections wait in the bound socket's queue until the loop accepts them.
        thread = std::jthread([this] { server.listen_after_bind(); });
        corvandeli::ModelRegistry::setBaseURL("http://127.0.0.1:" + std::to_string(port));
    }
    ~ListingServer() { server.stop(); }
};

ListingServer& listingServer() {
    static ListingServer* server = new ListingServer(); // lives to the end of the process
    return *server;
}

const fs::path& sandbox() {
    static const fs::path folder = [] {
        auto made = fs::temp_directory_path() / ("sorabeni-tree-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(made);
        return made;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ListingServer& server = listingServer();
    {
        std::scoped_lock lock(server.mutex);
        server.listing.assign(reinterpret_cast<const char*>(data), size);
    }
    const fs::path destination = sandbox() / "copy";
    std::error_code ignored;
    fs::remove_all(sandbox(), ignored);
    fs::create_directories(sandbox());
    try {
        corvandeli::DownloadUtils::downloadSubdirectory(corvandeli::Repo::vad, "", destination);
    } catch (const corvandeli::DownloadUtils::HuggingFaceDownloadError&) {
    } catch (const corvandeli::ModelRegistryError&) {
    } catch (const platform::hub::HubError&) {
    } catch (const platform::net::NetError&) {
    } catch (const platform::system::FileError&) {
    } catch (const std::bad_alloc&) {
    }
    // The listing names where files go: never beside the destination.
    for (const auto& entry : fs::directory_iterator(sandbox())) {
        if (entry.path() != destination) std::abort();
    }
    return 0;
}
