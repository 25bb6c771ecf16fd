#pragma once

// The meeting-context client: the latest transcript lines go to the backend ("/context") as one
// text, and the context it derives comes back with the time span of the lines sent. Stateless.

#include "app/services/BackendClient.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace sorabeni {

struct MeetingContext {
    std::string context;                             // empty when the answer lacks it
    int64_t tokensUsed = 0;                          // 0 when the answer lacks it
    std::chrono::system_clock::time_point startTime; // of the oldest line sent
    std::chrono::system_clock::time_point endTime;   // of the newest line sent
    bool operator==(const MeetingContext&) const = default;
};

// Descriptions are catalogue texts in the current locale: "summary.serverError" (with the status
// as %1 and the response text as %2), "summary.emptyTranscript", "context.tokenLimitReached".
class ContextError : public std::runtime_error {
public:
    enum class Kind { serverError, emptyTranscript, tokenLimitReached };

    [[nodiscard]] static ContextError serverError(int statusCode, std::string responseText);
    [[nodiscard]] static ContextError emptyTranscript();
    [[nodiscard]] static ContextError tokenLimitReached();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] int statusCode() const noexcept { return statusCode_; }
    [[nodiscard]] const std::string& responseText() const noexcept { return responseText_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    ContextError(Kind kind, std::string text, int statusCode, std::string responseText);

    Kind kind_;
    int statusCode_ = 0;
    std::string responseText_;
};

// The catalogue text of "summary.serverError" with the status code and the response text.
[[nodiscard]] std::string serverErrorDescription(int statusCode, const std::string& responseText);
// The catalogue text of a key.
[[nodiscard]] std::string catalogueText(const char* key);

// One line as the request sends it.
struct ContextLine {
    std::chrono::system_clock::time_point timestamp;
    std::string text;
};

class ContextService {
public:
    explicit ContextService(BackendConfig config = {}, BackendAccount account = sharedBackendAccount());
    virtual ~ContextService() = default;
    ContextService(const ContextService&) = delete;
    ContextService& operator=(const ContextService&) = delete;

    // Sends the last `count` lines (all when fewer), each "[HH:mm:ss] text" in the user's locale
    // and time zone, joined with line feeds. Blocks: call off the main thread. Throws
    // ContextError (emptyTranscript before any request when no line is left), NetError
    // (transport, time-out of 30 s), JsonDecodingError, CancellationError.
    template <typename Lines>
    [[nodiscard]] MeetingContext fetchContext(const Lines& lines, int64_t count, std::stop_token stop = {}) {
        std::vector<ContextLine> taken;
        const auto size = static_cast<int64_t>(std::size(lines));
        const int64_t first = count < size ? size - count : 0;
        int64_t index = 0;
        for (const auto& line : lines) {
            if (index++ >= first) taken.push_back({line.timestamp, line.text});
        }
        return fetchContextOf(taken, std::move(stop));
    }

protected:
    // `lines` are the ones to send, oldest first.
    [[nodiscard]] virtual MeetingContext fetchContextOf(const std::vector<ContextLine>& lines,
                                                        std::stop_token stop);

private:
    BackendConfig config_;
    BackendAccount account_;
};

} // namespace sorabeni
