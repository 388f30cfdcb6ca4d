// The delivery watchdog on counters the test writes and a clock it advances: the verdict rules, the
// two-window debounce and its edges, the production caps, refusals and the health summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "native_audio/engine/delivery_watchdog.hpp"

namespace velmo::native_audio::test {
namespace {

using V = WindowVerdict;

// Each row breaks as few figures as it can, and several break two on purpose, so the verdict also
// shows which rule is asked first. The order pinned here is generation change, no device rate, not
// playing, stalled, partly playing, silent, and delivered when none of them applies.
TEST(DeliveryVerdict, TheFirstRuleThatAppliesWins) {
    WindowFigures healthy;
    healthy.device_rate = 48000;
    healthy.playing = true;
    // 48000 frames a second over 0.5 s make 24000 expected frames, so this window is complete. The
    // limits below follow from it: 10 % is 2400 and half is 12000.
    healthy.frames = healthy.playing_frames = 24000;
    healthy.callbacks = 50;
    healthy.elapsed_s = 0.5;
    healthy.output_peak = 0.5f;
    healthy.content_peak = 0.5f;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // capturing one would not convert.
        void (*change)(WindowFigures&);
        V verdict;
    };
    const Case cases[] = {
        {"audible output", [](WindowFigures&) {}, V::Delivered},
        {"generation change beats everything",
         [](WindowFigures& w) {
             // With no frames this window would also count as stalled, so the row fails if the
             // generation is checked later.
             w.generation_changed = true;
             w.frames = 0;
         },
         V::GenerationChanged},
        {"no device rate",
         [](WindowFigures& w) {
             // Playing is cleared as well, which shows that a missing rate is reported ahead of a
             // stopped transport.
             w.device_rate = 0;
             w.playing = false;
         },
         V::NoDeviceRate},
        {"not playing",
         [](WindowFigures& w) {
             w.playing = false;
             w.frames = 0;
         },
         V::NotPlaying},
        {"under 10 % of the frames", [](WindowFigures& w) { w.frames = w.playing_frames = 2399; },
         V::Stalled},
        {"exactly 10 % is not stalled", [](WindowFigures& w) { w.frames = w.playing_frames = 2400; },
         V::Delivered},
        {"fewer than half while playing",
         [](WindowFigures& w) {
             // One frame short of half of 24000. The output is silent too, so this row puts partly
             // playing ahead of silent.
             w.playing_frames = 11999;
             w.output_peak = 0;
         },
         V::PartlyPlaying},
        {"silent while content sounds", [](WindowFigures& w) { w.output_peak = 0; }, V::Silent},
        {"quiet content is explained",
         [](WindowFigures& w) {
             w.output_peak = 0;
             w.content_peak = 0.001f;
         },
         V::Delivered},
        {"volume down is explained",
         [](WindowFigures& w) {
             w.output_peak = 0;
             w.volume = 0.01f;
         },
         V::Delivered},
        {"half the callbacks contended",
         [](WindowFigures& w) {
             // The content peak is zero, so the silence is not suspicious by itself; 25 contended
             // of 50 callbacks is what makes it so. One fewer, in the next row, is accepted.
             w.output_peak = 0;
             w.content_peak = 0;
             w.contended = 25;
         },
         V::Silent},
        {"fewer contended",
         [](WindowFigures& w) {
             w.output_peak = 0;
             w.content_peak = 0;
             w.contended = 24;
         },
         V::Delivered},
        {"no callbacks at all is not contention",
         [](WindowFigures& w) {
             // Zero contended out of zero callbacks would meet a bare "at least half" test, so the
             // rule has to require some callbacks first.
             w.output_peak = 0;
             w.content_peak = 0;
             w.callbacks = 0;
         },
         V::Delivered},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's changes out of the next.
        WindowFigures w = healthy;
        c.change(w);
        EXPECT_EQ(classify_window(w), c.verdict) << c.what;
    }
}

// 3723.4 s is 3600 + 2 * 60 + 3.4. Negative input is clamped to zero. 59.99 must be rounded to
// tenths before it is split into minutes, or it would print as 60.0s.
TEST(DeliveryDuration, TextsOfHoursMinutesAndSeconds) {
    EXPECT_EQ(format_duration_text(3723.4), "1h02m03.4s");
    EXPECT_EQ(format_duration_text(125.0), "2m05.0s");
    EXPECT_EQ(format_duration_text(7.5), "7.5s");
    EXPECT_EQ(format_duration_text(-3.0), "0.0s");
    EXPECT_EQ(format_duration_text(59.99), "1m00.0s");
}

// A watchdog on counters of its own, with a clock that moves 500 ms per window.
struct Rig {
    // The watchdog is handed these same shared objects, so whatever a test stores here is what the
    // next window reads.
    std::shared_ptr<DeliveryCounters> counters = std::make_shared<DeliveryCounters>();
    std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
    std::shared_ptr<std::atomic<std::uint64_t>> device_gen = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::shared_ptr<EngineTelemetry> telemetry = std::make_shared<EngineTelemetry>();
    std::shared_ptr<Slot<DeliveryStateRecord>> slot = std::make_shared<Slot<DeliveryStateRecord>>();
    std::shared_ptr<Slot<TableRefusalRecord>> refusals = std::make_shared<Slot<TableRefusalRecord>>();
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
    std::uint64_t now = 10'000'000;  // 10 s after the origin
    // Records in the order they were emitted, by name and fields; the level and the text are
    // dropped.
    std::vector<std::pair<std::string, diagnostics::Fields>> records;
    std::vector<std::string> lines;
    std::unique_ptr<DeliveryWatchdog> w;

