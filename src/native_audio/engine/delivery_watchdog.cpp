/*
 * Checks at regular intervals whether the audio callback delivers sound while playback is meant to
 * run. Each window compares a fresh snapshot of shared counters with the previous one, turns the
 * differences into a verdict and feeds that to a small state machine which opens a divergence on
 * the second bad window in a row and closes it on the first other one. Openings, closings and
 * refused tables go to a state slot, the event queue and the diagnostic records, and a health
 * summary follows at a fixed number of windows. start() has to run before the first window(),
 * since it takes the baseline snapshot; the thread function at the end does both in order.
 */
#include "native_audio/engine/delivery_watchdog.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

using diagnostics::Level;
using Clock = std::chrono::steady_clock;

WatchdogOutput WatchdogOutput::standard() {
    WatchdogOutput o;
    o.record = [](std::string_view event, Level level, std::string_view msg, diagnostics::Fields fields) {
        diagnostics::diag_event(event, level, msg, std::move(fields));
    };
    o.line = [](const std::string& line) { util::console_line(line); };
    return o;
}

// The order of the tests is part of the result. A generation change comes first because the
// counter differences then span two sources or devices, and the rate and transport tests come
// before Stalled because a missing rate or stopped playback explains missing frames.
WindowVerdict classify_window(const WindowFigures& w) {
    if (w.generation_changed) return WindowVerdict::GenerationChanged;
    if (w.device_rate == 0) return WindowVerdict::NoDeviceRate;
    if (!w.playing) return WindowVerdict::NotPlaying;
    // Stalled means under a tenth of real time: at 48000 Hz over 1 s, 4799 frames stall and 4800
    // do not.
    if (static_cast<double>(w.frames) < 0.1 * static_cast<double>(w.device_rate) * w.elapsed_s)
        return WindowVerdict::Stalled;
    // With under half of the frames played, a low peak says little about delivery, so such a
    // window is not tested for silence. Exactly half goes on to the tests below.
    if (2 * w.playing_frames < w.frames) return WindowVerdict::PartlyPlaying;
    if (w.output_peak >= 1e-6f) return WindowVerdict::Delivered;
    // A silent output counts against delivery only if the content was audible and the volume was
    // up; quiet passages and a muted volume end as Delivered.
    if (w.content_peak > 0.001f && w.volume > 0.01f) return WindowVerdict::Silent;
    // Contention in at least half of the callbacks makes a silent output suspect even when no
    // content peak was seen. The first test keeps 0 of 0 callbacks from matching.
    if (w.callbacks > 0 && 2 * w.contended >= w.callbacks) return WindowVerdict::Silent;
    return WindowVerdict::Delivered;
}

std::string format_duration_text(double seconds) {
    // The negated test also turns NaN into 0, which llround could not convert meaningfully.
    if (!(seconds > 0.0)) seconds = 0.0;
    // Whole tenths first, so that 59.96 s reads 1m00.0s rather than 0m60.0s.
    const auto tenths = static_cast<std::uint64_t>(std::llround(seconds * 10.0));
    // 3725.04 s becomes 37250 tenths: 1 hour, 62 % 60 = 2 minutes and 50 tenths, printed as
    // 1h02m05.0s.
    const std::uint64_t h = tenths / 36000;
    const std::uint64_t m = (tenths / 600) % 60;
    const double s = static_cast<double>(tenths % 600) / 10.0;
    if (h > 0) return fmt::format("{}h{:02}m{:04.1f}s", h, m, s);
    if (m > 0) return fmt::format("{}m{:04.1f}s", m, s);
    return fmt::format("{:.1f}s", s);
}

// ---- The watchdog ----------------------------------------------------------------------------------------

