// Speed of the signal path's own code beside the baseline it wraps, measured in the same run:
//   resample_channels against raw soxr on the same buffers (goal: at most 1.1 x the raw time),
//   the stretch wrapper against Rubber Band driven directly, as CPU seconds per second of audio
//   (goal: at most 0.10), and the analysis against a memcpy of the same samples (goal: at least 0.2 x).
// The conversion and analysis figures are the fastest of several runs (a memory-bound ratio); the
// stretch figures are the worst over the runs: each run's worst block and the worst of them.
#include <benchmark/benchmark.h>
#include <rubberband/RubberBandStretcher.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native_audio/core/segments.hpp"
#include "native_audio/io/analysis.hpp"
#include "native_audio/io/resample.hpp"
#include "native_audio/io/wrapper.hpp"

namespace na = velmo::native_audio;

namespace {

std::map<std::string, double> g_seconds;  // per iteration, by benchmark

double thread_cpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double process_cpu() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// The benchmarks render faster than a device asks for blocks. While a coming restart's preparation
// is on the wrapper's own thread they render as a device would, a block a period after the last, so
// the thread has the time it has in use; otherwise at once.
struct DevicePace {
    double period_s;
    std::optional<std::chrono::steady_clock::time_point> next;
    void wait(const na::StretchWrapper& w) {
        if (!na::stretch_preparation_running(w)) {
            next.reset();
            return;
        }
        if (next)
            std::this_thread::sleep_until(*next);
        else
            next = std::chrono::steady_clock::now();
        *next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(period_s));
    }
};

DevicePace g_pace{128.0 / 48000.0, {}};

// `frames` of stereo silence at `rate` with one click of 32 frames at frame `at`.
na::SegmentTable one_click_table(std::uint32_t rate, std::size_t frames, long long at, std::uint64_t epoch) {
    auto seg = std::make_shared<na::Segment>();
    seg->rate = rate;
    seg->channels.assign(2, std::vector<float>(frames, 0.0f));
    for (auto i = static_cast<std::size_t>(at); i < static_cast<std::size_t>(at) + 32; ++i)
        seg->channels[0][i] = seg->channels[1][i] = 0.9f;
    return na::single_segment_table(std::move(seg), epoch);
}

// Playback from `position` put in the map at device frame `frame` as the transport starts it (80 ms
// ahead, on a block); returns the frame it starts at.
std::uint64_t push_start(na::StretchWrapper& w, std::uint64_t frame, double position, double speed,
                         double semitones, std::uint32_t rate) {
    na::TimeMapChange play;
    play.source_position = position;
    play.playing = true;
    play.rate = speed;
    play.semitones = semitones;
    const std::uint64_t start = na::start_block_after(frame, 0.08, rate);
    play.clock_start = na::clock_at_frame(start, rate);
    play.at = play.clock_start;
    na::push_time_map_segment(w, play, na::clock_at_frame(frame, rate));
    return start;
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
    double cpu = 0;                         // s per audio s
    double with_thread = 0;                 // the same with the preparation thread's
    std::vector<double> blocks, callbacks;  // s
};
std::vector<StretchRun> g_stretch;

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
        const double c0 = thread_cpu(), p0 = process_cpu();
        double callback = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const double clock = static_cast<double>(b * 128) / kRate;
            if (b % 280 == 279) {
                const std::size_t here =
                    static_cast<std::size_t>(na::source_position_at(w, clock) * kRate) / slot;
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
            g_pace.wait(w);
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
        run.with_thread = (process_cpu() - p0) / kAudioSeconds;
        benchmark::DoNotOptimize(block);
        g_stretch.push_back(std::move(run));
    }
    double worst = 0, worst_all = 0;
    for (const auto& r : g_stretch) {
        worst = std::max(worst, r.cpu);
        worst_all = std::max(worst_all, r.with_thread);
    }
    g_seconds["wrapper"] = worst;
    g_seconds["wrapper_all"] = worst_all;
}

