// Stand-in sidecar benchmarks:
//   keyword search over 100,000 indexed entries (p50 / p95 latency; goal p95 <= 10 ms),
//   at 100,000 entries, each beside bare SQLite doing the same read: the blended search of 2-3 common
//   words (goal p95 <= 10 ms), a browse page at a random offset (goal: every page within 20 ms), the
//   empty query, search by example (goal: every search within 50 ms), a search within 10,000 ids (the
//   page's lock), and the stream route's id lookup while other threads page the browse list (goal:
//   every lookup within 2 ms);
//   every latency benchmark reports p50 / p95 / p99 / max over all its runs, and those with a goal
//   print it beside their p95 and max, with whether it held,
//   ingest of short WAV files (goal >= 500 files/s),
//   1 MiB range reads of a cached file over loopback with our HTTP client (goal >= 500 MB/s), against pread
//   of the same bytes as the baseline,
//   the first 64 KiB header read of files served as decoded WAV copies (p50 / p95 / p99 / max).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http/http.hpp"
#include "standin/ingest.hpp"
#include "standin/search.hpp"
#include "standin/server.hpp"
#include "standin/store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velmo::standin;

namespace {

using velmo::testsupport::TempDir;

const char* const kWords[] = {"rain",    "metal", "impact", "whoosh", "drone", "click",  "wind",  "door",
                              "glass",   "wood",  "fire",   "water",  "crowd", "engine", "hum",   "swish",
                              "boom",    "thud",  "crash",  "scrape", "bird",  "forest", "city",  "traffic",
                              "steam",   "alarm", "beep",   "servo",  "laser", "rumble", "heavy", "light",
                              "distant", "close", "short",  "long",   "dark",  "bright", "soft",  "hard"};
constexpr std::size_t kWordCount = std::size(kWords);

// A made-up vocabulary of 2000 rarer words (each in about 0.3 % of the entries) beside the 40
// common ones above (each in about 7 %).
std::string rare_word(std::uint32_t k) {
    static const char* const kSyl[] = {"ka", "lo",  "mi", "ter", "vos", "an", "dre", "pul", "si",   "gor",
                                       "ne", "bax", "tu", "rin", "fel", "ow", "zu",  "hal", "quen", "ma"};
    return std::string(kSyl[k % 20]) + kSyl[(k / 20) % 20] + kSyl[(k / 400) % 5];
}
constexpr std::uint32_t kRareCount = 2000;

NewFile synthetic(std::int64_t i) {
    std::mt19937 rng(static_cast<unsigned>(i));
    auto w = [&] { return std::string(kWords[rng() % kWordCount]); };
    auto r = [&] { return rare_word(static_cast<std::uint32_t>(rng() % kRareCount)); };
    NewFile f;
    f.library_root = "/bench/lib";
    f.relative_path = r() + "/" + w() + "_" + r() + "_" + std::to_string(i) + ".wav";
    f.file_path = f.library_root + "/" + f.relative_path;
    f.size = 1000 + i;
    f.mtime_ns = i;
    f.info.format = "wav";
    f.info.sample_rate = i % 2 ? 48000 : 44100;
    f.info.channels = 1 + static_cast<std::uint32_t>(i % 2);
    f.info.frames = 48000;
    f.info.duration = 1.0 + static_cast<double>(i % 30);
    f.info.description = r() + " " + r() + " " + w() + " " + r() + " recorded " + r();
    f.info.peak_count = 1;
    f.info.peaks = {0.5f, 0.5f};
    f.info.features.resize(kFeatureDims);
    double norm = 0;
    for (auto& v : f.info.features) {
        v = static_cast<float>(rng() % 1000) / 1000.0f;
        norm += static_cast<double>(v) * v;
    }
    for (auto& v : f.info.features) v = static_cast<float>(v / std::sqrt(norm));
    return f;
}

// A latency goal: the p95 (or the longest run) within `ms`.
struct Goal {
    bool longest = false;
    double ms = 0;
};
constexpr Goal p95_within(double ms) { return {false, ms}; }
constexpr Goal max_within(double ms) { return {true, ms}; }

void report_percentiles(benchmark::State& state, std::vector<double>& ms, std::optional<Goal> goal = {}) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const double p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = p95;
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
    if (goal) {
        // Printed beside the figures: the goal, the figure it is read on, and whether it holds.
        const double got = goal->longest ? ms.back() : p95;
        std::ostringstream label;
        label << "goal " << (goal->longest ? "max" : "p95") << " <= " << goal->ms << " ms: p95 " << p95
              << " max " << ms.back() << (got <= goal->ms ? " (met)" : " (MISSED)");
        state.SetLabel(label.str());
    }
}

