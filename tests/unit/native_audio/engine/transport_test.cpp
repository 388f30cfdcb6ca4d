// The engine on the scripted device: transport, end of play, regions, stale commands, stream deaths.
#include <cmath>

#include "engine_fixture.hpp"

namespace velmo::native_audio::test {
namespace {

constexpr std::uint64_t kGen = (1ull << 32) + 7;

float peak(const std::vector<float>& v, std::size_t from, std::size_t to) {
    float p = 0.0f;
    for (std::size_t i = from; i < to && i < v.size(); ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}

TEST(EngineTransport, PlayFromANegativePositionStartsAtZeroWithAnchorThenPlayState) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    auto v = f.commit_whole(kGen, 2.0);
    ASSERT_EQ(v.kind, CommitVerdict::Kind::Committed);
    EXPECT_EQ(v.gen, kGen);
    EXPECT_EQ(v.device_rate, 48000u);
    f.send(EngineMsgKind::Play, kGen, -3.0);
    auto out = f.pump(4800);
    EXPECT_GT(peak(out, 200, out.size()), 0.4f);
    // Waits for the state, however long a loaded machine takes to deliver it.
    ASSERT_FALSE(f.wait_events("play_state", 1, 30000).empty());
    // Only the transport's events, in their order: the watchdogs may report in between (a device call
    // that a loaded machine keeps past the shortened unresponsive limit, say).
    std::vector<nlohmann::json> transport;
    {
        std::lock_guard<std::mutex> g(f.m);
        for (auto& e : f.events)
            if (e["kind"] == "anchor" || e["kind"] == "play_state") transport.push_back(e);
    }
    ASSERT_GE(transport.size(), 2u);
    EXPECT_EQ(transport[0]["kind"], "anchor");
    EXPECT_EQ(transport[0]["reason"], "play");
    EXPECT_EQ(transport[0]["pos_s"], 0.0);
    EXPECT_EQ(transport[0]["gen"], kGen);
    EXPECT_EQ(transport[1]["kind"], "play_state");
    EXPECT_EQ(transport[1]["playing"], true);
    EXPECT_EQ(transport[1]["pos_s"], 0.0);
}

// Six seconds of sine committed and playing with `p` (on the stretch voice at a speed other than 1)
// for 0.2 s.
void play_stretched(EngineFixture& f, const TransportParams& p) {
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 6.0).kind, CommitVerdict::Kind::Committed);
    ASSERT_TRUE(f.await_stretcher());
    f.pump(480);
    f.send(EngineMsgKind::Play, kGen, 0.0, p);
    f.pump(9600);
}

// The stream opens before its stretcher is built: speed 1 sounds at once, and a play at another speed
// holds (an anchor at speed 0, silence) until the stretcher arrives, then comes on where it held.
TEST(EngineTransport, APlayAtAnotherSpeedWaitsForTheStretcherWhileSpeedOnePlaysAtOnce) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 6.0).kind, CommitVerdict::Kind::Committed);
    ASSERT_TRUE(f.await_stretcher());
    StretchWrapper built;
    {
        std::lock_guard<std::mutex> g(f.h.core->lock);
        std::swap(built, f.h.core->state.voices.stretch);
    }
    f.send(EngineMsgKind::Play, kGen, 0.0);
    auto direct = f.pump(4800);
    EXPECT_GT(peak(direct, 480, direct.size()), 0.4f) << "speed 1 waited for the stretcher";

    auto p = EngineFixture::neutral();
    p.rate = 1.5;
    f.send(EngineMsgKind::Play, kGen, 1.0, p);
    auto held = f.pump(9600);
    // The direct voice's 8 ms tail, then nothing.
    EXPECT_LT(peak(held, 2 * 960, held.size()), 1e-6f);
    {
        std::lock_guard<std::mutex> g(f.h.core->lock);
        std::swap(built, f.h.core->state.voices.stretch);
    }
    auto stretched = f.pump(9600);
    EXPECT_GT(peak(stretched, 4800, stretched.size()), 0.3f);
    auto anchors = f.wait_events("anchor", 3);
    ASSERT_GE(anchors.size(), 3u);
    EXPECT_EQ(anchors[1]["reason"], "play");
    EXPECT_EQ(anchors[1]["rate"], 0.0);
    EXPECT_EQ(anchors[1]["pos_s"], 1.0);
    EXPECT_EQ(anchors[2]["reason"], "refill");
    EXPECT_EQ(anchors[2]["rate"], 1.5);
    EXPECT_EQ(anchors[2]["pos_s"], 1.0);
}

