// Feeding the stretcher and moving its output through the resampler into the ring of finished
// blocks; a restart primes it afresh.
#include "native_audio/io/stretch_chain.hpp"

namespace velmo::native_audio {

// Clears what a fresh start must not inherit: the stretcher's own state, the pipeline, a running
// crossfade and the taken count. The ratios in force are left alone, so callers follow it with
// apply() and then set drop_pending, which this zeroes.
void StretchWrapperImpl::reset() {
    stretch->reset();
    reset_pipeline();
    fade_frames = fade_done = 0;
    count = HopCount{};
    taken = 0;
}

// Leaves the stretcher itself untouched. Setting hop_count to 0 is enough to retire the old hop
// records, and queued input in the pending ring is discarded unfed.
void StretchWrapperImpl::reset_pipeline() {
    switched = false;
    stream_fed = 0;
    hop_start = 0;
    hop_count = 0;
    emitted = 0;
    // Negative means no change of transposition is waiting.
    pitch_switch_at = -1;
    src_reset(resampler);
    fifo_read = 0;
    fifo_fill = 0;
    pending_read = 0;
    pending_fill = 0;
    drop_pending = 0;
    src_in_read = 0;
    src_in_fill = 0;
}

// Converts part of the interleaved chunk in src_in and appends it to the per-voice output ring.
// Returns false when the ring lacks room for a full kResampleOut, when the converter fails, or
// when nothing moved; pump() stops on false, so it cannot spin.
bool StretchWrapperImpl::resample_step() {
    if (kFifoFrames - fifo_fill < kResampleOut) return false;
    long room = static_cast<long>(kResampleOut);
    // A change of transposition starts at its own output frame: the resampler stops there.
    if (pitch_switch_at >= 0) {
        // Position of the next resampled frame, counting those still in the ring. With the switch
        // at 1000, 900 emitted and 60 in the ring, this is 960 and room shrinks to at most 40;
        // once it reaches 1000 the new ratio is set before converting further.
        const std::int64_t produced = emitted + static_cast<std::int64_t>(fifo_fill);
        if (produced >= pitch_switch_at) {
            set_resample(pitch_switch_ratio);
            pitch_switch_at = -1;
        } else {
            room = static_cast<long>(std::min<std::int64_t>(room, pitch_switch_at - produced));
        }
    }
    SRC_DATA d{};
    d.data_in = src_in.data() + src_in_read * voices;
    d.input_frames = static_cast<long>(src_in_fill - src_in_read);
    d.data_out = src_out.data();
    d.output_frames = room;
    d.src_ratio = resample_ratio;
    // The stream goes on after this chunk, so the resampler keeps its filter state instead of
    // flushing its tail.
    d.end_of_input = 0;
    if (src_process(resampler, &d) != 0) {
        // On an error the rest of the chunk is dropped, so that the same input is not retried for
        // ever.
        src_in_read = src_in_fill = 0;
        return false;
    }
    src_in_read += static_cast<std::size_t>(d.input_frames_used);
    if (src_in_read == src_in_fill) src_in_read = src_in_fill = 0;
    const std::size_t n = static_cast<std::size_t>(d.output_frames_gen);
    std::size_t write = (fifo_read + fifo_fill) % kFifoFrames;
    for (std::size_t i = 0; i < n; ++i) {
        const float* frame = src_out.data() + i * voices;
        for (std::size_t v = 0; v < voices; ++v) fifo[v * kFifoFrames + write] = frame[v];
        write = write + 1 == kFifoFrames ? 0 : write + 1;
    }
    fifo_fill += n;
    return n > 0 || d.input_frames_used > 0;
}

// Moves output from the stretcher to the ring until kPumpFrames are ready or a stage has nothing
// to give. Leftover src_in is converted before more is retrieved, because the next retrieval
// overwrites it.
void StretchWrapperImpl::pump() {
    for (;;) {
        if (fifo_fill >= kPumpFrames) return;
        if (src_in_fill > src_in_read) {
            if (!resample_step()) return;
            continue;
        }
        const int avail = stretch->available();
        if (avail <= 0) return;
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(avail), kResampleChunk);
        for (std::size_t v = 0; v < voices; ++v) out_ptrs[v] = planar.data() + v * kResampleChunk;
        // The start delay is retrieved into planar and forgotten. It still counts in taken, which
        // follows everything pulled from the stretcher, heard or not.
        if (drop_pending > 0) {
            const std::size_t gone = stretch->retrieve(out_ptrs.data(), std::min(n, drop_pending));
            drop_pending -= gone;
            taken += static_cast<std::int64_t>(gone);
            continue;
        }
        const std::size_t got = stretch->retrieve(out_ptrs.data(), n);
        taken += static_cast<std::int64_t>(got);
        if (got == 0) return;
        for (std::size_t i = 0; i < got; ++i)
            for (std::size_t v = 0; v < voices; ++v) src_in[i * voices + v] = planar[v * kResampleChunk + i];
        src_in_read = 0;
        src_in_fill = got;
    }
}

