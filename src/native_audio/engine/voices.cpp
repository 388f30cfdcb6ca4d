// The voices: the direct voice mixed through the channel plan, the old voice fading out under a new
// one, the stretch voice, and the block that puts them together.
//
// Everything here runs with the engine lock held, on the real-time thread; nothing allocates.
#include <algorithm>
#include <cmath>
#include <limits>

#include "native_audio/engine/render_parts.hpp"

namespace velmo::native_audio {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Mixes source frame `pos` through the plan's direct rows into frame `i` of the block at `gain`.
// A frame outside the source or not resident adds nothing.
void mix_source_frame(EngineState& s, double pos, std::size_t i, double gain) {
    // The table and the plan must both be set. render_direct and render_old test this once before
    // their loops, so it is not tested per frame.
    const auto& tab = *s.source.table;
    // Written as a negated range test so that NaN is refused too, and done before the cast, which
    // is undefined for a negative double.
    if (!(pos >= 0.0 && pos < static_cast<double>(tab.total_frames))) return;
    const std::uint64_t f = static_cast<std::uint64_t>(pos);
    const std::uint64_t slot = f / tab.segment_frames;
    const Segment* seg = slot < tab.slots.size() ? tab.slots[slot].get() : nullptr;
    if (!seg) return;
    const auto& rows = s.source.plan->direct;
    const auto& audible = s.source.plan->audible_mask;
    const std::size_t dev = s.device.channels;
    const std::size_t src = std::min<std::size_t>(tab.channels, s.voices.frame_scratch.size());
    const std::size_t nrows = std::min(rows.rows, dev);
    const std::size_t ncols = std::min(rows.cols, src);
    const std::uint64_t off = f % tab.segment_frames;
    float* sc = s.voices.frame_scratch.data();
    for (std::size_t k = 0; k < src; ++k) {
        float x = 0.0f;
        if (k < seg->channels.size() && off < seg->channels[k].size()) x = seg->channels[k][off];
        sc[k] = x;
        // The peak is taken from the raw sample, before any gain, so fades and volume do not move
        // it. Channels past the end of the mask count as audible.
        if (k >= audible.size() || audible[k]) s.block.peak = std::max(s.block.peak, std::fabs(x));
    }
    const float g = static_cast<float>(gain);
    float* out = s.block.samples.data() + i * dev;
    for (std::size_t d = 0; d < nrows; ++d) {
        const float* row = rows.coeffs.data() + d * rows.cols;
        float acc = 0.0f;
        for (std::size_t k = 0; k < ncols; ++k)
            if (row[k] != 0.0f) acc += row[k] * sc[k];
        // Adds rather than assigns, because several voices can share the block; render_block
        // clears it beforehand.
        out[d] += g * acc;
    }
}

// Plays one source frame per output frame and leaves direct_pos where the next block must
// continue. With crossfade_out it also fades away under the stretch voice.
void render_direct(EngineState& s, double t, bool crossfade_out) {
    if (!s.source.table || !s.source.plan) return;
    const auto& p = s.transport.params;
    double end, length;
    // A valid region takes precedence: with loop_region off nothing wraps, even if loop_file is
    // set. A length of 0 switches the wrap off.
    if (p.region_valid && p.loop_region) {
        end = p.region_end_s * s.device.rate;
        length = (p.region_end_s - p.region_start_s) * s.device.rate;
    } else if (!p.region_valid && p.loop_file) {
        end = s.duration() * s.device.rate;
        length = end;
    } else {
        end = std::numeric_limits<double>::infinity();
        length = 0.0;
    }
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device.rate;
        double gain = s.voices.declick_ramp.at(ti) * s.voices.fade_ramp.at(ti) * s.voices.volume_ramp.at(ti);
        // Pairs with the sine in render_stretch_voice: halfway through kFade both are about 0.707,
        // so the squared gains still add up to 1. Before crossfade_at the clamp holds this factor
        // at 1.
        if (crossfade_out)
            gain *= std::cos(std::min(1.0, std::max(0.0, (ti - s.voices.crossfade_at) / kFade)) * kPi / 2.0);
        const double pos = s.voices.direct_pos;
        mix_source_frame(s, pos, i, gain);
        double next = pos + 1.0;
        // Subtracting the length keeps the fraction across the seam: with end 100 and length 40,
        // position 99.5 goes to 60.5, not to 60.
        if (length > 0.0 && end <= pos + 1.0) next = pos + 1.0 - length;
        s.voices.direct_pos = next;
    }
}