namespace {

// Applied per counter: table refusals have one and delivery edges another. A divergence and its
// end each use one record, so 20 records cover 10 complete divergences.
constexpr std::uint64_t kRecordCap = 20;
// Reported by start(). The debounce itself is the step from pending to active in window(), which
// does not read this value.
constexpr std::uint64_t kDebounceWindows = 2;

enum class Kind : std::uint8_t { None, Stalled, Silent };

// The results are string literals, so records and events can keep the pointer for as long as they
// like.
const char* kind_name(Kind k) { return k == Kind::Stalled ? "stalled" : k == Kind::Silent ? "silent" : ""; }
Kind kind_of(WindowVerdict v) {
    return v == WindowVerdict::Stalled  ? Kind::Stalled
           : v == WindowVerdict::Silent ? Kind::Silent
                                        : Kind::None;
}

struct Snapshot {
    std::uint64_t time_us = 0;
    // Running totals of the counters, compared through delta(); overrun_worst_us is the exception,
    // a maximum that window() merges as it stands.
    std::uint64_t frames = 0, playing_frames = 0, callbacks = 0, contended = 0, overruns = 0,
                  overrun_worst_us = 0;
    std::uint64_t device_gen = 0, gen = 0;
};

// What health() compares to decide whether a production summary has anything new. Playing time is
// cut to whole seconds so that fractions alone do not count as news.
struct Summary {
    std::uint64_t div_count = 0, stalled_windows = 0, silent_windows = 0, contended = 0, overruns = 0;
    std::uint64_t playing_whole_s = 0;
    bool diverging = false;
    bool operator==(const Summary&) const = default;
};

// A counter that went backwards, for instance after a reset, gives 0 instead of a huge unsigned
// difference.
std::uint64_t delta(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
// Reading and clearing in one atomic step keeps a peak stored in between from being lost. All-zero
// bits are 0.0f, so the next window starts from silence.
float take_peak(std::atomic<std::uint32_t>& a) { return std::bit_cast<float>(a.exchange(0)); }

}  // namespace

// All working state of the watchdog. Nothing here is locked, so start() and window() belong on one
// thread; the values shared with other threads are reached through the context.
struct DeliveryWatchdog::State {
    // The counters, telemetry, slots and the atomics read below are dereferenced unchecked and
    // must be set; only the event queue may be null.
    DeliveryWatchdogContext c;
    DeliveryWatchdogConfig cfg;
    Snapshot snap;
    std::uint64_t first_us = 0;
    std::uint64_t refusals_seen = 0;

    // A first bad window waits here. It becomes active if the next window is bad too, and is
    // dropped otherwise.
    Kind pending = Kind::None;
    std::uint64_t pending_start = 0;
    Kind active = Kind::None;
    // active_start is the beginning of the first bad window, last_diverging the end of the latest
    // one, both on the now_us clock.
    std::uint64_t active_start = 0, last_diverging = 0;

    std::uint64_t windows = 0, expired_gen_windows = 0, stalled_windows = 0, silent_windows = 0;
    std::uint64_t contended = 0, overruns = 0, overrun_worst_us = 0;
    // Healthy time is the part of playing time in which delivery worked; their ratio is the uptime
    // in health().
    double playing_s = 0.0, healthy_playing_s = 0.0;
    std::uint64_t div_count = 0;
    // Closed divergences only. health() adds a running one to its own copies, so that it is not
    // counted again when it closes.
    double div_total_s = 0.0, div_worst_s = 0.0;
    Kind div_worst_kind = Kind::None;
    std::uint64_t refusal_records = 0, edge_records = 0;
    std::optional<Summary> last_summary;

    const char* mode() const { return cfg.soak ? "soak" : "production"; }

    // The values are loaded one by one, not as a consistent set. A callback running in between may
    // show in one counter and not yet in another; the rest then falls into the next window.
    Snapshot take() const {
        Snapshot s;
        s.time_us = c.now_us();
        auto& k = *c.counters;
        s.frames = k.frames.load();
        s.playing_frames = k.playing_frames.load();
        s.callbacks = k.callbacks.load();
        s.contended = k.contended.load();
        s.overruns = k.overruns.load();
        s.overrun_worst_us = k.overrun_worst_us.load();
        s.device_gen = c.device_gen->load();
        s.gen = k.gen.load();
        return s;
    }

    void send(EngineEvent e) const {
        if (c.events) c.events->enqueue(std::move(e));
    }

    // Caps apply in production only: the 21st record of a kind is one notice, then nothing.
    bool admit(std::uint64_t& written, const char* capped_event, const char* capped_msg) {
        // Soak runs count without limit. In production the counter stops at 21: the 20 admitted
        // records plus the step that marks the notice as written.
        if (cfg.soak || written < kRecordCap) {
            ++written;
            return true;
        }
        if (written == kRecordCap) {
            c.out.record(capped_event, Level::Warn, capped_msg,
                         {{"mode", "production"}, {"cap", kRecordCap}});
            ++written;
        }
        return false;
    }

