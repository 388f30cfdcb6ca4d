// Engine events and their wire form; the channel plans of a source.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "native_audio/engine/engine.hpp"
#include "util/console.hpp"
#include "util/thread.hpp"

namespace velmo::native_audio {

const char* engine_event_kind_name(EngineEventKind k) {
    switch (k) {
        case EngineEventKind::Anchor:
            return "anchor";
        case EngineEventKind::PlayState:
            return "play_state";
        case EngineEventKind::Fault:
            return "fault";
        case EngineEventKind::Stall:
            return "stall";
        case EngineEventKind::Delivery:
            return "delivery";
        case EngineEventKind::TableRefused:
            return "table_refused";
        case EngineEventKind::EngineUnresponsive:
            return "engine_unresponsive";
        case EngineEventKind::StopTrace:
            return "stop_trace";
    }
    return "anchor";
}

std::string serialize_engine_event(const EngineEvent& e) {
    nlohmann::ordered_json j;
    auto num = [](double v) {
        return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
    };
    j["kind"] = engine_event_kind_name(e.kind);
    switch (e.kind) {
        case EngineEventKind::Anchor:
            j["gen"] = e.gen;
            j["seq"] = e.seq;
            j["pos_s"] = num(e.pos_s);
            j["mono_us"] = e.mono_us;
            j["rate"] = num(e.rate);
            j["latency_s"] = num(e.latency_s);
            j["latency_evidence"] = e.latency_evidence;
            j["reason"] = e.reason;
            break;
        case EngineEventKind::PlayState:
            j["gen"] = e.gen;
            j["seq"] = e.seq;
            j["playing"] = e.flag;
            j["pos_s"] = num(e.pos_s);
            j["mono_us"] = e.mono_us;
            j["latency_s"] = num(e.latency_s);
            j["finish"] = e.finish;
            j["reason"] = e.reason;
            break;
        case EngineEventKind::Fault:
            j["gen"] = e.gen;
            j["code"] = e.reason;
            j["detail"] = e.text;
            break;
        case EngineEventKind::Stall:
            j["gen"] = e.gen;
            j["stalled"] = e.flag;
            j["elapsed_ms"] = e.elapsed_ms;
            j["streak"] = e.streak;
            j["error"] = e.text;
            break;
        case EngineEventKind::Delivery:
            j["divergence"] = e.reason;
            j["diverged"] = e.flag;
            j["device_gen"] = e.device_gen;
            j["source_gen"] = e.source_gen;
            j["elapsed_ms"] = e.elapsed_ms;
            break;
        case EngineEventKind::TableRefused:
            j["refused"] = e.flag;
            j["gen"] = e.gen;
            j["epoch"] = e.epoch;
            j["reason"] = e.reason;
            break;
        case EngineEventKind::EngineUnresponsive:
            j["unresponsive"] = e.flag;
            j["call"] = e.call;
            j["stage"] = e.reason;
            j["elapsed_ms"] = e.elapsed_ms;
            break;
        case EngineEventKind::StopTrace:
            j["gen"] = e.gen;
            j["seq"] = e.seq;
            break;
    }
    return j.dump();
}

namespace {

VoiceMatrix rows_of(const MixMatrix& m) {
    VoiceMatrix v(m.rows);
    for (std::size_t r = 0; r < m.rows; ++r) v[r].assign(m.row(r).begin(), m.row(r).end());
    return v;
}

EngineChannelPlan assemble(const MixMatrix& direct, const ChannelPlan& cp, std::size_t source_channels) {
    EngineChannelPlan p;
    p.direct = direct;
    p.stretch_in = rows_of(cp.voice);
    p.stretch_out = cp.route;
    p.audible_mask.assign(source_channels, 0);
    for (std::size_t r = 0; r < direct.rows; ++r)
        for (std::size_t c = 0; c < direct.cols && c < source_channels; ++c)
            if (!(direct.at(r, c) == 0.0f)) p.audible_mask[c] = 1;
    return p;
}

}  // namespace

EngineChannelPlan build_channel_plan(const VoicePlan& plan, const DeviceLayout& device,
                                     std::size_t device_channels, const formats::SourceLayout& layout,
                                     std::size_t source_channels) {
    std::size_t src = std::max<std::size_t>(source_channels, 1);
    MixMatrix direct = mix_matrix(layout, src, device, device_channels, plan);
    ChannelPlan cp = resolve_channel_plan(layout, src, device, device_channels, plan);
    return assemble(direct, cp, src);
}

EngineChannelPlan default_channel_plan(std::size_t channels) {
    VoicePlan vp = output_voice_plan(std::nullopt, false, StereoPair{0, 1}, 2);
    return build_channel_plan(vp, std::nullopt, 2, formats::SourceLayout::absent(), channels);
}

// ---- Stretch wrappers built ahead ---------------------------------------------------------------------

namespace {

// Building a wrapper costs tens of milliseconds, and the first one at a rate also measures the
// stretcher's alignment there. The engine never waits for one: a stream opens with the wrapper
// prepared for it when there is one, and otherwise gets its own built in the background. Wrappers are built
// one at a time in the process (`build`), so the stretcher's own first-use set-up never runs on two threads
// at once; taking a ready one only needs `pool`.
struct PreparedWrappers {
    std::mutex build;
    std::mutex pool;
    std::vector<StretchWrapper> ready;

