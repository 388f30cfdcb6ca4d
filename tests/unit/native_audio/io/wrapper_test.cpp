#include "native_audio/io/wrapper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <tuple>

#include "native_audio/core/segments.hpp"

namespace na = velmo::native_audio;

#include "support/alloc_counter.hpp"
#include "tables.hpp"

using velmo::native_audio::test::click_table;
using velmo::native_audio::test::whole_table;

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

na::TimeMapSegment seg_at(double src, double rate) { return seg(src, 0, rate, true); }

const na::VoiceMatrix kStereo{{1.0f, 0.0f}, {0.0f, 1.0f}};

// These tests render faster than a device asks for blocks: each preparation handed to the wrapper's
// thread is waited for, so that every start is the one prepared however the threads are scheduled.
const bool kPreparationsWaitedFor = (na::set_stretch_preparation_waits(true), true);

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

namespace {

// Where each click comes out: the energy centroid of each burst above `level`, in output frames.
std::vector<double> click_centres(const std::vector<float>& v, float level = 0.2f) {
    std::vector<double> out;
    std::size_t i = 0;
    while (i < v.size()) {
        if (std::fabs(v[i]) <= level) {
            ++i;
            continue;
        }
        const std::size_t from = i > 400 ? i - 400 : 0, to = std::min(v.size(), i + 800);
        double e = 0, m = 0;
        for (std::size_t j = from; j < to; ++j) {
            e += double(v[j]) * v[j];
            m += double(v[j]) * v[j] * j;
        }
        out.push_back(m / e);
        i = to + 1600;  // past the stretcher's echo of the click
    }
    return out;
}

// Renders from clock 0 with the map playing from `from` at `speed` and `semitones`.
std::vector<float> render_from(const na::SegmentTable& table, double from, double speed, double semitones,
                               std::size_t blocks, na::StretchWrapper* out_wrapper = nullptr) {
    auto w = na::new_stretch_wrapper(kRate, 2);
    auto s = seg(from, 0, speed, true);
    s.semitones = semitones;
    w.time_map.segments()[0] = s;
    auto out = render(w, table, blocks);
    if (out_wrapper) *out_wrapper = std::move(w);
    return out;
}

// Largest step between neighbouring samples in [from, v.size()).
float largest_step(const std::vector<float>& v, std::size_t from) {
    float worst = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < v.size(); ++i)
        worst = std::max(worst, std::fabs(v[i] - v[i - 1]));
    return worst;
}

}  // namespace

TEST(StretchWrapper, VoiceCountIsClampedAndLatencyReported) {
    auto one = na::new_stretch_wrapper(kRate, 0);
    EXPECT_EQ(one.channels, 1u);
    auto many = na::new_stretch_wrapper(kRate, 16);
    EXPECT_EQ(many.channels, 11u);
    // The output has no delay: the input runs ahead of the heard position by the input latency only.
    EXPECT_GT(one.input_latency, 0.0);
    EXPECT_EQ(one.output_latency, 0.0);
    EXPECT_EQ(one.latency_frames, static_cast<std::uint64_t>(std::llround(one.input_latency * kRate)));
    ASSERT_EQ(one.time_map.segments().size(), 1u);
    EXPECT_EQ(one.time_map.segments()[0], na::kIdentitySegment);
}

TEST(StretchWrapper, SpeedOnePointFiveKeepsPitchAndShortensTheSound) {
    const std::size_t n = 2 * kRate;  // 2 s of 440 Hz
    auto table = whole_table(
        n, 2, [](std::size_t i) { return 0.5f * std::sin(2 * std::numbers::pi * 440.0 * i / kRate); });
    auto out = render_from(table, 0, 1.5, 0, (3 * kRate) / 128);
    const std::size_t start = first_loud(out), end = last_loud(out);
    const double heard = static_cast<double>(end - start) / kRate;
    EXPECT_NEAR(heard, 2.0 / 1.5, 0.03);
    EXPECT_NEAR(frequency(out, start + 4800, end - 4800), 440.0, 440.0 * 0.003);  // about 5 cents
}

