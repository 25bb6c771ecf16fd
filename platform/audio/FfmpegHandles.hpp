#pragma once

// Private to platform/audio: owners of the FFmpeg handles that the encoder and the decoder use.
// Never include this from a public header.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

namespace platform::audio::detail {

struct CodecContextFree {
    void operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct FrameFree {
    void operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

struct PacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct SwrFree {
    void operator()(SwrContext* p) const noexcept { swr_free(&p); }
};
using Resampler = std::unique_ptr<SwrContext, SwrFree>;

struct AudioFifoFree {
    void operator()(AVAudioFifo* p) const noexcept { av_audio_fifo_free(p); }
};
using AudioFifo = std::unique_ptr<AVAudioFifo, AudioFifoFree>;

// An input file opened for demuxing.
struct InputFormatClose {
    void operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
};
using InputFormat = std::unique_ptr<AVFormatContext, InputFormatClose>;

// An output file being muxed: closes its byte stream, then frees the context.
struct OutputFormatFree {
    void operator()(AVFormatContext* p) const noexcept {
        if (p->pb != nullptr && (p->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&p->pb);
        avformat_free_context(p);
    }
};
using OutputFormat = std::unique_ptr<AVFormatContext, OutputFormatFree>;

inline std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

} // namespace platform::audio::detail
