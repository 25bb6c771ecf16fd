#pragma once

// The cloud transcription client: one chunk of audio goes to the backend's "/transcribe" as a
// 16-bit PCM WAV file in a multipart form, and the recognised text comes back. Stateless: calls
// for the two sources may run at once.

#include "app/services/BackendClient.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace sorabeni {

class CloudError : public std::runtime_error {
public:
    enum class Kind { invalidResponse, httpError, limitReached };

    // "APIレスポンスエラー: <message>"
    [[nodiscard]] static CloudError invalidResponse(std::string message);
    // "HTTP <status>: <responseText>"
    [[nodiscard]] static CloudError httpError(int statusCode, std::string responseText);
    // "今月のクラウド利用上限に達しました"
    [[nodiscard]] static CloudError limitReached();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] int statusCode() const noexcept { return statusCode_; }
    [[nodiscard]] const std::string& responseText() const noexcept { return responseText_; }
    [[nodiscard]] std::string description() const { return what(); }

    // Same case and payloads.
    friend bool operator==(const CloudError& a, const CloudError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.statusCode_ == b.statusCode_ &&
               a.responseText_ == b.responseText_;
    }

private:
    CloudError(Kind kind, std::string text, std::string message, int statusCode, std::string responseText);

    Kind kind_;
    std::string message_;
    int statusCode_ = 0;
    std::string responseText_;
};

// The WAV file of the samples: a 44-byte header (PCM, one channel, 16 bits, `sampleRate` Hz)
// and each sample as a little-endian 16-bit integer: x < 1 gives trunc(max(x, -1) * 32767),
// computed in single precision; 1 and above, and NaN, give 32767. Throws std::invalid_argument
// when the sizes do not fit the format's 32-bit fields (more than 2,147,483,629 samples) or the
// sample rate is negative or above 2,147,483,647.
[[nodiscard]] std::string encodeWAV(std::span<const float> samples, int64_t sampleRate);

// Appends one form field: "--B", CRLF, the Content-Disposition line with the name, CRLF CRLF,
// the value unchanged, CRLF.
void appendFormField(std::string_view boundary, std::string_view name, std::string_view value,
                     std::string& body);

// The duration text of the multipart form: samples / sampleRate in double precision, in the
// shortest form that reads back ("5.0", "5.0000625", "6.25e-05").
[[nodiscard]] std::string durationText(int64_t sampleCount, double sampleRate);

class CloudTranscriptionEngine {
public:
    explicit CloudTranscriptionEngine(BackendConfig config = {},
                                      BackendAccount account = sharedBackendAccount());
    virtual ~CloudTranscriptionEngine() = default;
    CloudTranscriptionEngine(const CloudTranscriptionEngine&) = delete;
    CloudTranscriptionEngine& operator=(const CloudTranscriptionEngine&) = delete;

    // The recognised text of one chunk, or nullopt when the answer holds no usable text (then
    // the chunk produced nothing; no fallback). `language` is "ja" or "en". Blocks: call off the
    // main thread (the token and the recognition prompt are read on it). Throws CloudError,
    // platform::net::NetError (transport, time-out of 30 s), platform::system::JsonDecodingError
    // (the answer is not JSON), platform::system::CancellationError, or std::invalid_argument
    // for a sample rate that is not finite or not within the WAV format's range.
    [[nodiscard]] virtual std::optional<std::string> transcribe(std::span<const float> samples,
                                                                std::string_view language, double sampleRate,
                                                                std::stop_token stop = {});

private:
    BackendConfig config_;
    BackendAccount account_;
};

} // namespace sorabeni
