// The output path on a private PulseAudio server with a null sink, each figure beside its goal:
//   the output latency the engine's anchors carry against the server's own figure for the same
//   stream (buffer plus sink latency of its sink input, read with pactl) (goal: within 1 ms);
//   processor time of the stream owner and the two watchdog threads, idle with the stream open and
//   while a tone plays (goal: at most 0.5 % of one core together).
// Usage: native_audio_output_bench [seconds per phase, default 10]
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native_audio/engine/stream.hpp"
#include "platform/audio/pulse/pulse_output.hpp"
#include "server.hpp"
#include "util/thread.hpp"

namespace na = velmo::native_audio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One engine anchor, copied out of the event callback. mono_us counts microseconds from the
// engine's clock_origin, the same base main uses for ServerFigure, so the two stamps can be
// subtracted.
struct Anchor {
    std::uint64_t mono_us = 0;
    double latency_s = 0;
    // Feeds a count in the printed summary; an anchor without it still takes part in the
    // comparison.
    bool evidence = false;
};

// One pactl reading, stamped at the middle of the call that fetched it.
struct ServerFigure {
    std::uint64_t mono_us = 0;
    double latency_s = 0;
};

// Buffer plus sink latency of the only sink input, in seconds; negative when none is listed.
double server_latency(const velmo::testing::PulseServer& server) {
    std::string out;
    if (server.pactl({"list", "sink-inputs"}, &out) != 0) return -1;
    // Static, so the patterns are compiled once and not on each poll of the latency loop.
    static const std::regex buffer(R"(Buffer Latency: ([0-9]+) usec)"),
        sink(R"(Sink Latency: ([0-9]+) usec)");
    std::smatch b, s;
    // Both figures must be present, since a sum with one part missing would look like a plausible
    // but short latency.
    if (!std::regex_search(out, b, buffer) || !std::regex_search(out, s, sink)) return -1;
    // pactl prints microseconds: 20000 of buffer and 5000 of sink give 0.025 s.
    return (std::stod(b[1]) + std::stod(s[1])) / 1e6;
}

// Processor time of one thread: utime + stime from its stat (clock ticks) and the run time from
// its schedstat (nanoseconds).
struct CpuTime {
    // Moves in whole clock ticks. At 100 ticks a second one tick is 10 ms, or 0.1 % of a 10 s
    // phase, so the finer schedstat figure is kept beside it.
    double stat_s = 0;
    double sched_s = 0;
};

// Searches this process's own threads, so the engine has to run in-process. The name goes through
// os_thread_name first because Linux keeps at most 15 bytes of a thread name in comm. The first
// match wins; nullopt means no such thread.
std::optional<pid_t> thread_named(const std::string& name) {
    const std::string comm = velmo::util::os_thread_name(name);
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string c;
        std::getline(in, c);
        if (c == comm) return static_cast<pid_t>(std::stol(e.path().filename().string()));
    }
    return std::nullopt;
}

