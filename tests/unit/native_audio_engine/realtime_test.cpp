// The render callback neither allocates nor frees on the real-time thread, on the direct path and on
// the stretch path, while it applies messages, emits events and retires buffers.
#include "c_alloc_counter.hpp"
#include "engine_fixture.hpp"

namespace velmo::native_audio::test {
namespace {

constexpr std::uint64_t kGen = (1ull << 32) + 9;

long allocations_while_pumping(EngineFixture& f, std::size_t calls, std::size_t frames) {
    std::uint16_t ch = f.host->stream_channels();
    std::vector<float> buf(frames * ch);
    velmo::test::arm_c_alloc_counter();
    for (std::size_t i = 0; i < calls; ++i) f.host->pump_into(buf, 0.02);
    return velmo::test::disarm_c_alloc_counter();
}

TEST(EngineRealtime, TheDirectPathNeitherAllocatesNorFrees) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 6.0).kind, CommitVerdict::Kind::Committed);
    f.pump(480);  // the table arrives
    f.send(EngineMsgKind::Play, kGen, 0.5);
    EXPECT_EQ(allocations_while_pumping(f, 300, 480), 0);  // 3 s: play, drift anchors
    f.send(EngineMsgKind::Seek, kGen, 1.0);
    f.send(EngineMsgKind::PlayPause, kGen);
    EXPECT_EQ(allocations_while_pumping(f, 10, 480), 0);
    // A new table retires the old buffer: it is freed on the dispose thread, not here.
    ASSERT_EQ(f.commit_whole(kGen + 1, 2.0).kind, CommitVerdict::Kind::Committed);
    EXPECT_EQ(allocations_while_pumping(f, 10, 480), 0);
    auto states = f.wait_events("play_state", 3);
    EXPECT_GE(states.size(), 3u);
}

TEST(EngineRealtime, TheStretchPathNeitherAllocatesNorFrees) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 6.0).kind, CommitVerdict::Kind::Committed);
    f.pump(480);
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
    auto anchors = f.events_of("anchor");
    bool migrated = false;
    for (auto& a : anchors) migrated |= a["reason"] == "migrate";
    EXPECT_TRUE(migrated);
}

}  // namespace
}  // namespace velmo::native_audio::test
