#include "audio/foundation/audio/AudioSampleSource.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "audio/foundation/audio/MonoFileReader.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "platform/audio/StreamResampler.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/system/Uuid.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kInputBlockFrames = 16'384;

void copyRange(const float* samples, int64_t sampleCount, float* destination, int64_t offset, int64_t count) {
    if (count < 1 || sampleCount < 1) return;
    offset = std::max<int64_t>(offset, 0);
    if (offset >= sampleCount) return;
    const int64_t k = std::min(sampleCount - offset, count);
    std::memcpy(destination, samples + offset, static_cast<std::size_t>(k) * sizeof(float));
}

// The raw file being written: closed on every path, removed unless kept.
class RawFile {
public:
    explicit RawFile(fs::path path) : path_(std::move(path)), file_(std::fopen(path_.c_str(), "wb")) {}
    ~RawFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (!kept_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    [[nodiscard]] bool isOpen() const noexcept { return file_ != nullptr; }
    void write(const std::vector<float>& samples) {
        if (samples.empty()) return;
        if (std::fwrite(samples.data(), sizeof(float), samples.size(), file_) != samples.size())
            fail("write");
    }
    void close() {
        const bool flushed = std::fflush(file_) == 0;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed || !closed) fail("close");
    }
    void keep() noexcept { kept_ = true; }

private:
    [[noreturn]] void fail(const char* operation) const {
        throw platform::system::FileError(operation, path_, std::error_code(errno, std::generic_category()));
    }
    fs::path path_;
    std::FILE* file_;
    bool kept_ = false;
};

} // namespace

void ArrayAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    copyRange(samples_.data(), std::ssize(samples_), destination, offset, count);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    std::shared_ptr<const platform::system::MappedFile> mappedData, fs::path fileURL)
    : mappedData_(std::move(mappedData)), fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<int64_t>(mappedData_->size()) / floatStride) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    copyRange(reinterpret_cast<const float*>(mappedData_->bytes().data()), sampleCount_, destination, offset,
              count);
}

void DiskBackedAudioSampleSource::cleanup() const {
    if (platform::system::removeItem(fileURL_) == platform::system::RemoveResult::notFound) {
        throw platform::system::FileError("remove", fileURL_,
                                          std::make_error_code(std::errc::no_such_file_or_directory));
    }
}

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
        raw.close();
        std::error_code sizeError;
        const auto size = fs::file_size(rawPath, sizeError);
        if (!sizeError) logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(tracked));
        auto mapped =
            std::make_shared<const platform::system::MappedFile>(platform::system::MappedFile::open(rawPath));
        DiskBackedAudioSampleSource source(std::move(mapped), rawPath);
        if (source.sampleCount() != tracked) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(tracked) + "); continuing");
        }
        raw.keep();
        return Result{.source = std::move(source), .loadDuration = secondsSince(started)};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string text = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(text);
        throw AudioSourceError(text);
    }
}

} // namespace corvandeli
