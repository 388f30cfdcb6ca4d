// Reading the voices the stretcher is fed from the segment table, loop seams folded.
#include "native_audio/io/stretch_chain.hpp"

#include "native_audio/core/segments.hpp"

namespace velmo::native_audio {

namespace {

// Fills `frames` frames of every voice from source frame `first` into dst (voice v at v x stride):
// each voice is its matrix row applied to the source channels; frames outside the source, slots not
// filled yet and channels a segment lacks read as silence.
void read_voices(const SegmentTable& table, const VoiceMatrix& matrix, std::size_t voices, std::int64_t first,
                 std::size_t frames, float* dst, std::size_t stride) {
    // Cleared first because the mixing below adds into dst, and because each early return or
    // skipped slot must leave silence behind.
    for (std::size_t v = 0; v < voices; ++v) std::fill_n(dst + v * stride, frames, 0.0f);
    if (frames == 0 || table.segment_frames == 0) return;
    // Taken in 128 bits so that first plus frames cannot overflow, and a negative first compares
    // correctly with the unsigned total.
    const __int128 end = static_cast<__int128>(first) + static_cast<__int128>(frames);
    const __int128 lo = std::max<__int128>(first, 0);
    const __int128 hi = std::min<__int128>(end, static_cast<__int128>(table.total_frames));
    if (lo >= hi) return;
    const std::uint64_t seg_frames = table.segment_frames;
    std::uint64_t b = static_cast<std::uint64_t>(lo);
    const std::uint64_t stop = static_cast<std::uint64_t>(hi);
    while (b < stop) {
        const std::uint64_t slot = b / seg_frames;
        const std::uint64_t in_slot = b % seg_frames;
        // Each pass stays within one segment: with 1000-frame segments, b 2500 and stop 3200, it
        // reads 500 frames from slot 2, then 200 from slot 3.
        const std::uint64_t run = std::min(stop - b, seg_frames - in_slot);
        // Counted from first, not from lo, so a read starting at -10 puts source frame 0 at index
        // 10 and leaves the ten before it silent.
        const std::size_t at = static_cast<std::size_t>(static_cast<__int128>(b) - first);
        if (slot < table.slots.size() && table.slots[slot]) {
            const Segment& segment = *table.slots[slot];
            for (std::size_t v = 0; v < voices && v < matrix.size(); ++v) {
                const auto& row = matrix[v];
                float* out = dst + v * stride + at;
                const std::size_t nch =
                    std::min<std::size_t>(row.size(), static_cast<std::size_t>(table.channels));
                for (std::size_t c = 0; c < nch; ++c) {
                    const float coeff = row[c];
                    if (coeff == 0.0f || c >= segment.channels.size()) continue;
                    const auto& samples = segment.channels[c];
                    if (in_slot >= samples.size()) continue;
                    // A channel shorter than its segment's span adds only what it has, and the
                    // rest of the run stays silent.
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(run, samples.size() - in_slot));
                    const float* src = samples.data() + in_slot;
                    for (std::size_t i = 0; i < n; ++i) out[i] += coeff * src[i];
                }
            }
        }
        b += run;
    }
}

}  // namespace

// Splits the read at each loop seam and has read_voices fill the pieces one after another. An
// active loop must end after it starts, since its length is the divisor below.
void read_input(const SegmentTable& table, const VoiceMatrix& matrix, std::size_t voices, std::int64_t first,
                std::size_t frames, float* dst, std::size_t stride, const FrameLoop& loop) {
    if (!loop.active()) {
        read_voices(table, matrix, voices, first, frames, dst, stride);
        return;
    }
    const std::int64_t len = loop.end - loop.start;
    std::size_t done = 0;
    while (done < frames) {
        const std::int64_t x = sub_frames(first, 0) + static_cast<std::int64_t>(done);
        std::int64_t from = x;
        std::size_t run = frames - done;
        // Before the loop's end the source is read straight on, including any lead-in ahead of
        // loop.start.
        if (x < loop.end) {
            run = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(run), loop.end - x));
        } else {
            // Folds a position at or past the end back into the loop: with a loop from 100 to 200,
            // frame 350 reads from 150 for at most 50 frames, and the next pass, at 400, starts
            // again from 100.
            from = loop.start + (x - loop.start) % len;
            run = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(run), loop.end - from));
        }
        read_voices(table, matrix, voices, from, run, dst + done, stride);
        done += run;
    }
}

}  // namespace velmo::native_audio
