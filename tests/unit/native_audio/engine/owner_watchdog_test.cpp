// The owner watchdog: its tick counting on scripted samples, its reports, and its thread on a real
// poke channel (a wedged call, the return, the owner going away while wedged).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native_audio/engine/owner_watchdog.hpp"
#include "support/wait.hpp"

namespace velmo::native_audio::test {
namespace {

using K = ObservationKind;
using S = DeviceCallStage;
// Packs a device call into one word: the call number above the low byte, the stage in the low
// byte. Call 2 in Building, whose value is 3, gives 2 * 256 + 3 = 515.
constexpr std::uint64_t word(std::uint64_t call, S stage) {
    return call * 256 + static_cast<std::uint64_t>(stage);
}

struct Seen {
    int sample;  // index of the sample that produced it
    WatchdogObservation o;
};

// Feeds `samples` of (word, full tick) and keeps every observation with the sample it came from.
std::vector<Seen> run(OwnerWatchdogTracker& t, const std::vector<std::pair<std::uint64_t, bool>>& samples) {
    std::vector<Seen> out;
    // The index is kept because several tests check at which sample a report came, not just that
    // it came. A single sample may yield no observation, so the result can be shorter than the
    // input.
    for (int i = 0; i < static_cast<int>(samples.size()); ++i)
        for (auto& o : t.sample(samples[i].first, samples[i].second)) out.push_back({i, o});
    return out;
}

// The first sample sees the call, then `ticks` full ticks of `stage`.
std::vector<std::pair<std::uint64_t, bool>> held(std::uint64_t call, S stage, int ticks) {
    std::vector<std::pair<std::uint64_t, bool>> s{{word(call, stage), false}};
    // Sample 0 carries no tick, so in the result sample n is the n-th full tick of the call. A
    // report at sample 8 therefore means eight ticks were counted.
    for (int i = 0; i < ticks; ++i) s.push_back({word(call, stage), true});
    return s;
}

// The default timings work out to 250 ms a tick, with slow at 2000 ms, or 8 ticks. Seven ticks are
// 1750 ms, one short, and the zero word that follows ends the call without any report.
TEST(OwnerWatchdogTracker, ACallThatReturnsBeforeItsEighthTickIsNeverReported) {
    OwnerWatchdogTracker t({});
    auto s = held(1, S::Building, 7);
    s.push_back({0, false});
    EXPECT_TRUE(run(t, s).empty());
    EXPECT_EQ(t.mode(), OwnerWatchdogTracker::Mode::Idle);
}

// 200 ticks are 50 s, far past the 5000 ms at which other stages become unresponsive. The single
// report shows both that Deriving is exempt from that limit and that Slow is given once per call.
TEST(OwnerWatchdogTracker, DerivingIsSlowAtTickEightButNeverUnresponsive) {
    OwnerWatchdogTracker t({});
    auto seen = run(t, held(3, S::Deriving, 200));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sample, 8);
    EXPECT_EQ(seen[0].o, (WatchdogObservation{K::Slow, S::Deriving, 3, 2000}));
}

// Of the 22 ticks, the 8th gives Slow, the 20th Unresponsive, and the 21st and 22nd one
// StillUnresponsive each, 250 ms apart. Sample 23 is the zero word: it closes the call and repeats
// the last elapsed time, 5500 ms, because no tick was added.
TEST(OwnerWatchdogTracker, ABlockedBuildIsSlowThenUnresponsiveThenStillThenResponsiveAgain) {
    OwnerWatchdogTracker t({});
    auto s = held(5, S::Building, 22);
    s.push_back({0, false});
    auto seen = run(t, s);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].sample, 8);
    EXPECT_EQ(seen[0].o, (WatchdogObservation{K::Slow, S::Building, 5, 2000}));
    EXPECT_EQ(seen[1].sample, 20);
    EXPECT_EQ(seen[1].o, (WatchdogObservation{K::Unresponsive, S::Building, 5, 5000}));
    EXPECT_EQ(seen[2].o, (WatchdogObservation{K::StillUnresponsive, S::Building, 5, 5250}));
    EXPECT_EQ(seen[3].o, (WatchdogObservation{K::StillUnresponsive, S::Building, 5, 5500}));
    EXPECT_EQ(seen[4].sample, 23);
    EXPECT_EQ(seen[4].o, (WatchdogObservation{K::ResponsiveAgain, S::Building, 5, 5500}));
    EXPECT_EQ(t.mode(), OwnerWatchdogTracker::Mode::Idle);
}