// Times `fn` once per iteration into `ms`.
template <class F>
void timed(benchmark::State& state, std::vector<double>& ms, F&& fn, std::optional<Goal> goal = {}) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    report_percentiles(state, ms, goal);
}

// Steps through every row of `text` with `bind` applied; answers the row count.
std::int64_t bare_rows(sqlite3* db, const char* text, const std::function<void(sqlite3_stmt*)>& bind) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, text, -1, &s, nullptr);
    bind(s);
    std::int64_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_blob(s, 0));
        ++rows;
    }
    sqlite3_finalize(s);
    return rows;
}

// One database of 100,000 entries shared by the search benchmarks.
Store& search_store() {
    static TempDir dir;
    static std::unique_ptr<Store> store = [] {
        auto s = Store::open(dir.path() / "bench.sqlite3");
        if (!s) throw std::runtime_error(s.error());
        auto st = (*s)->put_synthetic("/bench/lib", 100000, synthetic);
        if (!st) throw std::runtime_error(st.error());
        return std::move(s.value());
    }();
    return *store;
}

// range(0): top_k; range(1): 1 for queries of common words (thousands of matches), 0 for rarer
// words (hundreds of matches).
void BM_KeywordSearch100k(benchmark::State& state) {
    Store& store = search_store();
    Search search(store);
    std::mt19937 rng(1);
    SearchRequest req;
    req.top_k = static_cast<std::size_t>(state.range(0));
    const bool common = state.range(1) != 0;
    std::vector<double> ms;
    for (auto _ : state) {
        std::string q = common ? std::string(kWords[rng() % kWordCount])
                               : rare_word(static_cast<std::uint32_t>(rng() % kRareCount));
        if (rng() % 2)
            q += " " + (common ? std::string(kWords[rng() % kWordCount])
                               : rare_word(static_cast<std::uint32_t>(rng() % kRareCount)));
        const auto t0 = std::chrono::steady_clock::now();
        auto r = search.text(q, req);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    report_percentiles(state, ms, p95_within(10));
}
BENCHMARK(BM_KeywordSearch100k)
    ->Args({50, 0})
    ->Args({500, 0})
    ->Args({50, 1})
    ->Args({500, 1})
    ->Unit(benchmark::kMillisecond);

// Baseline for the search: a bare FTS5 MATCH of the same words, no narrowing, no rows built.
void BM_KeywordSearch100kBareFts(benchmark::State& state) {
    Store& store = search_store();
    std::mt19937 rng(1);
    std::vector<double> ms;
    for (auto _ : state) {
        const std::string q = std::string("\"") + kWords[rng() % kWordCount] + "\"*";
        const auto t0 = std::chrono::steady_clock::now();
        std::int64_t n = store.with_db([&](sqlite3* db) {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT rowid FROM files_fts WHERE files_fts MATCH ? ORDER BY rank LIMIT ?",
                               -1, &s, nullptr);
            sqlite3_bind_text(s, 1, q.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 2, static_cast<int>(state.range(0)));
            std::int64_t rows = 0;
            while (sqlite3_step(s) == SQLITE_ROW) ++rows;
            sqlite3_finalize(s);
            return rows;
        });
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(n);
    }
    report_percentiles(state, ms);
}
BENCHMARK(BM_KeywordSearch100kBareFts)->Arg(50)->Unit(benchmark::kMillisecond);