// Changes of speed and transposition while the stretch voice plays go on from where the stretcher
// is: none restarts it (a restart drops and primes its input again, a click and a costly block).
TEST(EngineTransport, SpeedAndPitchChangesWhileStretchingDoNotRestartTheStretcher) {
    EngineFixture f;
    auto p = EngineFixture::neutral();
    p.rate = 1.5;
    ASSERT_NO_FATAL_FAILURE(play_stretched(f, p));
    const auto seeks = [&] {
        std::lock_guard<std::mutex> g(f.h.core->lock);
        return f.h.core->state.voices.stretch.seek_count;
    };
    const std::uint64_t before = seeks();
    ASSERT_GE(before, 1u);  // playing on the stretch voice
    for (const double rate : {1.25, 1.1, 1.6}) {
        p.rate = rate;
        f.send(EngineMsgKind::Sync, kGen, 0.0, p);
        f.pump(4800);
    }
    p.pitch_semitones = 3.0;
    f.send(EngineMsgKind::Sync, kGen, 0.0, p);
    f.pump(4800);
    EXPECT_EQ(seeks(), before);
}

// The stretcher has taken the hops heard over its change lead already: a change of speed or
// transposition goes in the map that far ahead, so that it is heard at the clock the map and the
// anchor give it; across the window of the strongest compression too, where the stretcher restarts.
TEST(EngineTransport, SpeedChangesGoInTheMapTheStretchersChangeLeadAhead) {
    EngineFixture f;
    auto p = EngineFixture::neutral();
    p.rate = 1.5;
    ASSERT_NO_FATAL_FAILURE(play_stretched(f, p));
    for (const double rate : {1.1, 4.0, 2.0}) {
        double before = 0.0, lead = 0.0;
        {
            std::lock_guard<std::mutex> g(f.h.core->lock);
            before = f.h.core->state.now();
            lead = f.h.core->state.voices.stretch.change_lead;
        }
        ASSERT_GT(lead, 0.0);
        p.rate = rate;
        f.send(EngineMsgKind::Sync, kGen, 0.0, p);
        f.pump(480);
        double at = -1.0;
        {
            std::lock_guard<std::mutex> g(f.h.core->lock);
            for (const auto& seg : f.h.core->state.voices.stretch.time_map.segments())
                if (seg.rate == rate) at = seg.clock_start;
        }
        // Taken within the 480 frames pumped, in force from a block boundary after its lead.
        EXPECT_GE(at, before + lead) << rate;
        EXPECT_LE(at, before + 480.0 / 48000 + lead + 128.0 / 48000) << rate;
        f.pump(9600);
    }
    const auto anchors = f.events_of("anchor");
    std::size_t syncs = 0;
    for (const auto& a : anchors) syncs += a["reason"] == "sync";
    EXPECT_EQ(syncs, 3u);
}

TEST(EngineTransport, PauseReportsWhatWasHeard) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 4.0).kind, CommitVerdict::Kind::Committed);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    f.pump(96'000, 480, 0.05);
    f.send(EngineMsgKind::PlayPause, kGen);
    f.pump(480, 480, 0.05);
    auto states = f.wait_events("play_state", 2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["reason"], "pause");
    EXPECT_EQ(states[1]["playing"], false);
    EXPECT_NEAR(states[1]["pos_s"].get<double>(), 1.95, 1e-9);
}