// Two counts are at work. Slow counts ticks of any stage, so it comes at the 8th Deriving tick.
// Unresponsive leaves Deriving ticks out: the 20 Querying ticks are samples 11 to 30, so it comes
// at sample 30 with 5000 ms, although 30 ticks (7500 ms) have passed in all.
TEST(OwnerWatchdogTracker, DerivingTicksDelaySlowButNotUnresponsive) {
    OwnerWatchdogTracker t({});
    auto s = held(2, S::Deriving, 10);
    for (int i = 0; i < 20; ++i) s.push_back({word(2, S::Querying), true});
    auto seen = run(t, s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].sample, 8);
    EXPECT_EQ(seen[0].o.kind, K::Slow);
    EXPECT_EQ(seen[1].sample, 30);
    EXPECT_EQ(seen[1].o, (WatchdogObservation{K::Unresponsive, S::Querying, 2, 5000}));
}

// A sample can also be taken because the thread was poked, before a whole tick has gone by. If
// such samples counted, a burst of pokes would make a brief call look slow, so the 50 here must
// leave the count at seven.
TEST(OwnerWatchdogTracker, PokesWithoutAFullTickCountNothing) {
    OwnerWatchdogTracker t({});
    auto s = held(1, S::Closing, 7);
    for (int i = 0; i < 50; ++i) s.push_back({word(1, S::Closing), false});
    EXPECT_TRUE(run(t, s).empty());
    EXPECT_EQ(t.sample(word(1, S::Closing), true).size(), 1u);  // the eighth real tick
}

// A changed call number means the old call returned, even if no zero word was sampled in between.
// The closing report must then name the old call, 7, with its own stage and elapsed time, not
// those of call 8.
TEST(OwnerWatchdogTracker, ANewCallWhileUnresponsiveEndsTheOldOneAndIsTrackedFromZero) {
    OwnerWatchdogTracker t({});
    auto s = held(7, S::Closing, 19);
    // A change of stage keeps the count running, and the report names the stage of the latest
    // sample, Entered, though the first 19 ticks were spent in Closing.
    s.push_back({word(7, S::Entered), true});  // stage changed within the call: the 20th tick
    auto seen = run(t, s);
    ASSERT_EQ(seen.back().o, (WatchdogObservation{K::Unresponsive, S::Entered, 7, 5000}));
    // This sample is a full tick, yet it does not count for call 8: it takes seven silent ticks
    // and then an eighth after it before Slow is reported.
    auto next = t.sample(word(8, S::Entered), true);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], (WatchdogObservation{K::ResponsiveAgain, S::Entered, 7, 5000}));
    EXPECT_EQ(t.mode(), OwnerWatchdogTracker::Mode::Tracking);
    // Tracking starts over: the new call needs its own eight ticks to be slow.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(t.sample(word(8, S::Entered), true).empty());
    EXPECT_EQ(t.sample(word(8, S::Entered), true).at(0).kind, K::Slow);
}

TEST(OwnerWatchdogTracker, TheOwnerGoingAwayWhileUnresponsiveReportsResponsiveAgain) {
    OwnerWatchdogTracker t({});
    run(t, held(4, S::Building, 21));
    // With no further sample to close the call, finish() supplies the closing report, so that an
    // Unresponsive report is not left open. 21 ticks give 5250 ms. For a call still below the
    // limit, as the second tracker's five ticks are, it returns nothing.
    auto last = t.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (WatchdogObservation{K::ResponsiveAgain, S::Building, 4, 5250}));
    OwnerWatchdogTracker quiet({});
    run(quiet, held(4, S::Building, 5));
    EXPECT_FALSE(quiet.finish());
}

TEST(OwnerWatchdogTracker, WordsWithoutAValidStageOrCallAreNoCallInProgress) {
    // The words 0, 3 and 255 have call number 0; the others name call 9 with a low byte of 0, 6 or
    // 255, none of them a valid stage. Forty ticks are well past both limits, so a word wrongly
    // taken for a call would show up as a report.
    for (std::uint64_t w :
         {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{255}, word(9, S{}) /* low byte 0 */,
          std::uint64_t{9 * 256 + 6}, std::uint64_t{9 * 256 + 255}}) {
        OwnerWatchdogTracker t({});
        std::vector<std::pair<std::uint64_t, bool>> s(40, {w, true});
        EXPECT_TRUE(run(t, s).empty()) << w;
        EXPECT_FALSE(t.call_active()) << w;
    }
}