    // Reports refusals counted since the last call, then withdraws a standing one once a newer
    // table is in. Both halves run on each call, so a refusal already overtaken is raised and
    // cleared within the same window.
    void refusals() {
        const std::uint64_t total = c.telemetry->table_refusals.load();
        if (total > refusals_seen) {
            // Several refusals between two windows yield one record with a single reason;
            // since_last tells how many there were.
            const std::uint64_t since_last = total - refusals_seen;
            refusals_seen = total;
            // The full generation and epoch, not the 28-bit packed copy.
            const TableRefusal r = read_table_refusal(*c.telemetry);
            const char* reason = table_refusal_reason_text(r.reason);
            if (admit(refusal_records, "native_audio.table_events_capped",
                      "further engine table-refusal records will not be recorded this session")) {
                if (cfg.soak)
                    c.out.line(
                        fmt::format("[native-audio][delivery] the engine REFUSED a committed table (gen {} "
                                    "epoch {}): {} - total {}",
                                    r.gen, r.epoch, reason, total));
                c.out.record("native_audio.engine_table_refused", Level::Error,
                             "the engine refused a source the owner had already committed",
                             {{"reason", reason},
                              {"gen", r.gen},
                              {"epoch", r.epoch},
                              {"total", total},
                              {"since_last", since_last}});
            }
            // The slot and the event lie outside the cap, so listeners still learn of refusals
            // after the records have stopped.
            c.refusal_slot->set(TableRefusalRecord{r.gen, r.epoch, reason});
            EngineEvent e;
            e.kind = EngineEventKind::TableRefused;
            e.flag = true;
            e.gen = r.gen;
            e.epoch = r.epoch;
            e.reason = reason;
            send(std::move(e));
        }
        if (auto cur = c.refusal_slot->get()) {
            auto [g, ep] = read_table_pair(*c.telemetry);
            // Generation decides before epoch. After a refusal at generation 5, epoch 3, the pairs
            // 5/4 and 6/0 clear it, while 5/3 and 4/9 leave it standing.
            if (g > cur->gen || (g == cur->gen && ep > cur->epoch)) {
                c.refusal_slot->set(std::nullopt);
                EngineEvent e;
                e.kind = EngineEventKind::TableRefused;
                e.flag = false;
                // The clearing event names the refused pair, not the newer one, so that a receiver
                // can match it to the event that raised it.
                e.gen = cur->gen;
                e.epoch = cur->epoch;
                e.reason = "";
                send(std::move(e));
            }
        }
    }

    void start() {
        const std::uint64_t every = health_every();
        if (cfg.soak)
            c.out.line(fmt::format(
                "[native-audio][delivery] watchdog ON ({}, window {} ms, health every {} s)", mode(),
                cfg.window.count(), every * static_cast<std::uint64_t>(cfg.window.count()) / 1000));
        c.out.record("native_audio.soak_start", Level::Info, "native delivery watchdog started",
                     {{"mode", mode()},
                      {"window_ms", static_cast<std::uint64_t>(cfg.window.count())},
                      {"health_every", every},
                      {"debounce_windows", kDebounceWindows}});
        // Refusals from before the start become the baseline and are not reported later.
        refusals_seen = c.telemetry->table_refusals.load();
        snap = take();
        first_us = snap.time_us;
    }

    // Counted in windows, not seconds, so the time between summaries scales with the configured
    // window.
    std::uint64_t health_every() const { return cfg.soak ? 60 : 1800; }

