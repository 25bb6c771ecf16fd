/*
 * Converts a recording into mono floats on disk and serves ranges of them from a mapping,
 * alongside a source that serves them from memory. The factory reads the input in blocks,
 * resamples them when the rates differ, appends the result to an unnamed temporary file and maps
 * that file before its descriptor closes. Both sources share one range copy, so they treat offsets
 * and short reads alike. Standard exceptions raised during the pass are logged and reach the
 * caller as AudioSourceError.
 */
#include "audio/foundation/audio/AudioSampleSource.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/foundation/audio/MonoFileReader.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "platform/audio/StreamResampler.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/system/Uuid.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

namespace {

// Bounds the memory a pass takes, whatever the length of the input; at 48 kHz a block is about a
// third of a second.
constexpr int64_t kInputBlockFrames = 16'384;

// A negative offset moves to 0 without shortening count, so -5 with count 10 copies samples 0 to
// 9. The offset is below sampleCount by the time it is subtracted, so 95 with count 10 copies 5 of
// 100 samples. An empty source returns before its possibly null pointer reaches memcpy.
void copyRange(const float* samples, int64_t sampleCount, float* destination, int64_t offset, int64_t count) {
    if (count < 1 || sampleCount < 1) return;
    offset = std::max<int64_t>(offset, 0);
    if (offset >= sampleCount) return;
    const int64_t k = std::min(sampleCount - offset, count);
    std::memcpy(destination, samples + offset, static_cast<std::size_t>(k) * sizeof(float));
}

// The raw file being written. It has no name in the temporary folder from the moment it exists
// (a file made without one, or, where the file system cannot make those, one unlinked at once),
// so a program killed during a pass leaves nothing there; its space goes with its descriptor and
// the last mapping of it.
class RawFile {
public:
    // A failed open does not throw: fd_ stays -1, and the caller must ask isOpen() before writing.
    explicit RawFile(fs::path path) : path_(std::move(path)) {
        do {
            // O_TMPFILE takes the folder, not a file name. Read access is requested as well
            // because the same descriptor is mapped later.
            fd_ = ::open(path_.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        } while (fd_ < 0 && errno == EINTR);
        // These three codes are how a kernel or file system without O_TMPFILE answers. Any other
        // error ends the attempt, since a named file would not cure it.
        if (fd_ >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
        do {
            // O_EXCL refuses a name that already exists, so no other file or link is opened and
            // overwritten.
            fd_ = ::open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        } while (fd_ < 0 && errno == EINTR);
        // A file that keeps its name could outlive the program, so it is given up: the descriptor
        // is closed, removal is tried once more and the object is left unopened.
        if (fd_ >= 0 && ::unlink(path_.c_str()) != 0) {
            ::close(std::exchange(fd_, -1));
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    ~RawFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    [[nodiscard]] bool isOpen() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int descriptor() const noexcept { return fd_; }
    void write(const std::vector<float>& samples) {
        const auto* bytes = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(float);
        while (left > 0) {
            // The system may take fewer bytes than offered, so the loop advances by what was taken
            // and repeats a call that a signal interrupted. An empty vector does not enter it.
            const ::ssize_t n = ::write(fd_, bytes, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("write");
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    [[noreturn]] void fail(const char* operation) const {
        // Code 0 would read as success, so EIO stands in when errno holds nothing.
        throw platform::system::FileError(operation, path_,
                                          std::error_code(errno == 0 ? EIO : errno, std::generic_category()));
    }
    fs::path path_; // names it in messages only
    int fd_ = -1;
};

} // namespace

void ArrayAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    copyRange(samples_.data(), std::ssize(samples_), destination, offset, count);
}

// mappedData must not be null. The size is read through the member because the parameter has been
// moved from, which relies on mappedData_ being declared before sampleCount_. Bytes after the last
// whole float are not counted.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    std::shared_ptr<const platform::system::MappedFile> mappedData)
    : mappedData_(std::move(mappedData)),
      sampleCount_(static_cast<int64_t>(mappedData_->size()) / floatStride) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    copyRange(reinterpret_cast<const float*>(mappedData_->bytes().data()), sampleCount_, destination, offset,
              count);
}

// The base is built first, so it reads message before the move. what() carries the prefix,
// message() does not.
AudioSourceError::AudioSourceError(std::string message)
    : std::runtime_error("Processing failed: " + message), message_(std::move(message)) {}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const fs::path& from,
                                                                    int64_t targetSampleRate) const {
    const auto started = std::chrono::steady_clock::now();
    const auto outputRate = static_cast<double>(targetSampleRate);
    const fs::path rawPath =
        platform::system::standardFolder(platform::system::StandardFolder::temporary) /
        ("corvandeli-streaming-" + platform::system::Uuid::random().uuidString() + ".raw");
    try {
        RawFile raw(rawPath);
        if (!raw.isOpen())
            throw AudioSourceError("Failed to create temporary audio buffer at " + rawPath.string());
        int64_t tracked = 0;
        try {
            // One resampler serves the whole pass, so its state carries over from block to block.
            // start must run before the first block, or differing rates would go unconverted; with
            // equal rates it stays empty and blocks are written as they come.
            std::optional<platform::audio::StreamResampler> resampler;
            std::vector<float> converted;
            const auto start = [&](double inputRate, int64_t channels) {
                logger_.debug("Streaming conversion " + platform::system::swiftDescription(inputRate) +
                              "Hz×" + std::to_string(channels) + "ch → " +
                              platform::system::swiftDescription(outputRate) + "Hz×1ch");
                if (inputRate != outputRate) resampler.emplace(inputRate, outputRate, 1);
            };
            const auto consume = [&](std::span<const float> mono) {
                converted.clear();
                if (resampler)
                    resampler->process(mono, converted);
                else
                    converted.assign(mono.begin(), mono.end());
                raw.write(converted);
                tracked += std::ssize(converted);
            };
            detail::readMonoBlocks(from, kInputBlockFrames, start, consume);
            // The resampler can still hold the end of the signal after the last block; without
            // this step the output would be cut short.
            if (resampler) {
                converted.clear();
                resampler->finish(converted);
                raw.write(converted);
                tracked += std::ssize(converted);
            }
        } catch (const AudioSourceError& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        }
        struct stat status {};
        if (::fstat(raw.descriptor(), &status) == 0)
            logger_.debug("Streaming audio temp file size=" + std::to_string(status.st_size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(tracked));
        // Mapping needs the descriptor, so it happens while raw is alive. Afterwards the mapping
        // alone keeps the file's space, and raw may close on return.
        auto mapped = std::make_shared<const platform::system::MappedFile>(
            platform::system::MappedFile::fromDescriptor(raw.descriptor(), rawPath));
        DiskBackedAudioSampleSource source(std::move(mapped));
        // A mismatch is only logged, because copies are bounded by the mapped size and not by
        // tracked.
        if (source.sampleCount() != tracked) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(tracked) + "); continuing");
        }
        return Result{.source = std::move(source), .loadDuration = secondsSince(started)};
    } catch (const AudioSourceError&) {
        // Already in its final form, so it passes without a second wrapping.
        throw;
    } catch (const std::exception& error) {
        const std::string text = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(text);
        throw AudioSourceError(text);
    }
}

} // namespace corvandeli
