// The render callback, the engine messages it applies, the transport (play, pause, seek, stop, sync,
// migration to the stretch voice, anchors) and starvation, refill and the end of play.
//
// Everything here runs with the engine lock held; on the real-time thread nothing allocates, blocks
// or frees: events and retired buffers go to fixed-capacity lists that are handed over at the end of
// each call.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "native_audio/engine/engine.hpp"

namespace velmo::native_audio {

namespace {

constexpr double kFade = 0.008;
constexpr double kRestore = 0.002;
constexpr double kVolumeRamp = 0.005;
constexpr double kPi = 3.14159265358979323846;

std::uint64_t f64_bits(double v) { return std::bit_cast<std::uint64_t>(v); }

std::uint64_t sat_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return kAllOnes;
    return static_cast<std::uint64_t>(v);
}

std::int64_t sat_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

void atomic_max_f32(std::atomic<std::uint32_t>& a, float v) {
    if (!(v > 0.0f)) return;
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    std::uint32_t cur = a.load(std::memory_order_relaxed);
    while (bits > cur && !a.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
}

void atomic_max_u64(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

bool direct_allowed(const TransportParams& p) {
    return p.rate == 1.0 && (!p.preserve_pitch || p.pitch_semitones == 0.0);
}

double transpose_of(const TransportParams& p) {
    if (p.preserve_pitch) return p.pitch_semitones;
    return p.rate > 0.0 ? 12.0 * std::log2(p.rate) : 0.0;
}

// (lo, hi); (0, 0) means no loop.
std::pair<double, double> loop_bounds(const TransportParams& p, double duration) {
    if (p.region_valid) {
        if (p.loop_region) return {p.region_start_s, p.region_end_s};
        return {0.0, 0.0};
    }
    if (p.loop_file) return {0.0, duration};
    return {0.0, 0.0};
}

double lead_of(const EngineState& s) { return std::max(s.stretch.output_latency + 0.02, 0.08); }

// Starts and changes of the stretch voice are put at block boundaries, as frame counts made into
// clock instants the way the block clock is: each comes in force at the very block it was put at (see
// in_force_at), which is the block a restart was prepared for, and its first frame is the position
// given. The clock of the first block at least `lead` from the block about to render:
double block_from(const EngineState& s, double lead) {
    return clock_at_frame(start_block_after(s.frames_rendered, lead, s.device_rate), s.device_rate);
}
// and of the first block more than `lead` from it.
double block_after(const EngineState& s, double lead) {
    return clock_at_frame(change_block_after(s.frames_rendered, lead, s.device_rate), s.device_rate);
}

// Sample of source frame f, channel k (0 when not resident).
inline float sample_at(const SegmentTable& t, std::uint64_t f, std::size_t k) {
    std::uint64_t slot = f / t.segment_frames;
    if (slot >= t.slots.size()) return 0.0f;
    const Segment* seg = t.slots[slot].get();
    if (!seg || k >= seg->channels.size()) return 0.0f;
    std::uint64_t off = f % t.segment_frames;
    const auto& v = seg->channels[k];
    return off < v.size() ? v[off] : 0.0f;
}

inline bool resident(const SegmentTable& t, std::uint64_t f) {
    std::uint64_t slot = f / t.segment_frames;
    return slot < t.slots.size() && t.slots[slot] != nullptr;
}

}  // namespace

// ---- EngineState helpers -----------------------------------------------------------------------------

double GainRamp::at(double x) const {
    if (x <= t0 || t0 >= t1) return g0;
    if (x >= t1) return g1;
    return g0 + (x - t0) * (g1 - g0) / (t1 - t0);
}

// The stretcher comes with the first stream (built off the engine's start path).
EngineState::EngineState() {
    params.preserve_pitch = true;
    plan = std::make_unique<EngineChannelPlan>(default_channel_plan(2));
    stretch_out.assign(kStretchMaxVoices * kBlockFrames, 0.0f);
    block.assign(2 * kBlockFrames, 0.0f);
    pending_events.reserve(kPendingEventCapacity);
    retired.reserve(kRetiredCapacity);
    // Room for the widest source a load admits, so no commit ever has to resize it.
    frame_scratch.assign(formats::kMaxSourceChannels, 0.0f);
    volume_ramp = GainRamp::flat(1.0);
    tail_ramp = GainRamp::flat(0.0);
}

double EngineState::duration() const {
    if (!table || table->rate == 0) return 0.0;
    return static_cast<double>(table->total_frames) / static_cast<double>(table->rate);
}

double EngineState::effective_latency() const {
    if (reported_latency && measured_latency)
        return measured_latency->latency_s > reported_latency->latency_s ? measured_latency->latency_s
                                                                         : reported_latency->latency_s;
    if (reported_latency) return reported_latency->latency_s;
    if (measured_latency) return measured_latency->latency_s;
    return 0.0;
}

void EngineState::queue_event(EngineEvent e) {
    // The list never grows on the real-time thread; an event past its capacity is dropped.
    if (pending_events.size() < pending_events.capacity()) pending_events.push_back(std::move(e));
}

void EngineState::retire(Retired r) {
    if (retired.size() < retired.capacity()) {
        retired.push_back(std::move(r));
        return;
    }
    // Cannot happen with the sizes in use; released here rather than lost.
    r = Retired{};
}

void EngineState::retire_segment(SegmentRef seg) {
    if (seg) retire(Retired{std::move(seg), nullptr, nullptr});
}

std::uint64_t EngineState::mono_us_at(double t) const {
    double d = (t - static_cast<double>(callback_start_frames) / device_rate) * 1'000'000.0;
    std::int64_t v = callback_base_us;
    std::int64_t add = std::isnan(d) ? 0 : sat_i64(std::trunc(d));
    std::int64_t sum;
    if (__builtin_add_overflow(v, add, &sum)) sum = add > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    return sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
}

// ---- Telemetry helpers ---------------------------------------------------------------------------------

std::uint64_t pack_table_refusal(std::uint64_t gen, std::uint64_t epoch, std::uint64_t reason) {
    return (gen << 36) | ((epoch & ((1ull << 28) - 1)) << 8) | (reason & 0xFF);
}

void publish_table_refusal(EngineTelemetry& t, std::uint64_t gen, std::uint64_t epoch, std::uint64_t reason) {
    std::uint64_t s = t.refusal_seq.load(std::memory_order_relaxed);
    t.refusal_seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    t.refusal_gen.store(gen, std::memory_order_relaxed);
    t.refusal_epoch.store(epoch, std::memory_order_relaxed);
    t.refusal_reason.store(reason, std::memory_order_relaxed);
    t.refusal_seq.store(s + 2, std::memory_order_release);
    t.last_table_refusal.store(pack_table_refusal(gen, epoch, reason), std::memory_order_relaxed);
    t.table_refusals.fetch_add(1, std::memory_order_acq_rel);
}

TableRefusal read_table_refusal(const EngineTelemetry& t) {
    for (;;) {
        std::uint64_t a = t.refusal_seq.load(std::memory_order_acquire);
        if (a & 1) continue;
        TableRefusal r{t.refusal_gen.load(std::memory_order_relaxed),
                       t.refusal_epoch.load(std::memory_order_relaxed),
                       t.refusal_reason.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.refusal_seq.load(std::memory_order_relaxed) == a) return r;
    }
}

void publish_table_pair(EngineTelemetry& t, std::uint64_t gen, std::uint64_t epoch) {
    std::uint64_t s = t.table_seq.load(std::memory_order_relaxed);
    t.table_seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    t.table_gen.store(gen, std::memory_order_relaxed);
    t.table_epoch.store(epoch, std::memory_order_relaxed);
    t.table_seq.store(s + 2, std::memory_order_release);
}

std::pair<std::uint64_t, std::uint64_t> read_table_pair(const EngineTelemetry& t) {
    for (;;) {
        std::uint64_t a = t.table_seq.load(std::memory_order_acquire);
        if (a & 1) continue;
        std::pair<std::uint64_t, std::uint64_t> r{t.table_gen.load(std::memory_order_relaxed),
                                                  t.table_epoch.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.table_seq.load(std::memory_order_relaxed) == a) return r;
    }
}

const char* table_refusal_reason_text(std::uint64_t reason) {
    switch (reason) {
        case 1:
            return "non-advancing (gen, epoch) pair";
        case 2:
            return "table rate disagrees with the device";
        case 3:
            return "non-advancing pair at reconfigure";
        default:
            return "unknown";
    }
}

float load_f32(const std::atomic<std::uint32_t>& a) { return std::bit_cast<float>(a.load()); }
double load_f64(const std::atomic<std::uint64_t>& a) { return std::bit_cast<double>(a.load()); }

bool fill_trace_enabled() {
    static const bool on = [] {
        const char* v = std::getenv("VELMO_NATIVE_AUDIO_FILL_TRACE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

bool soak_mode_from_env() {
    const char* v = std::getenv("VELMO_NATIVE_AUDIO_SOAK");
    return v && std::strcmp(v, "1") == 0;
}

std::uint64_t next_table_epoch() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

// ---- Transport ------------------------------------------------------------------------------------------

namespace {

void set_intent(EngineState& s, std::uint64_t intent) {
    if (!s.telemetry) return;
    s.telemetry->transport_intent.store(intent, std::memory_order_relaxed);
    s.telemetry->intent_callbacks.store(s.trace_callbacks, std::memory_order_relaxed);
}

double shape(const EngineState& s, double x) {
    const double d = s.duration();
    const auto& p = s.params;
    if (p.region_valid && p.loop_region) {
        double len = p.region_end_s - p.region_start_s;
        if (x >= p.region_end_s && len > 0.0) {
            double r = std::fmod(x - p.region_start_s, len);
            if (r < 0.0) r += len;
            return p.region_start_s + r;
        }
        return x;
    }
    if (p.region_valid) {
        if (x > p.region_end_s && p.region_end_s - 0.001 > s.origin_s) return p.region_end_s;
        return std::min(x, d);
    }
    if (p.loop_file) {
        if (x >= d && d > 0.0) {
            double r = std::fmod(x, d);
            if (r < 0.0) r += d;
            return r;
        }
        return x;
    }
    return std::min(x, d);
}

const TimeMapSegment& segment_at(const EngineState& s, double x) {
    return s.stretch.time_map.segments()[s.stretch.time_map.in_force(x)];
}

double position_at(const EngineState& s, double x) {
    if (s.holding) return s.held_pos_s;
    if (s.stretch_mode) return source_position_at(s.stretch, x);
    return s.direct_pos / s.device_rate;
}

double speed_at(const EngineState& s, double x) {
    if (s.holding) return 0.0;
    if (s.stretch_mode) return segment_at(s, x).rate;
    return 1.0;
}

void queue_anchor(EngineState& s, std::uint64_t seq, double pos, double at, double rate, const char* reason) {
    EngineEvent e;
    e.kind = EngineEventKind::Anchor;
    e.gen = s.gen;
    e.seq = seq;
    e.pos_s = pos;
    e.mono_us = s.mono_us_at(at);
    e.rate = rate;
    e.latency_s = s.effective_latency();
    e.latency_evidence = s.latency_evidence();
    e.reason = reason;
    s.queue_event(std::move(e));
}

void queue_play_state(EngineState& s, std::uint64_t seq, bool playing, double pos, double at, bool finish,
                      const char* reason) {
    EngineEvent e;
    e.kind = EngineEventKind::PlayState;
    e.gen = s.gen;
    e.seq = seq;
    e.flag = playing;
    e.pos_s = pos;
    e.mono_us = s.mono_us_at(at);
    e.latency_s = s.effective_latency();
    e.finish = finish;
    e.reason = reason;
    s.queue_event(std::move(e));
}

void push_change(EngineState& s, const TimeMapChange& c, double at) {
    push_time_map_segment(s.stretch, c, at);
}

void cancel_pending_stop(EngineState& s, double now) {
    if (s.pending_stop) {
        s.pending_stop.reset();
        s.fade_ramp = GainRamp::to(s.fade_ramp, now, kRestore, 1.0);
    }
}

bool stretch_ready(const EngineState& s) { return s.stretch.impl != nullptr; }

void reset_stretch(EngineState& s) {
    if (stretch_ready(s))
        reset_time_map(s.stretch);
    else
        s.stretch.time_map.reset();
}

// The stream's stretcher is still being built: the transport holds at `p` (an anchor at speed 0)
// until the residency check finds it ready and starts the stretch voice there.
void hold_for_stretcher(EngineState& s, double now, double p, std::uint64_t seq, const char* reason) {
    s.stretch_mode = false;
    s.holding = true;
    s.held_pos_s = p;
    s.position_s = p;
    queue_anchor(s, seq, p, now, 0.0, reason);
}

void start_voice(EngineState& s, double now, double p, std::uint64_t seq, const char* reason,
                 bool keep_stretch) {
    s.crossfade_active = false;
    s.pending_stop.reset();
    s.stretch_tail = false;
    s.fade_ramp = GainRamp::flat(1.0);
    bool use_direct = !keep_stretch && direct_allowed(s.params);
    if (!keep_stretch && !use_direct) {
        if (!stretch_ready(s)) return hold_for_stretcher(s, now, p, seq, reason);
        reset_stretch(s);
    }
    if (use_direct) {
        double fv = p * s.device_rate + 0.5;
        double f = std::isnan(fv) ? 0.0 : std::floor(fv);
        s.direct_pos = f;
        s.declick_ramp = GainRamp::flat(1.0);
        if (s.table && f >= 0.0 && f < static_cast<double>(s.table->total_frames)) {
            std::uint64_t fi = static_cast<std::uint64_t>(f);
            if (resident(*s.table, fi)) {
                float peak = 0.0f;
                for (std::size_t k = 0; k < s.table->channels; ++k)
                    peak = std::max(peak, std::fabs(sample_at(*s.table, fi, k)));
                if (peak > 0.001f) s.declick_ramp = {now, 0.0, now + 0.001, 1.0};
            }
        }
        s.stretch_mode = false;
        queue_anchor(s, seq, p, now, 1.0, reason);
        return;
    }
    double T = block_from(s, lead_of(s));
    auto [lo, hi] = loop_bounds(s.params, s.duration());
    TimeMapChange c;
    c.source_position = p;
    c.clock_start = T;
    c.at = T;
    c.rate = s.params.rate;
    c.semitones = transpose_of(s.params);
    c.loop_start = lo;
    c.loop_end = hi;
    c.playing = true;
    push_change(s, c, now);
    s.stretch_mode = true;
    queue_anchor(s, seq, p, T, s.params.rate, reason);
}

void fade_out_voice(EngineState& s, double now) {
    if (s.stretch_mode) {
        TimeMapChange c;
        c.clock_start = now + kFade;
        c.playing = false;
        push_change(s, c, now);
        s.fade_ramp = GainRamp::to(s.fade_ramp, now, kFade, 0.0);
        s.tail_end = now + kFade;
        s.stretch_tail = true;
    } else {
        s.old_pos = s.direct_pos;
        s.tail_ramp = {now, s.declick_ramp.at(now) * s.fade_ramp.at(now), now + kFade, 0.0};
        s.tail_end = now + kFade;
        s.fade_ramp = GainRamp::flat(1.0);
    }
}

void start_playback(EngineState& s, double now, double pos_s, std::uint64_t seq, const char* reason) {
    if (!s.table) return;
    double e = std::min(s.duration(), std::max(pos_s, 0.0));
    if (std::isnan(pos_s)) e = 0.0;
    bool keep_stretch = false;
    if (s.playing && !s.holding) {
        if (s.stretch_mode) {
            TimeMapChange c;
            c.clock_start = now + kFade;
            c.playing = false;
            push_change(s, c, now);
            keep_stretch = true;
        } else {
            s.old_pos = s.direct_pos;
            s.tail_ramp = {now, s.declick_ramp.at(now), now + kFade, 0.0};
            s.tail_end = now + kFade;
        }
    }
    s.holding = false;
    s.starve_pending = false;
    start_voice(s, now, e, seq, reason, keep_stretch);
    s.playing = true;
    s.origin_s = e;
    s.position_s = e;
    s.next_drift_at = now + 1.0;
    queue_play_state(s, seq, true, e, now, false, reason);
}

void apply_pause(EngineState& s, double now, std::uint64_t seq) {
    if (s.playing) {
        double p = shape(s, position_at(s, now));
        double r = speed_at(s, now);
        double q = shape(s, std::max(0.0, p - r * s.effective_latency()));
        s.holding = false;
        s.starve_pending = false;
        fade_out_voice(s, now);
        set_intent(s, 1);
        s.playing = false;
        s.position_s = q;
        s.pending_stop.reset();
        s.crossfade_active = false;
        queue_play_state(s, seq, false, q, now, false, "pause");
        return;
    }
    double p = s.position_s;
    if (s.params.region_valid) {
        if (p < s.params.region_start_s || p >= s.params.region_end_s) p = s.params.region_start_s;
    } else {
        double limit = s.table ? s.duration() - 0.01 : -0.01;
        if (p >= limit) p = 0.0;
    }
    start_playback(s, now, p, seq, "resume");
}

void apply_stop(EngineState& s, double now, std::uint64_t seq) {
    double p = s.params.region_valid ? s.params.region_start_s : 0.0;
    if (s.playing) {
        s.holding = false;
        s.starve_pending = false;
        fade_out_voice(s, now);
        set_intent(s, 2);
        s.playing = false;
        s.position_s = p;
        s.pending_stop.reset();
        s.crossfade_active = false;
    } else {
        s.position_s = p;
    }
    queue_play_state(s, seq, false, p, now, false, "stop");
}

bool bounds_changed(const TransportParams& o, const TransportParams& n, double duration) {
    auto [olo, ohi] = loop_bounds(o, duration);
    auto [nlo, nhi] = loop_bounds(n, duration);
    bool old_looping = o.region_valid ? o.loop_region : o.loop_file;
    bool new_looping = n.region_valid ? n.loop_region : n.loop_file;
    auto region_differs = [&] {
        return !n.region_valid || o.region_start_s != n.region_start_s || o.region_end_s != n.region_end_s;
    };
    if (new_looping) {
        if (!old_looping || olo != nlo || ohi != nhi) return true;
        return (!o.region_valid && n.region_valid) || (o.region_valid && region_differs());
    }
    if (!o.region_valid || old_looping) return old_looping || n.region_valid;
    return region_differs();
}

void apply_sync(EngineState& s, double now, std::uint64_t seq, const TransportParams& old) {
    if (!s.playing) return;
    const auto& n = s.params;
    const double d = s.duration();
    bool c = bounds_changed(old, n, d);
    bool k = old.rate != n.rate || transpose_of(old) != transpose_of(n);
    auto [lo, hi] = loop_bounds(n, d);
    if (s.stretch_mode) {
        if (!(c || k)) return;
        cancel_pending_stop(s, now);
        // In force from the first block the stretcher can still give it to: the hops heard until
        // then are already taken.
        double T = block_after(s, s.stretch.change_lead);
        TimeMapChange ch;
        ch.clock_start = T;
        ch.at = T;
        ch.rate = n.rate;
        ch.semitones = transpose_of(n);
        ch.loop_start = lo;
        ch.loop_end = hi;
        push_change(s, ch, now);
        if (c || old.rate != n.rate)
            queue_anchor(s, seq, source_position_at(s.stretch, T), T, n.rate, "sync");
        return;
    }
    bool migrate =
        (n.rate != 1.0 && k) || (n.rate == 1.0 && n.preserve_pitch && !(n.pitch_semitones == 0.0) && k);
    if (migrate) {
        double p = s.direct_pos / s.device_rate;
        double T = block_from(s, lead_of(s));
        double lead = T - now;
        double x;
        if (hi - lo > 0.0) {
            x = p + lead;
            if (x >= hi) x = lo + std::fmod(x - lo, hi - lo);
        } else {
            double remaining = d - p;
            if (remaining < lead + 0.008 + 0.02) return;  // declined
            x = std::min(d, p + lead);
        }
        if (!stretch_ready(s)) {
            fade_out_voice(s, now);
            cancel_pending_stop(s, now);
            return hold_for_stretcher(s, now, p, seq, "migrate");
        }
        reset_stretch(s);
        TimeMapChange ch;
        ch.source_position = x;
        ch.clock_start = T;
        ch.at = T;
        ch.rate = n.rate;
        ch.semitones = transpose_of(n);
        ch.loop_start = lo;
        ch.loop_end = hi;
        ch.playing = true;
        push_change(s, ch, now);
        s.crossfade_active = true;
        s.crossfade_at = T;
        s.stretch_mode = true;
        cancel_pending_stop(s, now);
        queue_anchor(s, seq, x, T, n.rate, "migrate");
        return;
    }
    if (c) {
        cancel_pending_stop(s, now);
        queue_anchor(s, seq, s.direct_pos / s.device_rate, now, 1.0, "sync");
    }
}

void apply_transport(EngineState& s, EngineMsg& m) {
    const double now = s.now();
    if (m.kind == EngineMsgKind::Stop && s.fill_trace) {
        // Written out by the events thread: this one must not block.
        EngineEvent e;
        e.kind = EngineEventKind::StopTrace;
        e.gen = m.gen;
        e.seq = m.seq;
        e.source_gen = s.gen;
        e.flag = s.playing;
        e.finish = m.gen == s.gen;
        e.latency_evidence = m.seq > s.last_seq;
        s.queue_event(std::move(e));
    }
    if (m.gen != s.gen || m.seq <= s.last_seq) return;
    s.last_seq = m.seq;
    TransportParams old = s.params;
    s.params = m.params;
    if (m.kind != EngineMsgKind::Stop) {
        double cur = s.volume_ramp.at(now);
        if (std::fabs(m.params.volume - cur) > 1e-9)
            s.volume_ramp = {now, cur, now + kVolumeRamp, m.params.volume};
    }
    switch (m.kind) {
        case EngineMsgKind::Play:
            start_playback(s, now, m.pos_s, m.seq, "play");
            break;
        case EngineMsgKind::PlayPause:
            apply_pause(s, now, m.seq);
            break;
        case EngineMsgKind::Seek:
            if (s.playing) {
                start_playback(s, now, m.pos_s, m.seq, "seek");
            } else {
                double p = std::min(s.duration(), std::max(m.pos_s, 0.0));
                if (std::isnan(m.pos_s)) p = 0.0;
                s.position_s = p;
                queue_play_state(s, m.seq, false, p, now, false, "seek");
            }
            break;
        case EngineMsgKind::Stop:
            apply_stop(s, now, m.seq);
            break;
        case EngineMsgKind::Sync:
            apply_sync(s, now, m.seq, old);
            break;
        default:
            break;
    }
}

// ---- Tables and segments ---------------------------------------------------------------------------------

void apply_table(EngineState& s, EngineMsg& m) {
    const std::uint64_t epoch = m.table ? m.table->epoch : m.epoch;
    const std::uint32_t rate = m.table ? m.table->rate : 0;
    auto retire_msg = [&] {
        if (m.table) {
            for (auto& slot : m.table->slots) s.retire_segment(std::move(slot));
            s.retire(Retired{nullptr, std::move(m.table), nullptr});
        }
        if (m.plan) s.retire(Retired{nullptr, nullptr, std::move(m.plan)});
    };
    if (s.table && (m.gen < s.gen || (m.gen == s.gen && epoch <= s.table->epoch))) {
        if (s.telemetry) s.telemetry->tables_superseded.fetch_add(1, std::memory_order_relaxed);
        retire_msg();
        return;
    }
    if (!m.table || static_cast<double>(rate) != s.device_rate) {
        if (s.telemetry) publish_table_refusal(*s.telemetry, m.gen, epoch, 2);
        retire_msg();
        return;
    }
    set_intent(s, 3);
    s.playing = false;
    s.pending_stop.reset();
    s.crossfade_active = false;
    s.tail_end = 0.0;
    s.stretch_tail = false;
    reset_stretch(s);
    s.fade_ramp = GainRamp::flat(1.0);
    s.holding = false;
    s.starve_pending = false;
    if (m.plan) {
        if (s.plan) s.retire(Retired{nullptr, nullptr, std::move(s.plan)});
        s.plan = std::move(m.plan);
    }
    if (s.table) {
        for (auto& slot : s.table->slots) s.retire_segment(std::move(slot));
        s.retire(Retired{nullptr, std::move(s.table), nullptr});
    }
    s.table = std::move(m.table);
    s.gen = m.gen;
    s.position_s = 0.0;
    if (s.telemetry) publish_table_pair(*s.telemetry, s.gen, s.table->epoch);
}

void refuse_segment(EngineState& s, EngineMsg& m, std::uint64_t code) {
    if (s.telemetry) {
        s.telemetry->last_segment_refusal.store(((m.gen & 0xFFFFFFFFull) << 32) | (m.epoch & 0xFFFFFFFFull),
                                                std::memory_order_relaxed);
        s.telemetry->last_segment_refusal_code.store(code, std::memory_order_relaxed);
        s.telemetry->segment_refusals.fetch_add(1, std::memory_order_release);
    }
    s.retire_segment(std::move(m.segment));
}

void apply_install(EngineState& s, EngineMsg& m) {
    if (m.gen != s.gen) return refuse_segment(s, m, 1);
    if (!s.table || m.epoch != s.table->epoch) return refuse_segment(s, m, 2);
    auto& t = *s.table;
    if (m.index >= t.slots.size()) return refuse_segment(s, m, 3);
    std::uint64_t expected =
        m.index + 1 == t.slots.size() ? t.total_frames - m.index * t.segment_frames : t.segment_frames;
    std::uint64_t actual = m.segment ? m.segment->frames() : 0;
    if (!m.segment || m.segment->rate != t.rate || actual != expected) return refuse_segment(s, m, 4);
    ++t.changes;
    s.retire_segment(std::move(t.slots[m.index]));
    t.slots[m.index] = std::move(m.segment);
}

void apply_evict(EngineState& s, EngineMsg& m) {
    if (m.gen != s.gen || !s.table || m.epoch != s.table->epoch) return;
    auto& t = *s.table;
    if (m.index >= t.slots.size() || !t.slots[m.index]) return;
    ++t.changes;
    s.retire_segment(std::move(t.slots[m.index]));
}

void apply_message(EngineState& s, EngineMsg& m) {
    switch (m.kind) {
        case EngineMsgKind::WholeFileTable:
        case EngineMsgKind::StreamedTable:
            apply_table(s, m);
            break;
        case EngineMsgKind::SegmentInstall:
            apply_install(s, m);
            break;
        case EngineMsgKind::SegmentEvict:
            apply_evict(s, m);
            break;
        default:
            apply_transport(s, m);
            break;
    }
    // Nothing the message still owns may be released here.
    if (m.segment) s.retire_segment(std::move(m.segment));
    if (m.table) s.retire(Retired{nullptr, std::move(m.table), nullptr});
    if (m.plan) s.retire(Retired{nullptr, nullptr, std::move(m.plan)});
}

// ---- Starvation, refill, end of play ---------------------------------------------------------------------

std::pair<bool, double> find_gap(const EngineState& s, double a, double b) {
    if (!s.table || !(b > 0.0)) return {false, 0.0};
    const auto& t = *s.table;
    const double rate = static_cast<double>(t.rate);
    const double d = s.duration();
    const auto& p = s.params;
    double E, L = 0.0;
    bool looping;
    if (p.region_valid && p.loop_region) {
        E = std::min(p.region_end_s, d);
        L = p.region_start_s;
        looping = p.region_end_s > L;
    } else if (p.region_valid) {
        E = d;
        looping = false;
    } else {
        E = d;
        looping = p.loop_file && d > 0.0;
    }
    double tt = std::max(a, 0.0);
    for (int piece_no = 1; piece_no <= 8; ++piece_no) {
        if (looping && tt >= E) {
            if (piece_no == 8 || E <= L) break;
            tt = L;
        } else if (!looping && tt >= E) {
            break;
        }
        double piece = std::min(b, E - tt);
        std::uint64_t first = sat_u64(std::floor(tt * rate));
        std::uint64_t count = sat_u64(std::ceil(piece * rate)) + 1;
        std::uint64_t f = first;
        std::uint64_t end = count > kAllOnes - first ? kAllOnes : first + count;
        while (f < end) {
            if (f >= t.total_frames) break;
            std::uint64_t slot = f / t.segment_frames;
            if (slot >= t.slots.size() || !t.slots[slot]) {
                double ft = static_cast<double>(f) / rate;
                if (ft < E) return {true, ft};
                break;
            }
            f = (slot + 1) * t.segment_frames;
        }
        b -= piece;
        tt += piece;
        if (b <= 0.0) break;
    }
    return {false, 0.0};
}

void hold_starved(EngineState& s, double t, double gap) {
    reset_stretch(s);
    s.stretch_tail = false;
    s.crossfade_active = false;
    s.pending_stop.reset();
    s.fade_ramp = GainRamp::flat(1.0);
    s.starve_pending = false;
    s.holding = true;
    s.held_pos_s = gap;
    s.position_s = gap;
    queue_anchor(s, s.last_seq, gap, t, 0.0, "starved");
}

// What the residency check just examined, for the fill trace.
void trace_refill(EngineState& s, bool held, double h, double p, double span, bool found, double gap) {
    if (!s.fill_trace || !s.telemetry) return;
    auto& tm = *s.telemetry;
    tm.refill_mode.store(held ? 1 : 0, std::memory_order_relaxed);
    tm.refill_held_pos.store(held ? f64_bits(h) : kNaNBits, std::memory_order_relaxed);
    tm.refill_pos.store(f64_bits(p), std::memory_order_relaxed);
    tm.refill_span.store(f64_bits(span), std::memory_order_relaxed);
    tm.refill_gap.store(found ? f64_bits(gap) : kNaNBits, std::memory_order_relaxed);
    tm.refill_stretch.store(s.stretch_mode ? 1 : 0, std::memory_order_relaxed);
}

void residency_step(EngineState& s, double t) {
    if (!s.holding) {
        double speed, look, p;
        if (s.stretch_mode) {
            const auto& seg = segment_at(s, t);
            speed = seg.playing ? std::max(seg.rate, 0.000001) : 1.0;
            look = speed * s.stretch.output_latency + s.stretch.input_latency;
            p = source_position_at(s.stretch, t);
        } else {
            speed = 1.0;
            look = 0.0;
            p = s.direct_pos / s.device_rate;
        }
        double span = (2.0 * kBlockFrames / s.device_rate + 0.008) * speed + look;
        auto [found, gap] = find_gap(s, p, span);
        trace_refill(s, false, 0.0, p, span, found, gap);
        if (found) {
            double reach = t + std::max(gap - p - look, 0.0) / speed;
            if (reach <= t + 0.000000001) {
                hold_starved(s, t, gap);
            } else {
                // Aimed again at every check: the gap may now be reached sooner or later.
                s.fade_ramp = {std::max(reach - kFade, t), s.fade_ramp.at(t), reach, 0.0};
                s.pending_stop.reset();
                s.starve_pending = true;
            }
        } else if (s.starve_pending) {
            s.starve_pending = false;
            s.fade_ramp = GainRamp::to(s.fade_ramp, t, kRestore, 1.0);
        }
        return;
    }
    const double h = s.held_pos_s;
    const auto& p = s.params;
    double remaining = (p.region_valid && !p.loop_region && h < p.region_end_s)
                           ? p.region_end_s - h
                           : std::max(s.duration() - h, 0.0);
    double window = std::min(std::max(remaining, 0.02), 0.75);
    // The stretcher starts from the source in front of the held position (the look-ahead after it
    // lies inside the window).
    double preroll = direct_allowed(p)
                         ? 0.0
                         : static_cast<double>(s.stretch.history_frames) /
                               static_cast<double>(std::max<std::uint32_t>(s.stretch.sample_rate, 1));
    auto [found, gap] = find_gap(s, h, window);
    trace_refill(s, true, h, h, window, found, gap);
    if (!direct_allowed(p) && !stretch_ready(s)) return;
    if (preroll > 0.0) {
        double st = std::max(h - preroll, 0.0);
        std::uint64_t f0 = sat_u64(std::floor(st * s.device_rate));
        std::uint64_t n = sat_u64(std::ceil((h - st) * s.device_rate)) + 1;
        for (std::uint64_t f = f0; f < f0 + n && f < s.table->total_frames; ++f)
            if (!resident(*s.table, f)) return;
    }
    if (!found) {
        s.holding = false;
        s.starve_pending = false;
        start_voice(s, t, h, s.last_seq, "refill", false);
        s.position_s = h;
        s.next_drift_at = t + 1.0;
    }
}

void end_schedule(EngineState& s, double t) {
    const auto& p = s.params;
    if ((p.region_valid && p.loop_region) || (!p.region_valid && p.loop_file)) return;
    const char* reason;
    double target, ret;
    if (p.region_valid && p.region_end_s - 0.001 > s.origin_s) {
        reason = "boundary";
        ret = p.region_start_s;
        target = p.region_end_s;
    } else {
        reason = "end";
        target = s.duration();
        ret = p.region_valid ? p.region_start_s : 0.0;
    }
    double event;
    if (!s.stretch_mode) {
        event = t + std::max(target - s.direct_pos / s.device_rate, 0.0);
    } else {
        const auto& seg = segment_at(s, t);
        if (seg.playing && seg.rate > 0.0)
            event = std::max(t, (target - seg.source_position) / seg.rate + seg.clock_start);
        else
            event = std::numeric_limits<double>::infinity();
    }
    if (t + kBlockFrames / s.device_rate >= event - kFade) {
        s.fade_ramp = {std::max(t, event - kFade), s.fade_ramp.at(t), std::max(t + 0.000001, event), 0.0};
        s.pending_stop = PendingStop{reason, event, ret};
    }
}

void complete_stop(EngineState& s, double te) {
    if (!s.pending_stop || te < s.pending_stop->at) return;
    PendingStop ps = *s.pending_stop;
    set_intent(s, 4);
    s.playing = false;
    s.position_s = ps.return_pos;
    s.pending_stop.reset();
    s.crossfade_active = false;
    queue_play_state(s, s.last_seq, false, ps.return_pos, ps.at, true, ps.reason);
}

void drift_anchor(EngineState& s, double te) {
    if (!s.playing || s.holding || te < s.next_drift_at) return;
    s.next_drift_at = te + 1.0;
    double rate = s.stretch_mode ? segment_at(s, te).rate : 1.0;
    queue_anchor(s, s.last_seq, shape(s, position_at(s, te)), te, rate, "drift");
}

// ---- Voices
// ------------------------------------------------------------------------------------------------

// Mixes source frame `pos` through the plan's direct rows into frame `i` of the block at `gain`.
// A frame outside the source or not resident adds nothing.
void mix_source_frame(EngineState& s, double pos, std::size_t i, double gain) {
    const auto& tab = *s.table;
    if (!(pos >= 0.0 && pos < static_cast<double>(tab.total_frames))) return;
    const std::uint64_t f = static_cast<std::uint64_t>(pos);
    const std::uint64_t slot = f / tab.segment_frames;
    const Segment* seg = slot < tab.slots.size() ? tab.slots[slot].get() : nullptr;
    if (!seg) return;
    const auto& rows = s.plan->direct;
    const auto& audible = s.plan->audible_mask;
    const std::size_t dev = s.device_channels;
    const std::size_t src = std::min<std::size_t>(tab.channels, s.frame_scratch.size());
    const std::size_t nrows = std::min(rows.rows, dev);
    const std::size_t ncols = std::min(rows.cols, src);
    const std::uint64_t off = f % tab.segment_frames;
    float* sc = s.frame_scratch.data();
    for (std::size_t k = 0; k < src; ++k) {
        float x = 0.0f;
        if (k < seg->channels.size() && off < seg->channels[k].size()) x = seg->channels[k][off];
        sc[k] = x;
        if (k >= audible.size() || audible[k]) s.block_peak = std::max(s.block_peak, std::fabs(x));
    }
    const float g = static_cast<float>(gain);
    float* out = s.block.data() + i * dev;
    for (std::size_t d = 0; d < nrows; ++d) {
        const float* row = rows.coeffs.data() + d * rows.cols;
        float acc = 0.0f;
        for (std::size_t k = 0; k < ncols; ++k)
            if (row[k] != 0.0f) acc += row[k] * sc[k];
        out[d] += g * acc;
    }
}

void render_direct(EngineState& s, double t, bool crossfade_out) {
    if (!s.table || !s.plan) return;
    const auto& p = s.params;
    double end, length;
    if (p.region_valid && p.loop_region) {
        end = p.region_end_s * s.device_rate;
        length = (p.region_end_s - p.region_start_s) * s.device_rate;
    } else if (!p.region_valid && p.loop_file) {
        end = s.duration() * s.device_rate;
        length = end;
    } else {
        end = std::numeric_limits<double>::infinity();
        length = 0.0;
    }
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device_rate;
        double gain = s.declick_ramp.at(ti) * s.fade_ramp.at(ti) * s.volume_ramp.at(ti);
        if (crossfade_out)
            gain *= std::cos(std::min(1.0, std::max(0.0, (ti - s.crossfade_at) / kFade)) * kPi / 2.0);
        const double pos = s.direct_pos;
        mix_source_frame(s, pos, i, gain);
        double next = pos + 1.0;
        if (length > 0.0 && end <= pos + 1.0) next = pos + 1.0 - length;
        s.direct_pos = next;
    }
}

void render_old(EngineState& s, double t) {
    if (!s.table || !s.plan) return;
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device_rate;
        if (ti >= s.tail_end) break;
        mix_source_frame(s, s.old_pos, i, s.tail_ramp.at(ti) * s.volume_ramp.at(ti));
        s.old_pos += 1.0;
    }
}

void render_stretch_voice(EngineState& s, double t) {
    if (!s.table || !s.plan) return;
    render_stretched(s.stretch, *s.table, t, s.plan->stretch_in, s.stretch_out.data());
    const auto& rows = s.plan->stretch_out;
    const std::size_t dev = s.device_channels;
    const std::size_t voices = std::min<std::size_t>(s.stretch.channels, rows.cols);
    const std::size_t nrows = std::min(rows.rows, dev);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device_rate;
        double gain = s.fade_ramp.at(ti) * s.volume_ramp.at(ti);
        if (s.crossfade_active) {
            if (ti < s.crossfade_at)
                gain = 0.0;
            else
                gain *= std::sin(std::min(1.0, (ti - s.crossfade_at) / kFade) * kPi / 2.0);
        }
        for (std::size_t c = 0; c < s.stretch.channels; ++c)
            s.block_peak = std::max(s.block_peak, std::fabs(s.stretch_out[c * kBlockFrames + i]));
        float g = static_cast<float>(gain);
        float* out = s.block.data() + i * dev;
        for (std::size_t d = 0; d < nrows; ++d) {
            const float* row = rows.coeffs.data() + d * rows.cols;
            float acc = 0.0f;
            for (std::size_t c = 0; c < voices; ++c)
                if (row[c] != 0.0f) acc += row[c] * s.stretch_out[c * kBlockFrames + i];
            out[d] += g * acc;
        }
    }
}

void render_block(EngineState& s) {
    std::fill(s.block.begin(), s.block.end(), 0.0f);
    const double t = s.now();
    if (s.playing && s.table) residency_step(s, t);
    if (s.holding || !s.playing) {
        if (t < s.tail_end) {
            if (s.stretch_tail) render_stretch_voice(s, t);
        } else {
            s.stretch_tail = false;
        }
    } else {
        if (!s.pending_stop) end_schedule(s, t);
        if (s.stretch_mode) {
            render_stretch_voice(s, t);
            if (s.crossfade_active) {
                if (t < s.crossfade_at + kFade)
                    render_direct(s, t, true);
                else
                    s.crossfade_active = false;
            }
        } else {
            render_direct(s, t, false);
        }
    }
    if (t < s.tail_end && !s.stretch_tail) render_old(s, t);
    s.frames_rendered += kBlockFrames;
    const double te = s.now();
    complete_stop(s, te);
    drift_anchor(s, te);
}

void publish_telemetry(EngineState& s) {
    if (!s.telemetry) return;
    auto& tm = *s.telemetry;
    const double te = s.now();
    double p;
    double rate;
    if (!s.playing) {
        p = s.position_s;
        rate = s.params.rate;
    } else if (s.holding) {
        p = s.held_pos_s;
        rate = 0.0;
    } else {
        p = shape(s, position_at(s, te));
        rate = s.stretch_mode ? segment_at(s, te).rate : 1.0;
    }
    tm.playhead_frame.store(sat_u64(std::max(p, 0.0) * s.device_rate), std::memory_order_relaxed);
    const auto& pr = s.params;
    if (pr.region_valid && pr.loop_region) {
        tm.loop_start_frame.store(sat_u64(pr.region_start_s * s.device_rate), std::memory_order_relaxed);
        tm.loop_end_frame.store(sat_u64(pr.region_end_s * s.device_rate), std::memory_order_relaxed);
    } else if (!pr.region_valid && pr.loop_file) {
        tm.loop_start_frame.store(0, std::memory_order_relaxed);
        tm.loop_end_frame.store(sat_u64(s.duration() * s.device_rate), std::memory_order_relaxed);
    } else {
        tm.loop_start_frame.store(kAllOnes, std::memory_order_relaxed);
        tm.loop_end_frame.store(kAllOnes, std::memory_order_relaxed);
    }
    tm.playback_rate.store(f64_bits(rate), std::memory_order_relaxed);
    if (s.fill_trace) {
        tm.trace_callbacks.fetch_add(1, std::memory_order_relaxed);
        tm.trace_flags.store((s.playing ? 2u : 0u) + (s.table ? 1u : 0u), std::memory_order_relaxed);
        tm.trace_gen.store(s.gen, std::memory_order_relaxed);
        if (s.table) {
            const auto& t = *s.table;
            std::uint64_t ph = tm.playhead_frame.load(std::memory_order_relaxed);
            std::uint64_t limit = 16 * t.segment_frames;
            std::uint64_t ahead = 0;
            if (ph >= t.total_frames) {
                ahead = limit;
            } else {
                std::uint64_t f = ph;
                while (ahead < limit && f < t.total_frames && resident(t, f)) {
                    // The last slot is shorter: the run ends with the source.
                    std::uint64_t next =
                        std::min((f / t.segment_frames + 1) * t.segment_frames, t.total_frames);
                    ahead += next - f;
                    f = next;
                }
                ahead = std::min(ahead, limit);
            }
            std::uint64_t occupied = 0;
            for (const auto& slot : t.slots) occupied += slot ? 1 : 0;
            tm.trace_resident_ahead.store(ahead, std::memory_order_relaxed);
            tm.trace_resident_slots.store(occupied, std::memory_order_relaxed);
            tm.trace_installs.store(t.changes, std::memory_order_relaxed);
            tm.trace_total_frames.store(t.total_frames, std::memory_order_relaxed);
        }
    }
}

void note_latency_change(EngineState& s, double x) {
    double l = s.effective_latency();
    if (std::fabs(l - s.anchored_latency_s) <= 0.001) return;
    s.anchored_latency_s = l;
    if (!s.playing) return;
    if (s.holding)
        queue_anchor(s, s.last_seq, s.held_pos_s, x, 0.0, "latency");
    else
        queue_anchor(s, s.last_seq, shape(s, position_at(s, x)), x, speed_at(s, x), "latency");
}

}  // namespace

// ---- The callback
// ------------------------------------------------------------------------------------------

void declare_device_lost(EngineState& s) {
    if (!s.playing) return;
    double x = s.now();
    double p = shape(s, position_at(s, x));
    double r = speed_at(s, x);
    double q = shape(s, std::max(0.0, p - r * s.effective_latency()));
    set_intent(s, 3);
    s.playing = false;
    s.pending_stop.reset();
    s.crossfade_active = false;
    s.tail_end = 0.0;
    s.stretch_tail = false;
    reset_stretch(s);
    s.fade_ramp = GainRamp::flat(1.0);
    s.holding = false;
    s.starve_pending = false;
    s.position_s = q;
    queue_play_state(s, s.last_seq, false, q, x, false, "device_lost");
}

void render_into(EngineState& s, RenderShared& shared, std::span<float> out, std::optional<double> latency,
                 std::chrono::steady_clock::time_point entry, std::uint32_t sample_rate) {
    (void)sample_rate;
    const std::size_t dev = s.device_channels;
    const std::size_t frames = out.size() / std::max<std::size_t>(dev, 1);
    // Messages first, at most 64 per call; a busy receiver leaves them for the next call.
    if (shared.rx->lock.try_lock()) {
        EngineMsg m;
        for (std::size_t n = 0; n < kMaxMessagesPerCall; ++n) {
            if (!shared.rx->queue.try_dequeue(m)) break;
            apply_message(s, m);
        }
        shared.rx->lock.unlock();
    }
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(entry - shared.clock_origin).count();
    s.callback_base_us = since;
    // The frame this call's buffer starts with: what is left of the block rendered last time comes
    // first, so it is not the next frame to render.
    s.callback_start_frames = s.frames_rendered - (s.block_len - s.block_used);
    s.block_peak = 0.0f;
    if (latency && std::isfinite(*latency) && *latency >= 0.0) {
        s.measured_latency = LatencyEvidence{*latency, s.latency_epoch,
                                             static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0))};
        note_latency_change(s, s.now());
    }
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frames * dev), 0.0f);
    std::size_t written = 0;
    while (written < frames) {
        if (s.block_used == s.block_len) {
            render_block(s);
            s.block_len = kBlockFrames;
            s.block_used = 0;
        }
        std::size_t n = std::min(s.block_len - s.block_used, frames - written);
        std::memcpy(out.data() + written * dev, s.block.data() + s.block_used * dev, n * dev * sizeof(float));
        s.block_used += n;
        written += n;
    }
    ++s.trace_callbacks;
    publish_telemetry(s);
}