TEST(StretchWrapper, TranspositionKeepsTheSpeed) {
    const std::size_t n = 2 * kRate;
    auto table = whole_table(
        n, 2, [](std::size_t i) { return 0.5f * std::sin(2 * std::numbers::pi * 440.0 * i / kRate); });
    for (double st : {3.0, -7.0, 12.0}) {
        auto out = render_from(table, 0, 1.0, st, (3 * kRate) / 128);
        const std::size_t start = first_loud(out), end = last_loud(out);
        const double want = 440.0 * std::pow(2.0, st / 12.0);
        EXPECT_NEAR(static_cast<double>(end - start) / kRate, 2.0, 0.03) << st;
        EXPECT_NEAR(frequency(out, start + 4800, end - 4800), want, want * 0.003) << st;
    }
}

namespace {

// Energy centre of v over [want - half, want + half) and the RMS width of the energy about it.
std::pair<double, double> centre_and_width(const std::vector<float>& v, double want, double half) {
    double e = 0, m = 0;
    const auto from = static_cast<std::size_t>(std::max(0.0, want - half));
    const auto to = std::min(v.size(), static_cast<std::size_t>(want + half));
    for (std::size_t j = from; j < to; ++j) {
        e += double(v[j]) * v[j];
        m += double(v[j]) * v[j] * static_cast<double>(j);
    }
    if (e <= 0) return {-1.0, 0.0};
    const double c = m / e;
    double s = 0;
    for (std::size_t j = from; j < to; ++j) s += double(v[j]) * v[j] * (j - c) * (j - c);
    return {c, std::sqrt(s / e)};
}

// Where the click that belongs at output frame `want` comes out: the energy centre of the output
// within `half` frames either side, so all of the smear the stretcher gives it counts.
double click_centre_near(const std::vector<float>& v, double want, double half) {
    return centre_and_width(v, want, half).first;
}

}  // namespace

// Clicks in the source come out where the map puts them: the block rendered at clock c plays the
// position the map gives for c, at every speed from half to four times, transposed or not. At 4x
// and -7 st the stretcher compresses six-fold and runs its longest window, whose hop of 660 frames
// places a click up to 1.5 ms either side of its place depending on where in the hop it falls.
TEST(StretchWrapper, ClicksComeOutWhereTheMapPutsThem) {
    struct Case {
        double speed, semitones, each_ms;
    };
    const std::size_t every = kRate / 4, first = kRate / 10;
    const auto table = click_table(8 * kRate, first, every);
    for (const Case c : {Case{0.5, 0, 1}, Case{0.5, 3, 1}, Case{0.5, -7, 1}, Case{1.0, 0, 0.1},
                         Case{1.0, 3, 1}, Case{1.0, -7, 1}, Case{1.5, 0, 1}, Case{1.5, 3, 1},
                         Case{1.5, -7, 1}, Case{4.0, 0, 1}, Case{4.0, 3, 1}, Case{4.0, -7, 1}}) {
        const double source_s = std::min(7.9, 3.0 * c.speed);
        const auto out = render_from(table, 0, c.speed, c.semitones,
                                     static_cast<std::size_t>(source_s / c.speed * kRate / 128));
        const double half = std::min(0.45 * every / c.speed, 960.0);
        std::size_t seen = 0;
        double sum = 0;
        for (std::size_t k = 0;; ++k) {
            const double want = (first + k * every + 15.5) / c.speed;
            if (want + half >= out.size()) break;
            const double got = click_centre_near(out, want, half);
            EXPECT_NEAR(got, want, c.each_ms * kRate / 1000.0)
                << "speed " << c.speed << " st " << c.semitones << " click " << k;
            sum += got - want;
            ++seen;
        }
        ASSERT_GE(seen, 5u) << c.speed << " " << c.semitones;
        EXPECT_NEAR(sum / seen, 0.0, 0.5 * kRate / 1000.0) << "speed " << c.speed << " st " << c.semitones;
    }
}