    WindowVerdict window() {
        // 1. Time and counters.
        const Snapshot now = take();
        // 2, 3. Table refusals and their clearing.
        refusals();
        // 4. Peaks, transport and deltas.
        auto& k = *c.counters;
        // Both peaks are taken in each window, whatever the verdict, so that a loud moment before
        // a stop or a source change cannot vouch for a later window.
        const float output_peak = take_peak(k.output_peak);
        const float content_peak = take_peak(k.content_peak);
        const float volume = load_f32(k.volume);
        // Transport and rate are read as they stand at the end of the window, while the frame
        // figures cover its whole length.
        const bool playing = c.callback_playing->load();
        const std::uint32_t rate = c.device_rate->load();
        WindowFigures w;
        w.generation_changed = now.device_gen != snap.device_gen || now.gen != snap.gen;
        w.device_rate = rate;
        w.playing = playing;
        w.frames = delta(now.frames, snap.frames);
        w.playing_frames = delta(now.playing_frames, snap.playing_frames);
        w.callbacks = delta(now.callbacks, snap.callbacks);
        w.contended = delta(now.contended, snap.contended);
        const std::uint64_t overrun_delta = delta(now.overruns, snap.overruns);
        w.elapsed_s = static_cast<double>(delta(now.time_us, snap.time_us)) / 1e6;
        w.output_peak = output_peak;
        w.content_peak = content_peak;
        w.volume = volume;
        // 5. Verdict.
        const WindowVerdict v = classify_window(w);
        // 6. Accounting.
        ++windows;
        contended += w.contended;
        overruns += overrun_delta;
        overrun_worst_us = std::max(overrun_worst_us, now.overrun_worst_us);
        // Playing time comes from frames rather than the clock, so a partly played window adds
        // just its played part. Without a rate it is 0 instead of a division by zero.
        const double played = rate ? static_cast<double>(w.playing_frames) / rate : 0.0;
        switch (v) {
            case WindowVerdict::Stalled:
                ++stalled_windows;
                // A stalled window has hardly any frames to measure by, so its clock time is
                // charged. Since healthy time stays put, a stall lowers the uptime.
                playing_s += w.elapsed_s;
                break;
            case WindowVerdict::Silent:
                ++silent_windows;
                playing_s += played;
                break;
            case WindowVerdict::PartlyPlaying:
            case WindowVerdict::Delivered:
                playing_s += played;
                healthy_playing_s += played;
                break;
            case WindowVerdict::GenerationChanged:
                // Neither time total grows here, as the frames cannot be assigned to one source.
                ++expired_gen_windows;
                break;
            case WindowVerdict::NoDeviceRate:
            case WindowVerdict::NotPlaying:
                break;
        }
        // 7, 8. Debounce and edges.
        if (!window_diverging(v)) {
            // A lone bad window ends here without an edge or a div_count step, though it stays in
            // stalled_windows or silent_windows.
            pending = Kind::None;
            if (active != Kind::None) {
                const std::uint64_t start = active_start;
                // The previous snapshot marks the end of the last bad window. With bad windows
                // from 10 to 11 s and 11 to 12 s and a good one to 13 s, the divergence lasts from
                // 10 to 12 s, although it is reported at 13 s. The max keeps the unsigned
                // subtraction below from wrapping.
                const std::uint64_t end = std::max(snap.time_us, active_start);
                const double duration = static_cast<double>(end - start) / 1e6;
                const char* reason = v == WindowVerdict::GenerationChanged ? "generation_change"
                                     : (v == WindowVerdict::NoDeviceRate || v == WindowVerdict::NotPlaying)
                                         ? "transport_stopped"
                                         : "recovered";
                div_total_s += duration;
                if (duration > div_worst_s) {
                    div_worst_s = duration;
                    div_worst_kind = active;
                }
                recovered_edge(active, start, end, duration, reason);
                active = Kind::None;
            }
        } else if (active != Kind::None) {
            // A change between stalled and silent neither opens a second divergence nor renames
            // the active one.
            last_diverging = now.time_us;
        } else if (pending == Kind::None) {
            pending = kind_of(v);
            // Start of the bad window, not the moment it was judged, so the debounce does not
            // shorten the divergence.
            pending_start = snap.time_us;
        } else {
            ++div_count;
            // The kind is that of the first bad window, even when the second differs; the figures
            // passed to diverged_edge are those of the second.
            active = pending;
            active_start = pending_start;
            last_diverging = now.time_us;
            pending = Kind::None;
            diverged_edge(active, active_start, now, w, rate);
        }
        // 9. Health summary.
        if (windows % health_every() == 0) health(now, output_peak, content_peak, playing, rate);
        // 10.
        snap = now;
        // The snapshot has been replaced by now, after the steps above used the old one as the
        // start of this window.
        return v;
    }