// Speed and loop changes as the transport makes them: each in force from its block, put in the map
// the wrapper's change lead ahead by the engine's own rule (change_block_after), at block clocks made
// as the engine makes them. Through 1.5x, 4x, 2x and 0.5x at +3 st, so every other change
// crosses into the window of the strongest compression and back; every other one also sets a loop
// that ends a tenth of a second past the position, before the input already read, and the next
// clears it. Each crossing and each such loop restarts the stretcher, prepared over the blocks
// before.
std::vector<std::vector<double>> g_change_runs;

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
            const double clock = na::clock_at_frame(b * 128, kRate);
            if (b % 150 == 149) {
                na::TimeMapChange change;
                change.rate = speeds[(b / 150 + 1) % 4];
                change.semitones = kSemitones;
                const double in_force =
                    na::clock_at_frame(na::change_block_after(b * 128, w.change_lead, kRate), kRate);
                change.clock_start = in_force;
                change.at = in_force;
                if ((b / 150) % 2 == 0) {
                    const double x = na::source_position_at(w, in_force);
                    change.loop_start = std::max(0.0, x - 1.0);
                    change.loop_end = x + 0.1;
                }
                na::push_time_map_segment(w, change, clock);
            }
            g_pace.wait(w);
            const double t0 = thread_cpu();
            na::render_stretched(w, table, clock, m, block.data());
            blocks.push_back(thread_cpu() - t0);
        }
        benchmark::DoNotOptimize(block);
        g_change_runs.push_back(std::move(blocks));
    }
}

// Starts as the transport makes them (start_block_after, 80 ms ahead) at the edges of the page's
// range and between, each prepared on the spare stretcher: the cost of each start's worst block, of
// the worst block while it is prepared, and the blocks after it that come out silent though the
// source is not.
struct StartCost {
    double speed, semitones, worst_ms;
    std::size_t silent, prepared, starts;
    double prep_ms = 0;          // the worst block while the start is prepared, before it comes
    std::size_t taken_back = 0;  // preparations the render thread finished (the thread was late)
};
std::vector<StartCost> g_starts;

