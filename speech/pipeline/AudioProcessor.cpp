/*
 * Loads audio files as mono samples at the speech rate and measures signal energy. A load opens a
 * SourceFile, turns the time range into frames and either reads them directly or goes block by
 * block through convertToMono, resampleAudio and appendFrames into one output buffer. The
 * float-array variant repeats this for long pieces, and the variant for several paths runs one
 * such load per path at the same time. The inner steps report failure as a log line and nullopt,
 * which loadFromFile turns into a thrown WhisperError. The energy functions work on plain sample
 * spans and need no earlier call.
 */
#include "speech/pipeline/AudioProcessor.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/pipeline/PipelineUtilities.hpp"

#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioResampler.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/dsp/Vector.hpp"
#include "platform/system/Json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <utility>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

using quorincore::Logging;
using ChannelMode = AudioInputConfig::ChannelMode;

namespace {

constexpr double kTargetSampleRate = kSpeechSampleRate;

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// An audio file open for block reads: through the uncompressed-file reader when it knows the
// format, else decoded whole (mixed to one channel) by the general decoder.
class SourceFile {
public:
    // Just an AudioFileError leads to the general decoder. An error thrown by that decoder leaves
    // the constructor, so no half-open SourceFile exists.
    explicit SourceFile(const std::string& path) {
        try {
            file_ = std::make_unique<platform::audio::AudioFile>(
                platform::audio::AudioFile::openForReading(path));
            const auto format = file_->processingFormat();
            sampleRate_ = format.sampleRate;
            channelCount_ = format.channelsPerFrame;
            lengthFrames_ = file_->lengthFrames();
        } catch (const platform::audio::AudioFileError&) {
            auto decoded = platform::audio::decodeAudioFile(path);
            sampleRate_ = static_cast<double>(decoded.sampleRate);
            // Decoded samples are already mixed to one channel, so the caller's channel mode has
            // no effect on files that take this route.
            channelCount_ = 1;
            decoded_ = std::move(decoded.samples);
            lengthFrames_ = std::ssize(decoded_);
        }
    }

    [[nodiscard]] double sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] uint32_t channelCount() const noexcept { return channelCount_; }
    [[nodiscard]] int64_t lengthFrames() const noexcept { return lengthFrames_; }
    [[nodiscard]] int64_t framePosition() const noexcept { return position_; }
    [[nodiscard]] AVAudioFormat processingFormat() const noexcept {
        return {.sampleRate = sampleRate_, .channelCount = channelCount_, .isInterleaved = false};
    }

    void setFramePosition(int64_t frame) {
        // Keeping the position within the file means that read() never computes a negative number
        // of remaining frames.
        position_ = std::clamp<int64_t>(frame, 0, lengthFrames_);
        if (file_) file_->seek(position_);
    }

    // Reads up to `frames` frames into `buffer` (its format is processingFormat()); returns the
    // frames read and sets the buffer's frame length to them. Throws AudioFileError.
    int64_t read(AVAudioPCMBuffer& buffer, int64_t frames) {
        // The request is limited by the buffer and by what is left of the file. With 1000 frames
        // asked for, room for 800 and 300 left, 300 are read.
        frames = std::min({frames, buffer.frameCapacity(), lengthFrames_ - position_});
        int64_t got = 0;
        if (file_) {
            // The size of this scratch vector tells the reader how much to deliver: frames times
            // channels. It is a member so that its storage is reused from block to block.
            interleaved_.resize(static_cast<size_t>(frames * channelCount_));
            got = file_->read(interleaved_);
            // The reader delivers interleaved samples, while the buffer has one block per channel.
            // Frame f of channel c is at f * channelCount_ + c, and frames beyond `got` are left
            // as they were.
            for (int64_t c = 0; c < channelCount_; ++c) {
                auto channel = buffer.channelData(c);
                for (int64_t f = 0; f < got; ++f) {
                    channel[static_cast<size_t>(f)] =
                        interleaved_[static_cast<size_t>(f * channelCount_ + c)];
                }
            }
        } else {
            got = frames;
            std::copy_n(decoded_.begin() + position_, got, buffer.channelData(0).begin());
        }
        // The position moves by the frames really read, which may be fewer than asked for, so the
        // next read continues right behind them.
        position_ += got;
        buffer.setFrameLength(got);
        return got;
    }

private:
    std::unique_ptr<platform::audio::AudioFile> file_;
    std::vector<float> decoded_;
    std::vector<float> interleaved_;
    double sampleRate_ = 0;
    uint32_t channelCount_ = 0;
    int64_t lengthFrames_ = 0;
    int64_t position_ = 0;
};

