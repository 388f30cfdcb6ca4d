// The engine's costs, each beside its goal:
//   render callback per 10 ms block at 48 kHz stereo, direct and stretch path, beside a memcpy of the
//   same output (goal: at most 1 % of the block period direct, 10 % with stretch);
//   native_audio_load to the first non-silent sample for a streamed 1-hour WAV served by the stand-in
//   on loopback, p50, p99 and max over 20 loads (goal: at most 25 ms), beside a whole-file load of
//   the same file;
//   peak resident memory while streaming a 2 GB WAV (goal: at most 150 MB).
//   with --per-call: each render callback of the stretch path timed on its own (p50, p99, max) with
//   a speed change every 0.5 s, beside the stretcher used directly (goal: p99 at most 50 % of the
//   period, max at most 100 %).
// The loads go through the command side as the page's commands do, against the real stand-in
// sidecar and the scripted output device pumped on this thread; run them with --loads. With
// --no-prepare as well, nothing is prepared at start-up, so the first load builds what the engine's
// start needs itself (as one that came straight at start-up would).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <poll.h>
#include <rubberband/RubberBandStretcher.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_audio/commands/command_side.hpp"
#include "native_audio/engine/stream.hpp"
#include "platform/audio/fake/fake_output.hpp"
#include "platform/process/process.hpp"

namespace na = velmo::native_audio;
namespace fake = velmo::platform::audio::fake;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz

struct Engine {
    std::shared_ptr<fake::FakeOutputHost> host = std::make_shared<fake::FakeOutputHost>();
    na::EngineHandle h;
    std::uint64_t seq = 1ull << 32;
    Engine() {
        na::EngineEmitters em;
        em.engine_event = [](const na::EngineEvent&) {};
        em.stream_state = [](const nlohmann::ordered_json&) {};
        em.analysis = [](const na::AnalysisStatus&) {};
        h = na::start_engine(em, host, true).value();
        auto live = std::make_shared<na::Reply<bool>>();
        na::OwnerMsg m;
        m.tag = na::OwnerMsg::Tag::AwaitLive;
        m.live_reply = live;
        h.owner_tx->send(std::move(m));
        bool t;
        live->wait_for(std::chrono::seconds(5), t);
        // The stream's stretcher is built in the background: the stretch path waits for it.
        for (int i = 0; i < 6000; ++i) {
            {
                std::lock_guard<std::mutex> g(h.core->lock);
                if (h.core->state.voices.stretch.impl) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto src = std::make_shared<na::DecodedSource>();
        auto seg = std::make_shared<na::Segment>();
        seg->rate = 48000;
        seg->channels.assign(2, std::vector<float>(48000 * 20));
        for (auto& ch : seg->channels)
            for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = 0.5f * std::sin(i * 0.0576f);
        src->samples = seg;
        auto reply = std::make_shared<na::Reply<na::CommitVerdict>>();
        na::OwnerMsg c;
        c.tag = na::OwnerMsg::Tag::Commit;
        c.a = 1ull << 32;
        c.decoded = src;
        c.layout = velmo::formats::SourceLayout::absent();
        c.commit_reply = reply;
        h.owner_tx->send(std::move(c));
        reply->wait_for(std::chrono::seconds(5), t);
        send(na::EngineMsgKind::Play, 1.0);
    }
    ~Engine() { na::stop_engine(h); }
    void send(na::EngineMsgKind kind, double rate) {
        na::EngineMsg m;
        m.kind = kind;
        m.gen = 1ull << 32;
        m.seq = ++seq;
        m.params.rate = rate;
        m.params.preserve_pitch = true;
        m.params.loop_file = true;  // keeps the voice sounding for the whole run
        na::send_engine_msg(*h.engine_tx, std::move(m));
    }
};

// Share of the 10 ms block period one callback takes.
void report_share(benchmark::State& st, Clock::time_point t0) {
    double per =
        std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(st.iterations());
    st.counters["pct_of_10ms"] = per / 0.010 * 100.0;
}

void BM_RenderDirect(benchmark::State& st) {
    Engine e;
    std::vector<float> buf(kFrames * 2);
    e.host->pump_into(buf, 0.02);
    auto t0 = Clock::now();
    for (auto _ : st) {
        e.host->pump_into(buf, 0.02);
        benchmark::DoNotOptimize(buf.data());
    }
    report_share(st, t0);
}

void BM_RenderStretch(benchmark::State& st) {
    Engine e;
    std::vector<float> buf(kFrames * 2);
    e.host->pump_into(buf, 0.02);
    e.send(na::EngineMsgKind::Sync, 1.5);
    for (int i = 0; i < 50; ++i) e.host->pump_into(buf, 0.02);  // past the crossfade
    auto t0 = Clock::now();
    for (auto _ : st) {
        e.host->pump_into(buf, 0.02);
        benchmark::DoNotOptimize(buf.data());
    }
    report_share(st, t0);
}

void BM_MemcpyOfTheBlock(benchmark::State& st) {
    std::vector<float> src(kFrames * 2, 0.25f), dst(kFrames * 2);
    auto t0 = Clock::now();
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), dst.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report_share(st, t0);
}

BENCHMARK(BM_RenderDirect)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_RenderStretch)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_MemcpyOfTheBlock)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

