// A meeting from start to stop on the real parts: the on-device engine on a tiny model set,
// the transcript writer, the recording store and the backend clients (against a fake backend).
// Audio comes through the capture stand-in with fixed chunk times, compared to a golden file,
// and once through the sound server's virtual devices.

#include "app/session/AppState.hpp"
#include "app/session/LiveAudioCaptureManager.hpp"
#include "app/session/TranscriptionEngine.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::PinnedEnvironment;
using testing::SessionFixture;
using testing::tone;
using testing::waitUntil;

// What the tiny model set recognises in any audio, as the engine hands it on.
const std::string kRecognised = std::string(tools::kFixtureTranscript).substr(1);

std::filesystem::path testdata() {
    const char* folder = std::getenv("SORABENI_TESTDATA");
    return folder == nullptr ? std::filesystem::path("testdata") : std::filesystem::path(folder);
}

// The golden file with "{system}" and "{mic}" replaced by the names the sources are shown with,
// which come from the catalogue.
std::string golden(const std::string& name) {
    std::string text = platform::system::readFile(testdata() / name);
    const std::pair<std::string, std::string> names[] = {{"{system}", displayName(AudioSource::system)},
                                                         {"{mic}", displayName(AudioSource::mic)}};
    for (const auto& [placeholder, shown] : names) {
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + shown.size())) {
            text.replace(at, placeholder.size(), shown);
        }
    }
    return text;
}

class SessionEndToEndTest : public SessionFixture {
protected:
    void SetUp() override { tools::writeWhisperFixture(models.path(), tools::FixtureSize::tiny); }

    // The fixture's services with the real engine, which takes its models from the temporary
    // folder instead of the model hub.
    AppStateServices servicesOnTheDevice() {
        AppStateServices made = services();
        made.makeTranscriptionEngine = testing::engineOnModels(models.path());
        return made;
    }

    std::vector<AudioSource> lineSources() const {
        std::vector<AudioSource> sources;
        for (const auto& line : state->transcriptLines()) sources.push_back(line.source);
        return sources;
    }

    // Waits for the summary in the front matter, then returns the file.
    std::string summarisedTranscript(const std::filesystem::path& path) {
        std::string text;
        EXPECT_TRUE(waitUntil(
            [&] {
                text = platform::system::readFile(path);
                return text.find("summary: ") != std::string::npos;
            },
            30s))
            << text;
        return text;
    }

    // Waits for the recording folder's metadata, which is written last.
    void expectRecordingFolder(const std::filesystem::path& transcriptPath) {
        const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
        EXPECT_TRUE(std::filesystem::exists(folder / "mic.m4a"));
        EXPECT_TRUE(std::filesystem::exists(folder / "system.m4a"));
    }

    platform::testing::TemporaryFolder models{"sorabeni-session-models"};
};

TEST_F(SessionEndToEndTest, GeneratedAudioBecomesTheGoldenTranscriptARecordingAndASummary) {
    backend.reply("/summarize",
                  {.body = R"({"summary": "挨拶を交わした。次回は未定。", "actionItems": []})"});
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesOnTheDevice()));
    EXPECT_EQ(state->modelLoadStage(), "準備完了");
    EXPECT_EQ(state->modelLoadProgress(), 1.0);

    startSession();
    const auto transcriptPath = *state->transcriptWriter().filePath();
    const auto speech = platform::testing::sineTone(440.0, 0.3, kSpeechSampleRate, 80'000);
    const std::vector<float> silence(80'000, 0.0f);
    ASSERT_TRUE(capture->deliver(speech, AudioSource::system, PinnedEnvironment::at(14, 0, 5)));
    ASSERT_TRUE(capture->deliver(speech, AudioSource::mic, PinnedEnvironment::at(14, 0, 5)));
    // Quiet: recognised as nothing, so no line; chunks are handled in order, so the line after
    // it proves it has been.
    ASSERT_TRUE(capture->deliver(silence, AudioSource::mic, PinnedEnvironment::at(14, 0, 9)));
    ASSERT_TRUE(capture->deliver(speech, AudioSource::system, PinnedEnvironment::at(14, 0, 9)));
    ASSERT_TRUE(waitForLines(3));
    EXPECT_EQ(lineTexts(), std::vector<std::string>(3, kRecognised));
    EXPECT_EQ(lineSources(), (std::vector{AudioSource::system, AudioSource::mic, AudioSource::system}));

    state->stopCapture({});
    EXPECT_FALSE(state->isCapturing());
    EXPECT_EQ(state->transcriptLines().size(), 3u);

    EXPECT_EQ(summarisedTranscript(transcriptPath), golden("session_end_to_end.md"));
    expectRecordingFolder(transcriptPath);
}

TEST_F(SessionEndToEndTest, AudioFromTheSoundServerBecomesLines) {
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    backend.reply("/summarize", {.body = R"({"summary": "音声を確認した。", "actionItems": []})"});
    AppStateServices made = servicesOnTheDevice();
    made.makeAudioCapturer = [] {
        return std::make_unique<LiveAudioCaptureManager>(makeSoundServerCaptureBackend());
    };
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));

    bool started = false;
    state->startCapture([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    ASSERT_TRUE(state->isCapturing());
    const auto transcriptPath = *state->transcriptWriter().filePath();

    // Ten seconds into each device: at least one whole chunk of tone per source, whatever
    // silence the streams recorded before it began. The main loop keeps running meanwhile.
    std::jthread system([&] {
        EXPECT_EQ(daemon.play("meeting", platform::testing::sineTone(440.0, 0.3, 48'000, 480'000), 48'000, 1),
                  0);
    });
    std::jthread microphone([&] {
        EXPECT_EQ(
            daemon.play("micsink", platform::testing::sineTone(1'000.0, 0.3, 48'000, 480'000), 48'000, 1), 0);
    });
    const auto linesOf = [&](AudioSource source) {
        const auto sources = lineSources();
        return std::count(sources.begin(), sources.end(), source);
    };
    ASSERT_TRUE(
        waitUntil([&] { return linesOf(AudioSource::system) >= 1 && linesOf(AudioSource::mic) >= 1; }, 60s));
    system.join();
    microphone.join();
    state->stopCapture({});

    // Times and the date are those of the run; everything else is fixed.
    const std::string text = summarisedTranscript(transcriptPath);
    const auto lines = splitAtLineFeeds(text);
    ASSERT_GE(lines.size(), 9u) << text;
    const std::string_view header[] = {"---", "", "type: meeting-transcript", "summary: \"音声を確認した\"",
                                       "---", "", "# Meeting Transcript",     ""};
    for (size_t i = 0; i < std::size(header); ++i) {
        if (i == 1) {
            EXPECT_TRUE(lines[i].starts_with("date: ") && lines[i].size() == 16) << lines[i];
        } else {
            EXPECT_EQ(lines[i], header[i]);
        }
    }
    // "[HH:mm:ss] (<label>) <text>": everything after the time is fixed.
    const std::string systemLine = "] (" + displayName(AudioSource::system) + ") " + kRecognised;
    const std::string micLine = "] (" + displayName(AudioSource::mic) + ") " + kRecognised;
    for (size_t i = std::size(header); i + 1 < lines.size(); ++i) {
        const std::string_view afterTime = lines[i].size() > 9 ? lines[i].substr(9) : std::string_view();
        EXPECT_TRUE(lines[i].starts_with("[") && (afterTime == systemLine || afterTime == micLine))
            << lines[i];
    }
    EXPECT_EQ(lines.back(), "");
    expectRecordingFolder(transcriptPath);
}

} // namespace
} // namespace sorabeni