    void diverged_edge(Kind kind, std::uint64_t start, const Snapshot& now, const WindowFigures& w,
                       std::uint32_t rate) {
        if (admit(edge_records, "native_audio.delivery_events_capped",
                  "further delivery divergence edges will not be recorded this session")) {
            if (cfg.soak)
                c.out.line(fmt::format(
                    "[native-audio][delivery] DIVERGENCE ({}) at t={:.1f}s: output_peak={:.2f} "
                    "content_peak={:.2f} "
                    "vol={:.2f} frames={} contended={}/{} device_gen={} source_gen={}",
                    kind_name(kind), static_cast<double>(start) / 1e6, w.output_peak, w.content_peak,
                    w.volume, w.frames, w.contended, w.callbacks, now.device_gen, now.gen));
            // expected_frames is the full real-time amount, ten times the limit at which
            // classify_window reports a stall.
            c.out.record(
                "native_audio.delivery_divergence", Level::Warn, "delivery diverged from transport intent",
                {{"kind", kind_name(kind)},
                 {"at_ms", start / 1000},
                 {"device_gen", now.device_gen},
                 {"source_gen", now.gen},
                 {"output_peak", w.output_peak},
                 {"content_peak", w.content_peak},
                 {"volume", w.volume},
                 {"frames", w.frames},
                 {"expected_frames", static_cast<std::uint64_t>(static_cast<double>(rate) * w.elapsed_s)},
                 {"contended", w.contended},
                 {"callbacks", w.callbacks}});
        }
        // State and event follow even when the record was refused by the cap, so the cap limits
        // logging and not what the rest of the program sees.
        c.delivery_slot->set(DeliveryStateRecord{kind_name(kind), now.device_gen, now.gen, 0});
        EngineEvent e;
        e.kind = EngineEventKind::Delivery;
        e.reason = kind_name(kind);
        e.flag = true;
        e.device_gen = now.device_gen;
        e.source_gen = now.gen;
        e.elapsed_ms = 0;
        send(std::move(e));
    }

    void recovered_edge(Kind kind, std::uint64_t start, std::uint64_t end, double duration,
                        const char* reason) {
        if (admit(edge_records, "native_audio.delivery_events_capped",
                  "further delivery divergence edges will not be recorded this session")) {
            if (cfg.soak)
                c.out.line(fmt::format("[native-audio][delivery] divergence ({}) ended after {:.1f}s ({})",
                                       kind_name(kind), duration, reason));
            c.out.record("native_audio.delivery_recovered", Level::Warn, "delivery divergence ended",
                         {{"kind", kind_name(kind)},
                          {"started_ms", start / 1000},
                          {"ended_ms", end / 1000},
                          {"duration_s", duration},
                          {"reason", reason}});
        }
        // Emptying the slot is what ends the published divergence, so this must not depend on
        // admit() either.
        c.delivery_slot->set(std::nullopt);
        EngineEvent e;
        e.kind = EngineEventKind::Delivery;
        e.reason = kind_name(kind);
        e.flag = false;
        // The end of a divergence carries no generations; a receiver goes by the flag, the kind
        // and the elapsed time.
        e.device_gen = 0;
        e.source_gen = 0;
        e.elapsed_ms = static_cast<std::uint64_t>(duration * 1000.0);
        send(std::move(e));
    }