namespace {

class EngineRender final : public platform::audio::RenderCallback {
  public:
    EngineRender(const RenderShared& shared, std::shared_ptr<std::atomic<bool>> started,
                 std::uint64_t channels, std::uint32_t rate, std::uint64_t stream_gen)
        : shared_(shared),
          started_(std::move(started)),
          channels_(channels),
          rate_(rate),
          stream_gen_(stream_gen),
          event_token_(*shared.events),
          dispose_token_(*shared.dispose) {}

    void render(std::span<float> out, std::optional<double> latency) noexcept override {
        const auto entry = std::chrono::steady_clock::now();
        started_->store(true, std::memory_order_release);
        const std::uint64_t frames = out.size() / std::max<std::uint64_t>(channels_, 1);
        auto& counters = *shared_.counters;
        auto& core = *shared_.core;
        if (!core.lock.try_lock()) {
            std::fill(out.begin(), out.end(), 0.0f);
            counters.frames.fetch_add(frames, std::memory_order_relaxed);
            counters.callbacks.fetch_add(1, std::memory_order_relaxed);
            counters.contended.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        EngineState& s = core.state;
        if (s.stream_gen != stream_gen_) {
            // A stream the engine no longer renders for (its close failed): it gets silence, and
            // neither the state nor its clock moves for it.
            core.lock.unlock();
            std::fill(out.begin(), out.end(), 0.0f);
            counters.frames.fetch_add(frames, std::memory_order_relaxed);
            counters.callbacks.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        render_into(s, shared_, out, latency, entry, rate_);
        shared_.callback_playing->store(s.playing, std::memory_order_relaxed);
        shared_.delivery_phase->store(!s.playing ? 0 : (s.holding ? 2 : 1), std::memory_order_relaxed);
        for (auto& e : s.pending_events)
            if (!shared_.events->try_enqueue(event_token_, std::move(e))) {
                // The queue is full or gone: the event is dropped.
            }
        s.pending_events.clear();
        float peak = 0.0f;
        for (float v : out) {
            float a = std::fabs(v);
            if (a > peak) peak = a;
        }
        counters.frames.fetch_add(frames, std::memory_order_relaxed);
        counters.callbacks.fetch_add(1, std::memory_order_relaxed);
        if (s.playing) counters.playing_frames.fetch_add(frames, std::memory_order_relaxed);
        atomic_max_f32(counters.output_peak, peak);
        atomic_max_f32(counters.content_peak, std::max(s.block_peak, 0.0f));
        counters.volume.store(std::bit_cast<std::uint32_t>(static_cast<float>(s.params.volume)),
                              std::memory_order_relaxed);
        counters.gen.store(s.gen, std::memory_order_relaxed);
        counters.epoch.store(s.table ? s.table->epoch : 0, std::memory_order_relaxed);
        while (!s.retired.empty()) {
            if (!shared_.dispose->try_enqueue(dispose_token_, std::move(s.retired.back()))) {
                // Full: keep it for the next call rather than free it here.
                break;
            }
            s.retired.pop_back();
        }
        auto spent =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - entry)
                .count();
        std::uint64_t budget = frames * 1'000'000ull / std::max<std::uint32_t>(rate_, 1);
        if (spent > 0 && static_cast<std::uint64_t>(spent) > budget) {
            counters.overruns.fetch_add(1, std::memory_order_relaxed);
            atomic_max_u64(counters.overrun_worst_us, static_cast<std::uint64_t>(spent) - budget);
        }
        core.lock.unlock();
    }

  private:
    RenderShared shared_;
    std::shared_ptr<std::atomic<bool>> started_;
    std::uint64_t channels_;
    std::uint32_t rate_;
    std::uint64_t stream_gen_;
    moodycamel::ProducerToken event_token_;
    moodycamel::ProducerToken dispose_token_;
};

}  // namespace

platform::audio::RenderCallbackPtr new_render_callback(const RenderShared& shared,
                                                       std::shared_ptr<std::atomic<bool>> stream_started,
                                                       std::uint64_t channels, std::uint32_t sample_rate,
                                                       std::uint64_t stream_gen) {
    return std::make_unique<EngineRender>(shared, std::move(stream_started), channels, sample_rate,
                                          stream_gen);
}

EngineRx::EngineRx() : queue(1024), producer(queue) {}

bool send_engine_msg(EngineRx& rx, EngineMsg msg) {
    if (rx.closed.load()) return false;
    std::lock_guard<std::mutex> g(rx.send_lock);
    return rx.queue.enqueue(rx.producer, std::move(msg));
}

}  // namespace velmo::native_audio
