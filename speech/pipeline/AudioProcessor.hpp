#pragma once

// The audio front end: every road by which audio enters the package ends in 32-bit float samples,
// one channel, 16,000 per second. Files are read in bounded blocks, reduced to one channel with
// the configured channel mode and resampled block by block; windows are padded or trimmed to the
// model's input length; energy measures feed voice detection.
//
//   auto samples = AudioProcessor::loadAudioAsFloatArray("/tmp/talk.wav");
//   auto window = AudioProcessor::padOrTrimAudio(samples, 0, 480'000);
//
// The static operations share nothing and may run on any thread.

#include "speech/pipeline/AudioBuffer.hpp"
#include "speech/pipeline/AudioCaptureBackend.hpp"
#include "speech/pipeline/AudioSampleStream.hpp"
#include "speech/pipeline/PipelineUtilities.hpp"
#include "speech/pipeline/VoiceActivityDetector.hpp"
#include "speech/stages/AudioEncoder.hpp"

#include "platform/ml/MLMultiArray.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velonskrit {

struct AudioInputConfig {
    // How a file with several channels becomes one channel.
    class ChannelMode {
    public:
        enum class Case { specificChannel, sumChannels };

        // Only the channel with this zero-based index (channel 0 when it does not exist).
        [[nodiscard]] static ChannelMode specificChannel(int64_t index) {
            return {Case::specificChannel, index};
        }
        // The listed channels added up and rescaled to the loudest one's peak; all channels when
        // the list is absent or empty.
        [[nodiscard]] static ChannelMode sumChannels() { return {Case::sumChannels, 0}; }
        [[nodiscard]] static ChannelMode sumChannels(std::vector<int64_t> channels) {
            ChannelMode mode(Case::sumChannels, 0);
            mode.channels_.emplace(std::move(channels));
            return mode;
        }

        [[nodiscard]] Case kind() const noexcept { return case_; }
        [[nodiscard]] int64_t channelIndex() const noexcept { return index_; }
        [[nodiscard]] const std::optional<std::vector<int64_t>>& channels() const noexcept {
            return channels_;
        }
        bool operator==(const ChannelMode&) const = default;
        [[nodiscard]] size_t hashValue() const noexcept;

        // {"specificChannel": {"_0": 2}} or {"sumChannels": {"_0": [0, 1]}}; an absent list is {}.
        [[nodiscard]] nlohmann::json toJson() const;
        // Throws platform::system::JsonDecodingError; typeMismatch "Invalid number of keys found,
        // expected one." unless exactly one known key is present.
        [[nodiscard]] static ChannelMode fromJson(const nlohmann::json& value);

    private:
        ChannelMode(Case kind, int64_t index) : case_(kind), index_(index) {}
        Case case_;
        int64_t index_;
        std::optional<std::vector<int64_t>> channels_{};
    };

    ChannelMode channelMode = ChannelMode::sumChannels();
    bool operator==(const AudioInputConfig&) const = default;
};

// A sample-rate and channel converter between two float formats.
struct AVAudioConverter {
    AVAudioFormat inputFormat;
    AVAudioFormat outputFormat;
};

struct AudioEnergy {
    float avg = 0; // root mean square
    float max = 0; // largest absolute sample
    float min = 0; // smallest absolute sample
    bool operator==(const AudioEnergy&) const = default;
};

// Samples of one file, or the error that stopped its loading.
using AudioLoadResult = ItemOutcome<std::vector<float>>;

// Per captured buffer: relative energy (0 ... 1 above the recent noise floor) and the measures.
struct AudioEnergyEntry {
    float rel = 0;
    float avg = 0;
    float max = 0;
    float min = 0;
    bool operator==(const AudioEnergyEntry&) const = default;
};

// A live stream of captured sample lists and its continuation (the same object).
struct AudioSampleStreamPair {
    std::shared_ptr<AudioSampleStream> stream;
    std::shared_ptr<AudioSampleStream> continuation;
};

