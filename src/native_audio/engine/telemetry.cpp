// What the engine publishes for the other threads: the table refusals and (gen, epoch) pairs as
// sequence-locked words, and after every call the playhead, the loop, the rate and the fill trace.
#include <algorithm>
#include <bit>

#include "native_audio/engine/render_parts.hpp"

namespace velmo::native_audio {

// Packs the last refusal into one word and carries the engine's figures to other threads through
// atomics. Refusals and table pairs each have their own sequence counter: the writer makes it odd,
// stores the fields and makes it even again, and a reader retries until it sees the same even
// value before and after its copy. The counters are loaded and then stored, so each needs a single
// writer at a time. The packed word keeps 28 bits of epoch and 8 of reason: gen 1, epoch 2, reason
// 3 gives 2^36 + 515.
std::uint64_t pack_table_refusal(std::uint64_t gen, std::uint64_t epoch, std::uint64_t reason) {
    return (gen << 36) | ((epoch & ((1ull << 28) - 1)) << 8) | (reason & 0xFF);
}

void publish_table_refusal(EngineTelemetry& t, std::uint64_t gen, std::uint64_t epoch, std::uint64_t reason) {
    std::uint64_t s = t.refusal_seq.load(std::memory_order_relaxed);
    t.refusal_seq.store(s + 1, std::memory_order_relaxed);
    // Keeps the odd count ahead of the field stores: a reader that picks up a new field then finds
    // the count changed at its second look and retries. A round takes the count from, say, 4
    // through 5 to 6.
    std::atomic_thread_fence(std::memory_order_release);
    t.refusal_gen.store(gen, std::memory_order_relaxed);
    t.refusal_epoch.store(epoch, std::memory_order_relaxed);
    t.refusal_reason.store(reason, std::memory_order_relaxed);
    t.refusal_seq.store(s + 2, std::memory_order_release);
    t.last_table_refusal.store(pack_table_refusal(gen, epoch, reason), std::memory_order_relaxed);
    // Counted last, so a thread that sees the new count with an acquire load also sees the refusal
    // it stands for.
    t.table_refusals.fetch_add(1, std::memory_order_acq_rel);
}

TableRefusal read_table_refusal(const EngineTelemetry& t) {
    for (;;) {
        std::uint64_t a = t.refusal_seq.load(std::memory_order_acquire);
        // An odd count means a write is under way, so the copy would mix two refusals. The loop
        // has no retry limit and spins until the writer is done.
        if (a & 1) continue;
        TableRefusal r{t.refusal_gen.load(std::memory_order_relaxed),
                       t.refusal_epoch.load(std::memory_order_relaxed),
                       t.refusal_reason.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.refusal_seq.load(std::memory_order_relaxed) == a) return r;
    }
}

// Same protocol as the refusals but on table_seq, so a reader never gets the gen of one table with
// the epoch of another.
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

void publish_telemetry(EngineState& s) {
    if (!s.trace.telemetry) return;
    auto& tm = *s.trace.telemetry;
    const double te = s.now();
    double p;
    double rate;
    if (!s.transport.playing) {
        // Not playing: the stored position is the truth, and the rate published is the one a start
        // would use, not 0.
        p = s.transport.position_s;
        rate = s.transport.params.rate;
    } else if (s.transport.holding) {
        p = s.transport.held_pos_s;
        // Held: the position stands still, so the rate is 0 although the transport counts as
        // playing.
        rate = 0.0;
    } else {
        // The voice's raw position can run past a loop end; shape folds it back, so the frame
        // published lies where the source is really read.
        p = shape(s, position_at(s, te));
        rate = s.voices.stretch_mode ? segment_at(s, te).rate : 1.0;
    }
    tm.playhead_frame.store(sat_u64(std::max(p, 0.0) * s.device.rate), std::memory_order_relaxed);
    const auto& pr = s.transport.params;
    if (pr.region_valid && pr.loop_region) {
        tm.loop_start_frame.store(sat_u64(pr.region_start_s * s.device.rate), std::memory_order_relaxed);
        tm.loop_end_frame.store(sat_u64(pr.region_end_s * s.device.rate), std::memory_order_relaxed);
    } else if (!pr.region_valid && pr.loop_file) {
        // The file loop counts only without a valid region. A region whose own loop is off falls
        // through to the all-ones pair, which stands for no loop.
        tm.loop_start_frame.store(0, std::memory_order_relaxed);
        tm.loop_end_frame.store(sat_u64(s.duration() * s.device.rate), std::memory_order_relaxed);
    } else {
        tm.loop_start_frame.store(kAllOnes, std::memory_order_relaxed);
        tm.loop_end_frame.store(kAllOnes, std::memory_order_relaxed);
    }
    tm.playback_rate.store(f64_bits(rate), std::memory_order_relaxed);
    if (s.trace.fill) {
        tm.trace_callbacks.fetch_add(1, std::memory_order_relaxed);
        // Bit 0 is a table present, bit 1 is playing, so playing with a table gives 3. Without a
        // table the resident, install and total words below keep their last values, and bit 0
        // tells them apart.
        tm.trace_flags.store((s.transport.playing ? 2u : 0u) + (s.source.table ? 1u : 0u),
                             std::memory_order_relaxed);
        tm.trace_gen.store(s.source.gen, std::memory_order_relaxed);
        if (s.source.table) {
            const auto& t = *s.source.table;
            std::uint64_t ph = tm.playhead_frame.load(std::memory_order_relaxed);
            std::uint64_t limit = 16 * t.segment_frames;
            std::uint64_t ahead = 0;
            if (ph >= t.total_frames) {
                // At or past the end nothing is left to load, so the run counts as full instead of
                // 0.
                ahead = limit;
            } else {
                std::uint64_t f = ph;
                // Walks slot by slot from the playhead to the first gap. With 1000-frame segments,
                // 2500 frames in all and the playhead at 1700, resident slots add 300 and then
                // 500, so ahead is 800.
                while (ahead < limit && f < t.total_frames && resident(t, f)) {
                    // The last slot is shorter: the run ends with the source.
                    std::uint64_t next =
                        std::min((f / t.segment_frames + 1) * t.segment_frames, t.total_frames);
                    ahead += next - f;
                    f = next;
                }
                // A start in mid-slot can overshoot the limit by part of a slot: 300 + 16 * 1000
                // is cut to 16000.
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

}  // namespace velmo::native_audio
