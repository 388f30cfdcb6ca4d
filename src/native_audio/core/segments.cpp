/*
 * Does the rate arithmetic for cutting a source into segments, and builds or empties the tables
 * that hold them. stream_geometry fixes lengths, totals and count once; the two length functions
 * then only slice those totals by index, so they need a geometry it returned without error. The
 * table functions do no rate conversion and take plain frame counts or a finished buffer. Nothing
 * here keeps state between calls.
 */
#include "native_audio/core/segments.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace velmo::native_audio {
namespace {

constexpr double kSegmentSeconds = 0.75;
constexpr double kPadContextFrames = 128.0;
constexpr double kPadExtraFrames = 256.0;

std::uint64_t saturate_u64(double v) {
    if (!(v > 0.0)) return 0;  // NaN and negatives
    // The bound is 2^64 itself, because the largest 64-bit integer has no exact double, and
    // converting a double at or above 2^64 is undefined.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint64_t round_up_to(std::uint64_t v, std::uint64_t step) {
    if (step <= 1 || v % step == 0) return v;
    const std::uint64_t up = v + (step - v % step);
    return up < v ? v - v % step : up;  // saturates at the last multiple that fits
}

}  // namespace

Result<StreamGeometry> stream_geometry(std::uint32_t source_rate, std::uint32_t device_rate,
                                       std::uint64_t total_frames) {
    if (source_rate == 0 || device_rate == 0)
        return err(fmt::format("invalid rates ({} -> {} Hz)", source_rate, device_rate));
    if (total_frames == 0) return err("zero-length source");

    const std::uint64_t g = std::gcd(source_rate, device_rate);
    const std::uint64_t p = source_rate / g;
    const std::uint64_t q = device_rate / g;

    StreamGeometry geo;
    geo.source_rate = source_rate;
    geo.device_rate = device_rate;
    geo.total_source_frames = total_frames;
    // 44100 to 48000 Hz gives g = 300, p = 147, q = 160: 33075 source frames are 225 steps of 147,
    // and 225 steps of 160 make 36000 output frames, so no boundary needs rounding.
    geo.segment_source_frames = round_up_to(saturate_u64(std::ceil(kSegmentSeconds * source_rate)), p);
    geo.segment_output_frames = (geo.segment_source_frames / p) * q;

    const double out = std::round(static_cast<double>(total_frames) * device_rate / source_rate);
    // A single frame from 96000 to 44100 Hz rounds to 0 output frames and is raised to 1.
    geo.total_output_frames = std::max<std::uint64_t>(saturate_u64(out), 1);

    // From 96000 to 44100 Hz a segment is 72000 source and 33075 output frames. A source of 72001
    // frames counts as 2 segments, but its output rounds to 33075, which would leave the second
    // one empty.
    std::uint64_t n =
        total_frames / geo.segment_source_frames + (total_frames % geo.segment_source_frames != 0 ? 1 : 0);
    // The last segment goes when the whole output already fits in the segments before it.
    if (n > 1 && geo.total_output_frames <= (n - 1) * geo.segment_output_frames) n -= 1;
    geo.segment_count = n;

    const double ctx = std::max(kPadContextFrames * source_rate / device_rate, kPadContextFrames);
    // 44100 to 48000 Hz keeps ctx at 128, so 2 x 128 + 256 = 512 rounds up to 588, four steps of
    // 147.
    geo.pad_frames = round_up_to(saturate_u64(std::ceil(2.0 * ctx) + kPadExtraFrames), p);
    return geo;
}

std::uint64_t segment_output_len(const StreamGeometry& g, std::uint64_t index) {
    if (index >= g.segment_count) return 0;
    if (index + 1 == g.segment_count) return g.total_output_frames - index * g.segment_output_frames;
    return g.segment_output_frames;
}

std::uint64_t segment_source_span(const StreamGeometry& g, std::uint64_t index) {
    if (index >= g.segment_count) return 0;
    const std::uint64_t first = index * g.segment_source_frames;
    // The last segment can exceed the normal length after a drop in stream_geometry: 72001 frames
    // instead of 72000 in the example there.
    if (index + 1 == g.segment_count)
        return first < g.total_source_frames ? g.total_source_frames - first : 0;
    return g.segment_source_frames;
}

SegmentTable segment_table(std::uint64_t channels, std::uint64_t total_frames, std::uint64_t segment_frames,
                           std::uint64_t epoch, std::uint32_t rate) {
    SegmentTable t;
    if (segment_frames > 0) {
        // Dividing first and testing the remainder cannot overflow, unlike adding segment_frames -
        // 1 to the total.
        const std::uint64_t n = total_frames / segment_frames + (total_frames % segment_frames != 0 ? 1 : 0);
        t.slots.resize(n);
    }
    t.channels = std::max<std::uint64_t>(channels, 1);
    t.total_frames = total_frames;
    t.segment_frames = std::max<std::uint64_t>(segment_frames, 1);
    t.epoch = epoch;
    t.changes = 0;
    t.rate = rate;
    return t;
}

SegmentTable single_segment_table(SegmentRef buffer, std::uint64_t epoch) {
    SegmentTable t;
    const std::uint64_t frames = buffer ? buffer->frames() : 0;
    t.channels = std::max<std::uint64_t>(buffer ? buffer->channels.size() : 0, 1);
    t.rate = buffer ? buffer->rate : 0;
    t.epoch = epoch;
    t.changes = 0;
    if (frames > 0) {
        t.total_frames = frames;
        t.segment_frames = frames;
        t.slots.reserve(1);
        t.slots.push_back(std::move(buffer));
    } else {
        t.total_frames = 0;
        t.segment_frames = 1;
    }
    return t;
}

void drain_resident_segments(SegmentTable& table, std::vector<SegmentRef>& out) {
    for (auto& slot : table.slots) {
        if (!slot) continue;
        out.push_back(std::move(slot));
        slot.reset();
        ++table.changes;
    }
}

}  // namespace velmo::native_audio
