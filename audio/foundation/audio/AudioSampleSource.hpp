#pragma once

// Reading long recordings window by window: a source reports how many samples it holds and copies
// any range of them into a caller's buffer. ArrayAudioSampleSource reads samples in memory;
// DiskBackedAudioSampleSource reads a raw float file that AudioSourceFactory converted block by
// block and mapped into memory, so memory stays flat however long the recording is.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    [[nodiscard]] virtual int64_t sampleCount() const = 0;
    // Copies min(sampleCount - offset, count) samples starting at `offset` (a negative offset reads
    // from 0) to destination[0...]; elements after them are left untouched. Nothing for count < 1 or
    // offset >= sampleCount. `destination` must hold `count` floats.
    virtual void copySamples(float* destination, int64_t offset, int64_t count) const = 0;
};

class ArrayAudioSampleSource : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    [[nodiscard]] int64_t sampleCount() const override { return std::ssize(samples_); }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;
    [[nodiscard]] const std::vector<float>& samples() const noexcept { return samples_; }

private:
    std::vector<float> samples_;
};

// Copies share the mapping of the raw file, which has no name: its space is freed with the last
// copy.
class DiskBackedAudioSampleSource : public AudioSampleSource {
public:
    static constexpr int64_t floatStride = 4;

    explicit DiskBackedAudioSampleSource(std::shared_ptr<const platform::system::MappedFile> mappedData);
    [[nodiscard]] int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;

private:
    std::shared_ptr<const platform::system::MappedFile> mappedData_;
    int64_t sampleCount_;
};

class AudioSourceError : public std::runtime_error {
public:
    enum class Kind { processingFailed };
    explicit AudioSourceError(std::string message);
    [[nodiscard]] Kind kind() const noexcept { return Kind::processingFailed; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    std::string message_;
};

// Where audio came from (the package's own notion, apart from the application's).
enum class AudioSource { microphone, system };

class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration; // seconds the whole call took
    };

    AudioSourceFactory() : logger_("AudioSourceFactory") {}

    // Converts the file (any format the platform decodes) to mono float samples at
    // `targetSampleRate` in a raw file of the temporary folder that has no name there (so nothing
    // is left behind, whatever ends the program), and maps it. Every failure is AudioSourceError.
    [[nodiscard]] Result makeDiskBackedSource(const std::filesystem::path& from,
                                              int64_t targetSampleRate) const;

private:
    AppLogger logger_;
};

} // namespace corvandeli