// Voices lie stride frames apart in base. Pieces stay within kStretchMaxInputFrames, the limit the
// stretchers are given when built.
void StretchWrapperImpl::feed(const float* base, std::size_t stride, std::size_t offset, std::size_t frames) {
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(frames, kStretchMaxInputFrames);
        for (std::size_t v = 0; v < voices; ++v) in_ptrs[v] = base + v * stride + offset;
        process(n);
        offset += n;
        frames -= n;
    }
}

void StretchWrapperImpl::process(std::size_t n) {
    const std::int64_t window = 2 * static_cast<std::int64_t>(start_pad());
    // A copy, so that advancing through the pieces leaves in_ptrs as the caller set it.
    std::array<const float*, kStretchMaxVoices> at = in_ptrs;
    while (n > 0) {
        const std::int64_t to_hop = frames_to_hop(hop_start, window, stream_fed);
        const std::size_t piece = to_hop >= 1 ? std::min(n, static_cast<std::size_t>(to_hop)) : n;
        process_piece(at.data(), piece);
        for (std::size_t v = 0; v < voices; ++v) at[v] += piece;
        n -= piece;
    }
    pump();
}

// Feeds one piece and then accounts for each hop whose whole window has now arrived. With a window
// of 2000, a stream_origin of 5000 and an increment of 256, the first hop completes at 2000 frames
// fed and covers input 6000 to 6256, measured at window centres; the next completes at 2256.
void StretchWrapperImpl::process_piece(const float* const* ptrs, std::size_t n) {
    stretch->process(ptrs, n, false);
    stream_fed += static_cast<std::int64_t>(n);
    const std::int64_t window = 2 * static_cast<std::int64_t>(start_pad());
    while (stream_fed - hop_start >= window) {
        const auto inc = static_cast<std::int64_t>(stretch->getInputIncrement());
        const double centre = static_cast<double>(stream_origin + hop_start + window / 2);
        const double frames = map_frames(centre, centre + static_cast<double>(inc));
        due += frames;
        count = counted_at(applied_ratio);
        {
            HopRecord& h = hops[hop_next];
            h.from = centre;
            h.to = centre + static_cast<double>(inc);
            h.frames = frames;
            h.before = ratio_at(h.from);
            // Taken just inside the hop's end, so a switch exactly at the end belongs to the next
            // hop.
            h.after = ratio_at(std::nextafter(h.to, h.from));
            h.split = h.to;
            for (std::size_t i = 0; i < switch_count; ++i)
                if (switches[i].at > h.from && switches[i].at < h.to) {
                    h.split = switches[i].at;
                    break;
                }
            // No switch strictly inside the hop: one ratio holds throughout.
            if (h.split == h.to) h.after = h.before;
        }
        hop_next = (hop_next + 1) % hops.size();
        hop_count = std::min(hop_count + 1, hops.size());
        hop_start += inc;
        // Only the change in offset since the last hop is charged to due: going from 10 to 14
        // lowers it by 4.
        const double now = offset(ratio_at(centre + static_cast<double>(inc)));
        due -= now - settled;
        settled = now;
    }
}

// The caller must not ask for more than pending_fill, which is unsigned and would wrap. Each pass
// also ends at the ring's edge, since the stretcher needs contiguous input.
void StretchWrapperImpl::feed_pending(std::size_t frames) {
    const std::int64_t window = 2 * static_cast<std::int64_t>(start_pad());
    while (frames > 0) {
        std::size_t n = std::min({frames, pending_frames - pending_read, kStretchMaxInputFrames});
        const std::int64_t to_hop = frames_to_hop(hop_start, window, stream_fed);
        if (to_hop >= 1 && static_cast<std::int64_t>(n) >= to_hop) {
            n = static_cast<std::size_t>(to_hop);
            // This piece completes a hop, so the ratio has to be set before process() hands over
            // its last frame.
            set_hop_ratio();
        }
        for (std::size_t v = 0; v < voices; ++v)
            in_ptrs[v] = pending.data() + v * pending_frames + pending_read;
        process(n);
        pending_read = (pending_read + n) % pending_frames;
        pending_fill -= n;
        frames -= n;
    }
}

void StretchWrapperImpl::queue(const float* base, std::size_t stride, std::size_t offset,
                               std::size_t frames) {
    // Overflow pushes the oldest input into the stretcher instead of losing it. With a ring of
    // 1000 holding 900, queueing 300 first feeds 200. frames must not exceed pending_frames.
    if (pending_fill + frames > pending_frames) feed_pending(pending_fill + frames - pending_frames);
    while (frames > 0) {
        const std::size_t write = (pending_read + pending_fill) % pending_frames;
        const std::size_t n = std::min(frames, pending_frames - write);
        for (std::size_t v = 0; v < voices; ++v) {
            std::copy_n(base + v * stride + offset, n, pending.data() + v * pending_frames + write);
        }
        pending_fill += n;
        offset += n;
        frames -= n;
    }
}