std::string describe(const std::exception& error) {
    return error.what();
}

void checkPathExists(const std::string& path) {
    // With an error code, exists() does not throw when the status cannot be read. Such a path is
    // then reported as missing.
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        throw WhisperError(WhisperError::Kind::loadAudioFailed, "Resource path does not exist " + path);
    }
}

// Converts from the file's current position onwards, so the caller sets that position first.
// Reading in blocks keeps one block of source audio in memory at a time, apart from the growing
// output. Failures are logged and give nullopt.
std::optional<AVAudioPCMBuffer> resampleFile(SourceFile& file, double sampleRate, uint32_t channelCount,
                                             const ChannelMode& channelMode,
                                             std::optional<int64_t> frameCount, uint32_t maxReadFrameSize) {
    const int64_t start = file.framePosition();
    const int64_t count = frameCount.value_or(file.lengthFrames());
    // Without a frame count, `count` is the whole file length even when the position is not 0, so
    // the end must be held to the file's length.
    const int64_t end = std::min(start + count, file.lengthFrames());
    const AVAudioFormat outputFormat{.sampleRate = sampleRate, .channelCount = channelCount};
    const double duration = static_cast<double>(count) / file.sampleRate();
    Logging::debug("Resampling " + twoDecimals(duration) + " seconds of audio");
    // 441000 frames at 44100 Hz last 10 seconds and need room for 160000 frames at 16000 Hz. A
    // fraction of a frame is cut off.
    const auto capacity = static_cast<int64_t>(duration * sampleRate);
    // A block size of 0 would make every read return nothing, so it is refused before the loop.
    if (capacity < 0 || maxReadFrameSize == 0) {
        Logging::error("Failed to create output buffer");
        return std::nullopt;
    }
    AVAudioPCMBuffer output(outputFormat, capacity);
    AVAudioPCMBuffer input(file.processingFormat(), maxReadFrameSize);
    while (file.framePosition() < end) {
        const int64_t blockStart = file.framePosition();
        const int64_t block = std::min<int64_t>(end - blockStart, maxReadFrameSize);
        Logging::debug("Resampling " + twoDecimals(static_cast<double>(blockStart) / file.sampleRate()) +
                       "s - " + twoDecimals(static_cast<double>(blockStart + block) / file.sampleRate()) +
                       "s");
        try {
            // A read of 0 frames does not move the position, and the loop would never end if it
            // went on.
            if (file.read(input, block) == 0) {
                Logging::error("Error reading audio file: unexpected end of file");
                return std::nullopt;
            }
        } catch (const std::exception& error) {
            Logging::error("Error reading audio file: " + describe(error));
            return std::nullopt;
        }
        const auto mono = AudioProcessor::convertToMono(input, channelMode);
        if (!mono) {
            Logging::error("Failed to process audio channels");
            return std::nullopt;
        }
        // Each block is resampled by itself and its length rounded by itself, so the blocks
        // together can come out slightly longer than the output's capacity. appendFrames then
        // shortens the last one and still reports success.
        const auto converted = AudioProcessor::resampleAudio(*mono, sampleRate, channelCount);
        if (!converted) {
            Logging::error("Failed to resample audio chunk");
            return std::nullopt;
        }
        if (!output.appendFrames(*converted, 0, static_cast<uint32_t>(converted->frameLength()))) {
            Logging::error("Failed to append audio chunk");
            return std::nullopt;
        }
    }
    return output;
}

