// A coming restart prepared on a spare stretcher over the blocks before it, on the wrapper's own
// thread (or, failing that, on the render thread under a per-block budget), and the restart that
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
    prepared.pad = spare.getPreferredStartPad();
    const auto pad = static_cast<double>(prepared.pad);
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
    const std::size_t span = history + prepare_ahead;
    std::size_t left = std::min(frames, span - prepared.fed);
    while (left > 0 && !prepare_done() && !(timed && std::chrono::steady_clock::now() >= until)) {
        const std::size_t was = prepared.fed;
        hops += prepare_piece(left);
        left -= prepared.fed - was;
    }
    return hops;
}

std::size_t StretchWrapperImpl::prepare_piece(std::size_t frames) {
    std::size_t hops = 0;
    RubberBandStretcher& spare = *spares[prepared.band];
    const auto window = 2 * static_cast<std::int64_t>(spare.getPreferredStartPad());
    const std::size_t drop = prepared.drop;
    const std::size_t span = history + prepare_ahead;
    std::size_t n = std::min({frames, span - prepared.fed, kStretchMaxInputFrames,
                              std::max<std::size_t>(history, prepared.fed + 256) - prepared.fed});
    if (n == 0) return 0;
    // One hop per call, as the stretcher takes them (see process).
    const auto in = static_cast<std::int64_t>(prepared.fed - prepared.skip);
    const std::int64_t to_hop = frames_to_hop(prepared.hop_start, window, in);
    if (to_hop >= 1) n = std::min(n, static_cast<std::size_t>(to_hop));
    for (std::size_t v = 0; v < voices; ++v) prepare_in[v] = prepare_buffer.data() + v * span + prepared.fed;
    spare.process(prepare_in.data(), n, false);
    prepared.fed += n;
    while (static_cast<std::int64_t>(prepared.fed - prepared.skip) - prepared.hop_start >= window) {
        prepared.hop_start += static_cast<std::int64_t>(spare.getInputIncrement());
        ++hops;
    }
    for (;;) {
        const int avail = spare.available();
        if (avail <= 0 || prepared.dropped >= drop) break;
        const std::size_t take =
            std::min({static_cast<std::size_t>(avail), kResampleChunk, drop - prepared.dropped});
        for (std::size_t v = 0; v < voices; ++v) prepare_out[v] = prepare_planar.data() + v * kResampleChunk;
        prepared.dropped += spare.retrieve(prepare_out.data(), take);
    }
    return hops;
}

namespace {

// A steady clock instant as nanoseconds, for an atomic.
std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Set by tests only (see set_stretch_preparation_waits).
std::atomic<bool> g_preparation_waits{false};

}  // namespace

void StretchWrapperImpl::start_prepare_worker() {
    prepare_planar.assign(voices * kResampleChunk, 0.0f);
    if (spares.empty() || worker) return;
    auto w = std::make_unique<PrepareWorker>();
    PrepareWorker* const pw = w.get();
    auto t = util::spawn_thread("stretch-prepare", [this, pw] {
        const std::size_t span = history + prepare_ahead;
        pw->started.store(true, std::memory_order_release);
        pw->started.notify_all();
        for (;;) {
            while (sem_wait(&pw->wake) != 0) {
            }
            if (pw->quit.load(std::memory_order_acquire)) return;
            if (pw->holder.load(std::memory_order_acquire) != PrepareWorker::kWorker) continue;
            pw->began.store(steady_ns(std::chrono::steady_clock::now()), std::memory_order_relaxed);
            while (!prepare_done() && prepared.fed < span && !pw->yield.load(std::memory_order_relaxed) &&
                   !pw->quit.load(std::memory_order_relaxed)) {
                prepare_piece(span - prepared.fed);
                pw->fed.store(prepared.fed, std::memory_order_relaxed);
            }
            pw->holder.store(PrepareWorker::kRender, std::memory_order_release);
            pw->holder.notify_all();
        }
    });
    if (!t.ok()) return;  // the render thread prepares under its budget
    w->thread = std::move(t.value());
    // Its start-up allocates: over before the wrapper is handed to the render thread.
    pw->started.wait(false, std::memory_order_acquire);
    worker = std::move(w);
}

void StretchWrapperImpl::stop_prepare_worker() {
    if (!worker) return;
    worker->quit.store(true, std::memory_order_release);
    sem_post(&worker->wake);
    if (worker->thread.joinable()) worker->thread.join();
    worker.reset();
}

