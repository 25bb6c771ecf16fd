#pragma once

// A streaming face for the Qwen3 recognizer: audio arrives in pieces of any size into one
// growing buffer (cut to its newest maxAudioSeconds when a transcription is due), and the whole
// buffer is transcribed again whenever chunkSeconds of new audio have arrived and it holds at
// least minAudioSeconds. Each transcription replaces the previous transcript; finish transcribes
// what is left and resets.
//
// Thread-safe: every operation holds the manager for its whole run, recognition included, so
// overlapping calls never lose or double-count audio.

#include "audio/asr/encdec/Qwen3AsrConfig.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvandeli {

class Qwen3Recognizer;

struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0;
    double chunkSeconds = 2.0;
    double maxAudioSeconds = 30.0;
    std::optional<Qwen3AsrConfig::Language> language{};

    // Each duration must be a finite number of seconds, not negative, whose sample count fits a
    // 64-bit integer (the buffer is cut by it). Throws Qwen3AsrError generationFailed naming the
    // field.
    void validate() const;
    bool operator==(const Qwen3StreamingConfig&) const = default;
};

struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0.0; // seconds of buffered audio the result refers to
    bool isFinal = false;
    bool operator==(const Qwen3StreamingResult&) const = default;
};

class Qwen3StreamingManager {
public:
    // Absolute time in seconds; the system clock by default.
    using Clock = std::function<double()>;

    // Throws what config.validate() throws.
    Qwen3StreamingManager(std::shared_ptr<Qwen3Recognizer> asrManager, Qwen3StreamingConfig config = {},
                          Clock clock = {});

    // Takes effect at the next addAudio or finish; the buffer and the transcript stay. A config
    // that validate() refuses changes nothing.
    void updateConfig(const Qwen3StreamingConfig& config);
    void reset();
    // A result when a transcription was due. Samples that are not finite are refused with
    // Qwen3AsrError generationFailed and not buffered. The recognizer's errors pass through; the
    // buffer and counters then stay, so the next call retries at once.
    [[nodiscard]] std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
    [[nodiscard]] Qwen3StreamingResult finish();

    [[nodiscard]] std::string currentTranscript() const;
    [[nodiscard]] double bufferedDuration() const;
    [[nodiscard]] double lastTranscribeTime() const;
    [[nodiscard]] Qwen3StreamingConfig config() const;

private:
    [[nodiscard]] std::string recognise(const std::vector<float>& samples);
    void resetLocked();

    std::shared_ptr<Qwen3Recognizer> asrManager_;
    Clock clock_;
    mutable std::mutex mutex_; // guards every field below; held for a whole operation
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    double lastTranscribeTime_ = 0.0;
    int64_t samplesSinceLastTranscribe_ = 0;
};

} // namespace corvandeli
