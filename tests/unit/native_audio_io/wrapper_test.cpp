#include "native_audio/wrapper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "native_audio/segments.hpp"

namespace na = velmo::native_audio;

#include "alloc_counter.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;

na::TimeMapSegment seg(double src, double clock, double rate, bool playing, double ls = 0, double le = 0) {
    na::TimeMapSegment s;
    s.source_position = src;
    s.clock_start = clock;
    s.rate = rate;
    s.playing = playing;
    s.loop_start = ls;
    s.loop_end = le;
    return s;
}

// A whole-file table of `channels` identical channels made by `gen`.
template <class Gen>
na::SegmentTable whole_table(std::size_t frames, std::size_t channels, Gen gen, std::uint64_t epoch = 1) {
    auto s = std::make_shared<na::Segment>();
    s->rate = kRate;
    s->channels.assign(channels, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (auto& ch : s->channels) ch[i] = gen(i);
    na::SegmentTable t;
    t.slots.push_back(s);
    t.channels = channels;
    t.total_frames = frames;
    t.segment_frames = frames;
    t.epoch = epoch;
    t.rate = kRate;
    return t;
}

na::TimeMapSegment seg_at(double src, double rate) { return seg(src, 0, rate, true); }

const na::VoiceMatrix kStereo{{1.0f, 0.0f}, {0.0f, 1.0f}};

// Renders `blocks` blocks from clock 0 and returns voice 0.
std::vector<float> render(na::StretchWrapper& w, const na::SegmentTable& t, std::size_t blocks,
                          const na::VoiceMatrix& m = kStereo) {
    std::vector<float> out;
    std::vector<float> block(11 * 128);
    for (std::size_t b = 0; b < blocks; ++b) {
        na::render_stretched(w, t, static_cast<double>(b * 128) / kRate, m, block.data());
        out.insert(out.end(), block.begin(), block.begin() + 128);
    }
    return out;
}

// Frequency from rising zero crossings over [from, to).
double frequency(const std::vector<float>& v, std::size_t from, std::size_t to) {
    std::vector<double> crossings;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (v[i - 1] < 0.0f && v[i] >= 0.0f) crossings.push_back(i - 1 + v[i - 1] / (v[i - 1] - v[i]));
    }
    if (crossings.size() < 2) return 0.0;
    return (crossings.size() - 1) * static_cast<double>(kRate) / (crossings.back() - crossings.front());
}

// Last frame whose magnitude exceeds `level`.
std::size_t last_loud(const std::vector<float>& v, float level = 0.05f) {
    for (std::size_t i = v.size(); i-- > 0;)
        if (std::fabs(v[i]) > level) return i;
    return 0;
}
std::size_t first_loud(const std::vector<float>& v, float level = 0.05f) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::fabs(v[i]) > level) return i;
    return v.size();
}

}  // namespace

TEST(TimeMap, LoopWrapsPositionsIntoTheRegion) {
    na::TimeMap m;
    m.segments()[0] = seg(0, 0, 1, true, 1, 3);
    EXPECT_DOUBLE_EQ(m.position_at(2.5), 2.5);
    EXPECT_DOUBLE_EQ(m.position_at(3.5), 1.5);
    EXPECT_DOUBLE_EQ(m.position_at(6.0), 2.0);
    // Paused: the segment's own position, wherever the clock is.
    m.segments()[0] = seg(4, 0, 1, false, 1, 3);
    EXPECT_DOUBLE_EQ(m.position_at(100.0), 4.0);
}

TEST(TimeMap, PushMergesReplacesAndPrunes) {
    na::TimeMap m;
    m.segments()[0] = seg(10, 0, 1, true);
    na::TimeMapChange rate_only;
    rate_only.rate = 2.0;
    m.push(rate_only, 5.0);
    ASSERT_EQ(m.segments().size(), 1u);  // the earlier one can no longer be in force
    EXPECT_EQ(m.segments()[0], seg(15, 5, 2.0, true));

    na::TimeMapChange seek;
    seek.source_position = 2.0;
    m.push(seek, 5.0);  // same instant: merges into the segment it replaces
    ASSERT_EQ(m.segments().size(), 1u);
    EXPECT_EQ(m.segments()[0], seg(2, 5, 2.0, true));
}

