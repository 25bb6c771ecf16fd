/*
 * Connects to the sound server for recording, answers queries about its sinks and sources, and
 * runs record streams that hand bytes to a reader. A query starts an asynchronous request under
 * the loop's lock and waits; the callback fills a struct on the caller's stack and signals. A
 * record stream works the other way round: once it is ready, its callbacks on the loop thread
 * deliver audio, check where the server moved it and watch the default output. Errors before it is
 * ready are thrown by the constructor, while later ones go to the ended callback or, if the reader
 * threw, come back from disconnect(). The context must outlive its streams, which keep a reference
 * to it.
 */
#include "platform/audio/PulseCaptureContext.hpp"

#include "platform/audio/AudioCaptureError.hpp"

#include <utility>

namespace platform::audio::detail {

namespace {

void signalLoop(void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

std::string text(const char* value) {
    return value != nullptr ? std::string(value) : std::string();
}

// What a list query gathers before it signals the waiting caller.
struct SourceQuery {
    pa_threaded_mainloop* loop = nullptr;
    std::vector<PulseCaptureSource> sources;
};

// Called once for each source with `eol` 0, then once more with a nonzero `eol` at the end of the
// list or on an error. Only that last call signals, so the waiting caller does not wake for each
// entry.
void collectSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol == 0 && info != nullptr) {
        PulseCaptureSource source;
        source.index = info->index;
        source.name = text(info->name);
        if (info->description != nullptr) source.description = std::string(info->description);
        // A source that belongs to no sink is a real input; a monitor carries the index of the
        // sink it listens to.
        source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
        source.sampleSpec = info->sample_spec;
        query->sources.push_back(std::move(source));
    }
    if (eol != 0) signalLoop(query->loop);
}

} // namespace

PulseCaptureMainLoop::PulseCaptureMainLoop() : loop_(pa_threaded_mainloop_new()) {
    if (loop_ == nullptr) {
        throw AudioCaptureError(AudioCaptureError::Kind::serverUnavailable, "no main loop");
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        // The destructor does not run when the constructor throws, so the loop is freed here.
        pa_threaded_mainloop_free(loop_);
        throw AudioCaptureError(AudioCaptureError::Kind::serverUnavailable, "the main loop does not start");
    }
}

PulseCaptureMainLoop::~PulseCaptureMainLoop() {
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

PulseCaptureContext::PulseCaptureContext(const char* clientName) {
    // The loop thread already runs, so the context may be touched only under the lock. If
    // something below throws, this local unlocks before the member `loop_` is destroyed, which has
    // to stop the thread without the lock held.
    PulseCaptureLock lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), clientName);
    if (context_ == nullptr) {
        throw AudioCaptureError(AudioCaptureError::Kind::serverUnavailable, "no context");
    }
    // Set before connecting, so that no state change goes unsignalled. The callback gets the loop
    // and not this object, which is still being built.
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) { signalLoop(loop); }, loop_.get());
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const std::string reason = lastError();
        pa_context_unref(context_);
        throw AudioCaptureError(AudioCaptureError::Kind::serverUnavailable, reason);
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            // Taken before the disconnect and unref, after which the context's error can no longer
            // be relied on.
            const std::string reason = lastError();
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            throw AudioCaptureError(AudioCaptureError::Kind::serverUnavailable, reason);
        }
        pa_threaded_mainloop_wait(loop_.get());
    }
}

PulseCaptureContext::~PulseCaptureContext() {
    // Released at the end of this body, before `loop_` is destroyed and stops its thread.
    PulseCaptureLock lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
}

// Call it with the loop's lock held or on the loop thread, as the callers here do.
std::string PulseCaptureContext::lastError() const {
    return text(pa_strerror(pa_context_errno(context_)));
}

// A null operation means that the request could not even be made, and throws. Any state but
// running ends the wait, so a cancelled operation returns normally too and the query keeps its
// initial values.
void PulseCaptureContext::await(pa_operation* operation) {
    if (operation == nullptr) {
        throw AudioCaptureError(AudioCaptureError::Kind::requestFailed, lastError());
    }
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        // Gives up the lock while it sleeps, which lets the loop thread run the query's callback.
        pa_threaded_mainloop_wait(loop_.get());
    }
    pa_operation_unref(operation);
}

