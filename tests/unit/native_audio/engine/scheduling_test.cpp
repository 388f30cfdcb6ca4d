// When the engine's starts and speed changes come in force, at the device rates in common use and at
// 24 kHz, which has no alignment table of its own (it takes the one measured at 22.05 kHz, whose
// windows it shares): each comes in force at the block it was put at, the restart prepared for it is
// the one taken, and the first frame heard is the position asked for.
#include <atomic>
#include <cmath>
#include <thread>

#include "engine_fixture.hpp"

namespace velmo::native_audio::test {
namespace {

constexpr std::uint64_t kGen = (1ull << 32) + 11;

// A click of 32 frames at 0.9 at every `every` frames of the source from frame `first` on.
float click_at(std::size_t i, std::size_t first, std::size_t every) {
    return i >= first && (i - first) % every < 32 ? 0.9f : 0.0f;
}

// What the device got, on the block clock. A callback that finds the engine's lock taken (the owner
// in the engine just then, as when it installs the stretcher) gets silence, and the block clock does
// not move for it: its frames are left out, so frame j here is the one rendered at block clock frame
// j, where the map's instants are.
struct Heard {
    std::vector<float> left;  // every frame rendered, channel 0
    std::size_t busy = 0;     // callbacks that found the engine busy, left out

    // Pumps `frames` in calls of `per_call`.
    void pump(EngineFixture& f, std::size_t frames, std::size_t per_call = 480) {
        const auto& contended = f.h.delivery_counters->contended;
        for (; frames > 0;) {
            const std::size_t n = std::min(frames, per_call);
            // The callback runs on this thread: the count it adds to is in before the pump returns.
            const std::uint64_t was = contended.load();
            const auto b = f.host->pump(n);
            ASSERT_TRUE(b.has_value());
            if (contended.load() != was)
                ++busy;
            else
                for (std::size_t i = 0; i < b->size(); i += 2) left.push_back((*b)[i]);
            frames -= n;
        }
    }
    // Energy centre of [want - half, want + half).
    double centre(double want, double half) const {
        double e = 0, m = 0;
        const auto from = static_cast<std::size_t>(std::max(0.0, want - half));
        const auto to = std::min(left.size(), static_cast<std::size_t>(want + half));
        for (std::size_t j = from; j < to; ++j) {
            e += double(left[j]) * left[j];
            m += double(left[j]) * left[j] * static_cast<double>(j);
        }
        return e > 0 ? m / e : -1.0;
    }
    float peak(std::size_t from, std::size_t to) const {
        float p = 0;
        for (std::size_t j = from; j < to && j < left.size(); ++j) p = std::max(p, std::fabs(left[j]));
        return p;
    }
};

struct Probe {
    double start = -1;  // clock start of the segment playing `pos`
    std::uint64_t prepared = 0, seeks = 0, crossfaded = 0;
};

Probe probe(EngineFixture& f, double pos) {
    std::lock_guard<std::mutex> g(f.h.core->lock);
    const auto& w = f.h.core->state.voices.stretch;
    Probe p;
    for (const auto& s : w.time_map.segments())
        if (s.playing && s.source_position == pos) p.start = s.clock_start;
    p.prepared = w.prepared_restarts;
    p.seeks = w.seek_count;
    p.crossfaded = w.crossfaded_changes;
    return p;
}

// One change of a sweep: after a pause spread over the blocks by `n`, sends `p` in a Sync and finds
// where the map put it (the newest segment `is_it` accepts), then plays on for 0.3 s. Returns the
// segment's clock start (-1 when the map holds none) and source position, and the counters before
// and after.
struct Change {
    double at = -1, src = 0;
    Probe before, after;
};

template <class IsIt>
Change change_and_locate(EngineFixture& f, Heard& heard, std::uint32_t rate, int n, const TransportParams& p,
                         IsIt is_it) {
    Change c;
    heard.pump(f, 97 + 61 * n, 97 + 61 * n);
    c.before = probe(f, -1);
    f.send(EngineMsgKind::Sync, kGen, 0.0, p);
    heard.pump(f, 128, 128);
    {
        std::lock_guard<std::mutex> g(f.h.core->lock);
        for (const auto& s : f.h.core->state.voices.stretch.time_map.segments())
            if (is_it(s)) {
                c.at = s.clock_start;
                c.src = s.source_position;
            }
    }
    if (c.at <= 0.0) return c;
    heard.pump(f, static_cast<std::size_t>(0.3 * rate), 480);
    c.after = probe(f, -1);
    return c;
}

// Pumps a block while another thread holds the engine's lock: the callback finds the engine busy.
void pump_while_engine_busy(EngineFixture& f, Heard& heard) {
    std::atomic<int> step{0};
    std::thread holder([&] {
        std::lock_guard<std::mutex> g(f.h.core->lock);
        step.store(1);
        step.notify_all();
        step.wait(1);
    });
    step.wait(0);
    const std::size_t busy = heard.busy;
    heard.pump(f, 128, 128);
    step.store(2);
    step.notify_all();
    holder.join();
    ASSERT_EQ(heard.busy, busy + 1);
}

// The stream's stretcher is built in the background when it opens: pumps until it is in. Then one
// callback finds the engine busy, as one may at any time on a loaded machine: what follows is heard
// on the block clock all the same.
void await_stretcher(EngineFixture& f, Heard& heard) {
    const bool ready = wait_until(
        [&] {
            heard.pump(f, 128, 128);
            std::lock_guard<std::mutex> g(f.h.core->lock);
            return f.h.core->state.voices.stretch.impl != nullptr;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(ready);
    ASSERT_NO_FATAL_FAILURE(pump_while_engine_busy(f, heard));
}

// 60 s of stereo clicks every `every` frames from the start, committed; then waits for the
// stretcher, as await_stretcher does.
void commit_clicks_and_await(EngineFixture& f, Heard& heard, std::uint32_t rate, std::size_t every) {
    ASSERT_EQ(
        f.commit_frames(kGen, 60 * rate, rate, 2, [&](std::size_t i) { return click_at(i, 0, every); }).kind,
        CommitVerdict::Kind::Committed);
    ASSERT_NO_FATAL_FAILURE(await_stretcher(f, heard));
}

class EngineScheduling : public ::testing::TestWithParam<std::uint32_t> {};

INSTANTIATE_TEST_SUITE_P(DeviceRates, EngineScheduling, ::testing::Values(24000u, 44100u, 48000u, 96000u),
                         [](const auto& info) { return std::to_string(info.param); });

// Playback started again and again at instants spread over the blocks, at 1.5x and at 4x with
// 7 semitones down (six-fold compression, the longer windows): every start is served by the
// stretcher prepared for it, its first block plays the click at the position asked for, and the
// click a tenth of a second of source after it comes out where the map puts it.
TEST_P(EngineScheduling, EveryStartIsTheOnePreparedAndBeginsAtItsPosition) {
    const std::uint32_t rate = GetParam();
    platform::audio::fake::FakeScript script;
    script.config = {rate, 2};
    EngineFixture f(EngineFixture::fast_config(), nullptr, script);
    ASSERT_TRUE(f.await_live());
    const std::size_t every = rate / 10;
    ASSERT_EQ(
        f.commit_frames(kGen, 20 * rate, rate, 2, [&](std::size_t i) { return click_at(i, rate, every); })
            .kind,
        CommitVerdict::Kind::Committed);
    Heard heard;
    ASSERT_NO_FATAL_FAILURE(await_stretcher(f, heard));
    for (int n = 0; n < 24; ++n) {
        auto p = EngineFixture::neutral();
        const bool fast = n % 2 == 1;
        p.rate = fast ? 4.0 : 1.5;
        p.pitch_semitones = fast ? -7.0 : 0.0;
        // A click at the position itself; the frames pumped before the command vary the instant it
        // arrives at against the block clock.
        const double pos = 1.0 + static_cast<double>(n % 7) * 0.1;
        heard.pump(f, 97 + 61 * n, 97 + 61 * n);
        const Probe before = probe(f, pos);
        f.send(EngineMsgKind::Play, kGen, pos, p);
        heard.pump(f, 256, 128);
        const Probe put = probe(f, pos);
        ASSERT_GT(put.start, 0.0) << "start " << n;
        heard.pump(f, static_cast<std::size_t>(0.25 * rate), 480);
        const Probe after = probe(f, pos);
        const std::string what =
            std::to_string(rate) + " Hz, start " + std::to_string(n) + (fast ? " at 4x -7 st" : " at 1.5x");
        EXPECT_EQ(after.seeks, before.seeks + 1) << what;
        EXPECT_EQ(after.prepared, before.prepared + 1) << what << ": the start primed in its own block";
        // The frame the start comes in force at: the device frames delivered are the block clock's.
        const double first = put.start * rate;
        const auto block = static_cast<std::size_t>(std::ceil(first - 1e-6));
        EXPECT_EQ(std::fmod(std::round(first), 128.0), 0.0) << what << ": not at a block";
        // The click at the position is heard from its block on (a restart primed too late renders
        // that block silent, one that starts past the position never plays the click): in the
        // block itself, or at six-fold compression, whose long windows smear it, within 1 ms (a
        // stretcher that had not settled on history before the start placed it about 3 ms late).
        EXPECT_EQ(heard.peak(block - 128, block), 0.0f) << what << ": before the start";
        const auto within = fast ? static_cast<std::size_t>(0.001 * rate) : 128;
        EXPECT_GT(heard.peak(block, block + within), fast ? 0.15f : 0.3f)
            << what << ": the click at the position";
        const double next = first + (every + 15.5) / p.rate;
        EXPECT_NEAR(heard.centre(next, 0.45 * every / p.rate), next, rate / 1000.0)
            << what << ": the next click";
    }
}

// Playback started at the strongest compressions the page allows (up to twenty-fold, 10x an octave
// down), at instants spread over the blocks, over clicks 0.1 s of source apart: every start is the
// one prepared, and every click from its first milliseconds on comes out where the map puts it (the
// stretcher, reset for the start, would place them up to 13 ms late over its first 20 ms had it not
// settled on history before, and a start whose first blocks are silent loses them).
TEST_P(EngineScheduling, AStartAtStrongCompressionIsOnTheMapFromItsFirstClicks) {
    const std::uint32_t rate = GetParam();
    platform::audio::fake::FakeScript script;
    script.config = {rate, 2};
    EngineFixture f(EngineFixture::fast_config(), nullptr, script);
    ASSERT_TRUE(f.await_live());
    const std::size_t every = rate / 10;
    Heard heard;
    ASSERT_NO_FATAL_FAILURE(commit_clicks_and_await(f, heard, rate, every));
    struct Setting {
        double speed, semitones;
    };
    const Setting settings[] = {{4.0, -12.0}, {8.0, -12.0}, {10.0, -7.0}, {10.0, -12.0}};
    std::size_t early = 0;
    for (int n = 0; n < 16; ++n) {
        const Setting& at = settings[n % 4];
        auto p = EngineFixture::neutral();
        p.rate = at.speed;
        p.pitch_semitones = at.semitones;
        // The first click comes 1.5 to 9 ms after the start.
        const double pos = 2.0 + 0.3 * n - (1.5 + 1.2 * (n % 7)) * at.speed / 1000.0;
        heard.pump(f, 97 + 61 * n, 97 + 61 * n);
        const Probe before = probe(f, pos);
        f.send(EngineMsgKind::Play, kGen, pos, p);
        heard.pump(f, 256, 128);
        const Probe put = probe(f, pos);
        ASSERT_GT(put.start, 0.0) << "start " << n;
        heard.pump(f, static_cast<std::size_t>(0.25 * rate), 480);
        const Probe after = probe(f, pos);
        const std::string what = std::to_string(rate) + " Hz, start " + std::to_string(n) + " at " +
                                 std::to_string(at.speed) + "x " + std::to_string(at.semitones) + " st";
        EXPECT_EQ(after.prepared, before.prepared + 1) << what << ": the start primed in its own block";
        const double first = put.start * rate;
        const double src = pos * rate;
        for (double c = std::ceil(src / every) * every;; c += every) {
            const double want = first + (c + 15.5 - src) / p.rate;
            const double ms = (want - first) * 1000.0 / rate;
            if (ms > 30.0) break;
            if (ms < 1.0) continue;  // a click nearer loses the part of its window before the start
            early += ms < 10.0 ? 1 : 0;
            EXPECT_NEAR(heard.centre(want, 0.45 * every / p.rate), want, 1.0 * rate / 1000.0)
                << what << ", click " << ms << " ms after";
        }
    }
    EXPECT_GE(early, 16u) << "too few clicks came within 10 ms of a start";
}

// Speed changes across the window change of the strongest compression (2x to 4x and back), each put
// in the map the stretcher's change lead ahead at instants spread over the blocks: the restart each
// takes is the one prepared for it, and the clicks after it are where the map puts them.
TEST_P(EngineScheduling, EveryCrossingOfTheWindowChangeIsTheOnePrepared) {
    const std::uint32_t rate = GetParam();
    platform::audio::fake::FakeScript script;
    script.config = {rate, 2};
    EngineFixture f(EngineFixture::fast_config(), nullptr, script);
    ASSERT_TRUE(f.await_live());
    const std::size_t every = rate / 5;
    Heard heard;
    ASSERT_NO_FATAL_FAILURE(commit_clicks_and_await(f, heard, rate, every));
    auto p = EngineFixture::neutral();
    p.rate = 2.0;
    f.send(EngineMsgKind::Play, kGen, 0.5, p);
    heard.pump(f, static_cast<std::size_t>(0.2 * rate));
    for (int n = 0; n < 16; ++n) {
        p.rate = n % 2 == 0 ? 4.0 : 2.0;
        const auto [at, src, before, after] =
            change_and_locate(f, heard, rate, n, p, [&](const auto& s) { return s.rate == p.rate; });
        ASSERT_GT(at, 0.0) << n;
        const std::string what = std::to_string(rate) + " Hz, crossing " + std::to_string(n) + " to " +
                                 std::to_string(p.rate) + "x";
        // Not every rate's stretcher changes its window between 2x and 4x; where it does, the restart
        // is the one prepared.
        EXPECT_EQ(after.prepared - before.prepared, after.seeks - before.seeks)
            << what << ": primed in its own block";
        // The first click of the source a window past the change.
        const double first_click = (std::floor(src * rate / every) + 1) * every;
        for (double c = first_click; c < first_click + 2 * every; c += every) {
            const double want = at * rate + (c + 15.5 - src * rate) / p.rate;
            if (want - at * rate < 0.02 * rate) continue;
            EXPECT_NEAR(heard.centre(want, 0.45 * every / p.rate), want, rate / 1000.0) << what;
        }
    }
}

// Transpositions changed while playing at 1x, each put in the map the change lead ahead at instants
// spread over the blocks: each is crossfaded into from the stretcher prepared for it (no restart), and
// the clicks after it are where the map puts them, within 4 ms in the first 20 ms and within 1 ms
// after.
TEST_P(EngineScheduling, AChangeThatKeepsTheWindowIsCrossfadedIntoOnTime) {
    const std::uint32_t rate = GetParam();
    platform::audio::fake::FakeScript script;
    script.config = {rate, 2};
    EngineFixture f(EngineFixture::fast_config(), nullptr, script);
    ASSERT_TRUE(f.await_live());
    const std::size_t every = rate / 10;
    Heard heard;
    ASSERT_NO_FATAL_FAILURE(commit_clicks_and_await(f, heard, rate, every));
    auto p = EngineFixture::neutral();
    p.pitch_semitones = 3.0;  // stretched from the start (untransposed at 1x plays direct)
    f.send(EngineMsgKind::Play, kGen, 0.5, p);
    heard.pump(f, static_cast<std::size_t>(0.2 * rate));
    std::size_t near = 0;
    // Below 32 kHz the stretcher's window changes at a time ratio of 0.75, above a fifth down.
    const double down = rate < 32000 ? -4.0 : -7.0;
    for (int n = 0; n < 12; ++n) {
        p.pitch_semitones = n % 2 == 0 ? down : 3.0;
        const auto [at, src, before, after] = change_and_locate(
            f, heard, rate, n, p, [&](const auto& s) { return s.semitones == p.pitch_semitones; });
        ASSERT_GT(at, 0.0) << n;
        const std::string what = std::to_string(rate) + " Hz, change " + std::to_string(n) + " to " +
                                 std::to_string(p.pitch_semitones) + " st";
        EXPECT_EQ(after.crossfaded, before.crossfaded + 1) << what;
        EXPECT_EQ(after.seeks, before.seeks) << what;
        const double first_click = std::ceil(src * rate / every) * every;
        for (double c = first_click; c < first_click + 2 * every; c += every) {
            const double want = at * rate + (c + 15.5 - src * rate);
            const double ms = (want - at * rate) * 1000.0 / rate;
            if (ms < 5.0) continue;
            near += ms < 20.0 ? 1 : 0;
            EXPECT_NEAR(heard.centre(want, 0.45 * every), want, (ms < 20.0 ? 4.0 : 1.0) * rate / 1000.0)
                << what << ", click " << ms << " ms after";
        }
    }
    EXPECT_GE(near, 1u) << "no click came within 20 ms of a change";
}

}  // namespace
}  // namespace velmo::native_audio::test
