// Reopens of the stream: a device change or a new preference waits for a safe moment while a stream
// plays, and a reopen takes in what is queued before its attempt.
#include "native_audio/engine/owner_parts.hpp"

#include "diagnostics/global.hpp"

namespace velmo::native_audio {

// The same device name is not enough: the rate and channel count must match too, so a device whose
// format changed under the same name gives false. A failed query also gives false.
bool Owner::still_on(const OpenedOn& o) {
    begin_call(1);
    auto dev = host_->default_output_device();
    bool same = false;
    if (dev.ok() && dev.value()->name() == o.device) {
        stage(5);
        auto cfg = dev.value()->default_output_config();
        same = cfg.ok() && cfg.value().sample_rate == o.rate && cfg.value().channels == o.channels;
    }
    end_call();
    return same;
}

// The cause is stored before the wait and read back from cause_ afterwards, so a value written
// there meanwhile is the one used. A stop during the wait returns without reopening.
void Owner::deferred_reopen(const char* cause) {
    cause_ = cause;
    if (!await_safe_reopen()) return;
    reset_start_count();
    reopen(cause_);
}

void Owner::refuse_force_reopen(const OwnerMsg& m) {
    diagnostics::diag_event(
        "native_audio.force_reopen_refused", diagnostics::Level::Warn,
        "a forced reopen arrived for a divergence that is no longer current - refusing, so "
        "the VELMO-119 exemption is never spent on healthy audio",
        {{"device_gen", m.a}, {"source_gen", m.b}});
}

// True means reopen now, false means the owner is stopping.
bool Owner::await_safe_reopen() {
    bool died = false;
    while (!h_.stop->load()) {
        // Phase 1 is playing without a hold, so the lock, which the render callback only tries, is
        // left alone then. The phase can be stale, hence the second check under the lock.
        if (died || h_.delivery_phase->load() != 1) {
            std::vector<EngineEvent> pending;
            bool ends = false;
            {
                std::lock_guard<std::mutex> g(h_.core->lock);
                EngineState& s = h_.core->state;
                ends = died || !s.transport.playing || s.transport.holding;
                if (ends) {
                    declare_device_lost(s);
                    pending.swap(s.pending_events);
                    // The swap left a vector with no reserved room, and the render thread must not
                    // allocate when it adds events.
                    s.pending_events.reserve(kPendingEventCapacity);
                }
            }
            if (ends) {
                for (auto& e : pending) events_->enqueue(std::move(e));
                h_.callback_playing->store(false);
                h_.delivery_phase->store(0);
                return true;
            }
        }
        auto m = h_.owner_tx->recv_for(std::chrono::milliseconds(cfg_.owner.defer_poll_ms));
        if (!m) continue;
        switch (serve(*m, At::Deferral)) {
            case Then::GoOn:
                break;
            case Then::EndDeferral:
                return true;
            case Then::StreamDied:
                // The next pass ends the wait whatever the transport says.
                died = true;
                break;
            case Then::Stop:
                return false;
        }
    }
    return false;
}

void Owner::reset_start_count() {
    auto started = std::move(started_);
    started_.reset();
    if (started && started->load()) consecutive_ = 0;
}

void Owner::reopen(const char* cause, std::optional<OwnerMsg> pending) {
    cause_ = cause;
    stop_fill();
    Staging st;
    // The message already taken off the queue goes before those still in it, which keeps their
    // order.
    if (pending) serve(*pending, At::Reopen, &st);
    while (auto m = h_.owner_tx->try_recv()) serve(*m, At::Reopen, &st);
    begin_call(4);
    close_stream_guarded();
    end_call();
    end_stall();
    open_attempt(cause_);
    // What was staged is settled only after the attempt to open.
    settle(std::move(st));
}

}  // namespace velmo::native_audio
