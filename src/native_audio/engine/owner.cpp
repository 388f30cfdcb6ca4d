// The stream owner's loop: it waits for the next message or a scheduled retry, and serves every
// message kind in one place wherever it arrives (the loop, the wait for a safe reopen, a reopen).
#include "native_audio/engine/owner.hpp"
#include "native_audio/engine/owner_parts.hpp"

#include <string_view>

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

// The first open is settled with nothing staged, and its outcome decides how the loop waits: with
// a stream up, or with no retry planned, it blocks on the channel; otherwise it sleeps no longer
// than the retry deadline.
void Owner::run() {
    open_attempt(cause_);
    settle(Staging{});
    // Waits for the next message without waking up meanwhile, or until a scheduled retry is due.
    while (!h_.stop->load() && !stopping_) {
        std::optional<OwnerMsg> m;
        if (!stream_ && retry_deadline_) {
            const auto now = Clock::now();
            if (now >= *retry_deadline_) {
                reopen("scheduled");
                continue;
            }
            // Rounded up, because rounding 0.4 ms down to 0 would make the loop spin until the
            // deadline; it waits 1 ms instead.
            m = h_.owner_tx->recv_for(std::chrono::ceil<std::chrono::milliseconds>(*retry_deadline_ - now));
        } else {
            m = h_.owner_tx->recv();
        }
        // No message means either a timeout, which goes round again to find the retry due, or a
        // closed channel, which ends the owner.
        if (!m) {
            if (h_.owner_tx->closed()) break;
            continue;
        }
        if (serve(*m, At::Loop) == Then::Stop) break;
    }
    // The fill worker is told to stop before the stream is closed.
    stop_fill();
    if (stream_) {
        begin_call(4);
        close_stream_guarded();
        end_call();
    }
}

void Owner::log_stream_died(const OwnerMsg& m) {
    util::console_line("[native-audio] stream error: " + m.text);
    diagnostics::diag_event("native_audio.stream_died", diagnostics::Level::Warn,
                            "output stream died - the owner reopens",
                            {{"error", diagnostics::redact_text(m.text)}});
}