// The old voice runs straight on without looping and ignores fade_ramp; tail_ramp shapes it until
// tail_end, which may fall inside the block.
void render_old(EngineState& s, double t) {
    if (!s.source.table || !s.source.plan) return;
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device.rate;
        if (ti >= s.voices.tail_end) break;
        mix_source_frame(s, s.voices.old_pos, i, s.voices.tail_ramp.at(ti) * s.voices.volume_ramp.at(ti));
        s.voices.old_pos += 1.0;
    }
}

void render_stretch_voice(EngineState& s, double t) {
    if (!s.source.table || !s.source.plan) return;
    // Renders the block in one call, channel after channel, so sample i of channel c is read below
    // at c * kBlockFrames + i.
    render_stretched(s.voices.stretch, *s.source.table, t, s.source.plan->stretch_in,
                     s.voices.stretch_out.data());
    const auto& rows = s.source.plan->stretch_out;
    const std::size_t dev = s.device.channels;
    const std::size_t voices = std::min<std::size_t>(s.voices.stretch.channels, rows.cols);
    const std::size_t nrows = std::min(rows.rows, dev);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device.rate;
        double gain = s.voices.fade_ramp.at(ti) * s.voices.volume_ramp.at(ti);
        if (s.voices.crossfade_active) {
            // Silent until the crossfade starts, while the direct voice still has its full
            // crossfade gain.
            if (ti < s.voices.crossfade_at)
                gain = 0.0;
            else
                gain *= std::sin(std::min(1.0, (ti - s.voices.crossfade_at) / kFade) * kPi / 2.0);
        }
        for (std::size_t c = 0; c < s.voices.stretch.channels; ++c)
            s.block.peak = std::max(s.block.peak, std::fabs(s.voices.stretch_out[c * kBlockFrames + i]));
        float g = static_cast<float>(gain);
        float* out = s.block.samples.data() + i * dev;
        for (std::size_t d = 0; d < nrows; ++d) {
            const float* row = rows.coeffs.data() + d * rows.cols;
            float acc = 0.0f;
            for (std::size_t c = 0; c < voices; ++c)
                if (row[c] != 0.0f) acc += row[c] * s.voices.stretch_out[c * kBlockFrames + i];
            out[d] += g * acc;
        }
    }
}

}  // namespace

void render_block(EngineState& s) {
    std::fill(s.block.samples.begin(), s.block.samples.end(), 0.0f);
    const double t = s.now();
    if (s.transport.playing && s.source.table) residency_step(s, t);
    // Without playback just a tail may sound: the stretch voice here if stretch_tail is set,
    // otherwise the old voice further down.
    if (s.transport.holding || !s.transport.playing) {
        if (t < s.voices.tail_end) {
            if (s.voices.stretch_tail) render_stretch_voice(s, t);
        } else {
            s.voices.stretch_tail = false;
        }
    } else {
        if (!s.transport.pending_stop) end_schedule(s, t);
        if (s.voices.stretch_mode) {
            render_stretch_voice(s, t);
            if (s.voices.crossfade_active) {
                // Decided by the block's start time, so the last direct block may run past the
                // fade, where the clamped cosine is practically zero.
                if (t < s.voices.crossfade_at + kFade)
                    render_direct(s, t, true);
                else
                    s.voices.crossfade_active = false;
            }
        } else {
            render_direct(s, t, false);
        }
    }
    if (t < s.voices.tail_end && !s.voices.stretch_tail) render_old(s, t);
    s.clock.frames_rendered += kBlockFrames;
    // Taken after frames_rendered has moved, so stops and drift are judged at the end of this
    // block, not at its start.
    const double te = s.now();
    complete_stop(s, te);
    drift_anchor(s, te);
}

}  // namespace velmo::native_audio
