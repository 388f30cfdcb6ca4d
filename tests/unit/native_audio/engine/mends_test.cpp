// Refused tables are reported with their full generation; a stream whose shape the engine no longer
// has gets silence; a failed start leaves no engine thread behind.
#include <dirent.h>

#include <fstream>

#include "engine_fixture.hpp"
#include "util/thread.hpp"

namespace velmo::native_audio::test {
namespace {

constexpr std::uint64_t kGen = (1ull << 32) + 7;

void send_table(EngineFixture& f, std::uint64_t gen, std::uint32_t rate) {
    auto seg = std::make_shared<Segment>();
    seg->rate = rate;
    seg->channels.assign(2, std::vector<float>(rate, 0.25f));
    EngineMsg m;
    m.kind = EngineMsgKind::WholeFileTable;
    m.gen = gen;
    m.epoch = next_table_epoch();
    m.table = std::make_unique<SegmentTable>(single_segment_table(seg, m.epoch));
    m.plan = std::make_unique<EngineChannelPlan>(default_channel_plan(2));
    send_engine_msg(*f.h.engine_tx, std::move(m));
}

TEST(EngineMends, ATableRefusalKeepsItsFullGenerationUntilANewerTablePlays) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 1.0).kind, CommitVerdict::Kind::Committed);
    const std::uint64_t refused = (1ull << 33) + 5;  // far beyond 28 bits
    send_table(f, refused, 44100);
    f.pump(480);
    ASSERT_TRUE(wait_until([&] { return f.h.table_refusal_slot->get().has_value(); }));
    // Several watchdog windows later the report is still there: the engine plays an older pair.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto slot = f.h.table_refusal_slot->get();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->gen, refused);
    EXPECT_EQ(slot->reason, "table rate disagrees with the device");
    auto refusals = f.events_of("table_refused");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0]["gen"], refused);
    EXPECT_EQ(refusals[0]["refused"], true);
    // A newer table clears it.
    send_table(f, refused + 1, 48000);
    f.pump(480);
    ASSERT_TRUE(wait_until([&] { return !f.h.table_refusal_slot->get().has_value(); }));
    auto cleared = f.wait_events("table_refused", 2);
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(cleared[1]["refused"], false);
    EXPECT_EQ(cleared[1]["gen"], refused);
}

// A stream left over from a failed close, built before the current one with the same channel
// count, gets silence and neither renders into the state nor moves its clock.
TEST(EngineMends, ACallbackOfAnEarlierStreamWritesSilenceAndLeavesTheClock) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 1.0).kind, CommitVerdict::Kind::Committed);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    f.pump(480);
    RenderShared shared{f.h.core,
                        f.h.engine_tx,
                        std::make_shared<EventQueue>(64),
                        std::make_shared<DisposeQueue>(64),
                        f.h.clock_origin,
                        f.h.callback_playing,
                        f.h.delivery_phase,
                        f.h.delivery_counters};
    std::uint64_t rendered, current;
    {
        std::lock_guard<std::mutex> g(f.h.core->lock);
        rendered = f.h.core->state.clock.frames_rendered;
        current = f.h.core->state.device.stream_gen;
    }
    auto stale =
        new_render_callback(shared, std::make_shared<std::atomic<bool>>(false), 2, 48000, current - 1);
    std::vector<float> buf(960, 1.0f);
    stale->render(buf, std::nullopt);
    for (float v : buf) ASSERT_EQ(v, 0.0f);
    {
        std::lock_guard<std::mutex> g(f.h.core->lock);
        EXPECT_EQ(f.h.core->state.clock.frames_rendered, rendered);
    }
    // The current stream's callback still renders.
    auto out = f.pump(960);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.3f);
}

std::size_t threads_named(const std::string& os_name) {
    std::size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (auto* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == os_name) ++n;
    }
    closedir(d);
    return n;
}

TEST(EngineMends, AFailedStartLeavesNoThreadRunning) {
    const std::string delivery = util::os_thread_name("native-audio-delivery");
    const std::string dispose = util::os_thread_name("native-audio-dispose");
    ASSERT_TRUE(wait_until([&] { return threads_named(delivery) == 0 && threads_named(dispose) == 0; }));
    auto cfg = EngineFixture::fast_config();
    cfg.fail_owner_watchdog_start = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto r = start_engine({}, std::make_shared<platform::audio::fake::FakeOutputHost>(), true, cfg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("device-call watchdog thread failed to start: ", 0), 0u) << r.error();
    }
    EXPECT_TRUE(wait_until([&] { return threads_named(delivery) == 0 && threads_named(dispose) == 0; },
                           std::chrono::milliseconds(2000)));
}