// Start and end times are in seconds, and missing ones mean the beginning and the end of the file.
// The result holds one channel at the target rate whichever branch produces it.
AVAudioPCMBuffer loadFromFile(SourceFile& file, const ChannelMode& channelMode,
                              std::optional<double> startTime, std::optional<double> endTime,
                              std::optional<uint32_t> maxReadFrameSize) {
    const double sampleRate = file.sampleRate();
    const int64_t length = file.lengthFrames();
    const auto startFrame = heldSamplePosition(startTime.value_or(0.0) * sampleRate);
    const int64_t endFrame = endTime ? std::min(length, heldSamplePosition(sampleRate * *endTime)) : length;
    // The end is held to the file's length but the start is not, so a start beyond the end of the
    // file is an error here. Equal start and end pass and give an empty buffer.
    if (startFrame < 0 || startFrame > endFrame) {
        throw WhisperError(WhisperError::Kind::loadAudioFailed, "Invalid audio time range");
    }
    const int64_t frameCount = endFrame - startFrame;
    // Both branches read from the current position, so it must be set before either of them.
    file.setFramePosition(startFrame);

    std::optional<AVAudioPCMBuffer> result;
    // Mono audio at the target rate needs no conversion and is read in one go. The channel mode
    // can be ignored, because convertToMono returns a single channel unchanged too.
    if (sampleRate == kTargetSampleRate && file.channelCount() == 1) {
        result.emplace(file.processingFormat(), frameCount);
        try {
            file.read(*result, frameCount);
        } catch (const std::exception& error) {
            throw WhisperError(WhisperError::Kind::loadAudioFailed,
                               "Failed to read audio file: " + describe(error));
        }
    } else {
        result = resampleFile(file, kTargetSampleRate, 1, channelMode, frameCount,
                              maxReadFrameSize.value_or(AudioProcessor::kDefaultMaxReadFrameSize));
        if (!result)
            throw WhisperError(WhisperError::Kind::loadAudioFailed, "Failed to process audio buffer");
    }
    Logging::debug({"Audio source details - Sample Rate: ", sampleRate, " Hz, Channel Count: ",
                    static_cast<int64_t>(file.channelCount()), ", Frame Length: ", length,
                    ", Duration: ", static_cast<double>(length) / sampleRate, "s"},
                   "");
    Logging::debug({"Audio buffer details - Sample Rate: ", result->format().sampleRate,
                    " Hz, Channel Count: ", static_cast<int64_t>(result->format().channelCount),
                    ", Frame Length: ", result->frameLength(), ", Duration: ",
                    static_cast<double>(result->frameLength()) / result->format().sampleRate, "s"},
                   "");
    Logging::logMemoryUsage("After loadAudio function");
    // Returning *result alone would copy the samples, since it is not a plain local variable. The
    // move hands over the storage.
    return std::move(*result);
}

} // namespace

// Builds the hash from the case first and then its payload, so equal modes hash alike. A missing
// channel list feeds 0, while an empty list feeds 1 and a length of 0, which keeps the two apart
// as input.
size_t AudioInputConfig::ChannelMode::hashValue() const noexcept {
    size_t seed = 0;
    const auto feed = [&seed](int64_t value) {
        // The shifted seed makes the order count, so the lists 0, 1 and 1, 0 are fed in as
        // different sequences.
        seed ^= std::hash<int64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    feed(case_ == Case::specificChannel ? 0 : 1);
    if (case_ == Case::specificChannel) {
        feed(index_);
    } else if (!channels_) {
        feed(0);
    } else {
        feed(1);
        feed(std::ssize(*channels_));
        for (const int64_t channel : *channels_) feed(channel);
    }
    return seed;
}

// Writes one key named after the case. Channel 2 gives {"specificChannel":{"_0":2}}, the list 0, 1
// gives {"sumChannels":{"_0":[0,1]}}, and a missing list gives {"sumChannels":{}}. fromJson reads
// the same shapes, so the two must change together.
nlohmann::json AudioInputConfig::ChannelMode::toJson() const {
    nlohmann::json inner = nlohmann::json::object();
    if (case_ == Case::specificChannel) {
        inner["_0"] = index_;
        return {{"specificChannel", inner}};
    }
    if (channels_) inner["_0"] = *channels_;
    return {{"sumChannels", inner}};
}

ChannelMode AudioInputConfig::ChannelMode::fromJson(const nlohmann::json& value) {
    using platform::system::JsonDecodingError;
    using platform::system::JsonPath;
    const JsonPath root;
    // Exactly one key is accepted, so an object that names both cases is refused and no order of
    // preference is needed.
    if (!value.is_object() || value.size() != 1 ||
        !(value.contains("specificChannel") || value.contains("sumChannels"))) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, root,
                                "Invalid number of keys found, expected one.");
    }
    if (value.contains("specificChannel")) {
        const auto path = root.key("specificChannel");
        const auto& inner = value["specificChannel"];
        if (!inner.is_object() || !inner.contains("_0")) {
            throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, path,
                                    "No value associated with key \"_0\".");
        }
        // The extended path goes along with the value so that a decoding error can name the place
        // in the document.
        return specificChannel(platform::system::decodeJson<int64_t>(inner["_0"], path.key("_0")));
    }
    const auto path = root.key("sumChannels");
    const auto& inner = value["sumChannels"];
    if (!inner.is_object()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                                "Expected to decode a dictionary.");
    }
    // toJson leaves "_0" out when there is no list. A null is accepted with the same meaning,
    // while an empty array is kept as an empty list.
    if (!inner.contains("_0") || inner["_0"].is_null()) return sumChannels();
    return sumChannels(platform::system::decodeJson<std::vector<int64_t>>(inner["_0"], path.key("_0")));
}

