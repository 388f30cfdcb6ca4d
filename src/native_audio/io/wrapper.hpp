// The time map and the time-stretch wrapper that renders the playing source's voices.
//
// The time map says, for every engine-clock instant, which source position plays, at which speed and
// transposition, inside which loop, and whether playback runs. The wrapper renders 128-frame blocks
// on the real-time thread: it reads the voices straight from the segment table (mixing source
// channels with the voice matrix), feeds them through a real-time stretcher and hands back the block.
// After construction nothing on the render path calls the allocator; construction (and its warm-up
// and measurements) runs off the audio thread. A restart the map has coming (a start, a jump) is
// prepared ahead on a spare stretcher by a thread of the wrapper's own, started with it; the render
// thread hands the preparation over and takes it back ready without waiting (see stretch_chain.hpp).
//
// Timing: the block rendered at clock c plays the position the map gives for c. The output has no
// delay of its own (`output_latency` is 0): after a jump the stretcher is primed with the source in
// front of the new position and its start delay is discarded. A change of speed or transposition
// reaches the stretcher hop by hop at the source frame the map changes at, and the resampler at
// the output frame, so the output stays on the map across it. `input_latency` is how far ahead of
// the heard position the input is read, so the source must be in the table that far ahead.
// Continuity: only a new table (epoch or length), a moved position, or a speed or transposition
// that takes the stretcher across its window change (time ratio pitch / speed near 0.38, that is
// about 2.7x untransposed) restarts the stretcher; a slot installed or evicted does not, and a loop
// wrap feeds the input on across the seam.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmo::native_audio {

struct SegmentTable;

inline constexpr std::uint64_t kStretchBlockFrames = 128;
inline constexpr std::uint64_t kStretchMaxInputFrames = 2050;
inline constexpr std::uint64_t kStretchMaxVoices = 11;
inline constexpr std::uint64_t kStretchSeed = 289;
inline constexpr double kDefaultTonalityLimitHz = 8000.0;

struct TimeMapSegment {
    double source_position = 0.0;  // s, source position at clock_start
    double clock_start = 0.0;      // s, engine clock instant from which the segment applies
    double rate = 1.0;             // source seconds per clock second
    double semitones = 0.0;
    double tonality_limit = kDefaultTonalityLimitHz;
    double loop_start = 0.0;
    double loop_end = 0.0;  // a loop is active only when loop_end - loop_start > 0
    bool playing = false;

    bool loop_active() const { return loop_end - loop_start > 0.0; }
    bool operator==(const TimeMapSegment&) const = default;
};

inline constexpr TimeMapSegment kIdentitySegment{};

// Engine clock instants. The block clock is the output frames rendered divided by the rate, and
// every instant the transport schedules is a frame count turned into seconds by the same expression,
// so an instant put at a block compares equal to that block's clock, never an ulp beside it.
inline double clock_at_frame(std::uint64_t frame, double rate) { return static_cast<double>(frame) / rate; }
// The output frame a block clock stands for (exact: the clock was made by clock_at_frame).
std::uint64_t frame_at_clock(double clock, double rate);
// The one rule for when a segment comes in force: for the block that starts at `block_clock` once
// its clock start is not later than the block's.
inline bool in_force_at(double clock_start, double block_clock) { return clock_start <= block_clock; }
// The first frame of the block a segment starting at `clock_start` comes in force at, among the
// blocks from output frame `from` on (a block boundary): what the render will find.
std::uint64_t block_in_force(double clock_start, std::uint64_t from, double rate);
// Where the transport puts what it schedules, from block frame `now`: a start at the first block
// boundary at least `lead` seconds on, a change of speed or transposition at the first one more
// than `lead` on (the stretcher has taken the hops up to then already).
std::uint64_t start_block_after(std::uint64_t now, double lead, double rate);
std::uint64_t change_block_after(std::uint64_t now, double lead, double rate);

// What a push changes; an absent field is inherited from the segment it builds on.
struct TimeMapChange {
    std::optional<double> source_position;
    std::optional<double> clock_start;  // default: the push instant
    std::optional<double> at;           // overrides the instant handed to the push
    std::optional<double> rate;
    std::optional<double> semitones;
    std::optional<double> loop_start;
    std::optional<double> loop_end;
    std::optional<bool> playing;
};

// Ordered by clock start, never empty, with room reserved up front (see reserve): a wrapper's map has
// room for a change pushed at every block its change lead ahead.
class TimeMap {
  public:
    TimeMap();

    // Room for `segments` without a reallocation; off the audio thread.
    void reserve(std::size_t segments) { segs_.reserve(segments); }
    std::size_t capacity() const { return segs_.capacity(); }