TEST(TimeMap, PushBeforeALaterSegmentRebuildsFromIt) {
    na::TimeMap m;
    m.segments()[0] = seg(0, 0, 1, true);
    na::TimeMapChange later;
    later.clock_start = 8.0;
    later.source_position = 20.0;
    later.rate = 0.5;
    m.push(later, 1.0);  // scheduled ahead: both stay
    ASSERT_EQ(m.segments().size(), 2u);
    EXPECT_EQ(m.in_force(7.9), 0u);
    EXPECT_EQ(m.in_force(8.0), 1u);

    na::TimeMapChange pause;
    pause.playing = false;
    m.push(pause, 5.0);  // the clock-8 segment goes and the new one is built from it; the first is pruned
    ASSERT_EQ(m.segments().size(), 1u);
    const auto& s = m.segments()[0];
    EXPECT_DOUBLE_EQ(s.clock_start, 5.0);
    EXPECT_DOUBLE_EQ(s.source_position, 20.0 + (5.0 - 8.0) * 0.5);
    EXPECT_DOUBLE_EQ(s.rate, 0.5);
    EXPECT_FALSE(s.playing);
    // An explicit `at` overrides the instant handed in; a push never leaves the map empty.
    na::TimeMapChange early;
    early.at = -1.0;
    m.push(early, 50.0);
    ASSERT_EQ(m.segments().size(), 1u);
    EXPECT_DOUBLE_EQ(m.segments()[0].clock_start, -1.0);
}

TEST(TimeMap, SegmentInForceBeforeTheSecondStartsIsTheFirst) {
    na::TimeMap m;
    m.segments() = {seg(0, 2, 1, true), seg(5, 4, 1, true), seg(9, 6, 1, true)};
    EXPECT_EQ(m.in_force(0.0), 0u);
    EXPECT_EQ(m.in_force(3.9), 0u);
    EXPECT_EQ(m.in_force(4.0), 1u);
    EXPECT_EQ(m.in_force(100.0), 2u);
}

TEST(StretchWrapper, VoiceCountIsClampedAndLatencyReported) {
    auto one = na::new_stretch_wrapper(kRate, 0);
    EXPECT_EQ(one.channels, 1u);
    auto many = na::new_stretch_wrapper(kRate, 16);
    EXPECT_EQ(many.channels, 11u);
    EXPECT_GT(one.input_latency, 0.0);
    EXPECT_GT(one.output_latency, 0.0);
    EXPECT_EQ(one.latency_frames,
              static_cast<std::uint64_t>(std::llround((one.input_latency + one.output_latency) * kRate)));
    ASSERT_EQ(one.time_map.segments().size(), 1u);
    EXPECT_EQ(one.time_map.segments()[0], na::kIdentitySegment);
}

TEST(StretchWrapper, SpeedOnePointFiveKeepsPitchAndShortensTheSound) {
    const std::size_t n = 2 * kRate;  // 2 s of 440 Hz
    auto table = whole_table(
        n, 2, [](std::size_t i) { return 0.5f * std::sin(2 * std::numbers::pi * 440.0 * i / kRate); });
    auto w = na::new_stretch_wrapper(kRate, 2);
    w.time_map.segments()[0] = seg(0, 0, 1.5, true);
    auto out = render(w, table, (3 * kRate) / 128);
    const std::size_t start = first_loud(out), end = last_loud(out);
    const double heard = static_cast<double>(end - start) / kRate;
    EXPECT_NEAR(heard, 2.0 / 1.5, 0.03);
    EXPECT_NEAR(frequency(out, start + 4800, end - 4800), 440.0, 440.0 * 0.003);  // about 5 cents
}