// Playing from x, the first frame out is x: a click at x is heard at once, not lost in a delay (the
// stretcher's first hop after a start smears it by a few milliseconds), and the next click is where
// the map puts it.
TEST(StretchWrapper, PlayingFromAPositionStartsThere) {
    const std::size_t x = kRate;  // 1.0 s
    const auto table = click_table(3 * kRate, x, kRate / 5);
    struct Case {
        double speed, semitones, first_ms, next_ms;
    };
    for (const Case c : {Case{1.0, 0, 1, 1}, Case{1.5, 0, 3, 1}, Case{1.5, 3, 3, 1}, Case{0.5, -5, 8, 1}}) {
        const auto out = render_from(table, 1.0, c.speed, c.semitones, kRate / 2 / 128);
        const auto got = click_centres(out, 0.1f);
        ASSERT_GE(got.size(), 2u) << c.speed << " " << c.semitones;
        EXPECT_NEAR(got[0], 15.5 / c.speed, c.first_ms * kRate / 1000.0) << c.speed << " " << c.semitones;
        const double next = (kRate / 5 + 15.5) / c.speed;
        EXPECT_NEAR(click_centre_near(out, next, std::min(0.45 * kRate / 5 / c.speed, 960.0)), next,
                    c.next_ms * kRate / 1000.0)
            << c.speed << " " << c.semitones;
    }
    // Right after the jump, at every speed, the clicks that follow come out where the map puts them
    // (the one at x itself loses the part of its smear that would come before the first frame).
    for (const double speed : {0.5, 1.0, 1.5, 4.0}) {
        for (const double st : {0.0, 3.0, -7.0}) {
            const auto out =
                render_from(table, 1.0, speed, st, static_cast<std::size_t>(0.8 * kRate / speed / 128));
            const double half = std::min(0.45 * kRate / 5 / speed, 960.0);
            for (int k = 1; k < 4; ++k) {
                const double want = (k * kRate / 5 + 15.5) / speed;
                EXPECT_NEAR(click_centre_near(out, want, half), want, kRate / 1000.0)
                    << "speed " << speed << " st " << st << " click " << k;
            }
        }
    }
}

