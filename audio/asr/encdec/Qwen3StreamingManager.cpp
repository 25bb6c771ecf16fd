/*
 * Collects streamed samples in one buffer and hands the whole of it to the recognizer once enough
 * has arrived. addAudio appends, tests the two thresholds, trims and transcribes; finish
 * transcribes what is still new and then clears the state. The public operations take mutex_,
 * while recognise and resetLocked expect it to be held already. A config is validated before it
 * can be used, which keeps the later conversions from seconds to sample counts defined.
 */
#include "audio/asr/encdec/Qwen3StreamingManager.hpp"

#include "audio/asr/encdec/Qwen3AsrManager.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"

#include "platform/system/NumberText.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/text/Characters.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace corvandeli {
namespace {

constexpr double kSampleRate = static_cast<double>(Qwen3AsrConfig::sampleRate);
constexpr int64_t kMaxNewTokens = Qwen3AsrConfig::cacheCapacity;

// A function-local static is built at first use, and the language makes that initialisation safe
// between threads.
const platform::system::SystemLog& log() {
    static const platform::system::SystemLog instance("Corvandeli", "Qwen3StreamingManager");
    return instance;
}

double systemSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

// The bound is 9.0e18 / 16,000 = 5.625e14 seconds, which leaves some room below the largest 64-bit
// integer, about 9.22e18. The fields are checked in the order listed, and the first bad one is the
// one reported.
void Qwen3StreamingConfig::validate() const {
    // Cut to whole samples as doubles would be undefined beyond what an integer holds.
    constexpr double largest = 9.0e18 / kSampleRate;
    for (const auto& [name, seconds] :
         {std::pair{"minAudioSeconds", minAudioSeconds}, std::pair{"chunkSeconds", chunkSeconds},
          std::pair{"maxAudioSeconds", maxAudioSeconds}}) {
        // The condition is a negated range test so that NaN, for which both comparisons are false,
        // is refused too.
        if (!(seconds >= 0.0 && seconds <= largest))
            throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed,
                                std::string("Streaming ") + name +
                                    " must be a finite number of seconds from 0 to " +
                                    platform::system::formatString("%g", largest) + ", got " +
                                    platform::system::formatString("%g", seconds));
    }
}

// An empty clock is replaced by the system clock, so clock_ can be called without a check.
Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3Recognizer> asrManager,
                                             Qwen3StreamingConfig config, Clock clock)
    : asrManager_(std::move(asrManager)), clock_(clock ? std::move(clock) : Clock(systemSeconds)),
      config_(std::move(config)) {
    config_.validate();
}

void Qwen3StreamingManager::updateConfig(const Qwen3StreamingConfig& config) {
    // Validation runs before the lock and the assignment, so a refused config leaves the old one
    // whole and does not wait for a running transcription.
    config.validate();
    std::scoped_lock lock(mutex_);
    config_ = config;
}

void Qwen3StreamingManager::reset() {
    std::scoped_lock lock(mutex_);
    resetLocked();
}

// The caller must hold mutex_. finish calls this with the lock taken, and locking a std::mutex
// twice on one thread is undefined.
void Qwen3StreamingManager::resetLocked() {
    audioBuffer_.clear();
    lastTranscript_.clear();
    lastTranscribeTime_ = 0.0;
    samplesSinceLastTranscribe_ = 0;
}

// Reads config_, so the caller must hold mutex_. Without a configured language the recognizer is
// given an empty optional.
std::string Qwen3StreamingManager::recognise(const std::vector<float>& samples) {
    std::optional<std::string> language;
    if (config_.language) language = std::string(Qwen3AsrConfig::englishName(*config_.language));
    return asrManager_->transcribe(samples, language, kMaxNewTokens);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(std::span<const float> samples) {
    // Refused before it joins the buffer, which every later transcription would read again.
    if (const auto bad = findNonFinite(samples))
        throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed, "Audio is not finite: " + *bad);
    std::scoped_lock lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    samplesSinceLastTranscribe_ += std::ssize(samples);
    const double buffered = static_cast<double>(audioBuffer_.size()) / kSampleRate;
    const double fresh = static_cast<double>(samplesSinceLastTranscribe_) / kSampleRate;
    // Both thresholds are inclusive. With the defaults, 24,000 samples are 1.5 s, enough for the
    // minimum of 1.0 but not for the chunk of 2.0; at 32,000 both hold.
    if (!(config_.minAudioSeconds <= buffered && config_.chunkSeconds <= fresh)) return std::nullopt;

    const auto limit = static_cast<int64_t>(config_.maxAudioSeconds * kSampleRate);
    // Trimming waits until a transcription is due, so between transcriptions the buffer may be
    // longer than the limit.
    if (std::ssize(audioBuffer_) > limit) {
        const int64_t excess = std::ssize(audioBuffer_) - limit;
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + excess);
        log().debug("Trimmed " + std::to_string(excess) + " samples to stay under " +
                    platform::system::fixed(config_.maxAudioSeconds, 6) + "s limit");
    }
    // If this throws, the lines below do not run: the count of new samples keeps its value and the
    // old transcript stays.
    auto text = recognise(audioBuffer_);
    lastTranscript_ = text;
    lastTranscribeTime_ = clock_();
    samplesSinceLastTranscribe_ = 0;
    // Measured after trimming, so it describes the audio that was transcribed and not all that was
    // received.
    const double duration = static_cast<double>(audioBuffer_.size()) / kSampleRate;
    log().debug("Streaming update: " + platform::system::fixed(duration, 1) + "s audio -> \"" +
                platform::text::prefixCharacters(text, 50) + "...\"");
    return Qwen3StreamingResult{std::move(text), duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::scoped_lock lock(mutex_);
    const auto n = std::ssize(audioBuffer_);
    // chunkSeconds plays no part here. If nothing is new, or the buffer is shorter than the
    // minimum, the previous transcript is returned as it stands.
    if (samplesSinceLastTranscribe_ > 0 && n >= static_cast<int64_t>(config_.minAudioSeconds * kSampleRate))
        lastTranscript_ = recognise(audioBuffer_);
    const double duration = static_cast<double>(n) / kSampleRate;
    log().info("Streaming finished: " + platform::system::fixed(duration, 1) + "s audio");
    // The transcript is copied into the result before resetLocked clears it.
    Qwen3StreamingResult result{lastTranscript_, duration, true};
    resetLocked();
    return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
    std::scoped_lock lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::bufferedDuration() const {
    std::scoped_lock lock(mutex_);
    return static_cast<double>(audioBuffer_.size()) / kSampleRate;
}

// Zero before the first update and again after a reset.
double Qwen3StreamingManager::lastTranscribeTime() const {
    std::scoped_lock lock(mutex_);
    return lastTranscribeTime_;
}

Qwen3StreamingConfig Qwen3StreamingManager::config() const {
    std::scoped_lock lock(mutex_);
    return config_;
}

} // namespace corvandeli
