// Starvation, refill and the end of play: the look-ahead over the resident segments, the hold while a
// gap is filled and the resume after it, the scheduled end of a source and the stop it completes, and
// the drift anchor.
//
// Everything here runs with the engine lock held, on the real-time thread; nothing allocates.
#include <algorithm>
#include <cmath>
#include <limits>

#include "native_audio/engine/render_parts.hpp"

namespace velmo::native_audio {

namespace {

// Scans the source from a for up to b seconds, in the order it will be played, and returns the
// start time of the first missing segment. Each pass of the outer loop covers one unbroken piece:
// up to the end of the source, or up to the loop end and then again from the loop start. Eight
// pieces at most keep the work bounded on the real-time thread when a loop is very short.
std::pair<bool, double> find_gap(const EngineState& s, double a, double b) {
    if (!s.source.table || !(b > 0.0)) return {false, 0.0};
    const auto& t = *s.source.table;
    const double rate = static_cast<double>(t.rate);
    const double d = s.duration();
    const auto& p = s.transport.params;
    double E, L = 0.0;
    bool looping;
    if (p.region_valid && p.loop_region) {
        E = std::min(p.region_end_s, d);
        L = p.region_start_s;
        looping = p.region_end_s > L;
    } else if (p.region_valid) {
        // A region without a loop does not limit the scan, because play that began past the region
        // runs on to the end of the source (see end_schedule).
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
        // The extra frame covers the rounding at both ends. At 48000 Hz, 0.25 s from 1.00001 s
        // starts at frame 48000 and counts 12001, so the last frame checked is 60000, the one that
        // holds the end at 60000.48.
        std::uint64_t count = sat_u64(std::ceil(piece * rate)) + 1;
        std::uint64_t f = first;
        std::uint64_t end = count > kAllOnes - first ? kAllOnes : first + count;
        while (f < end) {
            if (f >= t.total_frames) break;
            std::uint64_t slot = f / t.segment_frames;
            if (slot >= t.slots.size() || !t.slots[slot]) {
                double ft = static_cast<double>(f) / rate;
                // The extra frame can lie at or past E, where nothing will be played, so a missing
                // segment there is no gap.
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

// Freezes play at the gap: the voices are silenced, the position is pinned and an anchor with rate
// 0 goes out. The playing flag stays set, so holding is what tells this state from a stop, and the
// held branch of residency_step ends it.
void hold_starved(EngineState& s, double t, double gap) {
    reset_stretch(s);
    s.voices.stretch_tail = false;
    s.voices.crossfade_active = false;
    s.transport.pending_stop.reset();
    // The fade toward the gap had brought this ramp down; left there, it would still be at zero
    // for the voice that follows the refill.
    s.voices.fade_ramp = GainRamp::flat(1.0);
    s.transport.starve_pending = false;
    s.transport.holding = true;
    s.transport.held_pos_s = gap;
    s.transport.position_s = gap;
    queue_anchor(s, s.transport.last_seq, gap, t, 0.0, "starved");
}

// What the residency check just examined, for the fill trace.
void trace_refill(EngineState& s, bool held, double h, double p, double span, bool found, double gap) {
    // Each value is stored on its own with relaxed order, so a reader may mix two checks. NaN bits
    // stand for no held position or no gap.
    if (!s.trace.fill || !s.trace.telemetry) return;
    auto& tm = *s.trace.telemetry;
    tm.refill_mode.store(held ? 1 : 0, std::memory_order_relaxed);
    tm.refill_held_pos.store(held ? f64_bits(h) : kNaNBits, std::memory_order_relaxed);
    tm.refill_pos.store(f64_bits(p), std::memory_order_relaxed);
    tm.refill_span.store(f64_bits(span), std::memory_order_relaxed);
    tm.refill_gap.store(found ? f64_bits(gap) : kNaNBits, std::memory_order_relaxed);
    tm.refill_stretch.store(s.voices.stretch_mode ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace

// While playing, this looks far enough ahead to fade out before a missing segment is reached.
// While holding, it waits until enough source is resident and then restarts the voice.
void residency_step(EngineState& s, double t) {
    if (!s.transport.holding) {
        double speed, look, p;
        if (s.voices.stretch_mode) {
            const auto& seg = segment_at(s, t);
            speed = seg.playing ? std::max(seg.rate, 0.000001) : 1.0;
            // The stretcher reads ahead of what is heard. Its output latency is clock time, so
            // speed turns it into source seconds, while the input latency is added as it is.
            look = speed * s.voices.stretch.output_latency + s.voices.stretch.input_latency;
            p = source_position_at(s.voices.stretch, t);
        } else {
            speed = 1.0;
            look = 0.0;
            p = s.voices.direct_pos / s.device.rate;
        }
        double span = (2.0 * kBlockFrames / s.device.rate + 0.008) * speed + look;
        auto [found, gap] = find_gap(s, p, span);
        trace_refill(s, false, 0.0, p, span, found, gap);
        if (found) {
            // Source distance divided by speed gives clock time. With p 10.00, look 0.03, gap
            // 10.05 and speed 2, the gap is reached in 0.01 s, so an 8 ms fade starts 2 ms from
            // now.
            double reach = t + std::max(gap - p - look, 0.0) / speed;
            if (reach <= t + 0.000000001) {
                hold_starved(s, t, gap);
            } else {
                // Aimed again at every check: the gap may now be reached sooner or later.
                s.voices.fade_ramp = {std::max(reach - kFade, t), s.voices.fade_ramp.at(t), reach, 0.0};
                // The fade to the gap takes over the one ramp that a scheduled end also uses.
                // end_schedule can arm the stop again on a later call.
                s.transport.pending_stop.reset();
                s.transport.starve_pending = true;
            }
        } else if (s.transport.starve_pending) {
            // The segment arrived before the gap was reached, so play goes on and only the gain
            // has to come back up.
            s.transport.starve_pending = false;
            s.voices.fade_ramp = GainRamp::to(s.voices.fade_ramp, t, kRestore, 1.0);
        }
        return;
    }
    const double h = s.transport.held_pos_s;
    const auto& p = s.transport.params;
    double remaining = (p.region_valid && !p.loop_region && h < p.region_end_s)
                           ? p.region_end_s - h
                           : std::max(s.duration() - h, 0.0);
    // With 10 s left the window is 0.75 s, with 0.3 s left it is 0.3 s, and at the very end it is
    // still 0.02 s.
    double window = std::min(std::max(remaining, 0.02), 0.75);
    // The stretcher starts from the source in front of the held position (the look-ahead after it
    // lies inside the window).
    double preroll = direct_allowed(p)
                         ? 0.0
                         : static_cast<double>(s.voices.stretch.history_frames) /
                               static_cast<double>(std::max<std::uint32_t>(s.voices.stretch.sample_rate, 1));
    auto [found, gap] = find_gap(s, h, window);
    trace_refill(s, true, h, h, window, found, gap);
    if (!direct_allowed(p) && !stretch_ready(s)) return;
    if (preroll > 0.0) {
        // Near the start of the source there is less history than the stretcher could use, so the
        // check begins at 0. One missing frame keeps the hold until a later check.
        double st = std::max(h - preroll, 0.0);
        std::uint64_t f0 = sat_u64(std::floor(st * s.device.rate));
        std::uint64_t n = sat_u64(std::ceil((h - st) * s.device.rate)) + 1;
        for (std::uint64_t f = f0; f < f0 + n && f < s.source.table->total_frames; ++f)
            if (!resident(*s.source.table, f)) return;
    }
    if (!found) {
        s.transport.holding = false;
        s.transport.starve_pending = false;
        start_voice(s, t, h, s.transport.last_seq, "refill", false);
        s.transport.position_s = h;
        s.transport.next_drift_at = t + 1.0;
    }
}

// Arms the stop at the end of the region or source, once the current block reaches into its fade.
// Looping play has no end and leaves at once.
void end_schedule(EngineState& s, double t) {
    const auto& p = s.transport.params;
    if ((p.region_valid && p.loop_region) || (!p.region_valid && p.loop_file)) return;
    const char* reason;
    double target, ret;
    // With a region of 10 to 20 s, play that began at 15 stops at 20, while play that began at 25
    // runs to the end of the source. Both return to 10.
    if (p.region_valid && p.region_end_s - 0.001 > s.transport.origin_s) {
        reason = "boundary";
        ret = p.region_start_s;
        target = p.region_end_s;
    } else {
        reason = "end";
        target = s.duration();
        ret = p.region_valid ? p.region_start_s : 0.0;
    }
    double event;
    if (!s.voices.stretch_mode) {
        event = t + std::max(target - s.voices.direct_pos / s.device.rate, 0.0);
    } else {
        // Solves the segment's line for the clock time of the target: from source 30 at clock 100
        // with rate 1.5, target 45 is reached at 110. A segment that does not move gives infinity,
        // so no stop is armed.
        const auto& seg = segment_at(s, t);
        if (seg.playing && seg.rate > 0.0)
            event = std::max(t, (target - seg.source_position) / seg.rate + seg.clock_start);
        else
            event = std::numeric_limits<double>::infinity();
    }
    if (t + kBlockFrames / s.device.rate >= event - kFade) {
        // The ramp starts from the gain already reached, so there is no jump, and the microsecond
        // keeps its length above zero when the event is already due.
        s.voices.fade_ramp = {std::max(t, event - kFade), s.voices.fade_ramp.at(t),
                              std::max(t + 0.000001, event), 0.0};
        s.transport.pending_stop = PendingStop{reason, event, ret};
    }
}

void complete_stop(EngineState& s, double te) {
    if (!s.transport.pending_stop || te < s.transport.pending_stop->at) return;
    // Copied first, because the reset below destroys the record that the report still needs.
    PendingStop ps = *s.transport.pending_stop;
    set_intent(s, 4);
    s.transport.playing = false;
    s.transport.position_s = ps.return_pos;
    s.transport.pending_stop.reset();
    s.voices.crossfade_active = false;
    // Reports the scheduled time rather than te, which may be a little later.
    queue_play_state(s, s.transport.last_seq, false, ps.return_pos, ps.at, true, ps.reason);
}

// Sends the current position about once a second during play. The next time is counted from te, so
// a late call is not followed by a burst, and events_loop looks for the reason text when it thins
// its trace.
void drift_anchor(EngineState& s, double te) {
    if (!s.transport.playing || s.transport.holding || te < s.transport.next_drift_at) return;
    s.transport.next_drift_at = te + 1.0;
    double rate = s.voices.stretch_mode ? segment_at(s, te).rate : 1.0;
    queue_anchor(s, s.transport.last_seq, shape(s, position_at(s, te)), te, rate, "drift");
}

}  // namespace velmo::native_audio
