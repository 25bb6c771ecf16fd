// Test driver: writes a session as the program does (both sources recorded, transcript lines
// appended), one second of audio at a time, and reports each second once it is on disk, until it
// is killed. Usage: session-writes-driver <recordings folder> <transcripts folder> [--no-lines];
// with --no-lines no line is written, as when a slow engine has recognised nothing yet. The crash
// tests kill it and look at what a new start finds.

#include "app/settings/TranscriberSettings.hpp"
#include "app/transcripts/RecordingStorage.hpp"
#include "app/transcripts/TranscriptWriter.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Files.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string_view>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kRate = kSpeechSampleRate;

// Bytes of audio in the float file, without its header: what a reader would find after a crash.
int64_t audioBytes(const fs::path& caf) {
    std::error_code error;
    const auto size = fs::file_size(caf, error);
    return error ? 0 : static_cast<int64_t>(size);
}

} // namespace

int main(int argc, char* argv[]) {
    const bool lines = argc == 3;
    if (argc != 3 && (argc != 4 || std::string_view(argv[3]) != "--no-lines")) {
        std::fprintf(stderr, "usage: %s <recordings folder> <transcripts folder> [--no-lines]\n", argv[0]);
        return 2;
    }
    const fs::path recordings = argv[1];
    sorabeni::TranscriberSettings settings(
        platform::system::UserDefaults(platform::system::UserDefaults::kStandardDomain),
        sorabeni::AssistantSkillLocation::inHome(
            platform::system::standardFolder(platform::system::StandardFolder::home)));
    settings.setOutputDirectory(QString::fromStdString(argv[2]));
    sorabeni::TranscriptFileQueues queues;
    sorabeni::TranscriptWriter writer(settings, queues, recordings);
    sorabeni::RecordingStorage storage(recordings);

    const auto startedAt = std::chrono::system_clock::now();
    writer.startSession(startedAt);
    const fs::path transcript = *writer.filePath();
    const std::string id = sorabeni::sessionIdentifier(transcript);
    storage.startSession(id, startedAt, transcript.string());
    const fs::path mic = recordings / id / "mic.caf";
    const fs::path system = recordings / id / "system.caf";
    const int64_t emptySize = audioBytes(mic);

    std::vector<float> block(kRate / 10);
    for (int64_t second = 1;; ++second) {
        for (int64_t tenth = 0; tenth < 10; ++tenth) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                const auto t = static_cast<double>((second - 1) * kRate + tenth * std::ssize(block) +
                                                   static_cast<int64_t>(i)) /
                               kRate;
                block[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t));
            }
            storage.appendSamples(block, sorabeni::AudioSource::mic);
            storage.appendSamples(block, sorabeni::AudioSource::system);
        }
        if (lines)
            writer.append({.id = platform::system::Uuid::random(),
                           .timestamp = startedAt + std::chrono::seconds(second),
                           .text = "second " + std::to_string(second),
                           .source = sorabeni::AudioSource::system,
                           .speakerLabel = "相手 A"});
        // Reported only once both files and the line are on disk.
        const int64_t wanted = emptySize + second * kRate * 4;
        while (audioBytes(mic) < wanted || audioBytes(system) < wanted)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (lines) queues.sync(transcript, [] {});
        std::printf("%s %lld\n", id.c_str(), static_cast<long long>(second));
        std::fflush(stdout);
    }
}
