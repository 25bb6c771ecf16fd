/*
 * Checks RecordingPlayer against real AAC files written into session folders: playing, seeking,
 * muting each track, damaged or missing files, and an output that fails or comes back. Most tests
 * open the player through the fixture, which swaps in a fake output and keeps a pointer to it, so
 * time moves by hand: the fake renders frames, then the player's tick reads the new position. The
 * two sound server tests use the default output instead and poll in real time up to a deadline. No
 * test runs an event loop, so ticks are called directly and the timer is checked just for being
 * active.
 */
#include "app/transcripts/RecordingPlayer.hpp"

#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/audio/AacFileWriter.hpp"
#include "platform/audio/AudioFileError.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/FakeAudioOutput.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

namespace fs = std::filesystem;
using platform::audio::FakeAudioOutput;
using testing::PinnedEnvironment;

// Decoded tracks are as long as what was recorded, rounded up to the container's millisecond.
constexpr double kLengthTolerance = 0.001;

// Writes a mono AAC file holding a sine of peak 0.3, the level the mute test's expected values are
// worked out from. The writer is finished before the return, so a player can be opened on the
// folder straight away.
void writeTrack(const fs::path& path, double seconds, double hz) {
    const auto samples = platform::testing::sineTone(hz, 0.3, kSpeechSampleRate,
                                                     static_cast<int64_t>(seconds * kSpeechSampleRate));
    auto writer = platform::audio::AacFileWriter::create(
        path, platform::audio::floatAudioFormat(kSpeechSampleRate, 1), 32'000);
    writer.write(samples);
    writer.finish();
}

class RecordingPlayerTest : public ::testing::Test {
protected:
    fs::path folder(const std::string& name) {
        const auto path = environment.home() / "recordings" / name;
        fs::create_directories(path);
        return path;
    }

    // The player owns the output; `fake` merely points at it, so it dangles once that player is
    // destroyed, and a later open() points it at the new one. Keep the player alive for as long as
    // advance() or `fake` is used.
    std::unique_ptr<RecordingPlayer> open(const fs::path& dir) {
        return std::make_unique<RecordingPlayer>(dir, [this](int64_t rate) {
            auto output = std::make_unique<FakeAudioOutput>(rate);
            // Taken before the return hands ownership over to the player.
            fake = output.get();
            return output;
        });
    }

    // Moves the virtual clock on by `seconds` of output, then lets the timer's tick run.
    void advance(RecordingPlayer& player, double seconds) {
        // The output moves before the tick, which would otherwise publish the old position.
        // Rounding rather than truncating keeps a product that falls just under a whole number
        // from losing a frame.
        fake->advance(static_cast<int64_t>(std::llround(seconds * kSpeechSampleRate)));
        player.tick();
    }

    PinnedEnvironment environment;
    FakeAudioOutput* fake = nullptr;
};

TEST_F(RecordingPlayerTest, PlaysBothTracksToTheEndOfTheLongerOne) {
    const auto dir = folder("20250301_1405");
    writeTrack(dir / "mic.m4a", 1.0, 440);
    writeTrack(dir / "system.m4a", 2.0, 880);
    // The 125 s disagree on purpose with the 2 s of audio: the duration expected below is that of
    // the decoded tracks, not the one in the meta.
    const RecordingMeta meta{.sessionId = "20250301_1405",
                             .startedAt = PinnedEnvironment::at(14, 5, 0),
                             .duration = 125,
                             .channels = {"mic", "system"},
                             .sampleRate = kSpeechSampleRate,
                             .transcriptPath = std::nullopt};
    platform::system::writeFileAtomically(dir / "meta.json", encodeRecordingMeta(meta));

    auto player = open(dir);
    EXPECT_EQ(player->sessionId(), "20250301_1405");
    EXPECT_EQ(player->meta(), meta);
    EXPECT_NEAR(player->duration(), 2.0, kLengthTolerance);
    QSignalSpy playing(player.get(), &RecordingPlayer::isPlayingChanged);

    // The steps share one player and build on each other, so their order matters: each starts at
    // the position and in the state the one before it left. For example, seeking to 0.25 and
    // advancing 0.1 s gives 0.35, whatever was played before the seek.
    const struct {
        const char* name;
        std::function<void()> action;
        double advanceSeconds;
        bool isPlaying;
        double currentTime;
        bool timerRunning;
    } steps[] = {
        {"paused: the clock does not move it", [] {}, 0.5, false, 0.0, false},
        {"play", [&] { player->play(); }, 0.5, true, 0.5, true},
        {"a second play changes nothing", [&] { player->play(); }, 0.0, true, 0.5, true},
        {"seek while playing keeps playing", [&] { player->seek(0.25); }, 0.1, true, 0.35, true},
        // The microphone waits at its end; the time follows the system track, still playing.
        {"seek past the microphone end", [&] { player->seek(1.5); }, 0.1, true, 1.6, true},
        {"pause", [&] { player->pause(); }, 0.3, false, 1.6, false},
        {"seek while paused moves only the position", [&] { player->seek(-4); }, 0.0, false, 0.0, false},
        {"seek beyond the end goes to the end", [&] { player->seek(99); }, 0.0, false, player->duration(),
         false},
        {"play to the end",
         [&] {
             // The step before left the position at the end, so this one first goes back; 1.2 s
             // plus 1.0 s then runs past the 2.0 s end, and the tick has to stop playback there.
             player->seek(1.2);
             player->play();
         },
         1.0, false, player->duration(), false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        // With nothing to advance no tick runs either, so a seek must publish its new position by
        // itself.
        if (step.advanceSeconds > 0) advance(*player, step.advanceSeconds);
        EXPECT_EQ(player->isPlaying(), step.isPlaying);
        EXPECT_EQ(player->isTimerRunning(), step.timerRunning);
        EXPECT_NEAR(player->currentTime(), step.currentTime, 1e-3);
    }
    // Reaching the end has to stop the output as well, not just clear the playing flag.
    EXPECT_FALSE(fake->isStarted());
    // On at "play", off at "pause", on again in the last step and off at its end. Seeks and the
    // second play must not signal.
    EXPECT_EQ(playing.count(), 4);
}

TEST_F(RecordingPlayerTest, MutesEachTrackOnItsOwn) {
    const auto dir = folder("mute");
    writeTrack(dir / "mic.m4a", 1.0, 440);
    writeTrack(dir / "system.m4a", 1.0, 880);
    auto player = open(dir);
    player->play();
    // Level of just the samples rendered during this call: what was there before is skipped by its
    // count. `seconds` must be above zero, or the mean divides by zero.
    const auto rms = [&](double seconds) {
        const auto before = fake->rendered().size();
        advance(*player, seconds);
        const auto all = fake->rendered();
        double sum = 0;
        for (std::size_t i = before; i < all.size(); ++i) sum += static_cast<double>(all[i]) * all[i];
        return std::sqrt(sum / static_cast<double>(all.size() - before));
    };
    // The four measurements take 0.8 s of the 1.0 s tracks, so the silence after a track's end
    // never lowers a level. The mutes change while playing, without a restart.
    const double both = rms(0.2);
    player->setSystemMuted(true);
    const double micOnly = rms(0.2);
    player->setMicMuted(true);
    const double none = rms(0.2);
    player->setSystemMuted(false);
    const double systemOnly = rms(0.2);
    // A sine of peak 0.3 has an RMS of 0.3 / √2, about 0.212. Both together give √(0.045 + 0.045)
    // = 0.3. The tolerance leaves room for the lossy encoding.
    EXPECT_NEAR(micOnly, 0.3 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(systemOnly, 0.3 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(both, 0.3, 0.03); // two unrelated tones add in power
    EXPECT_EQ(none, 0.0);
}

TEST_F(RecordingPlayerTest, PlaysWhatItCanOpen) {
    const auto onlySystem = folder("only-system");
    writeTrack(onlySystem / "system.m4a", 0.5, 440);
    const auto damagedMic = folder("damaged-mic");
    platform::system::writeFileAtomically(damagedMic / "mic.m4a", "not audio");
    writeTrack(damagedMic / "system.m4a", 0.5, 440);
    platform::system::writeFileAtomically(damagedMic / "meta.json", "{ broken");

    // A missing microphone file and one that cannot be decoded must look the same from outside, as
    // must a missing meta and a broken one.
    for (const auto& dir : {onlySystem, damagedMic}) {
        SCOPED_TRACE(dir.filename().string());
        auto player = open(dir);
        EXPECT_FALSE(player->hasMicTrack());
        EXPECT_TRUE(player->hasSystemTrack());
        EXPECT_FALSE(player->meta().has_value());
        EXPECT_NEAR(player->duration(), 0.5, kLengthTolerance);
        player->setMicMuted(true); // no microphone track: no effect
        player->play();
        advance(*player, 0.25);
        EXPECT_NEAR(player->currentTime(), 0.25, 1e-3);
        // 0.25 s plus 0.5 s overshoots the 0.5 s track; the published time must still be exactly
        // the duration.
        advance(*player, 0.5);
        EXPECT_FALSE(player->isPlaying());
        EXPECT_DOUBLE_EQ(player->currentTime(), player->duration());
    }
}

// An output whose device is gone: starting it fails, as the sound server's does once it has quit.
class GoneAudioOutput : public platform::audio::AudioOutput {
public:
    [[nodiscard]] int64_t sampleRate() const override { return kSpeechSampleRate; }
    void start(Render) override { throw std::runtime_error("the sound server has gone"); }
    void stop() override {}
};

TEST_F(RecordingPlayerTest, PlayWithoutAnOutputStaysStopped) {
    const auto dir = folder("no-output");
    writeTrack(dir / "mic.m4a", 0.5, 440);
    // Construction succeeds here; the failure comes when play() starts the output.
    RecordingPlayer player(dir, [](int64_t) { return std::make_unique<GoneAudioOutput>(); });
    QSignalSpy playing(&player, &RecordingPlayer::isPlayingChanged);
    EXPECT_NO_THROW(player.play());
    EXPECT_FALSE(player.isPlaying());
    // No signal at all, rather than one for starting and one for stopping again.
    EXPECT_EQ(playing.count(), 0);
    player.tick();
    EXPECT_DOUBLE_EQ(player.currentTime(), 0.0);
}

TEST_F(RecordingPlayerTest, StopsWhenTheSoundServerGoesAwayAndPlaysOnceItIsBack) {
    using namespace std::chrono_literals;
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    const auto dir = folder("server-gone");
    // Long enough that playback should not reach its natural end while the test waits for the
    // server's loss to be noticed.
    writeTrack(dir / "mic.m4a", 30.0, 440);
    RecordingPlayer player(dir); // the sound server's output
    // Ticks in real time until `done` holds, or gives up after 60 s so that a failure cannot hang
    // the test. The last check covers a condition met just as the time ran out.
    const auto tickUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            player.tick();
            std::this_thread::sleep_for(20ms);
        }
        return done();
    };
    player.play();
    ASSERT_TRUE(player.isPlaying());
    ASSERT_TRUE(tickUntil([&] { return player.currentTime() > 0.1; })) << "nothing played";

    daemon.stopServer();
    // Nothing can play any more: the bar must not go on showing a recording that plays.
    EXPECT_TRUE(tickUntil([&] { return !player.isPlaying(); })) << "still playing without a server";
    EXPECT_FALSE(player.isTimerRunning());
    const double stoppedAt = player.currentTime();
    // Rules out that playback stopped because the recording had ended.
    EXPECT_LT(stoppedAt, player.duration());

    // A server that starts again (here at another address) plays the recording on from there.
    platform::audio::testing::PulseCaptureTestDaemon restarted;
    player.play();
    EXPECT_TRUE(player.isPlaying());
    EXPECT_TRUE(tickUntil([&] { return player.currentTime() > stoppedAt + 0.1; })) << "did not play again";
    // `restarted` is destroyed before `player`, so playback is paused while its server still runs.
    player.pause();
}

TEST_F(RecordingPlayerTest, OpensWithoutASoundServerAndPlaysOnceOneRuns) {
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    // Kept for later: the player is first pointed at a socket with no listener, then at this one,
    // the running daemon's.
    const std::string server = "unix:" + (daemon.folder() / "native").string();
    ::setenv("PULSE_SERVER", ("unix:" + (daemon.folder() / "nobody-listens").string()).c_str(), 1);
    const auto dir = folder("no-server-yet");
    writeTrack(dir / "mic.m4a", 5.0, 440);
    writeTrack(dir / "system.m4a", 4.0, 880);

    // The recording is there to show and seek in, whether or not anything can play it now.
    std::unique_ptr<RecordingPlayer> player;
    ASSERT_NO_THROW(player = std::make_unique<RecordingPlayer>(dir));
    EXPECT_TRUE(player->hasMicTrack() && player->hasSystemTrack());
    EXPECT_NEAR(player->duration(), 5.0, kLengthTolerance);
    player->seek(1.0);
    player->play();
    EXPECT_FALSE(player->isPlaying());
    // The failed play must not lose the position the seek set.
    EXPECT_DOUBLE_EQ(player->currentTime(), 1.0);

    ::setenv("PULSE_SERVER", server.c_str(), 1);
    // The same player object must connect now, without being opened again.
    player->play();
    ASSERT_TRUE(player->isPlaying());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // 1.2 is 0.2 s past the seek position, so reaching it shows that sound was really played from
    // there.
    while (player->currentTime() < 1.2 && std::chrono::steady_clock::now() < deadline) {
        player->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(player->currentTime(), 1.2) << "nothing played";
    player->pause();
}

TEST_F(RecordingPlayerTest, RefusesFoldersWithoutPlayableTracks) {
    const auto empty = folder("empty");
    // The content is a good track; the name alone keeps it from counting as one.
    writeTrack(empty / "mic.wav", 0.1, 440); // not a track of the folder
    try {
        (void)open(empty);
        ADD_FAILURE() << "opened";
    } catch (const RecordingPlayerError& error) {
        EXPECT_EQ(error.description(), "音声ファイルが見つかりません");
        EXPECT_STREQ(RecordingPlayerError::domain(), "RecordingPlayer");
        EXPECT_EQ(RecordingPlayerError::code(), 1);
    }
    const auto damaged = folder("damaged");
    platform::system::writeFileAtomically(damaged / "mic.m4a", "not audio");
    // An empty file still exists, so this folder fails with the decoding error and not with the
    // one for missing tracks.
    platform::system::writeFileAtomically(damaged / "system.m4a", "");
    EXPECT_THROW((void)open(damaged), platform::audio::AudioFileError);
}

} // namespace
} // namespace sorabeni
