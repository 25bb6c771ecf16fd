/*
 * Checks the WAV encoder, the duration text and the error texts directly, then drives transcribe
 * against a FakeBackend. The engine tests script a reply for "/transcribe", call the engine with
 * the two-sample chunk of the fixture, and compare the result or the exception as well as the
 * requests the backend recorded. Since the boundary is random, the form test takes it from the
 * request's Content-Type and rebuilds the expected body around it. The last test runs the engine
 * on a second thread to see where the account values are read.
 */
#include "app/services/CloudTranscriptionEngine.hpp"

#include "app/core/MainThread.hpp"
#include "app/services/testing/FakeBackend.hpp"
#include "app/testing/QtTesting.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Json.hpp"
#include "platform/system/Uuid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using testing::FakeBackend;
using testing::ScriptedReply;

// Upper-case pairs parted by single spaces, so "RI" prints as "52 49" and a mismatch can be read
// byte by byte.
std::string hexBytes(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        if (!out.empty()) out += ' ';
        out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out += hex[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// The lambdas hold their own copies of the token and prompt. The correction prompt stays empty
// because transcribe does not read it.
BackendAccount account(std::optional<std::string> token, std::string prompt) {
    return {.sessionToken = [token] { return token; },
            .recognitionPrompt = [prompt] { return prompt; },
            .correctionPrompt = {}};
}

TEST(CloudError, DescriptionsAreExact) {
    const struct {
        CloudError error;
        const char* text;
    } cases[] = {
        {CloudError::invalidResponse("non-HTTP response"), "APIレスポンスエラー: non-HTTP response"},
        {CloudError::httpError(503, "busy"), "HTTP 503: busy"},
        {CloudError::limitReached(), "今月のクラウド利用上限に達しました"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // Equality looks at the payload, so two errors that differ only in the response text must not
    // compare equal.
    EXPECT_EQ(CloudError::httpError(500, "x"), CloudError::httpError(500, "x"));
    EXPECT_FALSE(CloudError::httpError(500, "x") == CloudError::httpError(500, "y"));
}

// Three samples make 6 data bytes and a RIFF size of 42 (2A). The rate 16000 is 3E80, written as
// 80 3E 00 00, and the byte rate 32000 is 7D00. The samples give 16383 (FF 3F), -32767 (01 80)
// and, for NaN, 32767 (FF 7F).
TEST(EncodeWAV, WritesTheHeaderAndSamplesByteForByte) {
    const std::vector<float> samples = {0.5f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(hexBytes(encodeWAV(samples, kSpeechSampleRate)),
              "52 49 46 46 2A 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 80 3E 00 00 "
              "00 7D 00 00 02 00 10 00 64 61 74 61 06 00 00 00 FF 3F 01 80 FF 7F");
}

TEST(EncodeWAV, SizesOfAnEmptyAndAFiveSecondChunk) {
    // Reads a little-endian field by starting at its highest byte and shifting down to the lowest.
    // The offsets used below are 4 for the RIFF size, 24 for the rate, 28 for the byte rate and 40
    // for the data size.
    const auto u32 = [](const std::string& wav, std::size_t at) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(wav[at + i]);
        return value;
    };
    // An empty chunk still yields a whole header, with a RIFF size of 36. Five seconds are 80,000
    // samples, thus 160,000 data bytes and a RIFF size of 160,036.
    const struct {
        std::size_t samples;
        uint32_t riff, rate, byteRate, data;
    } cases[] = {{0, 36, 16'000, 32'000, 0}, {80'000, 160'036, 16'000, 32'000, 160'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto wav = encodeWAV(std::vector<float>(c.samples, 0.25f), kSpeechSampleRate);
        EXPECT_EQ(wav.size(), 44 + 2 * c.samples);
        EXPECT_EQ(u32(wav, 4), c.riff);
        EXPECT_EQ(u32(wav, 24), c.rate);
        EXPECT_EQ(u32(wav, 28), c.byteRate);
        EXPECT_EQ(u32(wav, 40), c.data);
    }
}

TEST(EncodeWAV, MapsSamplesToSixteenBits) {
    // The pairs cover truncation toward zero on both sides (16383.5 becomes 16383, not 16384),
    // clamping beyond 1 and -1, and the values that are not finite.
    const struct {
        float in;
        int16_t out;
    } cases[] = {{0.5f, 16383},
                 {-0.5f, -16383},
                 {1.0f, 32767},
                 {2.0f, 32767},
                 {-1.0f, -32767},
                 {-3.0f, -32767},
                 {0.0f, 0},
                 {std::numeric_limits<float>::quiet_NaN(), 32767},
                 {std::numeric_limits<float>::infinity(), 32767},
                 {-std::numeric_limits<float>::infinity(), -32767}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto wav = encodeWAV(std::vector<float>{c.in}, kSpeechSampleRate);
        // The first sample sits right after the 44-byte header. The bytes are joined as an int and
        // then narrowed, so 01 80 becomes 32769 and reads back as -32767.
        const auto value = static_cast<int16_t>(static_cast<unsigned char>(wav[44]) |
                                                (static_cast<unsigned char>(wav[45]) << 8));
        EXPECT_EQ(value, c.out);
    }
}

TEST(EncodeWAV, RefusesRatesThatDoNotFitTheHeader) {
    // Twice 2,147,483,648 is 4,294,967,296, one more than the 32-bit byte rate can hold. With no
    // samples, the rate is the only possible cause of the exception.
    for (const int64_t rate : {int64_t{-1}, int64_t{2'147'483'648}}) {
        SCOPED_TRACE(rate);
        EXPECT_THROW((void)encodeWAV({}, rate), std::invalid_argument);
    }
    EXPECT_NO_THROW((void)encodeWAV({}, 2'147'483'647));
}

TEST(DurationText, IsTheShortestRoundTripForm) {
    // Whole results keep their ".0", and one sample at 16 kHz, 0.0000625 s, switches to exponent
    // form.
    const struct {
        int64_t samples;
        const char* text;
    } cases[] = {{80'000, "5.0"}, {80'001, "5.0000625"}, {1, "6.25e-05"}, {0, "0.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(durationText(c.samples, kSpeechSampleRate), c.text);
    }
}

// A new fixture is built for each test, so the list of recorded requests starts empty every time.
// Two samples at 16 kHz last 0.000125 s, the duration the form test expects.
class CloudTranscriptionEngineTest : public ::testing::Test {
protected:
    FakeBackend backend;
    std::vector<float> chunk = {0.5f, -0.5f};
};

TEST_F(CloudTranscriptionEngineTest, SendsTheMultipartFormByteForByte) {
    // Scripted once and used by all three calls below.
    backend.reply("/transcribe", {.body = R"({"text":"こんにちは"})"});
    const struct {
        const char* name;
        std::optional<std::string> token;
        std::string prompt;
        const char* authorization;
    } cases[] = {
        {"with prompt", "tok", "ソラベニ, API", "Bearer tok"},
        // The server trims the space after "Bearer" from a header without a token.
        {"empty prompt, no token", std::nullopt, "", "Bearer"},
        {"blank prompt is still sent", "tok", " ", "Bearer tok"},
    };
    // Requests pile up over the cases; the count proves that each call sent exactly one, and that
    // back() is the one just made.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudTranscriptionEngine engine(backend.config(), account(c.token, c.prompt));
        EXPECT_EQ(engine.transcribe(chunk, "ja", kSpeechSampleRate), "こんにちは");
        const auto requests = backend.requests("/transcribe");
        ASSERT_EQ(requests.size(), ++seen);
        const auto& request = requests.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), c.authorization);
        const std::string contentType = request.header("Content-Type");
        const std::string prefix = "multipart/form-data; boundary=";
        // A match at position 0 means the header starts with the prefix; what follows it is the
        // boundary.
        ASSERT_EQ(contentType.rfind(prefix, 0), 0u);
        const std::string b = contentType.substr(prefix.size());
        EXPECT_TRUE(platform::system::Uuid::parse(b).has_value());
        // Parsing and printing again must give the same text, which would fail for a boundary in
        // lower case.
        EXPECT_EQ(b, platform::system::Uuid::parse(b)->uuidString()) << "upper-case canonical text";

        // The form is spelled out by hand rather than with appendFormField, so a fault in that
        // function shows up here. Only the WAV part relies on encodeWAV, whose bytes have their
        // own test.
        std::string expected =
            "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n" +
            "Content-Type: audio/wav\r\n\r\n" + encodeWAV(chunk, kSpeechSampleRate) + "\r\n" + "--" + b +
            "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nja\r\n" + "--" + b +
            "\r\nContent-Disposition: form-data; name=\"duration\"\r\n\r\n0.000125\r\n";
        // Without a prompt the whole part must be absent, not present with an empty value.
        if (!c.prompt.empty()) {
            expected +=
                "--" + b + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n" + c.prompt + "\r\n";
        }
        expected += "--" + b + "--\r\n";
        EXPECT_EQ(request.body, expected);
    }
    const auto requests = backend.requests("/transcribe");
    // The rest of the header is constant, so different headers mean different boundaries.
    EXPECT_NE(requests[0].header("Content-Type"), requests[1].header("Content-Type")) << "fresh boundary";
}

TEST_F(CloudTranscriptionEngineTest, JudgesEachAnswer) {
    // 4 MiB of text, to show that a large answer comes back whole.
    const std::string big(4 << 20, 'a');
    // Valid JSON without usable text is no error: a blank text, a number, a missing member and an
    // array all give nullopt. Text that is not blank keeps its outer spaces.
    const struct {
        const char* name;
        ScriptedReply reply;
        std::optional<std::string> text;
    } cases[] = {
        {"text with spaces kept", {.body = R"({"text":" word "})"}, " word "},
        {"blank text", {.body = "{\"text\":\" \\n \"}"}, std::nullopt},
        {"number", {.body = R"({"text":5})"}, std::nullopt},
        {"empty object", {.body = "{}"}, std::nullopt},
        {"array", {.body = R"(["text"])"}, std::nullopt},
        {"oversized text", {.body = "{\"text\":\"" + big + "\"}"}, big},
    };
    CloudTranscriptionEngine engine(backend.config(), account("tok", ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reply("/transcribe", c.reply);
        EXPECT_EQ(engine.transcribe(chunk, "en", kSpeechSampleRate), c.text);
    }
}

TEST_F(CloudTranscriptionEngineTest, FailsWithTheErrorOfEachAnswer) {
    // A 429 drops its body. A body that is not UTF-8 is reported as "unknown", while an empty one
    // stays empty. A 201 fails even with a well-formed answer. The last three reply without naming
    // a status and must fail in the parser; unlike an array, a bare string counts as a parse
    // error.
    const struct {
        const char* name;
        ScriptedReply reply;
        std::optional<CloudError> error; // nullopt: a JSON parse error
    } cases[] = {
        {"limit", {.status = 429, .body = "whatever"}, CloudError::limitReached()},
        {"server", {.status = 503, .body = "サーバー停止中"}, CloudError::httpError(503, "サーバー停止中")},
        {"not UTF-8", {.status = 500, .body = "\xff\xfe"}, CloudError::httpError(500, "unknown")},
        {"empty body", {.status = 500, .body = ""}, CloudError::httpError(500, "")},
        {"201 is no success",
         {.status = 201, .body = R"({"text":"x"})"},
         CloudError::httpError(201, R"({"text":"x"})")},
        {"not JSON", {.body = "<html>"}, std::nullopt},
        {"a bare string", {.body = R"("text")"}, std::nullopt},
        {"oversized non-JSON", {.body = std::string(3 << 20, '<')}, std::nullopt},
    };
    CloudTranscriptionEngine engine(backend.config(), account("tok", ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reply("/transcribe", c.reply);
        if (c.error) {
            // Caught by hand because EXPECT_THROW would check only the type, not the payload.
            try {
                (void)engine.transcribe(chunk, "ja", kSpeechSampleRate);
                ADD_FAILURE() << "no error";
            } catch (const CloudError& error) {
                EXPECT_EQ(error, *c.error);
                // operator== does not look at the description, so it is compared separately.
                EXPECT_EQ(error.description(), c.error->description());
            }
        } else {
            EXPECT_THROW((void)engine.transcribe(chunk, "ja", kSpeechSampleRate),
                         platform::system::JsonDecodingError);
        }
    }
}

TEST_F(CloudTranscriptionEngineTest, ATimeOutIsATransportErrorAndNothingIsRetried) {
    // The backend holds back its answer, so the call can end only through the time-out in the
    // backend's config.
    backend.reply("/transcribe", {.stall = true});
    CloudTranscriptionEngine engine(backend.config(), account("tok", ""));
    try {
        (void)engine.transcribe(chunk, "ja", kSpeechSampleRate);
        ADD_FAILURE() << "no error";
    } catch (const platform::net::NetError& error) {
        EXPECT_EQ(error.kind(), platform::net::NetError::Kind::timedOut);
    }
    // A second recorded request would mean that the engine had tried again.
    EXPECT_EQ(backend.requests("/transcribe").size(), 1u);
}

TEST_F(CloudTranscriptionEngineTest, RefusesUnusableSampleRatesBeforeSending) {
    CloudTranscriptionEngine engine(backend.config(), account("tok", ""));
    // 3e9 is finite and positive but above the limit of 2,147,483,647; the others fail the finite
    // or sign test.
    for (const double rate : {std::nan(""), -1.0, std::numeric_limits<double>::infinity(), 3e9}) {
        SCOPED_TRACE(rate);
        EXPECT_THROW((void)engine.transcribe(chunk, "ja", rate), std::invalid_argument);
    }
    EXPECT_TRUE(backend.requests("/transcribe").empty());
}

TEST_F(CloudTranscriptionEngineTest, ReadsTheTokenAndPromptOnTheMainThreadWhenCalledOffIt) {
    backend.reply("/transcribe", {.body = R"({"text":"ok"})"});
    // Each read notes whether it ran on the main thread, which also records how many reads took
    // place.
    std::vector<bool> readOnMain;
    BackendAccount reads{.sessionToken =
                             [&] {
                                 readOnMain.push_back(isMainThread());
                                 return std::optional<std::string>("tok");
                             },
                         .recognitionPrompt =
                             [&] {
                                 readOnMain.push_back(isMainThread());
                                 return std::string("p");
                             },
                         .correctionPrompt = {}};
    CloudTranscriptionEngine engine(backend.config(), reads);
    auto result =
        std::async(std::launch::async, [&] { return engine.transcribe(chunk, "ja", kSpeechSampleRate); });
    // Polls with a zero wait instead of blocking in get(), since the engine's thread cannot finish
    // until the main thread has served its two reads.
    ASSERT_TRUE(sorabeni::testing::waitUntil(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(result.get(), "ok");
    // Exactly two entries: one read of the token and one of the prompt. Looking at the vector is
    // free of races because get() has returned.
    EXPECT_EQ(readOnMain, (std::vector<bool>{true, true}));
}

} // namespace
} // namespace sorabeni
