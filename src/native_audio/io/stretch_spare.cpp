// A coming restart prepared on a spare stretcher over the blocks before it, and the restart that
// takes it over.
#include "native_audio/io/stretch_chain.hpp"

#include <optional>

#include "native_audio/core/segments.hpp"

namespace velmo::native_audio {

void StretchWrapperImpl::prepare(const SegmentTable& table, const VoiceMatrix& matrix,
                                 std::int64_t first_heard, double ratio, const FrameLoop& loop,
                                 bool crossfade) {
    const std::size_t k = stretcher_for(ratio);
    prepared = Prepared{};
    // What its hops cost depends on the ratio: measured afresh.
    prepare_clock.per_hop_s = 0.0;
    if (k >= spares.size()) return;
    prepared.active = true;
    prepared.crossfade = crossfade;
    prepared.band = k;
    prepared.first_heard = first_heard;
    prepared.ratio = ratio;
    prepared.loop = loop;
    prepared.epoch = table.epoch;
    prepared.total_frames = table.total_frames;
    RubberBandStretcher& spare = *spares[k];
    spare.reset();
    if (spare.getTimeRatio() != ratio) spare.setTimeRatio(ratio);
    // At strong stretching it is the history's output that costs: feed no more of it than gives the
    // whole history's output at the cap's ratio (and never less than two of its windows). At strong
    // compression the output is what the stretcher settles over: feed history for that much of it.
    const auto pad = static_cast<double>(spare.getPreferredStartPad());
    std::size_t fed_history = restart_history;
    if (ratio > kPrepareRatioCap)
        fed_history = std::clamp<std::size_t>(
            static_cast<std::size_t>(static_cast<double>(restart_history) * kPrepareRatioCap / ratio),
            std::min(restart_history, 2 * static_cast<std::size_t>(pad)), restart_history);
    else
        fed_history = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::ceil(kPrepareSettlePads * pad / ratio)), restart_history, history);
    prepared.skip = history - fed_history;
    prepared.fed = prepared.skip;
    prepared.drop = spare_drop(fed_history);
    // Only what it is fed is read (its stride stays the whole span).
    const std::size_t span = history + prepare_ahead;
    read_input(table, matrix, voices, sub_frames(first_heard, fed_history), span - prepared.skip,
               prepare_buffer.data() + prepared.skip, span, loop);
}

bool StretchWrapperImpl::prepare_done() const {
    if (prepared.fed < history) return false;
    if (prepared.fed >= history + prepare_ahead) return true;
    return prepared.dropped >= prepared.drop &&
           spares[prepared.band]->available() >= 2 * static_cast<int>(kStretchBlockFrames);
}

std::size_t StretchWrapperImpl::prepare_step(std::size_t frames,
                                             std::chrono::steady_clock::time_point until) {
    if (!prepared.active) return 0;
    std::size_t hops = 0;
    const bool timed = until != std::chrono::steady_clock::time_point::max();
    RubberBandStretcher& spare = *spares[prepared.band];
    const auto window = 2 * static_cast<std::int64_t>(spare.getPreferredStartPad());
    const std::size_t drop = prepared.drop;
    const std::size_t span = history + prepare_ahead;
    std::size_t left = std::min(frames, span - prepared.fed);
    while (left > 0 && !prepare_done() && !(timed && std::chrono::steady_clock::now() >= until)) {
        std::size_t n = std::min({left, kStretchMaxInputFrames,
                                  std::max<std::size_t>(history, prepared.fed + 256) - prepared.fed});
        // One hop per call, as the stretcher takes them (see process).
        const auto in = static_cast<std::int64_t>(prepared.fed - prepared.skip);
        const std::int64_t to_hop = frames_to_hop(prepared.hop_start, window, in);
        if (to_hop >= 1) n = std::min(n, static_cast<std::size_t>(to_hop));
        for (std::size_t v = 0; v < voices; ++v) in_ptrs[v] = prepare_buffer.data() + v * span + prepared.fed;
        spare.process(in_ptrs.data(), n, false);
        prepared.fed += n;
        left -= n;
        while (static_cast<std::int64_t>(prepared.fed - prepared.skip) - prepared.hop_start >= window) {
            prepared.hop_start += static_cast<std::int64_t>(spare.getInputIncrement());
            ++hops;
        }
        for (;;) {
            const int avail = spare.available();
            if (avail <= 0 || prepared.dropped >= drop) break;
            const std::size_t take =
                std::min({static_cast<std::size_t>(avail), kResampleChunk, drop - prepared.dropped});
            for (std::size_t v = 0; v < voices; ++v) out_ptrs[v] = planar.data() + v * kResampleChunk;
            prepared.dropped += spare.retrieve(out_ptrs.data(), take);
        }
    }
    return hops;
}