// The place a message arrives decides what may be done with it. In a reopen, requests are staged
// in st, which must not be null there, and settle answers them later. In a deferral, the result
// tells the waiting caller whether to go on, end the wait or handle a dead stream. Only the loop
// starts a reopen for a device or preference change.
Owner::Then Owner::serve(OwnerMsg& m, At at, Staging* st) {
    const bool reopening = at == At::Reopen;
    switch (m.tag) {
        case OwnerMsg::Tag::AwaitLive:
            if (reopening) {
                if (m.live_reply) st->live.push_back(std::move(m.live_reply));
            } else if (stream_) {
                if (m.live_reply) m.live_reply->answer(true);
            } else {
                // The request itself travels into the reopen, so m must not be used after this
                // call.
                reopen("demand", std::move(m));
            }
            return Then::GoOn;
        case OwnerMsg::Tag::Commit:
            if (reopening)
                stage_commit(*st, m);
            else if (stream_)
                commit(m);
            else
                reopen("demand", std::move(m));
            return Then::GoOn;
        case OwnerMsg::Tag::CancelLoad:
            // The mark goes up before the staged commit is checked, so that a cancel aimed at that
            // very commit is seen by the check and answered at once.
            raise_cancel_mark(m.a);
            if (reopening && st->commit && superseded(st->commit->a)) {
                answer_superseded(*st->commit);
                st->commit.reset();
            }
            return Then::GoOn;
        case OwnerMsg::Tag::DeviceChanged:
            // A reopen is already pending or running here, so only its cause is noted and no
            // second one is started.
            if (at != At::Loop) {
                cause_ = "device_change";
                return Then::GoOn;
            }
            {
                // The stream's own route message and the page's answer to the same change: once the
                // first has reopened on the new default output, the second finds nothing to do.
                const bool from_route = !m.text.empty();
                // Moving from an optional leaves it engaged, so the reset is what clears it. The
                // note therefore serves one device change at most, whichever kind arrives next.
                auto routed = std::move(route_reopened_on_);
                route_reopened_on_.reset();
                if (!from_route && stream_ && routed && still_on(*routed)) {
                    util::console_line(
                        "[native-audio] device change already served: the stream is open on the default "
                        "output");
                    return Then::GoOn;
                }
                if (from_route)
                    util::console_line(
                        "[native-audio] default output device changed; stream reroutes with the OS, "
                        "reopen deferred to the VELMO-119 boundary (" +
                        m.text + ")");
                // With no stream there is no playback to protect, so the reopen need not wait.
                if (!stream_)
                    reopen("device_change");
                else
                    deferred_reopen("device_change");
                // Noted only if a stream is up after the reopen; otherwise the page's message must
                // still be able to trigger another try.
                if (from_route && stream_) route_reopened_on_ = opened_on_;
                return Then::GoOn;
            }
        case OwnerMsg::Tag::SurroundPref:
            if (at != At::Loop) {
                surround_ = m.flag;
                // A device change outranks a preference as the recorded cause, whichever of the
                // two came last. The text is compared, not the pointer.
                if (std::string_view(cause_) != "device_change") cause_ = "preference";
                return Then::GoOn;
            }
            // Repeating the current preference costs no reopen. A new value is kept even without a
            // stream, but does not itself cause an open then.
            if (m.flag == surround_) return Then::GoOn;
            surround_ = m.flag;
            if (stream_) deferred_reopen("preference");
            return Then::GoOn;
        case OwnerMsg::Tag::StreamDied:
            // The stream is being replaced anyway, so a report of its death changes nothing.
            if (reopening) return Then::GoOn;
            log_stream_died(m);
            if (stream_) note_stream_died_before_start();
            // The deferral is still on the call stack; it gets the news as a result instead of
            // having a reopen start beneath it.
            if (at == At::Deferral) return Then::StreamDied;
            reopen("stream_death");
            return Then::GoOn;
        case OwnerMsg::Tag::ForceReopen:
            if (reopening) return Then::GoOn;
            // Without a stream there is no divergence to verify, so the request simply becomes an
            // attempt to open.
            if (at == At::Loop && !stream_) {
                reopen("forced");
                return Then::GoOn;
            }
            // The request names the device and source generations it was made for; one that no
            // longer fits is refused rather than allowed to interrupt newer playback.
            if (!divergence_is_current(m.a, m.b)) {
                refuse_force_reopen(m);
                return Then::GoOn;
            }
            if (at == At::Deferral) {
                diagnostics::diag_event(
                    "native_audio.force_reopen", diagnostics::Level::Info,
                    "reopening the output stream on request, ending the VELMO-119 deferral");
                return Then::EndDeferral;
            }
            diagnostics::diag_event(
                "native_audio.force_reopen", diagnostics::Level::Info,
                "reopening the output stream on request, exempt from the VELMO-119 deferral");
            reset_start_count();
            reopen("forced");
            return Then::GoOn;
        case OwnerMsg::Tag::FillFault:
            report_fill_fault(m);
            return Then::GoOn;
        case OwnerMsg::Tag::FillHealth:
            report_fill_health(m);
            return Then::GoOn;
        case OwnerMsg::Tag::FillPoke:
            // A poke during a reopen is dropped; settle starts a new worker afterwards if the
            // committed source is streamed and its table could be derived.
            if (!reopening && fill_) fill_->poke();
            return Then::GoOn;
        case OwnerMsg::Tag::Stop:
            // The flag matters when Stop is served inside a deferral or reopen: run sees it on its
            // next pass even if the result went to another caller.
            stopping_ = true;
            return Then::Stop;
    }
    return Then::GoOn;
}

std::function<void()> make_stream_owner(EngineHandle h, std::shared_ptr<EventQueue> events,
                                        std::shared_ptr<DisposeQueue> dispose, EngineEmitters em,
                                        platform::audio::OutputHostPtr host, bool surround, EngineConfig cfg,
                                        OwnerWatchdogLink watchdog) {
    // Held by shared_ptr because std::function needs a copyable callable; the owner lives as long
    // as any copy of the returned function.
    auto owner = std::make_shared<Owner>(std::move(h), std::move(events), std::move(dispose), std::move(em),
                                         std::move(host), surround, std::move(cfg), std::move(watchdog));
    return [owner] { owner->run(); };
}

}  // namespace velmo::native_audio