std::pair<std::string, std::string> PulseCaptureContext::serverDefaults() {
    // Lives on this stack frame while the loop thread writes to it. That holds because await()
    // returns only once the operation is no longer running, and throws only when there was none.
    struct Query {
        pa_threaded_mainloop* loop;
        std::string sink;
        std::string source;
    } query{loop_.get(), {}, {}};
    PulseCaptureLock lock(loop_);
    await(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (info != nullptr) {
                q->sink = text(info->default_sink_name);
                q->source = text(info->default_source_name);
            }
            signalLoop(q->loop);
        },
        &query));
    return {std::move(query.sink), std::move(query.source)};
}

std::string PulseCaptureContext::defaultSinkName() {
    return serverDefaults().first;
}

std::string PulseCaptureContext::defaultSourceName() {
    return serverDefaults().second;
}

std::string PulseCaptureContext::monitorOfSink(const std::string& sinkName) {
    struct Query {
        pa_threaded_mainloop* loop;
        std::string monitor;
    } query{loop_.get(), {}};
    // Lets the result of defaultSinkName() be passed straight in, even when the server has no
    // default.
    if (sinkName.empty()) return {};
    PulseCaptureLock lock(loop_);
    await(pa_context_get_sink_info_by_name(
        context_, sinkName.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol == 0 && info != nullptr) q->monitor = text(info->monitor_source_name);
            // For an unknown sink this is the only call, with a negative `eol`, so `monitor` stays
            // empty.
            if (eol != 0) signalLoop(q->loop);
        },
        &query));
    return query.monitor;
}

std::vector<PulseCaptureSource> PulseCaptureContext::sources() {
    SourceQuery query{loop_.get(), {}};
    PulseCaptureLock lock(loop_);
    await(pa_context_get_source_info_list(context_, collectSource, &query));
    // A member of a local is not moved by itself on return, so the move is spelled out to save
    // copying the list. If the server ends the list with an error, what was gathered so far is
    // returned.
    return std::move(query.sources);
}

std::optional<PulseCaptureSource> PulseCaptureContext::source(const std::string& name) {
    if (name.empty()) return std::nullopt;
    SourceQuery query{loop_.get(), {}};
    PulseCaptureLock lock(loop_);
    await(pa_context_get_source_info_by_name(context_, name.c_str(), collectSource, &query));
    // An unknown name brings no entry, only the end call, and so gives the same answer as an empty
    // name.
    if (query.sources.empty()) return std::nullopt;
    return std::move(query.sources.front());
}

void PulseCaptureContext::setDefaultSource(const std::string& name) {
    struct Query {
        pa_threaded_mainloop* loop;
        // Starts as false, so a request that ends without an answer counts as refused.
        bool succeeded;
    } query{loop_.get(), false};
    PulseCaptureLock lock(loop_);
    await(pa_context_set_default_source(
        context_, name.c_str(),
        [](pa_context*, int success, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            q->succeeded = success != 0;
            signalLoop(q->loop);
        },
        &query));
    if (!query.succeeded) {
        throw AudioCaptureError(AudioCaptureError::Kind::requestFailed, lastError());
    }
}

namespace {

// Drops a query still waiting for the server's answer, so the answer reaches nobody.
void cancelPending(pa_operation*& pending) {
    if (pending == nullptr) return;
    pa_operation_cancel(pending);
    pa_operation_unref(pending);
    pending = nullptr;
}

} // namespace