TEST(StretchWrapper, ThreeSemitonesUpKeepsTheSpeed) {
    const std::size_t n = 2 * kRate;
    auto table = whole_table(
        n, 2, [](std::size_t i) { return 0.5f * std::sin(2 * std::numbers::pi * 440.0 * i / kRate); });
    auto w = na::new_stretch_wrapper(kRate, 2);
    auto s = seg(0, 0, 1.0, true);
    s.semitones = 3.0;
    w.time_map.segments()[0] = s;
    auto out = render(w, table, (3 * kRate) / 128);
    const std::size_t start = first_loud(out), end = last_loud(out);
    EXPECT_NEAR(static_cast<double>(end - start) / kRate, 2.0, 0.03);
    EXPECT_NEAR(frequency(out, start + 4800, end - 4800), 440.0 * std::pow(2.0, 3.0 / 12.0), 523.25 * 0.003);
}

// A click in the source comes out where the map puts it: the block at clock c plays the position the
// map gives for c plus the output latency.
TEST(StretchWrapper, OutputLinesUpWithTheTimeMap) {
    const std::size_t n = kRate, click = 30000;
    auto table = whole_table(n, 2, [&](std::size_t i) { return i >= click && i < click + 48 ? 0.9f : 0.0f; });
    auto w = na::new_stretch_wrapper(kRate, 2);
    w.time_map.segments()[0] = seg(0, 0, 1.0, true);
    auto out = render(w, table, n / 128);
    const double expect = click - w.output_latency * kRate;
    EXPECT_NEAR(static_cast<double>(first_loud(out, 0.2f)), expect, 96.0);
}

TEST(StretchWrapper, PauseRendersSilenceAndResumingSeeks) {
    auto table = whole_table(kRate, 2, [](std::size_t i) { return 0.5f * std::sin(i * 0.05); });
    auto w = na::new_stretch_wrapper(kRate, 2);
    w.time_map.segments()[0] = seg(0.2, 0, 1.0, false);
    std::vector<float> block(11 * 128, 1.0f);
    for (int b = 0; b < 4; ++b) {
        na::render_stretched(w, table, b * 128.0 / kRate, kStereo, block.data());
        for (std::size_t i = 0; i < 2 * 128; ++i) ASSERT_EQ(block[i], 0.0f);
        EXPECT_FALSE(w.primed);
    }
    EXPECT_EQ(w.seek_count, 0u);
    EXPECT_EQ(block[2 * 128], 1.0f);  // voices past the wrapper's count are left alone
    na::TimeMapChange play;
    play.playing = true;
    na::push_time_map_segment(w, play, 4 * 128.0 / kRate);
    na::render_stretched(w, table, 4 * 128.0 / kRate, kStereo, block.data());
    EXPECT_EQ(w.seek_count, 1u);
    EXPECT_TRUE(w.primed);
    na::render_stretched(w, table, 5 * 128.0 / kRate, kStereo, block.data());
    EXPECT_EQ(w.seek_count, 1u);  // steady playback feeds contiguous input
}

