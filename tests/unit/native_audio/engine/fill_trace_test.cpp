// The fill worker's trace: with the switch on, a satisfied round writes the engine's heartbeat, its
// last residency check and the worker's plan to standard error, at once and then at most once a
// second; with the switch off it writes nothing.
#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "native_audio/engine/streamsrc.hpp"

namespace velmo::native_audio::test {
namespace {

// Telemetry carries positions as the raw 64 bits of a double, so a test value has to go in the
// same way: 2.5 stored through this prints as 2.5000 in the HOLD line.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

struct TraceCase {
    const char* name;
    bool trace;
    bool held;  // the engine holds at a gap on the stretch voice; its table was committed at beat 1200
    std::vector<std::string> lines;
};

// getline drops each newline and yields no extra entry after a final one, so empty text gives an
// empty vector, which is what the "off" case compares with.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(FillTrace, SatisfiedRoundsWriteTheThreeLinesOnceASecondOnlyWithTheSwitchOn) {
    // Above 32 bits, so a trace that cut the generation to 32 bits would print 21 and fail.
    const std::uint64_t gen = (1ull << 32) + 21;
    const std::uint64_t epoch = 5;
    auto g = stream_geometry(48000, 48000, 480000);  // 10 s
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g.value().segment_output_frames, 36000u);
    ASSERT_EQ(g.value().segment_count, 14u);
    // The position is 96000 / 48000 = 2.000 s and the run ahead is 24000 / 48000 = 0.500 s. The
    // line is the same in both traced cases, because holding changes only the two engine lines.
    const std::string satisfied = fmt::format(
        "[native-audio][fill-trace] SATISFIED gen={} epoch=5 pos_frames=96000 pos_s=2.000 rate=1.000 want=14 "
        "first=[0, 1, 2, 3, 4, 5] keep=14 installed=14 n_segs=14 seg_out=36000 total_out=480000 | ENGINE "
        "avail_run=24000 (0.500s) resident=3 total_frames=480000",
        gen);
    const std::vector<TraceCase> cases = {
        {"off", false, false, {}},
        {"playing",
         true,
         false,
         {fmt::format(
              "[native-audio][fill-trace] ENGINE-HB beat=1234 has_source=true playing=true source_gen={} "
              "last_stop=none at_beat=0 (now 1234)",
              gen),
          "[native-audio][fill-trace] HOLD held=false wall=nan pos_in=2.0000 horizon=0.0133 hole=nan "
          "voice=direct",
          satisfied}},
        {"held",
         true,
         true,
         {fmt::format(
              "[native-audio][fill-trace] ENGINE-HB beat=1234 has_source=true playing=true source_gen={} "
              "last_stop=hard_stop_silent (SILENT - no PlayState) at_beat=1200 (now 1234)",
              gen),
          "[native-audio][fill-trace] HOLD held=true wall=2.5000 pos_in=2.5000 horizon=0.7500 hole=2.6250 "
          "voice=stretch",
          satisfied}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No engine runs here. The telemetry is filled by hand and the worker only reads it.
        auto tm = std::make_shared<EngineTelemetry>();
        tm->playhead_frame = 96000;
        tm->trace_callbacks = 1234;
        tm->trace_flags = 3;
        tm->trace_gen = gen;
        tm->trace_resident_ahead = 24000;
        tm->trace_resident_slots = 3;
        tm->trace_total_frames = 480000;
        if (c.held) {
            tm->transport_intent = 3;
            // Printed as at_beat=1200; the playing case leaves it alone and prints at_beat=0.
            tm->intent_callbacks = 1200;
            tm->refill_mode = 1;
            tm->refill_held_pos = bits(2.5);
            tm->refill_pos = bits(2.5);
            tm->refill_span = bits(0.75);
            tm->refill_gap = bits(2.625);
            tm->refill_stretch = 1;
        } else {
            tm->refill_pos = bits(2.0);
            // 2 × 128 / 48000 + 0.008 = 0.01333, printed as horizon=0.0133.
            tm->refill_span = bits(2.0 * 128 / 48000 + 0.008);
        }
        FillJob job;
        job.purpose = "commit";
        job.gen = gen;
        job.epoch = epoch;
        job.header.channels = 2;
        job.header.rate = 48000;
        job.header.block_align = 4;
        job.header.format = formats::PcmFormat::S16;
        job.header.data_offset = 44;
        job.header.data_len = 480000ull * 4;
        job.header.frames = 480000;
        job.geometry = g.value();
        // Each read succeeds with zeros of the length asked for, so all 14 segments can be
        // installed and the plan becomes satisfied.
        job.fetch = [](std::uint64_t, std::uint64_t length) -> Result<Bytes, RangeReadError> {
            return Bytes(length, 0);
        };
        job.engine = std::make_shared<EngineRx>();
        job.telemetry = tm;
        job.trace = c.trace;
        // The callback below knows a satisfied round by this wait of 1 ms.
        job.policy.satisfied_poll = std::chrono::milliseconds(1);
        std::atomic<bool> stop{false};
        int satisfied_rounds = 0;
        testing::internal::CaptureStderr();
        // The callback takes the place of the wait and returns at once, so the rounds follow each
        // other without real delay. Raising stop in the third one is what ends the loop.
        auto e = run_fill_loop(job, stop, [&](std::uint64_t ms) {
            if (ms == 1 && ++satisfied_rounds == 3) stop = true;  // three satisfied rounds within a second
        });
        const auto lines = lines_of(testing::internal::GetCapturedStderr());
        EXPECT_EQ(e.code, FillError::Code::Cancelled);
        // Three satisfied rounds ran, yet one set of lines is expected: the later two fall within
        // the same second.
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace velmo::native_audio::test
