#include "platform/audio/AudioFile.hpp"

#include <sndfile.h>

#include <string>
#include <utility>

namespace platform::audio {

AudioFormat floatAudioFormat(double sampleRate, uint32_t channels) {
    return {.sampleRate = sampleRate,
            .formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            .bitsPerChannel = 32,
            .channelsPerFrame = channels};
}

struct AudioFile::Impl {
    std::filesystem::path path;
    SNDFILE* handle = nullptr;
    AudioFormat format;
    int64_t lengthFrames = 0;
    bool writing = false;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (handle != nullptr) sf_close(handle);
    }
};

AudioFile::AudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

AudioFile AudioFile::createFloatCaf(const std::filesystem::path& path, AudioFormat format) {
    if (!(format.sampleRate >= 1) || format.sampleRate > 1'000'000 ||
        format.sampleRate != static_cast<double>(static_cast<int64_t>(format.sampleRate)) ||
        format.channelsPerFrame < 1 || format.channelsPerFrame > 256) {
        throw AudioFileError(AudioFileError::Kind::unsupportedFormat, path,
                             "rate " + std::to_string(format.sampleRate) + ", channels " +
                                 std::to_string(format.channelsPerFrame));
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sampleRate);
    info.channels = static_cast<int>(format.channelsPerFrame);
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->handle = sf_open(path.c_str(), SFM_WRITE, &info);
    if (impl->handle == nullptr) {
        throw AudioFileError(AudioFileError::Kind::cannotCreate, path, sf_strerror(nullptr));
    }
    impl->format = floatAudioFormat(format.sampleRate, format.channelsPerFrame);
    impl->writing = true;
    return AudioFile(std::move(impl));
}

AudioFile AudioFile::openForReading(const std::filesystem::path& path) {
    SF_INFO info{};
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->handle = sf_open(path.c_str(), SFM_READ, &info);
    if (impl->handle == nullptr) {
        throw AudioFileError(AudioFileError::Kind::cannotOpen, path, sf_strerror(nullptr));
    }
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        throw AudioFileError(AudioFileError::Kind::cannotOpen, path, "invalid header");
    }
    impl->format = floatAudioFormat(info.samplerate, static_cast<uint32_t>(info.channels));
    impl->lengthFrames = info.frames;
    return AudioFile(std::move(impl));
}

const std::filesystem::path& AudioFile::path() const noexcept {
    return impl_->path;
}
AudioFormat AudioFile::processingFormat() const noexcept {
    return impl_->format;
}
int64_t AudioFile::lengthFrames() const noexcept {
    return impl_->lengthFrames;
}

void AudioFile::write(std::span<const float> samples) {
    if (impl_->handle == nullptr || !impl_->writing) {
        throw AudioFileError(AudioFileError::Kind::cannotWrite, impl_->path, "not open for writing");
    }
    const int64_t channels = impl_->format.channelsPerFrame;
    if (std::ssize(samples) % channels != 0) {
        throw AudioFileError(AudioFileError::Kind::cannotWrite, impl_->path, "partial frame");
    }
    const sf_count_t frames = std::ssize(samples) / channels;
    if (frames == 0) return;
    const sf_count_t written = sf_writef_float(impl_->handle, samples.data(), frames);
    if (written != frames) {
        throw AudioFileError(AudioFileError::Kind::cannotWrite, impl_->path, sf_strerror(impl_->handle));
    }
    impl_->lengthFrames += written;
}

int64_t AudioFile::read(std::span<float> into) {
    if (impl_->handle == nullptr || impl_->writing) {
        throw AudioFileError(AudioFileError::Kind::cannotRead, impl_->path, "not open for reading");
    }
    const sf_count_t frames = std::ssize(into) / static_cast<int64_t>(impl_->format.channelsPerFrame);
    if (frames == 0) return 0;
    const sf_count_t got = sf_readf_float(impl_->handle, into.data(), frames);
    if (got < 0 || (got < frames && sf_error(impl_->handle) != SF_ERR_NO_ERROR)) {
        throw AudioFileError(AudioFileError::Kind::cannotRead, impl_->path, sf_strerror(impl_->handle));
    }
    return got;
}

void AudioFile::seek(int64_t frame) {
    if (impl_->handle == nullptr || impl_->writing || sf_seek(impl_->handle, frame, SEEK_SET) < 0) {
        throw AudioFileError(AudioFileError::Kind::cannotRead, impl_->path, "cannot seek");
    }
}

void AudioFile::close() {
    if (!impl_ || impl_->handle == nullptr) return;
    SNDFILE* handle = std::exchange(impl_->handle, nullptr);
    if (impl_->writing) sf_write_sync(handle);
    if (sf_close(handle) != 0 && impl_->writing) {
        throw AudioFileError(AudioFileError::Kind::cannotWrite, impl_->path, "cannot complete the file");
    }
}

} // namespace platform::audio