TEST(StretchWrapper, SeeksOnTableChangesLoopWrapsAndHugeSpeeds) {
    auto table = whole_table(kRate, 2, [](std::size_t i) { return 0.5f * std::sin(i * 0.05); });
    auto w = na::new_stretch_wrapper(kRate, 2);
    w.time_map.segments()[0] = seg(0, 0, 1.0, true);
    std::vector<float> block(11 * 128);
    double clock = 0;
    auto step = [&] {
        na::render_stretched(w, table, clock, kStereo, block.data());
        clock += 128.0 / kRate;
    };
    step();
    step();
    EXPECT_EQ(w.seek_count, 1u);
    table.changes += 1;  // a slot was installed or evicted
    step();
    EXPECT_EQ(w.seek_count, 2u);
    step();
    EXPECT_EQ(w.seek_count, 2u);

    // A loop that the position has passed: one wrap per block, and the map itself moves back.
    na::TimeMapChange loop;
    loop.loop_start = 0.0;
    loop.loop_end = 0.02;  // already behind the rendered position
    na::push_time_map_segment(w, loop, clock);
    const double before = w.time_map.segments().front().source_position;
    step();
    EXPECT_EQ(w.seek_count, 3u);
    EXPECT_LT(w.time_map.segments().front().source_position, before);

    // Speed 40: more than 2050 input frames per block, so every block feeds 2050 and the next seeks.
    auto fast = na::new_stretch_wrapper(kRate, 2);
    fast.time_map.segments()[0] = seg(0, 0, 40.0, true);
    for (int b = 0; b < 3; ++b) {
        na::render_stretched(fast, table, b * 128.0 / kRate, kStereo, block.data());
        EXPECT_EQ(fast.seek_count, static_cast<std::uint64_t>(b + 1));
        EXPECT_EQ(
            fast.next_input_frame - std::llround((b * 128.0 / kRate + fast.output_latency) * 40.0 * kRate +
                                                 fast.input_latency * kRate),
            2050);
    }
}

TEST(StretchWrapper, VoiceMatrixMixesAndMissingDataReadsAsSilence) {
    // Channel 0 carries the signal, channel 1 is silent; voice 0 takes channel 1 only, voice 1 both.
    auto s = std::make_shared<na::Segment>();
    s->rate = kRate;
    s->channels = {std::vector<float>(kRate), std::vector<float>(kRate, 0.0f)};
    for (std::size_t i = 0; i < kRate; ++i) s->channels[0][i] = 0.5f * std::sin(i * 0.05);
    na::SegmentTable t;
    t.slots = {s, nullptr};  // the second segment is not installed yet
    t.channels = 2;
    t.segment_frames = kRate;
    t.total_frames = 2 * kRate;
    t.rate = kRate;
    t.epoch = 1;
    auto w = na::new_stretch_wrapper(kRate, 2);
    w.time_map.segments()[0] = seg(0, 0, 1.0, true);
    const na::VoiceMatrix m{{0.0f, 1.0f}, {1.0f, 1.0f}};
    std::vector<float> v0, v1, block(11 * 128);
    for (std::size_t b = 0; b < (2 * kRate) / 128; ++b) {
        na::render_stretched(w, t, b * 128.0 / kRate, m, block.data());
        v0.insert(v0.end(), block.begin(), block.begin() + 128);
        v1.insert(v1.end(), block.begin() + 128, block.begin() + 256);
    }
    EXPECT_LT(*std::max_element(v0.begin(), v0.end()), 1e-4f);
    EXPECT_GT(*std::max_element(v1.begin(), v1.begin() + kRate / 2), 0.3f);
    EXPECT_EQ(last_loud(v1) < kRate + 4800, true);  // the missing second segment is silence
}

TEST(StretchWrapper, RenderingAllocatesNothing) {
    auto table = whole_table(4 * kRate, 2, [](std::size_t i) { return 0.5f * std::sin(i * 0.03); });
    auto w = na::new_stretch_wrapper(kRate, 2);
    w.time_map.segments()[0] = seg(0, 0, 1.0, true);
    std::vector<float> block(11 * 128);
    na::TimeMapChange change;
    velmo::test::start_counting_allocations();
    double clock = 0;
    for (int b = 0; b < 1200; ++b) {
        // Speed, transposition, seeks, pauses and loops as a user would drive them.
        if (b % 100 == 50) {
            change = {};
            change.rate = 0.5 + (b % 7) * 0.5;
            change.semitones = (b % 5) * 3.0 - 6.0;
            if (b % 300 == 50) change.source_position = 0.5;
            if (b % 400 == 250) change.playing = false;
            if (b % 400 == 350) change.playing = true;
            if (b == 750) {
                change.loop_start = 0.2;
                change.loop_end = 0.6;
            }
            w.time_map.push(change, clock);
        }
        na::render_stretched(w, table, clock, kStereo, block.data());
        clock += 128.0 / kRate;
    }
    na::reset_time_map(w);
    EXPECT_EQ(velmo::test::stop_counting_allocations(), 0);
    EXPECT_GT(w.seek_count, 3u);
}

