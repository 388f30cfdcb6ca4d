// The inside of the stretch wrapper, shared by the files that build and run it (not for use beyond
// them): the stretchers with their spares, the hop model that chooses each hop's ratio for the time
// map, the resampler and the ring of finished output between them and the blocks, and the
// preparation of a coming restart on a spare.
//   stretch_input.cpp  reading the voices from the segment table, loop seams folded
//   stretch_hops.cpp   the hop model: the ratio of each hop, the stretcher's own count replayed
//   stretch_chain.cpp  feeding the stretcher, the resampler and the ring; restarts
//   stretch_spare.cpp  a coming restart prepared on a spare stretcher, on a thread of its own
//   stretch_build.cpp  construction, the look-ahead and the start alignment tables
#pragma once

#include <rubberband/RubberBandStretcher.h>
#include <samplerate.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "native_audio/io/wrapper.hpp"
#include "util/thread.hpp"

namespace velmo::native_audio {

struct SegmentTable;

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
// The ring is filled to this much at most: what the stretcher has ready beyond it (thousands of
// frames when a prepared restart takes over at strong stretching) waits there, so its resampling is
// spread over the blocks that play it instead of falling on the restart's block.
constexpr std::size_t kPumpFrames = 2 * kStretchBlockFrames;
// A change of speed or transposition prepared on a spare stretcher is crossfaded into over this
// many output frames from the block it is heard at.
constexpr std::size_t kCrossfadeFrames = 128;
// A restart prepared at a time ratio above this is fed less of the history, in proportion.
constexpr double kPrepareRatioCap = 4.0;
// After a reset the stretcher places its output late at first (by up to 13 ms at 8x an octave
// down) and settles over about this many start pads of its output. A restart prepared at strong
// compression is fed history for that much output ahead of the first frame heard (about 25,000
// frames at 8x an octave down), so its first clicks are on the map; the history a restart primes
// with in its own block covers it up to about four-fold compression.
constexpr double kPrepareSettlePads = 1.5;
// The strongest compression the wrapper is asked for: the page's fastest speed an octave down.
constexpr double kMinTimeRatio = 0.5 / kMaxStretchRate;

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

inline std::int64_t to_frame(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

inline std::int64_t frame_at(double seconds, double rate) {
    return to_frame(std::floor(seconds * rate + 0.5));
}

inline std::int64_t sub_frames(std::int64_t f, std::size_t n) {
    const __int128 v = static_cast<__int128>(f) - static_cast<__int128>(n);
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

inline double speed_for(double rate) {
    if (!std::isfinite(rate) || rate <= 0.0) return 1.0;
    return std::clamp(rate, kMinStretchRate, kMaxStretchRate);
}

inline double pitch_for(double semitones) {
    if (!std::isfinite(semitones)) semitones = 0.0;
    return std::pow(2.0, std::clamp(semitones, -kMaxSemitones, kMaxSemitones) / 12.0);
}

// Whether `next` plays on from where `before` leaves off at its clock start (within a frame), rather
// than jumping or starting playback.
inline bool plays_on(const TimeMapSegment& before, const TimeMapSegment& next, double rate) {
    return before.playing && next.playing &&
           std::fabs(next.source_position - segment_position(before, next.clock_start)) * rate <= 1.0;
}

// Input frames a stretcher needs before it takes its next hop, whose window of `window` frames
// begins at `hop_start` of its input, with `fed` frames in (0 when it has them already).
inline std::int64_t frames_to_hop(std::int64_t hop_start, std::int64_t window, std::int64_t fed) {
    return std::max<std::int64_t>(0, hop_start + window - fed);
}

// A loop in frames; reads at or past its end fold back into it.
struct FrameLoop {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool active() const { return end > start; }
    bool operator==(const FrameLoop&) const = default;
};

inline FrameLoop frame_loop(const TimeMapSegment& s, double rate) {
    if (!s.loop_active()) return {};
    FrameLoop l{frame_at(s.loop_start, rate), frame_at(s.loop_end, rate)};
    if (!l.active()) return {};
    return l;
}

// As read_voices, with the frames at or past the loop's end folded back into the loop, so input
// runs on across the seam without a break.
void read_input(const SegmentTable& table, const VoiceMatrix& matrix, std::size_t voices, std::int64_t first,
                std::size_t frames, float* dst, std::size_t stride, const FrameLoop& loop);

using AlignPoint = StretchAlignmentPoint;
using AlignTable = std::array<AlignPoint, kAlignPoints>;

// The stretchers a wrapper at one rate is built of: one per window size, stretcher k taking the
// ratios from bounds[k] (ascending, bounds[0] = 0) up to the next bound, built for rates[k], with the
// start pad (half its window) pads[k]. Within a window the stretcher counts in frames alike at every
// rate, so two rates with the same layout place their output alike.
struct WindowLayout {
    std::vector<double> bounds;
    std::vector<std::uint32_t> rates;
    std::vector<std::size_t> pads;
    // The ratio stretcher k is built at and measured at: inside its range, 1 where it has it.
    double anchor(std::size_t k) const {
        if (k + 1 == bounds.size()) return std::max(1.0, bounds[k]);
        return k == 0 ? bounds[1] / 2 : bounds[k];
    }
    std::size_t stretcher_for(double ratio) const {
        std::size_t k = 0;
        while (k + 1 < bounds.size() && ratio >= bounds[k + 1]) ++k;
        return k;
    }
    // The same windows at the same ratios (the rates they are built for may differ).
    bool same_windows(const WindowLayout& o) const { return bounds == o.bounds && pads == o.pads; }
};
WindowLayout window_layout(std::uint32_t rate);

// The start alignment the wrappers at one rate read. For a rate whose windows no built-in table has,
// a stand-in derived from the nearest table until the rate's own, measured on a thread of its own,
// takes its place: the render thread reads whichever is in. Never destroyed.
struct AlignmentSource {
    std::atomic<const AlignTable*> table{nullptr};
    std::atomic<bool> measured{true};  // false while the stand-in is in
    // The stand-in and the measured table when there are any (kept: a render may still read the
    // stand-in after the measured one is in).
    std::unique_ptr<AlignTable> stand_in, own;
};

struct StretchWrapperImpl {
    // The stretcher chooses its window from the time ratio, and building the onset curves for a new
    // window size allocates. So there is one stretcher per window size, each only ever run at
    // ratios that keep its window: `layout.bounds[k]` is the lowest ratio stretcher k takes
    // (ascending, bounds[0] = 0), found at construction, and `layout.rates[k]` the sample rate it
    // was built for. `stretch` is the one in use.
    std::vector<std::unique_ptr<RubberBandStretcher>> stretchers;
    WindowLayout layout;
    std::size_t current = 0;
    RubberBandStretcher* stretch = nullptr;
    bool switched = false;  // the last apply moved to another stretcher: it needs a restart
    SRC_STATE* resampler = nullptr;
    std::size_t voices = 1;
    std::size_t lookahead = 0;        // input frames fed ahead of the heard position
    std::size_t restart_history = 0;  // frames fed in front of the heard position after a jump
    std::size_t history = 0;          // the most any restart is fed there (prepared, strong compression)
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
    // output frames, at time ratios 2^((i - kAlignBelow) / kAlignSteps): none (0) while measuring it.
    const AlignmentSource* align = nullptr;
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
        std::size_t fed = 0;      // how far into the history (and on into what follows) it has been fed
        std::size_t skip = 0;     // the history in front of what it is fed
        std::size_t dropped = 0;  // output frames taken off it and discarded
        std::size_t drop = 0;     // what the restart discards of its output
        std::int64_t hop_start = 0;
        std::size_t pad = 0;  // the spare's start pad at its ratio
        // A change that plays on (no jump) within the same window: the outgoing stretcher's output
        // is faded out under the prepared one's at the change.
        bool crossfade = false;
    } prepared;
    // The outgoing stretcher's output for the first frames after a crossfaded change (voices x
    // kCrossfadeFrames), and how many of them emit has mixed in so far.
    std::vector<float> fade_out;
    std::size_t fade_frames = 0;
    std::size_t fade_done = 0;
    // What it is fed: the history and, so that its start delay is out of it by the restart, the
    // source after the new position up to `prepare_ahead` frames.
    std::size_t prepare_ahead = 0;
    std::vector<float> prepare_buffer;  // voices x (history + prepare_ahead)
    // How much of a block the preparation takes when the render thread does it (the wrapper's
    // thread, below, could not start, or fell behind and gave it back). Its hops cost about what the current
    // stretcher's do, and those come unevenly (a block with two or three of them, the next with none), so an
    // even share of the preparation per block lands on top of the block's own work in every other
    // block. Each block is timed instead: the preparation fills it up to a level, the blocks' own
    // work as it has been plus what is left of the preparation spread over the blocks left, and
    // never to less than `budget_s`; so it goes where a block's own work leaves room and is done
    // ahead. In the last two blocks before it is needed it takes all that is left, whatever that
    // costs, so it is always ready in time.
    struct PrepareClock {
        std::chrono::steady_clock::time_point block_start{};
        double main_s = 0.0;     // a block's own work, averaged over the last blocks
        double per_hop_s = 0.0;  // what a hop of the preparation has cost, averaged (0: not measured yet)
        double budget_s = 0.0;   // what the preparation may fill a block up to however little is left
    } prepare_clock;
    // The preparation's hops run on a thread of the wrapper's own, started with it, so that no
    // block pays for them. The render thread resets the spare and reads its input, then hands the
    // preparation over (`holder`, a release store, and a post of `wake`: sem_post never blocks, it
    // is an atomic add and, only when the thread sleeps, one FUTEX_WAKE) and goes on; it looks at
    // the preparation again only once the thread has handed it back (`holder` read with acquire),
    // and never waits for that. The thread hands it back when it is ready, or after its current
    // piece when the render thread asks (`yield`): when the preparation is no longer wanted, or when
    // the thread falls so far behind that the preparation would not be ready in time (a loaded
    // machine), in which case the blocks left finish it under the budget above. A preparation the
    // thread still holds at its restart is not taken: the restart primes in its own block.
    // Everything the preparation touches (the spare, `prepared`'s progress, `prepare_buffer` and the
    // scratch below) belongs to whichever side holds it.
    struct PrepareWorker {
        static constexpr int kRender = 0, kWorker = 1;
        std::atomic<int> holder{kRender};
        std::atomic<bool> yield{false};
        std::atomic<bool> quit{false};
        std::atomic<bool> started{false};
        // Input frames fed so far, published by the thread after each piece, so the render thread
        // sees how it keeps up.
        std::atomic<std::size_t> fed{0};
        // When it took up the preparation (steady clock, ns; 0 until it has), so that its pace is
        // judged from then on and not from the hand-over.
        std::atomic<std::int64_t> began{0};
        sem_t wake{};
        util::Thread thread;
        // Kept by the render thread: when it was handed over, how far it had been fed then, and how
        // many blocks there were until its restart.
        std::chrono::steady_clock::time_point handed{};
        std::size_t fed_at_hand = 0;
        double blocks_at_hand = 0.0;
        PrepareWorker() { sem_init(&wake, 0, 0); }
        ~PrepareWorker() { sem_destroy(&wake); }
        PrepareWorker(const PrepareWorker&) = delete;
        PrepareWorker& operator=(const PrepareWorker&) = delete;
    };
    std::unique_ptr<PrepareWorker> worker;  // none: the render thread prepares under its budget
    // The preparation's own scratch (voices x kResampleChunk), apart from the render chain's.
    std::vector<float> prepare_planar;
    std::array<const float*, kStretchMaxVoices> prepare_in{};
    std::array<float*, kStretchMaxVoices> prepare_out{};
    std::size_t switch_count = 0;
    double base_ratio = 1.0;
    std::array<const float*, kStretchMaxVoices> in_ptrs{};
    std::array<float*, kStretchMaxVoices> out_ptrs{};

    StretchWrapperImpl() = default;
    StretchWrapperImpl(const StretchWrapperImpl&) = delete;
    StretchWrapperImpl& operator=(const StretchWrapperImpl&) = delete;
    ~StretchWrapperImpl() {
        stop_prepare_worker();
        if (resampler) src_delete(resampler);
    }

    // Starts the thread the preparations run on (off the audio thread); without it they run on the
    // render thread under the budget.
    void start_prepare_worker();
    void stop_prepare_worker();
    // Whether the thread holds the preparation now (render thread).
    bool worker_holds() const {
        return worker && worker->holder.load(std::memory_order_acquire) == PrepareWorker::kWorker;
    }
    // Hands the preparation just set up to the thread (render thread).
    void hand_to_worker(double blocks);
    // Whether the thread, going on as it has, would not have it ready by its restart `blocks`
    // blocks on (render thread).
    bool worker_behind(double blocks, std::size_t need, double period_s) const;

    std::size_t stretcher_for(double ratio) const { return layout.stretcher_for(ratio); }

    // `ratio` is the stretcher's time ratio heard now. A ratio that needs another window moves to
    // that window's stretcher, which must then be restarted.
    void select(double ratio);

    // A step to `ratio`: the resampler would otherwise glide to it over many calls.
    void set_resample(double ratio) {
        resample_ratio = ratio;
        src_set_ratio(resampler, ratio);
    }

    // Sets the time ratio the stretcher's next hops take, kept inside its window's range.
    void set_ratio(double ratio);

    // One ratio for every hop from now on.
    void apply(double ratio, double pitch);

    // Where the stretcher's output settles at `ratio` beyond where it aims it, in output frames:
    // the measured start alignment less the quarter window times the ratio's distance from 1 that
    // comes of how it counts its aim.
    double offset(double ratio) const;

    double ratio_at(double source_frame) const;

    // The time map's output frames for the source frames [from, to): its ratio integrated.
    double map_frames(double from, double to) const;

    // Counts the last hops again by the map as it is now, from source frame `from` on (where the
    // segment heard now begins): what a late change adds or takes away is due at the next hops.
    void recount_hops(double from);

    // The output increment the stretcher gives its next hop at time ratio `r` (input increment
    // `inc`), its output so far being `out` frames: its own rule, replayed.
    std::int64_t hop_output(double r, std::int64_t inc, double out) const;

    // The stretcher's count as its next hop, at ratio `r`, takes it: counted again from here when
    // the ratio differs from the last hop's (not at the first hop after a restart).
    HopCount counted_at(double r) const;

    // Sets the time ratio of the stretcher's next hop: the one whose output lands where the time
    // map puts the hop after it (`due` moved on by the map's frames for this hop's input). The
    // hop's output increment follows from the ratio by the stretcher's own rule (hop_output); left
    // to itself, a change of speed or transposition opens a
    // gap between its count and the map that it closes over a tenth of a second or more, so the
    // ratio is chosen for the increment the map wants instead, within half to twice the map's
    // ratio. At a steady ratio that is the map's ratio.
    void set_hop_ratio();

    // Frames of history the stretcher wants in front of the first frame heard at its current ratio
    // (its window grows for strong compression).
    std::size_t start_pad() const { return stretch->getPreferredStartPad(); }
    // Frames of real history fed in front of the first frame heard: the start pad, and for the
    // longer windows `kPrimeWindows` windows more, so the first frame heard meets the stretcher past
    // its start-up.
    std::size_t primer() const;

    // Output frames to discard after a restart at `ratio` (already applied): the start delay the
    // stretcher reports for it, corrected by what the delay was measured to be. Only measurements
    // taken with the same window as now are interpolated.
    std::size_t start_drop(double ratio) const { return start_drop(ratio, primer()); }
    std::size_t start_drop(double ratio, std::size_t primed) const;

    // The measured offset of the output at `ratio` beyond the start delay, in output frames; only
    // measurements taken on the stretcher in use are interpolated.
    double alignment(double ratio) const;

    void reset();

    // Everything after the stretcher and the count of what went into it, back to a fresh start.
    void reset_pipeline();

    // Resamples what src_in holds into the ring; false when nothing moved.
    bool resample_step();

    // Moves what the stretcher has ready through the resampler into the ring, discarding the
    // stretcher's start delay first.
    void pump();

    // Feeds `frames` frames of voices laid out with `stride` from `base` + `offset`, in pieces the
    // stretcher was sized for.
    void feed(const float* base, std::size_t stride, std::size_t offset, std::size_t frames);

    // Hands n frames from in_ptrs to the stretcher, follows its hops and takes what it has ready.
    // The stretcher takes at most one hop per call, so the frames go in in pieces that end where a
    // hop's window is complete: each hop is taken as its window comes in, at the ratio set for it.
    void process(std::size_t n);

    void process_piece(const float* const* ptrs, std::size_t n);

    // Hands the oldest `frames` pending frames to the stretcher. A piece that completes the window of
    // the stretcher's next hop ends there, and the hop gets the ratio in force at its window's
    // centre, so a change of speed or transposition takes effect at the hop it belongs to.
    void feed_pending(std::size_t frames);

    // Queues `frames` frames of voices laid out with `stride` from `base` + `offset`. Should the
    // queue be full, its oldest frames go to the stretcher first.
    void queue(const float* base, std::size_t stride, std::size_t offset, std::size_t frames);

    // Reads the queued frames again from the table (a slot came or went under them).
    void refresh_pending(const SegmentTable& table, const VoiceMatrix& matrix, std::int64_t next_input);

    // Feeds queued input in small pieces until a block's worth of output is ready (or nothing is left).
    void fill_block(double speed);

    // Reads the source in front of the input frame `f` (the heard position's, look-ahead included) into
    // the seek buffer: as much history as a restart primes with in its own block, and the look-ahead
    // after it. A prepared restart was fed its own history already.
    void read_seek(const SegmentTable& table, const VoiceMatrix& matrix, std::int64_t f,
                   const FrameLoop& loop);

    // Starts the stretcher afresh: primer() frames from the seek buffer go in ahead of the first frame
    // heard, whose output comes out once the stretcher's start delay is discarded; the look-ahead
    // waits in the queue.
    // True when a stretcher prepared for it took over.
    bool restart(double ratio, double pitch, std::int64_t first_heard = 0);

    // Starts preparing a restart at `first_heard` with `ratio` (source read from `table` with `loop`).
    void prepare(const SegmentTable& table, const VoiceMatrix& matrix, std::int64_t first_heard, double ratio,
                 const FrameLoop& loop, bool crossfade = false);

    // Whether the prepared stretcher is ready for a crossfaded change heard first at `first_heard`
    // with `ratio`.
    bool crossfade_ready(double ratio, std::int64_t first_heard) const;

    // Takes what the outgoing stretcher gives for the first frames after the change into fade_out,
    // to be faded out under the prepared stretcher's output.
    void keep_fade_out();

    // Whether the prepared stretcher has had what it needs: the history, and input after it until
    // its start delay is out (or all that was read).
    bool prepare_done() const;

    // Feeds the prepared stretcher up to `frames` more frames of its history, discarding its output
    // up to its start delay; with `until`, no further piece once that time has come. Returns the
    // hops it took.
    std::size_t prepare_step(std::size_t frames, std::chrono::steady_clock::time_point until =
                                                     std::chrono::steady_clock::time_point::max());
    // One piece of that, at most `frames` frames: returns the hops it took.
    std::size_t prepare_piece(std::size_t frames);

    // What a restart on the prepared stretcher discards of its output, `primed` frames of history
    // having gone in ahead of the first frame heard.
    std::size_t spare_drop(std::size_t primed);

    // Restarts on the prepared stretcher if it was prepared for this very restart and is ready.
    bool take_prepared(double ratio, double pitch, std::int64_t first_heard);

    // Writes the next 128 output frames of every voice into `out` (channel c at c x 128).
    void emit(float* out);
};

// The stretcher, the resampler and every buffer for `voices` voices at `rate`, with the look-ahead
// measured; with `spares`, a spare stretcher per window to prepare restarts on.
std::unique_ptr<StretchWrapperImpl> build_impl(std::uint32_t rate, std::size_t voices, bool spares);

// The start alignment of the wrappers at `rate`, whose stretchers are `layout`: the table built in for
// the same windows (at the nearest rate that has them), else one measured on a thread of its own.
// Never measures on the caller's thread unless no thread can be started.
const AlignmentSource& alignment_source(std::uint32_t rate, const WindowLayout& layout);

// The first later segment of the map that restarts the stretcher when it comes (playback starting,
// or a jump) is prepared on a spare stretcher: the history in front of where it will be heard is fed
// to it over the blocks until then.
void prepare_coming_restart(StretchWrapper& w, const SegmentTable& table, const VoiceMatrix& voice_matrix,
                            double clock);

}  // namespace velmo::native_audio
