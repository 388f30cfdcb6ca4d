// Speed of the signal path's own code beside the baseline it wraps, measured in the same run:
//   resample_channels against raw soxr on the same buffers (goal: at most 1.1 x the raw time),
//   the stretch wrapper against Rubber Band driven directly, as CPU seconds per second of audio
//   (goal: at most 0.10), and the analysis against a memcpy of the same samples (goal: at least 0.2 x).
// The machine is shared, so each figure is the fastest of several runs.
#include <benchmark/benchmark.h>
#include <rubberband/RubberBandStretcher.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "native_audio/analysis.hpp"
#include "native_audio/resample.hpp"
#include "native_audio/segments.hpp"
#include "native_audio/wrapper.hpp"

namespace na = velmo::native_audio;

namespace {

std::map<std::string, double> g_seconds;  // per iteration, by benchmark

double thread_cpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

na::ChannelBuffers noise(std::size_t channels, std::size_t frames) {
    na::ChannelBuffers v(channels, std::vector<float>(frames));
    std::uint32_t s = 12345;
    for (auto& ch : v)
        for (auto& x : ch) {
            s = s * 1664525u + 1013904223u;
            x = static_cast<float>(static_cast<std::int32_t>(s)) / 4294967296.0f;
        }
    return v;
}

const na::ChannelBuffers& minute_44k() {
    static const na::ChannelBuffers b = noise(2, 44100 * 60);
    return b;
}

// Raw soxr producing a fresh output buffer of the same length, as any caller that returns new
// buffers must (the output's first touch costs about a sixth of the conversion).
double raw_soxr_once(const na::ChannelBuffers& in) {
    const std::size_t n = in[0].size();
    const std::size_t out_n = static_cast<std::size_t>(std::llround(n * 48000.0 / 44100.0));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<float>> out(2, std::vector<float>(out_n));
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    q.passband_end = 0.95;
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    const void* ip[2] = {in[0].data(), in[1].data()};
    void* op[2] = {out[0].data(), out[1].data()};
    std::size_t odone = 0;
    soxr_oneshot(44100, 48000, 2, ip, n, nullptr, op, out_n, &odone, &io, &q, &rt);
    benchmark::DoNotOptimize(out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ours and raw soxr in alternation, so both see the same machine load; the fastest run of each counts.
void BM_resample_channels_vs_raw_soxr(benchmark::State& state) {
    const auto& in = minute_44k();
    double best_ours = 1e9, best_raw = 1e9;
    for (auto _ : state) {
        best_raw = std::min(best_raw, raw_soxr_once(in));
        na::ChannelBuffers copy = in;
        const auto t0 = std::chrono::steady_clock::now();
        auto out = na::resample_channels(std::move(copy), 44100, 48000);
        best_ours =
            std::min(best_ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(out);
    }
    g_seconds["resample"] = best_ours;
    g_seconds["raw_soxr"] = best_raw;
}

constexpr std::uint32_t kRate = 48000;
constexpr double kSpeed = 1.5, kSemitones = 3.0;
constexpr std::size_t kAudioSeconds = 20;

// A tone with a little noise, the same for the wrapper and for the stretcher driven directly.
na::ChannelBuffers stretch_source() {
    auto v = noise(2, kRate * 40);
    for (auto& ch : v)
        for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = 0.3f * std::sin(i * 0.0576f) + 0.05f * ch[i];
    return v;
}

// A streamed table of 0.75 s slots; playback at 1.5x and +3 st with what streaming and a user do to
// it: a slot installed and one evicted every 280 blocks, and a jump every 2 s of clock. Per-block
// cost is kept for its percentiles, per 4 blocks for the 512-frame device callback.
struct StretchRun {
    double cpu = 0;  // s per audio s
    std::vector<double> blocks, callbacks;  // s
};
std::optional<StretchRun> g_stretch;

void BM_stretch_wrapper(benchmark::State& state) {
    const auto src = stretch_source();
    const std::size_t slot = 36000;
    na::SegmentTable table;
    table.channels = 2;
    table.total_frames = src[0].size();
    table.segment_frames = slot;
    table.rate = kRate;
    table.epoch = 1;
    auto make_slot = [&](std::size_t i) {
        auto s = std::make_shared<na::Segment>();
        s->rate = kRate;
        const std::size_t from = i * slot, len = std::min(slot, src[0].size() - from);
        for (const auto& ch : src) s->channels.emplace_back(ch.begin() + from, ch.begin() + from + len);
        return std::shared_ptr<const na::Segment>(std::move(s));
    };
    std::vector<std::shared_ptr<const na::Segment>> all;
    for (std::size_t i = 0; i * slot < src[0].size(); ++i) all.push_back(make_slot(i));
    table.slots = all;
    const na::VoiceMatrix m{{1.0f, 0.0f}, {0.0f, 1.0f}};
    std::vector<float> block(11 * 128);
    for (auto _ : state) {
        state.PauseTiming();
        auto w = na::new_stretch_wrapper(kRate, 2);
        na::TimeMapSegment s;
        s.playing = true;
        s.rate = kSpeed;
        s.semitones = kSemitones;
        w.time_map.segments()[0] = s;
        StretchRun run;
        const std::size_t blocks = kAudioSeconds * kRate / 128;
        run.blocks.reserve(blocks);
        state.ResumeTiming();
        const double c0 = thread_cpu();
        double callback = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const double clock = static_cast<double>(b * 128) / kRate;
            if (b % 280 == 279) {
                const std::size_t here = static_cast<std::size_t>(na::source_position_at(w, clock) * kRate) / slot;
                if (here >= 2) table.slots[here - 2] = nullptr;
                if (here + 1 < all.size()) table.slots[here + 1] = all[here + 1];
                table.changes += 2;
            }
            if (b % 750 == 749) {
                // Every other jump is in the map 80 ms ahead, as the transport puts them, and so is
                // prepared on the spare stretcher over the blocks before it; the others come at once.
                na::TimeMapChange jump;
                jump.source_position = 1.0 + static_cast<double>(b % 7);
                if (b % 1500 == 749) jump.clock_start = clock + 0.08;
                na::push_time_map_segment(w, jump, clock);
                const std::size_t at = static_cast<std::size_t>((1.0 + b % 7) * kRate) / slot;
                for (std::size_t i = at; i < std::min(at + 3, all.size()); ++i) table.slots[i] = all[i];
            }
            const double t0 = thread_cpu();
            na::render_stretched(w, table, clock, m, block.data());
            const double dt = thread_cpu() - t0;
            run.blocks.push_back(dt);
            callback += dt;
            if (b % 4 == 3) {
                run.callbacks.push_back(callback);
                callback = 0;
            }
        }
        run.cpu = (thread_cpu() - c0) / kAudioSeconds;
        benchmark::DoNotOptimize(block);
        if (!g_stretch || run.cpu < g_stretch->cpu) g_stretch = std::move(run);
    }
    g_seconds["wrapper"] = g_stretch->cpu;
}

// Speed and loop changes as the transport makes them: each in force from its block, put in the map
// the wrapper's change lead ahead. Through 1.5x, 4x, 2x and 0.5x at +3 st, so every other change
// crosses into the window of the strongest compression and back; every other one also sets a loop
// that ends a tenth of a second past the position, before the input already read, and the next
// clears it. Each crossing and each such loop restarts the stretcher, prepared over the blocks
// before.
std::vector<double> g_change_blocks;

void BM_stretch_speed_changes(benchmark::State& state) {
    const auto src = stretch_source();
    na::SegmentTable table;
    table.channels = 2;
    table.total_frames = src[0].size();
    table.segment_frames = src[0].size();
    table.rate = kRate;
    table.epoch = 1;
    {
        auto s = std::make_shared<na::Segment>();
        s->rate = kRate;
        s->channels = src;
        table.slots.push_back(std::move(s));
    }
    const na::VoiceMatrix m{{1.0f, 0.0f}, {0.0f, 1.0f}};
    std::vector<float> block(11 * 128);
    const double speeds[] = {1.5, 4.0, 2.0, 0.5};
    const double period = 128.0 / kRate;
    for (auto _ : state) {
        state.PauseTiming();
        auto w = na::new_stretch_wrapper(kRate, 2);
        na::TimeMapSegment s;
        s.playing = true;
        s.rate = speeds[0];
        s.semitones = kSemitones;
        w.time_map.segments()[0] = s;
        std::vector<double> blocks;
        const std::size_t count = 10 * kRate / 128;
        blocks.reserve(count);
        state.ResumeTiming();
        for (std::size_t b = 0; b < count; ++b) {
            const double clock = static_cast<double>(b) * period;
            if (b % 150 == 149) {
                na::TimeMapChange change;
                change.rate = speeds[(b / 150 + 1) % 4];
                change.semitones = kSemitones;
                const double in_force = (std::floor((clock + w.change_lead) / period) + 1.0) * period;
                change.clock_start = in_force;
                change.at = in_force;
                if ((b / 150) % 2 == 0) {
                    const double x = na::source_position_at(w, in_force);
                    change.loop_start = std::max(0.0, x - 1.0);
                    change.loop_end = x + 0.1;
                }
                na::push_time_map_segment(w, change, clock);
            }
            const double t0 = thread_cpu();
            na::render_stretched(w, table, clock, m, block.data());
            blocks.push_back(thread_cpu() - t0);
        }
        benchmark::DoNotOptimize(block);
        if (g_change_blocks.empty() || *std::max_element(blocks.begin(), blocks.end()) <
                                           *std::max_element(g_change_blocks.begin(), g_change_blocks.end()))
            g_change_blocks = std::move(blocks);
    }
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_rubberband_direct(benchmark::State& state) {
    using RubberBand::RubberBandStretcher;
    const auto src = stretch_source();
    double cpu = 1e9;
    for (auto _ : state) {
        state.PauseTiming();
        RubberBandStretcher rb(
            kRate, 2,
            RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFaster |
                RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionTransientsSmooth |
                RubberBandStretcher::OptionChannelsTogether | RubberBandStretcher::OptionThreadingNever,
            1.0 / kSpeed, std::pow(2.0, kSemitones / 12.0));
        rb.setMaxProcessSize(4096);
        std::vector<float> o0(128), o1(128);
        float* out[2] = {o0.data(), o1.data()};
        state.ResumeTiming();
        const double c0 = thread_cpu();
        const std::size_t blocks = kAudioSeconds * kRate / 128;
        std::size_t pos = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t k = static_cast<std::size_t>(std::llround((b + 1) * 128 * kSpeed)) - pos;
            const float* in[2] = {src[0].data() + pos, src[1].data() + pos};
            rb.process(in, k, false);
            pos += k;
            if (rb.available() >= 128) rb.retrieve(out, 128);
        }
        cpu = std::min(cpu, thread_cpu() - c0);
        benchmark::DoNotOptimize(o0);
    }
    g_seconds["rubberband"] = cpu / kAudioSeconds;
}

// Where clicks come out against where the time map puts them, for each speed and transposition:
// 32-frame clicks every quarter second of source, each taken as the energy centre of the output
// around its place. Mean and largest error in ms.
struct ClickTiming {
    double speed, semitones, mean_ms, max_ms;
    std::size_t clicks;
};
std::vector<ClickTiming> g_clicks;

void BM_stretch_click_timing(benchmark::State& state) {
    const std::size_t every = kRate / 4, first = kRate / 10, frames = 8 * kRate;
    auto seg = std::make_shared<na::Segment>();
    seg->rate = kRate;
    seg->channels.assign(2, std::vector<float>(frames, 0.0f));
    for (std::size_t i = first; i < frames; ++i)
        if ((i - first) % every < 32) seg->channels[0][i] = seg->channels[1][i] = 0.9f;
    na::SegmentTable table;
    table.slots.push_back(seg);
    table.channels = 2;
    table.total_frames = frames;
    table.segment_frames = frames;
    table.epoch = 1;
    table.rate = kRate;
    const na::VoiceMatrix m{{1.0f, 0.0f}, {0.0f, 1.0f}};
    for (auto _ : state) {
        g_clicks.clear();
        for (double speed : {0.5, 1.0, 1.5, 4.0}) {
            for (double st : {0.0, 3.0, -7.0}) {
                auto w = na::new_stretch_wrapper(kRate, 2);
                na::TimeMapSegment s;
                s.playing = true;
                s.rate = speed;
                s.semitones = st;
                w.time_map.segments()[0] = s;
                const std::size_t blocks = static_cast<std::size_t>(std::min(7.9, 3.0 * speed) / speed * kRate / 128);
                std::vector<float> out, block(11 * 128);
                for (std::size_t b = 0; b < blocks; ++b) {
                    na::render_stretched(w, table, static_cast<double>(b * 128) / kRate, m, block.data());
                    out.insert(out.end(), block.begin(), block.begin() + 128);
                }
                const double half = std::min(0.45 * every / speed, 960.0);
                ClickTiming t{speed, st, 0, 0, 0};
                for (std::size_t k = 0;; ++k) {
                    const double want = (first + k * every + 15.5) / speed;
                    if (want + half >= out.size()) break;
                    double e = 0, c = 0;
                    for (auto j = static_cast<std::size_t>(std::max(0.0, want - half)); j < want + half; ++j) {
                        e += double(out[j]) * out[j];
                        c += double(out[j]) * out[j] * static_cast<double>(j);
                    }
                    const double err = (e > 0 ? c / e - want : half) * 1000.0 / kRate;
                    t.mean_ms += err;
                    t.max_ms = std::max(t.max_ms, std::fabs(err));
                    ++t.clicks;
                }
                if (t.clicks) t.mean_ms /= static_cast<double>(t.clicks);
                g_clicks.push_back(t);
            }
        }
    }
}

const na::ChannelBuffers& ten_minutes() {
    static const na::ChannelBuffers b = noise(2, kRate * 600);
    return b;
}

void BM_analysis(benchmark::State& state) {
    const auto& src = ten_minutes();
    double best = 1e9;
    for (auto _ : state) {
        state.PauseTiming();
        auto a = na::new_analysis(na::analysis_geometry(src[0].size(), 2, kRate), {});
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        na::absorb_whole_source(*a, src, kRate);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    g_seconds["analysis"] = best;
}

void BM_memcpy(benchmark::State& state) {
    const auto& src = ten_minutes();
    na::ChannelBuffers dst(2, std::vector<float>(src[0].size()));
    double best = 1e9;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t c = 0; c < 2; ++c)
            std::memcpy(dst[c].data(), src[c].data(), src[c].size() * sizeof(float));
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    g_seconds["memcpy"] = best;
}

}  // namespace

BENCHMARK(BM_resample_channels_vs_raw_soxr)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_rubberband_direct)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stretch_wrapper)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stretch_click_timing)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_stretch_speed_changes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_analysis)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto has = [](const char* k) { return g_seconds.count(k) > 0; };
    if (has("resample") && has("raw_soxr")) {
        std::printf(
            "resample_channels 60 s stereo 44.1k->48k: %.1f ms, raw soxr %.1f ms, ratio %.3f (goal <= 1.1)\n",
            g_seconds["resample"] * 1e3, g_seconds["raw_soxr"] * 1e3,
            g_seconds["resample"] / g_seconds["raw_soxr"]);
    }
    if (has("wrapper") && has("rubberband")) {
        std::printf(
            "stretch wrapper 128-frame stereo blocks, speed 1.5, +3 st, slot changes and jumps: %.4f CPU s per "
            "audio s (goal <= 0.10); Rubber Band directly %.4f; ratio %.3f (goal <= 1.1)\n",
            g_seconds["wrapper"], g_seconds["rubberband"], g_seconds["wrapper"] / g_seconds["rubberband"]);
    }
    if (g_stretch) {
        const auto& r = *g_stretch;
        std::printf(
            "stretch wrapper per 128-frame block (period 2.67 ms): p50 %.3f ms, p99 %.3f ms (goal <= 1.33), max "
            "%.3f ms (goal <= 2.67); per 512-frame callback (period 10.67 ms): p99 %.3f ms (goal <= 2.67), max "
            "%.3f ms\n",
            percentile(r.blocks, 0.5) * 1e3, percentile(r.blocks, 0.99) * 1e3, percentile(r.blocks, 1.0) * 1e3,
            percentile(r.callbacks, 0.99) * 1e3, percentile(r.callbacks, 1.0) * 1e3);
    }
    if (!g_change_blocks.empty()) {
        std::printf(
            "stretch wrapper speed changes 1.5x/4x/2x/0.5x at +3 st and loops, put in the map the change lead ahead: per "
            "128-frame block p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal <= 2.67)\n",
            percentile(g_change_blocks, 0.5) * 1e3, percentile(g_change_blocks, 0.99) * 1e3,
            percentile(g_change_blocks, 1.0) * 1e3);
    }
    for (const auto& c : g_clicks) {
        std::printf("stretch wrapper clicks at speed %.1f, %+.0f st: %zu clicks, mean error %+.3f ms, largest %.3f ms (goal <= 1)\n",
                    c.speed, c.semitones, c.clicks, c.mean_ms, c.max_ms);
    }
    if (has("analysis") && has("memcpy")) {
        std::printf(
            "analysis of 10 min 48k stereo float: %.1f ms, memcpy %.1f ms, throughput ratio %.3f (goal >= "
            "0.2)\n",
            g_seconds["analysis"] * 1e3, g_seconds["memcpy"] * 1e3,
            g_seconds["memcpy"] / g_seconds["analysis"]);
    }
    return 0;
}
