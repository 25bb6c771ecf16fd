#include "platform/audio/AudioDecoder.hpp"

#include "platform/audio/FfmpegHandles.hpp"
#include "platform/audio/FfmpegLog.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace platform::audio {

using namespace detail;

namespace {

class Decoding {
public:
    Decoding(const std::filesystem::path& path, int64_t sampleRate,
             const DecodedBlockHandler* onBlock = nullptr)
        : path_(path), targetRate_(sampleRate), onBlock_(onBlock) {}

    DecodedAudio run() {
        open();
        Packet packet(av_packet_alloc());
        Frame frame(av_frame_alloc());
        if (!packet || !frame) fail(AudioFileError::Kind::cannotRead, "out of memory");
        while (true) {
            const int status = av_read_frame(input_.get(), packet.get());
            if (status == AVERROR_EOF) break;
            if (status < 0) fail(AudioFileError::Kind::cannotRead, errorText(status));
            if (packet->stream_index == streamIndex_) {
                const int sent = avcodec_send_packet(codec_.get(), packet.get());
                av_packet_unref(packet.get());
                // A damaged packet is skipped, as players do.
                if (sent == AVERROR_INVALIDDATA) refusedData_ = true;
                if (sent < 0 && sent != AVERROR_INVALIDDATA) {
                    fail(AudioFileError::Kind::cannotRead, errorText(sent));
                }
                receive(frame.get());
                if (onBlock_ != nullptr && std::ssize(result_.samples) >= kBlockSamples) emitBlock(false);
            } else {
                av_packet_unref(packet.get());
            }
        }
        avcodec_send_packet(codec_.get(), nullptr);
        receive(frame.get());
        // Skipping damaged packets must not turn a file whose audio is all damaged into an empty
        // recording.
        if (refusedData_ && !decodedFrame_)
            fail(AudioFileError::Kind::cannotRead, "no packet could be decoded");
        flushResampler();
        trimToStreamDuration();
        if (onBlock_ != nullptr) emitBlock(true);
        return std::move(result_);
    }

private:
    [[noreturn]] void fail(AudioFileError::Kind kind, const std::string& detail) const {
        throw AudioFileError(kind, path_, detail);
    }

