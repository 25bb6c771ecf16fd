/*
 * Builds the message of a NetError once, at construction, and hands it to std::runtime_error, so
 * what() and description() give the same text. One constructor serves failures without a usable
 * answer, the other an answer with a status.
 */
#include "platform/net/NetError.hpp"

#include <cstddef>

namespace platform::net {

namespace {

// An error page can be large; the description keeps its start so a log line stays readable.
constexpr std::size_t kDescribedBodyBytes = 200;

std::string describe(NetError::Kind kind, const std::string& url, const std::string& detail) {
    switch (kind) {
    case NetError::Kind::invalidRequest:
        return "Invalid request to " + url + ": " + detail;
    case NetError::Kind::timedOut:
        return "Request to " + url + " timed out";
    case NetError::Kind::transport:
        return "Request to " + url + " failed: " + detail;
    case NetError::Kind::httpStatus:
        // Status errors get their text from describeStatus(), so this kind falls through to the
        // general sentence below.
        break;
    }
    return "Request to " + url + " failed";
}

std::string describeStatus(const std::string& url, int status, const std::string& body) {
    std::string text = "Request to " + url + " answered HTTP status " + std::to_string(status);
    if (!body.empty()) {
        text += ": ";
        // Exactly 200 bytes are kept whole; from 201 on the text is cut and marked with "...".
        if (body.size() > kDescribedBodyBytes) {
            text.append(body, 0, kDescribedBodyBytes);
            text += "...";
        } else {
            text += body;
        }
    }
    return text;
}

} // namespace

// The base class is initialised first, so describe() reads url and detail before they are moved
// from.
NetError::NetError(Kind kind, std::string url, std::string detail)
    : std::runtime_error(describe(kind, url, detail)), kind_(kind), url_(std::move(url)),
      detail_(std::move(detail)) {}

NetError::NetError(std::string url, int status, std::string body)
    : std::runtime_error(describeStatus(url, status, body)), kind_(Kind::httpStatus), url_(std::move(url)),
      status_(status), body_(std::move(body)) {}

} // namespace platform::net