using AudioBufferCallback = std::function<void(const std::vector<float>&)>;

// The replaceable audio stage: live capture and window padding. Implementations are used from
// several threads: capture delivers on its own thread while callers read and purge samples.
class AudioProcessing {
public:
    virtual ~AudioProcessing() = default;
    // Everything captured since capture last started, less what a purge removed (16 kHz mono).
    [[nodiscard]] virtual std::vector<float> audioSamples() const = 0;
    // Keeps only the last `keepingLast` samples (a negative count keeps none).
    virtual void purgeAudioSamples(int64_t keepingLast) = 0;
    [[nodiscard]] virtual std::vector<float> relativeEnergy() const = 0;
    [[nodiscard]] virtual int64_t relativeEnergyWindow() const = 0;
    virtual void setRelativeEnergyWindow(int64_t window) = 0;
    // Empties the samples and energies, then captures the device (the default input when none),
    // calling `callback` with every converted buffer on the capture thread. Throws WhisperError
    // audioProcessingFailed, or the platform's start error.
    virtual void startRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) = 0;
    // The same, delivering through a stream; ending the stream stops capture. A start failure
    // finishes the stream with that error.
    [[nodiscard]] virtual AudioSampleStreamPair
    startStreamingRecordingLive(std::optional<uint32_t> inputDeviceID) = 0;
    virtual void pauseRecording() = 0;
    virtual void stopRecording() = 0;
    // Continues a paused capture of the same device, or captures another device on a new engine,
    // keeping what was captured. A callback replaces the current one; none keeps it.
    virtual void resumeRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) = 0;
    // The window of `toLength` samples from `startAt`, zero-padded; empty when `startAt` is
    // outside. The default processor gives a platform::ml::MLMultiArray.
    [[nodiscard]] virtual AudioProcessorOutputType padOrTrim(std::span<const float> array, int64_t startAt,
                                                             int64_t toLength) = 0;
};

class AudioProcessor : public AudioProcessing {
public:
    static constexpr int64_t kDefaultMaxReadFrameSize = 1'323'000;

    // Captures through `backend` (the sound server when none is given).
    explicit AudioProcessor(std::shared_ptr<AudioCaptureBackend> backend = nullptr);
    ~AudioProcessor() override; // stops capture
    AudioProcessor(const AudioProcessor&) = delete;
    AudioProcessor& operator=(const AudioProcessor&) = delete;

