// Round trip of the command greet through the fake host (in process) and the browser host (HTTP on
// 127.0.0.1 with the bearer token), with p50 and p99 of the single calls.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/runtime.hpp"
#include "platform/host/browser/browser_host.hpp"
#include "platform/host/fake/fake_host.hpp"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    // A run that failed on its first call has no samples, so it gets no counters at all.
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    // With 1000 samples this reads index 990 of the sorted vector, and with a single sample index
    // 0, so p50 and p99 are then the same value.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_GreetFakeHost(benchmark::State& state) {
    platform::host::FakeHost host;
    auto ctx = std::make_shared<app::ApplicationContext>(app::generate_context());
    app::App a(host, ctx);
    app::Dispatcher d(a, app::runtime(), app::command_table(), nullptr);
    host.set_invoke_handler(d.handler());
    const platform::host::Json args = {{"name", "Velmo"}};
    std::vector<double> us;
    // Room for 65536 samples before the vector has to grow; growth would fall between the timed
    // calls but still count in the loop's own time.
    us.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = host.invoke("greet", args);
        auto t1 = Clock::now();
        // Stands after t1, so keeping the result alive costs the sample nothing. The time in the
        // benchmark's table does include this, the clock reads and the push_back.
        benchmark::DoNotOptimize(r);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    report_percentiles(state, us);
}
BENCHMARK(BM_GreetFakeHost);

void BM_GreetBrowserHost(benchmark::State& state) {
    auto ctx = std::make_shared<app::ApplicationContext>(app::generate_context());
    platform::host::HostOptions o;
    auto made = platform::host::make_browser_host(o);
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }
    auto& host = *made.value();
    app::App a(host, ctx);
    app::Dispatcher d(a, app::runtime(), app::command_table(), nullptr);
    // Set before the loop thread starts, so that no request can arrive while the host has no
    // handler.
    host.set_invoke_handler(d.handler());
    std::thread loop([&] { host.run({}); });

    httplib::Client client("127.0.0.1", host.port());
    // One connection serves the whole loop, so a sample holds a request and its answer and not a
    // new TCP connect each time.
    client.set_keep_alive(true);
    // Without this, Nagle's algorithm could hold back small writes and add waiting time to the
    // samples.
    client.set_tcp_nodelay(true);
    const httplib::Headers auth = {{"Authorization", "Bearer " + host.token()}};
    const std::string body = R"({"name":"Velmo"})";
    std::vector<double> us;
    us.reserve(1 << 14);
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = client.Post("/ipc/greet", auth, body, "application/json");
        auto t1 = Clock::now();
        if (!r || r->status != 200) {
            state.SkipWithError("greet failed");
            // Leaves the loop but not the function, because the host must still be stopped and its
            // thread joined below.
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    report_percentiles(state, us);
    // The order matters: join waits for run to return, and quit is what asks it to. Both must
    // happen before the function ends, since the thread uses host by reference and destroying a
    // joinable std::thread terminates the process.
    host.quit(0);
    loop.join();
}
// Wall time, because the request is served outside the calling thread and that thread's CPU time
// would leave out the wait for the answer.
BENCHMARK(BM_GreetBrowserHost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
