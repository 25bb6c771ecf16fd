/*
 * Turns interleaved float samples into AAC packets in an MPEG-4 audio file through FFmpeg's
 * encoder and muxer. create() checks the format, then opens the encoder, the stream and the file,
 * and writes the header. write() splits samples by channel into a queue; drainFifo() cuts the
 * queue into encoder-sized frames, and encode() hands the resulting packets to the muxer. finish()
 * must come last: it empties the queue, then the encoder, and completes the file. FFmpeg's
 * failures surface as AudioFileError.
 */
#include "platform/audio/AacFileWriter.hpp"

#include "platform/audio/FfmpegHandles.hpp"
#include "platform/audio/FfmpegLog.hpp"
#include "platform/system/Files.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace platform::audio {

using namespace detail;

struct AacFileWriter::Impl {
    std::filesystem::path path;
    AudioFormat format;
    OutputFormat output;
    CodecContext codec;
    AVStream* stream = nullptr; // owned by output
    AudioFifo fifo;
    Frame frame;
    Packet packet;
    std::vector<float> planar; // one write's samples, channel after channel
    // Counted in samples per channel, because the codec's time base is one over the sample rate.
    int64_t nextPts = 0;
    bool finished = false;

    [[noreturn]] void fail(const std::string& detail) const {
        throw AudioFileError(AudioFileError::Kind::cannotWrite, path, detail);
    }

    // Sends one frame (or the end of stream for nullptr) and writes every packet it yields.
    void encode(AVFrame* input) {
        int status = avcodec_send_frame(codec.get(), input);
        if (status < 0) fail(errorText(status));
        while (true) {
            status = avcodec_receive_packet(codec.get(), packet.get());
            // EAGAIN means the encoder wants more input before it yields another packet; EOF
            // follows the nullptr that ends the stream. Draining up to either one leaves the
            // encoder ready for the next send.
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status < 0) fail(errorText(status));
            // The muxer may replace the stream's time base when it writes the header, so packet
            // times are converted to the one it holds now.
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The muxer takes over the packet's data and leaves the packet blank, so it can be
            // received into again without an unref.
            status = av_interleaved_write_frame(output.get(), packet.get());
            if (status < 0) fail(errorText(status));
        }
    }

    // Encodes whole encoder frames from the queue; with `flush`, also the partial last one.
    void drainFifo(bool flush) {
        const int frameSize = codec->frame_size > 0 ? codec->frame_size : 1024;
        // Without `flush`, a remainder shorter than a frame waits for the next write: at 1024 per
        // frame, 777 queued samples encode nothing. With it, 16,001 samples end in a short frame
        // of 641.
        while (av_audio_fifo_size(fifo.get()) >= frameSize || (flush && av_audio_fifo_size(fifo.get()) > 0)) {
            const int count = std::min(frameSize, av_audio_fifo_size(fifo.get()));
            // The encoder may still hold a reference to the last buffer, so each round drops it
            // and allocates a new one. The unref also clears the fields, which is why they are all
            // set again.
            av_frame_unref(frame.get());
            frame->nb_samples = count;
            frame->format = codec->sample_fmt;
            frame->sample_rate = codec->sample_rate;
            if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0) fail("channel layout");
            if (av_frame_get_buffer(frame.get(), 0) < 0) fail("out of memory");
            if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), count) != count) {
                fail("cannot read the sample queue");
            }
            frame->pts = nextPts;
            nextPts += count;
            encode(frame.get());
        }
    }
};

namespace {

// The encoder refuses a frame that holds NaN, an infinity or a value near one, and its overlap
// carries such a sample into the next frame too: one bad sample from the sound server would cost
// the whole file. NaN becomes silence; anything else is kept within a bound far above full scale.
constexpr float kLargestEncodedSample = 64.0F;

float encodable(float sample) noexcept {
    // Tested first, because comparisons with NaN are false and std::clamp would return it
    // unchanged.
    if (std::isnan(sample)) return 0.0F;
    return std::clamp(sample, -kLargestEncodedSample, kLargestEncodedSample);
}

} // namespace

AacFileWriter::AacFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because destroying the unique_ptr needs the complete Impl.
AacFileWriter::AacFileWriter(AacFileWriter&&) noexcept = default;
AacFileWriter& AacFileWriter::operator=(AacFileWriter&&) noexcept = default;
AacFileWriter::~AacFileWriter() = default;