PulseCaptureRecordStream::PulseCaptureRecordStream(PulseCaptureContext& context, const char* streamName,
                                                   const pa_sample_spec& spec, const std::string& sourceName,
                                                   uint32_t fragmentBytes, Reader reader, Ended ended,
                                                   WhenSourceGoes whenSourceGoes, std::string outputSink)
    : context_(context), reader_(std::move(reader)), ended_(std::move(ended)),
      outputSink_(std::move(outputSink)) {
    // Checked before the lock and any server call, so a bad format leaves nothing to undo.
    if (pa_sample_spec_valid(&spec) == 0) {
        throw AudioCaptureError(AudioCaptureError::Kind::invalidFormat, {});
    }
    PulseCaptureLock lock(context_.loop());
    stream_ = pa_stream_new(context_.get(), streamName, &spec, nullptr);
    if (stream_ == nullptr) {
        throw AudioCaptureError(AudioCaptureError::Kind::streamFailed, context_.lastError());
    }
    // The callbacks hold a bare `this`. When the constructor throws there is no object left and no
    // destructor runs, so both failure paths below remove them by hand.
    pa_stream_set_state_callback(stream_, onState, this);
    pa_stream_set_read_callback(stream_, onRead, this);
    // With `follow` a move needs no check, and with `end` the flag below forbids moves, so the
    // server ends the stream instead.
    if (whenSourceGoes == WhenSourceGoes::followToInput) pa_stream_set_moved_callback(stream_, onMoved, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    // Sets how much the server gathers before it sends a piece: 1920 bytes are 20 ms of 16-bit
    // mono at 48000 Hz.
    attributes.fragsize = fragmentBytes;
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | (whenSourceGoes == WhenSourceGoes::end ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(stream_, sourceName.c_str(), &attributes, flags) < 0) {
        const std::string reason = context_.lastError();
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        throw AudioCaptureError(AudioCaptureError::Kind::streamFailed, reason);
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) {
            // Divides the two ways of reporting: until now a failure is thrown from here, from now
            // on it goes to `ended_`. The reader may already have been called by then, because the
            // wait below gives up the lock and onRead does not look at this flag.
            recording_ = true;
            if (!outputSink_.empty()) {
                // A context has a single subscribe callback, so only one stream on it can watch
                // the default output at a time.
                pa_context_set_subscribe_callback(context_.get(), onServerEvent, this);
                if (pa_operation* subscribed =
                        pa_context_subscribe(context_.get(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
                    // Nothing waits for this request, and dropping the reference does not cancel
                    // it.
                    pa_operation_unref(subscribed);
                }
                // The default may have changed since the caller looked it up.
                checkDefaultSink();
            }
            break;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
            const std::string reason = context_.lastError();
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            throw AudioCaptureError(AudioCaptureError::Kind::streamFailed, reason);
        }
        pa_threaded_mainloop_wait(context_.loop().get());
    }
}

PulseCaptureRecordStream::~PulseCaptureRecordStream() {
    // A reader's exception was already handed out by an explicit disconnect, or is dropped with
    // the stream: a destructor cannot report it.
    (void)disconnect();
}

std::exception_ptr PulseCaptureRecordStream::disconnect() {
    // Callbacks run under the same lock, so once it is held no reader call is in progress, and
    // none can start after the callbacks are removed. For the same reason this must not be called
    // from the reader or from `ended_`.
    PulseCaptureLock lock(context_.loop());
    // Their answers must not reach a stream that is gone.
    cancelPending(moveCheck_);
    cancelPending(sinkCheck_);
    if (!outputSink_.empty()) pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    // Kept and not cleared, so a later call gives the same answer.
    return failure_;
}

void PulseCaptureRecordStream::onState(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseCaptureRecordStream*>(self);
    // Comes before the check, because the constructor waits for this signal while `recording_` is
    // still false.
    signalLoop(owner->context_.loop().get());
    // A disconnect removes this callback first, so a recording stream that fails or ends here
    // ended on its own: its owner would otherwise wait for audio that never comes.
    if (!owner->recording_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    owner->endOnItsOwn(std::make_exception_ptr(
        AudioCaptureError(AudioCaptureError::Kind::streamFailed, owner->context_.lastError())));
}

void PulseCaptureRecordStream::endOnItsOwn(std::exception_ptr error) {
    // Cleared before the call: each caller checks this flag first, so `ended_` runs at most once
    // even if the stream's state changes again afterwards.
    recording_ = false;
    if (!ended_) return;
    try {
        ended_(std::move(error));
    } catch (...) {
        // The loop thread has no one to report to.
    }
}

void PulseCaptureRecordStream::onMoved(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseCaptureRecordStream*>(self);
    if (!owner->recording_) return;
    // The server moves a stream whose input went away to its default source, which is the monitor
    // of an output when no other input is left: what the desktop plays would then be recorded as
    // the user's voice. Nothing is delivered until the new source is known to be an input.
    owner->withholding_ = true;
    // Forgets the previous answer and drops a lookup still under way. Otherwise, after two quick
    // moves, the answer about the first source could release audio from the second.
    owner->movedToInput_ = false;
    cancelPending(owner->moveCheck_);
    owner->moveCheck_ = pa_context_get_source_info_by_index(
        pa_stream_get_context(stream), pa_stream_get_device_index(stream), onMovedToSource, self);
    // Without a lookup the new source cannot be judged, so the stream ends with `withholding_`
    // still set.
    if (owner->moveCheck_ == nullptr) {
        owner->endOnItsOwn(std::make_exception_ptr(
            AudioCaptureError(AudioCaptureError::Kind::streamFailed, owner->context_.lastError())));
    }
}

// Comes in two steps. For a microphone, `eol` 0 sets `movedToInput_` and the end call lifts the
// withholding; for a monitor the flag stays false and the end call reports noInputSource. A source
// that vanished meanwhile brings only a negative `eol` and ends the same way.
void PulseCaptureRecordStream::onMovedToSource(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* owner = static_cast<PulseCaptureRecordStream*>(self);
    if (eol == 0) {
        owner->movedToInput_ = info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX;
        return;
    }
    // The answer is complete (or the source was gone already).
    if (owner->moveCheck_ != nullptr) pa_operation_unref(owner->moveCheck_);
    owner->moveCheck_ = nullptr;
    if (!owner->recording_) return;
    if (eol > 0 && owner->movedToInput_) {
        owner->withholding_ = false;
        return;
    }
    // Stays quiet until its owner disconnects it.
    owner->endOnItsOwn(
        std::make_exception_ptr(AudioCaptureError(AudioCaptureError::Kind::noInputSource, {})));
}

void PulseCaptureRecordStream::onServerEvent(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                             void* self) {
    // The type also carries bits for what happened (new, changed, removed), so only its facility
    // part is compared.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    static_cast<PulseCaptureRecordStream*>(self)->checkDefaultSink();
}

void PulseCaptureRecordStream::checkDefaultSink() {
    if (!recording_) return;
    // Keeps at most one question open, so only the newest answer counts. If the request cannot be
    // made, nothing ends; the next server event asks again.
    cancelPending(sinkCheck_);
    sinkCheck_ = pa_context_get_server_info(context_.get(), onServerInfo, this);
}

void PulseCaptureRecordStream::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
    auto* owner = static_cast<PulseCaptureRecordStream*>(self);
    // This answer comes in a single call without an end marker, so the reference is given back
    // right away, before any early return.
    if (owner->sinkCheck_ != nullptr) pa_operation_unref(owner->sinkCheck_);
    owner->sinkCheck_ = nullptr;
    // Without any default the output itself went away, which ends the stream on its own.
    if (!owner->recording_ || info == nullptr || info->default_sink_name == nullptr) return;
    if (owner->outputSink_ == info->default_sink_name) return;
    // A headset plugged in mid-meeting: the meeting now plays there, and this monitor stays silent.
    owner->withholding_ = true;
    owner->endOnItsOwn(std::make_exception_ptr(
        AudioCaptureError(AudioCaptureError::Kind::streamFailed,
                          "the default output changed to " + text(info->default_sink_name))));
}

void PulseCaptureRecordStream::onRead(pa_stream* stream, size_t, void* self) {
    auto* owner = static_cast<PulseCaptureRecordStream*>(self);
    // Takes everything that is queued, which is why the byte count passed in is not used.
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) return;
        // Nothing was taken here, so there is nothing to drop either.
        if (data == nullptr && bytes == 0) return; // nothing queued after all
        // A hole (no data but a length) is dropped: the stream had nothing to record there.
        if (data != nullptr && !owner->failure_ && !owner->withholding_) {
            try {
                owner->reader_(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes));
            } catch (...) {
                // An exception must not travel through the C library that called this. Only the
                // first is kept, since the check above stops further reader calls; `ended_` is not
                // told, and the stream stays connected until disconnect().
                owner->failure_ = std::current_exception(); // the owner's stop() rethrows it
            }
        }
        // Needed for each piece, also for holes and withheld audio: without it the same piece
        // would stay at the front of the queue and the loop would not end.
        pa_stream_drop(stream);
    }
}

} // namespace platform::audio::detail
