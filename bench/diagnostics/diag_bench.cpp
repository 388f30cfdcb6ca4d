// diag_event into the rotating log file, one thread and eight at once, beside a raw write(2) of
// the same lines; redact_text over a 4 KiB text with ten paths. Prints the ratios at the end and
// checks that no line of the log was torn or interleaved. Latencies are the worst thread's p99 and
// the longest call of the reported run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/global.hpp"
#include "diagnostics/record.hpp"
#include "diagnostics/redact.hpp"

namespace fs = std::filesystem;
using namespace velmo::diagnostics;

namespace {

fs::path g_dir;
// Opened once in main and shared by all threads of BM_RawWrite.
int g_raw_fd = -1;

// Builds one log line with the same event, message and fields that BM_DiagEvent sends, so that
// both benchmarks write records of like size. Time stamp, seq and mono_ms stay fixed for the whole
// run.
std::string sample_line() {
    DiagRecord r;
    r.ts = now_utc_millis();
    r.mono_ms = 123456;
    r.launch_id = launch_id();
    r.seq = 42;
    r.event = "native_audio.fill";
    r.msg = "segment installed";
    r.fields = {{"gen", std::int64_t{7}},
                {"epoch", std::int64_t{2}},
                {"slot", std::int64_t{13}},
                {"reason", std::string("ahead")},
                {"lag_s", 0.125}};
    return record_to_json(r) + "\n";
}

double p99_us(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    const std::size_t k = samples.size() * 99 / 100;
    // Only the k-th smallest value is needed, so a partial ordering does instead of a full sort;
    // it reorders the caller's vector. With 200 samples k is 198, which leaves one sample above
    // the answer.
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
    return samples[k];
}

// The worst thread's p99 and the longest single call in the last (the reported) run of a benchmark.
struct Worst {
    double p99_us = 0;
    double max_us = 0;
};
// Guards g_worst while benchmark threads run. main reads the map without it, after the runs have
// ended.
std::mutex g_worst_lock;
std::map<std::string, Worst> g_worst;

std::string worst_key(const benchmark::State& state, const char* name) {
    // Gives for example BM_DiagEvent/threads:8, without the /real_time part of the reported name.
    // p99_ratio in main builds the same key by hand, so the two must change together.
    return std::string(name) + "/threads:" + std::to_string(state.threads());
}

// Before the timed loop (whose start no thread passes before all arrive): forgets earlier runs.
void forget_latencies(const benchmark::State& state, const char* name) {
    if (state.thread_index() != 0) return;
    std::lock_guard guard(g_worst_lock);
    // The library calls a benchmark function repeatedly while it looks for a suitable iteration
    // count. Clearing the entry at each call leaves only the figures of the last one.
    g_worst[worst_key(state, name)] = {};
}

// Answers this thread's p99 and keeps the worst figures under `name`/threads:<n>.
double note_latencies(const benchmark::State& state, const char* name, std::vector<double>& lat) {
    const double max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
    const double p99 = p99_us(lat);
    // Taken only after the scan and the partial sort, so that threads don't wait for each other's
    // statistics.
    std::lock_guard guard(g_worst_lock);
    Worst& w = g_worst[worst_key(state, name)];
    // Threads with a p99 of 4, 9 and 6 us leave 9 here. The maximum is merged separately and may
    // come from another thread.
    w.p99_us = std::max(w.p99_us, p99);
    w.max_us = std::max(w.max_us, max);
    return p99;
}

void BM_DiagEvent(benchmark::State& state) {
    forget_latencies(state, "BM_DiagEvent");
    std::vector<double> lat;
    // About a million samples, 8 MiB per thread, before the vector has to grow.
    lat.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The field list is built inside the timed span, as a real caller would pay for it, while
        // BM_RawWrite prepares its line once before the loop.
        diag_event("native_audio.fill", Level::Info, "segment installed",
                   {{"gen", std::int64_t{7}},
                    {"epoch", std::int64_t{2}},
                    {"slot", std::int64_t{13}},
                    {"reason", std::string("ahead")},
                    {"lag_s", 0.125}});
        lat.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
    // The table shows the mean of the threads' p99 values, whereas g_worst keeps the highest: 4
    // and 6 us give 5 here and 6 there.
    state.counters["p99_us"] =
        benchmark::Counter(note_latencies(state, "BM_DiagEvent", lat), benchmark::Counter::kAvgThreads);
}

void BM_RawWrite(benchmark::State& state) {
    forget_latencies(state, "BM_RawWrite");
    const std::string line = sample_line();
    std::vector<double> lat;
    lat.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (::write(g_raw_fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
        lat.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["p99_us"] =
        benchmark::Counter(note_latencies(state, "BM_RawWrite", lat), benchmark::Counter::kAvgThreads);
    // Empties the raw file between runs so that it doesn't keep growing. The end of the timed loop
    // is a barrier for all threads, so none is still writing, and O_APPEND makes the next write
    // start at the new end.
    if (state.thread_index() == 0) (void)::ftruncate(g_raw_fd, 0);
}

std::string text_with_paths() {
    // Covers POSIX paths, drive letters with either slash and a network share, some with spaces in
    // the file name.
    const char* paths[] = {"/home/someone/Samples/Drums/kick 01.wav",
                           "C:\\Users\\someone\\Music\\pad.flac",
                           "/mnt/library/foley/steps/gravel_03.aiff",
                           "\\\\nas\\share\\sfx\\door slam.wav",
                           "/tmp/velmo/cache/regions/r-000123.wav",
                           "D:/Sound Kit/impacts/metal hit.ogg",
                           "/var/lib/velmo/index/fts5.db",
                           "/opt/velmo/models/clap-v1/model.onnx",
                           "E:\\Archive\\Ambience\\forest night.mp3",
                           "/home/someone/.config/velmo/config.json"};
    std::string text;
    std::size_t i = 0;
    // The ten paths come first and take well under 1 KiB; filler without paths makes up the rest.
    // The last piece may overshoot, and the resize below cuts the text to exactly 4096 bytes.
    while (text.size() < 4096) {
        if (i < 10) {
            text += "open failed for ";
            text += paths[i++];
            text += " (code 5); ";
        } else {
            text += "the indexer kept going with the next batch and reported progress. ";
        }
    }
    text.resize(4096);
    return text;
}

void BM_RedactText(benchmark::State& state) {
    const std::string text = text_with_paths();
    for (auto _ : state) benchmark::DoNotOptimize(redact_text(text));
    // This produces the bytes_per_second counter that RatioReporter collects and main prints.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// UseRealTime puts /real_time into the reported names, and main looks the results up by those full
// names.
BENCHMARK(BM_RawWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DiagEvent)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RedactText);

// Keeps each run's time per record so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Leaves out aggregates such as mean and median, and runs without iterations. With
            // repetitions, the last one overwrites those before it.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            per_item_ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
            auto rate = r.counters.find("bytes_per_second");
            if (rate != r.counters.end()) bytes_per_s_[r.benchmark_name()] = rate->second.value;
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_item_ns_;
    std::map<std::string, double> bytes_per_s_;
};

// Counts lines of the log and its rotations that are not one whole record.
std::size_t torn_lines() {
    std::size_t bad = 0;
    std::vector<fs::path> files{g_dir / "velmo-rust.log"};
    for (int n = 1; n <= 5; ++n) files.push_back(g_dir / ("velmo-rust.log." + std::to_string(n)));
    for (const auto& f : files) {
        // A rotation that doesn't exist fails to open and adds no lines.
        std::ifstream in(f);
        std::string line;
        // A whole record opens with a brace and ends with two, closing its fields object and then
        // itself. The length is tested first because size() - 2 would wrap around on a shorter
        // line.
        while (std::getline(in, line))
            if (line.size() < 2 || line.front() != '{' || line.compare(line.size() - 2, 2, "}}") != 0) ++bad;
    }
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
    std::random_device rd;
    // The random suffix keeps runs at the same time out of each other's folder.
    g_dir = fs::temp_directory_path() / ("velmo-diag-bench-" + std::to_string(rd()));
    fs::create_directories(g_dir);
    // Must precede the benchmarks, since their diag_event calls log into this folder.
    init_diag_state(g_dir);
    g_raw_fd = ::open((g_dir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [&](const char* ours, const char* base) {
        auto a = reporter.per_item_ns_.find(ours), b = reporter.per_item_ns_.find(base);
        // A benchmark left out by a command line filter has no entry, so its ratio is skipped. The
        // last test prevents a division by zero.
        if (a == reporter.per_item_ns_.end() || b == reporter.per_item_ns_.end() || b->second <= 0) return;
        std::printf("%-40s %.2fx raw write (goal: within 3x)\n", ours, a->second / b->second);
    };
    auto p99_ratio = [&](int threads) {
        const std::string suffix = "/threads:" + std::to_string(threads);
        auto a = g_worst.find("BM_DiagEvent" + suffix), b = g_worst.find("BM_RawWrite" + suffix);
        if (a == g_worst.end() || b == g_worst.end() || b->second.p99_us <= 0) return;
        std::printf(
            "%-40s worst thread p99 %.1f us against %.1f us: %.2fx raw write (goal: within 3x); "
            "max %.1f us against %.1f us\n",
            ("BM_DiagEvent" + suffix).c_str(), a->second.p99_us, b->second.p99_us,
            a->second.p99_us / b->second.p99_us, a->second.max_us, b->second.max_us);
    };
    ratio("BM_DiagEvent/real_time/threads:1", "BM_RawWrite/real_time/threads:1");
    ratio("BM_DiagEvent/real_time/threads:8", "BM_RawWrite/real_time/threads:8");
    p99_ratio(1);
    p99_ratio(8);
    if (auto it = reporter.bytes_per_s_.find("BM_RedactText"); it != reporter.bytes_per_s_.end())
        std::printf("%-40s %.1f MB/s (goal: at least 20 MB/s)\n", "redact_text 4 KiB, ten paths",
                    it->second / 1e6);
    // Read after all runs have finished and before the folder is deleted.
    const std::size_t torn = torn_lines();
    std::printf("log lines torn or interleaved: %zu\n", torn);

    ::close(g_raw_fd);
    // With an error code, a failed cleanup doesn't throw and leaves the exit status alone.
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    // Only torn lines fail the program; a missed speed goal shows in the printed figures alone.
    return torn == 0 ? 0 : 1;
}