void BM_stretch_starts(benchmark::State& state) {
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
    auto w = na::new_stretch_wrapper(kRate, 2);
    for (auto _ : state) {
        g_starts.clear();
        for (const double speed : {0.1, 0.5, 1.5, 4.0, 8.0, 10.0})
            for (const double st : {-12.0, 0.0, 12.0}) {
                StartCost c{speed, st, 0, 0, 0, 0, 0};
                for (int n = 0; n < 6; ++n) {
                    na::reset_time_map(w);
                    const std::uint64_t before = w.prepared_restarts, back = w.preparations_taken_back;
                    std::uint64_t frame =
                        128 * static_cast<std::uint64_t>(7 * n);  // the clock goes on between starts
                    std::uint64_t start = 0;
                    for (int b = 0; b < 120; ++b, frame += 128) {
                        const double clock = na::clock_at_frame(frame, kRate);
                        if (b == 2) start = push_start(w, frame, 2.0 + 3.0 * n, speed, st, kRate);
                        g_pace.wait(w);
                        const double t0 = thread_cpu();
                        na::render_stretched(w, table, clock, m, block.data());
                        const double dt = thread_cpu() - t0;
                        if (b >= 2 && frame < start) c.prep_ms = std::max(c.prep_ms, dt * 1e3);
                        if (b < 2 || frame < start) continue;
                        c.worst_ms = std::max(c.worst_ms, dt * 1e3);
                        float peak = 0;
                        for (std::size_t i = 0; i < 128; ++i) peak = std::max(peak, std::fabs(block[i]));
                        if (peak < 0.02f) ++c.silent;
                    }
                    c.prepared += w.prepared_restarts - before;
                    c.taken_back += w.preparations_taken_back - back;
                    ++c.starts;
                }
                g_starts.push_back(c);
            }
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

// Where clicks come out against where the time map puts them, for each speed and transposition,
// playback started as the transport starts it: 32-frame clicks every quarter second of source from a
// tenth of a second on, each taken as the energy centre of the output
// around its place. Mean and largest error in ms, and how widely the stretcher spreads a click: the
// largest RMS width of a click's energy about its centre (a 32-frame click is 0.2 ms wide).
struct ClickTiming {
    double speed, semitones, mean_ms, max_ms, width_ms;
    std::size_t clicks;
};

// Energy centre of v over [want - half, want + half) and the RMS width about it, in frames.
std::pair<double, double> click_at(const std::vector<float>& v, double want, double half) {
    double e = 0, c = 0;
    const auto from = static_cast<std::size_t>(std::max(0.0, want - half));
    const auto to = std::min(v.size(), static_cast<std::size_t>(std::max(0.0, want + half)));
    for (std::size_t j = from; j < to; ++j) {
        e += double(v[j]) * v[j];
        c += double(v[j]) * v[j] * static_cast<double>(j);
    }
    if (e <= 0) return {want + half, half};
    const double centre = c / e;
    double spread = 0;
    for (std::size_t j = from; j < to; ++j) spread += double(v[j]) * v[j] * (j - centre) * (j - centre);
    return {centre, std::sqrt(spread / e)};
}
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
        for (double speed : {0.5, 1.0, 1.5, 4.0, 8.0, 10.0}) {
            for (double st : {0.0, 3.0, -7.0, -12.0}) {
                auto w = na::new_stretch_wrapper(kRate, 2);
                // Started as the transport starts playback: put in the map 80 ms ahead.
                const std::uint64_t start = na::start_block_after(0, 0.08, kRate);
                na::TimeMapChange play;
                play.playing = true;
                play.rate = speed;
                play.semitones = st;
                play.clock_start = na::clock_at_frame(start, kRate);
                play.at = play.clock_start;
                na::push_time_map_segment(w, play, 0.0);
                const std::size_t blocks =
                    static_cast<std::size_t>(std::min(7.9, 3.0 * std::min(speed, 2.6)) / speed * kRate / 128);
                std::vector<float> out, block(11 * 128);
                for (std::size_t b = 0; b < blocks + start / 128; ++b) {
                    g_pace.wait(w);
                    na::render_stretched(w, table, na::clock_at_frame(b * 128, kRate), m, block.data());
                    if (b * 128 >= start) out.insert(out.end(), block.begin(), block.begin() + 128);
                }
                const double half = std::min(0.45 * every / speed, 960.0);
                ClickTiming t{speed, st, 0, 0, 0, 0};
                for (std::size_t k = 0;; ++k) {
                    const double want = (first + k * every + 15.5) / speed;
                    if (want + half >= out.size()) break;
                    const auto [centre, width] = click_at(out, want, half);
                    const double err = (centre - want) * 1000.0 / kRate;
                    t.mean_ms += err;
                    t.max_ms = std::max(t.max_ms, std::fabs(err));
                    t.width_ms = std::max(t.width_ms, width * 1000.0 / kRate);
                    ++t.clicks;
                }
                if (t.clicks) t.mean_ms /= static_cast<double>(t.clicks);
                g_clicks.push_back(t);
            }
        }
    }
}

// Clicks heard d after a change of speed or transposition (and 10 ms before it), the change put in
// the map the change lead ahead by the engine's rule: where each comes out against the map, and its
// width, for d from 2.5 to 30 ms.
struct ChangeTiming {
    double speed0, st0, speed1, st1;
    std::vector<std::pair<double, std::pair<double, double>>> at;  // d (ms), error and width (ms)
};
std::vector<ChangeTiming> g_change_timing;
constexpr double kChangeAfterMs[] = {-10, 2.5, 5, 7.5, 10, 12.5, 15, 20, 30};

