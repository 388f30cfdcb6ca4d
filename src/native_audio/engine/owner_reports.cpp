// The owner's reports: the fault of a committed source, the stall of its fill and its end, the fill
// worker's faults and read health, and streams that die before their first callback.
#include "native_audio/engine/owner_parts.hpp"

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

namespace {

// A start later than now gives 0, where a plain cast of the negative difference would wrap to a
// huge unsigned value. Part milliseconds are cut off: 1999 microseconds gives 1.
std::uint64_t ms_since(Clock::time_point t) {
    auto d = Clock::now() - t;
    return d.count() < 0
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The first fault wins: while fault_ is set, later ones change nothing and send no event. The slot
// is set before the event goes out, so whoever reacts to the event finds the record there.
void Owner::record_fault(std::uint64_t gen, const char* code, std::string detail) {
    if (fault_) return;
    fault_ = FaultRecord{gen, code, detail};
    h_.fault_slot->set(fault_);
    EngineEvent e;
    e.kind = EngineEventKind::Fault;
    e.gen = gen;
    e.reason = code;
    e.text = std::move(detail);
    send_event(std::move(e));
}

// Can be called with no stall running: the slot is cleared again and no event is sent. Otherwise
// the closing event repeats the generation, streak and error of the last failing report, with flag
// false.
void Owner::end_stall() {
    auto st = std::move(stall_);
    stall_.reset();
    h_.stall_slot->set(std::nullopt);
    if (!st) return;
    EngineEvent e;
    e.kind = EngineEventKind::Stall;
    e.gen = st->gen;
    e.flag = false;
    e.elapsed_ms = ms_since(st->since);
    e.streak = st->streak;
    e.text = st->error;
    send_event(std::move(e));
}

void Owner::report_fill_fault(const OwnerMsg& m) {
    // A report from an earlier fill worker can still be in the queue after a replacement, and must
    // not fault the current source.
    if (!current_incarnation(m.a, m.b)) {
        util::console_line(fmt::format(
            "[native-audio] fill fault REFUSED (gen {}, epoch {}): not the current fill incarnation - {}",
            m.a, m.b, m.text));
        return;
    }
    record_fault(m.a, "fill_failed", m.text);
    end_stall();
}

void Owner::report_fill_health(const OwnerMsg& m) {
    if (!m.health) return;
    if (!current_incarnation(m.a, m.b)) {
        util::console_line(
            fmt::format("[native-audio] fill read-health report REFUSED (gen {}, epoch {}): not the "
                        "current fill incarnation - {}",
                        m.a, m.b, describe_fill_read_health(*m.health)));
        return;
    }
    if (std::holds_alternative<FillReadRecovered>(*m.health)) {
        end_stall();
        return;
    }
    const auto& f = std::get<FillReadFailing>(*m.health);
    // Each failing report replaces the record and sends another event with flag true, so streak
    // and elapsed time follow the latest report until end_stall.
    stall_ = StallRecord{f.error, f.since, m.a, f.segment, f.streak};
    h_.stall_slot->set(stall_);
    EngineEvent e;
    e.kind = EngineEventKind::Stall;
    e.gen = m.a;
    e.flag = true;
    e.elapsed_ms = ms_since(f.since);
    e.streak = f.streak;
    e.text = f.error;
    send_event(std::move(e));
}

void Owner::note_stream_died_before_start() {
    // Taking the flag away makes each stream count once: a second call for the same death finds
    // none and returns.
    auto started = std::move(started_);
    started_.reset();
    if (!started) return;
    // The render callback sets this flag on entry, even when it then outputs silence, so one
    // callback is enough to break the run of failures.
    if (started->load()) {
        consecutive_ = 0;
        return;
    }
    ++consecutive_;
    util::console_line(
        fmt::format("[native-audio] stream died BEFORE its first render callback (consecutive: {}) - "
                    "the queued-start failure class",
                    consecutive_));
    diagnostics::diag_event("native_audio.stream_died_before_start", diagnostics::Level::Warn,
                            "an opened output stream died before its first render callback",
                            {{"consecutive", consecutive_}});
    // The first two deaths in a row only warn; the third records the fault. With no committed
    // source there is nothing to blame, but the count stands, so a fourth death with one committed
    // does record it.
    if (consecutive_ >= 3 && committed_) {
        diagnostics::diag_event(
            "native_audio.stream_start_terminal", diagnostics::Level::Error,
            "repeated pre-callback stream deaths - terminal verdict for the committed source",
            {{"consecutive", consecutive_}, {"gen", committed_->gen}});
        record_fault(committed_->gen, "stream_start_failed",
                     fmt::format("the output stream died before its first render callback {} consecutive "
                                 "times: the device opens but never starts, so this source cannot sound",
                                 consecutive_));
    }
}

}  // namespace velmo::native_audio
