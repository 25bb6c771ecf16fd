/*
 * Plays mono float samples through a PulseAudio stream, pulling them from a render function that
 * the caller supplies. The constructor connects a context and waits until it is ready; start()
 * then opens a stream or, while one still plays, swaps the render function, and stop() closes the
 * stream but keeps the connection. Samples are produced on the loop thread in the write callback,
 * so stream, context and render function are shared with the calling threads under the loop's
 * lock. The state callbacks do nothing but signal, which wakes a caller waiting for a context or
 * stream to become ready.
 */
#include "platform/audio/PulseAudioOutput.hpp"

#include <pulse/pulseaudio.h>

#include <vector>

namespace platform::audio {

// Joins the text for the kind with the detail, if there is one: streamFailed with "sample rate 0"
// reads "The playback stream cannot be opened: sample rate 0".
AudioOutputError::AudioOutputError(Kind kind, std::string detail)
    : std::runtime_error(std::string(kind == Kind::connectionFailed
                                         ? "The sound server cannot be reached"
                                         : "The playback stream cannot be opened") +
                         (detail.empty() ? "" : ": " + detail)),
      kind_(kind) {}

namespace {

struct MainLoopFree {
    void operator()(pa_threaded_mainloop* loop) const noexcept {
        // Stopping waits for the loop thread to finish, so the loop must be released without its
        // lock held and not from one of its callbacks.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};

// Holds the loop's lock for a scope; callbacks run on the loop thread under the same lock.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    // A copy would unlock the loop a second time.
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

} // namespace

struct PulseAudioOutput::Impl {
    int64_t sampleRate = 0;
    std::string applicationName;
    std::unique_ptr<pa_threaded_mainloop, MainLoopFree> loop;
    // A counted reference with no owning wrapper: each path that gives up the context has to unref
    // it by hand.
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Render render; // touched under the loop lock

    // Wakes whoever sits in pa_threaded_mainloop_wait. The 0 means the loop thread does not wait
    // for the woken caller to acknowledge; callers read the state again themselves.
    static void signal(void* userdata) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(userdata)->loop.get(), 0);
    }
    static void contextState(pa_context*, void* userdata) { signal(userdata); }
    static void streamState(pa_stream*, void* userdata) { signal(userdata); }

    // Runs on the loop thread, which already holds the lock, so neither this nor the render
    // function may take it. The library passes the number of bytes it wants.
    static void write(pa_stream* stream, size_t bytes, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        void* data = nullptr;
        size_t available = bytes;
        // The library lends its own buffer and may change the size, so the frame count comes from
        // `available` and not from `bytes`: 3840 bytes give 960 mono frames of 4 bytes.
        if (pa_stream_begin_write(stream, &data, &available) < 0 || data == nullptr) return;
        const std::size_t frames = available / sizeof(float);
        std::span<float> out(static_cast<float*>(data), frames);
        if (self->render) {
            self->render(out);
        } else {
            // The lent buffer has unspecified content, so without a render function it is filled
            // with silence.
            std::fill(out.begin(), out.end(), 0.0f);
        }
        pa_stream_write(stream, data, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    // Needs the loop's lock. The callbacks go first, so that disconnecting cannot call back into
    // this object, and clearing `render` releases whatever it captured. Without a stream it does
    // nothing, which makes a repeated stop() harmless.
    void closeStream() {
        if (stream == nullptr) return;
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        render = nullptr;
    }

    // Replaces a connection the server ended (it quit or restarted) by a new one; under the
    // loop's lock. Throws AudioOutputError (connectionFailed) and keeps the old one then.
    void reconnect() {
        // Created before anything old is torn down, so a failure here leaves the present context
        // in place.
        pa_context* fresh = pa_context_new(pa_threaded_mainloop_get_api(loop.get()), applicationName.c_str());
        if (fresh == nullptr) throw AudioOutputError(AudioOutputError::Kind::connectionFailed, "no context");
        closeStream();
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        // From here on the member holds the fresh context even when connecting fails. Its state is
        // then not a good one, so the next start() comes back here and tries again.
        context = fresh;
        pa_context_set_state_callback(context, &Impl::contextState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            throw AudioOutputError(AudioOutputError::Kind::connectionFailed,
                                   pa_strerror(pa_context_errno(context)));
        }
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) return;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                throw AudioOutputError(AudioOutputError::Kind::connectionFailed,
                                       pa_strerror(pa_context_errno(context)));
            }
            // Waiting gives up the lock, so the loop thread can advance the connection, and takes
            // it again before returning. A wake-up says only that something changed, hence the
            // loop.
            pa_threaded_mainloop_wait(loop.get());
        }
    }
};