AacFileWriter AacFileWriter::create(const std::filesystem::path& path, AudioFormat format, int64_t bitRate) {
    routeFfmpegLog();
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->format = format;
    const auto refuse = [&](const std::string& detail) {
        throw AudioFileError(AudioFileError::Kind::unsupportedFormat, path, detail);
    };
    // The negated comparison also catches NaN. The range checks precede the cast because
    // converting an out-of-range double to int is undefined; the equality then refuses fractional
    // rates such as 44100.5.
    if (!(format.sampleRate >= 1) || format.sampleRate > 96'000 ||
        format.sampleRate != static_cast<double>(static_cast<int>(format.sampleRate)) ||
        format.channelsPerFrame < 1 || format.channelsPerFrame > 8 || bitRate < 1) {
        refuse("rate " + std::to_string(format.sampleRate) + ", channels " +
               std::to_string(format.channelsPerFrame) + ", bit rate " + std::to_string(bitRate));
    }

    AVFormatContext* output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, "ipod", path.c_str()) < 0 || output == nullptr) {
        refuse("no MPEG-4 audio muxer");
    }
    impl->output.reset(output);

    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    if (encoder == nullptr) refuse("no AAC encoder");
    impl->codec.reset(avcodec_alloc_context3(encoder));
    if (!impl->codec) refuse("out of memory");
    AVCodecContext* codec = impl->codec.get();
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = static_cast<int>(format.sampleRate);
    av_channel_layout_default(&codec->ch_layout, static_cast<int>(format.channelsPerFrame));
    codec->bit_rate = bitRate;
    codec->time_base = AVRational{1, codec->sample_rate};
    // Must be set before the encoder opens: the container stores the codec configuration once in
    // its header, and the encoder prepares it while opening.
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int status = avcodec_open2(codec, encoder, nullptr); status < 0) refuse(errorText(status));

    impl->stream = avformat_new_stream(output, nullptr);
    if (impl->stream == nullptr) refuse("out of memory");
    impl->stream->time_base = codec->time_base;
    if (avcodec_parameters_from_context(impl->stream->codecpar, codec) < 0) refuse("codec parameters");

    // The first step that touches the disk: a refusal above leaves an existing file as it was,
    // while opening truncates it.
    if (const int status = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE); status < 0) {
        throw AudioFileError(AudioFileError::Kind::cannotCreate, path, errorText(status));
    }
    if (const int status = avformat_write_header(output, nullptr); status < 0) {
        throw AudioFileError(AudioFileError::Kind::cannotCreate, path, errorText(status));
    }
    // 8192 samples per channel is only the starting size; the queue grows when a larger block is
    // written.
    impl->fifo.reset(av_audio_fifo_alloc(codec->sample_fmt, codec->ch_layout.nb_channels, 8192));
    impl->frame.reset(av_frame_alloc());
    impl->packet.reset(av_packet_alloc());
    if (!impl->fifo || !impl->frame || !impl->packet) refuse("out of memory");
    return AacFileWriter(std::move(impl));
}

void AacFileWriter::write(std::span<const float> samples) {
    Impl& impl = *impl_;
    if (impl.finished) impl.fail("already finished");
    const int64_t channels = impl.format.channelsPerFrame;
    if (std::ssize(samples) % channels != 0) impl.fail("partial frame");
    const int64_t frames = std::ssize(samples) / channels;
    if (frames == 0) return;
    // The queue counts in int; an eighth of its range leaves room for multiplying by up to eight
    // channels.
    if (frames > INT32_MAX / 8) impl.fail("block too large");
    impl.planar.resize(samples.size());
    std::vector<void*> planes(static_cast<std::size_t>(channels));
    // Two stereo frames L0 R0 L1 R1 become L0 L1 R0 R1, with the second plane starting at offset
    // 2.
    for (int64_t c = 0; c < channels; ++c) {
        float* plane = impl.planar.data() + c * frames;
        for (int64_t i = 0; i < frames; ++i)
            plane[i] = encodable(samples[static_cast<std::size_t>(i * channels + c)]);
        planes[static_cast<std::size_t>(c)] = plane;
    }
    if (av_audio_fifo_write(impl.fifo.get(), planes.data(), static_cast<int>(frames)) != frames) {
        impl.fail("cannot queue samples");
    }
    impl.drainFifo(false);
}

void AacFileWriter::finish() {
    Impl& impl = *impl_;
    if (impl.finished) impl.fail("already finished");
    // Set before the steps that can throw, so a failed finish() cannot be repeated on a
    // half-flushed encoder.
    impl.finished = true;
    impl.drainFifo(true);
    impl.encode(nullptr);
    // The trailer goes out through pb, so closing comes after it. Closing flushes buffered bytes
    // and can itself fail, hence the second check.
    if (const int status = av_write_trailer(impl.output.get()); status < 0) impl.fail(errorText(status));
    if (const int status = avio_closep(&impl.output->pb); status < 0) impl.fail(errorText(status));
    // A finished file usually replaces its source, which the caller deletes next: it must be on
    // the disk first.
    try {
        platform::system::syncToDisk(impl.path);
    } catch (const platform::system::FileError& error) {
        // Rethrown as the one error type that finish() promises its callers.
        impl.fail(error.what());
    }
}

} // namespace platform::audio