AVAudioPCMBuffer AudioProcessor::loadAudio(const std::string& path, const ChannelMode& channelMode,
                                           std::optional<double> startTime, std::optional<double> endTime,
                                           std::optional<uint32_t> maxReadFrameSize) {
    // Tested first so that a missing file gets its own message instead of an error from the reader
    // or decoder.
    checkPathExists(path);
    SourceFile file(path);
    return loadFromFile(file, channelMode, startTime, endTime, maxReadFrameSize);
}

// Loads the range in pieces of up to 600 seconds, so that no single buffer has to hold a long
// recording. A file of 1500 seconds is read as 0 to 600, 600 to 1200 and 1200 to 1500.
std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& path,
                                                         const ChannelMode& channelMode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime) {
    checkPathExists(path);
    SourceFile file(path);
    double start = startTime.value_or(0.0);
    const double duration = static_cast<double>(file.lengthFrames()) / file.sampleRate();
    // An end time past the file is cut to its duration. If the start is not before the end, the
    // loop does not run and the result is empty, where loadAudio throws for a start beyond the
    // file.
    const double end = std::min(duration, endTime.value_or(duration));
    std::vector<float> samples;
    while (start < end) {
        const double pieceEnd = std::min(end, start + 600.0);
        auto piece = loadFromFile(file, channelMode, start, pieceEnd, std::nullopt);
        // This clears the samples in `piece` while copying them, which does no harm because the
        // piece is dropped at the end of the turn.
        const auto values = convertBufferToArray(piece, 1024);
        samples.insert(samples.end(), values.begin(), values.end());
        // The next piece starts at the very time the last one ended. Both are converted to a frame
        // in the same way, so no frame is lost or repeated at the seam.
        start = pieceEnd;
    }
    return samples;
}

std::vector<AudioLoadResult> AudioProcessor::loadAudio(const std::vector<std::string>& paths,
                                                       const ChannelMode& channelMode) {
    std::vector<std::future<std::vector<float>>> loads;
    loads.reserve(paths.size());
    for (const auto& path : paths) {
        // The async policy starts each load at once instead of waiting for get(). Path and mode
        // are copied into the task, so it does not depend on the caller's objects.
        loads.push_back(std::async(std::launch::async,
                                   [path, channelMode] { return loadAudioAsFloatArray(path, channelMode); }));
    }
    std::vector<AudioLoadResult> results;
    results.reserve(paths.size());
    for (auto& load : loads) {
        try {
            // Futures are read in the order of the paths, so results[i] belongs to paths[i]
            // whichever load finishes first. get() rethrows a load's error, which is stored in
            // that path's place and leaves the others intact.
            results.emplace_back(load.get());
        } catch (...) {
            results.emplace_back(std::current_exception());
        }
    }
    return results;
}

