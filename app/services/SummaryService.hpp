#pragma once

// The summary client: the whole transcript of a finished session goes to the backend
// ("/summarize"), and a summary with action items comes back. Stateless.

#include "app/services/BackendClient.hpp"

#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

struct SummaryResult {
    std::string summary;                  // empty when the answer lacks it
    std::vector<std::string> actionItems; // empty unless the answer holds an array of texts only
    bool operator==(const SummaryResult&) const = default;
};

// Descriptions are catalogue texts in the current locale: "summary.serverError" (status as %1,
// response text as %2) and "summary.emptyTranscript".
class SummaryError : public std::runtime_error {
public:
    enum class Kind { serverError, emptyTranscript };

    [[nodiscard]] static SummaryError serverError(int statusCode, std::string responseText);
    [[nodiscard]] static SummaryError emptyTranscript();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] int statusCode() const noexcept { return statusCode_; }
    [[nodiscard]] const std::string& responseText() const noexcept { return responseText_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    SummaryError(Kind kind, std::string text, int statusCode, std::string responseText);

    Kind kind_;
    int statusCode_ = 0;
    std::string responseText_;
};

class SummaryService {
public:
    explicit SummaryService(BackendConfig config = {}, BackendAccount account = sharedBackendAccount());
    virtual ~SummaryService() = default;
    SummaryService(const SummaryService&) = delete;
    SummaryService& operator=(const SummaryService&) = delete;

    // Sends the transcript trimmed of white space and line breaks at both ends. Blocks: call off
    // the main thread. Throws SummaryError (emptyTranscript before any request for a blank
    // transcript; serverError for any status but 200, 429 included), NetError (transport,
    // time-out of 60 s), JsonDecodingError, CancellationError.
    [[nodiscard]] virtual SummaryResult summarize(std::string_view transcript, std::stop_token stop = {});

private:
    BackendConfig config_;
    BackendAccount account_;
};

} // namespace sorabeni
