#include "app/transcripts/RecordingStorage.hpp"

#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/AudioFileError.hpp"
#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

namespace sorabeni {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PinnedEnvironment;

std::vector<float> tone(int64_t frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(
            0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16'000));
    }
    return samples;
}

class RecordingStorageTest : public ::testing::Test {
protected:
    fs::path root() const { return environment.home() / "recordings"; }

    RecordingStorage::FinishResult finish() {
        std::promise<RecordingStorage::FinishResult> done;
        auto result = done.get_future();
        storage.finishSession([&done](const RecordingStorage::FinishResult& r) { done.set_value(r); });
        EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
        return result.get();
    }

    RecordingMeta meta(const std::string& id) const {
        return decodeRecordingMeta(platform::system::readFile(root() / id / "meta.json"));
    }

    PinnedEnvironment environment;
    RecordingStorage storage{root()};
};

TEST_F(RecordingStorageTest, FinishedSessionsHoldTheirTracksAndMeta) {
    const struct {
        const char* name;
        int64_t micFrames;
        int64_t systemFrames;
        std::vector<std::string> channels;
    } cases[] = {
        {"both sources", 20'000, 36'000, {"mic", "system"}},
        {"no microphone", 0, 16'000, {"system"}},
        {"no audio at all", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            std::string("s_") + std::to_string(c.micFrames) + "_" + std::to_string(c.systemFrames);
        const auto started = std::chrono::system_clock::now() - 3s;
        storage.startSession(id, started, "/vault/06_Meetings/" + id + "_transcript.md");
        EXPECT_TRUE(fs::exists(root() / id / "mic.caf"));
        const auto mic = tone(c.micFrames);
        const auto system = tone(c.systemFrames);
        for (int64_t at = 0; at < c.micFrames; at += 4096) {
            storage.appendSamples(
                std::span(mic).subspan(static_cast<std::size_t>(at),
                                       static_cast<std::size_t>(std::min<int64_t>(4096, c.micFrames - at))),
                AudioSource::mic);
        }
        storage.appendSamples(system, AudioSource::system);
        storage.appendSamples({}, AudioSource::system);

        const auto result = finish();
        EXPECT_FALSE(result.error.has_value());
        EXPECT_EQ(result.sessionDir, root() / id);
        EXPECT_FALSE(fs::exists(root() / id / "mic.caf"));
        EXPECT_FALSE(fs::exists(root() / id / "system.caf"));
        EXPECT_EQ(fs::exists(root() / id / "mic.m4a"), c.micFrames > 0);
        EXPECT_EQ(fs::exists(root() / id / "system.m4a"), c.systemFrames > 0);
        if (c.micFrames > 0) {
            const auto decoded = platform::audio::decodeAudioFile(root() / id / "mic.m4a");
            EXPECT_NEAR(static_cast<double>(decoded.samples.size()), static_cast<double>(c.micFrames),
                        1024.0);
        }

        const auto written = meta(id);
        EXPECT_EQ(written.sessionId, id);
        EXPECT_EQ(written.channels, c.channels);
        EXPECT_EQ(written.sampleRate, 16'000);
        EXPECT_EQ(written.transcriptPath, "/vault/06_Meetings/" + id + "_transcript.md");
        EXPECT_EQ(written.startedAt, std::chrono::floor<std::chrono::seconds>(started));
        EXPECT_GE(written.duration, 3.0);
    }
}

TEST_F(RecordingStorageTest, RefusesOutOfOrderCalls) {
    EXPECT_EQ(finish().error->kind(), RecordingStorage::StorageError::Kind::notStarted);
    storage.startSession("a", std::chrono::system_clock::now(), std::nullopt);
    try {
        storage.startSession("b", std::chrono::system_clock::now(), std::nullopt);
        ADD_FAILURE() << "second start accepted";
    } catch (const RecordingStorage::StorageError& error) {
        EXPECT_EQ(error.kind(), RecordingStorage::StorageError::Kind::alreadyStarted);
    }
    EXPECT_FALSE(fs::exists(root() / "b"));
    storage.appendSamples(tone(100), AudioSource::mic);
    EXPECT_FALSE(finish().error.has_value());
    storage.appendSamples(tone(100), AudioSource::mic); // after the finish: dropped
    EXPECT_FALSE(meta("a").transcriptPath.has_value());
    EXPECT_EQ(platform::system::readFile(root() / "a" / "meta.json").find("transcriptPath"),
              std::string::npos);
    EXPECT_EQ(meta("a").channels, std::vector<std::string>{"mic"});
}

TEST_F(RecordingStorageTest, FailedConversionKeepsTheFloatFileAndReportsIt) {
    storage.startSession("f", std::chrono::system_clock::now(), std::nullopt);
    fs::create_directories(root() / "f" / "mic.m4a" / "blocker"); // the encoder cannot create its file
    storage.appendSamples(tone(1000), AudioSource::mic);
    storage.appendSamples(tone(1000), AudioSource::system);
    const auto result = finish();
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->kind(), RecordingStorage::StorageError::Kind::conversionFailed);
    EXPECT_TRUE(result.error->message().starts_with("mic: ")) << result.error->message();
    EXPECT_EQ(result.error->message().find("; "), std::string::npos);
    EXPECT_TRUE(fs::exists(root() / "f" / "mic.caf"));
    EXPECT_TRUE(fs::exists(root() / "f" / "system.m4a"));
    EXPECT_FALSE(fs::exists(root() / "f" / "system.caf"));
}

TEST_F(RecordingStorageTest, FailedConversionLeavesNoM4a) {
    const auto folder = root() / "c";
    fs::create_directories(folder);
    platform::system::writeFileAtomically(folder / "mic.caf", "caff, but damaged");
    platform::system::writeFileAtomically(folder / "mic.m4a", "an older recording");
    EXPECT_THROW(RecordingStorage::convertToAAC(folder / "mic.caf", folder / "mic.m4a"),
                 platform::audio::AudioFileError);
    EXPECT_FALSE(fs::exists(folder / "mic.m4a"));
}

TEST_F(RecordingStorageTest, ASecondSessionOfTheSameNameKeepsTracksItDidNotRecord) {
    storage.startSession("same", std::chrono::system_clock::now(), std::nullopt);
    storage.appendSamples(tone(1000), AudioSource::mic);
    EXPECT_FALSE(finish().error.has_value());
    storage.startSession("same", std::chrono::system_clock::now(), std::nullopt);
    storage.appendSamples(tone(1000), AudioSource::system);
    EXPECT_FALSE(finish().error.has_value());
    EXPECT_EQ(meta("same").channels, (std::vector<std::string>{"mic", "system"}));
}

TEST(RecordingMeta, EncodesTheExactBytes) {
    const RecordingMeta meta{.sessionId = "20250301_1405",
                             .startedAt = std::chrono::sys_seconds{std::chrono::seconds{1'740'805'500}},
                             .duration = 1234.5,
                             .channels = {"mic", "system"},
                             .sampleRate = 16'000,
                             .transcriptPath = "/home/u/06_Meetings/20250301_1405_transcript.md"};
    const std::string expected =
        "{\n"
        "  \"channels\" : [\n"
        "    \"mic\",\n"
        "    \"system\"\n"
        "  ],\n"
        "  \"duration\" : 1234.5,\n"
        "  \"sampleRate\" : 16000,\n"
        "  \"sessionId\" : \"20250301_1405\",\n"
        "  \"startedAt\" : \"2025-03-01T05:05:00Z\",\n"
        "  \"transcriptPath\" : \"\\/home\\/u\\/06_Meetings\\/20250301_1405_transcript.md\"\n"
        "}";
    EXPECT_EQ(encodeRecordingMeta(meta), expected);
    EXPECT_EQ(decodeRecordingMeta(expected), meta);

    auto withoutPath = meta;
    withoutPath.transcriptPath.reset();
    withoutPath.channels.clear();
    EXPECT_EQ(encodeRecordingMeta(withoutPath), "{\n"
                                                "  \"channels\" : [\n\n  ],\n"
                                                "  \"duration\" : 1234.5,\n"
                                                "  \"sampleRate\" : 16000,\n"
                                                "  \"sessionId\" : \"20250301_1405\",\n"
                                                "  \"startedAt\" : \"2025-03-01T05:05:00Z\"\n"
                                                "}");
}

TEST(RecordingMeta, RefusesIncompleteFiles) {
    const char* cases[] = {
        "",
        "{}",
        R"({"channels":[],"duration":1,"sampleRate":16000,"sessionId":"x"})",
        R"({"channels":[],"duration":1,"sampleRate":16000,"sessionId":"x","startedAt":"yesterday"})",
        R"({"channels":"mic","duration":1,"sampleRate":16000,"sessionId":"x","startedAt":"2025-03-01T05:05:00Z"})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)decodeRecordingMeta(text), platform::system::JsonDecodingError);
    }
}

} // namespace
} // namespace sorabeni
