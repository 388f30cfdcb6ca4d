// Both watchdogs inside a running engine on the scripted device, with shortened timings: a build
// that hangs makes the engine unresponsive (and a load is refused) until it returns; a device that
// stops asking for samples is a stalled divergence that a forced reopen ends.
#include "engine_fixture.hpp"

namespace velmo::native_audio::test {
namespace {

constexpr std::uint64_t kGen = (1ull << 32) + 3;

void send_owner(EngineFixture& f, OwnerMsg::Tag tag, std::uint64_t a = 0, std::uint64_t b = 0) {
    OwnerMsg m;
    m.tag = tag;
    m.a = a;
    m.b = b;
    f.h.owner_tx->send(std::move(m));
}

TEST(EngineWatchdogs, AWedgedBuildIsUnresponsiveAndRefusesLoadsUntilItReturns) {
    EngineFixture f;  // tick 10 ms, slow 80 ms, unresponsive 200 ms
    ASSERT_TRUE(f.await_live());
    f.host->building.arm();
    send_owner(f, OwnerMsg::Tag::DeviceChanged);
    ASSERT_TRUE(f.host->building.wait_entered());
    const auto wedged_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        wait_until([&] { return f.h.unresponsive_slot->get().has_value(); }, std::chrono::seconds(5)));
    const auto after = std::chrono::steady_clock::now() - wedged_at;
    EXPECT_GE(after, std::chrono::milliseconds(150));
    auto rec = f.h.unresponsive_slot->get();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->stage, DeviceCallStage::Building);
    EXPECT_GE(rec->elapsed_ms, 200u);
    auto ev = f.wait_events("engine_unresponsive", 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["unresponsive"], true);
    EXPECT_EQ(ev[0]["stage"], "building");
    EXPECT_EQ(ev[0]["elapsed_ms"], 200);
    EXPECT_EQ(ev[0]["call"], rec->call);

    // A load finds no live stream in time; with the call still hanging its error says why.
    auto live = std::make_shared<Reply<bool>>();
    OwnerMsg await;
    await.tag = OwnerMsg::Tag::AwaitLive;
    await.live_reply = live;
    f.h.owner_tx->send(std::move(await));
    bool timed_out = false;
    EXPECT_FALSE(live->wait_for(std::chrono::milliseconds(100), timed_out));
    ASSERT_TRUE(timed_out);
    NativeLoadError le;
    le.code = NativeLoadErrorCode::StreamNotOpen;
    auto refused = engine_unresponsive_error("native_audio_load", true, le, f.h.unresponsive_slot->get(),
                                             f.h.device_call_word->load());
    EXPECT_EQ(refused.code, NativeLoadErrorCode::AudioEngineUnresponsive);
    EXPECT_NE(refused.message.find("observed in stage building"), std::string::npos) << refused.message;

    // Still unresponsive: the record keeps counting.
    ASSERT_TRUE(wait_until([&] {
        auto r = f.h.unresponsive_slot->get();
        return r && r->elapsed_ms >= 300;
    }));
    f.host->building.release();
    ASSERT_TRUE(wait_until([&] { return !f.h.unresponsive_slot->get().has_value(); }));
    auto both = f.wait_events("engine_unresponsive", 2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]["unresponsive"], false);
    EXPECT_EQ(both[1]["call"], rec->call);
    EXPECT_EQ(both[1]["stage"], "building");
    EXPECT_GE(both[1]["elapsed_ms"].get<std::uint64_t>(), 300u);
    bool got = false;
    EXPECT_TRUE(live->wait_for(std::chrono::milliseconds(3000), got).value_or(false));
    EXPECT_TRUE(f.await_live());
}

TEST(EngineWatchdogs, StalledDeliveryIsADivergenceThatAForcedReopenEnds) {
    EngineConfig cfg = EngineFixture::fast_config();
    cfg.delivery_window = std::chrono::milliseconds(60);
    EngineFixture f(cfg);
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 20.0).kind, CommitVerdict::Kind::Committed);
    f.host->start_clock(480, 0.02);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    ASSERT_TRUE(wait_until([&] { return f.h.callback_playing->load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(f.h.delivery_slot->get()) << "healthy play is not a divergence";

    // The device stops asking for samples while the engine plays.
    f.host->stop_clock();
    ASSERT_TRUE(wait_until([&] { return f.h.delivery_slot->get().has_value(); }));
    auto d = f.h.delivery_slot->get();
    EXPECT_EQ(d->divergence, "stalled");
    EXPECT_EQ(d->device_gen, f.h.device_gen->load());
    EXPECT_EQ(d->source_gen, kGen);
    auto diverged = f.wait_events("delivery", 1);
    ASSERT_EQ(diverged.size(), 1u);
    EXPECT_EQ(diverged[0]["diverged"], true);
    EXPECT_EQ(diverged[0]["divergence"], "stalled");

    // A forced reopen for a divergence that is no longer current is refused; the current one reopens.
    const auto opens = f.host->counters().opens;
    send_owner(f, OwnerMsg::Tag::ForceReopen, d->device_gen + 1, d->source_gen);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.host->counters().opens, opens);
    send_owner(f, OwnerMsg::Tag::ForceReopen, d->device_gen, d->source_gen);
    ASSERT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 1; }));
    f.host->start_clock(480, 0.02);
    ASSERT_TRUE(wait_until([&] { return !f.h.delivery_slot->get().has_value(); }));
    auto ended = f.wait_events("delivery", 2);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1]["diverged"], false);
    EXPECT_GT(ended[1]["elapsed_ms"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(wait_until([&] { return f.h.device_gen->load() > d->device_gen; }))
        << "the reopened stream's generation";
    f.host->stop_clock();
}

}  // namespace
}  // namespace velmo::native_audio::test
