/*
 * Turns float samples into an in-memory WAV file, posts it as a multipart form with the language,
 * the duration and an optional prompt, and judges the answer. transcribe runs the whole path: it
 * reads the token, checks the rate, encodes, reads the prompt, builds the body, sends it and sorts
 * the response by status before parsing. Both account values come through readOnMainThread, so the
 * calling thread waits there as well as on the network. A bad status leaves as a CloudError, while
 * an answer without text gives nullopt.
 */
#include "app/services/CloudTranscriptionEngine.hpp"

#include "platform/system/NumberText.hpp"
#include "platform/system/Uuid.hpp"
#include "platform/text/CharacterSet.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorabeni {

namespace {

constexpr int64_t kMaxSamples = (int64_t{0xFFFFFFFF} - 36) / 2; // RIFF size 36 + 2n in 32 bits
constexpr int64_t kMaxSampleRate = int64_t{0xFFFFFFFF} / 2;     // byte rate 2r in 32 bits

void putU32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void putU16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Scaling by 32767 on both sides keeps the range symmetric: -1 gives -32767, and -32768 is not
// produced. 0.5 gives 16383.5, cut to 16383. NaN fails the comparison with 1, so it never reaches
// the cast, which would be undefined for it.
int16_t pcmSample(float x) {
    if (x < 1.0f) return static_cast<int16_t>(std::max(x, -1.0f) * 32767.0f); // truncates toward zero
    return 32767;                                                             // also NaN
}

} // namespace

// `text` becomes what(); the other arguments are the payload that operator== compares.
CloudError::CloudError(Kind kind, std::string text, std::string message, int statusCode,
                       std::string responseText)
    : std::runtime_error(std::move(text)), kind_(kind), message_(std::move(message)), statusCode_(statusCode),
      responseText_(std::move(responseText)) {}

CloudError CloudError::invalidResponse(std::string message) {
    return CloudError(Kind::invalidResponse, "APIレスポンスエラー: " + message, message, 0, {});
}

CloudError CloudError::httpError(int statusCode, std::string responseText) {
    return CloudError(Kind::httpError, "HTTP " + std::to_string(statusCode) + ": " + responseText, {},
                      statusCode, responseText);
}

CloudError CloudError::limitReached() {
    return CloudError(Kind::limitReached, "今月のクラウド利用上限に達しました", {}, 0, {});
}

std::string encodeWAV(std::span<const float> samples, int64_t sampleRate) {
    const auto count = std::ssize(samples);
    if (count > kMaxSamples) throw std::invalid_argument("encodeWAV: too many samples for a WAV file");
    if (sampleRate < 0 || sampleRate > kMaxSampleRate) {
        throw std::invalid_argument("encodeWAV: sample rate out of range: " + std::to_string(sampleRate));
    }
    // The count check above keeps this in 32 bits: 2 * 2,147,483,629 = 4,294,967,258, and the 36
    // added for the RIFF size still fits.
    const auto dataBytes = static_cast<uint32_t>(2 * count);
    std::string wav;
    wav.reserve(44 + dataBytes);
    wav += "RIFF";
    // The RIFF size leaves out its own 8-byte tag and size, so it is the 44-byte header less 8,
    // plus the data.
    putU32(wav, 36 + dataBytes);
    wav += "WAVE";
    wav += "fmt ";
    putU32(wav, 16);
    putU16(wav, 1); // PCM
    putU16(wav, 1); // one channel
    putU32(wav, static_cast<uint32_t>(sampleRate));
    putU32(wav, static_cast<uint32_t>(2 * sampleRate));
    // Bytes per sample frame (one channel of two bytes), then bits per sample.
    putU16(wav, 2);
    putU16(wav, 16);
    wav += "data";
    putU32(wav, dataBytes);
    for (const float x : samples) putU16(wav, static_cast<uint16_t>(pcmSample(x)));
    return wav;
}

void appendFormField(std::string_view boundary, std::string_view name, std::string_view value,
                     std::string& body) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
}

std::string durationText(int64_t sampleCount, double sampleRate) {
    return platform::system::swiftDescription(static_cast<double>(sampleCount) / sampleRate);
}

CloudTranscriptionEngine::CloudTranscriptionEngine(BackendConfig config, BackendAccount account)
    : config_(std::move(config)), account_(std::move(account)) {}

std::optional<std::string> CloudTranscriptionEngine::transcribe(std::span<const float> samples,
                                                                std::string_view language, double sampleRate,
                                                                std::stop_token stop) {
    // A missing token does not stop the call; the request is made with an empty one.
    const auto token = readOnMainThread(account_.sessionToken, stop).value_or("");

    // Truncated toward zero; a value outside the format would wrap the header's fields.
    if (!std::isfinite(sampleRate) || sampleRate < 0 ||
        sampleRate >= static_cast<double>(kMaxSampleRate) + 1) {
        throw std::invalid_argument("transcribe: unusable sample rate");
    }
    // The cast is defined only because of the range check above. The header gets the whole-number
    // rate, whereas the duration field below divides by the rate as given.
    const std::string wav = encodeWAV(samples, static_cast<int64_t>(sampleRate));
    const std::string boundary = platform::system::Uuid::random().uuidString();
    // The body stays empty here and is set once the form is complete.
    auto request =
        makeBackendRequest(config_, "/transcribe", token, "multipart/form-data; boundary=" + boundary,
                           config_.timeouts.transcribe, {});

    const std::string prompt = readOnMainThread(account_.recognitionPrompt, stop);

    std::string body;
    body.reserve(wav.size() + 512 + prompt.size());
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body += wav;
    body += "\r\n";
    appendFormField(boundary, "language", language, body);
    appendFormField(boundary, "duration", durationText(std::ssize(samples), sampleRate), body);
    // Only an empty prompt drops the field; a prompt of one space is still sent.
    if (!prompt.empty()) appendFormField(boundary, "prompt", prompt, body);
    // The two dashes after the boundary mark the end of the form.
    body += "--" + boundary + "--\r\n";
    request.body = std::move(body);

    const auto response = platform::net::send(request, stop);
    // The order matters: a status below 100 or a 429 would otherwise be caught by the test against
    // 200 and reported as a plain httpError.
    if (response.status < 100) throw CloudError::invalidResponse("non-HTTP response");
    if (response.status == 429) throw CloudError::limitReached();
    if (response.status != 200) throw CloudError::httpError(response.status, responseText(response.body));

    const auto answer = parseAnswerObject(response.body);
    auto text = textMember(answer, "text");
    if (!text) return std::nullopt;
    // Trimming only decides whether the text is blank. The caller gets it untrimmed, so " word "
    // keeps its spaces.
    const auto trimmed =
        platform::text::trimmingCharacters(*text, platform::text::CharacterSet::whitespacesAndNewlines());
    if (trimmed.empty()) return std::nullopt;
    return text;
}

} // namespace sorabeni
