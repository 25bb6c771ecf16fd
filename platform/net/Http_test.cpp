/*
 * Exercises the HTTP client functions send() and download() against two httplib servers that run
 * in the test process on loopback, one as the origin and one as a proxy. The fixture binds both
 * servers, runs each on its own thread and waits for a first answer before a test body starts.
 * Tests turn paths into addresses with url(), write below a temporary folder and compare answers,
 * files and error kinds with tables of cases. Handlers and tests meet through two gates, entered
 * and release, and through recorded values guarded by recordMutex. The last tests, on names and
 * descriptions, need no server.
 */
#include "platform/net/Http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Cancellation.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/Gate.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::Gate;
using platform::testing::readFileBytes;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::unusedLoopbackPort;

constexpr auto kLimit = 10s; // only guards against a hang

// The letters a to z repeat, so index 25 holds 'z' and index 26 'a' again. A piece put at a wrong
// offset shows up unless it is off by a multiple of 26: byte 500 is 'g' (500 % 26 = 6), so a
// resumed file that started over at 'a' there would not compare equal.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

class HttpTest : public ::testing::Test {
protected:
    // Server threads read this without a lock, which works because it is const and set before any
    // thread starts.
    const std::string fileBody = patternBytes(100'000);

    void SetUp() override {
        // The answer's body joins method, request body and X-Test header with '|', so one string
        // comparison checks all three: a POST of "a=1&b=2" with X-Test "x" gives "POST|a=1&b=2|x".
        const auto echo = [](const httplib::Request& req, httplib::Response& res) {
            // The caller picks the status through the query, as in /echo?status=500; without the
            // parameter it is 200. The value must be a number, since std::stoi throws otherwise.
            res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
            // Repeats the method outside the body, because answers to HEAD and answers with status
            // 204 carry no body to check.
            res.set_header("X-Echo-Method", req.method);
            res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("X-Test"), "text/plain");
        };
        server.Get("/echo", echo);
        server.Post("/echo", echo);
        server.Put("/echo", echo);
        server.Delete("/echo", echo);
        server.Patch("/echo", echo);
        // Hands back the Authorization header it received, so the test can see which credentials
        // survived a redirect. Without the header the body is empty.
        server.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Authorization"), "text/plain");
        });
        server.Get("/moved-here",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/auth"); });
        server.Get("/moved-away", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://localhost:" + std::to_string(port) + "/auth");
        });
        server.Get("/moved",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
        server.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(fileBody, "application/octet-stream");
        });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
        });
        // Announces 1000 bytes, sends 500 and closes. With a Range header: the whole file, which
        // the server library cuts to the asked range.
        server.Get("/cut", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // A request without a Range header is recorded as an empty string, so the list
                // shows the number and order of requests too. The inner block releases the lock
                // before the answer is built.
                std::scoped_lock lock(recordMutex);
                rangeHeaders.push_back(req.get_header_value("Range"));
            }
            if (req.has_header("Range")) {
                res.set_content(fileBody.substr(0, 1000), "application/octet-stream");
                return;
            }
            // The library calls the provider again with a growing offset until 1000 bytes are
            // written. The first call writes 500, the second comes with offset 500 and returns
            // false, which ends the connection halfway through the announced length.
            res.set_content_provider(1000, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset != 0) return false;
                                         sink.write(fileBody.data(), 500);
                                         return true;
                                     });
        });
        // Stands for a server without range support: the first 1000 bytes whatever the Range
        // header asks (the server library would otherwise answer the range itself).
        server.Get("/whole", [this](const httplib::Request& req, httplib::Response& res) {
            // The library looks at the parsed ranges after the handler returns, so emptying them
            // here keeps it from cutting the body.
            const_cast<httplib::Request&>(req).ranges.clear();
            res.status = 200;
            res.set_content(fileBody.substr(0, 1000), "application/octet-stream");
        });
        // Answers only when the test ends.
        server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // Opening entered first tells the test that the request has reached the server; only
            // then does the handler block. In the reverse order a test waiting for entered would
            // run into its limit.
            entered.open();
            release.wait();
            res.set_content("late", "text/plain");
        });
        // Sends the first 100 of 1000 bytes, then nothing until the test ends.
        server.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first call sends 100 bytes and returns true to be
                                         // called again. The second call, at offset 100, opens
                                         // entered, so a test that sees the gate open knows that
                                         // the first part has already been written.
                                         if (offset == 0) {
                                             sink.write(fileBody.data(), 100);
                                             return true;
                                         }
                                         entered.open();
                                         release.wait();
                                         return false;
                                     });
        });
        // Stands for a proxy: records the request line's target and the Host header.
        proxy.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::scoped_lock lock(recordMutex);
            proxiedTarget = req.path;
            proxiedHost = req.get_header_value("Host");
            res.set_content("via proxy", "text/plain");
        });

        // The system picks free ports, so test runs side by side do not collide. Binding comes
        // before the threads start, because url() and the redirect handler need the port number.
        port = server.bind_to_any_port("127.0.0.1");
        proxyPort = proxy.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        ASSERT_GT(proxyPort, 0);
        // listen_after_bind() blocks until stop() is called, hence a thread for each server.
        serverThread = std::jthread([this] { server.listen_after_bind(); });
        proxyThread = std::jthread([this] { proxy.listen_after_bind(); });
        // stop() is lost on a server whose accept loop has not started yet; an answered request
        // proves that it has.
        ASSERT_TRUE(httplib::Client("127.0.0.1", port).Get("/ready"));
        // The catch-all handler answers this one and records it, so proxiedTarget holds "/ready"
        // when a test body begins.
        ASSERT_TRUE(httplib::Client("127.0.0.1", proxyPort).Get("/ready"));
    }

    void TearDown() override {
        // Must come first: a server's listen call returns only after its running handlers have
        // finished, so a handler still waiting on release would make the joins below hang.
        release.open();
        server.stop();
        proxy.stop();
        serverThread.join();
        proxyThread.join();
    }

    // Valid only after SetUp has bound the port. The path must start with a slash.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // Declared before folder, which is initialised from it, and before the servers and threads, so
    // it is destroyed after them.
    const TemporaryFolder temporary{"sorabeni-net"};
    const fs::path folder = temporary.path();
    httplib::Server server;
    httplib::Server proxy;
    int port = 0;
    int proxyPort = 0;
    // Opened by a handler that is about to block; a test waits on it to act at that moment.
    Gate entered;
    // Holds the blocking handlers back; opened in TearDown.
    Gate release;
    std::mutex recordMutex; // guards rangeHeaders, proxiedTarget, proxiedHost (written by server threads)
    std::vector<std::string> rangeHeaders;
    std::string proxiedTarget;
    std::string proxiedHost;
    // The threads are declared last so that they are destroyed first, while the servers, gates and
    // records they use still exist.
    std::jthread serverThread;
    std::jthread proxyThread;
};

