#include "platform/net/Http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"

namespace platform::net {

namespace {

using std::chrono::steady_clock;
using Kind = NetError::Kind;

constexpr std::string_view kPartialSuffix = ".incomplete";
// An error answer is kept for the caller's message, not stored whole.
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// How long one wait for socket activity lasts when no idle limit is closer; a stop request wakes
// the wait at once, so this bounds nothing the caller sees.
constexpr std::chrono::milliseconds kLongestWait{1000};
constexpr long kMaxRedirects = 10;

struct CurlEasyFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct CurlMultiFree {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

struct CurlListFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

void initialiseCurlOnce(const std::string& url) {
    // A function-local static runs its initialiser exactly once, even with racing first callers.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw NetError(Kind::transport, url, curl_easy_strerror(code));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool hasControlBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void validate(const Request& request) {
    const auto fail = [&](std::string detail) { throw NetError(Kind::invalidRequest, request.url, detail); };
    if (!startsWithIgnoringCase(request.url, "http://") && !startsWithIgnoringCase(request.url, "https://")) {
        fail("only http and https addresses are supported");
    }
    if (hasControlBreak(request.url) || request.url.find(' ') != std::string::npos) {
        fail("the address contains a space or a line break");
    }
    if (!isToken(request.method)) fail("the method \"" + request.method + "\" is not a valid token");
    for (const auto& field : request.headers.fields()) {
        if (!isToken(field.name)) fail("the header name \"" + field.name + "\" is not a valid token");
        if (hasControlBreak(field.value))
            fail("the value of header " + field.name + " contains a line break");
    }
    if (request.timeout.count() < 0 || request.idleTimeout.count() < 0) fail("a time-out is negative");
}

// One transfer on its own easy handle, driven through a multi handle so that a stop request can
// wake the wait for socket activity at once.
class Transfer {
public:
    using BodyHandler = std::function<void(std::string_view)>;

    Transfer(const Request& request, BodyHandler onBody) : request_(request), onBody_(std::move(onBody)) {
        validate(request);
        initialiseCurlOnce(request.url);
        easy_.reset(curl_easy_init());
        multi_.reset(curl_multi_init());
        if (!easy_ || !multi_) throw NetError(Kind::transport, request.url, "out of memory");
        configure();
    }

    ~Transfer() {
        if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    Transfer(Transfer&&) = delete;
    Transfer& operator=(Transfer&&) = delete;

    // Runs to the end. Throws CancellationError, NetError, or what a handler threw.
    void run(const std::stop_token& stop) {
        platform::system::throwIfCancelled(stop);
        if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
            throw NetError(Kind::transport, request_.url, "the transfer could not start");
        }
        added_ = true;
        std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_.get()); });
        lastActivity_ = steady_clock::now();
        int running = 1;
        while (true) {
            const CURLMcode code = curl_multi_perform(multi_.get(), &running);
            rethrowHandlerFailure();
            if (code != CURLM_OK) throw NetError(Kind::transport, request_.url, curl_multi_strerror(code));
            if (running == 0) break;
            platform::system::throwIfCancelled(stop);
            const auto wait = nextWait();
            int ignored = 0;
            const CURLMcode polled =
                curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), &ignored);
            if (polled != CURLM_OK) {
                throw NetError(Kind::transport, request_.url, curl_multi_strerror(polled));
            }
            platform::system::throwIfCancelled(stop);
        }
        rethrowHandlerFailure();
        int queued = 0;
        CURLcode result = CURLE_OK;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        if (result != CURLE_OK) throwFor(result);
    }

    [[nodiscard]] int status() const {
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        return static_cast<int>(status);
    }

    // The size of this answer's body when announced.
    [[nodiscard]] std::optional<int64_t> contentLength() const {
        curl_off_t length = -1;
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length < 0) return std::nullopt;
        return static_cast<int64_t>(length);
    }

    // The last answer's headers (those of a redirect are dropped).
    [[nodiscard]] const Headers& headers() const noexcept { return headers_; }

