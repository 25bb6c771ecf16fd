/*
 * Turns PulseAudio's source, sink and server events, and the loss of the connection, into calls of
 * one handler. The library's callbacks run on the context's loop thread and reach the handler
 * through a raw pointer to Impl. The constructor therefore installs them, and the destructor
 * removes them, while holding the loop's lock.
 */
#include "platform/audio/DeviceWatcher.hpp"

#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/PulseCaptureContext.hpp"

#include <utility>

namespace platform::audio {

struct DeviceWatcher::Impl {
    Handler handler;
    // Declared after the handler, so it is destroyed first, while the handler still exists.
    detail::PulseCaptureContext context{"Sorabeni device watch"};
    bool ended = false; // the connection ended; guarded by the loop's lock

    // Swallows exceptions because they must not unwind into the C loop that made the call.
    void notify() const {
        try {
            handler();
        } catch (...) {
            // The loop thread has no one to report to.
        }
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
        // The mask drops the bits that tell new, changed and removed apart, so all three kinds
        // notify alike.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility != PA_SUBSCRIPTION_EVENT_SOURCE && facility != PA_SUBSCRIPTION_EVENT_SINK &&
            facility != PA_SUBSCRIPTION_EVENT_SERVER) {
            return;
        }
        static_cast<const Impl*>(self)->notify();
    }

    static void onState(pa_context* context, void* self) {
        auto* impl = static_cast<Impl*>(self);
        // Comes before the early return, so that a thread waiting on the loop wakes to check again
        // on every state change.
        pa_threaded_mainloop_signal(impl->context.loop().get(), 0);
        // The states on the way to ready count as good; only a failed or terminated connection
        // passes, and `ended` lets it notify once.
        if (impl->ended || PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return;
        impl->ended = true;
        impl->notify();
    }
};

DeviceWatcher::DeviceWatcher(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    const detail::PulseCaptureLock lock(impl_->context.loop());
    pa_context* context = impl_->context.get();
    pa_context_set_state_callback(context, Impl::onState, impl_.get());
    pa_context_set_subscribe_callback(context, Impl::onEvent, impl_.get());
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    // Waits until the server watches, so that a caller that looks for its device right after this
    // returns misses no change.
    pa_operation* subscribed = pa_context_subscribe(
        context, mask,
        [](pa_context*, int, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        impl_->context.loop().get());
    // The destructor does not run when a constructor throws, so the callbacks are removed here
    // before impl_ is freed.
    if (subscribed == nullptr) {
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_set_state_callback(context, nullptr, nullptr);
        throw AudioCaptureError(AudioCaptureError::Kind::serverUnavailable, impl_->context.lastError());
    }
    // Waiting releases the lock so the loop thread can deliver the reply. State changes signal
    // too, hence the check after each wakeup.
    while (pa_operation_get_state(subscribed) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(impl_->context.loop().get());
    }
    pa_operation_unref(subscribed);
}

// Taking the lock waits out a callback in progress. It is released when the body ends, before
// impl_ and its connection are destroyed.
DeviceWatcher::~DeviceWatcher() {
    const detail::PulseCaptureLock lock(impl_->context.loop());
    pa_context_set_subscribe_callback(impl_->context.get(), nullptr, nullptr);
    pa_context_set_state_callback(impl_->context.get(), nullptr, nullptr);
}

} // namespace platform::audio
