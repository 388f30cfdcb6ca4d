// The engine messages that change what is played: whole-file and streamed tables, segment installs and
// evictions, and the dispatch of every message the callback dequeues.
//
// Everything here runs with the engine lock held, on the real-time thread: what a message replaces is
// retired, never freed here.
#include "native_audio/engine/render_parts.hpp"

namespace velmo::native_audio {

namespace {

// A table takes over only if its generation is newer, or equal with a higher epoch. With
// generation 7, epoch 12 in force, 7/13 goes on to the rate check while 7/12 and 6/40 are turned
// away. On each refusal retire_msg hands over the segments first, then the table, so the table
// goes out with empty slots.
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
    if (s.source.table &&
        (m.gen < s.source.gen || (m.gen == s.source.gen && epoch <= s.source.table->epoch))) {
        if (s.trace.telemetry) s.trace.telemetry->tables_superseded.fetch_add(1, std::memory_order_relaxed);
        retire_msg();
        return;
    }
    // The rates must match exactly: a table built at 44100 is refused on a 48000 device, and what
    // plays now stays untouched.
    if (!m.table || static_cast<double>(rate) != s.device.rate) {
        if (s.trace.telemetry) publish_table_refusal(*s.trace.telemetry, m.gen, epoch, 2);
        retire_msg();
        return;
    }
    halt_transport(s);
    // A message without a plan leaves the one in force.
    if (m.plan) {
        if (s.source.plan) s.retire(Retired{nullptr, nullptr, std::move(s.source.plan)});
        s.source.plan = std::move(m.plan);
    }
    if (s.source.table) {
        for (auto& slot : s.source.table->slots) s.retire_segment(std::move(slot));
        s.retire(Retired{nullptr, std::move(s.source.table), nullptr});
    }
    s.source.table = std::move(m.table);
    s.source.gen = m.gen;
    s.transport.position_s = 0.0;
    if (s.trace.telemetry) publish_table_pair(*s.trace.telemetry, s.source.gen, s.source.table->epoch);
}

void refuse_segment(EngineState& s, EngineMsg& m, std::uint64_t code) {
    if (s.trace.telemetry) {
        // The low 32 bits of each number share one word, so generation 3 with epoch 5 is stored as
        // 0x0000000300000005.
        s.trace.telemetry->last_segment_refusal.store(
            ((m.gen & 0xFFFFFFFFull) << 32) | (m.epoch & 0xFFFFFFFFull), std::memory_order_relaxed);
        s.trace.telemetry->last_segment_refusal_code.store(code, std::memory_order_relaxed);
        // Counted last and with release order, so a reader that acquires the new count also sees
        // the two stores above.
        s.trace.telemetry->segment_refusals.fetch_add(1, std::memory_order_release);
    }
    s.retire_segment(std::move(m.segment));
}

void apply_install(EngineState& s, EngineMsg& m) {
    if (m.gen != s.source.gen) return refuse_segment(s, m, 1);
    if (!s.source.table || m.epoch != s.source.table->epoch) return refuse_segment(s, m, 2);
    auto& t = *s.source.table;
    if (m.index >= t.slots.size()) return refuse_segment(s, m, 3);
    // The last slot holds only the remainder: 100000 frames in segments of 48000 make three slots,
    // and the third must have exactly 100000 - 2 * 48000 = 4000 frames.
    std::uint64_t expected =
        m.index + 1 == t.slots.size() ? t.total_frames - m.index * t.segment_frames : t.segment_frames;
    std::uint64_t actual = m.segment ? m.segment->frames() : 0;
    if (!m.segment || m.segment->rate != t.rate || actual != expected) return refuse_segment(s, m, 4);
    ++t.changes;
    // An empty slot retires nothing, so a first install and a replacement take the same path.
    s.retire_segment(std::move(t.slots[m.index]));
    t.slots[m.index] = std::move(m.segment);
}

// Unlike an install, an eviction that is stale, out of range or aimed at an empty slot is dropped
// without a refusal record.
void apply_evict(EngineState& s, EngineMsg& m) {
    if (m.gen != s.source.gen || !s.source.table || m.epoch != s.source.table->epoch) return;
    auto& t = *s.source.table;
    if (m.index >= t.slots.size() || !t.slots[m.index]) return;
    ++t.changes;
    s.retire_segment(std::move(t.slots[m.index]));
}

}  // namespace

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
    // Whatever a handler took was moved out of the message, so only its leftovers are retired
    // here.
    if (m.table) s.retire(Retired{nullptr, std::move(m.table), nullptr});
    if (m.plan) s.retire(Retired{nullptr, nullptr, std::move(m.plan)});
}

// The counter is shared by the whole process and atomic, so concurrent callers get different,
// rising epochs, starting at 1.
std::uint64_t next_table_epoch() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

}  // namespace velmo::native_audio