void BM_stretch_change_timing(benchmark::State& state) {
    const na::VoiceMatrix m{{1.0f, 0.0f}, {0.0f, 1.0f}};
    struct Case {
        double speed0, st0, speed1, st1;
    };
    const std::uint64_t change = kRate;  // the change comes in force at 1 s
    for (auto _ : state) {
        g_change_timing.clear();
        for (const Case c : {Case{1.5, 3, 1.5, -7}, Case{1, 0, 1, -12}, Case{1, 0, 1, 3},
                             Case{0.5, 0, 0.5, -7}, Case{1, 0, 2, 0}, Case{1, 0, 0.5, 0}, Case{4, 0, 4, -12},
                             Case{2, 0, 8, 0}, Case{1, 0, 10, 0}}) {
            ChangeTiming ct{c.speed0, c.st0, c.speed1, c.st1, {}};
            for (const double d_ms : kChangeAfterMs) {
                const double d = d_ms / 1000.0;
                const double src = d < 0 ? c.speed0 * (1.0 + d) : c.speed0 + d * c.speed1;
                const auto table = one_click_table(kRate, 12 * kRate, std::llround(src * kRate), 1);
                auto w = na::new_stretch_wrapper(kRate, 2);
                na::TimeMapSegment s;
                s.playing = true;
                s.rate = c.speed0;
                s.semitones = c.st0;
                w.time_map.segments()[0] = s;
                std::vector<float> out, block(11 * 128);
                for (std::uint64_t f = 0; f < change + kRate / 4; f += 128) {
                    if (na::change_block_after(f, w.change_lead, kRate) == change) {
                        na::TimeMapChange ch;
                        ch.rate = c.speed1;
                        ch.semitones = c.st1;
                        ch.clock_start = na::clock_at_frame(change, kRate);
                        ch.at = ch.clock_start;
                        na::push_time_map_segment(w, ch, na::clock_at_frame(f, kRate));
                    }
                    g_pace.wait(w);
                    na::render_stretched(w, table, na::clock_at_frame(f, kRate), m, block.data());
                    out.insert(out.end(), block.begin(), block.begin() + 128);
                }
                const double want = (1.0 + d) * kRate + 15.5 / (d < 0 ? c.speed0 : c.speed1);
                const auto [centre, width] = click_at(out, want, 960);
                ct.at.push_back({d_ms, {(centre - want) * 1000.0 / kRate, width * 1000.0 / kRate}});
            }
            g_change_timing.push_back(std::move(ct));
        }
    }
}

// Clicks heard d after a start the transport makes (start_block_after, 80 ms ahead, so prepared on
// the spare stretcher), at the strongest compressions and stretchings of the page's range: where each
// comes out against the map, for d from 2.5 to 50 ms.
struct StartTiming {
    double speed, st;
    std::vector<std::pair<double, double>> at;  // d (ms), error (ms)
    double worst_ms = 0;                        // the largest error
    std::uint32_t rate = kRate;
};
std::vector<StartTiming> g_start_timing, g_start_timing_rates;
constexpr double kStartAfterMs[] = {2.5, 5, 7.5, 10, 12.5, 15, 20, 30, 50};

StartTiming start_timing(na::StretchWrapper& w, std::uint32_t rate, double speed, double semitones,
                         std::uint64_t epoch) {
    const na::VoiceMatrix m{{1.0f, 0.0f}, {0.0f, 1.0f}};
    constexpr double x = 2.0;  // the start's source position (s)
    StartTiming st{speed, semitones, {}, 0, rate};
    // Paced at this rate's block period while a preparation runs.
    g_pace.period_s = 128.0 / rate;
    g_pace.next.reset();
    for (const double d_ms : kStartAfterMs) {
        const double d = d_ms / 1000.0;
        const auto table =
            one_click_table(rate, 8 * rate, std::llround((x + d * speed) * rate), epoch + st.at.size());
        na::reset_time_map(w);
        std::vector<float> out, block(11 * 128);
        std::uint64_t start = 0;
        for (std::uint64_t f = 0; f < 128 * 2 + rate / 5; f += 128) {
            const double clock = na::clock_at_frame(f, rate);
            if (f == 256) start = push_start(w, f, x, speed, semitones, rate);
            g_pace.wait(w);
            na::render_stretched(w, table, clock, m, block.data());
            out.insert(out.end(), block.begin(), block.begin() + 128);
        }
        const double want = static_cast<double>(start) + d * rate + 15.5 / speed;
        // One click a run: its centre is taken over 50 ms either side, past the widest smear
        // (at 1.5x an octave down it reaches past 20 ms).
        const auto [centre, width] = click_at(out, want, 0.05 * rate);
        const double err = (centre - want) * 1000.0 / rate;
        st.at.push_back({d_ms, err});
        st.worst_ms = std::max(st.worst_ms, std::fabs(err));
    }
    g_pace.period_s = 128.0 / kRate;
    return st;
}

