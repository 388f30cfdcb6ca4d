// Engine start and stop, and the small threads (dispose, events, delivery and owner watchdogs).
#include "native_audio/engine/stream.hpp"

#include <string_view>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "native_audio/engine/owner.hpp"
#include "util/console.hpp"
#include "util/thread.hpp"

namespace velmo::native_audio {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Small threads ---------------------------------------------------------------------------------------

void dispose_loop(std::shared_ptr<DisposeQueue> q, std::shared_ptr<std::atomic<bool>> stop,
                  std::chrono::milliseconds poll) {
    Retired r;
    while (!stop->load()) {
        // Assigning an empty record destroys the retired contents here and now, instead of keeping
        // them until another record arrives. The timed wait lets the loop notice stop on an idle
        // queue, and the drain after it frees what is left.
        if (q->wait_dequeue_timed(r, poll)) r = Retired{};
    }
    while (q->try_dequeue(r)) r = Retired{};
}

// Passes the engine's events to emit one at a time and prints some of them. Events still queued
// when stop is seen are not emitted, unlike the dispose queue, which is drained.
void events_loop(std::shared_ptr<EventQueue> q, std::function<void(const EngineEvent&)> emit, bool trace,
                 std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds poll) {
    // One second back, so that the first drift anchor is printed and not held back by the 500 ms
    // limit.
    auto last = Clock::now() - std::chrono::seconds(1);
    std::uint64_t suppressed = 0;
    EngineEvent e;
    while (!stop->load()) {
        if (!q->wait_dequeue_timed(e, poll)) continue;
        // For the console only and never passed to emit. This kind reuses general fields: flag
        // carries playing, finish carries scoped and latency_evidence carries newer.
        if (e.kind == EngineEventKind::StopTrace) {
            util::console_line(
                fmt::format("[native-audio] Cmd::Stop ARRIVED seq={} gen={} (source_gen={} playing={} "
                            "scoped={} newer={})",
                            e.seq, e.gen, e.source_gen, e.flag ? "true" : "false",
                            e.finish ? "true" : "false", e.latency_evidence ? "true" : "false"));
            e = EngineEvent{};
            continue;
        }
        if (trace && e.kind == EngineEventKind::Anchor) {
            bool drift = std::string_view(e.reason) == "drift";
            // Only the printing is thinned; each anchor still reaches emit. Drift anchors at 0,
            // 200, 400 and 600 ms print at 0 and at 600, the second with suppressed=2. An anchor
            // with another reason prints at once and restarts the interval.
            if (drift && Clock::now() - last < std::chrono::milliseconds(500)) {
                ++suppressed;
            } else {
                util::console_line(
                    fmt::format("[native-audio][lat] anchor reason={} pos_s={:.4f} mono_us={} rate={:.3f} "
                                "latency_s={:.6f} evidence={} suppressed={}",
                                e.reason, e.pos_s, e.mono_us, e.rate, e.latency_s,
                                e.latency_evidence ? "true" : "false", suppressed));
                last = Clock::now();
                suppressed = 0;
            }
        }
        if (emit) emit(e);
        e = EngineEvent{};
    }
}

}  // namespace

// ---- Start
// ---------------------------------------------------------------------------------------------------