    void open() {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path_, error)) {
            fail(AudioFileError::Kind::cannotOpen, "no such file");
        }
        AVFormatContext* input = nullptr;
        if (const int status = avformat_open_input(&input, path_.c_str(), nullptr, nullptr); status < 0) {
            fail(AudioFileError::Kind::cannotOpen, errorText(status));
        }
        input_.reset(input);
        if (const int status = avformat_find_stream_info(input, nullptr); status < 0) {
            fail(AudioFileError::Kind::cannotOpen, errorText(status));
        }
        const AVCodec* decoder = nullptr;
        streamIndex_ = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (streamIndex_ == AVERROR_DECODER_NOT_FOUND)
            fail(AudioFileError::Kind::unsupportedFormat, "no decoder");
        if (streamIndex_ < 0 || decoder == nullptr) fail(AudioFileError::Kind::cannotOpen, "no audio stream");
        codec_.reset(avcodec_alloc_context3(decoder));
        if (!codec_) fail(AudioFileError::Kind::cannotRead, "out of memory");
        if (avcodec_parameters_to_context(codec_.get(), input->streams[streamIndex_]->codecpar) < 0) {
            fail(AudioFileError::Kind::cannotOpen, "codec parameters");
        }
        if (const int status = avcodec_open2(codec_.get(), decoder, nullptr); status < 0) {
            fail(AudioFileError::Kind::unsupportedFormat, errorText(status));
        }
        if (codec_->sample_rate < 1 || codec_->ch_layout.nb_channels < 1) {
            fail(AudioFileError::Kind::cannotOpen, "no sample rate or channels");
        }
        result_.sampleRate = targetRate_ > 0 ? targetRate_ : codec_->sample_rate;
    }

    void makeResampler(AVFrame* frame) {
        SwrContext* swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout layout{};
        if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0) {
            fail(AudioFileError::Kind::cannotRead, "channel layout");
        }
        const int made =
            swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(result_.sampleRate), &layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (made < 0 || swr == nullptr) {
            fail(AudioFileError::Kind::unsupportedFormat, "cannot convert the samples");
        }
        resampler_.reset(swr);
        if (swr_init(swr) < 0) fail(AudioFileError::Kind::unsupportedFormat, "cannot convert the samples");
        inputRate_ = frame->sample_rate;
        inputChannels_ = frame->ch_layout.nb_channels;
        inputSampleFormat_ = frame->format;
    }

    void convert(const uint8_t** data, int frames) {
        const int capacity = swr_get_out_samples(resampler_.get(), frames);
        if (capacity <= 0) return;
        const auto start = result_.samples.size();
        result_.samples.resize(start + static_cast<std::size_t>(capacity));
        auto* out = reinterpret_cast<uint8_t*>(result_.samples.data() + start);
        const int got = swr_convert(resampler_.get(), &out, capacity, data, frames);
        if (got < 0) fail(AudioFileError::Kind::cannotRead, "cannot convert the samples");
        result_.samples.resize(start + static_cast<std::size_t>(got));
    }

    void receive(AVFrame* frame) {
        while (true) {
            const int status = avcodec_receive_frame(codec_.get(), frame);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status == AVERROR_INVALIDDATA) {
                refusedData_ = true;
                continue;
            }
            if (status < 0) fail(AudioFileError::Kind::cannotRead, errorText(status));
            if (frame->sample_rate < 1 || frame->ch_layout.nb_channels < 1) {
                fail(AudioFileError::Kind::cannotRead, "invalid frame");
            }
            decodedFrame_ = true;
            if (resampler_ && frame->sample_rate != inputRate_)
                fail(AudioFileError::Kind::unsupportedFormat, "rate changes");
            // Streamed formats may switch between mono and stereo from one packet to the next; the
            // converter reads as many planes as it was made for, so it is made anew (after giving
            // out what it still holds).
            if (resampler_ &&
                (frame->ch_layout.nb_channels != inputChannels_ || frame->format != inputSampleFormat_)) {
                convert(nullptr, 0);
                resampler_.reset();
            }
            if (!resampler_) makeResampler(frame);
            convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame);
        }
    }

    // Decoders hand out whole codec frames; the container's duration (its edit list) says where
    // the audio really ends, so the padding of the last frame is dropped.
    void trimToStreamDuration() {
        // A duration guessed from the bit rate (a raw stream without an index) marks no end: a
        // quiet end has fewer bytes per second than the start the guess was taken from.
        if (input_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return;
        const AVStream* stream = input_->streams[streamIndex_];
        if (stream->duration <= 0 || stream->time_base.num <= 0 || stream->time_base.den <= 0) return;
        const int64_t frames = av_rescale_q(stream->duration, stream->time_base,
                                            AVRational{1, static_cast<int>(result_.sampleRate)});
        const int64_t kept = frames - emitted_;
        if (frames > 0 && kept < std::ssize(result_.samples))
            result_.samples.resize(static_cast<std::size_t>(std::max<int64_t>(kept, 0)));
    }

    // Hands the samples so far to the handler, keeping one codec frame's worth back while decoding
    // goes on, so that the end can still be trimmed to the stream's duration.
    void emitBlock(bool last) {
        const int64_t keep = last ? 0 : kHoldBackSamples;
        const int64_t count = std::ssize(result_.samples) - keep;
        if (count > 0) {
            (*onBlock_)(std::span<const float>(result_.samples.data(), static_cast<std::size_t>(count)),
                        result_.sampleRate);
            result_.samples.erase(result_.samples.begin(), result_.samples.begin() + count);
            emitted_ += count;
        }
    }

    // About a second of audio per block; more than any codec frame is held back.
    static constexpr int64_t kBlockSamples = 65'536;
    static constexpr int64_t kHoldBackSamples = 16'384;

    void flushResampler() {
        if (resampler_) convert(nullptr, 0); // else an empty stream: no samples
    }

    std::filesystem::path path_;
    int64_t targetRate_;
    int inputRate_ = 0;
    int inputChannels_ = 0;
    int inputSampleFormat_ = AV_SAMPLE_FMT_NONE;
    InputFormat input_;
    CodecContext codec_;
    Resampler resampler_;
    int streamIndex_ = -1;
    DecodedAudio result_;
    const DecodedBlockHandler* onBlock_;
    int64_t emitted_ = 0;
    bool refusedData_ = false;  // a packet was skipped as damaged
    bool decodedFrame_ = false; // a packet gave audio
};

} // namespace

DecodedAudio decodeAudioFile(const std::filesystem::path& path, int64_t sampleRate) {
    routeFfmpegLog();
    return Decoding(path, sampleRate).run();
}

int64_t decodeAudioFile(const std::filesystem::path& path, int64_t sampleRate,
                        const DecodedBlockHandler& onBlock) {
    routeFfmpegLog();
    return Decoding(path, sampleRate, &onBlock).run().sampleRate;
}

} // namespace platform::audio