TEST(EngineMends, AnEngineWithoutItsDeliveryWatchdogStillPlays) {
    auto cfg = EngineFixture::fast_config();
    cfg.fail_delivery_start = true;
    EngineFixture f(cfg);
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 1.0).kind, CommitVerdict::Kind::Committed);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    auto out = f.pump(4800);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.4f);
    EXPECT_FALSE(f.h.table_refusal_slot->get());
}

}  // namespace
}  // namespace velmo::native_audio::test

namespace velmo::native_audio::test {
namespace {

// A streamed table of kGen + 1 (four 36,000-frame slots, the last 30,000) arrives; its epoch.
std::uint64_t send_streamed_table(EngineFixture& f) {
    EngineMsg t;
    t.kind = EngineMsgKind::StreamedTable;
    t.gen = kGen + 1;
    t.epoch = next_table_epoch();
    t.table = std::make_unique<SegmentTable>(segment_table(2, 138000, 36000, t.epoch, 48000));
    t.plan = std::make_unique<EngineChannelPlan>(default_channel_plan(2));
    const std::uint64_t epoch = t.epoch;
    EXPECT_TRUE(send_engine_msg(*f.h.engine_tx, std::move(t)));
    f.pump(480);
    return epoch;
}

void send_segment(EngineFixture& f, EngineMsgKind kind, std::uint64_t gen, std::uint64_t epoch,
                  std::uint64_t index, std::size_t frames, std::uint32_t rate = 48000) {
    EngineMsg m;
    m.kind = kind;
    m.gen = gen;
    m.epoch = epoch;
    m.index = index;
    if (kind == EngineMsgKind::SegmentInstall) {
        auto seg = std::make_shared<Segment>();
        seg->rate = rate;
        seg->channels.assign(2, std::vector<float>(frames, 0.25f));
        m.segment = std::move(seg);
    }
    ASSERT_TRUE(send_engine_msg(*f.h.engine_tx, std::move(m)));
}

bool slot_filled(EngineFixture& f, std::size_t index) {
    std::lock_guard<std::mutex> g(f.h.core->lock);
    const auto& t = f.h.core->state.source.table;
    return t && index < t->slots.size() && t->slots[index] != nullptr;
}

// Each refused install names its reason and leaves the slot empty; a fitting one (the short last slot
// included) fills it, and an eviction empties it again.
TEST(EngineSegments, InstallsAreRefusedByReasonAndEvictionsEmptyTheSlot) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 1.0).kind, CommitVerdict::Kind::Committed);
    f.pump(480);
    const std::uint64_t epoch = send_streamed_table(f);
    struct Case {
        const char* what;
        std::uint64_t gen, epoch, index;
        std::size_t frames;
        std::uint32_t rate;
        std::uint64_t code;
    };
    const Case cases[] = {
        {"another source", kGen, epoch, 0, 36000, 48000, 1},
        {"another table of the source", kGen + 1, epoch + 1000, 0, 36000, 48000, 2},
        {"past the last slot", kGen + 1, epoch, 4, 36000, 48000, 3},
        {"the wrong length", kGen + 1, epoch, 0, 35999, 48000, 4},
        {"the last slot at full length", kGen + 1, epoch, 3, 36000, 48000, 4},
        {"another rate", kGen + 1, epoch, 1, 36000, 44100, 4},
    };
    std::uint64_t refusals = f.h.telemetry->segment_refusals.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        send_segment(f, EngineMsgKind::SegmentInstall, c.gen, c.epoch, c.index, c.frames, c.rate);
        f.pump(480);
        EXPECT_EQ(f.h.telemetry->segment_refusals.load(), ++refusals);
        EXPECT_EQ(f.h.telemetry->last_segment_refusal_code.load(), c.code);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(slot_filled(f, i)) << i;
    }
    send_segment(f, EngineMsgKind::SegmentInstall, kGen + 1, epoch, 3, 30000);
    send_segment(f, EngineMsgKind::SegmentInstall, kGen + 1, epoch, 0, 36000);
    f.pump(480);
    EXPECT_TRUE(slot_filled(f, 0));
    EXPECT_TRUE(slot_filled(f, 3));
    EXPECT_EQ(f.h.telemetry->segment_refusals.load(), refusals);
    // An eviction for another table is ignored; the table's own empties the slot.
    send_segment(f, EngineMsgKind::SegmentEvict, kGen + 1, epoch + 1000, 0, 0);
    f.pump(480);
    EXPECT_TRUE(slot_filled(f, 0));
    send_segment(f, EngineMsgKind::SegmentEvict, kGen + 1, epoch, 0, 0);
    f.pump(480);
    EXPECT_FALSE(slot_filled(f, 0));
    EXPECT_TRUE(slot_filled(f, 3));
}

