// The GTK host under Xvfb: the greet round trip from the page (fetch on the velmo scheme, answered
// by the back end, JSON read back) and the time from process start to the page's first frame.
//
//   gtk_host_bench [--rounds N] [--starts N]
// Prints p50 and p99 of each against its goal (greet <= 1 ms p50, first frame <= 400 ms p50).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

using namespace std::chrono_literals;
using velmo::gtktest::Child;
using velmo::gtktest::Clock;

namespace {

std::string probe_path() { return (velmo::gtktest::build_dir() / "tests" / "velmo_gtk_host_probe").string(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::optional<nlohmann::json> wait_report(Child& child, const std::string& kind, Clock::time_point deadline) {
    while (auto line = child.read_line(deadline)) {
        if (line->rfind("REPORT ", 0) != 0) continue;
        auto j = nlohmann::json::parse(line->substr(7), nullptr, false);
        if (j.is_object() && j.value("kind", "") == kind) return j;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 2000, starts = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (k == "--starts")
            starts = std::atoi(argv[i + 1]);
    }
    velmo::gtktest::Xvfb xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "gtk_host_bench: %s\n", xvfb.error().c_str());
        return 1;
    }
    std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()}};

    // Greet round trips, timed in the page.
    {
        velmo::gtktest::TempDir data;
        Child probe;
        if (!probe.start(
                {probe_path(), "--data", data.path().string(), "--mode", "greet:" + std::to_string(rounds)},
                env)) {
            std::fprintf(stderr, "gtk_host_bench: cannot start %s\n", probe_path().c_str());
            return 1;
        }
        auto r = wait_report(probe, "greet", Clock::now() + 120s);
        if (!r) {
            std::fprintf(stderr, "gtk_host_bench: no greet samples\n");
            return 1;
        }
        std::vector<double> ms = (*r)["samples"].get<std::vector<double>>();
        double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
        std::printf("gtk greet round trip: %zu calls  p50 %.3f ms  p99 %.3f ms  (goal p50 <= 1 ms: %s)\n",
                    ms.size(), p50, p99, p50 <= 1.0 ? "met" : "MISSED");
        probe.close_stdin();
        probe.wait(Clock::now() + 20s);
    }

    // Process start to the page's first animation frame, each start on a fresh data folder.
    {
        std::vector<double> ms;
        for (int i = 0; i < starts; ++i) {
            velmo::gtktest::TempDir data;
            Child probe;
            auto t0 = Clock::now();
            if (!probe.start({probe_path(), "--data", data.path().string(), "--mode", "frame"}, env))
                return 1;
            auto r = wait_report(probe, "frame", Clock::now() + 30s);
            auto t1 = Clock::now();
            if (!r) {
                std::fprintf(stderr, "gtk_host_bench: no first frame\n");
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            probe.close_stdin();
            probe.wait(Clock::now() + 20s);
        }
        double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
        std::printf(
            "gtk start to first frame: %d starts  p50 %.1f ms  max %.1f ms  (goal p50 <= 400 ms: %s)\n",
            starts, p50, p99, p50 <= 400.0 ? "met" : "MISSED");
    }
    return 0;
}