// Each row sends X-Test "x", which is why the echoed bodies end in "|x". The rows for HEAD and for
// status 204 expect an empty body, and the /moved row expects the redirect to be followed with the
// header still present.
TEST_F(HttpTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    const struct {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        {"GET", "/echo", "", 200, "GET||x"},
        {"POST", "/echo", "a=1&b=2", 201, "POST|a=1&b=2|x"},
        {"POST", "/echo", "", 200, "POST||x"},
        {"PUT", "/echo", "{\"k\":1}", 200, "PUT|{\"k\":1}|x"},
        {"PATCH", "/echo", "patch", 200, "PATCH|patch|x"},
        {"DELETE", "/echo", "", 204, ""},
        {"HEAD", "/echo", "", 200, ""},
        // A status outside 2xx is an answer like any other, not an error.
        {"GET", "/echo", "", 500, "GET||x"},
        {"GET", "/missing", "", 404, "no such file"},
        {"GET", "/moved", "", 200, "GET||x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.status));
        // Only /echo takes its status from the query; the other paths have a fixed outcome. The
        // row with status 201 becomes /echo?status=201.
        const std::string query = std::string(c.path) == "/echo" ? "?status=" + std::to_string(c.status) : "";
        const Request request{
            .url = url(c.path + query), .method = c.method, .headers = {{"X-Test", "x"}}, .body = c.body};
        const Response response = send(request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.answer);
        // Looks the header up in lower case although the server sends X-Echo-Method, so this also
        // checks that header names ignore case on a real answer.
        if (std::string(c.path) == "/echo") {
            EXPECT_EQ(response.headers.value("x-echo-method"), c.method);
        }
    }
}

// Both paths redirect to /auth, which returns the Authorization header it got. Within the same
// host the credentials must arrive; under another host name they must be dropped, which shows as
// an empty body.
TEST_F(HttpTest, KeepsCredentialsFromOtherHostsOnRedirect) {
    const struct {
        const char* path;
        const char* seen;
    } cases[] = {
        {"/moved-here", "Bearer secret"}, {"/moved-away", ""}, // another host name, though the same server
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Response response =
            send(Request{.url = url(c.path), .headers = {{"Authorization", "Bearer secret"}}});
        // Status 200 proves that the redirect was followed, so an empty body means a withheld
        // header and not a request that never arrived.
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.seen);
    }
}

