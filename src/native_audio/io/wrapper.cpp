// The wrapper's entry points: construction, the map pushes, and the render of one block.
#include "native_audio/io/stretch_chain.hpp"

#include "native_audio/core/segments.hpp"

namespace velmo::native_audio {

StretchWrapper::StretchWrapper() = default;
StretchWrapper::~StretchWrapper() = default;
StretchWrapper::StretchWrapper(StretchWrapper&&) noexcept = default;
StretchWrapper& StretchWrapper::operator=(StretchWrapper&&) noexcept = default;

StretchWrapper new_stretch_wrapper(std::uint32_t rate, std::uint64_t channels) {
    StretchWrapper w;
    const std::uint32_t r = rate == 0 ? 48000 : rate;
    w.channels = std::clamp<std::uint64_t>(channels, 1, kStretchMaxVoices);
    w.sample_rate = r;
    auto impl = build_impl(r, static_cast<std::size_t>(w.channels), true);
    impl->align = &alignment_source(r, impl->layout);
    impl->reset();
    impl->apply(1.0, 1.0);
    // A preparation may fill a block up to 40 % of its period where the block's own work leaves room.
    impl->prepare_clock.budget_s = 0.4 * static_cast<double>(kStretchBlockFrames) / r;
    // The output has no delay of its own: after a jump the history primes the stretcher and its start
    // delay is discarded, so the first frame out is the first frame heard.
    w.input_latency = static_cast<double>(impl->lookahead) / r;
    w.output_latency = 0.0;
    w.latency_frames = impl->lookahead;
    w.history_frames = impl->restart_history;
    // A hop is taken once its window is in, half a window ahead of its centre, and its output waits
    // behind what the resampler has ready: at speed 1 and above a change in the map this long before
    // its clock reaches the hops it belongs to.
    w.change_lead = static_cast<double>(2 * impl->widest_pad + kResampleChunk) / r;
    impl->start_prepare_worker();
    w.impl = std::move(impl);
    // A change pushed its lead ahead at every block keeps that many segments coming at once: room
    // for them, the one in force, a start and a stop, so a push never grows the map on the render
    // thread.
    w.time_map.reserve(static_cast<std::size_t>(std::ceil(w.change_lead * r / kStretchBlockFrames)) + 8);
    w.time_map.reset();
    w.primed = false;
    w.seek_count = 0;
    return w;
}

void push_time_map_segment(StretchWrapper& wrapper, const TimeMapChange& change, double at) {
    wrapper.time_map.push(change, at);
}

double source_position_at(const StretchWrapper& wrapper, double clock) {
    return wrapper.time_map.position_at(clock);
}

void reset_time_map(StretchWrapper& wrapper) {
    wrapper.impl->reset();
    wrapper.time_map.reset();
    wrapper.primed = false;
}

TimeMapSegment render_stretched(StretchWrapper& w, const SegmentTable& table, double clock,
                                const VoiceMatrix& voice_matrix, float* out_block) {
    StretchWrapperImpl& s = *w.impl;
    s.prepare_clock.block_start = std::chrono::steady_clock::now();
    const double rate = static_cast<double>(w.sample_rate);
    const double t = clock + w.output_latency;
    w.time_map.prune_before(t);
    TimeMapSegment& seg = w.time_map.segments().front();

    if (!seg.playing) {
        for (std::size_t v = 0; v < s.voices; ++v) {
            std::fill_n(out_block + v * kStretchBlockFrames, kStretchBlockFrames, 0.0f);
        }
        w.primed = false;
        prepare_coming_restart(w, table, voice_matrix, clock);
        return seg;
    }
    const double speed = speed_for(seg.rate);
    const double pitch = pitch_for(seg.semitones);
    // A ratio that needs the other window restarts the stretcher once it is heard.
    const double ratio = pitch / speed;
    s.select(ratio);

    // One loop wrap per block, moving the map itself back. The input was already folded into the
    // loop at the seam, so the cursor moves back by the loop's length in frames and goes on.
    double p = seg.source_position + (t - seg.clock_start) * seg.rate;
    const FrameLoop loop = frame_loop(seg, rate);
    std::int64_t cursor = w.next_input_frame;
    if (seg.loop_active() && p >= seg.loop_end) {
        const double len = seg.loop_end - seg.loop_start;
        seg.source_position -= len;
        p -= len;
        if (loop.active() && loop == s.loop) {
            const auto frames = static_cast<std::size_t>(loop.end - loop.start);
            cursor = sub_frames(cursor, frames);
            s.stream_origin = sub_frames(s.stream_origin, frames);
            s.hop_count = 0;
        }
    }
    const std::int64_t f = to_frame(std::floor((p + w.input_latency) * rate + 0.5));

    // A new table or a moved position starts the stretcher afresh; a slot installed or evicted, or a
    // rounding step of a frame, does not: the input goes on where it was.
    const bool new_source = table.epoch != w.last_epoch || table.total_frames != w.last_total_frames;
    const __int128 gap = static_cast<__int128>(f) - static_cast<__int128>(cursor);
    // Input already read past the end of a loop that has just been set no longer belongs there.
    const bool loop_moved = !(loop == s.loop) && loop.active() && cursor > loop.end;
    if (s.prepared.active &&
        (s.prepared.epoch != table.epoch || s.prepared.total_frames != table.total_frames))
        s.prepared.active = false;
    const bool restarting = !w.primed || new_source || gap > 1 || gap < -1 || loop_moved || s.switched;
    if (!restarting && s.crossfade_ready(ratio, sub_frames(f, s.lookahead))) {
        // A change prepared on the spare: the outgoing stretcher's output fades out under it.
        s.keep_fade_out();
        s.loop = loop;
        s.read_seek(table, voice_matrix, f, loop);
        const std::size_t kept = s.fade_frames;
        if (s.take_prepared(ratio, pitch, sub_frames(f, s.lookahead))) {
            s.fade_frames = kept;
            cursor = f;
            ++w.crossfaded_changes;
        } else {
            s.fade_frames = 0;
        }
    } else if (restarting) {
        s.loop = loop;
        s.read_seek(table, voice_matrix, f, loop);
        if (s.restart(ratio, pitch, sub_frames(f, s.lookahead))) ++w.prepared_restarts;
        cursor = f;
        ++w.seek_count;
    } else {
        s.loop = loop;
        if (table.changes != w.last_changes) s.refresh_pending(table, voice_matrix, cursor);
    }

    // The resampler takes a new transposition at the output frame where the map puts it.
    s.pitch_switch_at = -1;
    {
        const auto& segs = w.time_map.segments();
        for (std::size_t j = 0; j < segs.size(); ++j) {
            const TimeMapSegment& sg = segs[j];
            if (!sg.playing || (j > 0 && !plays_on(segs[j - 1], sg, rate))) break;
            const double r = 1.0 / pitch_for(sg.semitones);
            if (r == s.resample_ratio) continue;
            s.pitch_switch_at =
                s.emitted + to_frame(std::floor((std::max(sg.clock_start, t) - t) * rate + 0.5));
            s.pitch_switch_ratio = r;
            break;
        }
    }

    // The ratio each hop takes, by the source frame it is heard at: the segment heard now's, then
    // that of every later segment that goes on from where the one before it leaves off (a jump
    // restarts the stretcher when it comes).
    s.base_ratio = pitch / speed;
    s.switch_count = 0;
    {
        const auto& segs = w.time_map.segments();
        double prev = s.base_ratio;
        for (std::size_t j = 1; j < segs.size() && s.switch_count < s.switches.size(); ++j) {
            const TimeMapSegment& next = segs[j];
            if (!plays_on(segs[j - 1], next, rate)) break;
            const double r = pitch_for(next.semitones) / speed_for(next.rate);
            if (r == prev) continue;
            s.switches[s.switch_count++] = {next.source_position * rate, r};
            prev = r;
        }
    }
    s.recount_hops(seg.source_position * rate);

    const double t2 =
        clock_at_frame(frame_at_clock(clock, rate) + kStretchBlockFrames, rate) + w.output_latency;
    const TimeMapSegment& seg2 = w.time_map.segments()[w.time_map.in_force(t2)];
    const double q = segment_position(seg2, t2);
    const std::int64_t o = to_frame(std::floor((q + w.input_latency) * rate + 0.5));
    std::int64_t k = 0;
    if (o > cursor) {
        const auto diff = static_cast<std::uint64_t>(o) - static_cast<std::uint64_t>(cursor);
        k = static_cast<std::int64_t>(std::min<std::uint64_t>(diff, kStretchMaxInputFrames));
    }

    read_input(table, voice_matrix, s.voices, cursor, static_cast<std::size_t>(k), s.input_block.data(),
               kStretchMaxInputFrames, loop);
    s.queue(s.input_block.data(), kStretchMaxInputFrames, 0, static_cast<std::size_t>(k));
    s.fill_block(speed);

    w.primed = true;
    w.last_epoch = table.epoch;
    w.last_changes = table.changes;
    w.last_total_frames = table.total_frames;
    w.next_input_frame = cursor + k;

    prepare_coming_restart(w, table, voice_matrix, clock);

    s.emit(out_block);
    return w.time_map.segments().front();
}

}  // namespace velmo::native_audio
