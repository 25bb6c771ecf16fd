/*
 * Makes the recording by running the command-line tools espeak-ng, sox and soxi, which must be
 * installed. Each sentence is synthesised, trimmed and cut to its own file, while a running sample
 * position notes where it will lie in the result. The parts are joined only at the end, and the
 * joined file's length is checked against that position.
 */
#include "audio/testing/VadSpeechRecording.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvandeli::testing {

namespace {

constexpr int64_t kChunk = 4096;
constexpr int64_t kLeadChunks = 3;
constexpr int64_t kGapChunks[] = {5, 8, 6};
constexpr int64_t kTrailChunks = 6;

// Each sentence is put between single quotes in a shell command, so none may contain an
// apostrophe.
const char* const kSentences[] = {
    "The quarterly numbers look better than we expected this time",
    "Let us move the launch date to the second week of March",
    "Could you send me the summary before the end of the day",
    "Then we meet again on Thursday morning at ten",
};

void run(const std::string& command) {
    // The tool's own output is discarded, so the exit status is the only sign of failure.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("speech recording: command failed: " + command);
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

int64_t sampleCount(const std::filesystem::path& file) {
    // The deleter closes the pipe on every way out, the throw included; unique_ptr skips it for a
    // null pipe.
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("soxi -s " + quoted(file)).c_str(), "r"), pclose);
    char line[64] = {};
    if (!pipe || std::fgets(line, sizeof line, pipe.get()) == nullptr)
        throw std::runtime_error("speech recording: soxi failed for " + file.string());
    return std::strtoll(line, nullptr, 10);
}

// `chunks` chunks of digital silence.
std::filesystem::path silence(const std::filesystem::path& folder, int64_t chunks) {
    // Named by length, so equal silences share one file: with four sentences the third gap and the
    // trailing silence are both 6 chunks.
    const auto file = folder / ("silence" + std::to_string(chunks) + ".wav");
    run("sox -r 16000 -c 1 -n -r 16000 -b 16 -c 1 " + quoted(file) + " trim 0 " +
        std::to_string(chunks * kChunk) + "s");
    return file;
}

} // namespace

VadSpeechRecording writeVadSpeechRecording(const std::filesystem::path& folder, int sentenceCount) {
    if (sentenceCount < 1 || sentenceCount > static_cast<int>(std::size(kSentences)))
        throw std::runtime_error("speech recording: 1 to 4 sentences");
    std::filesystem::create_directories(folder);
    VadSpeechRecording recording;
    std::string parts = " " + quoted(silence(folder, kLeadChunks));
    int64_t position = kLeadChunks * kChunk;
    for (int i = 0; i < sentenceCount; ++i) {
        const auto spoken = folder / ("spoken" + std::to_string(i) + ".wav");
        const auto trimmed = folder / ("trimmed" + std::to_string(i) + ".wav");
        const auto whole = folder / ("sentence" + std::to_string(i) + ".wav");
        run("espeak-ng -v en-us -w " + quoted(spoken) + " '" + kSentences[i] + "'");
        // The silence effect here trims only the start, so the audio is reversed to trim its end
        // and then turned back.
        run("sox " + quoted(spoken) + " -r 16000 -b 16 -c 1 " + quoted(trimmed) +
            " silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse");
        // Rounds down to whole chunks: 50000 samples become 12 * 4096 = 49152, and the rest of the
        // sentence is dropped.
        const int64_t length = sampleCount(trimmed) / kChunk * kChunk;
        run("sox " + quoted(trimmed) + " " + quoted(whole) + " trim 0 " + std::to_string(length) + "s");
        recording.speech.push_back({position, position + length});
        position += length;
        const bool last = i == sentenceCount - 1;
        // The last sentence takes the trailing silence instead of a gap, so a one-sentence
        // recording uses no gap at all.
        const int64_t gap = last ? kTrailChunks : kGapChunks[i % std::size(kGapChunks)];
        parts += " " + quoted(whole) + " " + quoted(silence(folder, gap));
        position += gap * kChunk;
    }
    recording.file = folder / "speech.wav";
    run("sox" + parts + " " + quoted(recording.file));
    recording.totalSamples = position;
    if (sampleCount(recording.file) != position)
        throw std::runtime_error("speech recording: joined length differs from the parts'");
    return recording;
}

} // namespace corvandeli::testing