// Playback started as the engine starts it, put in the map 80 ms ahead of its clock: the stretcher
// is ready by then, past the settling it goes through after a reset (at 0.5x its clicks would
// otherwise run up to 5 ms early for the first 50 ms), so the clicks just after x are on time too
// (from a window after x on: a click nearer x loses the part of its smear that lies before x).
TEST(StretchWrapper, PlaybackPutInTheMapAheadIsOnTimeFromItsFirstClick) {
    const double x = 1.0, start = 0.2;
    for (const double speed : {0.5, 1.0, 1.5, 4.0}) {
        for (const double st : {0.0, -7.0}) {
            for (const std::size_t after : {2400, 3600}) {
                const auto table =
                    click_table(3 * kRate, static_cast<std::size_t>(x * kRate) + after, 2 * kRate);
                auto w = na::new_stretch_wrapper(kRate, 2);
                std::vector<float> out, block(11 * 128);
                const auto blocks = static_cast<std::size_t>((start + 0.1 / speed + 0.05) * kRate / 128);
                for (std::size_t b = 0; b < blocks; ++b) {
                    const double clock = b * 128.0 / kRate;
                    if (b == static_cast<std::size_t>((start - 0.08) * kRate / 128)) {
                        na::TimeMapChange play;
                        play.source_position = x;
                        play.clock_start = start;
                        play.playing = true;
                        play.rate = speed;
                        play.semitones = st;
                        na::push_time_map_segment(w, play, clock);
                    }
                    na::render_stretched(w, table, clock, kStereo, block.data());
                    out.insert(out.end(), block.begin(), block.begin() + 128);
                }
                // The map plays x at `start`; the render takes it up at the first block from then.
                const double first_block = std::ceil(start * kRate / 128 - 1e-9) * 128.0;
                const double want = first_block + (after + 15.5) / speed - (first_block - start * kRate);
                EXPECT_NEAR(click_centre_near(out, want, std::min(0.45 * kRate / speed, 960.0)), want,
                            kRate / 1000.0)
                    << "speed " << speed << " st " << st << ", click " << after << " frames after x";
            }
        }
    }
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

// A streamed sine whose slots are replaced by equal copies or evicted behind the playhead every 280
// blocks, and a loop whose seam joins the sine's phase: the output stays as smooth as steady playback.
TEST(StretchWrapper, TableChangesAndLoopWrapsDoNotBreakTheOutput) {
    struct Case {
        double speed, semitones;
        bool loop;
    };
    double hz = 440.0;
    auto gen = [&](std::size_t i) {
        return 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / kRate));
    };
    for (const Case c : {Case{1.5, 0, false}, Case{1.0, 3, false}, Case{1.5, 0, true}, Case{1.0, 3, true}}) {
        hz = c.loop ? 375.0 : 440.0;  // 375 Hz: a period of exactly 128 frames, so a 1 s loop joins in phase
        const std::size_t n = 12 * kRate, slot = 36000;
        na::SegmentTable t;
        t.channels = 2;
        t.total_frames = n;
        t.segment_frames = slot;
        t.rate = kRate;
        t.epoch = 1;
        auto make_slot = [&](std::size_t first) {
            auto s = std::make_shared<na::Segment>();
            s->rate = kRate;
            const std::size_t len = std::min(slot, n - first);
            s->channels.assign(2, std::vector<float>(len));
            for (std::size_t i = 0; i < len; ++i) s->channels[0][i] = s->channels[1][i] = gen(first + i);
            return s;
        };
        for (std::size_t first = 0; first < n; first += slot) t.slots.push_back(make_slot(first));
        auto w = na::new_stretch_wrapper(kRate, 2);
        auto s = seg(0.5, 0, c.speed, true, c.loop ? 0.2 : 0.0, c.loop ? 1.2 : 0.0);
        s.semitones = c.semitones;
        w.time_map.segments()[0] = s;
        std::vector<float> out, block(11 * 128);
        const std::size_t blocks = 6 * kRate / 128;
        for (std::size_t b = 0; b < blocks; ++b) {
            if (b % 280 == 279) {
                const double pos = na::source_position_at(w, b * 128.0 / kRate);
                const std::size_t here = static_cast<std::size_t>(pos * kRate) / slot;
                if (here >= 2 && t.slots[here - 2]) t.slots[here - 2] = nullptr;  // evicted behind
                t.slots[(here + 1) % t.slots.size()] = make_slot(((here + 1) % t.slots.size()) * slot);
                t.changes += 2;
            }
            na::render_stretched(w, t, b * 128.0 / kRate, kStereo, block.data());
            out.insert(out.end(), block.begin(), block.begin() + 128);
        }
        EXPECT_EQ(w.seek_count, 1u) << c.speed << " " << c.semitones << " " << c.loop;
        const float step = largest_step(out, kRate / 10);
        EXPECT_LT(step, 0.05f) << c.speed << " " << c.semitones << " " << c.loop;
        // Still playing at the level it started with at the end: no gap opened anywhere.
        const float early = *std::max_element(out.begin() + kRate / 10, out.begin() + kRate / 10 + 4800);
        EXPECT_GT(*std::max_element(out.end() - 4800, out.end()), 0.9f * early)
            << c.speed << " " << c.semitones << " " << c.loop;
        EXPECT_GT(early, 0.3f);
    }
}

// The input runs ahead of what is heard; a slot installed after its frames were read (as silence)
// but before they are heard is heard in full.
TEST(StretchWrapper, ASlotInstalledAfterItsFramesWereReadIsHeard) {
    const std::size_t slot = 36000, n = 4 * slot;
    auto gen = [](std::size_t i) {
        return 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
    };
    auto make_slot = [&](std::size_t index) {
        auto s = std::make_shared<na::Segment>();
        s->rate = kRate;
        s->channels.assign(2, std::vector<float>(slot));
        for (std::size_t i = 0; i < slot; ++i) s->channels[0][i] = s->channels[1][i] = gen(index * slot + i);
        return s;
    };
    na::SegmentTable t;
    t.channels = 2;
    t.total_frames = n;
    t.segment_frames = slot;
    t.rate = kRate;
    t.epoch = 1;
    t.slots = {make_slot(0), nullptr, make_slot(2), make_slot(3)};
    auto w = na::new_stretch_wrapper(kRate, 2);
    ASSERT_GT(w.input_latency, 0.3);  // so the frames of slot 1 are read well before they are heard
    w.time_map.segments()[0] = seg(0, 0, 1.0, true);
    std::vector<float> out, block(11 * 128);
    for (std::size_t b = 0; b < 2 * kRate / 128; ++b) {
        const double clock = b * 128.0 / kRate;
        if (b == static_cast<std::size_t>(0.6 * kRate / 128)) {
            ASSERT_GT(w.next_input_frame, static_cast<std::int64_t>(slot + kRate / 10));
            t.slots[1] = make_slot(1);
            t.changes += 1;
        }
        na::render_stretched(w, t, clock, kStereo, block.data());
        out.insert(out.end(), block.begin(), block.begin() + 128);
    }
    EXPECT_EQ(w.seek_count, 1u);
    // Full level all through slot 1's time, where the input had read silence.
    for (std::size_t from = slot; from + 960 <= 2 * slot; from += 960)
        ASSERT_GT(*std::max_element(out.begin() + from, out.begin() + from + 960), 0.4f) << from;
}