std::string common_words(std::mt19937& rng) {
    std::string q = kWords[rng() % kWordCount];
    for (std::uint32_t k = 1 + rng() % 2; k > 0; --k) q += std::string(" ") + kWords[rng() % kWordCount];
    return q;
}

// The page's default mode: a row needs one of the words, ranked by the words it shares.
void BM_HybridSearch100k(benchmark::State& state) {
    Search search(search_store());
    std::mt19937 rng(2);
    SearchRequest req;
    req.every_term = false;
    std::vector<double> ms;
    timed(
        state, ms,
        [&] {
            auto r = search.text(common_words(rng), req);
            if (!r) state.SkipWithError(r.error().c_str());
            benchmark::DoNotOptimize(r);
        },
        p95_within(10));
}
BENCHMARK(BM_HybridSearch100k)->Unit(benchmark::kMillisecond);

void BM_HybridSearch100kBareFts(benchmark::State& state) {
    Store& store = search_store();
    std::mt19937 rng(2);
    std::vector<double> ms;
    timed(state, ms, [&] {
        std::string match;
        std::istringstream in(common_words(rng));
        for (std::string w; in >> w;) match += (match.empty() ? "\"" : " OR \"") + w + "\"*";
        store.read_db([&](sqlite3* db) {
            return bare_rows(
                db, "SELECT rowid FROM files_fts WHERE files_fts MATCH ? ORDER BY rank LIMIT 50",
                [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, match.c_str(), -1, SQLITE_TRANSIENT); });
        });
    });
}
BENCHMARK(BM_HybridSearch100kBareFts)->Unit(benchmark::kMillisecond);

// A page of 100 rows of the browse list at a random offset.
void BM_Browse100k(benchmark::State& state) {
    Search search(search_store());
    std::mt19937 rng(3);
    std::vector<double> ms;
    timed(
        state, ms,
        [&] {
            auto r = search.browse(Narrowing{}, 100, rng() % 99900);
            if (!r) state.SkipWithError(r.error().c_str());
            benchmark::DoNotOptimize(r);
        },
        max_within(20));
}
BENCHMARK(BM_Browse100k)->Unit(benchmark::kMillisecond);

void BM_Browse100kBareSqlite(benchmark::State& state) {
    Store& store = search_store();
    std::mt19937 rng(3);
    std::vector<double> ms;
    timed(state, ms, [&] {
        const int offset = static_cast<int>(rng() % 99900);
        store.read_db([&](sqlite3* db) {
            bare_rows(db, "SELECT count(*) FROM files", [](sqlite3_stmt*) {});
            return bare_rows(
                db,
                "SELECT id, library_root, relative_path, file_path, name, description, sample_rate, "
                "channels, duration FROM files ORDER BY library_root, relative_path LIMIT 100 OFFSET ?",
                [&](sqlite3_stmt* s) { sqlite3_bind_int(s, 1, offset); });
        });
    });
}
BENCHMARK(BM_Browse100kBareSqlite)->Unit(benchmark::kMillisecond);

// The empty query: the first 50 rows in library order.
void BM_EmptyQuery100k(benchmark::State& state) {
    Search search(search_store());
    std::vector<double> ms;
    timed(state, ms, [&] {
        auto r = search.text("", SearchRequest{});
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    });
}
BENCHMARK(BM_EmptyQuery100k)->Unit(benchmark::kMillisecond);

void BM_EmptyQuery100kBareSqlite(benchmark::State& state) {
    Store& store = search_store();
    std::vector<double> ms;
    timed(state, ms, [&] {
        store.read_db([&](sqlite3* db) {
            return bare_rows(
                db,
                "SELECT id, library_root, relative_path, file_path, name, description, sample_rate, "
                "channels, duration FROM files ORDER BY library_root, relative_path LIMIT 50",
                [](sqlite3_stmt*) {});
        });
    });
}
BENCHMARK(BM_EmptyQuery100kBareSqlite)->Unit(benchmark::kMillisecond);