private:
    void configure() {
        CURL* easy = easy_.get();
        curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_.data());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Sorabeni");
        if (request_.timeout.count() > 0) {
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));
        }

        if (request_.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request_.method != "GET" || !request_.body.empty()) {
            if (request_.method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
            if (!request_.body.empty() || request_.method == "POST") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(request_.body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
            }
        }

        curl_slist* list = nullptr;
        const auto append = [&](const std::string& line) {
            curl_slist* longer = curl_slist_append(list, line.c_str());
            if (longer == nullptr) {
                headerList_.reset(list);
                throw NetError(Kind::transport, request_.url, "out of memory");
            }
            list = longer;
        };
        for (const auto& field : request_.headers.fields()) {
            // "Name;" is how the library sends a header with an empty value.
            append(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
        }
        // Without this the library waits for a "continue" answer before sending a larger body.
        if (!request_.headers.value("Expect")) append("Expect:");
        headerList_.reset(list);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_.get());

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBodyBytes);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }

    std::chrono::milliseconds nextWait() const {
        if (request_.idleTimeout.count() == 0) return kLongestWait;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - lastActivity_);
        const auto remaining = request_.idleTimeout - elapsed;
        if (remaining.count() <= 0) throw NetError(Kind::timedOut, request_.url, "");
        return std::min(kLongestWait, remaining + std::chrono::milliseconds(1));
    }

    void rethrowHandlerFailure() {
        if (handlerFailure_) std::rethrow_exception(std::exchange(handlerFailure_, nullptr));
    }

    [[noreturn]] void throwFor(CURLcode code) const {
        const std::string detail =
            errorText_[0] != '\0' ? std::string(errorText_.data()) : curl_easy_strerror(code);
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            throw NetError(Kind::timedOut, request_.url, detail);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            throw NetError(Kind::invalidRequest, request_.url, detail);
        default:
            throw NetError(Kind::transport, request_.url, detail);
        }
    }

    static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::string_view line(data, size * count);
        self->lastActivity_ = steady_clock::now();
        if (line.substr(0, 5) == "HTTP/") {
            self->headers_ = Headers(); // a new answer begins (after a redirect or "continue")
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            self->headers_.add(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
        }
        return size * count;
    }

    static size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        self->lastActivity_ = steady_clock::now();
        try {
            self->onBody_(std::string_view(data, size * count));
        } catch (...) {
            // Kept for the caller's thread; returning a short count ends the transfer.
            self->handlerFailure_ = std::current_exception();
            return 0;
        }
        return size * count;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* self = static_cast<Transfer*>(user);
        // Sending a large body counts as activity as much as receiving does.
        if (downloaded != self->seenDownloaded_ || uploaded != self->seenUploaded_) {
            self->seenDownloaded_ = downloaded;
            self->seenUploaded_ = uploaded;
            self->lastActivity_ = steady_clock::now();
        }
        return 0;
    }

    const Request& request_;
    BodyHandler onBody_;
    CurlList headerList_;
    CurlEasy easy_;
    CurlMulti multi_;
    bool added_ = false;
    Headers headers_;
    std::array<char, CURL_ERROR_SIZE> errorText_{};
    std::exception_ptr handlerFailure_;
    steady_clock::time_point lastActivity_ = steady_clock::now();
    curl_off_t seenDownloaded_ = 0;
    curl_off_t seenUploaded_ = 0;
};

// The file a download writes while it arrives. Closed (and, when not finished, left as it is) on
// destruction.
class PartialFile {
public:
    PartialFile() = default;
    ~PartialFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    PartialFile(PartialFile&&) = delete;
    PartialFile& operator=(PartialFile&&) = delete;

    void open(const std::filesystem::path& path, bool append) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
        if (fd_ < 0) fail("open");
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                fail("write");
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    // Flushes to disk and closes, so that a rename publishes complete content.
    void finish() {
        if (::fsync(fd_) != 0) fail("sync");
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) fail("close");
    }

private:
    [[noreturn]] void fail(const char* operation) const {
        throw platform::system::FileError(operation, path_, std::error_code(errno, std::generic_category()));
    }

    std::filesystem::path path_;
    int fd_ = -1;
};

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored; // a partial file that cannot be removed is overwritten next time
    std::filesystem::remove(path, ignored);
}

// Whether a 206 answer continues at `offset` ("bytes <offset>-<last>/<total>").
bool continuesAt(const Headers& headers, int64_t offset) {
    const auto range = headers.value("Content-Range");
    if (!range) return false;
    const std::string expected = "bytes " + std::to_string(offset) + "-";
    return range->compare(0, expected.size(), expected) == 0;
}

std::string hex64(uint64_t value) {
    std::array<char, 17> hex{};
    std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(value));
    return hex.data();
}

