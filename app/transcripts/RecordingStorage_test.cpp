#include "app/transcripts/RecordingStorage.hpp"

#include "app/transcripts/TranscriptDocument.hpp"
#include "app/transcripts/UntranscribedAudio.hpp"
#include "app/transcripts/testing/KilledSession.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFileError.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Json.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PinnedEnvironment;

std::vector<float> tone(int64_t frames) {
    return platform::testing::sineTone(440.0, 0.3, kSpeechSampleRate, frames);
}

// A start record that is a pipe holds recovery where it reads it, until the test writes and
// closes the other end. Should the test fail before that, a late reader still gets an end of file
// when this goes, so the recovery's future (made before this, destroyed after it) can be waited for.
struct PipeReleasedAtEnd {
    fs::path pipe;
    ~PipeReleasedAtEnd() { ::close(::open(pipe.c_str(), O_RDWR | O_NONBLOCK)); }
};

// The writing end of the pipe `record`, once recovery opened the reading one (a minute at most):
// -1 if it never did.
int openOnceRecoveryReads(const fs::path& record) {
    int writer = -1;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         writer < 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms))
        writer = ::open(record.c_str(), O_WRONLY | O_NONBLOCK);
    return writer;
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
        {"no microphone", 0, kSpeechSampleRate, {"system"}},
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
            // The microphone's track ends in silence as long as the system audio went on.
            const auto decoded = platform::audio::decodeAudioFile(root() / id / "mic.m4a");
            EXPECT_NEAR(static_cast<double>(decoded.samples.size()),
                        static_cast<double>(std::max(c.micFrames, c.systemFrames)), 1024.0);
        }

        const auto written = meta(id);
        EXPECT_EQ(written.sessionId, id);
        EXPECT_EQ(written.channels, c.channels);
        EXPECT_EQ(written.sampleRate, kSpeechSampleRate);
        EXPECT_EQ(written.transcriptPath, "/vault/06_Meetings/" + id + "_transcript.md");
        EXPECT_EQ(written.startedAt, std::chrono::floor<std::chrono::seconds>(started));
        EXPECT_GE(written.duration, 3.0);
    }
}

