// Building the wrapper's insides off the audio thread: the stretchers for each window, the buffers,
// the look-ahead measured, and the start alignment tables (built in, or measured for other windows).
#include "native_audio/io/stretch_chain.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "util/console.hpp"
#include "util/thread.hpp"

namespace velmo::native_audio {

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
        // Past sixteen-fold compression a block's input is more than one piece holds.
        for (std::size_t left = std::min(pos(b + 1) - pos(b), total - cursor); left > 0;) {
            const std::size_t k = std::min(left, kStretchMaxInputFrames);
            for (std::size_t v = 0; v < s.voices; ++v)
                std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(cursor), k,
                            s.input_block.begin() + static_cast<std::ptrdiff_t>(v * kStretchMaxInputFrames));
            cursor += k;
            left -= k;
            s.queue(s.input_block.data(), kStretchMaxInputFrames, 0, k);
        }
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

WindowLayout window_layout(std::uint32_t rate) {
    // Where the window changes: bisect the ratio between the ends of the range the wrapper can ask
    // for (pitch / speed within 1/64..64), watching the start pad, which is half the window.
    // Below the highest change the stretcher's window grows, up to four times its shortest at the
    // strongest compression, and with it the hop: at about 670 input frames a transient lands up to
    // 1.5 ms from its time at 4x a fifth down. Those ratios go to one stretcher built for half the
    // rate instead: its window and hop in frames are half what they would be (no larger than the
    // full-rate window at about 3x), at the price of frequency bands it places an octave higher
    // than it thinks. It also leaves one window change fewer to restart the stretcher at.
    const std::uint32_t half_rate = rate / 2;
    const auto probe_at = [](std::uint32_t r) {
        return std::make_unique<RubberBandStretcher>(r, 1, std::make_shared<QuietLog>(), kStretchOptions, 1.0,
                                                     1.0);
    };
    const auto full_probe = probe_at(rate);
    std::unique_ptr<RubberBandStretcher> half_probe;
    const auto pad_at = [](RubberBandStretcher& probe, double r) {
        probe.setTimeRatio(r);
        return probe.getPreferredStartPad();
    };
    const auto changes = [&](RubberBandStretcher& probe, double lo, double top) {
        std::vector<double> found;
        std::size_t pad_lo = pad_at(probe, lo);
        // Step up in sixteenths of an octave; every change found is narrowed down to the last bit.
        for (double r = lo * std::exp2(1.0 / 16.0); lo < top; r *= std::exp2(1.0 / 16.0)) {
            const double at = std::min(r, top);
            const std::size_t pad_r = pad_at(probe, at);
            if (pad_r != pad_lo) {
                double a = lo, b = at;
                for (int i = 0; i < 64 && b - a > 0; ++i) {
                    const double m = a + (b - a) / 2;
                    if (m <= a || m >= b) break;
                    (pad_at(probe, m) == pad_lo ? a : b) = m;
                }
                found.push_back(b);
            }
            lo = at;
            pad_lo = pad_r;
        }
        return found;
    };
    const std::vector<double> full = changes(*full_probe, 1.0 / 64.0, 64.0);
    std::vector<double> half;
    if (!full.empty()) {
        half_probe = probe_at(half_rate);
        half = changes(*half_probe, 1.0 / 64.0, std::nextafter(full.back(), 0.0));
    }
    WindowLayout l;
    l.bounds.push_back(0.0);
    l.bounds.insert(l.bounds.end(), half.begin(), half.end());
    if (!full.empty()) l.bounds.push_back(full.back());
    const std::size_t halved = full.empty() ? 0 : half.size() + 1;
    for (std::size_t k = 0; k < l.bounds.size(); ++k) {
        l.rates.push_back(k < halved ? half_rate : rate);
        l.pads.push_back(pad_at(k < halved ? *half_probe : *full_probe, l.anchor(k)));
    }
    return l;
}

