// The transport: play, pause, seek, stop and sync applied sample-exactly, the migration between the
// direct and the stretch voice, the anchors and play states reported to the page, and the latency and
// device-loss notes that move them.
//
// Everything here runs with the engine lock held, on the real-time thread; nothing allocates.
#include <algorithm>
#include <cmath>

#include "native_audio/engine/render_parts.hpp"

namespace velmo::native_audio {

namespace {

// Turns transport messages into voice changes, and each accepted change into events for the page.
// apply_transport drops stale messages, stores the new parameters and calls the handler for the
// kind. A start goes through start_voice, which picks the direct voice, the stretch voice, or a
// hold at speed 0 while the stretcher is missing. The direct voice is a frame counter running at
// speed 1, while the stretch voice follows a time map whose changes are set ahead on the clock.
// Handlers must read the position before they clear the hold, the mode or the map, because
// position_at depends on all three.
constexpr double kVolumeRamp = 0.005;

// Without pitch preservation the pitch follows the speed: rate 2 gives +12 semitones, 0.5 gives
// -12. A rate of 0 or less has no logarithm and counts as no shift.
double transpose_of(const TransportParams& p) {
    if (p.preserve_pitch) return p.pitch_semitones;
    return p.rate > 0.0 ? 12.0 * std::log2(p.rate) : 0.0;
}

// (lo, hi); (0, 0) means no loop.
std::pair<double, double> loop_bounds(const TransportParams& p, double duration) {
    // A valid region overrides the file loop: with loop_region off there is no loop, even when
    // loop_file is on.
    if (p.region_valid) {
        if (p.loop_region) return {p.region_start_s, p.region_end_s};
        return {0.0, 0.0};
    }
    if (p.loop_file) return {0.0, duration};
    return {0.0, 0.0};
}

// How far ahead a stretch start is placed: the stretcher's output latency plus 20 ms, and at least
// 80 ms. A latency of 0.1 s gives 0.12 s.
double lead_of(const EngineState& s) { return std::max(s.voices.stretch.output_latency + 0.02, 0.08); }

// Starts and changes of the stretch voice are put at block boundaries, as frame counts made into
// clock instants the way the block clock is: each comes in force at the very block it was put at (see
// in_force_at), which is the block a restart was prepared for, and its first frame is the position
// given. The clock of the first block at least `lead` from the block about to render:
double block_from(const EngineState& s, double lead) {
    return clock_at_frame(start_block_after(s.clock.frames_rendered, lead, s.device.rate), s.device.rate);
}

// and of the first block more than `lead` from it.
double block_after(const EngineState& s, double lead) {
    return clock_at_frame(change_block_after(s.clock.frames_rendered, lead, s.device.rate), s.device.rate);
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

}  // namespace

// Records which action ended playback, with the callback count at that moment. The callers here
// pass 1 for pause, 2 for stop and 3 for a halt.
void set_intent(EngineState& s, std::uint64_t intent) {
    if (!s.trace.telemetry) return;
    s.trace.telemetry->transport_intent.store(intent, std::memory_order_relaxed);
    s.trace.telemetry->intent_callbacks.store(s.trace.callbacks, std::memory_order_relaxed);
}

// Maps a raw running position to the place in the source it stands for, by loop, region and
// duration. Positions ahead of a loop pass unchanged, so playback started before a region runs
// into it.
double shape(const EngineState& s, double x) {
    const double d = s.duration();
    const auto& p = s.transport.params;
    if (p.region_valid && p.loop_region) {
        double len = p.region_end_s - p.region_start_s;
        if (x >= p.region_end_s && len > 0.0) {
            // With a region from 10 to 14, x = 15 gives 10 + fmod(5, 4) = 11, and x = 14 gives 10:
            // the end itself already belongs to the next pass.
            double r = std::fmod(x - p.region_start_s, len);
            if (r < 0.0) r += len;
            return p.region_start_s + r;
        }
        return x;
    }
    if (p.region_valid) {
        // A region that does not loop holds the position at its end only when playback began more
        // than 1 ms before that end. With an end of 14, origin 13 stops the position at 14, while
        // origin 20 runs on to the end of the source.
        if (x > p.region_end_s && p.region_end_s - 0.001 > s.transport.origin_s) return p.region_end_s;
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
    return s.voices.stretch.time_map.segments()[s.voices.stretch.time_map.in_force(x)];
}

// The raw position, not yet folded by shape. Only the stretch branch depends on x; the direct
// voice reports its frame counter and a hold its frozen place, whatever instant is asked for.
double position_at(const EngineState& s, double x) {
    if (s.transport.holding) return s.transport.held_pos_s;
    if (s.voices.stretch_mode) return source_position_at(s.voices.stretch, x);
    return s.voices.direct_pos / s.device.rate;
}

double speed_at(const EngineState& s, double x) {
    if (s.transport.holding) return 0.0;
    if (s.voices.stretch_mode) return segment_at(s, x).rate;
    return 1.0;
}

// States that the source is at `pos` at clock instant `at` and moves on at `rate`. For the stretch
// voice `at` lies in the future, at the block where the change comes into force.
void queue_anchor(EngineState& s, std::uint64_t seq, double pos, double at, double rate, const char* reason) {
    EngineEvent e;
    e.kind = EngineEventKind::Anchor;
    e.gen = s.source.gen;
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
    e.gen = s.source.gen;
    e.seq = seq;
    e.flag = playing;
    e.pos_s = pos;
    e.mono_us = s.mono_us_at(at);
    e.latency_s = s.effective_latency();
    e.finish = finish;
    e.reason = reason;
    s.queue_event(std::move(e));
}

namespace {

void push_change(EngineState& s, const TimeMapChange& c, double at) {
    push_time_map_segment(s.voices.stretch, c, at);
}

// Takes back a stop that was scheduled and leads the gain back to 1 from the running ramp. With no
// stop pending the ramp is left alone, so other fades are not disturbed.
void cancel_pending_stop(EngineState& s, double now) {
    if (s.transport.pending_stop) {
        s.transport.pending_stop.reset();
        s.voices.fade_ramp = GainRamp::to(s.voices.fade_ramp, now, kRestore, 1.0);
    }
}

}  // namespace

bool stretch_ready(const EngineState& s) { return s.voices.stretch.impl != nullptr; }

void reset_stretch(EngineState& s) {
    if (stretch_ready(s))
        reset_time_map(s.voices.stretch);
    else
        s.voices.stretch.time_map.reset();
}

// Ends playback at once, with no fade and no tail. It clears the time map and the hold but leaves
// position_s, so the caller must work out the position first and store it afterwards.
void halt_transport(EngineState& s) {
    set_intent(s, 3);
    s.transport.playing = false;
    s.transport.pending_stop.reset();
    s.voices.crossfade_active = false;
    s.voices.tail_end = 0.0;
    s.voices.stretch_tail = false;
    reset_stretch(s);
    s.voices.fade_ramp = GainRamp::flat(1.0);
    s.transport.holding = false;
    s.transport.starve_pending = false;
}

namespace {

// The stream's stretcher is still being built: the transport holds at `p` (an anchor at speed 0)
// until the residency check finds it ready and starts the stretch voice there.
void hold_for_stretcher(EngineState& s, double now, double p, std::uint64_t seq, const char* reason) {
    // `playing` is not touched: start_playback sets it after this returns, and a sync that
    // migrates gets here only with it set.
    s.voices.stretch_mode = false;
    s.transport.holding = true;
    s.transport.held_pos_s = p;
    s.transport.position_s = p;
    queue_anchor(s, seq, p, now, 0.0, reason);
}

}  // namespace

void start_voice(EngineState& s, double now, double p, std::uint64_t seq, const char* reason,
                 bool keep_stretch) {
    s.voices.crossfade_active = false;
    s.transport.pending_stop.reset();
    s.voices.stretch_tail = false;
    s.voices.fade_ramp = GainRamp::flat(1.0);
    // With keep_stretch the running stretch voice is given a new map entry and its map is not
    // reset, even where the parameters would allow the direct voice.
    bool use_direct = !keep_stretch && direct_allowed(s.transport.params);
    if (!keep_stretch && !use_direct) {
        if (!stretch_ready(s)) return hold_for_stretcher(s, now, p, seq, reason);
        reset_stretch(s);
    }
    if (use_direct) {
        // Rounds to the nearest frame: 1.00002 s at 48000 Hz is 48000.96, which becomes frame
        // 48001. NaN becomes frame 0.
        double fv = p * s.device.rate + 0.5;
        double f = std::isnan(fv) ? 0.0 : std::floor(fv);
        s.voices.direct_pos = f;
        s.voices.declick_ramp = GainRamp::flat(1.0);
        if (s.source.table && f >= 0.0 && f < static_cast<double>(s.source.table->total_frames)) {
            std::uint64_t fi = static_cast<std::uint64_t>(f);
            if (resident(*s.source.table, fi)) {
                // A first frame above 0.001 in some channel would jump from silence and click, so
                // the gain rises over 1 ms. A quieter start needs no ramp, and a frame that is not
                // resident cannot be measured, so the gain stays flat.
                float peak = 0.0f;
                for (std::size_t k = 0; k < s.source.table->channels; ++k)
                    peak = std::max(peak, std::fabs(sample_at(*s.source.table, fi, k)));
                if (peak > 0.001f) s.voices.declick_ramp = {now, 0.0, now + 0.001, 1.0};
            }
        }
        s.voices.stretch_mode = false;
        queue_anchor(s, seq, p, now, 1.0, reason);
        return;
    }
    // The first stretched frame comes out at T, not now, so the map entry and the anchor both use
    // T with position p.
    double T = block_from(s, lead_of(s));
    auto [lo, hi] = loop_bounds(s.transport.params, s.duration());
    TimeMapChange c;
    c.source_position = p;
    c.clock_start = T;
    c.at = T;
    c.rate = s.transport.params.rate;
    c.semitones = transpose_of(s.transport.params);
    c.loop_start = lo;
    c.loop_end = hi;
    c.playing = true;
    push_change(s, c, now);
    s.voices.stretch_mode = true;
    queue_anchor(s, seq, p, T, s.transport.params.rate, reason);
}

namespace {

void fade_out_voice(EngineState& s, double now) {
    if (s.voices.stretch_mode) {
        TimeMapChange c;
        // The map keeps running until the fade is over, so the stretcher still has sound to fade;
        // stopping it at `now` would cut the tail off.
        c.clock_start = now + kFade;
        c.playing = false;
        push_change(s, c, now);
        s.voices.fade_ramp = GainRamp::to(s.voices.fade_ramp, now, kFade, 0.0);
        s.voices.tail_end = now + kFade;
        s.voices.stretch_tail = true;
    } else {
        // The tail plays on from a copy of the position with its own ramp, which starts at the
        // product of both gains in force: 0.5 and 0.8 begin the tail at 0.4, without a step.
        // fade_ramp can then go back to 1 for the next start.
        s.voices.old_pos = s.voices.direct_pos;
        s.voices.tail_ramp = {now, s.voices.declick_ramp.at(now) * s.voices.fade_ramp.at(now), now + kFade,
                              0.0};
        s.voices.tail_end = now + kFade;
        s.voices.fade_ramp = GainRamp::flat(1.0);
    }
}

void start_playback(EngineState& s, double now, double pos_s, std::uint64_t seq, const char* reason) {
    if (!s.source.table) return;
    double e = std::min(s.duration(), std::max(pos_s, 0.0));
    // The clamp above would turn NaN into the duration, since comparisons with NaN are false; a
    // start without a usable position belongs at 0.
    if (std::isnan(pos_s)) e = 0.0;
    bool keep_stretch = false;
    // Something is already sounding, so the old place fades out while the new one starts. A hold
    // has no voice to fade.
    if (s.transport.playing && !s.transport.holding) {
        if (s.voices.stretch_mode) {
            TimeMapChange c;
            c.clock_start = now + kFade;
            c.playing = false;
            push_change(s, c, now);
            keep_stretch = true;
        } else {
            s.voices.old_pos = s.voices.direct_pos;
            s.voices.tail_ramp = {now, s.voices.declick_ramp.at(now), now + kFade, 0.0};
            s.voices.tail_end = now + kFade;
        }
    }
    // Cleared before start_voice, which sets the hold again when the stretcher is not built yet;
    // clearing it later would lose that hold.
    s.transport.holding = false;
    s.transport.starve_pending = false;
    start_voice(s, now, e, seq, reason, keep_stretch);
    s.transport.playing = true;
    s.transport.origin_s = e;
    s.transport.position_s = e;
    s.transport.next_drift_at = now + 1.0;
    queue_play_state(s, seq, true, e, now, false, reason);
}

void apply_pause(EngineState& s, double now, std::uint64_t seq) {
    if (s.transport.playing) {
        // Position and speed are read while the hold flag still stands, because both depend on it.
        double p = shape(s, position_at(s, now));
        double r = speed_at(s, now);
        // What is heard lags what is rendered by the latency, so the pause is stored at the heard
        // place: position 10 at speed 1.5 with 0.1 s latency gives 9.85. A later resume starts
        // from there.
        double q = shape(s, std::max(0.0, p - r * s.effective_latency()));
        s.transport.holding = false;
        s.transport.starve_pending = false;
        fade_out_voice(s, now);
        set_intent(s, 1);
        s.transport.playing = false;
        s.transport.position_s = q;
        s.transport.pending_stop.reset();
        s.voices.crossfade_active = false;
        queue_play_state(s, seq, false, q, now, false, "pause");
        return;
    }
    // Already paused, so the same message resumes. A position outside the region goes to its
    // start; without a region, one within 10 ms of the end goes to 0, so 59.995 of 60 s restarts
    // the source.
    double p = s.transport.position_s;
    if (s.transport.params.region_valid) {
        if (p < s.transport.params.region_start_s || p >= s.transport.params.region_end_s)
            p = s.transport.params.region_start_s;
    } else {
        double limit = s.source.table ? s.duration() - 0.01 : -0.01;
        if (p >= limit) p = 0.0;
    }
    start_playback(s, now, p, seq, "resume");
}

// Goes back to the region start, or to 0 without a region. A stop while not playing has nothing to
// fade, but still moves the position and reports the state.
void apply_stop(EngineState& s, double now, std::uint64_t seq) {
    double p = s.transport.params.region_valid ? s.transport.params.region_start_s : 0.0;
    if (s.transport.playing) {
        s.transport.holding = false;
        s.transport.starve_pending = false;
        fade_out_voice(s, now);
        set_intent(s, 2);
        s.transport.playing = false;
        s.transport.position_s = p;
        s.transport.pending_stop.reset();
        s.voices.crossfade_active = false;
    } else {
        s.transport.position_s = p;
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
        // Equal bounds are not enough: a file loop of 0 to 60 and a looping region of 0 to 60 give
        // the same pair, yet gaining or losing the region counts as a change.
        return (!o.region_valid && n.region_valid) || (o.region_valid && region_differs());
    }
    // No loop is wanted now. A loop that went away or a region that appeared is a change; when
    // both sides have a plain region, its edges decide.
    if (!o.region_valid || old_looping) return old_looping || n.region_valid;
    return region_differs();
}

void apply_sync(EngineState& s, double now, std::uint64_t seq, const TransportParams& old) {
    if (!s.transport.playing) return;
    const auto& n = s.transport.params;
    const double d = s.duration();
    bool c = bounds_changed(old, n, d);
    // Compares the effective shift, not the switches: turning on preserve_pitch at rate 1.5 moves
    // it from about 7 semitones to 0, while at rate 1 with no pitch set nothing changes.
    bool k = old.rate != n.rate || transpose_of(old) != transpose_of(n);
    auto [lo, hi] = loop_bounds(n, d);
    if (s.voices.stretch_mode) {
        if (!(c || k)) return;
        cancel_pending_stop(s, now);
        // In force from the first block the stretcher can still give it to: the hops heard until
        // then are already taken.
        double T = block_after(s, s.voices.stretch.change_lead);
        TimeMapChange ch;
        ch.clock_start = T;
        ch.at = T;
        ch.rate = n.rate;
        ch.semitones = transpose_of(n);
        ch.loop_start = lo;
        ch.loop_end = hi;
        push_change(s, ch, now);
        // A change of pitch alone leaves the course of the position as it was, so it needs no
        // anchor. The position is read after the push, so it comes from the updated map.
        if (c || old.rate != n.rate)
            queue_anchor(s, seq, source_position_at(s.voices.stretch, T), T, n.rate, "sync");
        return;
    }
    // The direct voice can only play at speed 1 without a shift. At rate 1 with preserve_pitch off
    // the shift is 0, so that case stays on the direct voice.
    bool migrate =
        (n.rate != 1.0 && k) || (n.rate == 1.0 && n.preserve_pitch && !(n.pitch_semitones == 0.0) && k);
    if (migrate) {
        double p = s.voices.direct_pos / s.device.rate;
        double T = block_from(s, lead_of(s));
        double lead = T - now;
        double x;
        if (hi - lo > 0.0) {
            // The direct voice plays on until T, so the stretch voice must start where it will be
            // by then. In a loop from 10 to 14, p = 13.9 with a lead of 0.2 gives 14.1, which
            // wraps to 10.1.
            x = p + lead;
            if (x >= hi) x = lo + std::fmod(x - lo, hi - lo);
        } else {
            double remaining = d - p;
            // Too little is left for the lead and a crossfade: with a lead of 0.1 s, less than
            // 0.128 s. The direct voice then plays the source out unchanged.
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
        // Both voices overlap around T, and from here on position_at reads the time map.
        s.voices.crossfade_active = true;
        s.voices.crossfade_at = T;
        s.voices.stretch_mode = true;
        cancel_pending_stop(s, now);
        queue_anchor(s, seq, x, T, n.rate, "migrate");
        return;
    }
    if (c) {
        cancel_pending_stop(s, now);
        queue_anchor(s, seq, s.voices.direct_pos / s.device.rate, now, 1.0, "sync");
    }
}

}  // namespace

void apply_transport(EngineState& s, EngineMsg& m) {
    const double now = s.now();
    if (m.kind == EngineMsgKind::Stop && s.trace.fill) {
        // Written out by the events thread: this one must not block.
        EngineEvent e;
        e.kind = EngineEventKind::StopTrace;
        e.gen = m.gen;
        e.seq = m.seq;
        e.source_gen = s.source.gen;
        e.flag = s.transport.playing;
        // For a StopTrace these two fields carry the checks made below: whether the generation
        // matches and whether the sequence number is new. Queued before those checks, the trace
        // also covers stops that are dropped.
        e.finish = m.gen == s.source.gen;
        e.latency_evidence = m.seq > s.transport.last_seq;
        s.queue_event(std::move(e));
    }
    // Drops messages for another source and repeated or late ones: after seq 7, another 7 or a 6
    // does nothing. A wrong generation does not advance last_seq.
    if (m.gen != s.source.gen || m.seq <= s.transport.last_seq) return;
    s.transport.last_seq = m.seq;
    // Copied before the new parameters replace it, because apply_sync decides by comparing old
    // with new.
    TransportParams old = s.transport.params;
    s.transport.params = m.params;
    if (m.kind != EngineMsgKind::Stop) {
        // Starts from the gain in force now, so a volume change during a running ramp makes no
        // step. Stop leaves the volume alone, though its other parameters are stored.
        double cur = s.voices.volume_ramp.at(now);
        if (std::fabs(m.params.volume - cur) > 1e-9)
            s.voices.volume_ramp = {now, cur, now + kVolumeRamp, m.params.volume};
    }
    switch (m.kind) {
        case EngineMsgKind::Play:
            start_playback(s, now, m.pos_s, m.seq, "play");
            break;
        case EngineMsgKind::PlayPause:
            apply_pause(s, now, m.seq);
            break;
        case EngineMsgKind::Seek:
            if (s.transport.playing) {
                // A seek during playback is a full restart with a fade of the old place; while
                // paused it only moves the stored position.
                start_playback(s, now, m.pos_s, m.seq, "seek");
            } else {
                double p = std::min(s.duration(), std::max(m.pos_s, 0.0));
                if (std::isnan(m.pos_s)) p = 0.0;
                s.transport.position_s = p;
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

// Sends a new anchor once the latency is more than 1 ms from the last one noted. Since that value
// moves only here, slow drift adds up: 20.0, 20.6, 21.2 ms triggers at the third. While not
// playing the new value is just noted, as each later anchor carries the latency of its own time.
void note_latency_change(EngineState& s, double x) {
    double l = s.effective_latency();
    if (std::fabs(l - s.latency.anchored_s) <= 0.001) return;
    s.latency.anchored_s = l;
    if (!s.transport.playing) return;
    if (s.transport.holding)
        queue_anchor(s, s.transport.last_seq, s.transport.held_pos_s, x, 0.0, "latency");
    else
        queue_anchor(s, s.transport.last_seq, shape(s, position_at(s, x)), x, speed_at(s, x), "latency");
}

void declare_device_lost(EngineState& s) {
    if (!s.transport.playing) return;
    double x = s.now();
    double p = shape(s, position_at(s, x));
    double r = speed_at(s, x);
    // The heard position, worked out as for a pause and before halt_transport clears the map it
    // comes from. It is stored after the halt, so a resume continues there.
    double q = shape(s, std::max(0.0, p - r * s.effective_latency()));
    halt_transport(s);
    s.transport.position_s = q;
    queue_play_state(s, s.transport.last_seq, false, q, x, false, "device_lost");
}

}  // namespace velmo::native_audio