// ---- Loads against the stand-in ---------------------------------------------------------------------

void write_wav(const fs::path& p, std::uint64_t data_bytes, std::uint16_t channels) {
    std::ofstream f(p, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes + 36, 0xFFFFFFFFu)));
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(48000);
    u32(48000 * 2 * channels);
    u16(2 * channels);
    u16(16);
    f.write("data", 4);
    u32(static_cast<std::uint32_t>(data_bytes));
    std::vector<std::int16_t> block(48000 * channels);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i / channels) * 0.0576));
    std::uint64_t left = data_bytes;
    while (left > 0) {
        std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 2);
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

struct Standin {
    std::shared_ptr<velmo::platform::process::ChildProcess> child;
    int port = 0;
    std::string token = std::string(64, 'b');
    Standin(const fs::path& data, std::vector<std::pair<std::string, std::string>> extra = {}) {
        const char* b = std::getenv("VELMO_BUILD_DIR");
        velmo::platform::process::SpawnOptions o;
        o.program = fs::path(b && *b ? b : "build") / "bin" / "velmo-search-sidecar" / "velmo-search-sidecar";
        o.env = {{"DATA_DIR", data.string()},
                 {"MODELS_DIR", (data / "models").string()},
                 {"SIDECAR_PORT", "0"},
                 {"VELMO_SIDECAR_TOKEN", token},
                 {"VELMO_STANDIN_WARMUP_MS", "0"},
                 {"VELMO_SIDECAR_INSTANCE", "0123456789abcdef0123456789abcdef.0"},
                 {"VELMO_SIDECAR_GEN", "0"},
                 {"VELMO_LAUNCH_ID", "bench"}};
        for (auto& e : extra) o.env.push_back(e);
        o.pipe_stderr = false;
        auto c = velmo::platform::process::spawn(o);
        if (!c.ok()) throw std::runtime_error("cannot start the stand-in: " + c.error().message);
        child = c.value();
        auto fd = child->take_stdout();
        std::string line;
        char ch;
        while (::read(fd.get(), &ch, 1) == 1) {
            if (ch == '\n') {
                if (line.rfind("SIDECAR_PORT=", 0) == 0) {
                    port = std::stoi(line.substr(13));
                    break;
                }
                line.clear();
            } else {
                line += ch;
            }
        }
        std::thread([fd = std::move(fd)]() mutable {
            char buf[4096];
            while (::read(fd.get(), buf, sizeof buf) > 0) {
            }
        }).detach();
    }
    ~Standin() {
        child->send_signal(SIGTERM);
        (void)child->wait();
    }
    Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        httplib::Headers h{{"Authorization", "Bearer " + token}};
        auto r = method == "POST" ? c.Post(path.c_str(), h, body.dump(), "application/json")
                                  : c.Get(path.c_str(), h);
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }
    std::int64_t setup_and_find(const fs::path& root, const std::string& stem) {
        call("POST", "/library/setup", Json{{"paths", {root.string()}}});
        for (int i = 0; i < 6000; ++i) {
            auto st = call("GET", "/library/status");
            if (st.is_object() && st["success"] == true && st["data"]["is_ingesting"] == false) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int i = 0; i < 500; ++i) {
            auto r = call("POST", "/search/text", Json{{"query", stem}, {"top_k", 5}});
            if (r.is_object() && r["success"] == true && !r["data"].empty()) return r["data"][0]["id"];
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("file not indexed");
    }
};

std::shared_ptr<fake::FakeOutputHost> g_host;
double g_answered_ms = 0.0;

bool g_prepare = true;

void attach_command_side() {
    static bool done = false;
    if (done) return;
    done = true;
    g_host = std::make_shared<fake::FakeOutputHost>();
    // As the application's start-up does, long before its first load.
    if (g_prepare) na::prepare_engine_start();
    na::CommandEnv env;
    env.blocks_issued = [] { return std::uint64_t{1000}; };
    env.output_host = [] { return velmo::platform::audio::OutputHostPtr(g_host); };
    na::set_command_env(std::move(env));
}

// The median, the 99th percentile and the worst of a set of figures.
struct Spread {
    double p50 = 0, p99 = 0, max = 0;
};
Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1,
                          static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.999999))];
    };
    return {at(0.5), at(0.99), v.back()};
}