// Two fields differ only in the case of their names. Lookup returns the first, "one", while set()
// replaces both by a single field, leaving two of the three.
TEST(Headers, LooksUpNamesWithoutRegardToCase) {
    Headers headers{{"Content-Type", "text/plain"}, {"X-Tag", "one"}, {"x-tag", "two"}};
    EXPECT_EQ(headers.value("content-type"), "text/plain");
    EXPECT_EQ(headers.value("X-TAG"), "one");
    EXPECT_EQ(headers.value("Content-Length"), std::nullopt);
    headers.set("X-TAG", "three");
    EXPECT_EQ(headers.value("x-tag"), "three");
    EXPECT_EQ(headers.fields().size(), 2u);
}

// The rows cover schemes other than http and https, line breaks in a header value and in the URL,
// and a space in a header name and in a method. A line break let through would end the line early
// and add a header of its own to the request.
TEST_F(HttpTest, RefusesUnusableRequestsBeforeSending) {
    const struct {
        std::string url;
        std::string method;
        Headers headers;
    } cases[] = {
        {"ftp://127.0.0.1/file", "GET", {}},
        {"file:///etc/passwd", "GET", {}},
        {url("/echo"), "GET", {{"X-Test", "a\r\nX-Injected: 1"}}},
        {url("/echo"), "GET", {{"Bad Name", "v"}}},
        {url("/echo"), "GE T", {}},
        {url("/echo") + "\r\nHost: other", "GET", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.method);
        try {
            (void)send(Request{.url = c.url, .method = c.method, .headers = c.headers});
            // Records the failure without leaving the loop, so the remaining rows still run. An
            // exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "no error";
        } catch (const NetError& error) {
            EXPECT_EQ(error.kind(), NetError::Kind::invalidRequest);
        }
    }
}

// Each row lets just one cause end the transfer. The first sets the idle time-out to 0ms, which
// switches it off, so the 200ms for the whole request decides; the second receives 100 bytes and
// then waits for more until the idle time-out runs out.
TEST_F(HttpTest, TellsTimeOutsApartFromTransportFailures) {
    // Nothing listens on this port, so the connection is refused at once instead of running into a
    // time-out.
    const int closedPort = unusedLoopbackPort();

    const struct {
        const char* name;
        Request request;
        NetError::Kind kind;
    } cases[] = {
        {"no answer within the request time-out",
         {.url = url("/stall"), .timeout = 200ms, .idleTimeout = 0ms},
         NetError::Kind::timedOut},
        {"body stops within the idle time-out",
         {.url = url("/trickle"), .idleTimeout = 200ms},
         NetError::Kind::timedOut},
        {"connection refused",
         {.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/"},
         NetError::Kind::transport},
        {"cut mid-body", {.url = url("/cut")}, NetError::Kind::transport},
    };
    // The handlers of the first two rows stay blocked until TearDown, each holding a server
    // thread, while the /cut row is served by another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)send(c.request);
            ADD_FAILURE() << "no error";
        } catch (const NetError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.description();
            // The error must name the address exactly as the caller gave it.
            EXPECT_EQ(error.url(), c.request.url);
        }
    }
}

