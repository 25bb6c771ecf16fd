/*
 * Synthesises a dialogue by running command-line tools through the shell. Each turn is spoken,
 * trimmed and measured, and its measured length advances a running position that gives the turn's
 * start and end. The same loop collects the file list that the last sox call joins, so the
 * reference times and the audio follow the same order.
 */
#include "audio/testing/TwoVoiceRecording.hpp"

#include "platform/audio/SampleRate.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

using platform::audio::kSpeechSampleRate;

namespace corvandeli::testing {

namespace {

constexpr double kSampleRate = kSpeechSampleRate;
// Sets both the length of the pause file and the step between turns; the two must agree or later
// turns drift.
constexpr double kPauseSeconds = 0.6;

// The text goes between single quotes on a command line, so a sentence must not contain an
// apostrophe.
const char* const kSentences[] = {
    "The quarterly numbers look better than we expected this time",
    "I agree but we still need to review the travel budget",
    "Let us move the launch date to the second week of March",
    "That works for marketing as long as the slides are ready",
    "Could you send me the summary before the end of the day",
    "Sure and I will add the open questions from the customer call",
    "We should also invite the design team to the next review",
    "Good idea they asked about the new onboarding screens",
    "Then we meet again on Thursday morning at ten",
    "Perfect I will book the large room on the third floor",
    "One more thing the contract renewal is due next month",
    "Right legal has the draft and will reply by Friday",
};

// The tools' own output is discarded, so the exception carries the whole command.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("two-voice recording: command failed: " + command);
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// The pipe is closed by its deleter on the throwing paths as well.
double sampleCount(const std::filesystem::path& file) {
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("soxi -s " + quoted(file)).c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("two-voice recording: soxi failed");
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe.get()) == nullptr)
        throw std::runtime_error("two-voice recording: soxi failed");
    return std::strtod(line, nullptr);
}

} // namespace

TwoVoiceRecording writeTwoVoiceRecording(const std::filesystem::path& folder, int turnCount,
                                         bool bothVoices) {
    std::filesystem::create_directories(folder);
    const auto pause = folder / "pause.wav";
    run("sox -n -r 16000 -b 16 -c 1 " + quoted(pause) + " trim 0 " + std::to_string(kPauseSeconds));
    TwoVoiceRecording recording;
    std::string parts;
    double position = 0.0;
    const int sentenceCount = static_cast<int>(std::size(kSentences));
    for (int turn = 0; turn < turnCount; ++turn) {
        const bool high = bothVoices && turn % 2 == 1;
        const auto spoken = folder / ("spoken" + std::to_string(turn) + ".wav");
        const auto trimmed = folder / ("turn" + std::to_string(turn) + ".wav");
        const std::string voice = high ? "-v en-us+f3 -p 90" : "-v en-us -p 15";
        run("espeak-ng " + voice + " -w " + quoted(spoken) + " '" + kSentences[turn % sentenceCount] + "'");
        // The filter strips only leading silence, so the audio is reversed to strip the tail and
        // then reversed back. Untrimmed padding would count as speech in the turn's times.
        run("sox " + quoted(spoken) + " -r 16000 -b 16 -c 1 " + quoted(trimmed) +
            " silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse");
        // The rate must match the -r 16000 above. With 32000 samples, turn 0 spans 0 to 2.0 s and
        // turn 1 starts at 2.6 s.
        const double seconds = sampleCount(trimmed) / kSampleRate;
        recording.turns.push_back({high ? "high" : "low", position, position + seconds});
        position += seconds + kPauseSeconds;
        parts += " " + quoted(trimmed) + " " + quoted(pause);
    }
    recording.file = folder / "turns.wav";
    // Needs at least one turn, as sox would otherwise get no input file. The last turn is followed
    // by a pause too, which the duration includes.
    run("sox" + parts + " " + quoted(recording.file));
    recording.durationSeconds = position;
    return recording;
}

} // namespace corvandeli::testing