std::size_t StretchWrapperImpl::spare_drop(std::size_t primed) {
    RubberBandStretcher* const was = stretch;
    const std::size_t was_current = current;
    stretch = spares[prepared.band].get();
    current = prepared.band;
    const std::size_t d = start_drop(prepared.ratio, primed);
    stretch = was;
    current = was_current;
    return d;
}

bool StretchWrapperImpl::crossfade_ready(double ratio, std::int64_t first_heard) const {
    const std::int64_t off = prepared.first_heard - first_heard;
    return prepared.active && prepared.crossfade && prepare_done() && off >= -2 && off <= 2 &&
           prepared.ratio == ratio && prepared.band == stretcher_for(ratio) && prepared.band == current &&
           prepared.loop == loop;
}

void StretchWrapperImpl::keep_fade_out() {
    while (fifo_fill < kCrossfadeFrames && pending_fill > 0)
        feed_pending(std::min<std::size_t>(kStretchBlockFrames, pending_fill));
    fade_frames = std::min(fifo_fill, kCrossfadeFrames);
    fade_done = 0;
    for (std::size_t v = 0; v < voices; ++v) {
        const float* ring = fifo.data() + v * kFifoFrames;
        float* dst = fade_out.data() + v * kCrossfadeFrames;
        for (std::size_t i = 0; i < fade_frames; ++i) dst[i] = ring[(fifo_read + i) % kFifoFrames];
    }
}

bool StretchWrapperImpl::take_prepared(double ratio, double pitch, std::int64_t first_heard) {
    const std::int64_t off = prepared.first_heard - first_heard;
    const bool ok = prepared.active && prepare_done() && off >= -2 && off <= 2 && prepared.ratio == ratio &&
                    prepared.band == stretcher_for(ratio) && prepared.loop == loop;
    if (!ok) {
        prepared.active = false;
        return false;
    }
    const std::size_t drop = prepared.drop;
    std::swap(stretchers[prepared.band], spares[prepared.band]);
    current = prepared.band;
    stretch = stretchers[current].get();
    applied_ratio = stretch->getTimeRatio();
    reset_pipeline();
    apply(ratio, pitch);
    drop_pending = drop - std::min(drop, prepared.dropped);
    stream_origin = sub_frames(prepared.first_heard, history - prepared.skip);
    stream_fed = static_cast<std::int64_t>(prepared.fed - prepared.skip);
    hop_start = prepared.hop_start;
    // It took every hop since its reset at the one ratio.
    count = HopCount{};
    count.ratio = applied_ratio;
    due += static_cast<double>(prepared.hop_start) * applied_ratio;
    taken = static_cast<std::int64_t>(prepared.dropped);
    prepared.active = false;
    // The look-ahead goes on from where the prepared stretcher's input ends.
    const std::size_t beyond = prepared.fed - history;
    queue(seek_buffer.data(), history + lookahead, history + beyond, lookahead - beyond);
    return true;
}

