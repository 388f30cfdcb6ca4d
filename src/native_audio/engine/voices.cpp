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
    const auto& tab = *s.table;
    if (!(pos >= 0.0 && pos < static_cast<double>(tab.total_frames))) return;
    const std::uint64_t f = static_cast<std::uint64_t>(pos);
    const std::uint64_t slot = f / tab.segment_frames;
    const Segment* seg = slot < tab.slots.size() ? tab.slots[slot].get() : nullptr;
    if (!seg) return;
    const auto& rows = s.plan->direct;
    const auto& audible = s.plan->audible_mask;
    const std::size_t dev = s.device_channels;
    const std::size_t src = std::min<std::size_t>(tab.channels, s.frame_scratch.size());
    const std::size_t nrows = std::min(rows.rows, dev);
    const std::size_t ncols = std::min(rows.cols, src);
    const std::uint64_t off = f % tab.segment_frames;
    float* sc = s.frame_scratch.data();
    for (std::size_t k = 0; k < src; ++k) {
        float x = 0.0f;
        if (k < seg->channels.size() && off < seg->channels[k].size()) x = seg->channels[k][off];
        sc[k] = x;
        if (k >= audible.size() || audible[k]) s.block_peak = std::max(s.block_peak, std::fabs(x));
    }
    const float g = static_cast<float>(gain);
    float* out = s.block.data() + i * dev;
    for (std::size_t d = 0; d < nrows; ++d) {
        const float* row = rows.coeffs.data() + d * rows.cols;
        float acc = 0.0f;
        for (std::size_t k = 0; k < ncols; ++k)
            if (row[k] != 0.0f) acc += row[k] * sc[k];
        out[d] += g * acc;
    }
}

void render_direct(EngineState& s, double t, bool crossfade_out) {
    if (!s.table || !s.plan) return;
    const auto& p = s.params;
    double end, length;
    if (p.region_valid && p.loop_region) {
        end = p.region_end_s * s.device_rate;
        length = (p.region_end_s - p.region_start_s) * s.device_rate;
    } else if (!p.region_valid && p.loop_file) {
        end = s.duration() * s.device_rate;
        length = end;
    } else {
        end = std::numeric_limits<double>::infinity();
        length = 0.0;
    }
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device_rate;
        double gain = s.declick_ramp.at(ti) * s.fade_ramp.at(ti) * s.volume_ramp.at(ti);
        if (crossfade_out)
            gain *= std::cos(std::min(1.0, std::max(0.0, (ti - s.crossfade_at) / kFade)) * kPi / 2.0);
        const double pos = s.direct_pos;
        mix_source_frame(s, pos, i, gain);
        double next = pos + 1.0;
        if (length > 0.0 && end <= pos + 1.0) next = pos + 1.0 - length;
        s.direct_pos = next;
    }
}

void render_old(EngineState& s, double t) {
    if (!s.table || !s.plan) return;
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device_rate;
        if (ti >= s.tail_end) break;
        mix_source_frame(s, s.old_pos, i, s.tail_ramp.at(ti) * s.volume_ramp.at(ti));
        s.old_pos += 1.0;
    }
}

void render_stretch_voice(EngineState& s, double t) {
    if (!s.table || !s.plan) return;
    render_stretched(s.stretch, *s.table, t, s.plan->stretch_in, s.stretch_out.data());
    const auto& rows = s.plan->stretch_out;
    const std::size_t dev = s.device_channels;
    const std::size_t voices = std::min<std::size_t>(s.stretch.channels, rows.cols);
    const std::size_t nrows = std::min(rows.rows, dev);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
        double ti = t + static_cast<double>(i) / s.device_rate;
        double gain = s.fade_ramp.at(ti) * s.volume_ramp.at(ti);
        if (s.crossfade_active) {
            if (ti < s.crossfade_at)
                gain = 0.0;
            else
                gain *= std::sin(std::min(1.0, (ti - s.crossfade_at) / kFade) * kPi / 2.0);
        }
        for (std::size_t c = 0; c < s.stretch.channels; ++c)
            s.block_peak = std::max(s.block_peak, std::fabs(s.stretch_out[c * kBlockFrames + i]));
        float g = static_cast<float>(gain);
        float* out = s.block.data() + i * dev;
        for (std::size_t d = 0; d < nrows; ++d) {
            const float* row = rows.coeffs.data() + d * rows.cols;
            float acc = 0.0f;
            for (std::size_t c = 0; c < voices; ++c)
                if (row[c] != 0.0f) acc += row[c] * s.stretch_out[c * kBlockFrames + i];
            out[d] += g * acc;
        }
    }
}

}  // namespace

void render_block(EngineState& s) {
    std::fill(s.block.begin(), s.block.end(), 0.0f);
    const double t = s.now();
    if (s.playing && s.table) residency_step(s, t);
    if (s.holding || !s.playing) {
        if (t < s.tail_end) {
            if (s.stretch_tail) render_stretch_voice(s, t);
        } else {
            s.stretch_tail = false;
        }
    } else {
        if (!s.pending_stop) end_schedule(s, t);
        if (s.stretch_mode) {
            render_stretch_voice(s, t);
            if (s.crossfade_active) {
                if (t < s.crossfade_at + kFade)
                    render_direct(s, t, true);
                else
                    s.crossfade_active = false;
            }
        } else {
            render_direct(s, t, false);
        }
    }
    if (t < s.tail_end && !s.stretch_tail) render_old(s, t);
    s.frames_rendered += kBlockFrames;
    const double te = s.now();
    complete_stop(s, te);
    drift_anchor(s, te);
}

}  // namespace velmo::native_audio
