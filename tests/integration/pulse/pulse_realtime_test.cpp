// The pulse stream's write callback neither allocates nor frees on the sound server's loop thread:
// the engine plays a tone through the real output layer on a private server, and every C allocator
// call the loop thread makes inside the write callback is counted during steady playback.
//
// The counted span is the whole write callback (the layer's own loop and the engine's render it
// calls) less the three sound server calls it makes (pa_stream_begin_write, pa_stream_get_latency,
// pa_stream_write), whose own allocations are counted apart: they belong to libpulse's memory
// blocks and packet queue, not to us. The test binary wraps those calls and the registration of the
// write callback (its definitions come before libpulse's in symbol lookup).
#include <dlfcn.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/audio/pulse/pulse_output.hpp"
#include "server.hpp"
#include "support/alloc_counter.hpp"
#include "unit/native_audio/engine/engine_fixture.hpp"

namespace {

namespace ts = velmo::testsupport;

// Allocations inside the write callback, split into ours and the sound server library's.
struct WriteCounts {
    std::atomic<bool> counting{false};
    std::atomic<long> callbacks{0};
    std::atomic<long> ours{0};
    std::atomic<long> library{0};
};
WriteCounts g_counts;
std::atomic<pa_stream_request_cb_t> g_write_cb{nullptr};
thread_local bool t_in_write = false;

template <class Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Runs `call` (a sound server call made from inside the write callback) outside our own count.
template <class F>
auto as_library(F&& call) {
    if (!t_in_write) return call();
    g_counts.ours.fetch_add(ts::stop_counting_allocations());
    ts::start_counting_allocations(ts::AllocScope::this_thread);
    auto r = call();
    g_counts.library.fetch_add(ts::stop_counting_allocations());
    ts::start_counting_allocations(ts::AllocScope::this_thread);
    return r;
}

void counted_write(pa_stream* s, size_t nbytes, void* ud) {
    auto cb = g_write_cb.load();
    if (!g_counts.counting.load()) return cb(s, nbytes, ud);
    g_counts.callbacks.fetch_add(1);
    t_in_write = true;
    ts::start_counting_allocations(ts::AllocScope::this_thread);
    cb(s, nbytes, ud);
    g_counts.ours.fetch_add(ts::stop_counting_allocations());
    t_in_write = false;
}

}  // namespace

extern "C" {

void pa_stream_set_write_callback(pa_stream* s, pa_stream_request_cb_t cb, void* ud) {
    static auto set =
        real<void (*)(pa_stream*, pa_stream_request_cb_t, void*)>("pa_stream_set_write_callback");
    if (cb) g_write_cb.store(cb);
    set(s, cb ? &counted_write : nullptr, ud);
}

int pa_stream_begin_write(pa_stream* s, void** data, size_t* nbytes) {
    static auto begin = real<int (*)(pa_stream*, void**, size_t*)>("pa_stream_begin_write");
    return as_library([&] { return begin(s, data, nbytes); });
}

int pa_stream_get_latency(pa_stream* s, pa_usec_t* usec, int* negative) {
    static auto latency = real<int (*)(pa_stream*, pa_usec_t*, int*)>("pa_stream_get_latency");
    return as_library([&] { return latency(s, usec, negative); });
}

int pa_stream_write(pa_stream* s, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
                    pa_seek_mode_t seek) {
    static auto write = real<int (*)(pa_stream*, const void*, size_t, pa_free_cb_t, int64_t, pa_seek_mode_t)>(
        "pa_stream_write");
    return as_library([&] { return write(s, data, nbytes, free_cb, offset, seek); });
}

}  // extern "C"

namespace velmo::native_audio::test {
namespace {

constexpr std::uint64_t kGen = (1ull << 32) + 3;

TEST(PulseRealtime, TheWriteCallbackNeitherAllocatesNorFreesWhilePlaying) {
    velmo::testing::PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    // A low-latency reader on the monitor keeps the null sink asking for small periods.
    velmo::testing::PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    for (int i = 0; i < 50 && rec.read_for(100).empty(); ++i) {
    }

    EngineFixture f(EngineFixture::fast_config(), platform::audio::pulse::make_pulse_host());
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 20.0).kind, CommitVerdict::Kind::Committed);
    f.send(EngineMsgKind::Play, kGen, 0.0);

    // Each case plays on past its start-up, then counts for a while.
    struct Case {
        const char* name;
        std::optional<double> rate;  // a new speed first (the stretch path), none for the direct path
    };
    const Case cases[] = {{"direct", std::nullopt}, {"stretch", 1.5}};
    for (const auto& c : cases) {
        if (c.rate) {
            auto p = EngineFixture::neutral();
            p.rate = *c.rate;
            f.send(EngineMsgKind::Sync, kGen, 0.0, p);
        }
        rec.read_for(700);
        g_counts.callbacks = 0;
        g_counts.ours = 0;
        g_counts.library = 0;
        g_counts.counting = true;
        rec.read_for(1500);
        g_counts.counting = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a callback that was counting ends
        EXPECT_GT(g_counts.callbacks.load(), 10) << c.name;
        EXPECT_EQ(g_counts.ours.load(), 0) << c.name;
        std::printf("%s: %ld write callbacks, allocator calls: ours %ld, libpulse %ld\n", c.name,
                    g_counts.callbacks.load(), g_counts.ours.load(), g_counts.library.load());
    }
    bool migrated = false;
    for (auto& a : f.events_of("anchor")) migrated |= a["reason"] == "migrate";
    EXPECT_TRUE(migrated) << "the new speed never moved playback onto the stretch path";
    // The tone played all along.
    auto tone = velmo::testing::loudest_window(rec.read_for(0));
    EXPECT_GT(tone.rms, 0.1);
    EXPECT_TRUE(f.h.callback_playing->load());
}

}  // namespace
}  // namespace velmo::native_audio::test
