#include "native_audio/io/wrapper.hpp"

#include <rubberband/RubberBandStretcher.h>
#include <samplerate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "native_audio/core/segments.hpp"

namespace velmo::native_audio {

// ---------------------------------------------------------------------------------------------
// Time map

std::uint64_t frame_at_clock(double clock, double rate) {
    const double f = std::nearbyint(clock * rate);
    if (!(f > 0.0)) return 0;
    if (f >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

std::uint64_t block_in_force(double clock_start, std::uint64_t from, double rate) {
    constexpr std::uint64_t block = kStretchBlockFrames;
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    if (in_force_at(clock_start, clock_at_frame(from, rate))) return from;
    if (!(clock_start * rate < 9.0e15)) return never;  // past any clock the engine reaches (or NaN)
    // A first guess from the division, then stepped to the very block the comparison picks.
    const double ahead =
        std::ceil((clock_start * rate - static_cast<double>(from)) / static_cast<double>(block));
    std::uint64_t at = from + block * static_cast<std::uint64_t>(std::max(1.0, ahead));
    while (at - block > from && in_force_at(clock_start, clock_at_frame(at - block, rate))) at -= block;
    while (!in_force_at(clock_start, clock_at_frame(at, rate))) at += block;
    return at;
}

std::uint64_t start_block_after(std::uint64_t now, double lead, double rate) {
    const double blocks = std::ceil(std::max(0.0, lead) * rate / static_cast<double>(kStretchBlockFrames));
    return now + static_cast<std::uint64_t>(blocks) * kStretchBlockFrames;
}

std::uint64_t change_block_after(std::uint64_t now, double lead, double rate) {
    const double blocks =
        std::floor(std::max(0.0, lead) * rate / static_cast<double>(kStretchBlockFrames)) + 1.0;
    return now + static_cast<std::uint64_t>(blocks) * kStretchBlockFrames;
}

TimeMap::TimeMap() {
    segs_.reserve(8);
    segs_.push_back(kIdentitySegment);
}

void TimeMap::reset() {
    segs_.clear();
    segs_.push_back(kIdentitySegment);
}

double segment_position(const TimeMapSegment& s, double clock) {
    return s.playing ? s.source_position + (clock - s.clock_start) * s.rate : s.source_position;
}

std::size_t TimeMap::in_force(double x) const {
    std::size_t idx = 0;
    for (std::size_t i = 1; i < segs_.size(); ++i) {
        if (in_force_at(segs_[i].clock_start, x)) {
            idx = i;
        } else {
            break;
        }
    }
    return idx;
}

void TimeMap::push(const TimeMapChange& change, double at) {
    const double x = change.at.value_or(at);
    TimeMapSegment base;
    if (segs_.back().clock_start < x) {
        base = segs_.back();
    } else {
        // Every segment from the end that starts at or after x goes; the earliest of them is the base.
        while (!segs_.empty() && segs_.back().clock_start >= x) {
            base = segs_.back();
            segs_.pop_back();
        }
    }
    TimeMapSegment s;
    s.clock_start = change.clock_start.value_or(x);
    s.source_position = change.source_position.value_or(
        base.source_position + (s.clock_start - base.clock_start) * (base.playing ? base.rate : 0.0));
    s.playing = change.playing.value_or(base.playing);
    s.rate = change.rate.value_or(base.rate);
    s.semitones = change.semitones.value_or(base.semitones);
    s.loop_start = change.loop_start.value_or(base.loop_start);
    s.loop_end = change.loop_end.value_or(base.loop_end);
    s.tonality_limit = base.tonality_limit;
    segs_.push_back(s);
    // Only what can no longer be in force now goes: a change put in for a later instant leaves the
    // segment in force until then.
    prune_before(std::min(x, at));
}

void TimeMap::prune_before(double t) {
    std::size_t drop = 0;
    while (drop + 1 < segs_.size() && in_force_at(segs_[drop + 1].clock_start, t)) ++drop;
    if (drop > 0) segs_.erase(segs_.begin(), segs_.begin() + static_cast<std::ptrdiff_t>(drop));
}

double TimeMap::position_at(double clock) const {
    const TimeMapSegment& s = segs_[in_force(clock)];
    if (!s.playing) return s.source_position;
    const double p = s.source_position + (clock - s.clock_start) * s.rate;
    if (s.loop_active() && p >= s.loop_end) {
        const double len = s.loop_end - s.loop_start;
        double r = std::fmod(p - s.loop_start, len);
        if (r < 0) r += len;
        if (r >= len) r = 0.0;
        return s.loop_start + r;
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// The stretcher and its buffers

namespace {

using RubberBand::RubberBandStretcher;

// The faster engine with its short window and the channels processed together keeps the render cost
// well under a tenth of a core for stereo at 48 kHz. Its phases are never reset at transients: a
// reset copies the window holding a transient into the output as it stands, so the transient lands
// wherever it sat in that window, up to half an analysis hop (several milliseconds at 0.5x and 4x)
// from where the time map puts it; without resets a transient is spread over the overlapping
// windows and its centre follows the map. The stretcher only ever changes the time: its pitch
// scale stays 1, since a pitch scale it has not run at before makes it allocate inside process().
// The transposition is a variable-ratio resampling of its output instead (formants move with the
// pitch, as a plain transposition does), and the stretcher's time ratio makes up for the length the
// resampling takes away: ratio = pitch / speed.
constexpr int kStretchOptions =
    RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFaster |
    RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionTransientsSmooth |
    RubberBandStretcher::OptionChannelsTogether | RubberBandStretcher::OptionThreadingNever;

// Band-limited sinc, 90 % of the band; allocation-free on ratio changes and aligned (no delay).
constexpr int kResamplerType = SRC_SINC_MEDIUM_QUALITY;

// The speeds the page offers (the transport brings any other to the nearest end). Transpositions
// go to two octaves: a speed heard at its own pitch is transposed by it, to the octave the
// resampler's range allows.
constexpr double kMinStretchRate = 0.1;
constexpr double kMaxStretchRate = 10.0;
constexpr double kMaxSemitones = 24.0;  // a pitch factor within 1/4..4
constexpr double kMaxPitch = 4.0;

// Stretcher output handed to the resampler at a time, and the resampler output that can follow.
constexpr std::size_t kResampleChunk = 512;
constexpr std::size_t kResampleOut = static_cast<std::size_t>(kResampleChunk * kMaxPitch) + 1024;
// Output waiting between the resampler and the blocks: room for one resampler step beyond a block.
constexpr std::size_t kFifoFrames = 1u << 13;
static_assert(kFifoFrames >= kStretchBlockFrames + kResampleOut);

// The look-ahead is measured at construction for the settings at the edges of the page's range
// (speeds 0.1..10 with transpositions of up to an octave either way, and the speed heard at its own
// pitch): the stretcher's output lags its input by its start delay in output frames, which in input
// frames grows as the compression does, up to twenty-fold at 10x an octave down.
constexpr double kLookaheadMargin = 512.0;

// Windows of real source fed ahead of the start pad after a jump by the stretchers with the longer
// windows (compression of 2.7 times and more): their first windows after a reset place their content
// unevenly, so the first frame heard comes after them. The shortest window needs none, and its jumps
// stay cheap (each window of priming costs about a millisecond of the jump's block).
constexpr std::size_t kPrimeWindows = 2;
// The start alignment is measured at semitone steps of the time ratio over the page's whole range,
// 1/20 (10x an octave down) to 20 (0.1x an octave up).
constexpr std::size_t kAlignSteps = 12;
constexpr std::size_t kAlignBelow = 52;
constexpr std::size_t kAlignAbove = 52;
constexpr std::size_t kAlignPoints = kAlignBelow + kAlignAbove + 1;
// Clicks per measurement, and how many stretcher windows apart they come out, so that one click's
// smear never reaches the next.
constexpr std::size_t kAlignClicks = 3;
constexpr double kAlignApart = 3.0;

// The stretcher warns on its log when it builds a window for a new ratio; construction builds every
// window it will use on purpose, and nothing may reach a stream from the render thread.
struct QuietLog final : RubberBandStretcher::Logger {
    void log(const char*) override {}
    void log(const char*, double) override {}
    void log(const char*, double, double) override {}
};

std::int64_t to_frame(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::int64_t frame_at(double seconds, double rate) { return to_frame(std::floor(seconds * rate + 0.5)); }

std::int64_t sub_frames(std::int64_t f, std::size_t n) {
    const __int128 v = static_cast<__int128>(f) - static_cast<__int128>(n);
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

double speed_for(double rate) {
    if (!std::isfinite(rate) || rate <= 0.0) return 1.0;
    return std::clamp(rate, kMinStretchRate, kMaxStretchRate);
}

double pitch_for(double semitones) {
    if (!std::isfinite(semitones)) semitones = 0.0;
    return std::pow(2.0, std::clamp(semitones, -kMaxSemitones, kMaxSemitones) / 12.0);
}

// Whether `next` plays on from where `before` leaves off at its clock start (within a frame), rather
// than jumping or starting playback.
bool plays_on(const TimeMapSegment& before, const TimeMapSegment& next, double rate) {
    return before.playing && next.playing &&
           std::fabs(next.source_position - segment_position(before, next.clock_start)) * rate <= 1.0;
}

// Input frames a stretcher needs before it takes its next hop, whose window of `window` frames
// begins at `hop_start` of its input, with `fed` frames in (0 when it has them already).
std::int64_t frames_to_hop(std::int64_t hop_start, std::int64_t window, std::int64_t fed) {
    return std::max<std::int64_t>(0, hop_start + window - fed);
}

// A loop in frames; reads at or past its end fold back into it.
struct FrameLoop {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool active() const { return end > start; }
    bool operator==(const FrameLoop&) const = default;
};

FrameLoop frame_loop(const TimeMapSegment& s, double rate) {
    if (!s.loop_active()) return {};
    FrameLoop l{frame_at(s.loop_start, rate), frame_at(s.loop_end, rate)};
    if (!l.active()) return {};
    return l;
}

// Fills `frames` frames of every voice from source frame `first` into dst (voice v at v x stride):
// each voice is its matrix row applied to the source channels; frames outside the source, slots not
// filled yet and channels a segment lacks read as silence.
void read_voices(const SegmentTable& table, const VoiceMatrix& matrix, std::size_t voices, std::int64_t first,
                 std::size_t frames, float* dst, std::size_t stride) {
    for (std::size_t v = 0; v < voices; ++v) std::fill_n(dst + v * stride, frames, 0.0f);
    if (frames == 0 || table.segment_frames == 0) return;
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
        const std::uint64_t run = std::min(stop - b, seg_frames - in_slot);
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

// As read_voices, with the frames at or past the loop's end folded back into the loop, so input
// runs on across the seam without a break.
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
        if (x < loop.end) {
            run = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(run), loop.end - x));
        } else {
            from = loop.start + (x - loop.start) % len;
            run = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(run), loop.end - from));
        }
        read_voices(table, matrix, voices, from, run, dst + done, stride);
        done += run;
    }
}

}  // namespace

using AlignPoint = StretchAlignmentPoint;

struct StretchWrapperImpl {
    // The stretcher chooses its window from the time ratio, and building the onset curves for a new
    // window size allocates. So there is one stretcher per window size, each only ever run at
    // ratios that keep its window: `bounds[k]` is the lowest ratio stretcher k takes (ascending,
    // bounds[0] = 0), found at construction. `stretch` is the one in use.
    std::vector<std::unique_ptr<RubberBandStretcher>> stretchers;
    std::vector<double> bounds;
    std::vector<std::uint32_t> rates;  // the sample rate stretcher k was built for
    std::size_t current = 0;
    RubberBandStretcher* stretch = nullptr;
    bool switched = false;  // the last apply moved to another stretcher: it needs a restart
    SRC_STATE* resampler = nullptr;
    std::size_t voices = 1;
    std::size_t lookahead = 0;        // input frames fed ahead of the heard position
    std::size_t history = 0;          // frames fed in front of the heard position after a jump
    std::size_t widest_pad = 0;       // the largest start pad of the stretchers
    std::vector<float> seek_buffer;   // voices x (history + lookahead)
    std::vector<float> input_block;   // voices x 2050
    std::vector<float> output_block;  // voices x 128
    // Input decided by the time map but not yet handed to the stretcher: it gets it only as its output
    // is needed, so each stretch of input is processed at the speed in force when it is heard. The
    // frames run up to next_input_frame without a break (loop seams folded).
    std::vector<float> pending;  // voices x pending_frames, a ring
    std::size_t pending_frames = 0;
    std::size_t pending_read = 0;
    std::size_t pending_fill = 0;
    std::size_t drop_pending = 0;  // stretcher output still to discard after a jump
    std::vector<float> planar;     // voices x kResampleChunk, stretcher output
    std::vector<float> src_in;     // interleaved, kResampleChunk frames
    std::size_t src_in_read = 0;   // frames of src_in the resampler has taken
    std::size_t src_in_fill = 0;
    std::vector<float> src_out;  // interleaved, kResampleOut frames
    std::vector<float> fifo;     // voices x kFifoFrames, a ring of finished output
    std::size_t fifo_read = 0;
    std::size_t fifo_fill = 0;
    double applied_ratio = 1.0;   // the stretcher's time ratio
    double resample_ratio = 1.0;  // output / input of the resampler: 1 / pitch
    // Output frames emitted since the last restart (the ring holds the ones after them), and the
    // output frame from which the resampler takes `pitch_switch_ratio` (none when negative).
    std::int64_t emitted = 0;
    std::int64_t pitch_switch_at = -1;
    double pitch_switch_ratio = 1.0;
    FrameLoop loop;  // the loop folded into the input of the last block
    // How far the stretcher's output really sits from the input after its reported start delay, in
    // output frames, at time ratios 2^((i - kAlignBelow) / kAlignSteps).
    std::array<AlignPoint, kAlignPoints> align{};
    // The stretcher's input since its last restart: its frame 0 is source frame `stream_origin`
    // (counted as the cursor counts, loop seams folded) and `stream_fed` frames have gone in.
    std::int64_t stream_origin = 0;
    std::int64_t stream_fed = 0;
    // Where the window of the stretcher's next hop begins in that input: it takes the hop once a
    // whole window of input from there is in, then moves on by its input increment.
    std::int64_t hop_start = 0;
    // Where the time map puts the output of the stretcher's next hop, in its output frames since
    // the restart (see set_hop_ratio).
    double due = 0.0;
    double settled = 0.0;  // offset(ratio) of the map's ratio at the last hop
    // Output frames taken from the stretcher since its restart; with what it has ready, the output
    // of all its hops so far.
    std::int64_t taken = 0;
    // The stretcher's own count of its hops, as it keeps it: it places each hop's output at a
    // quarter window ahead of the input counted so far at the hop's ratio (counted again from the
    // last hop whose ratio differed) and closes any gap to that slowly once it is more than 100
    // frames. Kept here so that each hop's ratio can be chosen for the output it will give.
    // Its input count is `hop_start`.
    struct HopCount {
        std::int64_t mark_in = 0, mark_out = 0;  // where the count at one ratio began
        double ratio = 1.0;                      // the last hop's ratio
    } count;
    // The source frames of the last hops and the map's output frames counted for them: a change put
    // in the map after its hops were taken (pushed late) is counted again from these.
    struct HopRecord {
        double from = 0.0, to = 0.0, frames = 0.0;
        double split = 0.0, before = 1.0, after = 1.0;  // the map's ratio before and after `split`
        // The map's frames for [a, to) as they were counted, a within the hop.
        double counted_from(double a) const {
            return before * std::max(0.0, split - a) + after * (to - std::max(a, split));
        }
    };
    std::array<HopRecord, 64> hops{};
    std::size_t hop_count = 0, hop_next = 0;
    // The time ratio each hop of the stretcher takes, by the source frame at the centre of its
    // window: `base_ratio`, then from `switches[i].at` on `switches[i].ratio`.
    struct RatioSwitch {
        double at = 0.0;
        double ratio = 1.0;
    };
    std::array<RatioSwitch, 8> switches{};
    // A restart the map has coming (a jump, or the start of playback) is prepared on a second
    // stretcher of the window it needs while the current one plays: `spares[k]` for window k. It is
    // fed the whole history in front of the new position, a piece each block, so the stretcher
    // starts past its settling (it takes a few thousand frames to reach its own timing after a
    // reset, which a jump's block has no time for), and at the restart it takes the current one's
    // place.
    std::vector<std::unique_ptr<RubberBandStretcher>> spares;
    struct Prepared {
        bool active = false;
        std::size_t band = 0;
        std::int64_t first_heard = 0;  // source frame of the first frame heard after the restart
        double ratio = 1.0;
        FrameLoop loop;
        std::uint64_t epoch = 0, total_frames = 0;
        std::size_t fed = 0;      // history frames fed so far
        std::size_t dropped = 0;  // output frames taken off it and discarded
        std::size_t drop = 0;     // what the restart discards of its output
        std::int64_t hop_start = 0;
    } prepared;
    // What it is fed: the history and, so that its start delay is out of it by the restart, the
    // source after the new position up to `prepare_ahead` frames.
    std::size_t prepare_ahead = 0;
    std::vector<float> prepare_buffer;  // voices x (history + prepare_ahead)
    std::size_t switch_count = 0;
    double base_ratio = 1.0;
    std::array<const float*, kStretchMaxVoices> in_ptrs{};
    std::array<float*, kStretchMaxVoices> out_ptrs{};

    StretchWrapperImpl() = default;
    StretchWrapperImpl(const StretchWrapperImpl&) = delete;
    StretchWrapperImpl& operator=(const StretchWrapperImpl&) = delete;
    ~StretchWrapperImpl() {
        if (resampler) src_delete(resampler);
    }

    std::size_t stretcher_for(double ratio) const {
        std::size_t k = 0;
        while (k + 1 < bounds.size() && ratio >= bounds[k + 1]) ++k;
        return k;
    }

    // `ratio` is the stretcher's time ratio heard now. A ratio that needs another window moves to
    // that window's stretcher, which must then be restarted.
    void select(double ratio) {
        const std::size_t k = stretcher_for(ratio);
        if (k != current) {
            current = k;
            stretch = stretchers[k].get();
            switched = true;
            applied_ratio = stretch->getTimeRatio();
        }
    }

    // A step to `ratio`: the resampler would otherwise glide to it over many calls.
    void set_resample(double ratio) {
        resample_ratio = ratio;
        src_set_ratio(resampler, ratio);
    }

    // Sets the time ratio the stretcher's next hops take, kept inside its window's range.
    void set_ratio(double ratio) {
        const double lo = bounds[current];
        if (ratio < lo) ratio = lo;
        if (current + 1 < bounds.size() && ratio >= bounds[current + 1])
            ratio = std::nextafter(bounds[current + 1], 0.0);
        if (ratio != applied_ratio) {
            stretch->setTimeRatio(ratio);
            applied_ratio = ratio;
        }
    }

    // One ratio for every hop from now on.
    void apply(double ratio, double pitch) {
        select(ratio);
        set_resample(1.0 / pitch);
        set_ratio(ratio);
        base_ratio = applied_ratio;
        switch_count = 0;
        // Settled at one ratio, the stretcher places a hop's output a quarter window times the
        // ratio less one beyond its input times the ratio.
        due = 0.5 * static_cast<double>(start_pad()) * (applied_ratio - 1.0);
        settled = offset(applied_ratio);
    }

    // Where the stretcher's output settles at `ratio` beyond where it aims it, in output frames:
    // the measured start alignment less the quarter window times the ratio's distance from 1 that
    // comes of how it counts its aim.
    double offset(double ratio) const {
        return alignment(ratio) - 0.5 * static_cast<double>(start_pad()) * (ratio - 1.0);
    }

    double ratio_at(double source_frame) const {
        double r = base_ratio;
        for (std::size_t i = 0; i < switch_count && switches[i].at <= source_frame; ++i)
            r = switches[i].ratio;
        return r;
    }

    // The time map's output frames for the source frames [from, to): its ratio integrated.
    double map_frames(double from, double to) const {
        double sum = 0.0, x = from, r = base_ratio;
        for (std::size_t i = 0; i < switch_count && x < to; ++i) {
            if (switches[i].at <= x) {
                r = switches[i].ratio;
                continue;
            }
            const double end = std::min(to, switches[i].at);
            sum += (end - x) * r;
            x = end;
            r = switches[i].ratio;
        }
        if (x < to) sum += (to - x) * r;
        return sum;
    }

    // Counts the last hops again by the map as it is now, from source frame `from` on (where the
    // segment heard now begins): what a late change adds or takes away is due at the next hops.
    void recount_hops(double from) {
        for (std::size_t i = 0; i < hop_count; ++i) {
            HopRecord& h = hops[(hop_next + hops.size() - 1 - i) % hops.size()];
            if (h.to <= from) break;
            const double start = std::max(h.from, from);
            const double change = map_frames(start, h.to) - h.counted_from(start);
            if (change == 0.0) continue;
            due += change;
            h.frames += change;
            h.split = start;  // from here on it is counted at the map's ratio now
            h.before = (h.frames - map_frames(start, h.to)) / std::max(start - h.from, 1e-9);
            h.after = ratio_at(std::nextafter(h.to, start));
        }
    }

    // The output increment the stretcher gives its next hop at time ratio `r` (input increment
    // `inc`), its output so far being `out` frames: its own rule, replayed.
    std::int64_t hop_output(double r, std::int64_t inc, double out) const {
        const std::int64_t quarter = static_cast<std::int64_t>(start_pad()) / 2;
        const HopCount c = counted_at(r);
        const auto aim = static_cast<std::int64_t>(std::round(
            static_cast<double>(c.mark_out) + static_cast<double>(hop_start + quarter - c.mark_in) * r));
        const auto placed = static_cast<std::int64_t>(std::round(out + static_cast<double>(quarter)));
        const double gap = static_cast<double>(placed - aim);
        const double rate = static_cast<double>(rates[current]);
        const double d = static_cast<double>(inc);
        double recover = gap / 4.0;
        if (gap > 1000.0 || gap < -1000.0)
            recover = gap / ((rate / 10.0) / d);
        else if (gap > 100.0 || gap < -100.0)
            recover = gap / ((rate / 20.0) / d);
        const long base = std::lrint(d * r);
        long incr = std::lrint(static_cast<double>(base) - recover);
        incr = std::clamp(incr, std::lrint(d * r * 0.3), std::lrint(d * r * 2.0));
        return std::max<long>(incr, 0);
    }

    // The stretcher's count as its next hop, at ratio `r`, takes it: counted again from here when
    // the ratio differs from the last hop's (not at the first hop after a restart).
    HopCount counted_at(double r) const {
        HopCount c = count;
        if (hop_start > 0 && r != count.ratio) {
            c.mark_out = static_cast<std::int64_t>(
                std::round(static_cast<double>(count.mark_out) +
                           static_cast<double>(hop_start - count.mark_in) * count.ratio));
            c.mark_in = hop_start;
        }
        c.ratio = r;
        return c;
    }

    // Sets the time ratio of the stretcher's next hop: the one whose output lands where the time
    // map puts the hop after it (`due` moved on by the map's frames for this hop's input). The
    // hop's output increment follows from the ratio by the stretcher's own rule (hop_output); left
    // to itself, a change of speed or transposition opens a
    // gap between its count and the map that it closes over a tenth of a second or more, so the
    // ratio is chosen for the increment the map wants instead, within half to twice the map's
    // ratio. At a steady ratio that is the map's ratio.
    void set_hop_ratio() {
        const double quarter = 0.5 * static_cast<double>(start_pad());
        const double centre = static_cast<double>(stream_origin + hop_start) + 2.0 * quarter;
        const double want = ratio_at(centre);
        const double out = static_cast<double>(taken + std::max(0, stretch->available()));
        // Where the output of the hop after this one belongs: where this one's belongs, the map's
        // frames for this hop's input, less what the settling offset moves by.
        const double here = due;
        const auto miss = [&](double r) {
            set_ratio(r);
            const auto inc = static_cast<std::int64_t>(stretch->getInputIncrement());
            const double next = centre + static_cast<double>(inc);
            const double there = here + map_frames(centre, next) - (offset(ratio_at(next)) - settled);
            return out + static_cast<double>(hop_output(applied_ratio, inc, out)) - there;
        };
        // Within half a frame it is the map's ratio.
        const double at_want = miss(want);
        if (std::fabs(at_want) <= 0.5) {
            set_ratio(want);
            return;
        }
        // The output grows with the ratio: bisect towards the side that closes the miss.
        double a = want, b = at_want > 0.0 ? 0.5 * want : 2.0 * want;
        double best = want, best_miss = std::fabs(at_want);
        for (int i = 0; i < 16; ++i) {
            const double m = 0.5 * (a + b);
            const double e = miss(m);
            if (std::fabs(e) < best_miss) {
                best = m;
                best_miss = std::fabs(e);
            }
            if (best_miss <= 0.5) break;
            ((e > 0.0) == (at_want > 0.0) ? a : b) = m;
        }
        set_ratio(best);
    }

    // Frames of history the stretcher wants in front of the first frame heard at its current ratio
    // (its window grows for strong compression).
    std::size_t start_pad() const { return stretch->getPreferredStartPad(); }
    // Frames of real history fed in front of the first frame heard: the start pad, and for the
    // longer windows `kPrimeWindows` windows more, so the first frame heard meets the stretcher past
    // its start-up.
    std::size_t primer() const {
        const std::size_t extra = current + 1 < stretchers.size() ? 2 * kPrimeWindows : 0;
        return std::min<std::size_t>(start_pad() * (1 + extra), history);
    }

    // Output frames to discard after a restart at `ratio` (already applied): the start delay the
    // stretcher reports for it, corrected by what the delay was measured to be. Only measurements
    // taken with the same window as now are interpolated.
    std::size_t start_drop(double ratio) const { return start_drop(ratio, primer()); }
    std::size_t start_drop(double ratio, std::size_t primed) const {
        const std::size_t pad = start_pad();
        const double delay = static_cast<double>(stretch->getStartDelay()) +
                             static_cast<double>(primed - std::min(primed, pad)) * ratio;
        return static_cast<std::size_t>(std::max(0.0, std::floor(delay + alignment(ratio) + 0.5)));
    }

    // The measured offset of the output at `ratio` beyond the start delay, in output frames; only
    // measurements taken on the stretcher in use are interpolated.
    double alignment(double ratio) const {
        const double x =
            std::clamp(std::log2(ratio) * kAlignSteps + kAlignBelow, 0.0, double(kAlignPoints - 1));
        const std::size_t i = std::min(static_cast<std::size_t>(x), kAlignPoints - 2);
        const double frac = x - static_cast<double>(i);
        double e = 0.0;
        const bool lo_ok = align[i].stretcher == current, hi_ok = align[i + 1].stretcher == current;
        if (lo_ok && hi_ok) {
            e = align[i].frames + (align[i + 1].frames - align[i].frames) * frac;
        } else if (lo_ok) {
            e = align[i].frames;
        } else if (hi_ok) {
            e = align[i + 1].frames;
        } else {
            e = frac < 0.5 ? align[i].frames : align[i + 1].frames;
        }
        return e;
    }

    void reset() {
        stretch->reset();
        reset_pipeline();
        count = HopCount{};
        taken = 0;
    }

    // Everything after the stretcher and the count of what went into it, back to a fresh start.
    void reset_pipeline() {
        switched = false;
        stream_fed = 0;
        hop_start = 0;
        hop_count = 0;
        emitted = 0;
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

    // Resamples what src_in holds into the ring; false when nothing moved.
    bool resample_step() {
        if (kFifoFrames - fifo_fill < kResampleOut) return false;
        long room = static_cast<long>(kResampleOut);
        // A change of transposition starts at its own output frame: the resampler stops there.
        if (pitch_switch_at >= 0) {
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
        d.end_of_input = 0;
        if (src_process(resampler, &d) != 0) {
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

    // Moves what the stretcher has ready through the resampler into the ring, discarding the
    // stretcher's start delay first.
    void pump() {
        for (;;) {
            if (src_in_fill > src_in_read) {
                if (!resample_step()) return;
                continue;
            }
            const int avail = stretch->available();
            if (avail <= 0) return;
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(avail), kResampleChunk);
            for (std::size_t v = 0; v < voices; ++v) out_ptrs[v] = planar.data() + v * kResampleChunk;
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
                for (std::size_t v = 0; v < voices; ++v)
                    src_in[i * voices + v] = planar[v * kResampleChunk + i];
            src_in_read = 0;
            src_in_fill = got;
        }
    }

    // Feeds `frames` frames of voices laid out with `stride` from `base` + `offset`, in pieces the
    // stretcher was sized for.
    void feed(const float* base, std::size_t stride, std::size_t offset, std::size_t frames) {
        while (frames > 0) {
            const std::size_t n = std::min<std::size_t>(frames, kStretchMaxInputFrames);
            for (std::size_t v = 0; v < voices; ++v) in_ptrs[v] = base + v * stride + offset;
            process(n);
            offset += n;
            frames -= n;
        }
    }

    // Hands n frames from in_ptrs to the stretcher, follows its hops and takes what it has ready.
    // The stretcher takes at most one hop per call, so the frames go in in pieces that end where a
    // hop's window is complete: each hop is taken as its window comes in, at the ratio set for it.
    void process(std::size_t n) {
        const std::int64_t window = 2 * static_cast<std::int64_t>(start_pad());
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

    void process_piece(const float* const* ptrs, std::size_t n) {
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
                h.after = ratio_at(std::nextafter(h.to, h.from));
                h.split = h.to;
                for (std::size_t i = 0; i < switch_count; ++i)
                    if (switches[i].at > h.from && switches[i].at < h.to) {
                        h.split = switches[i].at;
                        break;
                    }
                if (h.split == h.to) h.after = h.before;
            }
            hop_next = (hop_next + 1) % hops.size();
            hop_count = std::min(hop_count + 1, hops.size());
            hop_start += inc;
            const double now = offset(ratio_at(centre + static_cast<double>(inc)));
            due -= now - settled;
            settled = now;
        }
    }

    // Hands the oldest `frames` pending frames to the stretcher. A piece that completes the window of
    // the stretcher's next hop ends there, and the hop gets the ratio in force at its window's
    // centre, so a change of speed or transposition takes effect at the hop it belongs to.
    void feed_pending(std::size_t frames) {
        const std::int64_t window = 2 * static_cast<std::int64_t>(start_pad());
        while (frames > 0) {
            std::size_t n = std::min({frames, pending_frames - pending_read, kStretchMaxInputFrames});
            const std::int64_t to_hop = frames_to_hop(hop_start, window, stream_fed);
            if (to_hop >= 1 && static_cast<std::int64_t>(n) >= to_hop) {
                n = static_cast<std::size_t>(to_hop);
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

    // Queues `frames` frames of voices laid out with `stride` from `base` + `offset`. Should the
    // queue be full, its oldest frames go to the stretcher first.
    void queue(const float* base, std::size_t stride, std::size_t offset, std::size_t frames) {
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

    // Reads the queued frames again from the table (a slot came or went under them).
    void refresh_pending(const SegmentTable& table, const VoiceMatrix& matrix, std::int64_t next_input) {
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

    // Feeds queued input in small pieces until a block's worth of output is ready (or nothing is left).
    void fill_block(double speed) {
        const std::size_t piece = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::ceil(kStretchBlockFrames * speed)), 64, kStretchMaxInputFrames);
        pump();
        while (fifo_fill < kStretchBlockFrames && pending_fill > 0)
            feed_pending(std::min(piece, pending_fill));
    }

    // Starts the stretcher afresh: `history` frames from the seek buffer go in ahead of the first frame
    // heard, whose output comes out once the stretcher's start delay is discarded; the look-ahead
    // waits in the queue.
    // True when a stretcher prepared for it took over.
    bool restart(double ratio, double pitch, std::int64_t first_heard = 0) {
        if (take_prepared(ratio, pitch, first_heard)) return true;
        reset();
        apply(ratio, pitch);
        drop_pending = start_drop(ratio);
        const std::size_t lat = history + lookahead;
        const std::size_t pad = primer();
        stream_origin = sub_frames(first_heard, pad);
        feed(seek_buffer.data(), lat, history - pad, pad);
        queue(seek_buffer.data(), lat, history, lookahead);
        return false;
    }

    // Starts preparing a restart at `first_heard` with `ratio` (source read from `table` with `loop`).
    void prepare(const SegmentTable& table, const VoiceMatrix& matrix, std::int64_t first_heard, double ratio,
                 const FrameLoop& loop) {
        const std::size_t k = stretcher_for(ratio);
        prepared = Prepared{};
        if (k >= spares.size()) return;
        prepared.active = true;
        prepared.band = k;
        prepared.first_heard = first_heard;
        prepared.ratio = ratio;
        prepared.loop = loop;
        prepared.epoch = table.epoch;
        prepared.total_frames = table.total_frames;
        RubberBandStretcher& spare = *spares[k];
        spare.reset();
        if (spare.getTimeRatio() != ratio) spare.setTimeRatio(ratio);
        prepared.drop = spare_drop();
        const std::size_t span = history + prepare_ahead;
        read_input(table, matrix, voices, sub_frames(first_heard, history), span, prepare_buffer.data(), span,
                   loop);
    }

    // Whether the prepared stretcher has had what it needs: the history, and input after it until
    // its start delay is out (or all that was read).
    bool prepare_done() const {
        if (prepared.fed < history) return false;
        if (prepared.fed >= history + prepare_ahead) return true;
        return prepared.dropped >= prepared.drop &&
               spares[prepared.band]->available() >= 2 * static_cast<int>(kStretchBlockFrames);
    }

    // Feeds the prepared stretcher up to `frames` more frames of its history, discarding its output
    // up to its start delay.
    void prepare_step(std::size_t frames) {
        if (!prepared.active) return;
        RubberBandStretcher& spare = *spares[prepared.band];
        const auto window = 2 * static_cast<std::int64_t>(spare.getPreferredStartPad());
        const std::size_t drop = prepared.drop;
        const std::size_t span = history + prepare_ahead;
        std::size_t left = std::min(frames, span - prepared.fed);
        while (left > 0 && !prepare_done()) {
            std::size_t n = std::min({left, kStretchMaxInputFrames,
                                      std::max<std::size_t>(history, prepared.fed + 256) - prepared.fed});
            // One hop per call, as the stretcher takes them (see process).
            const std::int64_t to_hop =
                frames_to_hop(prepared.hop_start, window, static_cast<std::int64_t>(prepared.fed));
            if (to_hop >= 1) n = std::min(n, static_cast<std::size_t>(to_hop));
            for (std::size_t v = 0; v < voices; ++v)
                in_ptrs[v] = prepare_buffer.data() + v * span + prepared.fed;
            spare.process(in_ptrs.data(), n, false);
            prepared.fed += n;
            left -= n;
            while (static_cast<std::int64_t>(prepared.fed) - prepared.hop_start >= window)
                prepared.hop_start += static_cast<std::int64_t>(spare.getInputIncrement());
            for (;;) {
                const int avail = spare.available();
                if (avail <= 0 || prepared.dropped >= drop) break;
                const std::size_t take =
                    std::min({static_cast<std::size_t>(avail), kResampleChunk, drop - prepared.dropped});
                for (std::size_t v = 0; v < voices; ++v) out_ptrs[v] = planar.data() + v * kResampleChunk;
                prepared.dropped += spare.retrieve(out_ptrs.data(), take);
            }
        }
    }

    // What a restart on the prepared stretcher discards of its output.
    std::size_t spare_drop() {
        RubberBandStretcher* const was = stretch;
        const std::size_t was_current = current;
        stretch = spares[prepared.band].get();
        current = prepared.band;
        const std::size_t d = start_drop(prepared.ratio, history);
        stretch = was;
        current = was_current;
        return d;
    }

    // Restarts on the prepared stretcher if it was prepared for this very restart and is ready.
    bool take_prepared(double ratio, double pitch, std::int64_t first_heard) {
        const std::int64_t off = prepared.first_heard - first_heard;
        const bool ok = prepared.active && prepare_done() && off >= -2 && off <= 2 &&
                        prepared.ratio == ratio && prepared.band == stretcher_for(ratio) &&
                        prepared.loop == loop;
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
        stream_origin = sub_frames(prepared.first_heard, history);
        stream_fed = static_cast<std::int64_t>(prepared.fed);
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

    // Writes the next 128 output frames of every voice into `out` (channel c at c x 128).
    void emit(float* out) {
        const std::size_t n = std::min<std::size_t>(fifo_fill, kStretchBlockFrames);
        for (std::size_t v = 0; v < voices; ++v) {
            float* dst = out + v * kStretchBlockFrames;
            const float* ring = fifo.data() + v * kFifoFrames;
            const std::size_t first = std::min(n, kFifoFrames - fifo_read);
            std::copy_n(ring + fifo_read, first, dst);
            std::copy_n(ring, n - first, dst + first);
            std::fill(dst + n, dst + kStretchBlockFrames, 0.0f);
        }
        fifo_read = (fifo_read + n) % kFifoFrames;
        fifo_fill -= n;
        emitted += static_cast<std::int64_t>(n);
    }
};

StretchWrapper::StretchWrapper() = default;
StretchWrapper::~StretchWrapper() = default;
StretchWrapper::StretchWrapper(StretchWrapper&&) noexcept = default;
StretchWrapper& StretchWrapper::operator=(StretchWrapper&&) noexcept = default;

namespace {

// Where clicks come out of the whole chain, restarted at `ratio` and fed block by block as the render
// feeds it, against where they belong: in output frames, the mean over clicks spread evenly over the
// phases of the stretcher's hop. Each click is taken as the energy centre of the output around where
// it belongs, as far as halfway to its neighbours, so the smear the stretcher gives it counts in full.
AlignPoint measure_alignment(StretchWrapperImpl& s, double ratio, std::size_t clicks, double apart) {
    const double speed = 1.0 / ratio;
    s.apply(ratio, 1.0);
    const std::size_t pad = s.start_pad();
    // Clicks `apart` windows apart in the output (the window is twice the start pad).
    const std::size_t spacing = std::max<std::size_t>(
        4096, static_cast<std::size_t>(std::ceil(apart * 2.0 * static_cast<double>(pad) / ratio)));
    const std::size_t first = spacing;
    std::vector<std::size_t> at(clicks);
    // One click in every 1024 / clicks frames of phase against any hop that divides 1024.
    for (std::size_t j = 0; j < clicks; ++j) at[j] = first + j * (spacing + 1024 / clicks);
    const std::size_t lat = s.history + s.lookahead;
    const std::size_t span = at.back() + spacing;
    const std::size_t total = lat + span + 4 * kStretchMaxInputFrames;
    std::vector<float> in(total, 0.0f);
    for (std::size_t a : at) std::fill_n(in.begin() + static_cast<std::ptrdiff_t>(s.history + a), 32, 0.9f);
    for (std::size_t v = 0; v < s.voices; ++v)
        std::copy_n(in.begin(), lat, s.seek_buffer.begin() + static_cast<std::ptrdiff_t>(v * lat));
    s.restart(ratio, 1.0);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(span) * ratio) + 2 * kStretchBlockFrames);
    std::size_t cursor = lat;
    const auto pos = [&](std::size_t blk) {
        return static_cast<std::size_t>(
            std::floor(static_cast<double>(blk * kStretchBlockFrames) * speed + 0.5));
    };
    for (std::size_t b = 0; static_cast<double>(out.size()) < static_cast<double>(span) * ratio; ++b) {
        const std::size_t k = std::min(pos(b + 1) - pos(b), std::min(kStretchMaxInputFrames, total - cursor));
        for (std::size_t v = 0; v < s.voices; ++v)
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(cursor), k,
                        s.input_block.begin() + static_cast<std::ptrdiff_t>(v * kStretchMaxInputFrames));
        cursor += k;
        s.queue(s.input_block.data(), kStretchMaxInputFrames, 0, k);
        s.fill_block(speed);
        s.emit(s.output_block.data());
        out.insert(out.end(), s.output_block.begin(), s.output_block.begin() + kStretchBlockFrames);
    }
    double sum = 0;
    std::size_t counted = 0;
    const double half = 0.5 * static_cast<double>(spacing) * ratio;
    for (std::size_t a : at) {
        const double want = (static_cast<double>(a) + 15.5) * ratio;
        const auto lo = static_cast<std::size_t>(std::max(0.0, want - half));
        const auto hi = std::min(out.size(), static_cast<std::size_t>(want + half));
        double e = 0, m = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            e += double(out[i]) * out[i];
            m += double(out[i]) * out[i] * static_cast<double>(i);
        }
        if (e <= 0) continue;
        sum += m / e - want;
        ++counted;
    }
    return {counted ? sum / static_cast<double>(counted) : 0.0, s.current};
}

// Input frames the chain needs beyond the history after a jump before a block's output is ready, for
// one setting. Also runs every path the render thread takes, so any first-use work happens here.
std::size_t measure_lookahead(StretchWrapperImpl& s, double speed, double semitones) {
    s.reset();
    s.apply(pitch_for(semitones) / speed_for(speed), pitch_for(semitones));
    s.drop_pending = s.start_drop(s.applied_ratio);
    std::fill(s.input_block.begin(), s.input_block.end(), 0.0f);
    for (std::size_t left = s.primer(); left > 0;) {
        const std::size_t n = std::min(left, kStretchMaxInputFrames);
        s.feed(s.input_block.data(), kStretchMaxInputFrames, 0, n);
        left -= n;
    }
    const std::size_t step = static_cast<std::size_t>(std::ceil(kStretchBlockFrames * speed_for(speed)));
    std::size_t fed = 0;
    while (fed < (1u << 17) && s.fifo_fill < kStretchBlockFrames) {
        s.feed(s.input_block.data(), kStretchMaxInputFrames, 0, std::min(step, kStretchMaxInputFrames));
        fed += step;
    }
    s.emit(s.output_block.data());
    return fed;
}

}  // namespace

namespace {

// The stretcher, the resampler and every buffer for `voices` voices at `rate`, with the look-ahead
// measured; with `spares`, a spare stretcher per window to prepare restarts on.
std::unique_ptr<StretchWrapperImpl> build_impl(std::uint32_t rate, std::size_t voices, bool spares) {
    auto impl = std::make_unique<StretchWrapperImpl>();
    impl->voices = voices;
    // Where the window changes: bisect the ratio between the ends of the range the wrapper can ask
    // for (pitch / speed within 1/64..64), watching the start pad, which is half the window.
    // Below the highest change the stretcher's window grows, up to four times its shortest at the
    // strongest compression, and with it the hop: at about 670 input frames a transient lands up to
    // 1.5 ms from its time at 4x a fifth down. Those ratios go to one stretcher built for half the
    // rate instead: its window and hop in frames are half what they would be (no larger than the
    // full-rate window at about 3x), at the price of frequency bands it places an octave higher
    // than it thinks. It also leaves one window change fewer to restart the stretcher at.
    const auto changes = [&](std::uint32_t probe_rate, double lo, double top) {
        RubberBandStretcher probe(probe_rate, 1, std::make_shared<QuietLog>(), kStretchOptions, 1.0, 1.0);
        const auto pad_at = [&](double r) {
            probe.setTimeRatio(r);
            return probe.getPreferredStartPad();
        };
        std::vector<double> found;
        std::size_t pad_lo = pad_at(lo);
        // Step up in sixteenths of an octave; every change found is narrowed down to the last bit.
        for (double r = lo * std::exp2(1.0 / 16.0); lo < top; r *= std::exp2(1.0 / 16.0)) {
            const double at = std::min(r, top);
            const std::size_t pad_r = pad_at(at);
            if (pad_r != pad_lo) {
                double a = lo, b = at;
                for (int i = 0; i < 64 && b - a > 0; ++i) {
                    const double m = a + (b - a) / 2;
                    if (m <= a || m >= b) break;
                    (pad_at(m) == pad_lo ? a : b) = m;
                }
                found.push_back(b);
            }
            lo = at;
            pad_lo = pad_r;
        }
        return found;
    };
    const std::vector<double> full = changes(rate, 1.0 / 64.0, 64.0);
    const std::uint32_t half_rate = rate / 2;
    std::vector<double> half;
    if (!full.empty()) half = changes(half_rate, 1.0 / 64.0, std::nextafter(full.back(), 0.0));
    impl->bounds.push_back(0.0);
    impl->bounds.insert(impl->bounds.end(), half.begin(), half.end());
    if (!full.empty()) impl->bounds.push_back(full.back());
    const std::size_t halved = full.empty() ? 0 : half.size() + 1;
    for (std::size_t k = 0; k < impl->bounds.size(); ++k) {
        const double at = k + 1 < impl->bounds.size() ? (k == 0 ? impl->bounds[1] / 2 : impl->bounds[k])
                                                      : std::max(1.0, impl->bounds[k]);
        const auto make = [&] {
            auto st =
                std::make_unique<RubberBandStretcher>(k < halved ? half_rate : rate, voices,
                                                      std::make_shared<QuietLog>(), kStretchOptions, at, 1.0);
            st->setMaxProcessSize(kStretchMaxInputFrames);
            // Its output buffer grows with the ratio: size it for the top of its range now.
            st->setTimeRatio(k + 1 < impl->bounds.size() ? std::nextafter(impl->bounds[k + 1], 0.0) : 64.0);
            st->setTimeRatio(at);
            return st;
        };
        impl->stretchers.push_back(make());
        if (spares) impl->spares.push_back(make());
        impl->rates.push_back(k < halved ? half_rate : rate);
    }
    impl->current = impl->stretcher_for(1.0);
    impl->stretch = impl->stretchers[impl->current].get();
    int error = 0;
    impl->resampler = src_new(kResamplerType, static_cast<int>(voices), &error);
    if (!impl->resampler)
        throw std::runtime_error(std::string("resampler init failed: ") + src_strerror(error));
    impl->input_block.assign(voices * kStretchMaxInputFrames, 0.0f);
    impl->output_block.assign(voices * kStretchBlockFrames, 0.0f);
    impl->planar.assign(voices * kResampleChunk, 0.0f);
    impl->src_in.assign(voices * kResampleChunk, 0.0f);
    impl->src_out.assign(voices * kResampleOut, 0.0f);
    impl->fifo.assign(voices * kFifoFrames, 0.0f);
    // The history covers the start pad any of the stretchers asks for.
    for (const auto& st : impl->stretchers)
        impl->widest_pad = std::max(impl->widest_pad, st->getPreferredStartPad());
    impl->history = impl->widest_pad * (1 + 2 * kPrimeWindows);
    impl->stretch->setTimeRatio(1.0);
    impl->applied_ratio = 1.0;

    // The look-ahead covers the settings at the edge of auditioning; measuring them also runs each
    // stretcher once before the render thread does.
    // The spare stretchers run the same paths once too; only the figures of the ones in use count.
    std::size_t lookahead = 0;
    for (const bool spares_in : {true, false}) {
        if (spares_in && !spares) continue;
        if (spares) std::swap(impl->stretchers, impl->spares);  // the spares in, then back out
        impl->stretch = impl->stretchers[impl->current].get();
        std::size_t most =
            std::max(measure_lookahead(*impl, kMaxStretchRate, 12.0 * std::log2(kMaxStretchRate)),
                     measure_lookahead(*impl, kMinStretchRate, 12.0 * std::log2(kMinStretchRate)));
        for (double sp : {kMinStretchRate, 0.25, 1.0, 4.0, 8.0, kMaxStretchRate})
            for (double st : {-12.0, 0.0, 12.0}) most = std::max(most, measure_lookahead(*impl, sp, st));
        if (!spares_in) lookahead = most;
    }
    impl->lookahead = lookahead + static_cast<std::size_t>(kLookaheadMargin);
    impl->seek_buffer.assign(voices * (impl->history + impl->lookahead), 0.0f);
    // The prepared stretcher may be fed the whole look-ahead: at the strongest compression its start
    // delay takes most of it, which the restart's own block could not feed in time.
    impl->prepare_ahead = impl->lookahead;
    impl->prepare_buffer.assign(voices * (impl->history + impl->prepare_ahead), 0.0f);
    impl->pending_frames = impl->lookahead + 4 * kStretchMaxInputFrames;
    impl->pending.assign(voices * impl->pending_frames, 0.0f);
    return impl;
}

// The alignment is a property of the stretcher at one sample rate: measured on an instance of its
// own, so every wrapper starts from the same state.
std::array<AlignPoint, kAlignPoints> measure_alignment_table(std::uint32_t rate) {
    auto probe = build_impl(rate, 1, false);
    std::array<AlignPoint, kAlignPoints> t{};
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = measure_alignment(*probe, std::exp2((static_cast<double>(i) - kAlignBelow) / kAlignSteps),
                                 kAlignClicks, kAlignApart);
    return t;
}

struct PrecomputedAlignment {
    std::uint32_t rate = 0;  // 0 ends the list
    std::array<AlignPoint, kAlignPoints> points{};
};

// The tables of the usual device rates, measured ahead by velmo_stretch_alignment against the
// stretch library's version the build accepts (see cmake/Velmo.cmake).
#include "native_audio/io/stretch_alignment.inc"

// The precomputed table of `rate`, else one measured the first time a rate asks (about two seconds).
std::array<AlignPoint, kAlignPoints> alignment_table(std::uint32_t rate) {
    for (const auto& p : kPrecomputedAlignment)
        if (p.rate == rate) return p.points;
    // Never destroyed: a stream owner still opening at process exit may ask for a table after static
    // destructors have run.
    static std::mutex& mutex = *new std::mutex;
    static auto& tables = *new std::map<std::uint32_t, std::array<AlignPoint, kAlignPoints>>;
    std::lock_guard lock(mutex);
    if (auto it = tables.find(rate); it != tables.end()) return it->second;
    const auto t = measure_alignment_table(rate);
    tables.emplace(rate, t);
    return t;
}

}  // namespace

std::vector<StretchAlignmentPoint> measure_stretch_alignment(std::uint32_t rate) {
    const auto t = measure_alignment_table(rate == 0 ? 48000 : rate);
    return {t.begin(), t.end()};
}

std::vector<StretchAlignmentPoint> precomputed_stretch_alignment(std::uint32_t rate) {
    for (const auto& p : kPrecomputedAlignment)
        if (p.rate == rate) return {p.points.begin(), p.points.end()};
    return {};
}

StretchWrapper new_stretch_wrapper(std::uint32_t rate, std::uint64_t channels) {
    StretchWrapper w;
    const std::uint32_t r = rate == 0 ? 48000 : rate;
    w.channels = std::clamp<std::uint64_t>(channels, 1, kStretchMaxVoices);
    w.sample_rate = r;
    auto impl = build_impl(r, static_cast<std::size_t>(w.channels), true);
    impl->align = alignment_table(r);
    impl->reset();
    impl->apply(1.0, 1.0);
    // The output has no delay of its own: after a jump the history primes the stretcher and its start
    // delay is discarded, so the first frame out is the first frame heard.
    w.input_latency = static_cast<double>(impl->lookahead) / r;
    w.output_latency = 0.0;
    w.latency_frames = impl->lookahead;
    w.history_frames = impl->history;
    // A hop is taken once its window is in, half a window ahead of its centre, and its output waits
    // behind what the resampler has ready: at speed 1 and above a change in the map this long before
    // its clock reaches the hops it belongs to.
    w.change_lead = static_cast<double>(2 * impl->widest_pad + kResampleChunk) / r;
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

namespace {

// The first later segment of the map that restarts the stretcher when it comes (playback starting,
// or a jump) is prepared on a spare stretcher: the history in front of where it will be heard is fed
// to it over the blocks until then.
void prepare_coming_restart(StretchWrapper& w, const SegmentTable& table, const VoiceMatrix& voice_matrix,
                            double clock) {
    StretchWrapperImpl& s = *w.impl;
    const double rate = static_cast<double>(w.sample_rate);
    const std::uint64_t now = frame_at_clock(clock, rate);
    const auto& segs = w.time_map.segments();
    for (std::size_t j = 1; j < segs.size(); ++j) {
        const TimeMapSegment& next = segs[j];
        const TimeMapSegment& before = segs[j - 1];
        if (!next.playing) continue;
        // The block it comes in force at, and the source frame heard first there, as the render
        // will find them.
        const std::uint64_t in_force = block_in_force(next.clock_start, now, rate);
        if (in_force == std::numeric_limits<std::uint64_t>::max()) return;
        const double blocks = static_cast<double>((in_force - now) / kStretchBlockFrames);
        const double at = clock_at_frame(in_force, rate);
        double p = next.source_position + (at - next.clock_start) * next.rate;
        if (next.loop_active() && p >= next.loop_end) p -= next.loop_end - next.loop_start;
        const std::int64_t f = to_frame(std::floor((p + w.input_latency) * rate + 0.5));
        const std::int64_t first_heard = sub_frames(f, s.lookahead);
        const double ratio = pitch_for(next.semitones) / speed_for(next.rate);
        const FrameLoop loop = frame_loop(next, rate);
        // A segment that goes on from the one before restarts the stretcher only when its ratio
        // needs the other window, or when it sets a loop that ends before the input already read.
        const auto band = [&](const TimeMapSegment& g) {
            return s.stretcher_for(pitch_for(g.semitones) / speed_for(g.rate));
        };
        const bool loop_moves = loop.active() && !(loop == frame_loop(before, rate)) && f > loop.end;
        if (plays_on(before, next, rate) && band(before) == band(next) && !loop_moves) continue;
        auto& pr = s.prepared;
        if (!pr.active || pr.first_heard != first_heard || pr.ratio != ratio || !(pr.loop == loop)) {
            if (blocks < 2) return;  // too late to spread it out
            s.prepare(table, voice_matrix, first_heard, ratio, loop);
            if (!pr.active) return;
        }
        // Spread over the blocks left what it will need: the history, then input until its start
        // delay is out (about a window, and the start delay at its ratio) with two blocks beyond;
        // what it still lacks after that comes in the blocks left as well.
        const double left = std::max(1.0, blocks - 1.0);
        const double pad = static_cast<double>(s.spares[pr.band]->getPreferredStartPad());
        const std::size_t need = std::min(
            s.history + s.prepare_ahead,
            s.history +
                static_cast<std::size_t>(std::ceil(pad * (2.0 + 1.0 / ratio) +
                                                   2.0 * static_cast<double>(kStretchBlockFrames) / ratio)));
        const std::size_t target = pr.fed < need ? need : s.history + s.prepare_ahead;
        const auto share = static_cast<std::size_t>(std::ceil(static_cast<double>(target - pr.fed) / left));
        s.prepare_step(std::max<std::size_t>(share, 64));
        return;
    }
}

}  // namespace

TimeMapSegment render_stretched(StretchWrapper& w, const SegmentTable& table, double clock,
                                const VoiceMatrix& voice_matrix, float* out_block) {
    StretchWrapperImpl& s = *w.impl;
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
    if (!w.primed || new_source || gap > 1 || gap < -1 || loop_moved || s.switched) {
        s.loop = loop;
        const std::size_t lat = s.history + s.lookahead;
        read_input(table, voice_matrix, s.voices, sub_frames(f, lat), lat, s.seek_buffer.data(), lat, loop);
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