    explicit Rig(bool soak = false) {
        DeliveryWatchdogContext c;
        c.events = events;
        c.counters = counters;
        c.callback_playing = playing;
        c.device_rate = rate;
        c.device_gen = device_gen;
        c.telemetry = telemetry;
        c.delivery_slot = slot;
        c.refusal_slot = refusals;
        // These callbacks hold the rig's address, so a rig must stay where it was built: a copied
        // or moved one would leave them writing to the old object.
        c.out.line = [this](const std::string& l) { lines.push_back(l); };
        c.out.record = [this](std::string_view e, diagnostics::Level, std::string_view,
                              diagnostics::Fields f) { records.emplace_back(std::string(e), std::move(f)); };
        c.now_us = [this] { return now; };
        // Set before start() so that the generation stands still afterwards; a change between
        // windows is a verdict of its own. Tests expect this 7 as source_gen.
        counters->gen.store(7);
        w = std::make_unique<DeliveryWatchdog>(c,
                                               DeliveryWatchdogConfig{std::chrono::milliseconds(500), soak});
        // Comes after the sinks are in place, because soak mode already prints and records from
        // here.
        w->start();
    }

    // One window of `frames` delivered, all while playing, with these peaks.
    V window(std::uint64_t frames, float out_peak = 0.5f, float content_peak = 0.5f) {
        playing->store(true);
        // The counters are running totals and are added to, while the peaks below are overwritten
        // with this window's value.
        counters->frames += frames;
        counters->playing_frames += frames;
        // One callback per 480 frames: 24000 frames give 50 callbacks, and a window without frames
        // adds none.
        counters->callbacks += frames / 480;
        // The counter holds the float's bit pattern in an integer, so the value is bit-cast; a
        // numeric conversion would turn 0.5 into 0.
        counters->output_peak.store(std::bit_cast<std::uint32_t>(out_peak));
        counters->content_peak.store(std::bit_cast<std::uint32_t>(content_peak));
        // The clock moves before the verdict is asked for, so the window spans the 500 ms from the
        // previous call to this one.
        now += 500'000;
        return w->window();
    }
    V healthy() { return window(24000); }
    V stalled() { return window(0); }
    V silent() { return window(24000, 0.0f); }
    // No frames are added, as in stalled(), but the cleared playing flag makes the verdict
    // NotPlaying, which is not a bad window.
    V stopped() {
        playing->store(false);
        now += 500'000;
        return w->window();
    }