std::unique_ptr<StretchWrapperImpl> build_impl(std::uint32_t rate, std::size_t voices, bool spares) {
    auto impl = std::make_unique<StretchWrapperImpl>();
    impl->voices = voices;
    impl->layout = window_layout(rate);
    const WindowLayout& layout = impl->layout;
    for (std::size_t k = 0; k < layout.bounds.size(); ++k) {
        const double at = layout.anchor(k);
        const auto make = [&] {
            auto st = std::make_unique<RubberBandStretcher>(
                layout.rates[k], voices, std::make_shared<QuietLog>(), kStretchOptions, at, 1.0);
            st->setMaxProcessSize(kStretchMaxInputFrames);
            // Its output buffer grows with the ratio: size it for the top of its range now.
            st->setTimeRatio(k + 1 < layout.bounds.size() ? std::nextafter(layout.bounds[k + 1], 0.0) : 64.0);
            st->setTimeRatio(at);
            return st;
        };
        impl->stretchers.push_back(make());
        if (spares) impl->spares.push_back(make());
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
    impl->restart_history = impl->widest_pad * (1 + 2 * kPrimeWindows);
    impl->history =
        std::max(impl->restart_history,
                 static_cast<std::size_t>(
                     std::ceil(kPrepareSettlePads * static_cast<double>(impl->widest_pad) / kMinTimeRatio)));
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
    impl->fade_out.assign(voices * kCrossfadeFrames, 0.0f);
    impl->prepare_buffer.assign(voices * (impl->history + impl->prepare_ahead), 0.0f);
    impl->pending_frames = impl->lookahead + 4 * kStretchMaxInputFrames;
    impl->pending.assign(voices * impl->pending_frames, 0.0f);
    return impl;
}

namespace {

// The alignment is a property of the stretcher at one sample rate: measured on an instance of its
// own, so every wrapper starts from the same state.
AlignTable measure_alignment_table(std::uint32_t rate) {
    auto probe = build_impl(rate, 1, false);
    AlignTable t{};
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = measure_alignment(*probe, std::exp2((static_cast<double>(i) - kAlignBelow) / kAlignSteps),
                                 kAlignClicks, kAlignApart);
    return t;
}

struct PrecomputedAlignment {
    std::uint32_t rate = 0;  // 0 ends the list
    AlignTable points{};
};

// The tables of the usual device rates and of one rate in each band of windows between 8 and
// 384 kHz, measured ahead by velmo_stretch_alignment against the stretch library's version the
// build accepts (see cmake/Velmo.cmake).
#include "native_audio/io/stretch_alignment.inc"

}  // namespace

namespace {

struct AlignmentSources {
    std::mutex mutex;
    std::map<std::uint32_t, AlignmentSource> by_rate;        // of the wrappers, by device rate
    std::map<std::uint32_t, WindowLayout> built_in_layouts;  // by the rate a built-in table was measured at
};

// Never destroyed: a stream owner still opening at process exit may ask for a table after static
// destructors have run, and a measuring thread may still be running.
AlignmentSources& alignment_sources() {
    static auto& s = *new AlignmentSources;
    return s;
}

// For windows no table was measured on: the nearest table's points, each given to the stretcher that
// takes its ratio here and scaled by that stretcher's window against the one it was measured on (the
// alignment grows with the window, about in proportion).
AlignTable stand_in_table(const AlignTable& from, const WindowLayout& from_layout,
                          const WindowLayout& layout) {
    AlignTable t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double ratio = std::exp2((static_cast<double>(i) - kAlignBelow) / kAlignSteps);
        const std::size_t k = layout.stretcher_for(ratio);
        const std::size_t was = std::min(from[i].stretcher, from_layout.pads.size() - 1);
        t[i] = {
            from[i].frames * static_cast<double>(layout.pads[k]) / static_cast<double>(from_layout.pads[was]),
            k};
    }
    return t;
}

}  // namespace

const AlignmentSource& alignment_source(std::uint32_t rate, const WindowLayout& layout) {
    auto& all = alignment_sources();
    std::unique_lock lock(all.mutex);
    if (auto it = all.by_rate.find(rate); it != all.by_rate.end()) return it->second;
    AlignmentSource& source = all.by_rate[rate];
    // The built-in tables at the nearest rates first: within the same windows the alignment in
    // frames differs between rates by about what one rate's measurement does from one ratio to the
    // next.
    std::vector<const PrecomputedAlignment*> nearest;
    for (const auto& p : kPrecomputedAlignment)
        if (p.rate != 0) nearest.push_back(&p);
    const auto distance = [&](const PrecomputedAlignment* p) {
        return std::fabs(std::log(static_cast<double>(p->rate) / static_cast<double>(rate)));
    };
    std::stable_sort(nearest.begin(), nearest.end(),
                     [&](const auto* a, const auto* b) { return distance(a) < distance(b); });
    for (const auto* p : nearest) {
        bool same = p->rate == rate;
        if (!same) {
            auto it = all.built_in_layouts.find(p->rate);
            if (it == all.built_in_layouts.end())
                it = all.built_in_layouts.emplace(p->rate, window_layout(p->rate)).first;
            same = it->second.same_windows(layout);
        }
        if (same) {
            source.table.store(&p->points, std::memory_order_release);
            return source;
        }
    }
    // Windows no table was built for (a rate far off the usual ones, or at the very edge of a band):
    // the stand-in now, and the rate's own table measured on a thread of its own (several seconds).
    source.measured.store(false, std::memory_order_release);
    source.stand_in = std::make_unique<AlignTable>(
        stand_in_table(nearest.front()->points, all.built_in_layouts[nearest.front()->rate], layout));
    source.table.store(source.stand_in.get(), std::memory_order_release);
    lock.unlock();
    const auto measure = [&source, rate] {
        try {
            source.own = std::make_unique<AlignTable>(measure_alignment_table(rate));
            source.table.store(source.own.get(), std::memory_order_release);
            source.measured.store(true, std::memory_order_release);
        } catch (const std::exception& e) {
            util::console_line("[native-audio] start alignment at " + std::to_string(rate) +
                               " Hz not measured (" + e.what() + "); the stand-in stays");
        }
    };
    auto t = util::spawn_thread("native-audio-align", measure);
    if (t.ok())
        t.value().detach();
    else
        measure();
    return source;
}

std::vector<StretchAlignmentPoint> measure_stretch_alignment(std::uint32_t rate) {
    const auto t = measure_alignment_table(rate == 0 ? 48000 : rate);
    return {t.begin(), t.end()};
}

bool stretch_alignment_measured(const StretchWrapper& w) {
    return w.impl && w.impl->align && w.impl->align->measured.load(std::memory_order_acquire);
}

std::vector<StretchAlignmentPoint> precomputed_stretch_alignment(std::uint32_t rate) {
    for (const auto& p : kPrecomputedAlignment)
        if (p.rate == rate) return {p.points.begin(), p.points.end()};
    return {};
}

}  // namespace velmo::native_audio