TEST_F(HttpTest, DownloadsIntoPlaceWithProgress) {
    const fs::path destination = folder / "file.bin";
    // Each entry pairs the bytes received so far with the expected total.
    std::vector<std::pair<int64_t, std::optional<int64_t>>> reports;
    const auto result = download(Request{.url = url("/file")}, destination,
                                 {.progress = [&](int64_t received, std::optional<int64_t> expected) {
                                     reports.emplace_back(received, expected);
                                 }});
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.sizeBytes, 100'000);
    EXPECT_EQ(readFileBytes(destination), fileBody);
    // One entry in the folder means that only the destination is there and no partial file was
    // left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(int64_t{100'000}, std::optional<int64_t>(100'000)));
    // Neighbouring reports may be equal, but the count must not go back.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);
}

// Three threads download to the same destination at once. Whichever finishes last, the file must
// hold one complete body, which would fail if they wrote to a common partial file.
TEST_F(HttpTest, ConcurrentDownloadsOfOneFileDoNotMixTheirBytes) {
    const fs::path destination = folder / "shared.bin";
    std::vector<std::future<DownloadResult>> downloads;
    for (int i = 0; i < 3; ++i) {
        downloads.push_back(std::async(std::launch::async,
                                       [&] { return download(Request{.url = url("/file")}, destination); }));
    }
    // get() rethrows what a download threw, so a failure in any of the threads fails the test.
    for (auto& result : downloads) EXPECT_EQ(result.get().sizeBytes, 100'000);
    EXPECT_EQ(readFileBytes(destination), fileBody);
}

// Without resume, a failed download must leave neither the destination nor a partial file, and the
// text of a 404 page must not end up as the file.
TEST_F(HttpTest, FailedDownloadLeavesNoFile) {
    const struct {
        const char* path;
        NetError::Kind kind;
        std::optional<int> status;
        std::string description;
    } cases[] = {
        {"/missing", NetError::Kind::httpStatus, 404,
         "Request to " + url("/missing") + " answered HTTP status 404: no such file"},
        {"/cut", NetError::Kind::transport, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path destination = folder / "out.bin";
        try {
            (void)download(Request{.url = url(c.path)}, destination);
            ADD_FAILURE() << "no error";
        } catch (const NetError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.status(), c.status);
            // An empty description in the table means that the text is not compared; the /cut row
            // checks only kind and status.
            if (!c.description.empty()) {
                EXPECT_EQ(error.description(), c.description);
            }
        }
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

// The first request gets 500 of 1000 bytes and fails, yet with resume set those bytes stay in the
// partial file. The second asks for the rest from byte 500 and completes the file.
TEST_F(HttpTest, ResumesAnInterruptedDownloadWithARange) {
    const fs::path destination = folder / "resumed.bin";
    EXPECT_THROW((void)download(Request{.url = url("/cut")}, destination, {.resume = true}), NetError);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(readFileBytes(partialDownloadPath(destination)), fileBody.substr(0, 500));

    const auto result = download(Request{.url = url("/cut")}, destination, {.resume = true});
    EXPECT_EQ(result.status, 206);
    // The size counts the whole file, 500 kept bytes plus 500 new ones, not just what the second
    // request transferred.
    EXPECT_EQ(result.sizeBytes, 1000);
    EXPECT_EQ(readFileBytes(destination), fileBody.substr(0, 1000));
    // Taken only after both downloads: the /cut handler needs the same mutex, so holding it during
    // a download would block the server.
    std::scoped_lock lock(recordMutex);
    EXPECT_EQ(rangeHeaders, (std::vector<std::string>{"", "bytes=500-"}));
    EXPECT_FALSE(fs::exists(partialDownloadPath(destination)));
}

// Status 200 means the body starts at byte 0, so the partial file must be replaced and not
// extended. Appending to the 300 bytes of the first row would give 1300 bytes instead of 1000.
TEST_F(HttpTest, ResumeFromAServerWithoutRangesTakesTheWholeFileAgain) {
    const struct {
        const char* name;
        std::size_t partialBytes;
    } cases[] = {
        {"partial file shorter than the file", 300},
        {"partial file as long as the file", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = folder / "whole.bin";
        // Removes the result of the previous row, so that an old file cannot pass the checks. In
        // the first row there is nothing to remove, which is no error.
        fs::remove(destination);
        // Plants the start of the file as an earlier interrupted download would have left it.
        platform::testing::writeFileBytes(partialDownloadPath(destination),
                                          fileBody.substr(0, c.partialBytes));

        const auto result = download(Request{.url = url("/whole")}, destination, {.resume = true});
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.sizeBytes, 1000);
        EXPECT_EQ(readFileBytes(destination), fileBody.substr(0, 1000));
        EXPECT_FALSE(fs::exists(partialDownloadPath(destination)));
    }
}

// A folder holds names of up to 255 bytes; the partial file's name adds to the destination's.
TEST_F(HttpTest, DownloadsToANameNearTheLongestAFolderHolds) {
    // Both names below fit by themselves, with 254 bytes (250 + 4) and 250 bytes (6 + 80 * 3 + 4).
    // A leading dot and ".incomplete" add 12, giving 266 and 262, so the partial file's name has
    // to be shortened.
    const std::string kanji = "\xE9\x9F\xB3"; // three bytes, so that a cut could split one
    const struct {
        const char* name;
        std::string fileName;
    } cases[] = {
        {"plain letters", std::string(250, 'a') + ".bin"},
        {"three-byte characters", "model-" +
                                      [&] {
                                          std::string text;
                                          for (int i = 0; i < 80; ++i) text += kanji;
                                          return text;
                                      }() +
                                      ".bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.fileName.size(), 255u);
        const fs::path destination = folder / c.fileName;

        const auto whole = download(Request{.url = url("/file")}, destination);
        EXPECT_EQ(whole.sizeBytes, 100'000);
        EXPECT_EQ(readFileBytes(destination), fileBody);
        fs::remove(destination);

        // Failing with resume set keeps the partial file, so its shortened name can be examined on
        // disk.
        EXPECT_THROW((void)download(Request{.url = url("/cut")}, destination, {.resume = true}), NetError);
        const fs::path partial = partialDownloadPath(destination);
        EXPECT_LE(partial.filename().string().size(), 255u);
        // The shortened name must still be recognised as a partial download.
        EXPECT_TRUE(isPartialDownload(partial));
        EXPECT_EQ(readFileBytes(partial), fileBody.substr(0, 500));
        const auto resumed = download(Request{.url = url("/cut")}, destination, {.resume = true});
        EXPECT_EQ(resumed.status, 206);
        EXPECT_EQ(readFileBytes(destination), fileBody.substr(0, 1000));
        fs::remove(destination);
        EXPECT_TRUE(fs::is_empty(folder));
        std::scoped_lock lock(recordMutex);
        rangeHeaders.clear();
    }
    // Two long names that differ only past the cut keep partial files of their own.
    EXPECT_NE(partialDownloadPath(folder / (std::string(250, 'a') + "1")),
              partialDownloadPath(folder / (std::string(250, 'a') + "2")));
}

// Covers a transfer that has no answer yet and one that is in the middle of its body. In both the
// server is silent, so the client has to notice the stop request without any data arriving.
TEST_F(HttpTest, StopsPromptlyWhenCancelledFromAnotherThread) {
    const struct {
        const char* name;
        const char* path;
        bool download;
    } cases[] = {
        {"waiting for the answer", "/stall", false},
        {"mid-download", "/trickle", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row left the gate open. Without closing it the wait below would return at
        // once, and the stop could come before this row's transfer has reached the server.
        entered.close();
        const fs::path destination = folder / "cancelled.bin";
        // Carries the worker's result to the test thread, since an exception that leaves a
        // thread's function would terminate the program. It is declared before the worker, whose
        // destructor joins, so it outlives the thread.
        std::promise<void> finished;
        auto outcome = finished.get_future();
        std::jthread worker([&](std::stop_token stop) {
            try {
                // No time-outs: only the stop request can end these transfers.
                const Request request{.url = url(c.path), .idleTimeout = 0ms};
                if (c.download) {
                    (void)download(request, destination, {}, stop);
                } else {
                    (void)send(request, stop);
                }
                finished.set_value();
            } catch (...) {
                finished.set_exception(std::current_exception());
            }
        });
        // Asks for the stop only once the handler is blocking, so that a running transfer is
        // interrupted and not one that has yet to begin.
        ASSERT_TRUE(entered.waitFor(kLimit));
        worker.request_stop();
        ASSERT_EQ(outcome.wait_for(kLimit), std::future_status::ready);
        // get() rethrows the worker's exception. A NetError here would mean that cancellation was
        // reported as a failed transfer.
        EXPECT_THROW(outcome.get(), platform::system::CancellationError);
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

TEST_F(HttpTest, GoesThroughTheProxyOfTheEnvironment) {
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
    const ScopedEnvironmentVariable proxyEnv("http_proxy", proxyUrl);
    // no_proxy names hosts to be reached directly. Both spellings are overridden, so that a
    // setting on the machine running the test cannot bypass the proxy.
    const ScopedEnvironmentVariable noProxy("no_proxy", std::nullopt);
    const ScopedEnvironmentVariable noProxyUpper("NO_PROXY", std::nullopt);
    // Names under .example are reserved and have no real server, so this answer can come only
    // through the proxy.
    const Response response = send(Request{.url = "http://models.example/api/x"});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "via proxy");
    std::scoped_lock lock(recordMutex);
    // A proxy receives the full URL as the request's target, while the Host header names the
    // origin and not the proxy.
    EXPECT_EQ(proxiedTarget, "http://models.example/api/x");
    EXPECT_EQ(proxiedHost, "models.example");
}

// The name is a dot, the destination's file name and ".incomplete". Recognition needs the dot, the
// ending and something between them, so ".incomplete" alone and "model.incomplete" are refused.
TEST(PartialDownload, IsAHiddenNameBesideTheDestination) {
    EXPECT_EQ(partialDownloadPath("/a/b/model.bin"), fs::path("/a/b/.model.bin.incomplete"));
    const struct {
        const char* path;
        bool partial;
    } cases[] = {
        {"/a/.model.bin.incomplete", true},
        {".x.incomplete", true},
        {"/a/.model.bin.00ff00ff00ff00ff.incomplete", true},
        {"/a/model.bin", false},
        {"/a/.gitattributes", false},
        {"/a/model.incomplete", false},
        {"/a/.incomplete", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isPartialDownload(c.path), c.partial);
    }
}

// Pins the wording, including the edges: a time-out has no detail, an empty body leaves out the
// colon, and a body of 300 bytes is cut to 200 followed by "...".
TEST(NetError, DescriptionsAreExact) {
    const struct {
        NetError error;
        std::string text;
    } cases[] = {
        {NetError(NetError::Kind::timedOut, "http://h/x", ""), "Request to http://h/x timed out"},
        {NetError(NetError::Kind::transport, "http://h/x", "Connection refused"),
         "Request to http://h/x failed: Connection refused"},
        {NetError(NetError::Kind::invalidRequest, "ftp://h", "only http and https addresses are supported"),
         "Invalid request to ftp://h: only http and https addresses are supported"},
        {NetError("http://h/x", 500, ""), "Request to http://h/x answered HTTP status 500"},
        {NetError("http://h/x", 401, std::string(300, 'e')),
         "Request to http://h/x answered HTTP status 401: " + std::string(200, 'e') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.description(), c.text);
    }
}

} // namespace
} // namespace platform::net