// Search by example: every vector in scope scored against one.
void BM_ByExample100k(benchmark::State& state) {
    Search search(search_store());
    const std::vector<float> probe = synthetic(123456).info.features;
    std::vector<double> ms;
    timed(
        state, ms,
        [&] {
            auto r = search.similar(probe, SearchRequest{});
            if (!r) state.SkipWithError(r.error().c_str());
            benchmark::DoNotOptimize(r);
        },
        max_within(50));
}
BENCHMARK(BM_ByExample100k)->Unit(benchmark::kMillisecond);

void BM_ByExample100kBareSqlite(benchmark::State& state) {
    Store& store = search_store();
    std::vector<double> ms;
    timed(state, ms, [&] {
        store.read_db(
            [&](sqlite3* db) { return bare_rows(db, "SELECT features FROM files", [](sqlite3_stmt*) {}); });
    });
}
BENCHMARK(BM_ByExample100kBareSqlite)->Unit(benchmark::kMillisecond);

// The page's lock: a blended search within 10,000 ids, every match as an id.
std::set<std::int64_t> lock_ids() {
    std::mt19937 rng(4);
    std::set<std::int64_t> ids;
    while (ids.size() < 10000) ids.insert(1 + static_cast<std::int64_t>(rng() % 100000));
    return ids;
}

void BM_LockRequest100k(benchmark::State& state) {
    Search search(search_store());
    std::mt19937 rng(5);
    SearchRequest req;
    req.every_term = false;
    req.top_k = 10000;
    req.ids_only = true;
    req.narrowing.within_ids = lock_ids();
    std::vector<double> ms;
    timed(state, ms, [&] {
        auto r = search.text(common_words(rng), req);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    });
}
BENCHMARK(BM_LockRequest100k)->Unit(benchmark::kMillisecond);

void BM_LockRequest100kBareSqlite(benchmark::State& state) {
    Store& store = search_store();
    std::mt19937 rng(5);
    const std::set<std::int64_t> within = lock_ids();
    std::vector<double> ms;
    timed(state, ms, [&] {
        std::string match;
        std::istringstream in(common_words(rng));
        for (std::string w; in >> w;) match += (match.empty() ? "\"" : " OR \"") + w + "\"*";
        store.read_db([&](sqlite3* db) {
            // The matches ranked, those among the ids kept (an IN list on the text index's rowid
            // makes it run the MATCH once per id).
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db, "SELECT rowid FROM files_fts WHERE files_fts MATCH ? ORDER BY rank", -1,
                               &s, nullptr);
            sqlite3_bind_text(s, 1, match.c_str(), -1, SQLITE_TRANSIENT);
            std::int64_t kept = 0;
            while (sqlite3_step(s) == SQLITE_ROW) kept += within.count(sqlite3_column_int64(s, 0));
            sqlite3_finalize(s);
            return kept;
        });
    });
}
BENCHMARK(BM_LockRequest100kBareSqlite)->Unit(benchmark::kMillisecond);

