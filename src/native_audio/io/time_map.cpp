// The time map and the engine clock arithmetic the transport and the render share (see wrapper.hpp).
#include "native_audio/io/wrapper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmo::native_audio {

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

}  // namespace velmo::native_audio