std::optional<AVAudioPCMBuffer> AudioProcessor::convertToMono(const AVAudioPCMBuffer& buffer,
                                                              const ChannelMode& mode) {
    const int64_t channelCount = buffer.format().channelCount;
    // A buffer with one channel is returned as a copy, whatever the mode says and before the
    // layout is checked.
    if (channelCount < 2) return buffer;
    if (buffer.format().isInterleaved || buffer.storageBlockCount() < channelCount) {
        Logging::error("Buffer did not contain floatChannelData.");
        return std::nullopt;
    }
    AVAudioPCMBuffer mono(AVAudioFormat{.sampleRate = buffer.format().sampleRate, .channelCount = 1},
                          buffer.frameCapacity());
    // The length must match the source before samples are written, since the new buffer starts at
    // length 0. The capacity is the source's as well, so first(frames) stays within both buffers.
    mono.setFrameLength(buffer.frameLength());
    const auto frames = static_cast<size_t>(buffer.frameLength());
    const auto channelFrames = [&](int64_t channel) { return buffer.channelData(channel).first(frames); };
    auto out = mono.channelData(0).first(frames);

    if (mode.kind() == ChannelMode::Case::specificChannel) {
        const int64_t index = mode.channelIndex();
        // An index outside the channels falls back to channel 0 without a log line. With two
        // channels, index 5 or -1 picks the first one.
        const auto from = channelFrames(index >= 0 && index < channelCount ? index : 0);
        std::copy(from.begin(), from.end(), out.begin());
        return mono;
    }
    std::vector<int64_t> selected;
    // A missing list and an empty list both mean every channel. A list whose entries are all out
    // of range is a different case and is handled below.
    if (!mode.channels() || mode.channels()->empty()) {
        for (int64_t c = 0; c < channelCount; ++c) selected.push_back(c);
    } else {
        for (const int64_t c : *mode.channels()) {
            if (c >= 0 && c < channelCount) selected.push_back(c);
        }
    }
    if (selected.empty()) {
        const auto from = channelFrames(0);
        std::copy(from.begin(), from.end(), out.begin());
        Logging::debug("No valid channel indices provided, defaulting to first channel");
        return mono;
    }
    // The sum is scaled so that its peak equals the loudest peak among the selected channels. With
    // channel peaks of 0.5 and 0.4 and a sum peaking at 0.8, the factor is 0.5 / 0.8 = 0.625,
    // which brings the sum back to 0.5. This keeps the mix from growing louder with the number of
    // channels.
    float peak = 0.0f;
    for (const int64_t c : selected) {
        peak = std::max(peak, platform::dsp::maximumMagnitude(channelFrames(c)));
        platform::dsp::add(out, channelFrames(c), out);
    }
    const float sumPeak = platform::dsp::maximumMagnitude(out);
    // The lower limit avoids dividing by zero when the channels are silent or cancel each other
    // out.
    platform::dsp::scale(out, peak / std::max(sumPeak, 0.0001f), out);
    return mono;
}

std::optional<AVAudioPCMBuffer> AudioProcessor::resampleAudio(const AVAudioPCMBuffer& buffer,
                                                              double sampleRate, uint32_t channelCount) {
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones.
    if (!(sampleRate > 0) || channelCount == 0) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    const AVAudioConverter converter{
        .inputFormat = buffer.format(),
        .outputFormat = {.sampleRate = sampleRate, .channelCount = channelCount}};
    // resampleBuffer throws, while callers of this function expect a log line and nullopt, so the
    // error is translated here.
    try {
        return resampleBuffer(buffer, converter);
    } catch (const std::exception& error) {
        Logging::error("Failed to resample buffer: " + describe(error));
        return std::nullopt;
    }
}

