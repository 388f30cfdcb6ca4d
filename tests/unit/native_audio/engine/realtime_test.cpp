// The render callback neither allocates nor frees on the real-time thread, on the direct path and on
// the stretch path, while it applies messages, emits events and retires buffers, with the fill trace
// off and on.
#include "engine_fixture.hpp"
#include "support/alloc_counter.hpp"

namespace velmo::native_audio::test {
namespace {

constexpr std::uint64_t kGen = (1ull << 32) + 9;

long allocations_while_pumping(EngineFixture& f, std::size_t calls, std::size_t frames) {
    std::uint16_t ch = f.host->stream_channels();
    std::vector<float> buf(frames * ch);
    velmo::testsupport::start_counting_allocations(velmo::testsupport::AllocScope::this_thread);
    for (std::size_t i = 0; i < calls; ++i) f.host->pump_into(buf, 0.02);
    return velmo::testsupport::stop_counting_allocations();
}

// Runs each case with the fill trace off and on (the switch the engine start reads from the
// environment, set here on the engine itself).
class EngineRealtime : public ::testing::TestWithParam<bool> {
  protected:
    // A live engine with the trace as asked, playing nothing yet, whose table of kGen (a whole
    // `seconds` long source) has arrived.
    void start(EngineFixture& f, double seconds) {
        ASSERT_TRUE(f.await_live());
        {
            std::lock_guard<std::mutex> g(f.h.core->lock);
            f.h.core->state.trace.fill = GetParam();
        }
        ASSERT_EQ(f.commit_whole(kGen, seconds).kind, CommitVerdict::Kind::Committed);
        ASSERT_TRUE(f.await_stretcher());
        f.pump(480);  // the table arrives
    }
    // With the trace on, the callback published its trace words.
    void expect_traced(EngineFixture& f) {
        const auto& tm = *f.h.telemetry;
        if (!GetParam()) {
            EXPECT_EQ(tm.trace_callbacks.load(), 0u);
            return;
        }
        EXPECT_GT(tm.trace_callbacks.load(), 0u);
        EXPECT_NE(tm.trace_total_frames.load(), 0u);
        EXPECT_GT(load_f64(tm.refill_span), 0.0);
    }
};

INSTANTIATE_TEST_SUITE_P(FillTrace, EngineRealtime, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TraceOn" : "TraceOff"; });

TEST_P(EngineRealtime, TheDirectPathNeitherAllocatesNorFrees) {
    EngineFixture f;
    ASSERT_NO_FATAL_FAILURE(start(f, 6.0));
    f.send(EngineMsgKind::Play, kGen, 0.5);
    EXPECT_EQ(allocations_while_pumping(f, 300, 480), 0);  // 3 s: play, drift anchors
    f.send(EngineMsgKind::Seek, kGen, 1.0);
    f.send(EngineMsgKind::PlayPause, kGen);
    EXPECT_EQ(allocations_while_pumping(f, 10, 480), 0);
    // A new table retires the old buffer: it is freed on the dispose thread, not here.
    ASSERT_EQ(f.commit_whole(kGen + 1, 2.0).kind, CommitVerdict::Kind::Committed);
    EXPECT_EQ(allocations_while_pumping(f, 10, 480), 0);
    // A stop (which the trace announces from the callback) while playing the new table.
    f.send(EngineMsgKind::Play, kGen + 1, 0.0);
    EXPECT_EQ(allocations_while_pumping(f, 10, 480), 0);
    f.send(EngineMsgKind::Stop, kGen + 1);
    EXPECT_EQ(allocations_while_pumping(f, 10, 480), 0);
    auto states = f.wait_events("play_state", 5);
    EXPECT_GE(states.size(), 5u);
    expect_traced(f);
}

TEST_P(EngineRealtime, AStreamedTableThatStarvesAndRefillsNeitherAllocatesNorFrees) {
    EngineFixture f;
    ASSERT_NO_FATAL_FAILURE(start(f, 1.0));
    // A streamed table of four 36,000-frame slots whose first slot alone is resident.
    EngineMsg t;
    t.kind = EngineMsgKind::StreamedTable;
    t.gen = kGen + 1;
    t.epoch = next_table_epoch();
    t.table = std::make_unique<SegmentTable>(segment_table(2, 144000, 36000, t.epoch, 48000));
    t.plan = std::make_unique<EngineChannelPlan>(default_channel_plan(2));
    const std::uint64_t epoch = t.epoch;
    ASSERT_TRUE(send_engine_msg(*f.h.engine_tx, std::move(t)));
    auto install = [&](std::uint64_t index) {
        auto seg = std::make_shared<Segment>();
        seg->rate = 48000;
        seg->channels.assign(2, std::vector<float>(36000, 0.25f));
        EngineMsg m;
        m.kind = EngineMsgKind::SegmentInstall;
        m.segment = std::move(seg);
        m.gen = kGen + 1;
        m.epoch = epoch;
        m.index = index;
        ASSERT_TRUE(send_engine_msg(*f.h.engine_tx, std::move(m)));
    };
    install(0);
    f.send(EngineMsgKind::Play, kGen + 1, 0.5);
    // 0.25 s in, the gap at slot 1 holds the transport; then the next slots arrive and play resumes.
    EXPECT_EQ(allocations_while_pumping(f, 100, 480), 0);
    install(1);
    install(2);
    EXPECT_EQ(allocations_while_pumping(f, 20, 480), 0);
    auto anchored = [&](const char* reason) {
        return wait_until([&] {
            for (auto& a : f.events_of("anchor"))
                if (a["reason"] == reason) return true;
            return false;
        });
    };
    EXPECT_TRUE(anchored("starved"));
    EXPECT_TRUE(anchored("refill"));
    expect_traced(f);
}

TEST_P(EngineRealtime, TheStretchPathNeitherAllocatesNorFrees) {
    EngineFixture f;
    ASSERT_NO_FATAL_FAILURE(start(f, 6.0));
    f.send(EngineMsgKind::Play, kGen, 0.0);
    f.pump(480);
    auto p = EngineFixture::neutral();
    p.rate = 1.5;
    f.send(EngineMsgKind::Sync, kGen, 0.0, p);  // migrates onto the stretch voice
    EXPECT_EQ(allocations_while_pumping(f, 100, 480), 0);
    p.rate = 0.75;
    f.send(EngineMsgKind::Sync, kGen, 0.0, p);
    EXPECT_EQ(allocations_while_pumping(f, 50, 480), 0);
    // A pitch change with the speed kept, and the pitch following the speed.
    p.pitch_semitones = 3.0;
    f.send(EngineMsgKind::Sync, kGen, 0.0, p);
    EXPECT_EQ(allocations_while_pumping(f, 50, 480), 0);
    p.preserve_pitch = false;
    p.rate = 1.25;
    f.send(EngineMsgKind::Sync, kGen, 0.0, p);
    EXPECT_EQ(allocations_while_pumping(f, 50, 480), 0);
    EXPECT_TRUE(wait_until([&] {
        for (auto& a : f.events_of("anchor"))
            if (a["reason"] == "migrate" && a["rate"] == 1.5) return true;
        return false;
    }));
    expect_traced(f);
}

}  // namespace
}  // namespace velmo::native_audio::test
