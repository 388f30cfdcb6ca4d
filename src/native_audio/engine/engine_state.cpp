// The engine state's own helpers: its construction (every list the real-time side fills is reserved
// here), the source's duration, the latency in force, the fixed-capacity event and retire lists and
// the clock instants of the current call.
#include <cmath>
#include <limits>

#include "native_audio/engine/render_parts.hpp"

namespace velmo::native_audio {

namespace {

std::int64_t sat_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace

double GainRamp::at(double x) const {
    if (x <= t0 || t0 >= t1) return g0;
    if (x >= t1) return g1;
    return g0 + (x - t0) * (g1 - g0) / (t1 - t0);
}

// The stretcher comes with the first stream (built off the engine's start path).
EngineState::EngineState() {
    transport.params.preserve_pitch = true;
    source.plan = std::make_unique<EngineChannelPlan>(default_channel_plan(2));
    voices.stretch_out.assign(kStretchMaxVoices * kBlockFrames, 0.0f);
    block.samples.assign(2 * kBlockFrames, 0.0f);
    pending_events.reserve(kPendingEventCapacity);
    retired.reserve(kRetiredCapacity);
    // Room for the widest source a load admits, so no commit ever has to resize it.
    voices.frame_scratch.assign(formats::kMaxSourceChannels, 0.0f);
    voices.volume_ramp = GainRamp::flat(1.0);
    voices.tail_ramp = GainRamp::flat(0.0);
}

double EngineState::duration() const {
    if (!source.table || source.table->rate == 0) return 0.0;
    return static_cast<double>(source.table->total_frames) / static_cast<double>(source.table->rate);
}

double EngineState::effective_latency() const {
    if (latency.reported && latency.measured)
        return latency.measured->latency_s > latency.reported->latency_s ? latency.measured->latency_s
                                                                         : latency.reported->latency_s;
    if (latency.reported) return latency.reported->latency_s;
    if (latency.measured) return latency.measured->latency_s;
    return 0.0;
}

void EngineState::queue_event(EngineEvent e) {
    // The list never grows on the real-time thread; an event past its capacity is dropped.
    if (pending_events.size() < pending_events.capacity()) pending_events.push_back(std::move(e));
}

void EngineState::retire(Retired r) {
    if (retired.size() < retired.capacity()) {
        retired.push_back(std::move(r));
        return;
    }
    // Cannot happen with the sizes in use; released here rather than lost.
    r = Retired{};
}

void EngineState::retire_segment(SegmentRef seg) {
    if (seg) retire(Retired{std::move(seg), nullptr, nullptr});
}

std::uint64_t EngineState::mono_us_at(double t) const {
    double d = (t - static_cast<double>(clock.callback_start_frames) / device.rate) * 1'000'000.0;
    std::int64_t v = clock.callback_base_us;
    std::int64_t add = std::isnan(d) ? 0 : sat_i64(std::trunc(d));
    std::int64_t sum;
    if (__builtin_add_overflow(v, add, &sum)) sum = add > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    return sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
}

}  // namespace velmo::native_audio
