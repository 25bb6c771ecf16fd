#pragma once

// Private to platform/audio: owners of the sound-server handles that the capture side uses (a
// threaded main loop, a connected context, a record stream) and the few server queries it needs.
// Never include this from a public header.

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::audio::detail {

// The loop thread runs on return; destruction stops it, then frees it.
class PulseCaptureMainLoop {
public:
    PulseCaptureMainLoop();
    ~PulseCaptureMainLoop();
    PulseCaptureMainLoop(const PulseCaptureMainLoop&) = delete;
    PulseCaptureMainLoop& operator=(const PulseCaptureMainLoop&) = delete;

    [[nodiscard]] pa_threaded_mainloop* get() const noexcept { return loop_; }

private:
    pa_threaded_mainloop* loop_;
};

// Holds the loop's lock for its scope. Never take it on the loop thread (inside a callback).
class PulseCaptureLock {
public:
    explicit PulseCaptureLock(const PulseCaptureMainLoop& loop) : loop_(loop.get()) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~PulseCaptureLock() { pa_threaded_mainloop_unlock(loop_); }
    PulseCaptureLock(const PulseCaptureLock&) = delete;
    PulseCaptureLock& operator=(const PulseCaptureLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// One source of the server as the capture side sees it.
struct PulseCaptureSource {
    uint32_t index = 0;
    std::string name;
    std::optional<std::string> description;
    bool isMonitor = false;
    pa_sample_spec sampleSpec{};
};

// A context connected to the server named by the environment (PULSE_SERVER) or the user's
// default, on its own loop thread. The queries take the loop's lock themselves: call them from
// any thread but the loop's.
class PulseCaptureContext {
public:
    explicit PulseCaptureContext(const char* clientName); // throws AudioCaptureError
    ~PulseCaptureContext();
    PulseCaptureContext(const PulseCaptureContext&) = delete;
    PulseCaptureContext& operator=(const PulseCaptureContext&) = delete;

    [[nodiscard]] const PulseCaptureMainLoop& loop() const noexcept { return loop_; }
    [[nodiscard]] pa_context* get() const noexcept { return context_; }

    // The server's default sink and source names; empty when it has none.
    [[nodiscard]] std::string defaultSinkName();
    [[nodiscard]] std::string defaultSourceName();
    // The monitor source of the named sink; empty when the sink is unknown or has none.
    [[nodiscard]] std::string monitorOfSink(const std::string& sinkName);
    // Every source, in the server's order.
    [[nodiscard]] std::vector<PulseCaptureSource> sources();
    [[nodiscard]] std::optional<PulseCaptureSource> source(const std::string& name);
    // Throws AudioCaptureError requestFailed when the server refuses.
    void setDefaultSource(const std::string& name);

    // The server's text for the context's last error.
    [[nodiscard]] std::string lastError() const;

private:
    // Waits with the lock held until `operation` is done, then releases it.
    void await(pa_operation* operation);
    // The server's default sink and source names.
    std::pair<std::string, std::string> serverDefaults();

    PulseCaptureMainLoop loop_; // declared first: it outlives the context
    pa_context* context_ = nullptr;
};

// A record stream on one source. `reader` gets each fragment of bytes on the loop thread; it must
// not take the loop's lock. An exception it throws is kept (see failure()) and ends the delivery.
// `ended`, when given, is called once on the loop thread if the recording stream ends without a
// disconnect (the server went away, the source was removed, the stream was killed), with an
// AudioCaptureError streamFailed; it must not take the loop's lock either. `whenSourceGoes` says
// what happens when the stream's source goes away and the server would move the stream to its
// default source.
class PulseCaptureRecordStream {
public:
    using Reader = std::function<void(std::span<const std::byte>)>;
    using Ended = std::function<void(std::exception_ptr)>;

    enum class WhenSourceGoes {
        follow,        // the stream goes on wherever the server moves it
        followToInput, // it goes on on another input; moved onto a monitor, it ends (noInputSource)
        end,           // it ends (streamFailed)
    };

    // Connects and returns once the stream records; throws AudioCaptureError streamFailed. With
    // `outputSink` (the sink whose monitor `sourceName` is), the stream also ends (streamFailed)
    // once that sink is no longer the server's default output: what the desktop plays then goes
    // elsewhere, and the stream would record silence. The stream then owns the context's
    // subscription to server events.
    PulseCaptureRecordStream(PulseCaptureContext& context, const char* streamName, const pa_sample_spec& spec,
                             const std::string& sourceName, uint32_t fragmentBytes, Reader reader,
                             Ended ended = {}, WhenSourceGoes whenSourceGoes = WhenSourceGoes::follow,
                             std::string outputSink = {});
    ~PulseCaptureRecordStream(); // disconnects
    PulseCaptureRecordStream(const PulseCaptureRecordStream&) = delete;
    PulseCaptureRecordStream& operator=(const PulseCaptureRecordStream&) = delete;

    // Ends the stream (once; later calls only answer) and returns the first exception of the
    // reader, if any. No reader call runs after it returns.
    std::exception_ptr disconnect();

private:
    static void onState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onMoved(pa_stream* stream, void* self);
    static void onMovedToSource(pa_context* context, const pa_source_info* info, int eol, void* self);
    static void onServerEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                              void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    // Asks the server for its default sink; the answer may end the stream (see outputSink).
    void checkDefaultSink();
    // Marks the stream ended without a disconnect and hands `error` to `ended`; on the loop thread.
    void endOnItsOwn(std::exception_ptr error);

    PulseCaptureContext& context_;
    Reader reader_;
    Ended ended_;
    bool recording_ = false; // ready and not yet ended; guarded by the loop's lock
    // Nothing of the stream is delivered while the source that the server moved it to is being
    // looked up, nor after it ended on its own. All guarded by the loop's lock.
    bool withholding_ = false;
    bool movedToInput_ = false;
    pa_operation* moveCheck_ = nullptr;
    std::string outputSink_; // empty: the default output is not watched
    pa_operation* sinkCheck_ = nullptr;
    std::exception_ptr failure_;  // guarded by the loop's lock
    pa_stream* stream_ = nullptr; // null once disconnected
};

} // namespace platform::audio::detail
