/*
 * Publishes the owner's device calls in one atomic word and turns samples of that word into
 * reports. The link writes the word and pokes; the loop wakes on a poke, passes the word to the
 * tracker at each tick, and hands the resulting observations to the reporter. The tracker holds
 * the state between samples and does no output, while the reporter keeps none of its own. Link and
 * loop share the word and the channel through shared pointers, so the detached thread can outlive
 * the link, whose closing of the channel ends it.
 */
#include "native_audio/engine/owner_watchdog.hpp"

#include <fmt/format.h>

#include "util/thread.hpp"

namespace velmo::native_audio {

// ---- The owner's end -----------------------------------------------------------------------------------

OwnerWatchdogLink::OwnerWatchdogLink(std::shared_ptr<PokeChannel> pokes,
                                     std::shared_ptr<std::atomic<std::uint64_t>> word,
                                     std::shared_ptr<std::atomic<std::uint64_t>> counter)
    : pokes_(std::move(pokes)), word_(std::move(word)), counter_(std::move(counter)) {}

OwnerWatchdogLink& OwnerWatchdogLink::operator=(OwnerWatchdogLink&& other) noexcept {
    if (this != &other) {
        // The channel being replaced must be closed here, or the watchdog waiting on it would not
        // learn that its owner is gone. The self-assignment check keeps a link from closing its
        // own channel.
        if (pokes_) pokes_->close();
        pokes_ = std::move(other.pokes_);
        word_ = std::move(other.word_);
        counter_ = std::move(other.counter_);
    }
    return *this;
}

OwnerWatchdogLink::~OwnerWatchdogLink() {
    // A moved-from link holds no channel, so destroying it does not end the watchdog that went
    // with the move.
    if (pokes_) pokes_->close();
}

std::uint64_t OwnerWatchdogLink::begin(DeviceCallStage stage) {
    // A link built without a channel does nothing, and 0 cannot be mistaken for an early call
    // number since counting starts at 1.
    if (!word_) return 0;
    const std::uint64_t call = counter_->fetch_add(1);
    // Call 7 in stage 3 is stored as 7 * 256 + 3 = 1795. The word must be written before the poke:
    // a watchdog woken first could read 0 and go back to sleep with the call unwatched.
    word_->exchange(call * 256 + static_cast<std::uint64_t>(stage));
    pokes_->send(std::monostate{});
    return call;
}

void OwnerWatchdogLink::stage(DeviceCallStage stage) {
    if (!word_) return;
    // Keeps the call number and swaps the low byte: 1795 moved to stage 5 becomes 1792 + 5 = 1797.
    // The load and the exchange are separate steps, so calls must be begun, moved and ended from
    // one thread.
    word_->exchange((word_->load() & ~std::uint64_t{0xFF}) + static_cast<std::uint64_t>(stage));
}

void OwnerWatchdogLink::end() {
    // No poke is sent, so the watchdog sees the end at its next sample, up to about a tick later.
    if (word_) word_->exchange(0);
}

std::pair<OwnerWatchdogLink, OwnerWatchdogProbe> owner_watchdog_channel() {
    auto pokes = std::make_shared<PokeChannel>();
    auto word = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    return {OwnerWatchdogLink(pokes, word, counter), OwnerWatchdogProbe{word, pokes}};
}

// ---- Decisions -------------------------------------------------------------------------------------------

namespace {

// Rounds up so that a limit is not reached early: 2100 ms at a 250 ms tick is 9 ticks, not 8. The
// divisor must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

OwnerWatchdogTracker::OwnerWatchdogTracker(OwnerWatchdogConfig config) : config_(config) {
    // A tick of 0 would divide by zero below. With the default settings the limits come to 8 ticks
    // for slow and 20 for unresponsive.
    const std::uint64_t tick = config.tick_ms == 0 ? 1 : config.tick_ms;
    slow_ticks_ = ceil_div(config.slow_ms, tick);
    unresponsive_ticks_ = ceil_div(config.unresponsive_ms, tick);
}

std::vector<WatchdogObservation> OwnerWatchdogTracker::sample(std::uint64_t word, bool full_tick) {
    std::vector<WatchdogObservation> out;
    const std::uint64_t low = word & 0xFF;
    // A stage code outside 1 to 5, or a word below 256 and so without a call number, counts as no
    // call in progress.
    const std::uint64_t stage_code = (low >= 1 && low <= 5) ? low : 0;
    active_ = stage_code != 0 && word >= 256;
    // Describes the call tracked so far, so it has to run before call_ and the tick counts are
    // overwritten for a new one.
    auto again = [&] {
        out.push_back({ObservationKind::ResponsiveAgain, last_stage_, call_, ticks_other_ * config_.tick_ms});
    };
    if (!active_) {
        if (mode_ == Mode::Unresponsive) again();
        mode_ = Mode::Idle;
        return out;
    }
    const auto stage = static_cast<DeviceCallStage>(stage_code);
    const std::uint64_t call = word / 256;
    // A changed number means the earlier call returned between two samples, even though the word
    // was not seen at 0. The new call starts with no ticks, because it may have begun at any point
    // in the wait just over.
    if (mode_ == Mode::Idle || call != call_) {
        if (mode_ == Mode::Unresponsive) again();
        call_ = call;
        ticks_deriving_ = 0;
        ticks_other_ = 0;
        slow_reported_ = false;
        mode_ = Mode::Tracking;
        last_stage_ = stage;
        return out;
    }
    // A wait cut short by a poke is not counted, so elapsed time is not overstated.
    if (full_tick) {
        // The whole tick goes to the stage seen now. Deriving counts towards slow but not
        // unresponsive: after 12 deriving and 8 other ticks at the defaults, slow has been
        // reported, but unresponsive needs 12 more other ticks.
        if (stage == DeviceCallStage::Deriving)
            ++ticks_deriving_;
        else
            ++ticks_other_;
        const std::uint64_t total = ticks_deriving_ + ticks_other_;
        if (!slow_reported_ && total >= slow_ticks_) {
            out.push_back({ObservationKind::Slow, stage, call_, total * config_.tick_ms});
            slow_reported_ = true;
        }
        if (mode_ == Mode::Unresponsive) {
            // Repeated on each full tick, even in the deriving stage, where the reported time
            // stands still.
            out.push_back({ObservationKind::StillUnresponsive, stage, call_, ticks_other_ * config_.tick_ms});
        } else if (ticks_other_ >= unresponsive_ticks_) {
            out.push_back({ObservationKind::Unresponsive, stage, call_, ticks_other_ * config_.tick_ms});
            mode_ = Mode::Unresponsive;
        }
    }
    last_stage_ = stage;
    return out;
}

std::optional<WatchdogObservation> OwnerWatchdogTracker::finish() {
    if (mode_ != Mode::Unresponsive) return std::nullopt;
    // Going idle makes a second call return nothing.
    mode_ = Mode::Idle;
    return WatchdogObservation{ObservationKind::ResponsiveAgain, last_stage_, call_,
                               ticks_other_ * config_.tick_ms};
}

// ---- Reports ---------------------------------------------------------------------------------------------

void report_owner_watchdog(const OwnerWatchdogReporter& r,
                           const std::vector<WatchdogObservation>& observations) {
    using diagnostics::Level;
    for (const auto& o : observations) {
        const char* stage = device_call_stage_name(o.stage);
        const diagnostics::Fields fields{{"call", o.call}, {"stage", stage}, {"elapsed_ms", o.elapsed_ms}};
        auto event = [&](bool unresponsive) {
            if (!r.events) return;
            EngineEvent e;
            e.kind = EngineEventKind::EngineUnresponsive;
            e.flag = unresponsive;
            e.call = o.call;
            e.reason = stage;
            e.elapsed_ms = o.elapsed_ms;
            r.events->enqueue(std::move(e));
        };
        switch (o.kind) {
            case ObservationKind::Slow:
                r.out.line(fmt::format(
                    "[native-audio][owner-watchdog] device call {} slow: {} ms observed, stage {}", o.call,
                    o.elapsed_ms, stage));
                r.out.record("native_audio.device_call_slow", Level::Warn,
                             "a device call on the stream owner thread is taking a long time", fields);
                break;
            case ObservationKind::Unresponsive:
                // The slot changes before the event is queued, so a receiver of the event that
                // looks at the slot finds the new state.
                r.slot->set(EngineUnresponsiveState{o.call, o.stage, o.elapsed_ms});
                event(true);
                r.out.line(
                    fmt::format("[native-audio][owner-watchdog] ENGINE UNRESPONSIVE: device call {} has not "
                                "returned ({} ms "
                                "observed in stage {})",
                                o.call, o.elapsed_ms, stage));
                r.out.record(
                    "native_audio.engine_unresponsive", Level::Error,
                    "the stream owner thread is wedged inside a device call; loads are refused until it "
                    "returns",
                    fields);
                break;
            case ObservationKind::StillUnresponsive:
                // Only the time in the slot is refreshed; an event and a log line here would
                // repeat at every tick.
                r.slot->set(EngineUnresponsiveState{o.call, o.stage, o.elapsed_ms});
                break;
            case ObservationKind::ResponsiveAgain:
                r.slot->set(std::nullopt);
                event(false);
                r.out.line(
                    fmt::format("[native-audio][owner-watchdog] engine responsive again: device call {} "
                                "returned after {} ms "
                                "observed in stage {}",
                                o.call, o.elapsed_ms, stage));
                r.out.record("native_audio.engine_responsive_again", Level::Warn,
                             "the device call the owner was wedged in has returned", fields);
                break;
        }
    }
}

// ---- The thread ------------------------------------------------------------------------------------------

void owner_watchdog_loop(std::shared_ptr<std::atomic<std::uint64_t>> word, std::shared_ptr<PokeChannel> pokes,
                         OwnerWatchdogReporter reporter, OwnerWatchdogConfig config) {
    OwnerWatchdogTracker tracker(config);
    const auto tick = std::chrono::milliseconds(config.tick_ms == 0 ? 1 : config.tick_ms);
    for (;;) {
        // No call in progress: sleep until the owner begins one.
        if (!pokes->recv()) break;
        // The first sample after a poke only sets the starting point. If the call has already
        // ended, the word reads 0 and the loop goes back to sleep without a report.
        bool full_tick = false;
        bool closed = false;
        for (;;) {
            report_owner_watchdog(reporter, tracker.sample(word->load(), full_tick));
            if (!tracker.call_active()) break;
            if (pokes->recv_for(tick)) {
                // A poke during a call means another one has begun, so the word is sampled at
                // once.
                full_tick = false;
            } else if (pokes->closed()) {
                closed = true;
                break;
            } else {
                full_tick = true;
            }
        }
        if (closed) break;
    }
    // An owner that goes away while unresponsive would otherwise leave the slot set for good.
    if (auto last = tracker.finish()) report_owner_watchdog(reporter, {*last});
}

Result<void> spawn_owner_watchdog(OwnerWatchdogProbe probe, OwnerWatchdogReporter reporter,
                                  OwnerWatchdogConfig config, bool refuse) {
    Result<util::Thread> t =
        refuse ? Result<util::Thread>(err(std::string("thread creation refused")))
               : util::spawn_thread("native-audio-owner-watchdog",
                                    [word = probe.word, pokes = probe.pokes, reporter, config] {
                                        owner_watchdog_loop(word, pokes, reporter, config);
                                    });
    // A failed start is returned as well as logged, so the caller can decline to run without a
    // watchdog.
    if (!t.ok()) {
        reporter.out.line("[native-audio][owner-watchdog] thread failed to start: " + t.error());
        reporter.out.record(
            "native_audio.owner_watchdog_failed", diagnostics::Level::Error,
            "the device-call watchdog could not start; native audio does not start without it",
            {{"error", t.error()}});
        return err("device-call watchdog thread failed to start: " + t.error());
    }
    // Nothing joins this thread; its own copies of the shared pointers keep the word and channel
    // alive until the loop ends.
    t.value().detach();
    return {};
}

}  // namespace velmo::native_audio