void StretchWrapperImpl::hand_to_worker(double blocks) {
    if (!worker || !prepared.active) return;
    PrepareWorker& pw = *worker;
    pw.handed = std::chrono::steady_clock::now();
    pw.fed_at_hand = prepared.fed;
    pw.blocks_at_hand = blocks;
    pw.fed.store(prepared.fed, std::memory_order_relaxed);
    pw.yield.store(false, std::memory_order_relaxed);
    pw.began.store(0, std::memory_order_relaxed);
    pw.holder.store(PrepareWorker::kWorker, std::memory_order_release);
    sem_post(&pw.wake);
    if (g_preparation_waits.load(std::memory_order_relaxed))
        while (pw.holder.load(std::memory_order_acquire) == PrepareWorker::kWorker)
            pw.holder.wait(PrepareWorker::kWorker, std::memory_order_acquire);
}

bool StretchWrapperImpl::worker_behind(double blocks, std::size_t need, double period_s) const {
    const PrepareWorker& pw = *worker;
    const std::size_t fed = pw.fed.load(std::memory_order_relaxed);
    if (fed >= need) return false;
    // Judged once it has had a few periods to show its pace.
    const auto now = std::chrono::steady_clock::now();
    const double since_hand = std::chrono::duration<double>(now - pw.handed).count();
    if (pw.blocks_at_hand - blocks < 4.0 || since_hand < 4.0 * period_s) return false;
    const std::int64_t began = pw.began.load(std::memory_order_relaxed);
    if (began == 0) return true;  // not taken up in all that time
    // Its pace since it took it up: the time it waited to be scheduled is already gone from what is
    // left, and is not counted against the rest.
    const double working = static_cast<double>(steady_ns(now) - began) * 1e-9;
    const auto done = static_cast<double>(fed - std::min(fed, pw.fed_at_hand));
    const auto left = static_cast<double>(need - fed);
    // It must be ready by the block before its restart.
    const double time_left = std::max(0.0, blocks - 1.0) * period_s;
    return left * working > done * time_left;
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
    return prepared.active && prepared.crossfade && !worker_holds() && prepare_done() && off >= -2 &&
           off <= 2 && prepared.ratio == ratio && prepared.band == stretcher_for(ratio) &&
           prepared.band == current && prepared.loop == loop;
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
    if (worker_holds()) {
        // Not ready in time: it is not wanted any more.
        worker->yield.store(true, std::memory_order_relaxed);
        prepared.active = false;
        return false;
    }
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

bool stretch_preparation_running(const StretchWrapper& w) { return w.impl && w.impl->worker_holds(); }

void set_stretch_preparation_waits(bool wait) { g_preparation_waits.store(wait, std::memory_order_relaxed); }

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
    const bool held = s.worker_holds();
    if (!pr.active || pr.first_heard != c.first_heard || pr.ratio != c.ratio || !(pr.loop == c.loop) ||
        pr.crossfade != c.crossfade) {
        // The thread gives the spare back after its current piece; a later block starts this one.
        if (held) {
            s.worker->yield.store(true, std::memory_order_relaxed);
            return;
        }
        if (c.blocks < 2) return;  // too late to spread it out
        s.prepare(table, voice_matrix, c.first_heard, c.ratio, c.loop, c.crossfade);
        s.hand_to_worker(c.blocks);
        return;  // its reset and its reading are this block's share; its hops are the thread's
    }
    // Spread over the blocks left what it will need: the history, then input until its start
    // delay is out (about a window, and the start delay at its ratio) with two blocks beyond;
    // what it still lacks after that comes in the blocks left as well.
    const double left = std::max(1.0, c.blocks - 1.0);
    const auto pad = static_cast<double>(pr.pad);
    const std::size_t need = std::min(
        s.history + s.prepare_ahead,
        s.history +
            static_cast<std::size_t>(std::ceil(pad * (2.0 + 1.0 / c.ratio) +
                                               2.0 * static_cast<double>(kStretchBlockFrames) / c.ratio)));
    if (held) {
        // Taken back for the blocks left when the thread would not have it ready in time.
        if (!s.worker->yield.load(std::memory_order_relaxed) &&
            (c.blocks <= 2.0 ||
             s.worker_behind(c.blocks, need, static_cast<double>(kStretchBlockFrames) / rate))) {
            s.worker->yield.store(true, std::memory_order_relaxed);
            ++w.preparations_taken_back;
        }
        return;
    }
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