struct StartCase {
    double speed, st;
};

void BM_stretch_start_timing(benchmark::State& state) {
    auto w = na::new_stretch_wrapper(kRate, 2);
    for (auto _ : state) {
        g_start_timing.clear();
        for (const StartCase c : {StartCase{0.1, 12}, StartCase{0.5, 0}, StartCase{1, -12},
                                  StartCase{1.5, -7}, StartCase{1.5, -12}, StartCase{4, -12},
                                  StartCase{8, -12}, StartCase{10, 0}, StartCase{10, -7}, StartCase{10, -12}})
            g_start_timing.push_back(start_timing(w, kRate, c.speed, c.st, 1 + g_start_timing.size() * 16));
    }
}

// A few of the same at other device rates, 48 kHz beside them: 24 kHz takes the table measured at
// 22.05 kHz (the same windows); 16, 32 and 64 kHz sit at the low ends of their windows' bands of
// rates, where a window is longest in time (16 kHz takes the 22.05 kHz table, 64 kHz the 88.2 kHz
// one; 32 kHz has its own).
void BM_stretch_start_timing_rates(benchmark::State& state) {
    for (auto _ : state) {
        g_start_timing_rates.clear();
        for (const std::uint32_t rate : {16000u, 24000u, 32000u, 48000u, 64000u}) {
            auto w = na::new_stretch_wrapper(rate, 2);
            for (const StartCase c :
                 {StartCase{1.5, 0}, StartCase{4, -7}, StartCase{4, -12}, StartCase{10, -12}})
                g_start_timing_rates.push_back(
                    start_timing(w, rate, c.speed, c.st, 1 + g_start_timing_rates.size() * 16));
        }
    }
}

// The first stretcher a process builds for each device rate, as the engine builds one when a stream
// opens at a rate it has none for (stretched playback waits for it): how long it takes, and whether
// its start alignment is its own from the start (a table built in for its windows) or a stand-in
// while its own is measured beside it. The rates in use, the ones between, and a few far off.
struct FirstBuild {
    std::uint32_t rate;
    double ms;
    bool measured;
};
std::vector<FirstBuild> g_first_builds;