void prepare_coming_restart(StretchWrapper& w, const SegmentTable& table, const VoiceMatrix& voice_matrix,
                            double clock) {
    StretchWrapperImpl& s = *w.impl;
    const double rate = static_cast<double>(w.sample_rate);
    const std::uint64_t now = frame_at_clock(clock, rate);
    // The block's own work so far, averaged over the last blocks.
    auto& pc = s.prepare_clock;
    const auto started = std::chrono::steady_clock::now();
    const double own = std::chrono::duration<double>(started - pc.block_start).count();
    pc.main_s = pc.main_s == 0.0 ? own : 0.875 * pc.main_s + 0.125 * own;
    const auto& segs = w.time_map.segments();
    struct Coming {
        std::int64_t first_heard = 0;
        double ratio = 1.0, blocks = 0.0;
        FrameLoop loop;
        bool crossfade = false;
    };
    // The first later segment that restarts the stretcher; failing one, the first change of speed or
    // transposition the playback goes on into, which is crossfaded into from a spare.
    std::optional<Coming> restart, fade;
    const double lead_blocks = w.change_lead * rate / static_cast<double>(kStretchBlockFrames);
    bool going_on = true;
    for (std::size_t j = 1; j < segs.size() && !restart; ++j) {
        const TimeMapSegment& next = segs[j];
        const TimeMapSegment& before = segs[j - 1];
        if (!next.playing) {
            going_on = false;
            continue;
        }
        // The block it comes in force at, and the source frame heard first there, as the render
        // will find them.
        const std::uint64_t in_force = block_in_force(next.clock_start, now, rate);
        if (in_force == std::numeric_limits<std::uint64_t>::max()) break;
        Coming c;
        c.blocks = static_cast<double>((in_force - now) / kStretchBlockFrames);
        const double at = clock_at_frame(in_force, rate);
        double p = next.source_position + (at - next.clock_start) * next.rate;
        if (next.loop_active() && p >= next.loop_end) p -= next.loop_end - next.loop_start;
        const std::int64_t f = to_frame(std::floor((p + w.input_latency) * rate + 0.5));
        c.first_heard = sub_frames(f, s.lookahead);
        c.ratio = pitch_for(next.semitones) / speed_for(next.rate);
        c.loop = frame_loop(next, rate);
        // A segment that goes on from the one before restarts the stretcher only when its ratio
        // needs the other window, or when it sets a loop that ends before the input already read.
        const auto band = [&](const TimeMapSegment& g) {
            return s.stretcher_for(pitch_for(g.semitones) / speed_for(g.rate));
        };
        const bool loop_moves = c.loop.active() && !(c.loop == frame_loop(before, rate)) && f > c.loop.end;
        if (!plays_on(before, next, rate) || band(before) != band(next) || loop_moves) {
            restart = c;
            break;
        }
        const double before_ratio = pitch_for(before.semitones) / speed_for(before.rate);
        if (going_on && !fade && c.ratio != before_ratio && band(next) == s.current &&
            s.current + 1 == s.stretchers.size()) {
            const auto& pr = s.prepared;
            c.crossfade = true;
            const bool taken = pr.active && pr.crossfade && pr.first_heard == c.first_heard &&
                               pr.ratio == c.ratio && pr.loop == c.loop;
            // Left to the hop model unless there is time to spread the preparation out.
            if (taken || c.blocks >= std::max(2.0, 0.5 * lead_blocks)) fade = c;
        }
    }
    const std::optional<Coming>& coming = restart ? restart : fade;
    if (!coming) return;
    const Coming& c = *coming;
    auto& pr = s.prepared;
    if (!pr.active || pr.first_heard != c.first_heard || pr.ratio != c.ratio || !(pr.loop == c.loop) ||
        pr.crossfade != c.crossfade) {
        if (c.blocks < 2) return;  // too late to spread it out
        s.prepare(table, voice_matrix, c.first_heard, c.ratio, c.loop, c.crossfade);
        return;  // its reset and its reading are this block's share
    }
    // Spread over the blocks left what it will need: the history, then input until its start
    // delay is out (about a window, and the start delay at its ratio) with two blocks beyond;
    // what it still lacks after that comes in the blocks left as well.
    const double left = std::max(1.0, c.blocks - 1.0);
    const double pad = static_cast<double>(s.spares[pr.band]->getPreferredStartPad());
    const std::size_t need = std::min(
        s.history + s.prepare_ahead,
        s.history +
            static_cast<std::size_t>(std::ceil(pad * (2.0 + 1.0 / c.ratio) +
                                               2.0 * static_cast<double>(kStretchBlockFrames) / c.ratio)));
    const std::size_t target = pr.fed < need ? need : s.history + s.prepare_ahead;
    const double rest = static_cast<double>(target - pr.fed);
    std::size_t hops = 0;
    if (left <= 1.0) {
        hops = s.prepare_step(target - pr.fed);  // the last block it has
    } else {
        // Up to the budget until its hops' cost is measured; then planned to end a little ahead, so
        // that what the estimate misses does not all fall on the last block.
        const double hops_left =
            rest / std::max(1.0, static_cast<double>(s.spares[pr.band]->getInputIncrement()));
        const double level =
            pc.per_hop_s > 0.0 ? pc.main_s + 1.25 * hops_left * pc.per_hop_s / left : pc.budget_s;
        const auto until = pc.block_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(std::max(level, pc.budget_s)));
        hops = s.prepare_step(target - pr.fed, until);
    }
    if (hops > 0) {
        const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                           static_cast<double>(hops);
        pc.per_hop_s = pc.per_hop_s <= 0.0 ? per : 0.75 * pc.per_hop_s + 0.25 * per;
    }
}

}  // namespace velmo::native_audio
