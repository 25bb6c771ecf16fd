#include "platform/audio/AudioFile.hpp"

#include <sndfile.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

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
    // A written file's descriptor, ours rather than the library's, to cut back a refused write.
    int fd = -1;
    AudioFormat format;
    int64_t lengthFrames = 0;
    bool writing = false;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (handle != nullptr) sf_close(handle);
        if (fd >= 0) ::close(fd);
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
    impl->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (impl->fd < 0) throw AudioFileError(AudioFileError::Kind::cannotCreate, path, std::strerror(errno));
    impl->handle = sf_open_fd(impl->fd, SFM_WRITE, &info, SF_FALSE);
    if (impl->handle == nullptr) {
        throw AudioFileError(AudioFileError::Kind::cannotCreate, path, sf_strerror(nullptr));
    }
    // The header's data size follows every write, so a file whose writer was killed still reads
    // back up to its last write.
    sf_command(impl->handle, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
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
    // The reader's "unknown" (a FLAC stream whose encoder could not go back to write its length)
    // would pass for a length of 2^63 frames, which callers size their reads by; the decoder
    // reads such a file to its end instead.
    if (info.frames == SF_COUNT_MAX) {
        throw AudioFileError(AudioFileError::Kind::cannotOpen, path, "its length is not stated");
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

namespace {

// The library leaves what part of a refused write reached the disk in the file, partial frames
// included, and its header update stops at the error with the file position at the start of the
// audio: the next write would overwrite the recording from its first frame. Cutting the file back
// to the frames written before, with the position and the header's length after them, makes the
// refused write add nothing.
bool dropRefusedWrite(SNDFILE* handle, int fd, int64_t framesBefore) {
    if (sf_seek(handle, framesBefore, SEEK_SET) != framesBefore) return false;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) return false;
    sf_command(handle, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    return sf_error(handle) == SF_ERR_NO_ERROR;
}

} // namespace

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
        std::string detail = sf_strerror(impl_->handle);
        if (!dropRefusedWrite(impl_->handle, impl_->fd, impl_->lengthFrames))
            detail += "; the file could not be cut back to the frames before it";
        throw AudioFileError(AudioFileError::Kind::cannotWrite, impl_->path, detail);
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
    bool closed = sf_close(handle) == 0;
    if (impl_->fd >= 0 && ::close(std::exchange(impl_->fd, -1)) != 0) closed = false;
    if (!closed && impl_->writing) {
        throw AudioFileError(AudioFileError::Kind::cannotWrite, impl_->path, "cannot complete the file");
    }
}

namespace {

// CAF stores its numbers big-endian.
uint64_t bigEndian(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

int64_t AudioFile::repairFloatCafLength(const std::filesystem::path& path) {
    const auto damaged = [&](const char* detail) {
        return AudioFileError(AudioFileError::Kind::cannotOpen, path, detail);
    };
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r+b"));
    if (!file) throw damaged("cannot open");
    std::error_code error;
    const auto fileSize = static_cast<int64_t>(std::filesystem::file_size(path, error));
    if (error) throw damaged("cannot read its size");

    std::array<unsigned char, 12> head{};
    if (std::fread(head.data(), 1, 8, file.get()) != 8 ||
        std::string_view(reinterpret_cast<char*>(head.data()), 4) != "caff")
        throw damaged("not a CAF file");
    int64_t offset = 8;
    int64_t bytesPerFrame = 0;
    while (offset + 12 <= fileSize) {
        if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
            std::fread(head.data(), 1, head.size(), file.get()) != head.size()) {
            throw damaged("cannot read a chunk");
        }
        const std::string_view type(reinterpret_cast<char*>(head.data()), 4);
        const auto size = static_cast<int64_t>(bigEndian(head.data() + 4, 8));
        const int64_t payload = offset + 12;
        if (type == "desc") {
            std::array<unsigned char, 32> desc{};
            if (std::fread(desc.data(), 1, desc.size(), file.get()) != desc.size())
                throw damaged("short desc chunk");
            bytesPerFrame = static_cast<int64_t>(bigEndian(desc.data() + 16, 4));
        } else if (type == "data") {
            if (bytesPerFrame < 1) throw damaged("no format before the data");
            // The data chunk starts with a 4-byte edit count; what follows up to the end of the
            // file, in whole frames, is the audio written.
            int64_t audioBytes = std::max<int64_t>(0, fileSize - payload - 4);
            audioBytes -= audioBytes % bytesPerFrame;
            const int64_t wanted = audioBytes + 4;
            if (size != wanted) {
                std::array<unsigned char, 8> encoded{};
                for (int i = 0; i < 8; ++i)
                    encoded[static_cast<std::size_t>(i)] =
                        static_cast<unsigned char>(static_cast<uint64_t>(wanted) >> (56 - 8 * i));
                if (std::fseek(file.get(), static_cast<long>(offset + 4), SEEK_SET) != 0 ||
                    std::fwrite(encoded.data(), 1, encoded.size(), file.get()) != encoded.size() ||
                    std::fflush(file.get()) != 0) {
                    throw AudioFileError(AudioFileError::Kind::cannotWrite, path, "cannot update the header");
                }
            }
            file.reset();
            // A half-written last frame goes.
            if (payload + wanted < fileSize) {
                std::filesystem::resize_file(path, static_cast<std::uintmax_t>(payload + wanted), error);
                if (error) throw AudioFileError(AudioFileError::Kind::cannotWrite, path, error.message());
            }
            return audioBytes / bytesPerFrame;
        }
        // A size past the end of the file (or the "unknown" -1) leaves no room for a data chunk.
        if (size < 0 || size > fileSize - payload) break;
        offset = payload + size;
    }
    throw damaged("no data chunk");
}

} // namespace platform::audio