TEST(StretchWrapper, JumpsSeekButTableChangesDoNot) {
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
    table.changes += 1;  // a slot was installed or evicted: the position did not move
    step();
    EXPECT_EQ(w.seek_count, 1u);
    table.epoch += 1;  // another table
    step();
    EXPECT_EQ(w.seek_count, 2u);
    na::TimeMapChange seek;
    seek.source_position = 0.5;
    na::push_time_map_segment(w, seek, clock);
    step();
    EXPECT_EQ(w.seek_count, 3u);
    na::TimeMapChange faster;  // a speed change where the position runs on is no jump
    faster.rate = 1.5;
    na::push_time_map_segment(w, faster, clock);
    step();
    EXPECT_EQ(w.seek_count, 3u);

    // A loop that the position has passed: one wrap per block, and the map itself moves back.
    na::TimeMapChange loop;
    loop.loop_start = 0.0;
    loop.loop_end = 0.02;
    na::push_time_map_segment(w, loop, clock);
    const double before = w.time_map.segments().front().source_position;
    step();
    EXPECT_EQ(w.seek_count, 4u);
    EXPECT_LT(w.time_map.segments().front().source_position, before);

    // Speed 40: more than 2050 input frames per block, so every block feeds 2050 and the next seeks.
    auto fast = na::new_stretch_wrapper(kRate, 2);
    fast.time_map.segments()[0] = seg(0, 0, 40.0, true);
    for (int b = 0; b < 3; ++b) {
        na::render_stretched(fast, table, b * 128.0 / kRate, kStereo, block.data());
        EXPECT_EQ(fast.seek_count, static_cast<std::uint64_t>(b + 1));
        EXPECT_EQ(fast.next_input_frame -
                      std::llround((b * 128.0 / kRate) * 40.0 * kRate + fast.input_latency * kRate),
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
    EXPECT_LT(last_loud(v1), kRate + 4800u);  // the missing second segment is silence
}

// The render path never enters the C allocator, whatever the user does: transposition swept across
// two octaves in hundredths of a semitone, speeds from 0.1 to 10, pauses, jumps (prepared ones among
// them, at 10x an octave down too), loop wraps and table changes.
TEST(StretchWrapper, RenderingNeverCallsTheAllocator) {
    auto table = whole_table(8 * kRate, 2, [](std::size_t i) { return 0.5f * std::sin(i * 0.03); });
    auto w = na::new_stretch_wrapper(kRate, 2);
    w.time_map.segments()[0] = seg(0, 0, 1.0, true);
    std::vector<float> block(11 * 128);
    const std::size_t steps = 2401;  // -12.00 .. +12.00
    velmo::testsupport::start_counting_allocations(velmo::testsupport::AllocScope::all_threads);
    double clock = 0;
    std::uint64_t prepared_before = 0, strongest_prepared = 0;
    for (std::size_t b = 0; b < steps; ++b) {
        // Every 300 blocks a jump goes into the map 80 ms ahead and is left to come (so it is
        // prepared on a spare stretcher), at a speed that takes each window in turn.
        if (b % 300 > 100 && b % 300 < 135) {
            na::render_stretched(w, table, clock, kStereo, block.data());
            clock += 128.0 / kRate;
            if (b % 600 == 434) strongest_prepared += w.prepared_restarts - prepared_before;
            continue;
        }
        if (b % 600 == 400) prepared_before = w.prepared_restarts;
        na::TimeMapChange change;
        if (b % 300 == 100) change.clock_start = clock + 0.08;
        change.semitones = -12.0 + 0.01 * static_cast<double>(b);
        change.rate = 0.1 * std::pow(100.0, static_cast<double>(b % 600) / 599.0);  // 0.1 .. 10
        // Every other one at the strongest compression, whose preparation is fed the longest history,
        // at the block the transport would put it at.
        if (b % 600 == 400) {
            change.rate = 10.0;
            change.semitones = -12.0;
            change.clock_start = na::clock_at_frame(
                na::start_block_after(na::frame_at_clock(clock, kRate), 0.08, kRate), kRate);
            change.at = change.clock_start;
        }
        if (b % 97 == 50 || b % 300 == 100) change.source_position = 0.25 * static_cast<double>(b % 29);
        if (b % 400 == 250) change.playing = false;
        if (b % 400 == 260) change.playing = true;
        if (b == 700) {
            change.loop_start = 1.0;
            change.loop_end = 1.3;
            change.source_position = 1.0;
        }
        if (b == 1500) change.loop_end = 0.0;
        if (b % 50 == 10) table.changes += 1;
        if (b == 2000) table.epoch += 1;
        na::push_time_map_segment(w, change, clock);
        na::render_stretched(w, table, clock, kStereo, block.data());
        clock += 128.0 / kRate;
    }
    // A slider dragged: a change at every block, each put in the map its change lead ahead as the
    // engine puts them, so that a change is coming at every block over the lead.
    const std::size_t lead_blocks = static_cast<std::size_t>(std::ceil(w.change_lead * kRate / 128));
    ASSERT_GT(lead_blocks, 8u);
    for (std::size_t b = 0; b < 600; ++b) {
        const std::uint64_t frame = (steps + b) * 128;
        na::TimeMapChange change;
        change.clock_start = na::clock_at_frame(frame + (lead_blocks + 1) * 128, kRate);
        change.at = change.clock_start;
        change.rate = 0.1 * std::pow(100.0, static_cast<double>(b) / 599.0);
        change.semitones = 12.0 * std::sin(static_cast<double>(b) * 0.05);
        na::push_time_map_segment(w, change, na::clock_at_frame(frame, kRate));
        na::render_stretched(w, table, na::clock_at_frame(frame, kRate), kStereo, block.data());
        if (b == 300) {
            EXPECT_GT(w.time_map.segments().size(), lead_blocks);
        }
    }
    na::reset_time_map(w);
    EXPECT_EQ(velmo::testsupport::stop_counting_allocations(), 0);
    EXPECT_GT(w.seek_count, 20u);
    EXPECT_GT(w.crossfaded_changes, 5u);
    EXPECT_GE(strongest_prepared, 3u);  // the one into the loop set at block 700 plays the loop instead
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

// Clicks every quarter second of source; the speed goes from 1 to 2 at clock 1 s without a jump,
// scheduled further ahead than the wrapper's change lead. Each click comes out where the map gives
// it, before the change and after it; only right at the change does the stretcher's own reaction
// show.
// A change of speed or transposition while playing: the stretcher goes on (no restart, unless the
// change takes it to its other window) and the clicks after it come out where the map puts them,
// within a millisecond once the change is through, whether the change was in the map well ahead
// or only a block ahead (then the hops it already took are made up for).
TEST(StretchWrapper, ASpeedChangeKeepsTheOutputOnTheMap) {
    struct Case {
        double speed0, st0, speed1, st1;
        std::uint64_t seeks;
    };
    for (const Case c : {Case{1.0, 0, 2.0, 0, 1}, Case{1.0, 3, 2.0, 3, 1}, Case{1.0, 0, 0.5, 0, 1},
                         Case{0.5, 0, 1.0, 0, 1}, Case{1.0, 0, 1.0, 3, 1}, Case{1.5, 3, 1.5, -7, 1},
                         Case{0.5, 0, 0.5, -7, 1}, Case{1.0, 0, 4.0, 0, 2}})
        // Pushed well ahead, or (as the engine's transport does) as late as the wrapper takes it: its
        // change lead ahead, in force from then.
        for (const bool late : {false, true})
            // Clicks every quarter second of the source, one of them at the change, or the first after it
            // 30 ms after it.
            for (const double after : {0.0, 0.03}) {
                const double switch_at = 1.0;
                const double first_s = std::fmod(c.speed0 * switch_at + after * c.speed1, 0.25);
                const auto table = click_table(
                    10 * kRate, static_cast<std::size_t>(std::lround(first_s * kRate)), kRate / 4);
                auto w = na::new_stretch_wrapper(kRate, 2);
                auto s0 = seg(0, 0, c.speed0, true);
                s0.semitones = c.st0;
                w.time_map.segments()[0] = s0;
                std::vector<float> out, block(11 * 128);
                for (std::size_t b = 0; b < 3 * kRate / 128; ++b) {
                    const double clock = b * 128.0 / kRate;
                    const double lead = late ? w.change_lead : 40 * 128.0 / kRate;
                    if (b == static_cast<std::size_t>(std::floor((switch_at - lead) * kRate / 128))) {
                        ASSERT_LT(w.change_lead, 40 * 128.0 / kRate);
                        na::TimeMapChange change;
                        change.rate = c.speed1;
                        change.semitones = c.st1;
                        change.clock_start = switch_at;
                        if (late) change.at = switch_at;
                        na::push_time_map_segment(w, change, clock);
                    }
                    na::render_stretched(w, table, clock, kStereo, block.data());
                    out.insert(out.end(), block.begin(), block.begin() + 128);
                }
                const std::string what = std::to_string(c.speed0) + "x " + std::to_string(c.st0) + " st -> " +
                                         std::to_string(c.speed1) + "x " + std::to_string(c.st1) + " st" +
                                         (late ? ", pushed late" : "");
                EXPECT_EQ(w.seek_count, c.seeks) << what;
                // Each click of the source where the map puts it: at source second x, before or after the
                // change.
                const double half = std::min(0.45 * kRate / 4 / std::max(c.speed0, c.speed1), 960.0);
                std::size_t seen = 0;
                for (double x = first_s;; x += 0.25) {
                    if (x < 0.1) continue;
                    const double src = x + 15.5 / kRate;
                    const double t = src < c.speed0 * switch_at
                                         ? src / c.speed0
                                         : switch_at + (src - c.speed0 * switch_at) / c.speed1;
                    const double want = t * kRate;
                    if (want + half >= static_cast<double>(out.size())) break;
                    // A click on the change itself is in hops of both ratios, each of which places it as
                    // its own ratio would: it comes out in between.
                    const double tol = std::fabs(t - switch_at) < 0.01 ? 6.0 : 1.0;
                    EXPECT_NEAR(click_centre_near(out, want, half), want, tol * kRate / 1000.0)
                        << what << ": click at " << t;
                    ++seen;
                }
                EXPECT_GE(seen, 5u) << what;
            }
}

// The alignment tables built in were measured on the stretch library the build accepts: measured
// again on the library linked now, they come out the same (a library that places its output
// otherwise, or counts its hops otherwise, shows here), and the usual device rates all have one.
TEST(StretchWrapper, TheBuiltInAlignmentIsTheLibrarysOwn) {
    for (const std::uint32_t rate :
         {11025u, 22050u, 32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u, 384000u})
        EXPECT_FALSE(na::precomputed_stretch_alignment(rate).empty()) << rate;
    EXPECT_TRUE(na::precomputed_stretch_alignment(47999).empty());
    const auto built_in = na::precomputed_stretch_alignment(44100);
    const auto measured = na::measure_stretch_alignment(44100);
    ASSERT_EQ(built_in.size(), measured.size());
    for (std::size_t i = 0; i < measured.size(); ++i) {
        EXPECT_NEAR(built_in[i].frames, measured[i].frames, 0.01) << "point " << i;
        EXPECT_EQ(built_in[i].stretcher, measured[i].stretcher) << "point " << i;
    }
}

// At the fastest speeds the page offers, up to twenty-fold compression at 10x an octave down, each
// click comes out where the map puts it and stays a click: its energy is not spread over more than
// a couple of milliseconds (a centre alone would pass a click smeared into two).
TEST(StretchWrapper, ClicksAtTheFastestSpeedsStayOnTheMapAndSharp) {
    struct Case {
        double speed, semitones, each_ms, width_ms;
    };
    const std::size_t every = kRate / 4, first = kRate / 10;
    const auto table = click_table(40 * kRate, first, every);
    for (const Case c : {Case{8, -12, 1, 1.5}, Case{8, 0, 1, 2}, Case{8, 12, 1, 2.5}, Case{10, -12, 2.5, 1.5},
                         Case{10, 0, 1, 1.5}, Case{10, 12, 1, 2}}) {
        const auto out = render_from(table, 0, c.speed, c.semitones,
                                     static_cast<std::size_t>(7.8 / c.speed * kRate / 128));
        const double half = 0.45 * every / c.speed;
        std::size_t seen = 0;
        for (std::size_t k = 0;; ++k) {
            const double want = (first + k * every + 15.5) / c.speed;
            if (want + half >= out.size()) break;
            if (want < 0.05 * kRate) continue;  // the start's own settling (the start tests see to it)
            const auto [got, width] = centre_and_width(out, want, half);
            EXPECT_NEAR(got, want, c.each_ms * kRate / 1000.0)
                << c.speed << "x " << c.semitones << " st, click " << k;
            EXPECT_LT(width, c.width_ms * kRate / 1000.0)
                << c.speed << "x " << c.semitones << " st, click " << k;
            ++seen;
        }
        EXPECT_GE(seen, 24u) << c.speed << "x " << c.semitones << " st";
    }
}

// A click heard 5 to 15 ms after a change of speed or transposition, the change put in the map its
// lead ahead by the engine's rule: the change is crossfaded into from a stretcher prepared at the new
// ratio, so the click is not left in hops of both ratios (which placed it up to 9 ms late); it comes
// out within 4 ms, and from 30 ms on within a millisecond.
TEST(StretchWrapper, AClickJustAfterAChangeIsWithinItsBound) {
    struct Case {
        double speed0, st0, speed1, st1;
    };
    const std::uint64_t change = kRate;
    for (const Case c : {Case{1.5, 3, 1.5, -7}, Case{1, 0, 1, -12}, Case{0.5, 0, 0.5, -7}, Case{1, 0, 2, 0}})
        for (const double d_ms : {5.0, 7.5, 10.0, 12.5, 15.0, 30.0}) {
            const double d = d_ms / 1000.0;
            const auto at = static_cast<std::size_t>(std::llround((c.speed0 + d * c.speed1) * kRate));
            const auto table = whole_table(
                3 * kRate, 2, [&](std::size_t i) { return i >= at && i < at + 32 ? 0.9f : 0.0f; });
            auto w = na::new_stretch_wrapper(kRate, 2);
            auto s0 = seg(0, 0, c.speed0, true);
            s0.semitones = c.st0;
            w.time_map.segments()[0] = s0;
            std::vector<float> out, block(11 * 128);
            for (std::uint64_t f = 0; f < change + kRate / 4; f += 128) {
                if (na::change_block_after(f, w.change_lead, kRate) == change) {
                    na::TimeMapChange ch;
                    ch.rate = c.speed1;
                    ch.semitones = c.st1;
                    ch.clock_start = na::clock_at_frame(change, kRate);
                    ch.at = ch.clock_start;
                    na::push_time_map_segment(w, ch, na::clock_at_frame(f, kRate));
                }
                na::render_stretched(w, table, na::clock_at_frame(f, kRate), kStereo, block.data());
                out.insert(out.end(), block.begin(), block.begin() + 128);
            }
            const double want = (1.0 + d) * kRate + 15.5 / c.speed1;
            EXPECT_EQ(w.crossfaded_changes, 1u);
            const double bound_ms = d_ms >= 30 ? 1.0 : 4.0;
            EXPECT_NEAR(centre_and_width(out, want, 960).first, want, bound_ms * kRate / 1000.0)
                << c.speed0 << "x " << c.st0 << " st -> " << c.speed1 << "x " << c.st1 << " st, click "
                << d_ms << " ms after";
        }
}