// The limits are reached by ticks, not by a clock: with 10 ms ticks, 80 / 10 = 8 ticks to slow and
// 200 / 10 = 20 to unresponsive, the same counts as with the default timings. The 20 ticks end
// exactly on the second limit, so no StillUnresponsive follows.
TEST(OwnerWatchdogTracker, ShortenedTimingsKeepTheTickArithmetic) {
    OwnerWatchdogTracker t(OwnerWatchdogConfig{10, 80, 200});
    auto seen = run(t, held(1, S::Building, 20));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].o, (WatchdogObservation{K::Slow, S::Building, 1, 80}));
    EXPECT_EQ(seen[1].o, (WatchdogObservation{K::Unresponsive, S::Building, 1, 200}));
}

// ---- Reports and the thread ------------------------------------------------------------------------------

struct Collected {
    // Guards both vectors, as the callbacks run on the watchdog thread in the wedged-call test
    // while the test thread holds the same object.
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, diagnostics::Fields>> records;
    // The callbacks capture this object by pointer, so it must outlive each copy of the returned
    // output, including the one the watchdog thread holds until it is joined.
    WatchdogOutput output() {
        WatchdogOutput o;
        o.line = [this](const std::string& l) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(l);
        };
        // Keeps the event name and fields; the level and the message text are dropped, so no test
        // here checks them.
        o.record = [this](std::string_view e, diagnostics::Level, std::string_view, diagnostics::Fields f) {
            std::lock_guard<std::mutex> g(m);
            records.emplace_back(std::string(e), std::move(f));
        };
        return o;
    }
    std::vector<std::string> record_names() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (auto& r : records) out.push_back(r.first);
        return out;
    }
};

// Empties the queue, so a second call returns just what was added since.
std::vector<EngineEvent> drain(EventQueue& q) {
    std::vector<EngineEvent> out;
    EngineEvent e;
    while (q.try_dequeue(e)) out.push_back(e);
    return out;
}

// Slow writes a line and a record but touches neither slot nor events. Unresponsive and
// ResponsiveAgain write all four, the latter by clearing the slot. StillUnresponsive refreshes the
// slot alone, which is why four observations give three lines, three records and two events.
TEST(OwnerWatchdogReport, EachKindWritesItsSlotEventLineAndRecord) {
    Collected c;
    OwnerWatchdogReporter r{std::make_shared<EventQueue>(), std::make_shared<Slot<EngineUnresponsiveState>>(),
                            c.output()};
    report_owner_watchdog(r, {{K::Slow, S::Building, 12, 2000}, {K::Unresponsive, S::Building, 12, 5000}});
    auto slot = r.slot->get();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->call, 12u);
    EXPECT_EQ(slot->stage, S::Building);
    EXPECT_EQ(slot->elapsed_ms, 5000u);
    // The refresh takes over the new stage as well as the time, so a reader of the slot sees where
    // the call is now.
    report_owner_watchdog(r, {{K::StillUnresponsive, S::Closing, 12, 5250}});
    EXPECT_EQ(r.slot->get()->elapsed_ms, 5250u);
    EXPECT_EQ(r.slot->get()->stage, S::Closing);
    report_owner_watchdog(r, {{K::ResponsiveAgain, S::Closing, 12, 5250}});
    EXPECT_FALSE(r.slot->get());

    EXPECT_EQ(
        c.lines,
        (std::vector<std::string>{
            "[native-audio][owner-watchdog] device call 12 slow: 2000 ms observed, stage building",
            "[native-audio][owner-watchdog] ENGINE UNRESPONSIVE: device call 12 has not returned (5000 ms "
            "observed in stage building)",
            "[native-audio][owner-watchdog] engine responsive again: device call 12 returned after 5250 "
            "ms observed in stage closing"}));
    EXPECT_EQ(c.record_names(),
              (std::vector<std::string>{"native_audio.device_call_slow", "native_audio.engine_unresponsive",
                                        "native_audio.engine_responsive_again"}));
    EXPECT_EQ(c.records[1].second,
              (diagnostics::Fields{
                  {"call", std::uint64_t{12}}, {"stage", "building"}, {"elapsed_ms", std::uint64_t{5000}}}));
    auto events = drain(*r.events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        serialize_engine_event(events[0]),
        R"({"kind":"engine_unresponsive","unresponsive":true,"call":12,"stage":"building","elapsed_ms":5000})");
    EXPECT_EQ(
        serialize_engine_event(events[1]),
        R"({"kind":"engine_unresponsive","unresponsive":false,"call":12,"stage":"closing","elapsed_ms":5250})");
}

