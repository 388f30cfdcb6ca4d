#include "native_audio/wrapper.hpp"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "native_audio/segments.hpp"

namespace velmo::native_audio {

// ---------------------------------------------------------------------------------------------
// Time map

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
        if (segs_[i].clock_start <= x) {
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
    prune_before(x);
}

void TimeMap::prune_before(double t) {
    std::size_t drop = 0;
    while (drop + 1 < segs_.size() && segs_[drop + 1].clock_start <= t) ++drop;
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

// The finer engine holds pitch exactly; its short window and channels processed together keep the
// render cost near a tenth of a core for stereo at 48 kHz. Formants move with the pitch (no formant
// correction), as a plain transposition does.
constexpr int kStretchOptions =
    RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
    RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionChannelsTogether |
    RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionFormantShifted;

// Output waiting between the stretcher and the blocks (its bursts at slow speeds).
constexpr std::size_t kFifoFrames = 1u << 14;
// The look-ahead is sized at construction for the fastest audition speed (4x) at both ends of the
// transposition range; faster speeds may find the stretcher short of input right after a seek.
constexpr double kLookaheadSpeed = 4.0;
constexpr double kLookaheadMargin = 512.0;
constexpr double kMinStretchRate = 1.0 / 16.0;
constexpr double kMaxStretchRate = 16.0;

std::int64_t to_frame(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::int64_t sub_frames(std::int64_t f, std::size_t n) {
    const __int128 v = static_cast<__int128>(f) - static_cast<__int128>(n);
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

double pitch_scale_for(double semitones) {
    if (!std::isfinite(semitones)) semitones = 0.0;
    semitones = std::clamp(semitones, -48.0, 48.0);
    return std::pow(2.0, semitones / 12.0);
}

double time_ratio_for(double rate) {
    if (!std::isfinite(rate) || rate <= 0.0) rate = 1.0;
    return 1.0 / std::clamp(rate, kMinStretchRate, kMaxStretchRate);
}

}  // namespace

struct StretchWrapperImpl {
    std::unique_ptr<RubberBandStretcher> stretch;
    std::size_t voices = 1;
    std::size_t lookahead = 0;        // input frames fed ahead of the output position
    std::size_t pad_room = 0;         // frames of history kept in front of the look-ahead
    std::vector<float> seek_buffer;   // voices x latency frames
    std::vector<float> input_block;   // voices x 2050
    std::vector<float> output_block;  // voices x 128
    std::vector<float> fifo;          // voices x kFifoFrames, a ring
    std::size_t fifo_read = 0;
    std::size_t fifo_fill = 0;
    // Input decided by the time map but not yet handed to the stretcher: it gets it only as its output
    // is needed, so each stretch of input is processed at the speed in force when it is heard.
    std::vector<float> pending;  // voices x pending_frames, a ring
    std::size_t pending_frames = 0;
    std::size_t pending_read = 0;
    std::size_t pending_fill = 0;
    std::size_t drop_pending = 0;  // output frames still to discard after a seek
    double applied_ratio = 1.0;
    double applied_pitch = 1.0;
    std::array<const float*, kStretchMaxVoices> in_ptrs{};
    std::array<float*, kStretchMaxVoices> out_ptrs{};

    void apply(double ratio, double pitch) {
        if (ratio != applied_ratio) {
            stretch->setTimeRatio(ratio);
            applied_ratio = ratio;
        }
        if (pitch != applied_pitch) {
            stretch->setPitchScale(pitch);
            applied_pitch = pitch;
        }
    }

    void reset() {
        stretch->reset();
        fifo_read = 0;
        fifo_fill = 0;
        pending_read = 0;
        pending_fill = 0;
        drop_pending = 0;
    }

    // Moves what the stretcher has ready into the ring, discarding the start delay first.
    void pull() {
        for (;;) {
            int avail = stretch->available();
            if (avail <= 0) return;
            std::size_t n = static_cast<std::size_t>(avail);
            if (drop_pending > 0) {
                std::size_t d = std::min({n, drop_pending, static_cast<std::size_t>(kStretchBlockFrames)});
                for (std::size_t v = 0; v < voices; ++v)
                    out_ptrs[v] = output_block.data() + v * kStretchBlockFrames;
                stretch->retrieve(out_ptrs.data(), d);
                drop_pending -= d;
                continue;
            }
            const std::size_t space = kFifoFrames - fifo_fill;
            if (space == 0) return;
            const std::size_t write = (fifo_read + fifo_fill) % kFifoFrames;
            const std::size_t contiguous = std::min({n, space, kFifoFrames - write});
            for (std::size_t v = 0; v < voices; ++v) out_ptrs[v] = fifo.data() + v * kFifoFrames + write;
            std::size_t got = stretch->retrieve(out_ptrs.data(), contiguous);
            fifo_fill += got;
            if (got == 0) return;
        }
    }

    // Feeds `frames` frames of voices laid out with `stride` from `base` + `offset`, in pieces the
    // stretcher was sized for, draining its output between pieces.
    void feed(const float* base, std::size_t stride, std::size_t offset, std::size_t frames) {
        while (frames > 0) {
            const std::size_t n = std::min<std::size_t>(frames, kStretchMaxInputFrames);
            for (std::size_t v = 0; v < voices; ++v) in_ptrs[v] = base + v * stride + offset;
            stretch->process(in_ptrs.data(), n, false);
            pull();
            offset += n;
            frames -= n;
        }
    }

    // Hands the oldest `frames` pending frames to the stretcher.
    void feed_pending(std::size_t frames) {
        while (frames > 0) {
            const std::size_t n = std::min({frames, pending_frames - pending_read, kStretchMaxInputFrames});
            for (std::size_t v = 0; v < voices; ++v)
                in_ptrs[v] = pending.data() + v * pending_frames + pending_read;
            stretch->process(in_ptrs.data(), n, false);
            pull();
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

    // Feeds queued input in small pieces until a block's worth of output is ready (or nothing is left).
    void fill_block(double rate) {
        const double r = std::isfinite(rate) ? std::clamp(rate, kMinStretchRate, kMaxStretchRate) : 1.0;
        const std::size_t piece = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::ceil(kStretchBlockFrames * r)), 64, kStretchMaxInputFrames);
        pull();
        while (fifo_fill < kStretchBlockFrames && pending_fill > 0)
            feed_pending(std::min(piece, pending_fill));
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
    }
};

StretchWrapper::StretchWrapper() = default;
StretchWrapper::~StretchWrapper() = default;
StretchWrapper::StretchWrapper(StretchWrapper&&) noexcept = default;
StretchWrapper& StretchWrapper::operator=(StretchWrapper&&) noexcept = default;

namespace {

// Frames of input the stretcher needs beyond its start pad before 128 frames are ready, measured for
// one setting. Also runs every path the render thread will take, so their first-use allocations
// happen here.
std::size_t measure_lookahead(StretchWrapperImpl& s, double speed, double semitones) {
    s.reset();
    s.applied_ratio = -1.0;
    s.applied_pitch = -1.0;
    s.apply(time_ratio_for(speed), pitch_scale_for(semitones));
    const std::size_t pad = s.stretch->getPreferredStartPad();
    const std::size_t delay = s.stretch->getStartDelay();
    std::fill(s.input_block.begin(), s.input_block.end(), 0.0f);
    std::size_t left = pad;
    while (left > 0) {
        const std::size_t n = std::min<std::size_t>(left, kStretchMaxInputFrames);
        for (std::size_t v = 0; v < s.voices; ++v)
            s.in_ptrs[v] = s.input_block.data() + v * kStretchMaxInputFrames;
        s.stretch->process(s.in_ptrs.data(), n, false);
        left -= n;
    }
    const std::size_t step = static_cast<std::size_t>(std::ceil(kStretchBlockFrames * speed));
    std::size_t fed = 0;
    while (fed < 65536) {
        for (std::size_t v = 0; v < s.voices; ++v)
            s.in_ptrs[v] = s.input_block.data() + v * kStretchMaxInputFrames;
        s.stretch->process(s.in_ptrs.data(), step, false);
        fed += step;
        const int avail = s.stretch->available();
        if (avail > 0 && static_cast<std::size_t>(avail) >= delay + kStretchBlockFrames) break;
    }
    // Exercise retrieval too.
    s.drop_pending = delay;
    s.pull();
    float* scratch = s.output_block.data();
    s.emit(scratch);
    return fed;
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

}  // namespace

StretchWrapper new_stretch_wrapper(std::uint32_t rate, std::uint64_t channels) {
    StretchWrapper w;
    const std::uint32_t r = rate == 0 ? 48000 : rate;
    w.channels = std::clamp<std::uint64_t>(channels, 1, kStretchMaxVoices);
    w.sample_rate = r;
    auto impl = std::make_unique<StretchWrapperImpl>();
    impl->voices = static_cast<std::size_t>(w.channels);
    impl->stretch = std::make_unique<RubberBandStretcher>(r, impl->voices, kStretchOptions, 1.0, 1.0);
    impl->stretch->setMaxProcessSize(kStretchMaxInputFrames);
    impl->input_block.assign(impl->voices * kStretchMaxInputFrames, 0.0f);
    impl->output_block.assign(impl->voices * kStretchBlockFrames, 0.0f);
    impl->fifo.assign(impl->voices * kFifoFrames, 0.0f);

    // Size the look-ahead for the transpositions at both ends at the sized-for speed, and warm up the
    // ratio changes the render thread will make.
    std::size_t lookahead = 0;
    for (double st : {-12.0, 0.0, 12.0, 3.0, -3.0}) {
        lookahead = std::max(lookahead, measure_lookahead(*impl, kLookaheadSpeed, st));
    }
    for (double sp : {0.25, 0.5, 1.0, 1.5, 4.0}) measure_lookahead(*impl, sp, 0.0);
    lookahead += static_cast<std::size_t>(kLookaheadMargin);

    impl->reset();
    impl->applied_ratio = -1.0;
    impl->applied_pitch = -1.0;
    impl->apply(1.0, 1.0);
    impl->pad_room = std::max(impl->stretch->getPreferredStartPad(), impl->stretch->getStartDelay());
    impl->lookahead = lookahead;

    w.input_latency = static_cast<double>(lookahead) / r;
    w.output_latency = static_cast<double>(impl->pad_room) / r;
    w.latency_frames = lookahead + impl->pad_room;
    impl->seek_buffer.assign(impl->voices * w.latency_frames, 0.0f);
    impl->pending_frames = static_cast<std::size_t>(w.latency_frames) + 4 * kStretchMaxInputFrames;
    impl->pending.assign(impl->voices * impl->pending_frames, 0.0f);
    w.impl = std::move(impl);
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
    // A fresh stretcher would carry the seed; this one has no random state to re-seed.
    wrapper.impl->reset();
    wrapper.time_map.reset();
    wrapper.primed = false;
}

TimeMapSegment render_stretched(StretchWrapper& w, const SegmentTable& table, double clock,
                                const VoiceMatrix& voice_matrix, float* out_block) {
    StretchWrapperImpl& s = *w.impl;
    const double rate = static_cast<double>(w.sample_rate);
    const double t = clock + w.output_latency;
    w.time_map.prune_before(t);
    TimeMapSegment& seg = w.time_map.segments().front();

    s.apply(time_ratio_for(seg.rate), pitch_scale_for(seg.semitones));

    if (!seg.playing) {
        for (std::size_t v = 0; v < s.voices; ++v) {
            std::fill_n(out_block + v * kStretchBlockFrames, kStretchBlockFrames, 0.0f);
        }
        w.primed = false;
        return seg;
    }

    double p = seg.source_position + (t - seg.clock_start) * seg.rate;
    if (seg.loop_active() && p >= seg.loop_end) {
        const double len = seg.loop_end - seg.loop_start;
        seg.source_position -= len;
        p -= len;
    }
    const std::int64_t f = to_frame(std::floor((p + w.input_latency) * rate + 0.5));

    const bool moved = table.epoch != w.last_epoch || table.changes != w.last_changes ||
                       table.total_frames != w.last_total_frames;
    if (!w.primed || moved || f != w.next_input_frame) {
        const std::size_t lat = static_cast<std::size_t>(w.latency_frames);
        read_voices(table, voice_matrix, s.voices, sub_frames(f, lat), lat, s.seek_buffer.data(), lat);
        s.reset();
        s.applied_ratio = -1.0;
        s.applied_pitch = -1.0;
        s.apply(time_ratio_for(seg.rate), pitch_scale_for(seg.semitones));
        const std::size_t pad = std::min(s.stretch->getPreferredStartPad(), s.pad_room);
        s.drop_pending = s.stretch->getStartDelay();
        // History as the start pad; the look-ahead up to f waits in the queue.
        s.feed(s.seek_buffer.data(), lat, lat - s.lookahead - pad, pad);
        s.queue(s.seek_buffer.data(), lat, lat - s.lookahead, s.lookahead);
        ++w.seek_count;
    }

    const double t2 = clock + static_cast<double>(kStretchBlockFrames) / rate + w.output_latency;
    const TimeMapSegment& seg2 = w.time_map.segments()[w.time_map.in_force(t2)];
    const double q = segment_position(seg2, t2);
    const std::int64_t o = to_frame(std::floor((q + w.input_latency) * rate + 0.5));
    std::int64_t k = 0;
    if (o > f) {
        const auto diff = static_cast<std::uint64_t>(o) - static_cast<std::uint64_t>(f);
        k = static_cast<std::int64_t>(std::min<std::uint64_t>(diff, kStretchMaxInputFrames));
    }

    read_voices(table, voice_matrix, s.voices, f, static_cast<std::size_t>(k), s.input_block.data(),
                kStretchMaxInputFrames);
    s.queue(s.input_block.data(), kStretchMaxInputFrames, 0, static_cast<std::size_t>(k));
    s.fill_block(seg.rate);

    w.primed = true;
    w.last_epoch = table.epoch;
    w.last_changes = table.changes;
    w.last_total_frames = table.total_frames;
    w.next_input_frame = f + k;

    s.emit(out_block);
    return w.time_map.segments().front();
}

}  // namespace velmo::native_audio