// Milliseconds from the load command to the first non-silent sample the device receives.
// With `cold`, the engine is started anew by the load (the first load of a process).
double load_to_first_sound(Standin& s, std::int64_t id, std::uint64_t request, bool& streamed,
                           bool cold = true) {
    if (cold) na::reset_engine_for_tests();
    auto t0 = Clock::now();
    na::LoadArgs a{id, request, std::nullopt, static_cast<std::uint16_t>(s.port), s.token};
    auto r = na::native_audio_load(a);
    if (!r.ok()) throw std::runtime_error(r.error().to_text());
    g_answered_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    streamed = r.value()["streamed"];
    std::uint64_t gen = r.value()["gen"];
    Json cmd{{"kind", "play"},
             {"seq", request + 1},
             {"gen", gen},
             {"pos_s", 0.0},
             {"params",
              {{"rate", 1.0},
               {"pitch_semitones", 0.0},
               {"preserve_pitch", true},
               {"volume", 1.0},
               {"region_start_s", nullptr},
               {"region_end_s", nullptr},
               {"loop_region", false},
               {"loop_file", false}}}};
    if (!na::native_audio_cmd(na::parse_native_cmd(cmd)).ok()) throw std::runtime_error("play refused");
    std::vector<float> buf(128 * 2);
    while (Clock::now() - t0 < std::chrono::seconds(30)) {
        if (g_host->pump_into(buf, 0.0))
            for (float v : buf)
                if (v != 0.0f) return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    throw std::runtime_error("no sound within 30 s");
}

std::size_t proc_status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string l;
    while (std::getline(in, l))
        if (l.rfind(key, 0) == 0) return std::stoul(l.substr(std::strlen(key)));
    return 0;
}