// Converts the valid frames of the buffer in one call. The buffer's own layout is expected to
// agree with converter.inputFormat, because the rates and channel count are taken from the
// converter and not from the buffer.
AVAudioPCMBuffer AudioProcessor::resampleBuffer(const AVAudioPCMBuffer& buffer,
                                                const AVAudioConverter& converter) {
    const auto& in = converter.inputFormat;
    const auto& out = converter.outputFormat;
    double capacity = out.sampleRate * static_cast<double>(buffer.frameLength()) / in.sampleRate;
    // 1000 frames from 44100 to 16000 Hz come to about 362.8 and become 363. A single frame comes
    // to about 0.36 and is raised to 1, so a very short block does not vanish. An empty buffer
    // gives exactly 0 and skips this step.
    if (capacity != std::trunc(capacity)) {
        const double rounded = std::max(std::nearbyint(capacity), 1.0); // ties to even in the default mode
        Logging::debug({"Rounding buffer frame capacity from", capacity, "to", rounded,
                        "to better fit new sample rate"});
        capacity = rounded;
    }
    // The test for a finite value also catches an input rate of 0, which makes the division
    // infinite or NaN. As for channels, 2 to 2 and 3 to 1 pass, while 1 to 2 is refused. The
    // checks come before the cast below, which is undefined for values that do not fit.
    if (!std::isfinite(capacity) || capacity < 0 ||
        capacity > static_cast<double>(std::numeric_limits<uint32_t>::max()) || in.isInterleaved ||
        out.isInterleaved || in.channelCount == 0 ||
        !(out.channelCount == in.channelCount || out.channelCount == 1)) {
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "Failed to create converted buffer");
    }
    AVAudioPCMBuffer output(out, static_cast<int64_t>(capacity));
    // The new buffer has length 0, so without this its converted samples would not count as
    // frames.
    output.setFrameLength(output.frameCapacity());
    const auto frames = static_cast<size_t>(buffer.frameLength());
    try {
        if (out.channelCount == in.channelCount) {
            for (int64_t c = 0; c < out.channelCount; ++c) {
                platform::audio::resampleBlock(buffer.channelData(c).first(frames), in.sampleRate,
                                               out.sampleRate, 1, output.channelData(c));
            }
        } else {
            // Several channels into one: their mean, as a down-mixing converter does.
            std::vector<float> mixed(frames, 0.0f);
            for (int64_t c = 0; c < in.channelCount; ++c) {
                platform::dsp::add(mixed, buffer.channelData(c).first(frames), mixed);
            }
            // Samples of 0.6 and 0.2 become 0.4. This is a plain mean, unlike convertToMono, which
            // restores the loudest channel's peak.
            platform::dsp::scale(mixed, 1.0f / static_cast<float>(in.channelCount), mixed);
            platform::audio::resampleBlock(mixed, in.sampleRate, out.sampleRate, 1, output.channelData(0));
        }
    } catch (const platform::audio::AudioResamplerError& error) {
        // The resampler's error is wrapped so that callers meet the same error type as for a
        // refused format.
        throw WhisperError(WhisperError::Kind::audioProcessingFailed,
                           std::string("Error converting audio: ") + error.what());
    }
    return output;
}

// Moves the valid samples out of channel 0: each part is copied and then zeroed in the buffer, so
// a second call would return silence. The frame length is left alone. With 2500 frames and a chunk
// size of 1024 the parts are 1024, 1024 and 452.
std::vector<float> AudioProcessor::convertBufferToArray(AVAudioPCMBuffer& buffer, int64_t chunkSize) {
    auto channel = buffer.channelData(0);
    if (channel.empty()) return {};
    const int64_t frames = buffer.frameLength();
    // A chunk size of 0 or less would keep the loop from advancing, so the whole length is taken
    // as one part instead.
    const int64_t block = chunkSize > 0 ? chunkSize : std::max<int64_t>(frames, 1);
    std::vector<float> samples;
    samples.reserve(static_cast<size_t>(frames));
    for (int64_t offset = 0; offset < frames; offset += block) {
        const auto part = channel.subspan(static_cast<size_t>(offset),
                                          static_cast<size_t>(std::min(block, frames - offset)));
        samples.insert(samples.end(), part.begin(), part.end());
        platform::dsp::clear(part);
    }
    return samples;
}