    // Gives the name once for each matching record; the tests use just the size or emptiness of
    // the result.
    std::vector<std::string> named(const std::string& name) {
        std::vector<std::string> out;
        for (auto& r : records)
            if (r.first == name) out.push_back(r.first);
        return out;
    }
    // The pointer leads into `records` and may dangle once another record is added, so fetch it
    // again after running more windows. Null when nothing matches.
    const diagnostics::Fields* last(const std::string& name) {
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    }
    // Empties the queue and discards events of other kinds, so a second call returns just what was
    // emitted since the first.
    std::vector<std::string> delivery_events() {
        std::vector<std::string> out;
        EngineEvent e;
        while (events->try_dequeue(e))
            if (e.kind == EngineEventKind::Delivery) out.push_back(serialize_engine_event(e));
        return out;
    }
};

// A missing key fails the test explicitly, because the null returned for it would otherwise pass
// for a field that is present and null, such as div_worst_kind.
diagnostics::FieldValue field(const diagnostics::Fields& f, const std::string& key) {
    for (auto& [k, v] : f)
        if (k == key) return v;
    ADD_FAILURE() << "no field " << key;
    return nullptr;
}

// Both bad kinds are tried. Each is followed by a good window, which restarts the count, so the
// two bad windows never add up to a divergence.
TEST(DeliveryWatchdog, OneBadWindowBetweenGoodOnesMakesNoEdge) {
    Rig r;
    r.healthy();
    EXPECT_EQ(r.stalled(), V::Stalled);
    r.healthy();
    EXPECT_EQ(r.silent(), V::Silent);
    r.healthy();
    EXPECT_FALSE(r.slot->get());
    EXPECT_TRUE(r.named("native_audio.delivery_divergence").empty());
    EXPECT_TRUE(r.delivery_events().empty());
}

TEST(DeliveryWatchdog, TwoStalledWindowsDivergeFromTheStartOfTheFirst) {
    Rig r;
    r.healthy();
    // The clock now stands at the end of the healthy window, which is the start of the next one:
    // 10.5 s, hence at_ms 10500.
    const std::uint64_t first_start = r.now;
    r.stalled();
    r.stalled();
    auto slot = r.slot->get();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->divergence, "stalled");
    EXPECT_EQ(slot->device_gen, 1u);
    EXPECT_EQ(slot->source_gen, 7u);
    EXPECT_EQ(slot->elapsed_ms, 0u);
    auto* rec = r.last("native_audio.delivery_divergence");
    ASSERT_TRUE(rec);
    EXPECT_EQ(field(*rec, "at_ms"), diagnostics::FieldValue(first_start / 1000));
    // The figure is for one window, 48000 * 0.5, although two have passed when the divergence is
    // declared.
    EXPECT_EQ(field(*rec, "expected_frames"), diagnostics::FieldValue(std::uint64_t{24000}));
    EXPECT_EQ(
        r.delivery_events(),
        std::vector<std::string>{
            R"({"kind":"delivery","divergence":"stalled","diverged":true,"device_gen":1,"source_gen":7,"elapsed_ms":0})"});
    // Further bad windows keep it; the first good one ends it, measured to the start of that window.
    r.silent();
    EXPECT_EQ(r.slot->get()->divergence, "stalled");
    // Three bad windows lie between the two marks, 10.5 s to 12.0 s, which gives the 1.5 s and
    // 1500 ms below. The good window's own 500 ms is not counted.
    const std::uint64_t good_start = r.now;
    r.healthy();
    EXPECT_FALSE(r.slot->get());
    auto* end = r.last("native_audio.delivery_recovered");
    ASSERT_TRUE(end);
    EXPECT_EQ(field(*end, "reason"), diagnostics::FieldValue("recovered"));
    EXPECT_EQ(field(*end, "duration_s"),
              diagnostics::FieldValue(static_cast<double>(good_start - first_start) / 1e6));
    EXPECT_EQ(
        r.delivery_events(),
        std::vector<std::string>{
            R"({"kind":"delivery","divergence":"stalled","diverged":false,"device_gen":0,"source_gen":0,"elapsed_ms":1500})"});
}