    void reset();  // back to the single identity segment
    void push(const TimeMapChange& change, double at);
    // The segment in force at clock instant x: the last whose clock start is <= x, else the first.
    std::size_t in_force(double x) const;
    double position_at(double clock) const;  // wrapped into an active loop
    // Drops leading segments that can no longer be in force at instant t.
    void prune_before(double t);

    const std::vector<TimeMapSegment>& segments() const { return segs_; }
    std::vector<TimeMapSegment>& segments() { return segs_; }

  private:
    std::vector<TimeMapSegment> segs_;
};

// Source position of a segment at `clock` (no loop wrap).
double segment_position(const TimeMapSegment& s, double clock);

struct StretchWrapperImpl;

struct StretchWrapper {
    StretchWrapper();
    ~StretchWrapper();
    StretchWrapper(StretchWrapper&&) noexcept;
    StretchWrapper& operator=(StretchWrapper&&) noexcept;

    bool primed = false;
    // Identity of the table behind the last block: epoch, change count, total frames.
    std::uint64_t last_epoch = 0;
    std::uint64_t last_changes = 0;
    std::uint64_t last_total_frames = 0;
    std::int64_t next_input_frame = 0;
    TimeMap time_map;
    std::uint64_t channels = 1;        // voices, 1..11
    double input_latency = 0.0;        // s of source read ahead of the heard position
    double output_latency = 0.0;       // s; always 0, the output is not delayed
    std::uint64_t latency_frames = 0;  // input + output latency, in frames
    std::uint64_t history_frames = 0;  // source read in front of the heard position after a jump
    // s: the stretcher takes the hops of a change of speed or transposition up to this long before
    // they are heard (at speed 1 and above); a change pushed at least this far ahead of its clock
    // start lands on the map, one pushed later runs behind it by what it missed.
    double change_lead = 0.0;
    std::uint64_t seek_count = 0;
    // Restarts served by a stretcher prepared for them ahead (the others prime in their own block).
    std::uint64_t prepared_restarts = 0;
    // Changes of speed or transposition crossfaded into from a stretcher prepared for them.
    std::uint64_t crossfaded_changes = 0;
    // Preparations the render thread took back from the wrapper's thread to finish itself, the
    // thread being too late for them (a loaded machine).
    std::uint64_t preparations_taken_back = 0;
    std::uint32_t sample_rate = 48000;

    std::unique_ptr<StretchWrapperImpl> impl;  // the stretcher and the preallocated buffers
};

// Builds the wrapper for `channels` voices (clamped to 1..11) at `rate` Hz. Off the audio thread.
StretchWrapper new_stretch_wrapper(std::uint32_t rate, std::uint64_t channels);

// Where the stretcher's output really sits after its reported start delay, at one time ratio (in
// output frames), and which of the wrapper's stretchers takes that ratio.
struct StretchAlignmentPoint {
    double frames = 0.0;
    std::size_t stretcher = 0;
};
// The table at `rate` measured now (several seconds), and the one built in for it (empty for a rate
// without one). A wrapper takes the built-in table measured on the same windows as its own, at the
// nearest rate that has them.
std::vector<StretchAlignmentPoint> measure_stretch_alignment(std::uint32_t rate);
std::vector<StretchAlignmentPoint> precomputed_stretch_alignment(std::uint32_t rate);
// Whether the wrapper's start alignment is its rate's own: a built-in table for its windows, or one
// measured. At windows no table was built for, a wrapper starts from a stand-in derived from the
// nearest table while its own is measured on a thread of its own.
bool stretch_alignment_measured(const StretchWrapper& w);

void push_time_map_segment(StretchWrapper& wrapper, const TimeMapChange& change, double at);
double source_position_at(const StretchWrapper& wrapper, double clock);

// One row per voice, one coefficient per source channel.
using VoiceMatrix = std::vector<std::vector<float>>;

// Renders the 128-frame block that starts at engine clock `clock` into `out_block` (11 channels x
// 128 floats, channel c at [c x 128, (c + 1) x 128); voices past the wrapper's count are not
// written) and returns the time-map segment in force for the block.
TimeMapSegment render_stretched(StretchWrapper& wrapper, const SegmentTable& table, double clock,
                                const VoiceMatrix& voice_matrix, float* out_block);

// Resets the stretcher and the map to a fresh state.
void reset_time_map(StretchWrapper& wrapper);

// A coming restart is prepared on a thread of the wrapper's own. Whether that thread holds a
// preparation now: a benchmark, which renders faster than a device asks for blocks, paces its blocks
// as a device would while it does.
bool stretch_preparation_running(const StretchWrapper& wrapper);
// For tests only: each preparation handed to the thread is waited for in the render call, so that
// what a test renders does not depend on how the threads are scheduled.
void set_stretch_preparation_waits(bool wait);

}  // namespace velmo::native_audio
