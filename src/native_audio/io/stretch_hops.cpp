// The hop model: which window a ratio needs, the ratio each hop takes so its output lands where the
// time map puts it, and the stretcher's own count of its hops replayed.
#include "native_audio/io/stretch_chain.hpp"

namespace velmo::native_audio {

// When the stretcher changes, applied_ratio is read back from the new one: set_ratio skips the
// call when the ratio matches applied_ratio, and comparing with the old stretcher's value could
// leave the new one unset.
void StretchWrapperImpl::select(double ratio) {
    const std::size_t k = stretcher_for(ratio);
    if (k != current) {
        current = k;
        stretch = stretchers[k].get();
        switched = true;
        applied_ratio = stretch->getTimeRatio();
    }
}

// Keeps the ratio inside the current stretcher's band, lower bound included and upper bound
// excluded; the last band has no upper limit. The value may therefore differ from the argument, so
// callers read applied_ratio afterwards.
void StretchWrapperImpl::set_ratio(double ratio) {
    const double lo = layout.bounds[current];
    if (ratio < lo) ratio = lo;
    if (current + 1 < layout.bounds.size() && ratio >= layout.bounds[current + 1])
        ratio = std::nextafter(layout.bounds[current + 1], 0.0);
    if (ratio != applied_ratio) {
        stretch->setTimeRatio(ratio);
        applied_ratio = ratio;
    }
}

// The order matters: select comes first because set_ratio clamps to the bounds of whichever
// stretcher is current. Clearing switch_count makes ratio_at and map_frames answer with base_ratio
// alone.
void StretchWrapperImpl::apply(double ratio, double pitch) {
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

double StretchWrapperImpl::offset(double ratio) const {
    return alignment(ratio) - 0.5 * static_cast<double>(start_pad()) * (ratio - 1.0);
}

// Needs the switches in ascending order of position. A switch exactly at source_frame already
// counts, and before the first one base_ratio holds.
double StretchWrapperImpl::ratio_at(double source_frame) const {
    double r = base_ratio;
    for (std::size_t i = 0; i < switch_count && switches[i].at <= source_frame; ++i) r = switches[i].ratio;
    return r;
}

// Sums ratio times length over each stretch between switches. With base 1.0 and a switch to 2.0 at
// 100, going from 50 to 150 gives 50 x 1 + 50 x 2 = 150. An empty or reversed range gives 0.
double StretchWrapperImpl::map_frames(double from, double to) const {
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

// Walks the ring from the newest hop back and stops at the first that ends by `from`, which relies
// on hops being stored in order. The difference between the map's frames now and those counted
// before goes into both due and the hop's record, so the two stay in step.
void StretchWrapperImpl::recount_hops(double from) {
    for (std::size_t i = 0; i < hop_count; ++i) {
        // Adding the ring's size first keeps the unsigned index from dropping below zero: with 8
        // slots and hop_next 0, the newest is slot 7.
        HopRecord& h = hops[(hop_next + hops.size() - 1 - i) % hops.size()];
        if (h.to <= from) break;
        const double start = std::max(h.from, from);
        const double change = map_frames(start, h.to) - h.counted_from(start);
        if (change == 0.0) continue;
        due += change;
        h.frames += change;
        h.split = start;  // from here on it is counted at the map's ratio now
        h.before = (h.frames - map_frames(start, h.to)) / std::max(start - h.from, 1e-9);
        // Read just short of the hop's end, so a switch exactly at h.to is left to the next hop.
        h.after = ratio_at(std::nextafter(h.to, start));
    }
}

// A positive gap means output is ahead of the aim, and the hop is shortened to recover. Small gaps
// recover a quarter per hop; larger ones are spread by time: a gap of 200 at rate 48000 with an
// increment of 480 recovers 200 / (2400 / 480) = 40 frames.
std::int64_t StretchWrapperImpl::hop_output(double r, std::int64_t inc, double out) const {
    const std::int64_t quarter = static_cast<std::int64_t>(start_pad()) / 2;
    const HopCount c = counted_at(r);
    const auto aim = static_cast<std::int64_t>(std::round(
        static_cast<double>(c.mark_out) + static_cast<double>(hop_start + quarter - c.mark_in) * r));
    const auto placed = static_cast<std::int64_t>(std::round(out + static_cast<double>(quarter)));
    const double gap = static_cast<double>(placed - aim);
    const double rate = static_cast<double>(layout.rates[current]);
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

// Works on a copy, so trial ratios leave count untouched. A changed ratio moves the marks to
// hop_start, with the output so far valued at the old ratio: from marks 0 and 0 at 1.5, hop_start
// 1000 gives mark_out 1500.
StretchWrapperImpl::HopCount StretchWrapperImpl::counted_at(double r) const {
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

void StretchWrapperImpl::set_hop_ratio() {
    const double quarter = 0.5 * static_cast<double>(start_pad());
    const double centre = static_cast<double>(stream_origin + hop_start) + 2.0 * quarter;
    const double want = ratio_at(centre);
    const double out = static_cast<double>(taken + std::max(0, stretch->available()));
    // Where the output of the hop after this one belongs: where this one's belongs, the map's
    // frames for this hop's input, less what the settling offset moves by.
    const double here = due;
    // Each trial really sets the stretcher's ratio, because the input increment is read back from
    // it, and uses applied_ratio since the clamp may have altered r. A positive result means too
    // much output.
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
    // The last ratio tried need not be the best one, so the best is set again.
    set_ratio(best);
}

std::size_t StretchWrapperImpl::primer() const {
    const std::size_t extra = current + 1 < stretchers.size() ? 2 * kPrimeWindows : 0;
    return std::min<std::size_t>(start_pad() * (1 + extra), restart_history);
}

// Input primed beyond the pad comes out as output too, at the ratio: pad 1000 and 3000 primed at
// 1.5 add 3000 frames to the start delay. The floor at zero keeps a negative alignment from
// wrapping the unsigned result. It reads stretch and current, which spare_drop swaps around its
// call.
std::size_t StretchWrapperImpl::start_drop(double ratio, std::size_t primed) const {
    const std::size_t pad = start_pad();
    const double delay = static_cast<double>(stretch->getStartDelay()) +
                         static_cast<double>(primed - std::min(primed, pad)) * ratio;
    return static_cast<std::size_t>(std::max(0.0, std::floor(delay + alignment(ratio) + 0.5)));
}

double StretchWrapperImpl::alignment(double ratio) const {
    const AlignTable* const table = align ? align->table.load(std::memory_order_acquire) : nullptr;
    if (!table) return 0.0;
    const AlignTable& a = *table;
    const double x = std::clamp(std::log2(ratio) * kAlignSteps + kAlignBelow, 0.0, double(kAlignPoints - 1));
    // Stopping at the last point but one keeps i + 1 inside the table; at the top end frac becomes
    // 1.
    const std::size_t i = std::min(static_cast<std::size_t>(x), kAlignPoints - 2);
    const double frac = x - static_cast<double>(i);
    double e = 0.0;
    // Points belonging to different stretchers are not blended: one that matches the current
    // stretcher is used alone, and if neither does the nearer one is taken.
    const bool lo_ok = a[i].stretcher == current, hi_ok = a[i + 1].stretcher == current;
    if (lo_ok && hi_ok) {
        e = a[i].frames + (a[i + 1].frames - a[i].frames) * frac;
    } else if (lo_ok) {
        e = a[i].frames;
    } else if (hi_ok) {
        e = a[i + 1].frames;
    } else {
        e = frac < 0.5 ? a[i].frames : a[i + 1].frames;
    }
    return e;
}

}  // namespace velmo::native_audio