// Two bad windows of different kinds are enough to diverge, and the first names it. Each row then
// ends the divergence with one window, whose verdict decides the reason.
TEST(DeliveryWatchdog, TheDivergenceTakesTheKindOfItsFirstWindowAndEndsWithItsReason) {
    struct Case {
        const char* what;
        bool stalled_first;
        void (*end)(Rig&);
        const char* kind;
        const char* reason;
    };
    const Case cases[] = {
        {"stalled then silent, then stopped", true, [](Rig& r) { r.stopped(); }, "stalled",
         "transport_stopped"},
        {"silent then stalled, then no device rate", false,
         [](Rig& r) {
             // With a rate this window would be stalled and the divergence would go on; without
             // one it ends as a stopped transport.
             r.rate->store(0);
             r.window(0);
         },
         "silent", "transport_stopped"},
        {"a new source table", true,
         [](Rig& r) {
             // The window itself is healthy, yet the reason is the generation change and not a
             // recovery.
             r.counters->gen.store(8);
             r.healthy();
         },
         "stalled", "generation_change"},
        {"a reopened output", false,
         [](Rig& r) {
             // Even a window without frames ends the divergence when the output generation moved,
             // since that verdict comes first.
             r.device_gen->store(2);
             r.stalled();
         },
         "silent", "generation_change"},
        {"partly playing is good", true,
         [](Rig& r) {
             // Written out by hand because window() adds the same number to both counters. 1000 of
             // 24000 frames while playing is under half, so the verdict is PartlyPlaying, which
             // ends a divergence like a good window.
             r.counters->frames += 24000;
             r.counters->playing_frames += 1000;
             r.now += 500'000;
             r.w->window();
         },
         "stalled", "recovered"},
    };
    for (const auto& c : cases) {
        Rig r;
        r.healthy();
        if (c.stalled_first) {
            r.stalled();
            r.silent();
        } else {
            r.silent();
            r.stalled();
        }
        // Checked first so that the kind is not read through an empty slot.
        ASSERT_TRUE(r.slot->get()) << c.what;
        EXPECT_EQ(r.slot->get()->divergence, c.kind) << c.what;
        c.end(r);
        EXPECT_FALSE(r.slot->get()) << c.what;
        auto* end = r.last("native_audio.delivery_recovered");
        ASSERT_TRUE(end) << c.what;
        EXPECT_EQ(field(*end, "kind"), diagnostics::FieldValue(c.kind)) << c.what;
        EXPECT_EQ(field(*end, "reason"), diagnostics::FieldValue(c.reason)) << c.what;
    }
}

TEST(DeliveryWatchdog, ProductionCapsRecordsAtTwentyButKeepsTheSlotAndEvents) {
    Rig r;
    for (int i = 0; i < 11; ++i) {  // 11 divergences: 22 edges
        r.stalled();
        r.stalled();
        ASSERT_TRUE(r.slot->get());
        r.healthy();
        ASSERT_FALSE(r.slot->get());
    }
    // The first ten divergences use up the 20 records. The 21st edge, the start of the eleventh,
    // yields the notice instead, and the 22nd yields no record.
    EXPECT_EQ(r.named("native_audio.delivery_divergence").size() +
                  r.named("native_audio.delivery_recovered").size(),
              20u);
    ASSERT_EQ(r.named("native_audio.delivery_events_capped").size(), 1u);
    EXPECT_EQ(field(*r.last("native_audio.delivery_events_capped"), "cap"),
              diagnostics::FieldValue(std::uint64_t{20}));
    EXPECT_EQ(r.delivery_events().size(), 22u);

    // Refusals: the 21st is the notice, and the slot and events go on.
    for (std::uint64_t i = 1; i <= 22; ++i) {
        // No table pair is published here, so nothing newer clears the refusal and the slot shows
        // the latest one after each window.
        publish_table_refusal(*r.telemetry, 100 + i, i, 2);
        r.healthy();
        EXPECT_EQ(r.refusals->get()->gen, 100 + i);
    }
    // Refusals have a count of their own: all 20 are recorded although the delivery records
    // reached their cap above.
    EXPECT_EQ(r.named("native_audio.engine_table_refused").size(), 20u);
    EXPECT_EQ(r.named("native_audio.table_events_capped").size(), 1u);
}

TEST(DeliveryWatchdog, SoakModeRecordsEverythingAndPrintsItsLines) {
    Rig r(true);
    EXPECT_EQ(r.lines.at(0), "[native-audio][delivery] watchdog ON (soak, window 500 ms, health every 30 s)");
    auto* start = r.last("native_audio.soak_start");
    ASSERT_TRUE(start);
    // 30 s between summaries at 500 ms a window is 60 windows.
    EXPECT_EQ(field(*start, "health_every"), diagnostics::FieldValue(std::uint64_t{60}));
    for (int i = 0; i < 11; ++i) {
        r.stalled();
        r.stalled();
        r.healthy();
    }
    // The eleventh start is the 21st edge, the one production replaces with its notice, so eleven
    // here shows that soak has no cap.
    EXPECT_EQ(r.named("native_audio.delivery_divergence").size(), 11u);
    EXPECT_TRUE(r.named("native_audio.delivery_events_capped").empty());
    EXPECT_NE(std::find_if(r.lines.begin(), r.lines.end(),
                           [](const std::string& l) {
                               // Matches the beginning of the line alone, leaving the time that
                               // follows unchecked.
                               return l.rfind("[native-audio][delivery] DIVERGENCE (stalled) at t=", 0) == 0;
                           }),
              r.lines.end());
    // Two stalled windows of 0.5 s each, up to the start of the healthy one.
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                        "[native-audio][delivery] divergence (stalled) ended after 1.0s (recovered)"),
              r.lines.end());
}

