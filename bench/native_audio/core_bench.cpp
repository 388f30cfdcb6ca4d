// Sample conversion and direct-matrix mixing against plain copies of the same bytes, measured in the
// same run; the ratios are printed at the end, the worst of the repetitions and their median. The
// goals apply to the conversion the stream reader and the analysis sweep call (into the buffers they
// keep from one read to the next), with the processor's widest vector path and narrowed to AVX2 (a
// machine without AVX-512); the one that allocates its result every time is shown beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "formats/layout.hpp"
#include "formats/wav.hpp"
#include "native_audio/core/downmix.hpp"

using namespace velmo::formats;
using namespace velmo::native_audio;

namespace {

// One segment read with its pad frames: 0.75 s of 48 kHz stereo plus 2 x 512 frames.
constexpr std::size_t kSegmentFrames = 36000 + 1024;
constexpr std::size_t kChannels = 2;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    std::mt19937 rng(7);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

std::vector<std::uint8_t> input_for(PcmFormat f) {
    auto b = random_bytes(kSegmentFrames * kChannels * pcm_bytes_per_sample(f));
    if (f == PcmFormat::F32) {  // finite floats, as real audio is
        for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
            const float v = static_cast<float>(i % 2001) / 1000.0f - 1.0f;
            std::memcpy(&b[i], &v, 4);
        }
    }
    return b;
}

