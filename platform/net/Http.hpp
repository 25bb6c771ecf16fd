#pragma once

// HTTP requests and file downloads. Every call blocks its thread until the answer is complete:
// run it off the main thread. Cancellation comes through the std::stop_token and throws
// platform::system::CancellationError promptly, also while waiting for bytes.
//
// Redirects are followed (http and https only); an Authorization header is not passed on to
// another host. Proxies come from the environment: http_proxy, https_proxy / HTTPS_PROXY,
// all_proxy / ALL_PROXY and no_proxy / NO_PROXY (the upper-case HTTP_PROXY is ignored on purpose,
// as a CGI program's environment may carry it from a request header).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/NetError.hpp"

namespace platform::net {

struct HeaderField {
    std::string name{};
    std::string value{};
    bool operator==(const HeaderField&) const = default;
};

// Header fields in the order given or received. Names compare without regard to case.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<HeaderField> fields);

    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    // The first field of that name.
    [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
    [[nodiscard]] const std::vector<HeaderField>& fields() const noexcept { return fields_; }
    bool operator==(const Headers&) const = default;

private:
    std::vector<HeaderField> fields_;
};

struct Request {
    // Members carry initialisers so that designated initialisers may leave any of them out.
    std::string url{};
    std::string method = "GET";
    Headers headers{};
    std::string body{};
    // Whole request, connection to last byte; zero means no limit.
    std::chrono::milliseconds timeout{0};
    // No byte received (or, before the answer, no answer) for this long; zero means no limit.
    std::chrono::milliseconds idleTimeout{60'000};
};

struct Response {
    int status = 0;
    Headers headers{};
    std::string body{};
};

// Bytes of the body received so far (counting a resumed file's earlier bytes), and the whole
// body's size when the server announced it. Called on the calling thread; may throw, which ends
// the transfer with that exception.
using ProgressHandler = std::function<void(int64_t receivedBytes, std::optional<int64_t> expectedBytes)>;

struct DownloadOptions {
    ProgressHandler progress{};
    // Keep the partial file of a failed or cancelled transfer, and continue it with a range request
    // next time. Only for addresses whose content never changes: bytes from two versions of a file
    // would be joined.
    bool resume = false;
};

struct DownloadResult {
    int status = 0;
    Headers headers{};
    int64_t sizeBytes = 0; // of the finished file
};

// Sends the request and returns whatever status the server answered; only a failure to get an
// answer throws NetError (invalidRequest, timedOut, transport).
[[nodiscard]] Response send(const Request& request, std::stop_token stop = {});

// Receives the body into a hidden partial file beside `destination`, flushes it to disk and renames
// it over `destination` only when the transfer completed with a 2xx status: an interrupted download
// never leaves a file at `destination`. Without `resume` the partial file has a name of its own, so
// concurrent downloads of one destination do not mix their bytes, and it is removed on failure;
// with `resume` it is partialDownloadPath(destination). Creates no folders. A status outside 2xx
// throws NetError (httpStatus, with the answer's text); file errors throw
// platform::system::FileError.
DownloadResult download(const Request& request, const std::filesystem::path& destination,
                        const DownloadOptions& options = {}, std::stop_token stop = {});

// Where a resumable download() keeps a file while it arrives: a hidden name beside the destination
// (a name too long to take the additions is cut, with a digest of the whole name).
[[nodiscard]] std::filesystem::path partialDownloadPath(const std::filesystem::path& destination);
// Whether a file name is that of a partial file of download(), resumable or not.
[[nodiscard]] bool isPartialDownload(const std::filesystem::path& path);

} // namespace platform::net