// Playing towards a missing slot fades out to end exactly at the gap; when the slot arrives while the
// fade is pending, the next check aims it at the new gap further on, so what arrived is heard (faded
// towards that gap) instead of silence from the old one.
TEST(EngineSegments, AStarvationFadeIsAimedAgainAtEveryCheck) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    // Slots of 256 frames, so that the gap after the next slot lies within one check's reach too.
    EngineMsg t;
    t.kind = EngineMsgKind::StreamedTable;
    t.gen = kGen;
    t.epoch = next_table_epoch();
    t.table = std::make_unique<SegmentTable>(segment_table(2, 256 * 16, 256, t.epoch, 48000));
    t.plan = std::make_unique<EngineChannelPlan>(default_channel_plan(2));
    const std::uint64_t epoch = t.epoch;
    ASSERT_TRUE(send_engine_msg(*f.h.engine_tx, std::move(t)));
    for (std::uint64_t i = 0; i < 4; ++i) send_segment(f, EngineMsgKind::SegmentInstall, kGen, epoch, i, 256);
    f.pump(128, 128);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    // 1,024 frames are resident: within 640 frames of them the fade to the gap is pending.
    auto out = f.pump(640, 128);
    send_segment(f, EngineMsgKind::SegmentInstall, kGen, epoch, 4, 256);
    auto more = f.pump(1280, 128);
    out.insert(out.end(), more.begin(), more.end());
    // Left channel, frames from the play on: the source (0.25) is heard up to the first gap's
    // neighbourhood and on through the slot that arrived, fading to silence at the new gap (1,280
    // frames) and held there.
    auto at = [&](std::size_t frame) { return out[frame * 2]; };
    EXPECT_NEAR(at(500), 0.25f, 0.001f);
    for (std::size_t i = 1030; i < 1100; ++i) EXPECT_GT(at(i), 0.01f) << i;
    for (std::size_t i = 1030; i < 1270; ++i) EXPECT_LE(at(i), at(i - 1) + 1e-6f) << i;
    for (std::size_t i = 1290; i < 1920; ++i) EXPECT_EQ(at(i), 0.0f) << i;
    auto starved = f.wait_events("anchor", 2);
    ASSERT_FALSE(starved.empty());
    EXPECT_EQ(starved.back()["reason"], "starved");
    EXPECT_NEAR(starved.back()["pos_s"].get<double>(), 1280.0 / 48000.0, 1e-9);
}

// One callback applies at most 64 messages; the rest wait for the next.
TEST(EngineSegments, ACallbackAppliesAtMostSixtyFourMessages) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 1.0).kind, CommitVerdict::Kind::Committed);
    f.pump(480);
    const std::uint64_t first = f.seq + 1;
    for (int i = 0; i < 100; ++i) f.send(EngineMsgKind::Seek, kGen, 0.1);
    auto last_seq = [&] {
        std::lock_guard<std::mutex> g(f.h.core->lock);
        return f.h.core->state.transport.last_seq;
    };
    f.pump(480);
    EXPECT_EQ(last_seq(), first + 63);
    f.pump(480);
    EXPECT_EQ(last_seq(), first + 99);
}

// A volume change ramps over 5 ms instead of jumping.
TEST(EngineSegments, AVolumeChangeRampsOverFiveMilliseconds) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 2.0, 48000, 2, 0.5f, false).kind, CommitVerdict::Kind::Committed);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    f.pump(4800);
    auto p = EngineFixture::neutral();
    p.volume = 0.0;
    f.send(EngineMsgKind::Sync, kGen, 0.0, p);
    auto out = f.pump(960, 480);
    // Left channel of a constant 0.5: from where the change comes in, falling evenly by 0.5 over
    // 240 frames, then silent.
    std::size_t start = 0;
    while (start < 480 && out[start * 2] > 0.499f) ++start;
    ASSERT_LT(start, 480u);
    std::size_t end = start;
    while (end < 960 && out[end * 2] > 0.0f) ++end;
    EXPECT_NEAR(static_cast<double>(end - start), 240.0, 2.0);
    for (std::size_t i = std::max<std::size_t>(start, 1); i < end; ++i)
        EXPECT_LE(out[(i - 1) * 2] - out[i * 2], 0.5f / 240.0f * 1.05f) << i;
    for (std::size_t i = end; i < 960; ++i) EXPECT_EQ(out[i * 2], 0.0f) << i;
}

}  // namespace
}  // namespace velmo::native_audio::test