// The root mean square of `samples` in [from, to).
double rms(const std::vector<float>& samples, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from; i < to; ++i)
        sum +=
            static_cast<double>(samples[static_cast<std::size_t>(i)]) * samples[static_cast<std::size_t>(i)];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST_F(RecordingStorageTest, BothTracksKeepOneClockWhenASourceStartsLateAndAcrossResumes) {
    storage.startSession("aligned", std::chrono::system_clock::now(), "/vault/aligned_transcript.md");
    const auto block = tone(4'000);
    const auto append = [&](AudioSource source, int blocks) {
        for (int i = 0; i < blocks; ++i) storage.appendSamples(block, source);
    };
    // First run: the system audio runs alone for a second before the microphone's first block,
    // which was recorded during the last 4,000 of those frames; the microphone stops first.
    append(AudioSource::system, 4);
    append(AudioSource::mic, 2);
    append(AudioSource::system, 2);
    // A resume whose microphone comes first: both continue from frame 24,000.
    storage.beginCaptureRun();
    append(AudioSource::mic, 2);
    append(AudioSource::system, 1);
    ASSERT_FALSE(finish().error.has_value());

    // Where each track holds sound (true) or silence, in frames; edges are left to the encoder.
    const struct {
        const char* track;
        std::vector<std::tuple<int64_t, int64_t, bool>> spans;
    } tracks[] = {
        {"mic.m4a",
         {{0, 12'000, false}, {12'000, 20'000, true}, {20'000, 24'000, false}, {24'000, 32'000, true}}},
        {"system.m4a", {{0, 24'000, true}, {24'000, 28'000, false}, {28'000, 32'000, true}}},
    };
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.track);
        const auto decoded = platform::audio::decodeAudioFile(root() / "aligned" / t.track);
        ASSERT_NEAR(static_cast<double>(decoded.samples.size()), 32'000.0, 1024.0);
        for (const auto& [from, to, sound] : t.spans) {
            const double level = rms(decoded.samples, from + 1'024,
                                     std::min<int64_t>(to - 1'024, std::ssize(decoded.samples)));
            if (sound) {
                EXPECT_GT(level, 0.1) << from << " to " << to;
            } else {
                EXPECT_LT(level, 0.01) << from << " to " << to;
            }
        }
    }
}

// The microphone unplugged mid-meeting while the desktop's audio went on: once it is back, what it
// records goes where it was said, not right after what it said before it went.
TEST_F(RecordingStorageTest, ASourceBackAfterItsDeviceWasGoneKeepsItsTime) {
    const int64_t second = kSpeechSampleRate;
    const struct {
        const char* name;
        bool heardBefore;   // the microphone had a block in the run before it went
        int64_t toneSecond; // where its tone after the return lies in its track
    } cases[] = {
        {"heard before it went", true, 3},
        // Missing from the run's start: placed as a first block is, beside the other source.
        {"never heard in the run", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.heardBefore ? "before" : "never";
        storage.startSession(id, std::chrono::system_clock::now(), std::nullopt);
        storage.appendSamples(tone(second), AudioSource::system);
        if (c.heardBefore)
            storage.appendSamples(std::vector<float>(static_cast<std::size_t>(second), 0.0F),
                                  AudioSource::mic);
        storage.appendSamples(tone(2 * second), AudioSource::system);
        storage.resumeSource(AudioSource::mic, c.heardBefore ? 2 * second : 3 * second);
        storage.appendSamples(tone(second), AudioSource::mic);
        storage.appendSamples(tone(second), AudioSource::system);
        const auto result = finish();
        ASSERT_FALSE(result.error) << result.error->what();

        const auto mic = platform::audio::decodeAudioFile(root() / id / "mic.m4a").samples;
        ASSERT_NEAR(static_cast<double>(mic.size()), static_cast<double>(4 * second), 1024.0);
        const auto rms = [&](int64_t from) {
            double energy = 0;
            for (int64_t i = from * second + 1024; i < (from + 1) * second - 1024; ++i)
                energy += mic[static_cast<std::size_t>(i)] * mic[static_cast<std::size_t>(i)];
            return std::sqrt(energy / static_cast<double>(second - 2048));
        };
        for (int64_t at = 0; at < 4; ++at) {
            SCOPED_TRACE(at);
            EXPECT_NEAR(rms(at), at == c.toneSecond ? 0.3 / std::numbers::sqrt2 : 0.0, 0.03);
        }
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

TEST_F(RecordingStorageTest, AMetaTheDiskRefusesIsReportedAndTheStartKept) {
    const struct {
        const char* id;
        bool micConversionFails;
        const char* messageStart;
    } cases[] = {
        {"converted", false, "meta.json: "},
        {"mic_failed_too", true, "mic: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto folder = root() / c.id;
        const auto started = PinnedEnvironment::at(9, 0, 0);
        storage.startSession(c.id, started, "/vault/" + std::string(c.id) + "_transcript.md");
        fs::create_directories(folder / "meta.json" / "blocker");
        if (c.micConversionFails) fs::create_directories(folder / "mic.m4a" / "blocker");
        storage.appendSamples(tone(1000), AudioSource::mic);
        storage.appendSamples(tone(1000), AudioSource::system);

        const auto result = finish();
        EXPECT_EQ(result.sessionDir, folder);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->kind(), RecordingStorage::StorageError::Kind::metaWriteFailed);
        EXPECT_TRUE(result.error->message().starts_with(c.messageStart)) << result.error->message();
        EXPECT_NE(result.error->message().find("meta.json: "), std::string::npos) << result.error->message();
        EXPECT_TRUE(fs::exists(folder / "system.m4a"));
        // What only the start knew stays for the next start to finish the folder with.
        const auto kept = decodeRecordingMeta(platform::system::readFile(folder / "session.json"));
        EXPECT_EQ(kept.startedAt, started);
        EXPECT_EQ(kept.transcriptPath, "/vault/" + std::string(c.id) + "_transcript.md");
    }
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

// The conversions after a long meeting take a while: the next session starts and records
// meanwhile instead of waiting for them.
TEST_F(RecordingStorageTest, TheNextSessionStartsWhileTheLastOneIsStillConverting) {
    storage.startSession("first", std::chrono::system_clock::now(), std::nullopt);
    storage.appendSamples(tone(1000), AudioSource::system);
    // A pipe in place of the float file: the finish's conversion opens it and waits there until
    // the test opens the other end.
    const auto floatFile = root() / "first" / "system.caf";
    ASSERT_EQ(::mkfifo((root() / "first" / "pipe").c_str(), 0600), 0);
    fs::rename(root() / "first" / "pipe", floatFile);
    std::promise<RecordingStorage::FinishResult> finished;
    auto result = finished.get_future();
    storage.finishSession([&finished](const RecordingStorage::FinishResult& r) { finished.set_value(r); });

    auto next = std::async(std::launch::async, [this] {
        storage.startSession("second", std::chrono::system_clock::now(), std::nullopt);
    });
    const bool startedMeanwhile = next.wait_for(60s) == std::future_status::ready;
    // An empty pipe: the conversion goes on and fails.
    ::close(::open(floatFile.c_str(), O_WRONLY));
    EXPECT_TRUE(startedMeanwhile);
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    const auto first = result.get();
    ASSERT_TRUE(first.error.has_value());
    EXPECT_EQ(first.error->kind(), RecordingStorage::StorageError::Kind::conversionFailed);
    next.get();

    storage.appendSamples(tone(1000), AudioSource::mic);
    EXPECT_FALSE(finish().error.has_value());
    EXPECT_EQ(meta("second").channels, std::vector<std::string>{"mic"});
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

// A float file as a killed writer leaves it: audio on disk, a header that may not count it.
void writeUnclosedCaf(const fs::path& path, int64_t frames, bool staleHeader) {
    {
        auto file = platform::audio::AudioFile::createFloatCaf(
            path, platform::audio::floatAudioFormat(kSpeechSampleRate, 1));
        file.write(tone(frames));
        file.close();
    }
    if (!staleHeader) return;
    std::string bytes = platform::system::readFile(path);
    bytes.replace(bytes.find("data") + 4, 8, std::string_view("\0\0\0\0\0\0\0\x04", 8));
    platform::system::writeFileAtomically(path, bytes);
}

TEST_F(RecordingStorageTest, RecoveryFinishesTheFoldersACrashLeftOpen) {
    const auto started = PinnedEnvironment::at(9, 0, 0);
    {
        SCOPED_TRACE("a folder of this version, with its start recorded");
        storage.startSession("crashed", started, "/vault/crashed_transcript.md");
        EXPECT_TRUE(fs::exists(root() / "crashed" / "session.json"));
    }
    // The running session is not touched; a new start is a new storage.
    RecordingStorage restarted(root());
    writeUnclosedCaf(root() / "crashed" / "mic.caf", 24'000, true);
    writeUnclosedCaf(root() / "crashed" / "system.caf", 40'000, false);
    fs::create_directories(root() / "older");
    writeUnclosedCaf(root() / "older" / "system.caf", kSpeechSampleRate, true);
    fs::create_directories(root() / "damaged");
    platform::system::writeFileAtomically(root() / "damaged" / "mic.caf", "not audio");
    fs::create_directories(root() / "finished");
    platform::system::writeFileAtomically(root() / "finished" / "meta.json", "{}");
    platform::system::writeFileAtomically(root() / "finished" / "mic.caf", "kept");
    fs::create_directories(root() / "unrelated");

    auto results = restarted.recoverUnfinishedSessions();
    std::sort(results.begin(), results.end(),
              [](const auto& a, const auto& b) { return a.sessionDir < b.sessionDir; });
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].sessionDir, root() / "crashed");
    EXPECT_FALSE(results[0].error);
    const auto crashed = meta("crashed");
    EXPECT_EQ(crashed.sessionId, "crashed");
    EXPECT_EQ(crashed.startedAt, started);
    EXPECT_EQ(crashed.transcriptPath, "/vault/crashed_transcript.md");
    EXPECT_EQ(crashed.channels, (std::vector<std::string>{"mic", "system"}));
    EXPECT_GE(crashed.duration, 2.5);
    EXPECT_NEAR(
        static_cast<double>(platform::audio::decodeAudioFile(root() / "crashed" / "mic.m4a").samples.size()),
        24'000.0, 1024.0);
    for (const char* gone : {"mic.caf", "system.caf", "session.json"})
        EXPECT_FALSE(fs::exists(root() / "crashed" / gone)) << gone;

    EXPECT_EQ(results[1].sessionDir, root() / "damaged");
    ASSERT_TRUE(results[1].error);
    EXPECT_EQ(results[1].error->kind(), RecordingStorage::StorageError::Kind::conversionFailed);
    EXPECT_TRUE(fs::exists(root() / "damaged" / "mic.caf")) << "kept for a later look";

    EXPECT_EQ(results[2].sessionDir, root() / "older");
    const auto older = meta("older");
    EXPECT_EQ(older.sessionId, "older");
    EXPECT_EQ(older.transcriptPath, std::nullopt);
    EXPECT_EQ(older.channels, std::vector<std::string>{"system"});
    EXPECT_GE(older.duration, 1.0);

    EXPECT_EQ(platform::system::readFile(root() / "finished" / "mic.caf"), "kept");
    EXPECT_FALSE(fs::exists(root() / "unrelated" / "meta.json"));
    EXPECT_TRUE(restarted.recoverUnfinishedSessions().empty()) << "finished once, as a failed finish is";
}

TEST_F(RecordingStorageTest, ASessionStartedDuringRecoveryRecordsWithoutWaitingForIt) {
    // A crashed folder whose start record is a pipe: recovery reads it and waits there until the
    // test closes the other end.
    fs::create_directories(root() / "crashed");
    writeUnclosedCaf(root() / "crashed" / "mic.caf", kSpeechSampleRate, true);
    const auto record = root() / "crashed" / "session.json";
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    auto recovery = std::async(std::launch::async, [this] { return storage.recoverUnfinishedSessions(); });
    const PipeReleasedAtEnd release{record};
    const int writer = openOnceRecoveryReads(record);
    ASSERT_GE(writer, 0) << "recovery never read the start record";

    auto next = std::async(std::launch::async, [this] {
        storage.startSession("next", std::chrono::system_clock::now(), std::nullopt);
        storage.appendSamples(tone(1000), AudioSource::mic);
    });
    const bool startedMeanwhile = next.wait_for(60s) == std::future_status::ready;
    ::close(writer); // an empty record: recovery goes on as for an older folder
    EXPECT_TRUE(startedMeanwhile);
    ASSERT_EQ(recovery.wait_for(60s), std::future_status::ready);
    const auto results = recovery.get();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].sessionDir, root() / "crashed");
    EXPECT_FALSE(results[0].error);
    EXPECT_EQ(meta("crashed").channels, std::vector<std::string>{"mic"});
    next.get();
    EXPECT_FALSE(finish().error.has_value());
    EXPECT_EQ(meta("next").channels, std::vector<std::string>{"mic"});
}

// A quit while the start-up recovery finishes what a crash left ends it at once: the folder stays
// as the crash left it, and the next start finishes it, timed by the crash's last write.
TEST_F(RecordingStorageTest, AQuitDuringRecoveryLeavesTheFolderToTheNextStart) {
    const auto started = PinnedEnvironment::at(9, 0, 0);
    const auto folder = root() / "crashed";
    fs::create_directories(folder);
    for (const char* track : {"mic.caf", "system.caf"}) {
        writeUnclosedCaf(folder / track, 24'000, true);
        fs::last_write_time(folder / track, fs::file_time_type::clock::from_sys(started + 30s));
    }
    const std::string start = encodeRecordingMeta({.sessionId = "crashed",
                                                   .startedAt = started,
                                                   .duration = 0,
                                                   .channels = {},
                                                   .sampleRate = kSpeechSampleRate,
                                                   .transcriptPath = "/vault/crashed_transcript.md"});
    // The start record is a pipe: recovery reads it before it converts, and waits there until the
    // test has quit.
    const auto record = folder / "session.json";
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    auto recovery = std::async(std::launch::async, [this] { return storage.recoverUnfinishedSessions(); });
    const PipeReleasedAtEnd release{record};
    const int writer = openOnceRecoveryReads(record);
    ASSERT_GE(writer, 0) << "recovery never read the start record";

    storage.leaveFinishesToRecovery();
    EXPECT_EQ(::write(writer, start.data(), start.size()), std::ssize(start));
    ::close(writer);
    ASSERT_EQ(recovery.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(recovery.get().empty());
    for (const char* left : {"mic.caf", "system.caf"}) EXPECT_TRUE(fs::exists(folder / left)) << left;
    for (const char* none : {"mic.m4a", "system.m4a", "meta.json"})
        EXPECT_FALSE(fs::exists(folder / none)) << none;

    fs::remove(record);
    platform::system::writeFileAtomically(record, start);
    RecordingStorage next(root());
    const auto results = next.recoverUnfinishedSessions();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_FALSE(results[0].error);
    const auto crashed = meta("crashed");
    EXPECT_EQ(crashed.channels, (std::vector<std::string>{"mic", "system"}));
    EXPECT_EQ(crashed.startedAt, started);
    EXPECT_NEAR(crashed.duration, 30.0, 1.0) << "up to the crash's last write, not the first recovery";
}

// A crash ends the recording when the float files were last written, not when the next start
// finds them; making them readable writes to them again.
TEST_F(RecordingStorageTest, RecoveryTimesASessionByItsLastWriteBeforeTheCrash) {
    const auto started = PinnedEnvironment::at(9, 0, 0);
    const auto lastWrite = [](const fs::path& file, std::chrono::system_clock::time_point at) {
        fs::last_write_time(file, fs::file_time_type::clock::from_sys(at));
    };
    fs::create_directories(root() / "crashed");
    platform::system::writeFileAtomically(root() / "crashed" / "session.json",
                                          encodeRecordingMeta({.sessionId = "crashed",
                                                               .startedAt = started,
                                                               .duration = 0,
                                                               .channels = {},
                                                               .sampleRate = kSpeechSampleRate,
                                                               .transcriptPath = std::nullopt}));
    writeUnclosedCaf(root() / "crashed" / "mic.caf", 24'000, true);
    lastWrite(root() / "crashed" / "mic.caf", started + 30s);
    writeUnclosedCaf(root() / "crashed" / "system.caf", 24'000, false);
    lastWrite(root() / "crashed" / "system.caf", started + 20s);
    fs::create_directories(root() / "older");
    writeUnclosedCaf(root() / "older" / "system.caf", kSpeechSampleRate, true);
    lastWrite(root() / "older" / "system.caf", started + 60s);

    const auto results = storage.recoverUnfinishedSessions();
    ASSERT_EQ(results.size(), 2U);
    const auto crashed = meta("crashed");
    EXPECT_EQ(crashed.startedAt, started);
    EXPECT_NEAR(crashed.duration, 30.0, 1.0);
    const auto older = meta("older");
    EXPECT_NEAR(std::chrono::duration<double>(older.startedAt - started).count(), 59.0, 1.0)
        << "one second of audio before its last write";
    EXPECT_NEAR(older.duration, 1.0, 0.1);
}

// A session cut short after pauses is finished with them, and with the end its finish would have
// given it: its last write, never before its tracks end on its clock (paused time included) nor
// before a pause ends; a pause under way ends there too, unless the tracks hold audio after its
// start: it then ended where that audio began. The pauses are those of the start record and of
// the coverage record (a start record of an earlier version notes none; one whose rewrite the
// disk refused misses some), put in order and merged.
TEST_F(RecordingStorageTest, RecoveryKeepsThePausesOfASessionCutShort) {
    const auto started = PinnedEnvironment::at(9, 0, 0);
    constexpr int64_t kTrackFrames = 2 * kSpeechSampleRate;
    using Pauses = std::vector<RecordingPause>;
    const struct {
        const char* name;
        Pauses noted; // by the start record
        std::optional<double> pausedSince;
        std::optional<Pauses> covered; // by the coverage record, when there is one
        std::chrono::seconds lastWrite;
        Pauses pauses;
        double duration;
    } cases[] = {
        {"paused and resumed", {{1, 4}}, std::nullopt, Pauses{{1, 3}}, 9s, {{1, 4}}, 9},
        {"last written before its tracks end on its clock",
         {{1, 4}},
         std::nullopt,
         std::nullopt,
         3s,
         {{1, 4}},
         5},
        {"cut while paused", {{1, 4}}, 6.0, std::nullopt, 8s, {{1, 4}, {6, 8}}, 8},
        {"cut while paused, last written before the pause began",
         {},
         2.5,
         std::nullopt,
         1s,
         {{2.5, 2.5}},
         2.5},
        {"an earlier version's start record", {}, std::nullopt, Pauses{{1, 4}}, 9s, {{1, 4}}, 9},
        // Paused at 0.5 s, resumed at 7.5 s, killed at 9 s: the tracks hold 1.5 s after the pause.
        {"a resume the record never got", {}, 0.5, std::nullopt, 9s, {{0.5, 7.5}}, 9},
        {"a resume whose rewrite the disk refused, after a pause it noted",
         {{0.5, 3}},
         4.0,
         std::nullopt,
         9s,
         {{0.5, 3}, {4, 8.5}},
         9},
        {"a resume whose rewrite the disk refused, which the coverage record holds",
         {{0.5, 3}},
         4.0,
         Pauses{{0.5, 3}, {4, 8}},
         9s,
         {{0.5, 3}, {4, 8}},
         9},
        {"a pause whose rewrites the disk refused, which the coverage record holds",
         {{0.5, 3}},
         std::nullopt,
         Pauses{{0.5, 3}, {4, 8}},
         9s,
         {{0.5, 3}, {4, 8}},
         9},
        {"the tracks outlast a pause under way, last written before they end on its clock",
         {},
         0.5,
         std::nullopt,
         1s,
         {{0.5, 0.5}},
         2},
        {"pauses out of order", {{4, 6}, {0.5, 2}}, std::nullopt, std::nullopt, 9s, {{0.5, 2}, {4, 6}}, 9},
        {"overlapping pauses", {{0.5, 3}, {2, 4}, {4, 5}}, std::nullopt, std::nullopt, 9s, {{0.5, 5}}, 9},
        {"pauses that end before they begin",
         {{3, 1}, {0.5, 1}},
         std::nullopt,
         std::nullopt,
         9s,
         {{0.5, 1}},
         9},
        // A stop while paused ends the pause and keeps it; a finish left to the next start (a quit
        // at once) is recovered with it, also when the float files were last written before it.
        {"a pause a stop ended, left to the next start",
         {{2, 8}},
         std::nullopt,
         std::nullopt,
         2s,
         {{2, 8}},
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root() / "cut";
        fs::create_directories(folder);
        platform::system::writeFileAtomically(folder / "session.json",
                                              encodeRecordingStart({.meta = {.sessionId = "cut",
                                                                             .startedAt = started,
                                                                             .duration = 0,
                                                                             .channels = {},
                                                                             .sampleRate = kSpeechSampleRate,
                                                                             .transcriptPath = std::nullopt,
                                                                             .pauses = c.noted},
                                                                    .pausedSince = c.pausedSince}));
        if (c.covered)
            platform::system::writeFileAtomically(folder / kTranscribedAudioFile,
                                                  encodeTranscribedAudio({.pauses = *c.covered}));
        for (const char* track : {"mic.caf", "system.caf"}) {
            writeUnclosedCaf(folder / track, kTrackFrames, true);
            fs::last_write_time(folder / track, fs::file_time_type::clock::from_sys(started + c.lastWrite));
        }

        const auto results = storage.recoverUnfinishedSessions();
        ASSERT_EQ(results.size(), 1U);
        EXPECT_FALSE(results[0].error);
        const auto recovered = meta("cut");
        EXPECT_EQ(recovered.startedAt, started);
        EXPECT_EQ(recovered.pauses, c.pauses);
        EXPECT_NEAR(recovered.duration, c.duration, 0.01);
        EXPECT_LE(sessionSecondsOfTrack(recovered.pauses, 2.0), recovered.duration + 1e-9)
            << "the tracks end within the session";
        fs::remove_all(folder);
    }
}

// A folder as a finish leaves it when it stops between its conversions and "meta.json": the
// tracks converted at `convertedAt`, the float files gone, the start's record still there
// (unless `start` is absent).
void writeConvertedFolder(const fs::path& folder, const std::vector<std::string>& tracks,
                          std::optional<RecordingMeta> start,
                          std::chrono::system_clock::time_point convertedAt) {
    fs::create_directories(folder);
    for (const auto& track : tracks) {
        const auto caf = folder / (track + ".caf");
        writeUnclosedCaf(caf, kSpeechSampleRate, false);
        RecordingStorage::convertToAAC(caf, folder / (track + ".m4a"));
        fs::remove(caf);
        fs::last_write_time(folder / (track + ".m4a"), fs::file_time_type::clock::from_sys(convertedAt));
    }
    if (start) platform::system::writeFileAtomically(folder / "session.json", encodeRecordingMeta(*start));
}

TEST_F(RecordingStorageTest, RecoveryFinishesTheFoldersAFinishLeftWithoutMeta) {
    const auto started = PinnedEnvironment::at(9, 0, 0);
    const auto start = [&](const std::string& id) {
        return RecordingMeta{.sessionId = id,
                             .startedAt = started,
                             .duration = 0,
                             .channels = {},
                             .sampleRate = kSpeechSampleRate,
                             .transcriptPath = "/vault/" + id + "_transcript.md"};
    };
    writeConvertedFolder(root() / "converted", {"mic", "system"}, start("converted"), started + 90s);
    writeConvertedFolder(root() / "refused", {"system"}, start("refused"), started + 60s);
    fs::create_directories(root() / "refused" / "meta.json" / "blocker");
    writeConvertedFolder(root() / "no_start", {"system"}, std::nullopt, started + 60s);

    auto results = storage.recoverUnfinishedSessions();
    std::sort(results.begin(), results.end(),
              [](const auto& a, const auto& b) { return a.sessionDir < b.sessionDir; });
    ASSERT_EQ(results.size(), 2U);

    EXPECT_EQ(results[0].sessionDir, root() / "converted");
    EXPECT_FALSE(results[0].error);
    const auto converted = meta("converted");
    EXPECT_EQ(converted.sessionId, "converted");
    EXPECT_EQ(converted.startedAt, started);
    EXPECT_EQ(converted.transcriptPath, "/vault/converted_transcript.md");
    EXPECT_EQ(converted.channels, (std::vector<std::string>{"mic", "system"}));
    EXPECT_NEAR(converted.duration, 90.0, 1.0) << "up to the conversions, as a finish counts it";
    EXPECT_FALSE(fs::exists(root() / "converted" / "session.json"));

    EXPECT_EQ(results[1].sessionDir, root() / "refused");
    ASSERT_TRUE(results[1].error);
    EXPECT_EQ(results[1].error->kind(), RecordingStorage::StorageError::Kind::metaWriteFailed);
    EXPECT_TRUE(results[1].error->message().starts_with("meta.json: ")) << results[1].error->message();
    EXPECT_TRUE(fs::exists(root() / "refused" / "session.json")) << "kept for the next try";

    EXPECT_FALSE(fs::exists(root() / "no_start" / "meta.json")) << "no start to finish it with";

    fs::remove_all(root() / "refused" / "meta.json");
    results = storage.recoverUnfinishedSessions();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].sessionDir, root() / "refused");
    EXPECT_FALSE(results[0].error);
    EXPECT_EQ(meta("refused").startedAt, started);
    EXPECT_FALSE(fs::exists(root() / "refused" / "session.json"));
}

// Two starts in one minute share a folder: the first session's meta is already there while the
// second records, and must not pass the folder for finished when the second is cut by a crash.
TEST_F(RecordingStorageTest, RecoveryTellsTheMetaOfAnEarlierSessionOfTheSameName) {
    const auto first = PinnedEnvironment::at(9, 0, 5);
    const auto second = PinnedEnvironment::at(9, 0, 40);
    storage.startSession("same", first, "/vault/same_transcript.md");
    storage.appendSamples(tone(kSpeechSampleRate), AudioSource::mic);
    EXPECT_FALSE(finish().error.has_value());
    const std::string firstMeta = platform::system::readFile(root() / "same" / "meta.json");

    {
        SCOPED_TRACE("the second session is cut by a crash");
        storage.startSession("same", second, "/vault/same_transcript.md");
        RecordingStorage restarted(root());
        writeUnclosedCaf(root() / "same" / "mic.caf", 3 * kSpeechSampleRate, true);
        writeUnclosedCaf(root() / "same" / "system.caf", 2 * kSpeechSampleRate, false);
        const auto results = restarted.recoverUnfinishedSessions();
        ASSERT_EQ(results.size(), 1U);
        EXPECT_EQ(results[0].sessionDir, root() / "same");
        EXPECT_FALSE(results[0].error);
        const auto recovered = meta("same");
        EXPECT_EQ(recovered.startedAt, second);
        EXPECT_EQ(recovered.channels, (std::vector<std::string>{"mic", "system"}));
        EXPECT_NEAR(
            static_cast<double>(platform::audio::decodeAudioFile(root() / "same" / "mic.m4a").samples.size()),
            3.0 * kSpeechSampleRate, 1024.0)
            << "the second session's audio, not the first one's";
        for (const char* gone : {"mic.caf", "system.caf", "session.json"})
            EXPECT_FALSE(fs::exists(root() / "same" / gone)) << gone;
    }
    {
        SCOPED_TRACE("a finish stopped between its meta and the removal of its start");
        const fs::path folder = root() / "stopped";
        fs::create_directories(folder);
        platform::system::writeFileAtomically(folder / "meta.json", firstMeta);
        auto start = decodeRecordingMeta(firstMeta);
        start.duration = 0;
        start.channels = {};
        platform::system::writeFileAtomically(folder / "session.json", encodeRecordingMeta(start));
        RecordingStorage restarted(root());
        EXPECT_TRUE(restarted.recoverUnfinishedSessions().empty());
        EXPECT_EQ(platform::system::readFile(folder / "meta.json"), firstMeta)
            << "the meta is the finish's own";
        EXPECT_FALSE(fs::exists(folder / "session.json"));
    }
}

// Float files an earlier session of the same name left without a finish (a kill, a conversion
// that failed) hold audio of no finished recording: the next start of that name converts them
// before it records, or keeps them aside where they cannot be converted; it never deletes them.
TEST_F(RecordingStorageTest, ASecondStartKeepsTheAudioAnEarlierSessionLeftUnconverted) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "convertible");
        const std::string id = damaged ? "damaged" : "convertible";
        {
            RecordingStorage killed(root());
            killed.startSession(id, std::chrono::system_clock::now(), std::nullopt);
            killed.appendSamples(tone(kSpeechSampleRate), AudioSource::mic);
        } // no finish: the float files and the start's record stay, as after a kill
        if (damaged) platform::system::writeFileAtomically(root() / id / "mic.caf", "not a float file");

        storage.startSession(id, std::chrono::system_clock::now(), std::nullopt);
        storage.appendSamples(tone(1000), AudioSource::system);
        finish();
        if (damaged) {
            EXPECT_EQ(platform::system::readFile(root() / id / "mic.1.caf"), "not a float file");
        } else {
            const auto decoded = platform::audio::decodeAudioFile(root() / id / "mic.m4a");
            EXPECT_NEAR(static_cast<double>(decoded.samples.size()), static_cast<double>(kSpeechSampleRate),
                        1024.0);
        }
        EXPECT_TRUE(fs::exists(root() / id / "system.m4a"));
    }
}

// Blocks the disk refuses (a full disk) are kept and written once it takes writes again, in their
// place; what it still refuses at the finish is reported as lost, never as saved.
TEST_F(RecordingStorageTest, RefusedBlocksAreKeptUntilTheDiskTakesThemAndTheRestIsReported) {
    const int64_t second = kSpeechSampleRate;
    const struct {
        const char* name;
        bool spaceComesBack;
        int64_t expectedFrames;
        int64_t lostFrames;
        const char* message;
    } cases[] = {
        {"space comes back", true, 3 * second, 0, nullptr},
        {"disk stays full", false, second, 3 * second / 2, "system: 1.5 s not saved"},
    };
    std::mutex reportsMutex;
    std::vector<bool> reports; // what the write failure handler was told, in order
    storage.setWriteFailureHandler([&](bool failing) {
        std::scoped_lock lock(reportsMutex);
        reports.push_back(failing);
    });
    const auto takeReports = [&] {
        std::scoped_lock lock(reportsMutex);
        return std::exchange(reports, {});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.spaceComesBack ? "back" : "full";
        storage.startSession(id, std::chrono::system_clock::now(), std::nullopt);
        const fs::path caf = root() / id / "system.caf";
        storage.appendSamples(std::vector<float>(static_cast<std::size_t>(second), 0.0F),
                              AudioSource::system);
        // The recovery runs behind the queued writes, leaving the running session alone.
        EXPECT_TRUE(storage.recoverUnfinishedSessions().empty());

        // No file may grow past its size now: the next block is refused as a full disk would refuse it.
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before;
        limited.rlim_cur = static_cast<rlim_t>(fs::file_size(caf));
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        storage.appendSamples(tone(second), AudioSource::system);
        storage.appendSamples(tone(second / 2), AudioSource::system);
        EXPECT_TRUE(storage.recoverUnfinishedSessions().empty());
        EXPECT_EQ(takeReports(), std::vector<bool>{true}) << "one report while the disk refuses";
        std::optional<RecordingStorage::FinishResult> result;
        if (c.spaceComesBack) {
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
            storage.appendSamples(tone(second / 2), AudioSource::system);
            EXPECT_TRUE(storage.recoverUnfinishedSessions().empty());
            EXPECT_EQ(takeReports(), std::vector<bool>{false}) << "the failure outlived the held audio";
            result = finish();
        } else {
            // The converted track and the meta are smaller than the float file: they still fit.
            result = finish();
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        }
        std::signal(SIGXFSZ, previousHandler);
        // The finish ends the writing, and with it the failure.
        EXPECT_EQ(takeReports(), c.spaceComesBack ? std::vector<bool>{} : std::vector<bool>{false});

        EXPECT_EQ(result->lostSystemFrames, c.lostFrames);
        EXPECT_EQ(result->lostMicFrames, 0);
        if (c.message) {
            ASSERT_TRUE(result->error);
            EXPECT_EQ(result->error->kind(), RecordingStorage::StorageError::Kind::writeFailed);
            EXPECT_EQ(result->error->message(), c.message);
        } else {
            EXPECT_FALSE(result->error) << result->error->what();
        }
        const auto decoded = platform::audio::decodeAudioFile(root() / id / "system.m4a");
        ASSERT_NEAR(static_cast<double>(decoded.samples.size()), static_cast<double>(c.expectedFrames),
                    1024.0);
        const auto rms = [&](int64_t from, int64_t to) {
            double energy = 0;
            for (int64_t i = from; i < to; ++i)
                energy += decoded.samples[static_cast<std::size_t>(i)] *
                          decoded.samples[static_cast<std::size_t>(i)];
            return std::sqrt(energy / static_cast<double>(to - from));
        };
        for (int64_t at = second; at < c.expectedFrames; at += second)
            EXPECT_NEAR(rms(at + 1024, at + second - 1024), 0.3 / std::numbers::sqrt2, 0.03)
                << "the second at " << at / second << " s is the tone, in its place";
    }
}

// A program that must end at once does not wait for the conversion of a long meeting: the finish
// leaves the folder as a kill would, with the pauses kept, and the next start finishes it with
// them. Those noted while the session recorded, a pause under way among them, give way to the
// finish's (its caller ends a pause under way at the stop and gives it among them).
TEST_F(RecordingStorageTest, AFinishLeftToTheNextStartKeepsThePauses) {
    const std::vector<RecordingPause> pauses{{.start = 1, .end = 4}};
    const std::string id = "left";
    {
        RecordingStorage ending(root());
        ending.startSession(id, std::chrono::system_clock::now() - 10s, "/vault/left_transcript.md");
        const auto audio = tone(2 * kSpeechSampleRate);
        ending.appendSamples(audio, AudioSource::mic);
        ending.appendSamples(audio, AudioSource::system);
        ending.notePauses(pauses, 6.0);
        ending.waitForQueuedWork();
        const auto noted = decodeRecordingStart(platform::system::readFile(root() / id / "session.json"));
        EXPECT_EQ(noted.meta.pauses, pauses);
        EXPECT_EQ(noted.pausedSince, 6.0);
        ending.leaveFinishesToRecovery();
        std::promise<RecordingStorage::FinishResult> done;
        auto result = done.get_future();
        ending.finishSession([&done](const RecordingStorage::FinishResult& r) { done.set_value(r); }, pauses);
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
        const auto left = result.get();
        ASSERT_TRUE(left.error);
        EXPECT_EQ(left.error->kind(), RecordingStorage::StorageError::Kind::leftForRecovery);
    }
    EXPECT_FALSE(fs::exists(root() / id / "meta.json"));
    EXPECT_TRUE(fs::exists(root() / id / "system.caf"));
    const auto kept = decodeRecordingStart(platform::system::readFile(root() / id / "session.json"));
    EXPECT_EQ(kept.meta.pauses, pauses);
    EXPECT_EQ(kept.pausedSince, std::nullopt);

    const auto recovered = storage.recoverUnfinishedSessions();
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_FALSE(recovered[0].error);
    EXPECT_EQ(meta(id).pauses, pauses);
    EXPECT_EQ(meta(id).channels, (std::vector<std::string>{"mic", "system"}));
    EXPECT_FALSE(fs::exists(root() / id / "system.caf"));
}

// A process that records a session with both sources is killed mid-meeting; the next start
// finishes its recording, which then plays back with every second that was on disk.
TEST(RecordingCrash, TheNextStartFinishesARecordingCutByAKill) {
    PinnedEnvironment environment;
    const fs::path recordings = environment.home() / "recordings";
    const fs::path transcripts = environment.home() / "vault";
    constexpr int64_t kSecondsBeforeKill = 3;
    std::string id;
    ASSERT_NO_THROW(id = testing::killSessionWritesDriver(SESSION_WRITES_DRIVER, recordings, transcripts,
                                                          kSecondsBeforeKill));

    const fs::path folder = recordings / id;
    EXPECT_FALSE(fs::exists(folder / "meta.json"));
    RecordingStorage storage(recordings);
    const auto results = storage.recoverUnfinishedSessions();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_FALSE(results[0].error) << results[0].error->what();
    EXPECT_GE(results[0].lengthFrames, kSecondsBeforeKill * kSpeechSampleRate);
    const auto meta = decodeRecordingMeta(platform::system::readFile(folder / "meta.json"));
    EXPECT_EQ(meta.channels, (std::vector<std::string>{"mic", "system"}));
    ASSERT_TRUE(meta.transcriptPath);
    for (const char* track : {"mic.m4a", "system.m4a"}) {
        SCOPED_TRACE(track);
        const auto decoded = platform::audio::decodeAudioFile(folder / track);
        ASSERT_GE(std::ssize(decoded.samples), kSecondsBeforeKill * kSpeechSampleRate - 1024);
        // The last reported second is the tone, not silence.
        double energy = 0;
        for (int64_t i = (kSecondsBeforeKill - 1) * kSpeechSampleRate;
             i < kSecondsBeforeKill * kSpeechSampleRate - 1024; ++i)
            energy +=
                decoded.samples[static_cast<std::size_t>(i)] * decoded.samples[static_cast<std::size_t>(i)];
        EXPECT_NEAR(std::sqrt(energy / (kSpeechSampleRate - 1024)), 0.3 / std::numbers::sqrt2, 0.03);
    }

    const auto document = TranscriptDocument::parse(platform::system::readFile(*meta.transcriptPath));
    ASSERT_GE(std::ssize(document.lines), kSecondsBeforeKill);
    EXPECT_EQ(document.frontmatter.size(), 2U);
    for (int64_t second = 1; second <= kSecondsBeforeKill; ++second)
        EXPECT_EQ(document.lines[static_cast<std::size_t>(second - 1)].text,
                  "second " + std::to_string(second));
}

TEST(RecordingMeta, EncodesTheExactBytes) {
    const RecordingMeta meta{.sessionId = "20250301_1405",
                             .startedAt = std::chrono::sys_seconds{std::chrono::seconds{1'740'805'500}},
                             .duration = 1234.5,
                             .channels = {"mic", "system"},
                             .sampleRate = kSpeechSampleRate,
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
