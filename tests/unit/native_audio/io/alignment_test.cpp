// The start alignment of a device rate whose stretchers have windows no built-in table was measured
// on: measured beside playback, on a thread of its own, and read by the render thread as it comes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "native_audio/core/segments.hpp"
#include "native_audio/io/wrapper.hpp"
#include "tables.hpp"

namespace na = velmo::native_audio;

// At 4 kHz the stretchers have windows no built-in table was measured on: the wrapper is built
// without waiting for a measurement (it starts from a stand-in), its own table is measured on a
// thread of its own while it plays, and the render thread reads it from then on; the next wrapper
// at that rate has it from the start.
TEST(StretchWrapper, WindowsWithoutABuiltInTableAreMeasuredBesidePlayback) {
    constexpr std::uint32_t rate = 4000;
    auto w = na::new_stretch_wrapper(rate, 2);
    EXPECT_FALSE(na::stretch_alignment_measured(w));
    const auto table = velmo::native_audio::test::whole_table(
        60 * rate, 2, [](std::size_t i) { return i % (rate / 4) < 8 ? 0.9f : 0.0f; }, 1, rate);
    na::TimeMapSegment play;
    play.playing = true;
    play.rate = 1.5;
    play.semitones = -7;
    w.time_map.segments()[0] = play;
    std::vector<float> block(11 * 128);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::size_t b = 0;
    float loudest = 0;
    for (; !na::stretch_alignment_measured(w) && std::chrono::steady_clock::now() < until; ++b) {
        na::render_stretched(w, table, static_cast<double>(b * 128) / rate,
                             na::VoiceMatrix{{1.0f, 0.0f}, {0.0f, 1.0f}}, block.data());
        for (std::size_t i = 0; i < 128; ++i) loudest = std::max(loudest, std::fabs(block[i]));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(na::stretch_alignment_measured(w));
    EXPECT_GT(loudest, 0.2f) << "played while it was measured";
    EXPECT_TRUE(na::stretch_alignment_measured(na::new_stretch_wrapper(rate, 2)));
}