Result<EngineHandle> start_engine(EngineEmitters emitters, audio::OutputHostPtr host,
                                  bool surround_preference, EngineConfig config) {
    // The threads are detached and nobody joins them, so the state they share sits behind
    // shared_ptr and lives until its last user lets go.
    EngineHandle h;
    h.engine_tx = std::make_shared<EngineRx>();
    h.owner_tx = std::make_shared<Channel<OwnerMsg>>();
    auto events = std::make_shared<EventQueue>(4096);
    auto dispose = std::make_shared<DisposeQueue>(kRetiredCapacity * 2);
    h.clock_origin = Clock::now();
    h.device_rate = std::make_shared<std::atomic<std::uint32_t>>(0);
    h.callback_playing = std::make_shared<std::atomic<bool>>(false);
    h.delivery_phase = std::make_shared<std::atomic<std::uint8_t>>(0);
    h.device_gen = std::make_shared<std::atomic<std::uint64_t>>(0);
    h.delivery_counters = std::make_shared<DeliveryCounters>();
    h.engine_update_us = std::make_shared<std::atomic<std::uint64_t>>(0);
    h.fault_slot = std::make_shared<Slot<FaultRecord>>();
    h.last_open_failure = std::make_shared<Slot<OpenFailure>>();
    h.stall_slot = std::make_shared<Slot<StallRecord>>();
    h.delivery_slot = std::make_shared<Slot<DeliveryStateRecord>>();
    h.table_refusal_slot = std::make_shared<Slot<TableRefusalRecord>>();
    h.analysis_slot = std::make_shared<AnalysisSlot>();
    h.unresponsive_slot = std::make_shared<Slot<EngineUnresponsiveState>>();
    auto [watchdog_link, watchdog_probe] = owner_watchdog_channel();
    // Has to be taken here, because the probe is moved into the watchdog further down.
    h.device_call_word = watchdog_probe.word;
    h.telemetry = std::make_shared<EngineTelemetry>();
    h.core = std::make_shared<EngineCore>();
    h.stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> g(h.core->lock);
        // A raw pointer: the core state does not keep the telemetry alive, so whoever keeps the
        // core must keep the telemetry as long. The handle holds both.
        h.core->state.trace.telemetry = h.telemetry.get();
        h.core->state.trace.fill = fill_trace_enabled();
    }
    h.soak = soak_mode_from_env();
    // Used for each fatal failure below. Threads that poll the flag see it within their idle poll.
    // The owner watchdog is not given the flag; it ends when watchdog_link, still a local here, is
    // destroyed on return.
    auto fail = [&](std::string text) -> Result<EngineHandle> {
        // Whatever already runs ends by itself.
        h.stop->store(true);
        h.owner_tx->close();
        return err(std::move(text));
    };

    auto t1 = util::spawn_thread("native-audio-dispose", [dispose, stop = h.stop, poll = config.idle_poll] {
        dispose_loop(dispose, stop, poll);
    });
    if (!t1.ok()) return fail(t1.error());
    t1.value().detach();

    DeliveryWatchdogContext delivery;
    delivery.events = events;
    delivery.clock_origin = h.clock_origin;
    delivery.counters = h.delivery_counters;
    delivery.callback_playing = h.callback_playing;
    delivery.device_rate = h.device_rate;
    delivery.device_gen = h.device_gen;
    delivery.telemetry = h.telemetry;
    delivery.delivery_slot = h.delivery_slot;
    delivery.refusal_slot = h.table_refusal_slot;
    const DeliveryWatchdogConfig delivery_cfg{config.delivery_window, h.soak};
    // The config flag takes the same path as a thread that really could not start, so that branch
    // can be exercised on demand.
    Result<util::Thread> t2 =
        config.fail_delivery_start
            ? Result<util::Thread>(err(std::string("delivery watchdog start refused")))
            : util::spawn_thread("native-audio-delivery",
                                 [delivery, delivery_cfg, stop = h.stop, poll = config.idle_poll] {
                                     delivery_watchdog_thread(delivery, delivery_cfg, stop, poll);
                                 });
    // Not fatal, since this thread only reports on delivery; the engine starts without it and the
    // failure is logged.
    if (!t2.ok()) {
        util::console_line("[native-audio][delivery] reporter thread failed to start: " + t2.error());
        diagnostics::diag_event("native_audio.delivery_reporter_failed", diagnostics::Level::Error,
                                "native delivery watchdog could not start",
                                {{"mode", h.soak ? "soak" : "production"}, {"error", t2.error()}});
    } else {
        t2.value().detach();
    }

    // The watchdog ends by itself once the owner's end of the link is gone.
    auto t3 =
        spawn_owner_watchdog(std::move(watchdog_probe), OwnerWatchdogReporter{events, h.unresponsive_slot},
                             config.owner_watchdog, config.fail_owner_watchdog_start);
    if (!t3.ok()) return fail(t3.error());

    // The emitter is copied into the thread here, so this must stay ahead of the call that moves
    // emitters into the owner. The anchor trace is on only in soak mode.
    auto t4 =
        util::spawn_thread("native-audio-events",
                           [events, emit = emitters.engine_event, trace = soak_mode_from_env(), stop = h.stop,
                            poll = config.idle_poll] { events_loop(events, emit, trace, stop, poll); });
    if (!t4.ok()) return fail(t4.error());
    t4.value().detach();

    auto run_owner = make_stream_owner(h, events, dispose, std::move(emitters), std::move(host),
                                       surround_preference, config, std::move(watchdog_link));
    // Started last, when the threads that empty its event and dispose queues are already running.
    auto t5 = util::spawn_thread("native-audio-stream", std::move(run_owner));
    if (!t5.ok()) return fail(t5.error());
    t5.value().detach();
    return h;
}

// Returns without waiting for the threads. The flag is set before the message is sent, so an owner
// woken by Stop already finds it set.
void stop_engine(const EngineHandle& h) {
    h.stop->store(true);
    OwnerMsg m;
    m.tag = OwnerMsg::Tag::Stop;
    h.owner_tx->send(std::move(m));
    h.engine_tx->closed.store(true);
}

}  // namespace velmo::native_audio