PulseAudioOutput::PulseAudioOutput(int64_t sampleRate, std::string applicationName)
    : impl_(std::make_unique<Impl>()) {
    // Checked before any sound-server object exists, so a bad rate leaves nothing to release.
    if (sampleRate < 1 || sampleRate > 384'000) {
        throw AudioOutputError(AudioOutputError::Kind::streamFailed,
                               "sample rate " + std::to_string(sampleRate));
    }
    impl_->sampleRate = sampleRate;
    impl_->applicationName = applicationName;
    impl_->loop.reset(pa_threaded_mainloop_new());
    if (!impl_->loop) throw AudioOutputError(AudioOutputError::Kind::connectionFailed, "no main loop");
    pa_threaded_mainloop* loop = impl_->loop.get();
    impl_->context = pa_context_new(pa_threaded_mainloop_get_api(loop), applicationName.c_str());
    if (impl_->context == nullptr)
        throw AudioOutputError(AudioOutputError::Kind::connectionFailed, "no context");
    pa_context_set_state_callback(impl_->context, &Impl::contextState, impl_.get());
    // The loop thread starts only after the connect request, so the context calls up to here need
    // no lock.
    if (pa_context_connect(impl_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop) < 0) {
        // Copied first, because the error is read from the context that the next line gives up.
        // The destructor does not run when a constructor throws, so the context is released here;
        // `impl_` frees the loop.
        const std::string detail = pa_strerror(pa_context_errno(impl_->context));
        pa_context_unref(impl_->context);
        impl_->context = nullptr;
        throw AudioOutputError(AudioOutputError::Kind::connectionFailed, detail);
    }
    // Carries the error out of the locked scope, since the loop may not be stopped while this
    // thread holds its lock. Empty means connected.
    std::string failure;
    {
        LoopLock lock(loop);
        while (true) {
            const pa_context_state_t state = pa_context_get_state(impl_->context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                failure = pa_strerror(pa_context_errno(impl_->context));
                break;
            }
            pa_threaded_mainloop_wait(loop);
        }
    }
    if (!failure.empty()) {
        impl_->loop.reset(); // stops the loop thread before the context goes
        pa_context_unref(impl_->context);
        impl_->context = nullptr;
        throw AudioOutputError(AudioOutputError::Kind::connectionFailed, failure);
    }
}

PulseAudioOutput::~PulseAudioOutput() {
    if (!impl_ || !impl_->loop) return;
    {
        LoopLock lock(impl_->loop.get());
        impl_->closeStream();
        pa_context_set_state_callback(impl_->context, nullptr, nullptr);
        pa_context_disconnect(impl_->context);
    }
    // Comes after the scope above, so the lock is free when the loop thread is stopped.
    impl_->loop.reset();
    pa_context_unref(impl_->context);
}

int64_t PulseAudioOutput::sampleRate() const {
    return impl_->sampleRate;
}

void PulseAudioOutput::start(Render render) {
    pa_threaded_mainloop* loop = impl_->loop.get();
    LoopLock lock(loop);
    // A stream the server ended cannot play again.
    if (impl_->stream != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(impl_->stream)))
        impl_->closeStream();
    // A stream that still plays is kept. The lock makes the swap fall between two write callbacks,
    // never inside one.
    if (impl_->stream != nullptr) {
        impl_->render = std::move(render);
        return;
    }
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(impl_->context))) impl_->reconnect();
    const pa_sample_spec spec{
        .format = PA_SAMPLE_FLOAT32LE, .rate = static_cast<uint32_t>(impl_->sampleRate), .channels = 1};
    impl_->stream = pa_stream_new(impl_->context, "Recording playback", &spec, nullptr);
    if (impl_->stream == nullptr) {
        throw AudioOutputError(AudioOutputError::Kind::streamFailed,
                               pa_strerror(pa_context_errno(impl_->context)));
    }
    // Set before connecting: the write callback can run as soon as the wait below gives up the
    // lock.
    impl_->render = std::move(render);
    pa_stream_set_state_callback(impl_->stream, &Impl::streamState, impl_.get());
    pa_stream_set_write_callback(impl_->stream, &Impl::write, impl_.get());
    // About 100 ms ahead of the speaker: positions stay close to what is heard, and a busy
    // machine does not run the buffer dry.
    const auto bytesPerSecond = static_cast<uint32_t>(impl_->sampleRate * sizeof(float));
    const pa_buffer_attr attributes{.maxlength = UINT32_MAX,
                                    .tlength = bytesPerSecond / 10,
                                    .prebuf = UINT32_MAX,
                                    .minreq = bytesPerSecond / 100,
                                    .fragsize = UINT32_MAX};
    if (pa_stream_connect_playback(impl_->stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0) {
        const std::string detail = pa_strerror(pa_context_errno(impl_->context));
        impl_->closeStream();
        throw AudioOutputError(AudioOutputError::Kind::streamFailed, detail);
    }
    while (true) {
        const pa_stream_state_t state = pa_stream_get_state(impl_->stream);
        if (state == PA_STREAM_READY) return;
        if (!PA_STREAM_IS_GOOD(state)) {
            // Read before closeStream(), whose own calls could replace the context's last error.
            const std::string detail = pa_strerror(pa_context_errno(impl_->context));
            impl_->closeStream();
            throw AudioOutputError(AudioOutputError::Kind::streamFailed, detail);
        }
        pa_threaded_mainloop_wait(loop);
    }
}

bool PulseAudioOutput::hasFailed() const {
    LoopLock lock(impl_->loop.get());
    // After stop(), or before the first start(), there is nothing that could have failed, even if
    // the connection is gone; start() renews that.
    if (impl_->stream == nullptr) return false;
    return !PA_STREAM_IS_GOOD(pa_stream_get_state(impl_->stream)) ||
           !PA_CONTEXT_IS_GOOD(pa_context_get_state(impl_->context));
}

// Closes without draining, so samples still buffered may go unheard. The context stays connected
// for the next start().
void PulseAudioOutput::stop() {
    LoopLock lock(impl_->loop.get());
    impl_->closeStream();
}

} // namespace platform::audio
