#pragma once

// Private to platform/audio: FFmpeg's own log lines ("[aac @ 0x…] Qavg: …") go to the program's
// log at debug level instead of standard error, where the library writes them by default.

namespace platform::audio::detail {

// Installs the route for the whole process, once; every entry point that calls into FFmpeg calls
// it first. Callable from any thread.
void routeFfmpegLog();

} // namespace platform::audio::detail
