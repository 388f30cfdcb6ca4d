// Region export of 60 s of 48 kHz stereo: the copy path, the stretch path (1.5x, +3 semitones), a
// slow-down to 0.1x and, beside them, Rubber Band driven directly on the same decoded input with the
// same options. Each figure is printed as times real time of the slowest run; the ratios are printed
// at the end.
#include <benchmark/benchmark.h>

#include <rubberband/RubberBandStretcher.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/decode.hpp"
#include "native_export/render.hpp"

using namespace velmo::native_export;
using namespace velmo::formats;
using RubberBand::RubberBandStretcher;

namespace {

constexpr double kSeconds = 60.0;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = static_cast<std::size_t>(kSeconds * kRate);

std::vector<std::uint8_t> source_wav() {
    std::vector<std::uint8_t> b;
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put(static_cast<std::uint32_t>(36 + kFrames * 4), 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put(static_cast<std::uint32_t>(kFrames * 4), 4);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < kFrames; ++i) {
        for (int c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double tone = 0.4 * std::sin(2 * M_PI * (220.0 * (c + 1)) * static_cast<double>(i) / kRate);
            const double v = tone + 0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
            put(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767)), 2);
        }
    }
    return b;
}

const std::vector<std::uint8_t>& source() {
    static const auto s = source_wav();
    return s;
}

std::map<std::string, double>& times_realtime() {
    static std::map<std::string, double> m;
    return m;
}

// Figured from the slowest run: the worst case, not the mean.
void report(benchmark::State& state, const std::string& name, double slowest_run_seconds) {
    const double x = kSeconds / slowest_run_seconds;
    state.counters["x_realtime"] = x;
    times_realtime()[name] = x;
}

void BM_ExportCopyPath(benchmark::State& state) {
    double slowest = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto img = render_region_wav(source(), kRate, {0, kSeconds * 1000, 1.0, false, 0});
        slowest =
            std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!img) state.SkipWithError(img.error().message.c_str());
        benchmark::DoNotOptimize(img);
    }
    report(state, "copy", slowest);
}

// The page's slowest speed: a 6 s region slowed down to 60 s, figured against the 60 s it gives.
void BM_ExportSlowPath(benchmark::State& state) {
    double slowest = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto img = render_region_wav(source(), kRate, {0, 6000, 0.1, true, 0});
        slowest =
            std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!img) state.SkipWithError(img.error().message.c_str());
        benchmark::DoNotOptimize(img);
    }
    report(state, "slow", slowest);
}

// One run of the same stretch with nothing around it: decoded input in, output retrieved, no cut,
// fades or WAV; the stretcher driven as its documentation asks (what it requires per call, drained
// after each). Answers the seconds it took.
double rubber_band_alone(const std::vector<std::vector<float>>& ch) {
    constexpr std::size_t kChunk = 8192;
    const auto t0 = std::chrono::steady_clock::now();
    RubberBandStretcher rb(
        kRate, 2,
        RubberBandStretcher::OptionProcessOffline | RubberBandStretcher::OptionEngineFiner |
            RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionChannelsTogether |
            RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionFormantShifted,
        1.0 / 1.5, std::exp2(3.0 / 12.0));
    rb.setExpectedInputDuration(kFrames);
    rb.setMaxProcessSize(kChunk);
    std::vector<float> o0(kChunk), o1(kChunk);
    float* out[2] = {o0.data(), o1.data()};
    for (std::size_t off = 0; off < kFrames; off += kChunk) {
        const std::size_t n = std::min(kChunk, kFrames - off);
        const float* in[2] = {ch[0].data() + off, ch[1].data() + off};
        rb.study(in, n, off + n == kFrames);
    }
    std::size_t got = 0;
    for (std::size_t off = 0; off < kFrames;) {
        const std::size_t n =
            std::min({std::max<std::size_t>(rb.getSamplesRequired(), 1), kChunk, kFrames - off});
        const float* in[2] = {ch[0].data() + off, ch[1].data() + off};
        off += n;
        rb.process(in, n, off == kFrames);
        for (int a; (a = rb.available()) > 0;) got += rb.retrieve(out, std::min<std::size_t>(a, kChunk));
    }
    for (int a; (a = rb.available()) > 0;) got += rb.retrieve(out, std::min<std::size_t>(a, kChunk));
    benchmark::DoNotOptimize(got);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The stretch path (1.5x, +3 semitones, decode to WAV image) and Rubber Band alone, run in turns so
// that both see the same load on the machine.
void BM_ExportStretchPathAndRubberBandAlone(benchmark::State& state) {
    auto decoded = decode_served_bytes(source(), kRate, DecodeAdmission::Export);
    if (!decoded) {
        state.SkipWithError("decode failed");
        return;
    }
    double ours = 0, alone = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto img = render_region_wav(source(), kRate, {0, kSeconds * 1000, 1.5, true, 3});
        ours = std::max(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!img) state.SkipWithError(img.error().message.c_str());
        benchmark::DoNotOptimize(img);
        alone = std::max(alone, rubber_band_alone(decoded->channels));
    }
    report(state, "stretch", ours);
    times_realtime()["rubberband"] = kSeconds / alone;
    state.counters["rubberband_x_realtime"] = kSeconds / alone;
}

BENCHMARK(BM_ExportCopyPath)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExportStretchPathAndRubberBandAlone)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ExportSlowPath)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& t = times_realtime();
    if (t.count("copy"))
        std::printf("export copy path, 60 s stereo 48 kHz: %.0fx real time (goal >= 200x)\n", t["copy"]);
    if (t.count("stretch"))
        std::printf("export stretch path, 1.5x +3 st: %.1fx real time (goal >= 10x)\n", t["stretch"]);
    if (t.count("slow"))
        std::printf("export slowed down, 6 s at 0.1x: %.1fx real time of the 60 s it writes\n", t["slow"]);
    if (t.count("rubberband"))
        std::printf("rubber band alone, same input: %.1fx real time\n", t["rubberband"]);
    if (t.count("stretch") && t.count("rubberband"))
        std::printf("stretch path / rubber band alone: %.2f\n", t["stretch"] / t["rubberband"]);
    return 0;
}