// A plain copy of the same bytes as the conversion of format f reads.
void BM_Memcpy(benchmark::State& state, PcmFormat f) {
    const auto in = input_for(f);
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// Conversion into buffers kept from the previous call, as the stream reader and the analysis sweep
// convert each segment read.
void BM_Convert(benchmark::State& state, PcmFormat f) {
    const auto in = input_for(f);
    std::vector<std::vector<float>> out;
    for (auto _ : state) {
        auto st = convert_pcm_segment_into(in, f, kChannels, out);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(out.front().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The same with the vector paths narrowed to AVX2, as a processor without AVX-512 converts.
void BM_ConvertAvx2(benchmark::State& state, PcmFormat f) {
    const PcmVectorWidth was = set_pcm_vector_width(PcmVectorWidth::Avx2);
    BM_Convert(state, f);
    set_pcm_vector_width(was);
}

#if defined(__x86_64__)
// What the AVX2 16-bit stereo conversion cannot go under: the same input loaded and two channels of
// output stored, 32 bytes at a time on 32-byte boundaries, with no conversion between.
__attribute__((target("avx2"))) void store_two_channels_avx2(const std::uint8_t* in, std::size_t frames,
                                                             float* left, float* right) {
    for (std::size_t f = 0; f + 8 <= frames; f += 8) {
        const __m256 v =
            _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + f * 4)));
        _mm256_store_ps(left + f, v);
        _mm256_store_ps(right + f, v);
    }
}

void BM_StoresOnlyAvx2(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2");
        return;
    }
    const auto in = input_for(PcmFormat::S16);
    const std::size_t frames = in.size() / 4;
    std::vector<float> left(frames + 8), right(frames + 8);
    const auto aligned = [](std::vector<float>& v) {
        return v.data() + (32 - reinterpret_cast<std::uintptr_t>(v.data()) % 32) % 32 / 4;
    };
    for (auto _ : state) {
        store_two_channels_avx2(in.data(), frames, aligned(left), aligned(right));
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_StoresOnlyAvx2);
#endif

// Conversion that allocates its result every time (convert_pcm_segment).
void BM_ConvertAlloc(benchmark::State& state, PcmFormat f) {
    const auto in = input_for(f);
    for (auto _ : state) {
        auto r = convert_pcm_segment(in, f, kChannels);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

constexpr std::size_t kFrames = 48000;
constexpr std::size_t kBlock = 128;

struct MixFixture {
    std::vector<std::vector<float>> src = std::vector<std::vector<float>>(6, std::vector<float>(kFrames));
    std::vector<std::vector<float>> dst = std::vector<std::vector<float>>(2, std::vector<float>(kFrames));
    MixMatrix m;
    MixFixture() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (auto& ch : src)
            for (auto& s : ch) s = d(rng);
        const SpeakerLayout stereo{Speaker::FL, Speaker::FR};
        const SourceLayout layout = SourceLayout::declared(
            {Speaker::FL, Speaker::FR, Speaker::FC, Speaker::LFE, Speaker::BL, Speaker::BR});
        const VoicePlan plan = output_voice_plan(stereo, true, {0, 1}, 2);
        m = mix_matrix(layout, 6, stereo, 2, plan);
    }
};

// 5.1 to stereo through the direct matrix, in the render callback's 128-frame blocks.
void BM_Mix51ToStereo(benchmark::State& state) {
    MixFixture fx;
    for (auto _ : state) {
        for (std::size_t at = 0; at < kFrames; at += kBlock) {
            const float* in[6];
            for (std::size_t c = 0; c < 6; ++c) in[c] = fx.src[c].data() + at;
            float* out[2] = {fx.dst[0].data() + at, fx.dst[1].data() + at};
            apply_mix_planar(fx.m, in, out, kBlock);
        }
        benchmark::DoNotOptimize(fx.dst[0].data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}

// The same output frames as a plain copy of two channels.
void BM_CopyStereo(benchmark::State& state) {
    MixFixture fx;
    for (auto _ : state) {
        for (std::size_t at = 0; at < kFrames; at += kBlock)
            for (std::size_t c = 0; c < 2; ++c)
                std::memcpy(fx.dst[c].data() + at, fx.src[c].data() + at, kBlock * sizeof(float));
        benchmark::DoNotOptimize(fx.dst[0].data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}

BENCHMARK_CAPTURE(BM_Memcpy, s16, PcmFormat::S16);
BENCHMARK_CAPTURE(BM_Memcpy, s24, PcmFormat::S24);
BENCHMARK_CAPTURE(BM_Memcpy, s32, PcmFormat::S32);
BENCHMARK_CAPTURE(BM_Memcpy, f32, PcmFormat::F32);
BENCHMARK_CAPTURE(BM_Convert, s16, PcmFormat::S16);
BENCHMARK_CAPTURE(BM_Convert, s24, PcmFormat::S24);
BENCHMARK_CAPTURE(BM_Convert, s32, PcmFormat::S32);
BENCHMARK_CAPTURE(BM_Convert, f32, PcmFormat::F32);
BENCHMARK_CAPTURE(BM_ConvertAvx2, s16, PcmFormat::S16);
BENCHMARK_CAPTURE(BM_ConvertAvx2, s24, PcmFormat::S24);
BENCHMARK_CAPTURE(BM_ConvertAvx2, s32, PcmFormat::S32);
BENCHMARK_CAPTURE(BM_ConvertAvx2, f32, PcmFormat::F32);
BENCHMARK_CAPTURE(BM_ConvertAlloc, s16, PcmFormat::S16);
BENCHMARK_CAPTURE(BM_ConvertAlloc, s24, PcmFormat::S24);
BENCHMARK_CAPTURE(BM_ConvertAlloc, s32, PcmFormat::S32);
BENCHMARK_CAPTURE(BM_ConvertAlloc, f32, PcmFormat::F32);
BENCHMARK(BM_CopyStereo);
BENCHMARK(BM_Mix51ToStereo);

// Keeps each benchmark's rate in every repetition, in order, so that the ratios can be taken
// repetition by repetition (the repetitions of all benchmarks are interleaved, so the n-th of each
// ran at about the same time and load).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, std::vector<double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            rates[r.run_name.str()].push_back(static_cast<double>(it->second));
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Several repetitions of each, interleaved, unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=7";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    auto given = [&](const char* flag) {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
        return false;
    };
    if (!given("--benchmark_repetitions")) args.push_back(reps.data());
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    argc = n;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The worst and the median over the repetitions; goal 0: shown for information only.
    auto ratio = [&](const std::string& name, const std::string& base, double goal, const char* note) {
        const auto& a = reporter.rates[name];
        const auto& b = reporter.rates[base];
        std::vector<double> r;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (b[i] > 0) r.push_back(a[i] / b[i]);
        if (r.empty()) return;
        std::sort(r.begin(), r.end());
        const double worst = r.front(), median = r[r.size() / 2];
        std::printf("ratio %-26s / %-14s over %zu runs: worst %.2fx, median %.2fx", name.c_str(),
                    base.c_str(), r.size(), worst, median);
        if (goal > 0)
            std::printf(" (goal >= %.2fx) %s\n", goal, worst >= goal ? "ok" : "BELOW GOAL");
        else
            std::printf(" (%s)\n", note);
    };
    std::printf("\n");
    for (const std::string f : {"s16", "s24", "s32"}) ratio("BM_Convert/" + f, "BM_Memcpy/" + f, 0.3, "");
    ratio("BM_Convert/f32", "BM_Memcpy/f32", 0.5, "");
    for (const std::string f : {"s16", "s24", "s32"}) ratio("BM_ConvertAvx2/" + f, "BM_Memcpy/" + f, 0.3, "");
    ratio("BM_ConvertAvx2/f32", "BM_Memcpy/f32", 0.5, "");
    ratio("BM_StoresOnlyAvx2", "BM_Memcpy/s16", 0,
          "the 16-bit stereo output stored by AVX2 with no conversion: the most the AVX2 path can reach");
    for (const std::string f : {"s16", "s24", "s32", "f32"})
        ratio("BM_ConvertAlloc/" + f, "BM_Memcpy/" + f, 0,
              "a new result each time, not a path production takes");
    ratio("BM_Mix51ToStereo", "BM_CopyStereo", 0.25, "");
    benchmark::Shutdown();
    return 0;
}
