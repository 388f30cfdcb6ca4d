// The render callback: the output layer's real-time thread enters it for every buffer. It try-locks
// the engine state, applies the messages waiting for it, renders whole blocks and hands the events and
// retired buffers it produced to the lock-free queues of the events and dispose threads.
//
// On the real-time thread nothing allocates, blocks or frees: events and retired buffers go to
// fixed-capacity lists that are handed over at the end of each call.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "native_audio/engine/render_parts.hpp"

namespace velmo::native_audio {

namespace {

void atomic_max_f32(std::atomic<std::uint32_t>& a, float v) {
    if (!(v > 0.0f)) return;
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    std::uint32_t cur = a.load(std::memory_order_relaxed);
    while (bits > cur && !a.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
}

void atomic_max_u64(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

}  // namespace

void render_into(EngineState& s, RenderShared& shared, std::span<float> out, std::optional<double> latency,
                 std::chrono::steady_clock::time_point entry, std::uint32_t sample_rate) {
    (void)sample_rate;
    const std::size_t dev = s.device.channels;
    const std::size_t frames = out.size() / std::max<std::size_t>(dev, 1);
    // Messages first, at most 64 per call; a busy receiver leaves them for the next call.
    if (shared.rx->lock.try_lock()) {
        EngineMsg m;
        for (std::size_t n = 0; n < kMaxMessagesPerCall; ++n) {
            if (!shared.rx->queue.try_dequeue(m)) break;
            apply_message(s, m);
        }
        shared.rx->lock.unlock();
    }
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(entry - shared.clock_origin).count();
    s.clock.callback_base_us = since;
    // The frame this call's buffer starts with: what is left of the block rendered last time comes
    // first, so it is not the next frame to render.
    s.clock.callback_start_frames = s.clock.frames_rendered - (s.block.len - s.block.used);
    s.block.peak = 0.0f;
    if (latency && std::isfinite(*latency) && *latency >= 0.0) {
        s.latency.measured = LatencyEvidence{*latency, s.latency.epoch,
                                             static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0))};
        note_latency_change(s, s.now());
    }
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frames * dev), 0.0f);
    std::size_t written = 0;
    while (written < frames) {
        if (s.block.used == s.block.len) {
            render_block(s);
            s.block.len = kBlockFrames;
            s.block.used = 0;
        }
        std::size_t n = std::min(s.block.len - s.block.used, frames - written);
        std::memcpy(out.data() + written * dev, s.block.samples.data() + s.block.used * dev,
                    n * dev * sizeof(float));
        s.block.used += n;
        written += n;
    }
    ++s.trace.callbacks;
    publish_telemetry(s);
}

namespace {

class EngineRender final : public platform::audio::RenderCallback {
  public:
    EngineRender(const RenderShared& shared, std::shared_ptr<std::atomic<bool>> started,
                 std::uint64_t channels, std::uint32_t rate, std::uint64_t stream_gen)
        : shared_(shared),
          started_(std::move(started)),
          channels_(channels),
          rate_(rate),
          stream_gen_(stream_gen),
          event_token_(*shared.events),
          dispose_token_(*shared.dispose) {}

    void render(std::span<float> out, std::optional<double> latency) noexcept override {
        const auto entry = std::chrono::steady_clock::now();
        started_->store(true, std::memory_order_release);
        const std::uint64_t frames = out.size() / std::max<std::uint64_t>(channels_, 1);
        auto& counters = *shared_.counters;
        auto& core = *shared_.core;
        if (!core.lock.try_lock()) {
            std::fill(out.begin(), out.end(), 0.0f);
            counters.frames.fetch_add(frames, std::memory_order_relaxed);
            counters.callbacks.fetch_add(1, std::memory_order_relaxed);
            counters.contended.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        EngineState& s = core.state;
        if (s.device.stream_gen != stream_gen_) {
            // A stream the engine no longer renders for (its close failed): it gets silence, and
            // neither the state nor its clock moves for it.
            core.lock.unlock();
            std::fill(out.begin(), out.end(), 0.0f);
            counters.frames.fetch_add(frames, std::memory_order_relaxed);
            counters.callbacks.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        render_into(s, shared_, out, latency, entry, rate_);
        shared_.callback_playing->store(s.transport.playing, std::memory_order_relaxed);
        shared_.delivery_phase->store(!s.transport.playing ? 0 : (s.transport.holding ? 2 : 1),
                                      std::memory_order_relaxed);
        for (auto& e : s.pending_events)
            if (!shared_.events->try_enqueue(event_token_, std::move(e))) {
                // The queue is full or gone: the event is dropped.
            }
        s.pending_events.clear();
        float peak = 0.0f;
        for (float v : out) {
            float a = std::fabs(v);
            if (a > peak) peak = a;
        }
        counters.frames.fetch_add(frames, std::memory_order_relaxed);
        counters.callbacks.fetch_add(1, std::memory_order_relaxed);
        if (s.transport.playing) counters.playing_frames.fetch_add(frames, std::memory_order_relaxed);
        atomic_max_f32(counters.output_peak, peak);
        atomic_max_f32(counters.content_peak, std::max(s.block.peak, 0.0f));
        counters.volume.store(std::bit_cast<std::uint32_t>(static_cast<float>(s.transport.params.volume)),
                              std::memory_order_relaxed);
        counters.gen.store(s.source.gen, std::memory_order_relaxed);
        counters.epoch.store(s.source.table ? s.source.table->epoch : 0, std::memory_order_relaxed);
        while (!s.retired.empty()) {
            if (!shared_.dispose->try_enqueue(dispose_token_, std::move(s.retired.back()))) {
                // Full: keep it for the next call rather than free it here.
                break;
            }
            s.retired.pop_back();
        }
        auto spent =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - entry)
                .count();
        std::uint64_t budget = frames * 1'000'000ull / std::max<std::uint32_t>(rate_, 1);
        if (spent > 0 && static_cast<std::uint64_t>(spent) > budget) {
            counters.overruns.fetch_add(1, std::memory_order_relaxed);
            atomic_max_u64(counters.overrun_worst_us, static_cast<std::uint64_t>(spent) - budget);
        }
        core.lock.unlock();
    }

  private:
    RenderShared shared_;
    std::shared_ptr<std::atomic<bool>> started_;
    std::uint64_t channels_;
    std::uint32_t rate_;
    std::uint64_t stream_gen_;
    moodycamel::ProducerToken event_token_;
    moodycamel::ProducerToken dispose_token_;
};

}  // namespace

platform::audio::RenderCallbackPtr new_render_callback(const RenderShared& shared,
                                                       std::shared_ptr<std::atomic<bool>> stream_started,
                                                       std::uint64_t channels, std::uint32_t sample_rate,
                                                       std::uint64_t stream_gen) {
    return std::make_unique<EngineRender>(shared, std::move(stream_started), channels, sample_rate,
                                          stream_gen);
}

EngineRx::EngineRx() : queue(1024), producer(queue) {}

bool send_engine_msg(EngineRx& rx, EngineMsg msg) {
    if (rx.closed.load()) return false;
    std::lock_guard<std::mutex> g(rx.send_lock);
    return rx.queue.enqueue(rx.producer, std::move(msg));
}

}  // namespace velmo::native_audio
