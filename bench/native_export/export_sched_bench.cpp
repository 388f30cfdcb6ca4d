// How long get_sidecar_endpoint and native_audio_load take to answer while six stretched exports of a
// 60 s stereo file run, against the same calls with nothing else running: `velmo --serve` with the
// stand-in sidecar, on a private sound server, over the browser host's HTTP bridge. Prints p50, p99
// and max of each (goal: under load, max within 50 ms) and how long the six exports took.
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/integration/pulse/server.hpp"
#include "support/serve.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmo::testsupport::ServedVelmo;

// Builds the whole tone in memory before writing: 60 s are 2,880,000 frames, or 5,760,000 floats.
// libsndfile converts them to 16 bit.
void write_tone(const std::filesystem::path& p, double seconds) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    std::vector<float> buf(frames * 2);
    // Samples are interleaved, left then right, and both channels carry the same value.
    for (std::size_t i = 0; i < frames; ++i)
        buf[2 * i] = buf[2 * i + 1] =
            0.4f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
    // This call counts frames, not samples, so it takes half of buf.size().
    sf_writef_float(f, buf.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

// sample adds one value to both lists per round, so either size is the number of rounds.
struct Figures {
    std::vector<double> endpoint_ms, load_ms;
};

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy, because sorting must not reorder the caller's samples. With up to 100 samples the
// p99 index is the last one, so p99 equals max: for 30 samples it is 29.
void print(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("%-44s n=%3zu p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n", what, v.size(), v[v.size() / 2],
                v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
}

// One round: the endpoint, then a load of the short tone as a new request.
bool sample(const ServedVelmo& s, std::int64_t id, std::uint64_t request, Figures& f) {
    auto t0 = Clock::now();
    auto e = s.call("get_sidecar_endpoint");
    // Stored before the status is checked, so a failed call's time is in the figures too.
    f.endpoint_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto l = s.call("native_audio_load", {{"fileId", id}, {"requestId", request}});
    f.load_ms.push_back(ms_since(t0));
    // A call that gave no response at all is reported as -1.
    if (!e || e->status != 200 || !l || l->status != 200) {
        std::fprintf(stderr, "a call failed: endpoint %d load %d %s\n", e ? e->status : -1,
                     l ? l->status : -1, l ? l->body.c_str() : "");
        return false;
    }
    return true;
}

}  // namespace

int main() {
    velmo::testing::PulseServer pulse;
    if (!pulse.running()) {
        std::fprintf(stderr, "no sound server: %s\n", pulse.failure().c_str());
        return 1;
    }
    velmo::testsupport::TempDir library{"velmo-sched-bench"};
    // Both files must be complete before setup_library, as their ids are looked up by name right
    // after it.
    write_tone(library.path() / "long_export_tone.wav", 60.0);
    write_tone(library.path() / "short_audition_tone.wav", 2.0);
    ServedVelmo s;
    if (s.port == 0) {
        std::fprintf(stderr, "velmo --serve did not start\n");
        return 1;
    }
    s.setup_library(library.path());
    const std::int64_t long_id = s.file_id("long_export_tone.wav");
    const std::int64_t short_id = s.file_id("short_audition_tone.wav");
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    // Runs on through both phases so that no load repeats an id: the idle rounds use base + 1 to
    // base + 30, the loaded ones start at base + 31.
    std::uint64_t request = base;

    Figures idle;
    for (int i = 0; i < 30; ++i) {
        if (!sample(s, short_id, ++request, idle)) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Set to six before any thread starts, so the sampling loop can't mistake a slow thread start
    // for a finished export.
    std::atomic<int> running{6};
    std::atomic<int> failed{0};
    std::vector<std::thread> exports;
    const auto started = Clock::now();
    // The index is captured by value, since the loop changes it while the threads run; it gives
    // each export its own key. At 0.75x, 60 s of input become 80 s of output.
    for (int i = 0; i < 6; ++i)
        exports.emplace_back([&, i] {
            auto r = s.call("render_region_wav_native", {{"fileId", long_id},
                                                         {"startMs", 0},
                                                         {"endMs", 60000},
                                                         {"rate", 0.75},
                                                         {"preservePitch", true},
                                                         {"pitchSemitones", 2},
                                                         {"name", "sched.wav"},
                                                         {"key", "sched-" + std::to_string(i)}});
            if (!r || r->status != 200) failed++;
            // Counts down after a failure as well, or the sampling loop would wait for an export
            // that has already ended.
            running--;
        });
    Figures busy;
    // Gives the exports time to get going before the first loaded sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Samples for as long as all six run. Once one has ended, it goes on only to reach 30 rounds
    // and only while another still runs: 45 rounds by then stop at once, 12 continue.
    while (running.load() == 6 || (running.load() > 0 && busy.load_ms.size() < 30)) {
        // Leaves the loop instead of returning, because destroying a thread that hasn't been
        // joined terminates the program.
        if (!sample(s, short_id, ++request, busy)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Joining first makes the elapsed time cover the slowest export and the failure count final.
    for (auto& t : exports) t.join();
    const double took = ms_since(started) / 1000.0;

    print("get_sidecar_endpoint, idle", idle.endpoint_ms);
    print("native_audio_load (2 s tone), idle", idle.load_ms);
    print("get_sidecar_endpoint, six exports running", busy.endpoint_ms);
    print("native_audio_load (2 s tone), six exports running", busy.load_ms);
    std::printf("six stretched exports of 60 s stereo (0.75x, +2 st): %.1f s, %d failed\n", took,
                failed.load());
    const double worst = std::max(*std::max_element(busy.endpoint_ms.begin(), busy.endpoint_ms.end()),
                                  *std::max_element(busy.load_ms.begin(), busy.load_ms.end()));
    std::printf("worst answer under load: %.1f ms (goal <= 50 ms)\n", worst);
    // The exit status reflects failed exports; a missed latency goal shows in the printed text
    // alone.
    return failed.load() == 0 ? 0 : 1;
}