    void health(const Snapshot& now, float output_peak, float content_peak, bool playing,
                std::uint32_t rate) {
        const double runtime_s = static_cast<double>(delta(now.time_us, first_us)) / 1e6;
        // Before any playing time the uptime reads 100 instead of dividing by zero. With 90
        // healthy seconds out of 100 played it is 90.
        const double uptime_pct =
            playing_s <= 0.0 ? 100.0 : std::min(100.0, 100.0 * healthy_playing_s / playing_s);
        const bool diverging = active != Kind::None;
        double total = div_total_s, worst = div_worst_s;
        Kind worst_kind = div_worst_kind;
        if (diverging) {
            // An ongoing divergence is included up to its latest bad window, in the total and, if
            // it is the longest, as the worst.
            const double running = static_cast<double>(delta(last_diverging, active_start)) / 1e6;
            total += running;
            if (running > worst) {
                worst = running;
                worst_kind = active;
            }
        }
        const Summary sum{div_count, stalled_windows, silent_windows,
                          contended, overruns,        static_cast<std::uint64_t>(std::floor(playing_s)),
                          diverging};
        // An idle production process thus writes one summary and stays quiet until a figure in
        // Summary changes. Soak mode writes each one.
        if (!cfg.soak && last_summary && *last_summary == sum) return;
        last_summary = sum;
        if (cfg.soak) {
            const std::string worst_text =
                worst_kind == Kind::None ? "-" : format_duration_text(worst) + " " + kind_name(worst_kind);
            c.out.line(
                fmt::format("[native-audio][delivery] up {} | played {} | delivery uptime {:.2f}% | "
                            "divergences {} (total {}, worst "
                            "{}) | expired {} stalled {} silent {} contended {}{}",
                            format_duration_text(runtime_s), format_duration_text(playing_s), uptime_pct,
                            div_count, format_duration_text(total), worst_text, expired_gen_windows,
                            stalled_windows, silent_windows, contended, diverging ? " | DIVERGING NOW" : ""));
        }
        // Null tells "no divergence so far" apart from a named kind.
        diagnostics::FieldValue worst_field = worst_kind == Kind::None
                                                  ? diagnostics::FieldValue(nullptr)
                                                  : diagnostics::FieldValue(kind_name(worst_kind));
        c.out.record("native_audio.delivery_health", Level::Info, "native delivery health",
                     {{"table_superseded", c.telemetry->tables_superseded.load()},
                      {"runtime_s", runtime_s},
                      {"playing_s", playing_s},
                      {"healthy_playing_s", healthy_playing_s},
                      {"uptime_pct", uptime_pct},
                      {"div_count", div_count},
                      {"div_total_s", total},
                      {"div_worst_s", worst},
                      {"div_worst_kind", worst_field},
                      {"windows", windows},
                      {"expired_gen_windows", expired_gen_windows},
                      {"stalled_windows", stalled_windows},
                      {"silent_windows", silent_windows},
                      {"contended", contended},
                      {"overruns", overruns},
                      {"overrun_worst_us", overrun_worst_us},
                      {"diverging", diverging},
                      {"playing", playing},
                      {"device_rate", rate},
                      {"window_output_peak", output_peak},
                      {"window_content_peak", content_peak}});
    }
};

DeliveryWatchdog::DeliveryWatchdog(DeliveryWatchdogContext context, DeliveryWatchdogConfig config)
    : s_(std::make_unique<State>()) {
    s_->c = std::move(context);
    s_->cfg = config;
    // A clock supplied in the context is kept; otherwise time is microseconds since clock_origin.
    // The origin is captured by value because the lambda outlives this constructor.
    if (!s_->c.now_us) {
        const auto origin = s_->c.clock_origin;
        s_->c.now_us = [origin] {
            auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count();
            // An origin still in the future reads as 0, since the negative difference would wrap
            // when made unsigned.
            return d < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(d);
        };
    }
}

// Defined here because destroying the unique_ptr needs the complete State, which this file defines
// above.
DeliveryWatchdog::~DeliveryWatchdog() = default;

void DeliveryWatchdog::start() { s_->start(); }
WindowVerdict DeliveryWatchdog::window() { return s_->window(); }
std::uint64_t DeliveryWatchdog::health_every() const { return s_->health_every(); }

void delivery_watchdog_thread(DeliveryWatchdogContext context, DeliveryWatchdogConfig config,
                              std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds poll) {
    DeliveryWatchdog w(std::move(context), config);
    w.start();
    // The engine's watchdog runs for the rest of the process; `stop` ends engines that tests are done with.
    auto next = Clock::now() + config.window;
    while (!stop->load()) {
        const auto now = Clock::now();
        if (now < next) {
            // Sleeping in slices of at most poll bounds the wait after stop is set, even with a
            // long window.
            std::this_thread::sleep_for(std::min<Clock::duration>(next - now, poll));
            continue;
        }
        // Counted from now and not from the missed deadline, so a late wake-up leads to one longer
        // window instead of a burst of short ones. The verdict allows for that through the
        // measured elapsed_s.
        next = now + config.window;
        w.window();
    }
}

}  // namespace velmo::native_audio
