// The preparation of a coming start on the wrapper's own thread, with blocks rendered as a device asks
// for them and nothing waiting for the thread: every start, and a jump while playback runs, is heard
// from its position whether the thread had it ready or the render thread finished it, a start replaced
// before it comes gives way to the new one, and a wrapper destroyed while its thread works goes without
// a hang. Under the thread sanitizer this checks the hand-over between the two threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "native_audio/core/segments.hpp"
#include "native_audio/io/wrapper.hpp"
#include "tables.hpp"

namespace na = velmo::native_audio;

namespace {

constexpr std::uint32_t kRate = 48000;
const na::VoiceMatrix kStereo{{1.0f, 0.0f}, {0.0f, 1.0f}};

// Renders blocks from output frame `frame` on until `until`, one a period after the last as a
// device asks for them (or, not `paced`, as fast as they come), keeping channel 0.
struct Device {
    na::StretchWrapper& w;
    const na::SegmentTable& table;
    std::uint64_t frame = 0;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
    std::vector<float> heard;  // channel 0 from frame 0
    bool paced = true;

    void render_to(std::uint64_t until) {
        std::vector<float> block(11 * 128);
        for (; frame < until; frame += 128) {
            if (paced) std::this_thread::sleep_until(next);
            next = std::max(next, std::chrono::steady_clock::now() - std::chrono::milliseconds(10)) +
                   std::chrono::microseconds(128 * 1000000 / kRate);
            na::render_stretched(w, table, na::clock_at_frame(frame, kRate), kStereo, block.data());
            heard.insert(heard.end(), block.begin(), block.begin() + 128);
        }
    }
    float peak(std::uint64_t from, std::uint64_t to) const {
        float p = 0;
        for (std::uint64_t j = from; j < to && j < heard.size(); ++j) p = std::max(p, std::fabs(heard[j]));
        return p;
    }
};

na::TimeMapChange play_at(double pos, double speed, double semitones, std::uint64_t start) {
    na::TimeMapChange play;
    play.source_position = pos;
    play.playing = true;
    play.rate = speed;
    play.semitones = semitones;
    play.clock_start = na::clock_at_frame(start, kRate);
    play.at = play.clock_start;
    return play;
}

TEST(StretchPreparationThread, StartsAreHeardFromTheirPositionsWithoutWaitingForIt) {
    na::set_stretch_preparation_waits(false);
    // 20 s of clicks every tenth of a second from frame 0.
    const auto table = na::test::click_table(20 * kRate, 0, kRate / 10);
    auto w = na::new_stretch_wrapper(kRate, 2);
    Device d{w, table, 0, std::chrono::steady_clock::now(), {}, true};
    struct Case {
        double speed, semitones;
        bool replaced;  // another start is put at the same instant while the first is prepared
        // Else the blocks come faster than the thread prepares: the render thread takes the
        // preparation back, or the start primes in its own block.
        bool paced;
        // A jump while playback runs at 1.5x elsewhere: the current stretcher works on the render
        // thread while the thread prepares the spare.
        bool playing;
    };
    int n = 0;
    for (const Case c : {Case{10.0, -12.0, false, true, false}, Case{4.0, -7.0, false, true, false},
                         Case{10.0, -12.0, true, true, false}, Case{1.5, 0.0, true, true, false},
                         Case{10.0, -12.0, false, true, true}, Case{4.0, -7.0, true, true, true},
                         Case{4.0, -7.0, false, false, false}, Case{1.5, 0.0, true, false, false}}) {
        const std::string what = std::to_string(c.speed) + "x " + std::to_string(c.semitones) + " st" +
                                 (c.replaced ? ", replaced" : "") + (c.paced ? "" : ", unpaced") +
                                 (c.playing ? ", a jump" : "");
        d.paced = c.paced;
        na::reset_time_map(w);
        d.render_to(d.frame + 2 * 128);
        // At a click, so its first block plays it.
        const double pos = 1.0 + 0.1 * (n++ % 7);
        if (c.playing) {
            na::push_time_map_segment(w, play_at(pos + 7.05, 1.5, 0.0, d.frame),
                                      na::clock_at_frame(d.frame, kRate));
            d.render_to(d.frame + 10 * 128);
        }
        const std::uint64_t seeks = w.seek_count;
        const std::uint64_t start = na::start_block_after(d.frame, 0.08, kRate);
        na::push_time_map_segment(w, play_at(c.replaced ? pos + 3.05 : pos, c.speed, c.semitones, start),
                                  na::clock_at_frame(d.frame, kRate));
        if (c.replaced) {
            d.render_to(d.frame + 6 * 128);
            na::push_time_map_segment(w, play_at(pos, c.speed, c.semitones, start),
                                      na::clock_at_frame(d.frame, kRate));
        }
        d.render_to(start + 4 * 128);
        EXPECT_EQ(w.seek_count, seeks + 1) << what;
        if (!c.playing) {
            EXPECT_EQ(d.peak(start - 128, start), 0.0f) << what << ": before the start";
        }
        // Within 8 ms: a start that primes in its own block places its first clicks up to 7 ms off at
        // 10x an octave down (the next click comes 10 ms later there).
        EXPECT_GT(d.peak(start, start + 3 * 128), 0.05f) << what << ": the click at the position";
    }
    // Destroyed while its thread is at a preparation: the thread stops after its current piece.
    d.paced = true;
    const std::uint64_t start = na::start_block_after(d.frame, 0.08, kRate);
    na::push_time_map_segment(w, play_at(2.0, 10.0, -12.0, start), na::clock_at_frame(d.frame, kRate));
    d.render_to(d.frame + 2 * 128);
    w = na::StretchWrapper{};
}

}  // namespace