void BM_stretch_first_build(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::uint32_t rate :
             {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 64000u, 88200u, 96000u,
              128000u, 176400u, 192000u, 352800u, 384000u, 4000u, 24024u}) {
            const auto t0 = std::chrono::steady_clock::now();
            auto w = na::new_stretch_wrapper(rate, 2);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            g_first_builds.push_back({rate, ms, na::stretch_alignment_measured(w)});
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
BENCHMARK(BM_stretch_starts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_stretch_change_timing)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_stretch_start_timing)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_stretch_start_timing_rates)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_analysis)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_stretch_first_build)->Unit(benchmark::kMillisecond)->Iterations(1);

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
            "stretch wrapper 128-frame stereo blocks, speed 1.5, +3 st, slot changes and jumps: %.4f CPU s "
            "per "
            "audio s (goal <= 0.10), %.4f with the preparation thread's; Rubber Band directly %.4f; ratio "
            "%.3f (goal <= 1.1)\n",
            g_seconds["wrapper"], g_seconds["wrapper_all"], g_seconds["rubberband"],
            g_seconds["wrapper"] / g_seconds["rubberband"]);
    }
    if (!g_stretch.empty()) {
        std::vector<double> blocks, callbacks;
        for (std::size_t i = 0; i < g_stretch.size(); ++i) {
            const auto& r = g_stretch[i];
            std::printf(
                "stretch wrapper run %zu: %.4f CPU s per audio s (%.4f with the preparation thread), per "
                "block p99 %.3f ms, max %.3f ms; per 512-frame callback max %.3f ms\n",
                i + 1, r.cpu, r.with_thread, percentile(r.blocks, 0.99) * 1e3,
                percentile(r.blocks, 1.0) * 1e3, percentile(r.callbacks, 1.0) * 1e3);
            blocks.insert(blocks.end(), r.blocks.begin(), r.blocks.end());
            callbacks.insert(callbacks.end(), r.callbacks.begin(), r.callbacks.end());
        }
        std::printf(
            "stretch wrapper per 128-frame block over all %zu runs (period 2.67 ms): p50 %.3f ms, p99 %.3f "
            "ms (goal "
            "<= 1.33), max %.3f ms (goal <= 2.67); per 512-frame callback (period 10.67 ms): p99 %.3f ms "
            "(goal <= "
            "2.67), max %.3f ms\n",
            g_stretch.size(), percentile(blocks, 0.5) * 1e3, percentile(blocks, 0.99) * 1e3,
            percentile(blocks, 1.0) * 1e3, percentile(callbacks, 0.99) * 1e3,
            percentile(callbacks, 1.0) * 1e3);
    }
    if (!g_change_runs.empty()) {
        std::vector<double> all;
        for (std::size_t i = 0; i < g_change_runs.size(); ++i) {
            const auto& r = g_change_runs[i];
            std::printf("stretch wrapper speed changes run %zu: per block p99 %.3f ms, max %.3f ms\n", i + 1,
                        percentile(r, 0.99) * 1e3, percentile(r, 1.0) * 1e3);
            all.insert(all.end(), r.begin(), r.end());
        }
        std::printf(
            "stretch wrapper speed changes 1.5x/4x/2x/0.5x at +3 st and loops, put in the map by the "
            "engine's rule: per "
            "128-frame block over all %zu runs p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal <= 2.67)\n",
            g_change_runs.size(), percentile(all, 0.5) * 1e3, percentile(all, 0.99) * 1e3,
            percentile(all, 1.0) * 1e3);
    }
    for (const auto& c : g_starts) {
        std::printf(
            "stretch wrapper starts at %.1fx %+.0f st: %zu starts, %zu prepared, worst block %.3f ms (goal "
            "<= "
            "2.67), %zu silent blocks; worst block while it is prepared %.3f ms (goal <= 2.67), %zu "
            "finished on the render thread\n",
            c.speed, c.semitones, c.starts, c.prepared, c.worst_ms, c.silent, c.prep_ms, c.taken_back);
    }
    for (const auto& c : g_clicks) {
        std::printf(
            "stretch wrapper clicks at speed %.1f, %+.0f st: %zu clicks, mean error %+.3f ms, largest %.3f "
            "ms "
            "(goal <= 1), widest %.2f ms\n",
            c.speed, c.semitones, c.clicks, c.mean_ms, c.max_ms, c.width_ms);
    }
    for (const auto& c : g_change_timing) {
        std::printf("stretch wrapper click d after %.1fx %+.0f st -> %.1fx %+.0f st (error/width ms):",
                    c.speed0, c.st0, c.speed1, c.st1);
        for (const auto& [d, e] : c.at) std::printf(" %+.1f:%+.2f/%.1f", d, e.first, e.second);
        std::printf("\n");
    }
    // The 48 kHz cases without their rate, as they always read; the other rates' with it.
    for (const auto* list : {&g_start_timing, &g_start_timing_rates})
        for (const auto& c : *list) {
            std::printf("stretch wrapper click d after a start at ");
            if (list == &g_start_timing_rates) std::printf("%u Hz, ", c.rate);
            std::printf("%.1fx %+.0f st (error ms):", c.speed, c.st);
            for (const auto& [d, e] : c.at) std::printf(" %+.1f:%+.2f", d, e);
            std::printf("; largest %.2f ms (goal <= 1)\n", c.worst_ms);
        }
    if (!g_first_builds.empty()) {
        double worst = 0;
        std::printf("stretcher first built at a device rate (ms):");
        for (const auto& b : g_first_builds) {
            std::printf(" %u:%.0f%s", b.rate, b.ms, b.measured ? "" : "(stand-in)");
            worst = std::max(worst, b.ms);
        }
        std::printf("; largest %.0f ms (no alignment measured on the way: goal <= 1000)\n", worst);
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
