// The engine's first start as the page meets it, over `velmo --serve` on the scripted output: from
// the launch of the process to the first answer of native_audio_clock_now (which starts the engine),
// the clock value that answer carries, and how long a greet sent right behind it waits (it runs on
// the same main thread). The engine starts once the app's own start-up is over, as it does for the
// page, whose commands wait for that start-up too: its end is printed for reference. Goals: the first clock
// answer within 1 s of launch and near 0; the greet within 100 ms. Each figure is printed as p50, p99 and max
// over the launches (--runs N, 10 by default), the worst case and not the best run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/serve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void print_row(const char* what, std::vector<double> v, const char* goal) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.999999);
        return v[std::min(i, v.size() - 1)];
    };
    std::printf("%-44s p50 %9.1f  p99 %9.1f  max %9.1f   (%s)\n", what, at(0.5), at(0.99), v.back(), goal);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    std::vector<double> first_answer_ms, clock_value_ms, greet_ms, ready_ms, setup_ms;
    for (int r = 0; r < runs; ++r) {
        const auto launch = Clock::now();
        velmo::testsupport::ServedVelmo s(
            velmo::testsupport::ServedVelmo::Env{{"VELMO_AUDIO_OUTPUT", "fake"}});
        if (s.port == 0) {
            std::fprintf(stderr, "velmo --serve did not start\n");
            return 1;
        }
        const auto ready = Clock::now();
        // Commands run on the main thread, which first finishes the app's own start-up (the sidecar's
        // start among it); the first greet's answer marks its end, before the engine starts.
        auto first = s.call("greet", {{"name", "bench"}});
        const auto set_up = Clock::now();
        if (!first || first->status != 200) {
            std::fprintf(stderr, "greet failed\n");
            return 1;
        }
        Clock::time_point clock_done, greet_sent, greet_done;
        std::uint64_t clock_us = 0;
        std::thread clock([&] {
            auto a = s.call("native_audio_clock_now");
            clock_done = Clock::now();
            if (a && a->status == 200) clock_us = std::stoull(a->body);
        });
        // Beside the clock question, while the engine starts (the engine's start takes about a
        // millisecond now, so a greet sent later would find it done).
        greet_sent = Clock::now();
        auto g = s.call("greet", {{"name", "bench"}});
        greet_done = Clock::now();
        clock.join();
        if (!g || g->status != 200) {
            std::fprintf(stderr, "greet failed\n");
            return 1;
        }
        ready_ms.push_back(ms_between(launch, ready));
        setup_ms.push_back(ms_between(launch, set_up));
        first_answer_ms.push_back(ms_between(launch, clock_done));
        clock_value_ms.push_back(static_cast<double>(clock_us) / 1000.0);
        greet_ms.push_back(ms_between(greet_sent, greet_done));
    }
    std::printf("first engine start over velmo --serve, %d launches (ms)\n", runs);
    print_row("launch -> serve address line", ready_ms, "for reference");
    print_row("launch -> first greet answer (app start-up)", setup_ms, "for reference");
    print_row("launch -> first native_audio_clock_now answer", first_answer_ms, "goal <= 1000");
    print_row("first native_audio_clock_now value", clock_value_ms, "goal near 0");
    print_row("greet sent during the first start", greet_ms, "goal <= 100");
    return 0;
}