// The stream route's lookup of a file by id while range(0) other threads page the browse list.
void BM_StreamLookupWhileBrowsing100k(benchmark::State& state) {
    Store& store = search_store();
    Search search(store);
    std::atomic<bool> stop{false};
    std::vector<std::thread> browsers;
    for (int t = 0; t < state.range(0); ++t)
        browsers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(10 + t));
            while (!stop) benchmark::DoNotOptimize(search.browse(Narrowing{}, 100, rng() % 99900));
        });
    std::mt19937 rng(6);
    std::vector<double> ms;
    timed(
        state, ms,
        [&] { benchmark::DoNotOptimize(store.file_by_id(1 + static_cast<std::int64_t>(rng() % 100000))); },
        max_within(2));
    stop = true;
    for (auto& b : browsers) b.join();
}
BENCHMARK(BM_StreamLookupWhileBrowsing100k)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestShortWavs(benchmark::State& state) {
    TempDir dir;
    const int files = static_cast<int>(state.range(0));
    const fs::path lib = dir.path() / "lib";
    for (int i = 0; i < files; ++i) {
        fs::create_directories(lib / std::to_string(i % 10));
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        const auto p = lib / std::to_string(i % 10) / ("short_" + std::to_string(i) + ".wav");
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        std::vector<float> buf(4800 * 2);  // 0.1 s
        for (std::size_t k = 0; k < buf.size(); ++k)
            buf[k] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(k + i)));
        sf_writef_float(f, buf.data(), 4800);
        sf_close(f);
    }
    double total_files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dir.path() / "index.sqlite3");
        fs::remove(dir.path() / "index.sqlite3-wal");
        fs::remove(dir.path() / "index.sqlite3-shm");
        auto store = Store::open(dir.path() / "index.sqlite3");
        (void)(*store)->add_library(lib.string());
        Ingest ingest(**store, dir.path() / ".ingest_in_progress");
        state.ResumeTiming();
        ingest.start({lib.string()}, false);
        ingest.wait_idle();
        total_files += files;
        state.PauseTiming();
        if ((*store)->file_count() != files) state.SkipWithError("not every file was indexed");
        state.ResumeTiming();
    }
    state.counters["files_per_s"] = benchmark::Counter(total_files, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestShortWavs)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 64 MiB WAV indexed and served by an in-process server.
struct RangeServer {
    TempDir dir;
    fs::path file;
    std::unique_ptr<Store> store;
    std::unique_ptr<Ingest> ingest;
    std::unique_ptr<Server> server;
    std::thread thread;
    int port = 0;
    std::int64_t id = 0;
    std::uint64_t size = 0;

    RangeServer() {
        file = dir.path() / "lib" / "big.wav";
        fs::create_directories(file.parent_path());
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
        std::vector<float> buf(48000 * 2);
        for (std::size_t k = 0; k < buf.size(); ++k)
            buf[k] = 0.3f * static_cast<float>(std::sin(0.001 * static_cast<double>(k)));
        for (int s = 0; s < 350; ++s) sf_writef_float(f, buf.data(), 48000);
        sf_close(f);
        size = fs::file_size(file);
        store = std::move(Store::open(dir.path() / "index.sqlite3").value());
        (void)store->add_library((dir.path() / "lib").string());
        ingest = std::make_unique<Ingest>(*store, dir.path() / ".marker");
        ingest->start({(dir.path() / "lib").string()}, false);
        ingest->wait_idle();
        id = store->file_by_path(file.string())->id;
        StandinConfig cfg;
        cfg.token = std::string(64, 'b');
        cfg.warmup = std::chrono::milliseconds(0);
        server = std::make_unique<Server>(cfg, *store, *ingest);
        port = server->bind().value();
        thread = std::thread([this] { server->run(); });
    }
    ~RangeServer() {
        server->stop();
        thread.join();
    }
};

constexpr std::uint64_t kMiB = 1 << 20;