// Rereads the input still waiting in the ring, in place, so that a changed table or matrix applies
// to it; frames already fed are past changing. next_input is the position just after the last
// queued frame: at 5000 with 1200 queued, reading starts at 3800.
void StretchWrapperImpl::refresh_pending(const SegmentTable& table, const VoiceMatrix& matrix,
                                         std::int64_t next_input) {
    std::size_t done = 0;
    const std::int64_t first = sub_frames(next_input, pending_fill);
    while (done < pending_fill) {
        const std::size_t at = (pending_read + done) % pending_frames;
        const std::size_t n = std::min(pending_fill - done, pending_frames - at);
        read_input(table, matrix, voices, first + static_cast<std::int64_t>(done), n, pending.data() + at,
                   pending_frames, loop);
        done += n;
    }
}

void StretchWrapperImpl::fill_block(double speed) {
    const std::size_t piece = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::ceil(kStretchBlockFrames * speed)), 1, kStretchMaxInputFrames);
    // Output may already be waiting in the stretcher, in which case no input need be spent. If the
    // queue runs dry first, the block stays short and emit() pads it.
    pump();
    while (fifo_fill < kStretchBlockFrames && pending_fill > 0) feed_pending(std::min(piece, pending_fill));
}

void StretchWrapperImpl::read_seek(const SegmentTable& table, const VoiceMatrix& matrix, std::int64_t f,
                                   const FrameLoop& loop) {
    // f is the position just after the look-ahead. With history 5000, restart_history 3000 and
    // lookahead 2000, the 5000 frames before f land at index 2000 onward, and the front 2000 are
    // not written.
    const std::size_t lat = history + lookahead, skip = history - restart_history;
    read_input(table, matrix, voices, sub_frames(f, lat - skip), lat - skip, seek_buffer.data() + skip, lat,
               loop);
}

// Returns true if a prepared stretcher took over, false if the current one was primed from
// seek_buffer, which must be filled beforehand.
bool StretchWrapperImpl::restart(double ratio, double pitch, std::int64_t first_heard) {
    if (take_prepared(ratio, pitch, first_heard)) return true;
    reset();
    apply(ratio, pitch);
    // Set after reset(), which clears it, and before feed(), which already pumps output.
    drop_pending = start_drop(ratio);
    const std::size_t lat = history + lookahead;
    const std::size_t pad = primer();
    // Hop positions count from the first primed frame: first_heard 10000 with a primer of 3000
    // gives 7000.
    stream_origin = sub_frames(first_heard, pad);
    feed(seek_buffer.data(), lat, history - pad, pad);
    // The look-ahead is only queued; fill_block() feeds it as output is needed.
    queue(seek_buffer.data(), lat, history, lookahead);
    return false;
}

// Writes one block per voice, with silence after the n frames available. The ring advances by n
// alone, so a short block skips nothing.
void StretchWrapperImpl::emit(float* out) {
    const std::size_t n = std::min<std::size_t>(fifo_fill, kStretchBlockFrames);
    for (std::size_t v = 0; v < voices; ++v) {
        float* dst = out + v * kStretchBlockFrames;
        const float* ring = fifo.data() + v * kFifoFrames;
        const std::size_t first = std::min(n, kFifoFrames - fifo_read);
        std::copy_n(ring + fifo_read, first, dst);
        std::copy_n(ring, n - first, dst + first);
        std::fill(dst + n, dst + kStretchBlockFrames, 0.0f);
    }
    if (fade_done < fade_frames) {
        const std::size_t from = fade_done, to = std::min(fade_frames, fade_done + kStretchBlockFrames);
        for (std::size_t v = 0; v < voices; ++v) {
            float* dst = out + v * kStretchBlockFrames;
            const float* old = fade_out.data() + v * kCrossfadeFrames;
            for (std::size_t i = from; i < to; ++i) {
                // Linear gains that sum to one, sampled at frame centres: over 100 frames the new
                // sound rises from 0.005 to 0.995. fade_done carries the position across blocks.
                const float g = (static_cast<float>(i) + 0.5f) / static_cast<float>(fade_frames);
                dst[i - from] = g * dst[i - from] + (1.0f - g) * old[i];
            }
        }
        fade_done = to;
    }
    fifo_read = (fifo_read + n) % kFifoFrames;
    fifo_fill -= n;
    emitted += static_cast<std::int64_t>(n);
}

}  // namespace velmo::native_audio