// Takes `toLength` samples from `startAt` on and fills up with zeros where the signal ends sooner.
// An empty signal has no valid start, so it gives nullopt and not a silent array.
std::optional<platform::ml::MLMultiArray> AudioProcessor::padOrTrimAudio(std::span<const float> array,
                                                                         int64_t startAt, int64_t toLength) {
    if (startAt < 0 || startAt >= std::ssize(array)) {
        Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    if (toLength <= 0) {
        Logging::error("Invalid padding length");
        return std::nullopt;
    }
    // With 10 samples, a start of 4 and a length of 8, the end is held to 10, so 6 samples are
    // copied and 2 places remain for padding.
    const int64_t count = std::min(startAt + toLength, std::ssize(array)) - startAt;
    platform::ml::MLMultiArray result({toLength}, platform::ml::MLMultiArrayDataType::float32);
    std::copy_n(array.begin() + startAt, count, result.data<float>()); // the rest stays zero
    return result;
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> signal) {
    return platform::dsp::rootMeanSquare(signal);
}

AudioEnergy AudioProcessor::calculateEnergy(std::span<const float> signal) {
    return {.avg = platform::dsp::rootMeanSquare(signal),
            .max = platform::dsp::maximumMagnitude(signal),
            .min = platform::dsp::minimumMagnitude(signal)};
}

// Places the level on a decibel scale where the reference is 0 and full scale is 1. With the
// default reference of 0.001 (-60 dB), an RMS of 0.1 (-20 dB) gives 40 / 60, about 0.67.
float AudioProcessor::calculateRelativeEnergy(std::span<const float> signal, std::optional<float> reference) {
    // The lower limit keeps the logarithm finite when the given reference is 0.
    const float referenceLevel = reference ? std::max(*reference, 1e-8f) : 0.001f;
    const float rms = calculateAverageEnergy(signal);
    const float referenceDb = 20.0f * std::log10(referenceLevel);
    const float relative = (20.0f * std::log10(rms) - referenceDb) / (0.0f - referenceDb);
    // Silence has a logarithm of minus infinity and ends up here as 0. The NaN test covers 0 / 0,
    // which arises when both the reference and the signal are at level 1.
    if (std::isnan(relative) || relative < 0.0f) return 0.0f;
    return std::min(relative, 1.0f);
}

// Treats each energy value as 0.1 seconds and looks at the newest ones that cover the given time.
// An empty span or a time of 0 examines nothing and returns false.
bool AudioProcessor::isVoiceDetected(std::span<const float> energy, float nextBufferInSeconds,
                                     float silenceThreshold) {
    const int64_t wanted = std::max<int64_t>(0, static_cast<int64_t>(nextBufferInSeconds / 0.1f));
    const int64_t taken = std::min(wanted, std::ssize(energy));
    const auto recent = energy.last(static_cast<size_t>(taken));
    // The newest 10 values are skipped once enough are at hand. With 30 taken, the oldest 20 are
    // examined; with 15 the minimum of 10 applies; with 6 all 6 are examined.
    const int64_t examined = std::min<int64_t>(std::max<int64_t>(taken - 10, 10), taken);
    return std::any_of(recent.begin(), recent.begin() + examined,
                       [silenceThreshold](float value) { return value > silenceThreshold; });
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> signal,
                                                                 int64_t chunkCount,
                                                                 int64_t frameLengthSamples,
                                                                 int64_t frameOverlapSamples,
                                                                 float energyThreshold) {
    std::vector<bool> active;
    // A negative count turned into size_t would ask for a huge reservation and throw, so it is
    // held to 0.
    active.reserve(static_cast<size_t>(std::max<int64_t>(chunkCount, 0)));
    const int64_t count = std::ssize(signal);
    for (int64_t i = 0; i < chunkCount; ++i) {
        // Window i starts at i * frameLengthSamples and reaches past its own length by the
        // overlap. With a length of 1600 and an overlap of 160, window 1 covers samples 1600 to
        // 3360. Windows beyond the signal become empty but still add an entry, so the result has
        // chunkCount values.
        const int64_t start = std::min(i * frameLengthSamples, count);
        const int64_t end =
            std::min(i * frameLengthSamples + frameLengthSamples + frameOverlapSamples, count);
        const auto window = signal.subspan(static_cast<size_t>(start),
                                           static_cast<size_t>(std::max<int64_t>(end - start, 0)));
        active.push_back(platform::dsp::rootMeanSquare(window) > energyThreshold);
    }
    return active;
}

std::vector<VoiceActivityRange> AudioProcessor::calculateNonSilentChunks(std::span<const float> signal) {
    // Uses a fresh detector with its default settings on each call, so nothing carries over from
    // one signal to the next.
    return EnergyVAD().calculateActiveChunks(signal);
}

} // namespace velonskrit
