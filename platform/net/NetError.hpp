#pragma once

// The one error of platform::net. Cancellation is not a NetError: a cancelled transfer throws
// platform::system::CancellationError.

#include <optional>
#include <stdexcept>
#include <string>

namespace platform::net {

class NetError : public std::runtime_error {
public:
    enum class Kind {
        invalidRequest, // the request itself is unusable: malformed URL, a line break in a header
        timedOut,       // the whole-request or the idle time-out ran out
        transport,      // no answer or a broken one: refused, name not resolved, cut mid-body, TLS
        httpStatus,     // a download answered with a status outside 200..299
    };

    // `detail` is the cause for invalidRequest and transport; ignored otherwise.
    NetError(Kind kind, std::string url, std::string detail);
    // An httpStatus error; `body` is the answer's text (possibly cut short).
    NetError(std::string url, int status, std::string body);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& url() const noexcept { return url_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    // Present for httpStatus only.
    [[nodiscard]] std::optional<int> status() const noexcept { return status_; }
    [[nodiscard]] const std::string& body() const noexcept { return body_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string url_;
    std::string detail_;
    std::optional<int> status_;
    std::string body_;
};

} // namespace platform::net