// Read through the back end's own HTTP client, on one kept-alive connection.
void BM_RangeRead1MiB(benchmark::State& state) {
    static RangeServer rs;
    const velmo::platform::http::Client client({std::string(64, 'b'), std::chrono::seconds(10)});
    const std::string url =
        "http://127.0.0.1:" + std::to_string(rs.port) + "/file/" + std::to_string(rs.id) + "/stream";
    std::mt19937_64 rng(3);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const std::uint64_t at = (rng() % (rs.size / kMiB - 1)) * kMiB;
        velmo::platform::http::Request rq;
        rq.range = velmo::platform::http::ByteRange{at, at + kMiB - 1};
        auto r = client.get(url, rq);
        if (!r.ok() || r->status != 206 || r->body.size() != kMiB) {
            state.SkipWithError("range read failed");
            break;
        }
        bytes += r->body.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RangeRead1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: pread of the same 1 MiB ranges from the page cache, no HTTP.
void BM_RangeRead1MiBPreadBaseline(benchmark::State& state) {
    static RangeServer rs;
    const int fd = ::open(rs.file.c_str(), O_RDONLY);
    std::vector<char> buf(kMiB);
    std::mt19937_64 rng(3);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const std::uint64_t at = (rng() % (rs.size / kMiB - 1)) * kMiB;
        bytes += static_cast<std::uint64_t>(::pread(fd, buf.data(), kMiB, static_cast<off_t>(at)));
        benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RangeRead1MiBPreadBaseline)->Unit(benchmark::kMicrosecond);

// FLAC files (4 s, stereo, 24-bit, 48 kHz: each served as a decoded WAV copy) indexed and served
// by an in-process server whose data folder has no copy of them yet.
struct DecodedServer {
    static constexpr int kFiles = 100;
    TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<Ingest> ingest;
    std::unique_ptr<Server> server;
    std::thread thread;
    int port = 0;
    std::vector<std::int64_t> ids;

    DecodedServer() {
        const fs::path lib = dir.path() / "lib";
        fs::create_directories(lib);
        std::vector<float> buf(48000 * 4 * 2);
        for (int n = 0; n < kFiles; ++n) {
            const fs::path file = lib / ("take_" + std::to_string(n) + ".flac");
            SF_INFO info{};
            info.samplerate = 48000;
            info.channels = 2;
            info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
            SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
            for (std::size_t k = 0; k < buf.size(); ++k)
                buf[k] = 0.3f * static_cast<float>(std::sin(0.001 * static_cast<double>(k * (n + 1))));
            sf_writef_float(f, buf.data(), 48000 * 4);
            sf_close(f);
        }
        store = std::move(Store::open(dir.path() / "index.sqlite3").value());
        (void)store->add_library(lib.string());
        ingest = std::make_unique<Ingest>(*store, dir.path() / ".marker");
        ingest->start({lib.string()}, false);
        ingest->wait_idle();
        for (int n = 0; n < kFiles; ++n)
            ids.push_back(store->file_by_path((lib / ("take_" + std::to_string(n) + ".flac")).string())->id);
        StandinConfig cfg;
        cfg.token = std::string(64, 'b');
        cfg.warmup = std::chrono::milliseconds(0);
        cfg.data_dir = (dir.path() / "data").string();
        server = std::make_unique<Server>(cfg, *store, *ingest);
        port = server->bind().value();
        thread = std::thread([this] { server->run(); });
    }
    ~DecodedServer() {
        server->stop();
        thread.join();
    }
};

// The engine's first read of a file that is served as a decoded copy: its 64 KiB header window,
// each iteration for a file never streamed before (the copy is made from this request on).
void BM_FirstHeaderWindowOfDecodedFile(benchmark::State& state) {
    static DecodedServer ds;
    const velmo::platform::http::Client client({std::string(64, 'b'), std::chrono::seconds(10)});
    std::vector<double> ms;
    std::size_t next = 0;
    timed(state, ms, [&] {
        const std::string url = "http://127.0.0.1:" + std::to_string(ds.port) + "/file/" +
                                std::to_string(ds.ids[next++ % ds.ids.size()]) + "/stream";
        velmo::platform::http::Request rq;
        rq.range = velmo::platform::http::ByteRange{0, 65535};
        auto r = client.get(url, rq);
        if (!r.ok() || r->status != 206 || r->body.size() != 65536) state.SkipWithError("header read failed");
    });
}
BENCHMARK(BM_FirstHeaderWindowOfDecodedFile)
    ->Iterations(DecodedServer::kFiles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