// FNV-1a: the same for a name in every run, so a resumable partial file is found again.
uint64_t nameDigest(std::string_view name) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The hidden partial name for `destination`, `tag` before the suffix. A destination whose name is
// near the longest a folder holds would give a partial name past it, and the download could never
// start: its name is cut then (at a character's start), with a digest of the whole name, so that
// two names alike up to the cut keep partial files of their own.
std::filesystem::path partialPath(const std::filesystem::path& destination, const std::string& tag) {
    const std::string name = destination.filename().string();
    const std::size_t added = 1 + tag.size() + kPartialSuffix.size();
    if (name.size() + added <= NAME_MAX) {
        return destination.parent_path() / ("." + name + tag + std::string(kPartialSuffix));
    }
    const std::string digest = "." + hex64(nameDigest(name));
    std::size_t keep = NAME_MAX - added - digest.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return destination.parent_path() /
           ("." + name.substr(0, keep) + digest + tag + std::string(kPartialSuffix));
}

std::filesystem::path uniquePartialPath(const std::filesystem::path& destination) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t processSalt = std::random_device{}();
    const uint64_t tag = processSalt ^ (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    return partialPath(destination, "." + hex64(tag));
}

} // namespace

Headers::Headers(std::initializer_list<HeaderField> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) {
    fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
    std::erase_if(fields_, [&](const HeaderField& field) { return equalsIgnoringCase(field.name, name); });
    add(std::move(name), std::move(value));
}

std::optional<std::string> Headers::value(std::string_view name) const {
    for (const auto& field : fields_) {
        if (equalsIgnoringCase(field.name, name)) return field.value;
    }
    return std::nullopt;
}

Response send(const Request& request, std::stop_token stop) {
    Response response;
    Transfer transfer(request, [&](std::string_view bytes) { response.body.append(bytes); });
    transfer.run(stop);
    response.status = transfer.status();
    response.headers = transfer.headers();
    return response;
}

DownloadResult download(const Request& request, const std::filesystem::path& destination,
                        const DownloadOptions& options, std::stop_token stop) {
    const auto partial = options.resume ? partialDownloadPath(destination) : uniquePartialPath(destination);
    int64_t offset = 0;
    if (options.resume) {
        std::error_code missing;
        const auto size = std::filesystem::file_size(partial, missing);
        if (!missing) offset = static_cast<int64_t>(size);
    }

    // The range is asked for with a header of our own rather than the library's resume option,
    // which fails a transfer whose server answers with the whole file, and takes a whole file
    // the size of the partial one for "already downloaded" without passing on a byte.
    std::optional<Request> ranged;
    if (offset > 0) {
        ranged = request;
        ranged->headers.set("Range", "bytes=" + std::to_string(offset) + "-");
    }

    PartialFile file;
    std::string errorBody;
    bool started = false;
    bool toFile = false;
    int64_t received = 0;
    std::optional<int64_t> expected;
    std::unique_ptr<Transfer> transfer;

    // Where the body goes is known only once the status has arrived.
    const auto begin = [&] {
        started = true;
        const int status = transfer->status();
        toFile = isSuccess(status);
        if (!toFile) return;
        const bool append = offset > 0 && status == 206;
        if (append && !continuesAt(transfer->headers(), offset)) {
            throw NetError(Kind::transport, request.url, "the server resumed at another offset");
        }
        file.open(partial, append);
        received = append ? offset : 0;
        expected = transfer->contentLength();
        if (expected) *expected += received;
    };

    transfer = std::make_unique<Transfer>(ranged ? *ranged : request, [&](std::string_view bytes) {
        if (!started) begin();
        if (!toFile) {
            errorBody.append(
                bytes.substr(0, kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, errorBody.size())));
            return;
        }
        file.write(bytes);
        received += static_cast<int64_t>(bytes.size());
        if (options.progress) options.progress(received, expected);
    });

    int status = 0;
    try {
        transfer->run(stop);
        if (!started) begin();
        status = transfer->status();
        if (!isSuccess(status)) {
            // Also drops a partial file the server refused to continue (416), so a retry starts afresh.
            removeQuietly(partial);
            throw NetError(request.url, status, std::move(errorBody));
        }
        file.finish();
        std::error_code renameError;
        std::filesystem::rename(partial, destination, renameError);
        if (renameError) throw platform::system::FileError("rename", destination, renameError);
    } catch (...) {
        // Cleanup only; the failure goes on to the caller unchanged.
        if (!options.resume) removeQuietly(partial);
        throw;
    }
    return DownloadResult{.status = status, .headers = transfer->headers(), .sizeBytes = received};
}

std::filesystem::path partialDownloadPath(const std::filesystem::path& destination) {
    return partialPath(destination, "");
}

bool isPartialDownload(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 1 + kPartialSuffix.size() && name.front() == '.' &&
           name.compare(name.size() - kPartialSuffix.size(), kPartialSuffix.size(), kPartialSuffix) == 0;
}

} // namespace platform::net