    [[nodiscard]] std::vector<float> audioSamples() const override;
    void purgeAudioSamples(int64_t keepingLast) override;
    [[nodiscard]] std::vector<float> relativeEnergy() const override;
    [[nodiscard]] std::vector<AudioEnergyEntry> audioEnergy() const;
    [[nodiscard]] int64_t relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(int64_t window) override;
    void startRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) override;
    [[nodiscard]] AudioSampleStreamPair
    startStreamingRecordingLive(std::optional<uint32_t> inputDeviceID) override;
    void pauseRecording() override;
    void stopRecording() override;
    void resumeRecordingLive(std::optional<uint32_t> inputDeviceID, AudioBufferCallback callback) override;
    [[nodiscard]] AudioProcessorOutputType padOrTrim(std::span<const float> array, int64_t startAt,
                                                     int64_t toLength) override;
    // When on, captured buffers become silence of the same length.
    void setInputSuppressed(bool suppressed);
    [[nodiscard]] bool isInputSuppressed() const;
    // Whether a capture engine exists (running or paused).
    [[nodiscard]] bool hasAudioEngine() const;

    // The sound server's input devices; empty (after an error log) when it cannot be asked.
    [[nodiscard]] static std::vector<AudioDevice> getAudioDevices();
    // Linux asks no permission for recording.
    [[nodiscard]] static bool requestRecordPermission() { return true; }

    // The file as a 16,000 Hz mono buffer, from `startTime` up to `endTime` (seconds; the file's
    // end when absent or past it), read in blocks of at most `maxReadFrameSize` frames. Throws WhisperError
    // loadAudioFailed ("Resource path does not exist <path>", "Failed to read audio file: ...",
    // "Failed to process audio buffer"); platform::audio::AudioFileError when it cannot be opened.
    [[nodiscard]] static AVAudioPCMBuffer
    loadAudio(const std::string& path,
              const AudioInputConfig::ChannelMode& channelMode = AudioInputConfig::ChannelMode::sumChannels(),
              std::optional<double> startTime = 0.0, std::optional<double> endTime = std::nullopt,
              std::optional<uint32_t> maxReadFrameSize = std::nullopt);

    // The same as samples, read in pieces of 600 seconds to bound memory.
    [[nodiscard]] static std::vector<float> loadAudioAsFloatArray(
        const std::string& path,
        const AudioInputConfig::ChannelMode& channelMode = AudioInputConfig::ChannelMode::sumChannels(),
        std::optional<double> startTime = 0.0, std::optional<double> endTime = std::nullopt);

    // One outcome per path, in path order, loaded concurrently; one failure leaves the others.
    [[nodiscard]] static std::vector<AudioLoadResult>
    loadAudio(const std::vector<std::string>& paths, const AudioInputConfig::ChannelMode& channelMode);

    // One channel of the buffer's rate; a one-channel buffer comes back unchanged. Never throws;
    // none after an error log.
    [[nodiscard]] static std::optional<AVAudioPCMBuffer>
    convertToMono(const AVAudioPCMBuffer& buffer, const AudioInputConfig::ChannelMode& mode);
    // Never throws; none after an error log ("Failed to resample buffer: ...").
    [[nodiscard]] static std::optional<AVAudioPCMBuffer>
    resampleAudio(const AVAudioPCMBuffer& buffer, double sampleRate, uint32_t channelCount);
    // Exactly round-half-even(output rate × frames ÷ input rate) frames (at least 1 when that is
    // fractional); the converted block is padded with silence or cut to that length. Throws
    // WhisperError audioProcessingFailed.
    [[nodiscard]] static AVAudioPCMBuffer resampleBuffer(const AVAudioPCMBuffer& buffer,
                                                         const AVAudioConverter& converter);

    // The first channel's samples, copied in blocks of `chunkSize` frames; each copied block of
    // the source is cleared. A chunkSize below 1 copies in one block.
    [[nodiscard]] static std::vector<float> convertBufferToArray(AVAudioPCMBuffer& buffer, int64_t chunkSize);

    // `toLength` samples from `startAt`, padded with zeros; none (and an error log) when `startAt`
    // is outside the array or `toLength` is not positive.
    [[nodiscard]] static std::optional<platform::ml::MLMultiArray>
    padOrTrimAudio(std::span<const float> array, int64_t startAt = 0, int64_t toLength = 480'000);

    [[nodiscard]] static float calculateAverageEnergy(std::span<const float> signal);
    [[nodiscard]] static AudioEnergy calculateEnergy(std::span<const float> signal);
    // 0 at the reference level (0.001 when absent), 1 at full scale, clamped to 0 ... 1.
    [[nodiscard]] static float calculateRelativeEnergy(std::span<const float> signal,
                                                       std::optional<float> reference = std::nullopt);
    // Whether a recent entry (each 0.1 s) of relative energy exceeds the threshold.
    [[nodiscard]] static bool isVoiceDetected(std::span<const float> energy, float nextBufferInSeconds,
                                              float silenceThreshold);
    [[nodiscard]] static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> signal,
                                                                          int64_t chunkCount,
                                                                          int64_t frameLengthSamples,
                                                                          int64_t frameOverlapSamples,
                                                                          float energyThreshold);
    // Voiced sample ranges by the standard energy detector.
    [[nodiscard]] static std::vector<VoiceActivityRange>
    calculateNonSilentChunks(std::span<const float> signal);

    struct Live;

private:
    std::shared_ptr<Live> live_; // shared weakly with capture taps and streams
};

} // namespace velonskrit