TEST(EngineTransport, ASourceEndsWithAFadeToSilenceAndAnEndPlayState) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 3.0, 48000, 2, 0.5f, false).kind, CommitVerdict::Kind::Committed);
    // A constant signal makes the fade visible as a gain.
    f.send(EngineMsgKind::Play, kGen, 0.0);
    auto out = f.pump(150'000, 500);
    // Silence from frame 144,000 on, sound just before the fade.
    EXPECT_EQ(peak(out, 144'000 * 2, out.size()), 0.0f);
    EXPECT_GT(peak(out, 142'000 * 2, 143'000 * 2), 0.3f);
    // The fade's last frames are quiet.
    EXPECT_LT(peak(out, 143'990 * 2, 144'000 * 2), 0.02f);
    auto states = f.wait_events("play_state", 2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["reason"], "end");
    EXPECT_EQ(states[1]["finish"], true);
    EXPECT_EQ(states[1]["pos_s"], 0.0);
    // The gain falls linearly from 2.992 s to 0 at 3.0 s.
    EXPECT_NEAR(out[143'616 * 2], 0.5f, 1e-3);
    EXPECT_NEAR(out[143'808 * 2], 0.25f, 1e-3);
    EXPECT_NEAR(out[143'999 * 2], 0.5f / 384.0f, 1e-3);
}

TEST(EngineTransport, RegionWithoutLoopStopsAtTheBoundaryAndReturnsToItsStart) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 4.0).kind, CommitVerdict::Kind::Committed);
    auto p = EngineFixture::neutral();
    p.region_valid = true;
    p.region_start_s = 1.0;
    p.region_end_s = 2.0;
    f.send(EngineMsgKind::Play, kGen, 1.0, p);
    auto out = f.pump(60'000, 480);
    EXPECT_EQ(peak(out, 48'000 * 2 + 2, out.size()), 0.0f);
    auto states = f.wait_events("play_state", 2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["reason"], "boundary");
    EXPECT_EQ(states[1]["pos_s"], 1.0);
    EXPECT_EQ(states[1]["finish"], true);
}

TEST(EngineTransport, StaleGenerationsAndSequencesAreDropped) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 2.0).kind, CommitVerdict::Kind::Committed);
    f.send(EngineMsgKind::Play, kGen - 1, 0.0);  // another generation
    f.pump(960);
    EXPECT_TRUE(f.events_of("anchor").empty());
    f.send(EngineMsgKind::Play, kGen, 0.0);
    EngineMsg old;
    old.kind = EngineMsgKind::Stop;
    old.gen = kGen;
    old.seq = f.seq - 5;  // older than the play just applied
    old.params = EngineFixture::neutral();
    send_engine_msg(*f.h.engine_tx, std::move(old));
    auto out = f.pump(4800);
    EXPECT_GT(peak(out, 4000, out.size()), 0.4f);
    f.wait_events("play_state", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(f.events_of("play_state").size(), 1u);
}

TEST(EngineTransport, ThreeStreamsThatDieBeforeTheirFirstCallbackFaultTheSource) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 2.0).kind, CommitVerdict::Kind::Committed);
    for (int i = 0; i < 3; ++i) {
        auto opens = f.host->counters().opens;
        ASSERT_TRUE(
            f.host->inject_error({platform::audio::OutputErrorKind::DeviceNotAvailable, "device removed"}));
        ASSERT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 1; }));
    }
    auto faults = f.wait_events("fault", 1);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["code"], "stream_start_failed");
    EXPECT_EQ(faults[0]["gen"], kGen);
    EXPECT_EQ(
        faults[0]["detail"],
        "the output stream died before its first render callback 3 consecutive times: the device opens but "
        "never starts, so this source cannot sound");
    auto slot = f.h.fault_slot->get();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->code, "stream_start_failed");
    // A stream that rendered once resets the count: a new source faults only after three more streams
    // die before their first callback, not at the next death.
    ASSERT_EQ(f.commit_whole(kGen + 1, 2.0).kind, CommitVerdict::Kind::Committed);
    f.pump(480);
    for (int i = 0; i < 3; ++i) {
        auto opens = f.host->counters().opens;
        ASSERT_TRUE(
            f.host->inject_error({platform::audio::OutputErrorKind::DeviceNotAvailable, "device removed"}));
        ASSERT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The first death is of the stream that rendered, then two that never did.
        EXPECT_EQ(f.events_of("fault").size(), 1u) << "after death " << i + 1;
    }
    ASSERT_TRUE(
        f.host->inject_error({platform::audio::OutputErrorKind::DeviceNotAvailable, "device removed"}));
    auto again = f.wait_events("fault", 2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]["gen"], kGen + 1);
}

TEST(EngineTransport, ARouteChangeKeepsTheStreamAndAStreamErrorReopens) {
    EngineFixture f;
    ASSERT_TRUE(f.await_live());
    auto opens = f.host->counters().opens;
    f.host->inject_error({platform::audio::OutputErrorKind::DeviceNotAvailable, "gone"});
    ASSERT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 1; }));
    EXPECT_TRUE(wait_until([&] { return f.h.device_gen->load() == 2u; }));
    EXPECT_TRUE(f.host->stream_open());
    // A moved stream is a device change for the owner, not a stream death: two streams died before
    // their first callback, the moved one does not make it three, the next death does.
    ASSERT_EQ(f.commit_whole(kGen, 2.0).kind, CommitVerdict::Kind::Committed);
    f.host->inject_error({platform::audio::OutputErrorKind::DeviceNotAvailable, "gone"});
    EXPECT_TRUE(wait_until([&] { return f.h.device_gen->load() == 3u; }));
    f.host->inject_error(
        {platform::audio::OutputErrorKind::RouteChanged, platform::audio::kRouteChangedText});
    EXPECT_TRUE(wait_until([&] { return f.h.device_gen->load() == 4u; }));
    EXPECT_FALSE(f.h.last_open_failure->get());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(f.events_of("fault").empty()) << "the route change counted as a death";
    f.host->inject_error({platform::audio::OutputErrorKind::DeviceNotAvailable, "gone"});
    auto faults = f.wait_events("fault", 1);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["code"], "stream_start_failed");
}

}  // namespace
}  // namespace velmo::native_audio::test