void run_load_figures() {
    attach_command_side();
    fs::path dir = fs::temp_directory_path() / ("velmo-engine-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "lib");
    write_wav(dir / "lib" / "hour_take.wav", 3600ull * 48000 * 2 * 2, 2);  // 1 hour, stereo, 16-bit
    {
        Standin s(dir / "data");
        auto id = s.setup_and_find(dir / "lib", "hour_take");
        bool streamed = false;
        double cold = load_to_first_sound(s, id, (1ull << 32) + 10, streamed, true);
        double cold_answered = g_answered_ms;
        std::vector<double> sound, answered;
        for (int i = 0; i < 20; ++i) {
            sound.push_back(load_to_first_sound(s, id, (1ull << 32) + 10 * (i + 2), streamed, false));
            answered.push_back(g_answered_ms);
        }
        const Spread first = spread_of(sound), answer = spread_of(answered);
        std::printf(
            "load to first sound, streamed 1-hour WAV, engine running, 20 loads: p50 %.2f  p99 %.2f  max "
            "%.2f ms "
            "(load answered: p50 %.2f  p99 %.2f  max %.2f ms; goal <= 25 ms; streamed=%s)\n",
            first.p50, first.p99, first.max, answer.p50, answer.p99, answer.max, streamed ? "true" : "false");
        std::printf(
            "load to first sound, streamed 1-hour WAV, first load of the process (engine start and output "
            "open included, %s): %.2f ms (load answered at %.2f ms)\n",
            g_prepare ? "prepared at start-up" : "nothing prepared", cold, cold_answered);
    }
    fs::remove(dir / "lib" / "hour_take.wav");
    na::reset_engine_for_tests();
    // 2 GB streamed: the resident window, not the file, decides the memory.
    write_wav(dir / "lib" / "big_take.wav", 2'000'000'000ull, 2);
    {
        Standin s(dir / "data3");
        auto id = s.setup_and_find(dir / "lib", "big_take");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::size_t before = proc_status_kib("VmRSS:");
        bool streamed = false;
        load_to_first_sound(s, id, (1ull << 32) + 200, streamed);
        // Play for 20 s of engine time as fast as the fill allows, with seeks across the file.
        std::vector<float> buf(4800 * 2);
        auto until = Clock::now() + std::chrono::seconds(6);
        std::size_t peak = 0;
        while (Clock::now() < until) {
            g_host->pump_into(buf, 0.0);
            peak = std::max(peak, proc_status_kib("VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::printf(
            "streaming a 2 GB WAV: peak resident %.1f MB (process %.1f MB before the load; goal <= 150 MB; "
            "streamed=%s)\n",
            peak / 1024.0, before / 1024.0, streamed ? "true" : "false");
        na::reset_engine_for_tests();
    }
    fs::remove(dir / "lib" / "big_take.wav");
    write_wav(dir / "lib" / "hour_take.wav", 3600ull * 48000 * 2 * 2, 2);
    {
        Standin s(dir / "data2", {{"VELMO_STANDIN_IGNORE_RANGE", "1"}});
        auto id = s.setup_and_find(dir / "lib", "hour_take");
        bool streamed = true;
        double whole = load_to_first_sound(s, id, (1ull << 32) + 100, streamed);
        std::printf("load to first sound, whole-file load of the same file: %.2f ms (streamed=%s)\n", whole,
                    streamed ? "true" : "false");
        na::reset_engine_for_tests();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// ---- Per-callback cost with speed changes -----------------------------------------------------------

void print_spread(const char* what, const Spread& s) {
    std::printf("%-48s p50 %6.3f ms (%5.1f %%)  p99 %6.3f ms (%5.1f %%)  max %6.3f ms (%5.1f %%)\n", what,
                s.p50, s.p50 / 10.0 * 100.0, s.p99, s.p99 / 10.0 * 100.0, s.max, s.max / 10.0 * 100.0);
}

// Each 10 ms callback timed on its own, at 1.5x with a change of speed every 0.5 s (1.5x and 1.25x in
// turn), for `seconds` of output per run, the worst of `runs` runs; beside the stretcher used directly
// with the engine's options on the same ratios and blocks. Goal: p99 at most 50 % of the period, max
// at most 100 %.
void run_per_callback_figures(int runs, int seconds) {
    const int calls = seconds * 100;
    std::vector<double> engine_ms, direct_ms;
    for (int r = 0; r < runs; ++r) {
        Engine e;
        std::vector<float> buf(kFrames * 2);
        e.host->pump_into(buf, 0.02);
        e.send(na::EngineMsgKind::Sync, 1.5);
        for (int i = 0; i < 50; ++i) e.host->pump_into(buf, 0.02);  // past the crossfade
        for (int i = 0; i < calls; ++i) {
            if (i % 50 == 0) e.send(na::EngineMsgKind::Sync, (i / 50) % 2 ? 1.25 : 1.5);
            const auto t0 = Clock::now();
            e.host->pump_into(buf, 0.02);
            engine_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    using RubberBand::RubberBandStretcher;
    const int options = RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFaster |
                        RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionTransientsSmooth |
                        RubberBandStretcher::OptionChannelsTogether |
                        RubberBandStretcher::OptionThreadingNever;
    for (int r = 0; r < runs; ++r) {
        RubberBandStretcher st(48000, 2, options, 1.0 / 1.5, 1.0);
        std::vector<float> in_l(48000), in_r(48000), out_l(kFrames), out_r(kFrames);
        for (std::size_t i = 0; i < in_l.size(); ++i)
            in_l[i] = in_r[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0576f);
        std::size_t cursor = 0;
        auto feed = [&] {
            std::size_t need = std::max<std::size_t>(st.getSamplesRequired(), 1);
            need = std::min<std::size_t>(need, 4096);
            if (cursor + need > in_l.size()) cursor = 0;
            const float* ins[2] = {in_l.data() + cursor, in_r.data() + cursor};
            st.process(ins, need, false);
            cursor += need;
        };
        for (int i = 0; i < 50 + calls; ++i) {
            if (i >= 50 && (i - 50) % 50 == 0) st.setTimeRatio(1.0 / (((i - 50) / 50) % 2 ? 1.25 : 1.5));
            const auto t0 = Clock::now();
            while (st.available() < static_cast<int>(kFrames)) feed();
            float* outs[2] = {out_l.data(), out_r.data()};
            st.retrieve(outs, kFrames);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (i >= 50) direct_ms.push_back(ms);
        }
    }
    std::printf(
        "per 10 ms callback at 48 kHz stereo, 1.5x with a speed change every 0.5 s, %d runs of %d s\n", runs,
        seconds);
    print_spread("engine stretch path (render callback)", spread_of(engine_ms));
    print_spread("stretcher used directly (same options, ratios)", spread_of(direct_ms));
    std::printf("goal: engine p99 <= 50 %%, max <= 100 %% of the period\n");
}

}  // namespace

int main(int argc, char** argv) {
    // --per-call prints the per-callback spread of the stretch path beside the stretcher used
    // directly (--runs N, --seconds S).
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--per-call") {
            int runs = 3, seconds = 60;
            for (int j = 1; j + 1 < argc; ++j) {
                if (std::string(argv[j]) == "--runs") runs = std::max(1, std::atoi(argv[j + 1]));
                if (std::string(argv[j]) == "--seconds") seconds = std::max(1, std::atoi(argv[j + 1]));
            }
            run_per_callback_figures(runs, seconds);
            return 0;
        }
    // --loads runs only the load and memory figures (in a process of their own, so the render
    // benchmarks' buffers do not count into the resident memory).
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--loads") {
            for (int j = 1; j < argc; ++j)
                if (std::string(argv[j]) == "--no-prepare") g_prepare = false;
            run_load_figures();
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