TEST(OwnerWatchdogThread, AWedgedCallIsReportedWhileItLastsAndTheOwnerLeavingEndsIt) {
    Collected c;
    auto [link, probe] = owner_watchdog_channel();
    OwnerWatchdogReporter r{std::make_shared<EventQueue>(), std::make_shared<Slot<EngineUnresponsiveState>>(),
                            c.output()};
    // The thread works on its own copy of the reporter, but the queue and slot are shared
    // pointers, so the test sees what it writes through r. The capture is mutable because the
    // copy's output is assigned inside.
    std::thread th([probe = probe, r, out = c.output()]() mutable {
        r.out = out;
        // With 5 ms ticks, slow comes after 8 ticks and unresponsive after 20, which keeps the
        // real waiting short.
        owner_watchdog_loop(probe.word, probe.pokes, r, OwnerWatchdogConfig{5, 40, 100});
    });
    auto wait_for = [](auto pred) { return testsupport::wait_until(pred, std::chrono::seconds(2)); };
    // A short call: nothing.
    EXPECT_EQ(link.begin(S::Entered), 1u);
    link.end();
    // A call that hangs in "building".
    const auto call = link.begin(S::Entered);
    EXPECT_EQ(call, 2u);
    link.stage(S::Building);
    EXPECT_EQ(link.word()->load(), 2u * 256 + 3);
    // A filled slot is the sign that the unresponsive limit was passed, since Slow leaves it
    // empty.
    ASSERT_TRUE(wait_for([&] { return r.slot->get().has_value(); }));
    EXPECT_EQ(r.slot->get()->call, 2u);
    EXPECT_EQ(r.slot->get()->stage, S::Building);
    // Only a lower bound holds: further ticks may refresh the slot before it is read.
    EXPECT_GE(r.slot->get()->elapsed_ms, 100u);
    link.end();
    // Waiting for the slot to clear matters for the next step: otherwise the wait after the third
    // call could be satisfied by the state left from call 2.
    ASSERT_TRUE(wait_for([&] { return !r.slot->get().has_value(); }));
    // Wedged again, then the owner goes away: the watchdog ends with a last responsive report.
    link.begin(S::Closing);
    ASSERT_TRUE(wait_for([&] { return r.slot->get().has_value(); }));
    { auto gone = std::move(link); }
    // The loop returns once the moved-from link's channel end is destroyed above; without that,
    // this join would hang. After it nothing writes to the collected output any more.
    th.join();
    EXPECT_FALSE(r.slot->get());
    auto names = c.record_names();
    // Two rounds of three, one per wedged call. The short first call leaves no record, and neither
    // do StillUnresponsive reports, so the list does not depend on how many ticks passed while the
    // test waited.
    std::vector<std::string> expected{
        "native_audio.device_call_slow",        "native_audio.engine_unresponsive",
        "native_audio.engine_responsive_again", "native_audio.device_call_slow",
        "native_audio.engine_unresponsive",     "native_audio.engine_responsive_again"};
    EXPECT_EQ(names, expected);
    auto events = drain(*r.events);
    // Each wedged call gives a pair of events, one with the flag set and one with it cleared;
    // indexes 2 and 3 belong to call 3. The stage name travels in the event's reason.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[2].flag);
    EXPECT_EQ(events[2].call, 3u);
    EXPECT_FALSE(events[3].flag);
    EXPECT_STREQ(events[3].reason, "closing");
}

TEST(OwnerWatchdogThread, AStartTheSystemRefusesIsPrintedRecordedAndReturned) {
    Collected c;
    auto [link, probe] = owner_watchdog_channel();
    OwnerWatchdogReporter r{nullptr, std::make_shared<Slot<EngineUnresponsiveState>>(), c.output()};
    // The last argument makes the thread start fail as if the system had refused it. The reporter
    // has no event queue here: the failure is told by one line, one record and the returned error.
    auto s = spawn_owner_watchdog(probe, r, {}, true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "device-call watchdog thread failed to start: thread creation refused");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "[native-audio][owner-watchdog] thread failed to start: thread creation refused");
    EXPECT_EQ(c.record_names(), std::vector<std::string>{"native_audio.owner_watchdog_failed"});
}

}  // namespace
}  // namespace velmo::native_audio::test