    std::optional<StretchWrapper> take(std::uint32_t rate, std::uint64_t voices) {
        std::lock_guard<std::mutex> g(pool);
        auto it = std::find_if(ready.begin(), ready.end(), [&](const StretchWrapper& w) {
            return w.sample_rate == rate && w.channels == voices;
        });
        if (it == ready.end()) return std::nullopt;
        StretchWrapper w = std::move(*it);
        ready.erase(it);
        return w;
    }
    // A wrapper built for a stream that was replaced before it arrived, kept for the next one.
    void give_back(StretchWrapper w) {
        if (!w.impl) return;
        std::lock_guard<std::mutex> g(pool);
        if (ready.size() < 4) ready.push_back(std::move(w));
    }
};
PreparedWrappers& prepared() {
    // Never destroyed: the preparing thread may still run at process exit.
    static auto& p = *new PreparedWrappers;
    return p;
}

}  // namespace

void prepare_engine_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto t = util::spawn_thread("native-audio-prepare", [] {
            auto& p = prepared();
            std::unique_lock<std::mutex> b(p.build);
            StretchWrapper w = new_stretch_wrapper(48000, 2);
            b.unlock();
            std::lock_guard<std::mutex> g(p.pool);
            p.ready.push_back(std::move(w));
        });
        // Without the thread, the engine builds everything when it starts, as it would anyway.
        if (t.ok()) t.value().detach();
    });
}

StretchWrapper take_stretch_wrapper(std::uint32_t rate, std::uint64_t voices) {
    const std::uint32_t r = rate == 0 ? 48000 : rate;
    const std::uint64_t v = std::clamp<std::uint64_t>(voices, 1, kStretchMaxVoices);
    auto& p = prepared();
    if (auto w = p.take(r, v)) return std::move(*w);
    std::lock_guard<std::mutex> b(p.build);
    // One may have been finished while this waited.
    if (auto w = p.take(r, v)) return std::move(*w);
    return new_stretch_wrapper(rate, voices);
}

std::optional<StretchWrapper> try_take_stretch_wrapper(std::uint32_t rate, std::uint64_t voices) {
    const std::uint32_t r = rate == 0 ? 48000 : rate;
    return prepared().take(r, std::clamp<std::uint64_t>(voices, 1, kStretchMaxVoices));
}

void build_stretch_wrapper_async(std::uint32_t rate, std::uint64_t voices,
                                 std::function<bool(StretchWrapper&)> install) {
    auto job = [rate, voices, install] {
        StretchWrapper w = take_stretch_wrapper(rate, voices);
        if (!install(w)) prepared().give_back(std::move(w));
    };
    auto t = util::spawn_thread("native-audio-stretch", job);
    if (t.ok()) {
        t.value().detach();
        return;
    }
    util::console_line("[native-audio] stretcher build thread failed to start (" + t.error() +
                       "); building it here");
    job();
}

}  // namespace velmo::native_audio