// Totals since the thread began, so callers subtract two readings. A file that can't be read
// leaves its figure at zero.
CpuTime cpu_of(pid_t tid) {
    CpuTime t;
    const fs::path dir = fs::path("/proc/self/task") / std::to_string(tid);
    std::ifstream st(dir / "stat");
    std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // The last bracket ends the thread name, which may itself hold spaces or brackets and would
    // shift the fields if the whole line were split.
    auto close = all.rfind(')');
    if (close != std::string::npos) {
        // Skipping the bracket and the space makes f[0] field 3, so field 14 is f[11] and field 15
        // is f[12]. At 100 ticks a second, 30 and 20 ticks add up to 0.5 s.
        std::istringstream rest(all.substr(close + 2));
        std::vector<std::string> f;
        std::string x;
        while (rest >> x) f.push_back(x);
        // After the name: state is field 3, utime field 14, stime field 15.
        if (f.size() > 12)
            t.stat_s = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream ss(dir / "schedstat");
    double ns = 0;
    if (ss >> ns) t.sched_s = ns / 1e9;
    return t;
}

const char* kThreads[] = {"native-audio-stream", "native-audio-owner-watchdog", "native-audio-delivery"};

// Reads the threads' processor time, sleeps, reads it again and prints the difference as a share
// of the elapsed time. It blocks the caller, so whatever is to be measured must already be under
// way.
void cpu_phase(const char* phase, double seconds) {
    std::vector<std::pair<const char*, pid_t>> tids;
    // A thread that isn't found is left out of the totals; the count printed at the end shows
    // whether the sum covers all three.
    for (const char* n : kThreads)
        if (auto t = thread_named(n)) tids.emplace_back(n, *t);
    // Kept in the order of tids, so before[i] belongs to tids[i].
    std::vector<CpuTime> before;
    for (auto& [n, t] : tids) before.push_back(cpu_of(t));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Measured, because a sleep may overrun the time asked for.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double total_stat = 0, total_sched = 0;
    for (std::size_t i = 0; i < tids.size(); ++i) {
        auto after = cpu_of(tids[i].second);
        // 0.05 s of processor time over 10 s is 0.5 %.
        const double stat_pct = 100.0 * (after.stat_s - before[i].stat_s) / wall;
        const double sched_pct = 100.0 * (after.sched_s - before[i].sched_s) / wall;
        total_stat += stat_pct;
        total_sched += sched_pct;
        std::printf("  %-28s %s: %.3f %% of one core (stat ticks), %.4f %% (schedstat)\n", tids[i].first,
                    phase, stat_pct, sched_pct);
    }
    std::printf(
        "cpu, owner + watchdogs, %s over %.1f s: %.3f %% of one core (stat ticks), %.4f %% (schedstat); "
        "goal <= 0.5 %% (%zu of 3 threads found)\n",
        phase, wall, total_stat, total_sched, tids.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number reads as 0 and so becomes the 2 s minimum.
    const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 10.0;
    velmo::testing::PulseServer server;
    if (!server.running()) {
        std::fprintf(stderr, "no private sound server: %s\n", server.failure().c_str());
        return 1;
    }
    // The event callback holds both by reference, so they must outlive the engine's events. The
    // mutex is needed because main reads the list while the engine is still adding to it.
    std::mutex m;
    std::vector<Anchor> anchors;
    na::EngineEmitters em;
    em.engine_event = [&](const na::EngineEvent& e) {
        if (e.kind != na::EngineEventKind::Anchor) return;
        std::lock_guard<std::mutex> g(m);
        anchors.push_back({e.mono_us, e.latency_s, e.latency_evidence});
    };
    em.stream_state = [](const nlohmann::ordered_json&) {};
    em.analysis = [](const na::AnalysisStatus&) {};
    auto started = na::start_engine(em, velmo::platform::audio::pulse::make_pulse_host(), true);
    if (!started.ok()) {
        std::fprintf(stderr, "engine start failed: %s\n", started.error().c_str());
        return 1;
    }
    na::EngineHandle h = started.value();
    // Shared with the message, so main giving up after its timeout does not destroy a reply the
    // other side still holds.
    auto live = std::make_shared<na::Reply<bool>>();
    na::OwnerMsg await;
    await.tag = na::OwnerMsg::Tag::AwaitLive;
    await.live_reply = live;
    h.owner_tx->send(std::move(await));
    bool timed_out = false;
    // A timeout and an answer of false are treated alike.
    if (!live->wait_for(std::chrono::seconds(10), timed_out).value_or(false)) {
        std::fprintf(stderr, "no output stream opened\n");
        return 1;
    }
    // Read once the stream is live. The tone, its segment and the chunk length below all use this
    // rate.
    const std::uint32_t rate = h.device_rate->load();

    // Keeps start-up work out of the idle figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu_phase("idle", seconds);

    // A tone as long as the playing phase and the latency sampling together.
    const std::uint64_t gen = (1ull << 32) + 1;
    auto src = std::make_shared<na::DecodedSource>();
    auto seg = std::make_shared<na::Segment>();
    seg->rate = rate;
    // Ten seconds per phase at 48000 Hz gives 25 s, or 1,200,000 frames per channel. The 5 s
    // beyond the two phases cover the time between steps.
    const auto n = static_cast<std::size_t>((2 * seconds + 5) * rate);
    seg->channels.assign(2, std::vector<float>(n));
    // A 1 kHz sine at a quarter of full scale, the same in both channels; at 48000 Hz one cycle is
    // 48 samples.
    for (auto& ch : seg->channels)
        for (std::size_t i = 0; i < n; ++i)
            ch[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / rate));
    src->samples = seg;
    auto verdict = std::make_shared<na::Reply<na::CommitVerdict>>();
    na::OwnerMsg commit;
    commit.tag = na::OwnerMsg::Tag::Commit;
    commit.a = gen;
    commit.decoded = src;
    commit.layout = velmo::formats::SourceLayout::absent();
    commit.commit_reply = verdict;
    h.owner_tx->send(std::move(commit));
    // Play travels through a different channel from Commit, so queue order can't put one before
    // the other. Waiting for the verdict does.
    auto v = verdict->wait_for(std::chrono::seconds(10), timed_out);
    if (!v || v->kind != na::CommitVerdict::Kind::Committed) {
        std::fprintf(stderr, "commit failed\n");
        return 1;
    }
    na::EngineMsg play;
    play.kind = na::EngineMsgKind::Play;
    play.gen = gen;
    play.seq = (1ull << 32) + 2;
    play.params.preserve_pitch = true;
    na::send_engine_msg(*h.engine_tx, std::move(play));

    // Latency: the server's figure four times a second beside the engine's drift anchors (one a second).
    std::vector<ServerFigure> figures;
    // Taken before and after the sampling loop, so the differences give the mean callback size
    // while the tone plays.
    const std::uint64_t frames0 = h.delivery_counters->frames.load(),
                        callbacks0 = h.delivery_counters->callbacks.load();
    const auto lat_end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < lat_end) {
        const auto a = Clock::now();
        const double l = server_latency(server);
        const auto b = Clock::now();
        if (l >= 0) {
            // The pactl call takes time and its reading falls somewhere inside it. With the
            // midpoint as the stamp, a 20 ms call is at most 10 ms out.
            const auto mid = a + (b - a) / 2;
            figures.push_back(
                {static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(mid - h.clock_origin).count()),
                 l});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // 480,000 frames in 1000 callbacks are 480 frames each, a chunk of 10 ms at 48000 Hz. Without
    // new callbacks the chunk counts as zero, which avoids a division by zero.
    const std::uint64_t frames1 = h.delivery_counters->frames.load(),
                        callbacks1 = h.delivery_counters->callbacks.load();
    // The engine reads its latency as a callback starts, when the server's buffer is at its lowest;
    // the server's figure, read at any moment, is on average half a callback's chunk higher.
    const double chunk_s = callbacks1 > callbacks0 ? static_cast<double>(frames1 - frames0) /
                                                         static_cast<double>(callbacks1 - callbacks0) / rate
                                                   : 0.0;
    std::vector<double> diffs;
    double engine_sum = 0, server_sum = 0;
    std::size_t with_evidence = 0;
    {
        // The engine is still running, and an anchor added now could move the vector's storage
        // under this loop.
        std::lock_guard<std::mutex> g(m);
        for (const auto& an : anchors) {
            // Counted ahead of the distance test, so it covers all anchors received so far, paired
            // or not.
            if (an.evidence) ++with_evidence;
            const ServerFigure* best = nullptr;
            // Finds the figure nearest in time. The unsigned difference wraps when the figure is
            // older, and the signed cast restores it: 100 - 150 becomes -50, a distance of 50. On
            // a tie the earlier figure stays.
            for (const auto& f : figures)
                if (!best || std::llabs(static_cast<long long>(f.mono_us - an.mono_us)) <
                                 std::llabs(static_cast<long long>(best->mono_us - an.mono_us)))
                    best = &f;
            // Anchors from the idle phase, long before the first pactl reading, drop out here.
            if (!best || std::llabs(static_cast<long long>(best->mono_us - an.mono_us)) > 200'000) continue;
            diffs.push_back(std::fabs(an.latency_s - best->latency_s) * 1000.0);
            engine_sum += an.latency_s;
            server_sum += best->latency_s;
        }
    }
    if (diffs.empty()) {
        std::printf(
            "output latency: no anchor had a server figure within 200 ms (%zu anchors, %zu figures)\n",
            anchors.size(), figures.size());
    } else {
        // Sorting puts the median at size / 2, the upper of the middle two for an even count, and
        // the worst at the back.
        std::sort(diffs.begin(), diffs.end());
        std::printf(
            "output latency, engine anchors vs the server's sink-input latency: median |diff| %.3f ms, worst "
            "%.3f ms over %zu anchors (%zu with latency evidence; mean engine %.2f ms, server %.2f ms); "
            "goal within 1 ms\n",
            diffs[diffs.size() / 2], diffs.back(), diffs.size(), with_evidence,
            1000.0 * engine_sum / diffs.size(), 1000.0 * server_sum / diffs.size());
        // A second comparison without pairing: the mean of all anchors, idle ones included,
        // against the mean of all server figures.
        double all_engine = 0, all_server = 0;
        {
            std::lock_guard<std::mutex> g(m);
            for (const auto& an : anchors) all_engine += an.latency_s;
            all_engine /= static_cast<double>(std::max<std::size_t>(anchors.size(), 1));
        }
        for (const auto& f : figures) all_server += f.latency_s;
        all_server /= static_cast<double>(std::max<std::size_t>(figures.size(), 1));
        // With a 10 ms chunk this adds 5 ms to the engine's mean.
        const double engine_avg = all_engine + chunk_s / 2;
        std::printf(
            "output latency, time-averaged: engine anchors %.3f ms + half a callback chunk (%.3f ms) = %.3f "
            "ms, "
            "server %.3f ms over %zu readings: |diff| %.3f ms; goal within 1 ms\n",
            1000.0 * all_engine, 500.0 * chunk_s, 1000.0 * engine_avg, 1000.0 * all_server, figures.size(),
            1000.0 * std::fabs(engine_avg - all_server));
    }

    // Runs after the latency loop, so the pactl polling does not disturb it; the tone is long
    // enough to last through both.
    cpu_phase("playing", seconds);
    na::stop_engine(h);
    // The callback's captured locals and the private server stay alive a little longer after the
    // stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}