// Refusal and newer table both arrive before the window runs, so one window must emit the refusal
// and then its clearing, in that order, and leave the slot empty.
TEST(DeliveryWatchdog, ARefusalOlderThanTheTablePlayingByTheWindowsEndIsReportedAndCleared) {
    Rig r;
    publish_table_refusal(*r.telemetry, 5, 3, 1);
    publish_table_pair(*r.telemetry, 6, 4);
    r.healthy();
    EXPECT_FALSE(r.refusals->get());
    std::vector<std::string> refused;
    EngineEvent e;
    while (r.events->try_dequeue(e))
        if (e.kind == EngineEventKind::TableRefused) refused.push_back(serialize_engine_event(e));
    EXPECT_EQ(
        refused,
        (std::vector<std::string>{
            R"({"kind":"table_refused","refused":true,"gen":5,"epoch":3,"reason":"non-advancing (gen, epoch) pair"})",
            R"({"kind":"table_refused","refused":false,"gen":5,"epoch":3,"reason":""})"}));
}

TEST(DeliveryHealth, ProductionSummarisesAfterFifteenMinutesAndThenOnlyOnChange) {
    Rig r;
    r.playing->store(false);
    auto idle = [&](int n) {
        for (int i = 0; i < n; ++i) r.stopped();
    };
    // 15 minutes of 500 ms windows are 1800, so the summary is due with the next one.
    idle(1799);
    EXPECT_TRUE(r.named("native_audio.delivery_health").empty());
    idle(1);
    ASSERT_EQ(r.named("native_audio.delivery_health").size(), 1u);
    auto* h = r.last("native_audio.delivery_health");
    EXPECT_EQ(field(*h, "windows"), diagnostics::FieldValue(std::uint64_t{1800}));
    EXPECT_EQ(field(*h, "runtime_s"), diagnostics::FieldValue(900.0));
    // Nothing was played, and stopped time does not count against delivery, so the uptime is full.
    EXPECT_EQ(field(*h, "uptime_pct"), diagnostics::FieldValue(100.0));
    EXPECT_EQ(field(*h, "div_worst_kind"), diagnostics::FieldValue(nullptr));
    idle(1800);
    EXPECT_EQ(r.named("native_audio.delivery_health").size(), 1u) << "nothing changed";
    // A divergence still running at the next summary: counted in its copy only.
    for (int i = 0; i < 1797; ++i) r.healthy();
    // 1797 healthy windows and these three complete the third block of 1800, so the summary falls
    // on the last stalled window while the divergence is open.
    r.stalled();
    r.stalled();
    r.stalled();
    ASSERT_EQ(r.named("native_audio.delivery_health").size(), 2u);
    h = r.last("native_audio.delivery_health");
    EXPECT_EQ(field(*h, "diverging"), diagnostics::FieldValue(true));
    EXPECT_EQ(field(*h, "div_count"), diagnostics::FieldValue(std::uint64_t{1}));
    // Counted from the start of the first stalled window: 3 * 0.5 s.
    EXPECT_EQ(field(*h, "div_total_s"), diagnostics::FieldValue(1.5));
    EXPECT_EQ(field(*h, "div_worst_kind"), diagnostics::FieldValue("stalled"));
    EXPECT_EQ(field(*h, "stalled_windows"), diagnostics::FieldValue(std::uint64_t{3}));
    // 898.5 s of good play and 1.5 s stalled.
    EXPECT_NEAR(std::get<double>(field(*h, "uptime_pct")), 100.0 * 898.5 / 900.0, 1e-9);
}

// 120 windows give two summaries. They last 60 s, which the line prints as 1m00.0s both for the
// run and for the time played.
TEST(DeliveryHealth, SoakSummarisesEverySixtyWindowsWithItsLine) {
    Rig r(true);
    for (int i = 0; i < 120; ++i) r.healthy();
    EXPECT_EQ(r.named("native_audio.delivery_health").size(), 2u);
    // The second summary falls on the last window, so its line is the newest one.
    EXPECT_EQ(r.lines.back(),
              "[native-audio][delivery] up 1m00.0s | played 1m00.0s | delivery uptime 100.00% | divergences "
              "0 (total "
              "0.0s, worst -) | expired 0 stalled 0 silent 0 contended 0");
}

}  // namespace
}  // namespace velmo::native_audio::test
