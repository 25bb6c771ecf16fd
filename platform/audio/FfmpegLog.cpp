#include "platform/audio/FfmpegLog.hpp"

#include "platform/system/SystemLog.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <array>
#include <cstdarg>
#include <mutex>
#include <string>

namespace platform::audio::detail {

namespace {

const platform::system::SystemLog& ffmpegLog() {
    static const platform::system::SystemLog log("com.sorabeni.platform", "FFmpeg");
    return log;
}

// The library may hand a line over in pieces: each thread gathers its own until the line ends.
thread_local std::string pendingLine;
thread_local int printPrefix = 1;

void toProgramLog(void* context, int level, const char* format, va_list arguments) {
    // Below information come per-packet traces nobody reads.
    if (level > AV_LOG_INFO) return;
    std::array<char, 1024> piece{};
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, piece.data(), static_cast<int>(piece.size()),
                        &printPrefix);
    va_end(copy);
    pendingLine += piece.data();
    if (pendingLine.empty() || pendingLine.back() != '\n') return;
    pendingLine.pop_back();
    ffmpegLog().debug(pendingLine);
    pendingLine.clear();
}

} // namespace

void routeFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(toProgramLog); });
}

} // namespace platform::audio::detail