// A streamed table cut into slots reads exactly like the whole file in one slot.
TEST(StretchWrapper, SlotBoundariesAreInvisible) {
    const std::size_t n = kRate, seg = 7001;  // an odd segment length, so blocks straddle slots
    auto gen = [](std::size_t i) { return 0.4f * std::sin(i * 0.01f) + 0.2f * std::sin(i * 0.173f); };
    auto whole = whole_table(n, 2, gen);
    na::SegmentTable cut;
    cut.channels = 2;
    cut.total_frames = n;
    cut.segment_frames = seg;
    cut.rate = kRate;
    cut.epoch = 1;
    for (std::size_t first = 0; first < n; first += seg) {
        auto s = std::make_shared<na::Segment>();
        s->rate = kRate;
        const std::size_t len = std::min(seg, n - first);
        s->channels.assign(2, std::vector<float>(len));
        for (std::size_t i = 0; i < len; ++i) s->channels[0][i] = s->channels[1][i] = gen(first + i);
        cut.slots.push_back(s);
    }
    auto a = na::new_stretch_wrapper(kRate, 2);
    auto b = na::new_stretch_wrapper(kRate, 2);
    for (auto* w : {&a, &b}) w->time_map.segments()[0] = seg_at(0.1, 1.25);
    EXPECT_EQ(render(a, whole, 200), render(b, cut, 200));
}

// Clicks every quarter second of source: before and after a speed change each comes out at the
// instant the map gives for it. `ahead` schedules the change where the render already looks (no
// jump, no seek), and only the stretcher's own latency (about 27 ms of source at a change from 1 to
// 2) separates sound and map; otherwise the change lands on the clock, the position the render looks
// at jumps, and the seek lines both up again.
TEST(StretchWrapper, ASpeedChangeKeepsTheOutputOnTheMap) {
    for (bool ahead : {false, true}) {
        auto table =
            whole_table(10 * kRate, 2, [](std::size_t i) { return i % (kRate / 4) < 32 ? 0.9f : 0.0f; });
        auto w = na::new_stretch_wrapper(kRate, 2);
        w.time_map.segments()[0] = seg(0, 0, 1.0, true);
        const double lo = w.output_latency;
        const double push_clock = 128.0 * (kRate / 128) / kRate;
        const double switch_at = ahead ? push_clock + lo : push_clock;
        std::vector<float> out, block(11 * 128);
        for (std::size_t b = 0; b < 4 * kRate / 128; ++b) {
            const double clock = b * 128.0 / kRate;
            if (b == kRate / 128) {
                na::TimeMapChange faster;
                faster.rate = 2.0;
                faster.clock_start = switch_at;
                na::push_time_map_segment(w, faster, clock);
            }
            na::render_stretched(w, table, clock, kStereo, block.data());
            out.insert(out.end(), block.begin(), block.begin() + 128);
        }
        EXPECT_EQ(w.seek_count, ahead ? 1u : 2u);
        std::size_t clicks = 0;
        for (std::size_t i = 0, last = 0; i < out.size(); ++i) {
            if (out[i] <= 0.3f || (clicks > 0 && i < last + 2000)) continue;
            last = i;
            ++clicks;
            const double t = static_cast<double>(i) / kRate + lo;  // the map instant this output shows
            const double heard = t < switch_at ? t : switch_at + 2.0 * (t - switch_at);
            EXPECT_NEAR(heard, std::round(heard * 4.0) / 4.0, 0.04) << "ahead " << ahead << " click at " << t;
        }
        EXPECT_GE(clicks, 25u);
    }
}
