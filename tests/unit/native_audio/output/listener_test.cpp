// The default-output listener's coalescing and event, and the holders list.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "native_audio/output/holders.hpp"
#include "native_audio/output/listener.hpp"
#include "platform/audio/fake/fake_output.hpp"

using namespace velmo::native_audio;
namespace audio = velmo::platform::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Checks how bursts of output-change notices are thinned out, and how the list of other programs
// playing sound is built. The timing tests let another thread deliver into a mutex-guarded record,
// sleep, then compare what arrived, so gaps inside a burst must stay shorter than the window and
// the final wait longer. The holder tests feed hand-made sessions and compare the outcome
// directly, without waits.
struct Seen {
    std::mutex m;
    std::vector<std::pair<std::string, Clock::time_point>> calls;
    void add(const std::string& r) {
        std::lock_guard<std::mutex> g(m);
        calls.emplace_back(r, Clock::now());
    }
    std::size_t size() {
        std::lock_guard<std::mutex> g(m);
        return calls.size();
    }
};

}  // namespace

// The sends fall at about 0, 20, 40, 60 and 80 ms, all inside the 250 ms window, so "a" passes at
// once and "b" to "d" are replaced by "e".
TEST(OutputListener, BurstGivesLeadingAndTrailingEdgeOnly) {
    ChangeChannel rx;
    Seen seen;
    std::thread t([&] { coalesce_endpoint_changes(rx, 250ms, [&](const std::string& r) { seen.add(r); }); });
    const auto t0 = Clock::now();
    rx.send("a");
    for (const char* r : {"b", "c", "d", "e"}) {
        std::this_thread::sleep_for(20ms);
        rx.send(r);
    }
    const auto last = Clock::now();
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.calls[0].first, "a");
    EXPECT_LT(seen.calls[0].second - t0, 100ms);
    EXPECT_EQ(seen.calls[1].first, "e");  // the last of the burst wins
    // The quiet time restarts with each send. A window counted from "a" would end only about 170
    // ms after "e" and miss this lower bound.
    EXPECT_GE(seen.calls[1].second - last, 240ms);
    EXPECT_LT(seen.calls[1].second - last, 450ms);

    // A lone change later gives one event at once; closing with one pending delivers it.
    rx.send("f");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.size(), 3u);
    // "g" follows "f" by about 50 ms, so it is still held back when the channel closes. After the
    // join no further call can come, and the count is final.
    rx.send("g");
    rx.close();
    t.join();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.calls[3].first, "g");
}

TEST(OutputListener, FiveNotificationsGiveTwoEventsWithTheNullPayload) {
    auto host = std::make_shared<audio::fake::FakeOutputHost>();
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
    spawn_output_device_listener(
        host,
        [&](std::string_view ev, const nlohmann::ordered_json& p) {
            std::lock_guard<std::mutex> g(m);
            events.emplace_back(std::string(ev), p.dump());
            return true;
        },
        ListenerConfig{100ms});
    std::this_thread::sleep_for(100ms);  // the thread subscribes
    // Five notices 15 ms apart span about 60 ms, less than the 100 ms window, so the first gives
    // one event and the other four share the second.
    for (int i = 0; i < 5; ++i) {
        host->notify_change(audio::OutputChange::DefaultDevice);
        std::this_thread::sleep_for(15ms);
    }
    std::this_thread::sleep_for(400ms);
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& [ev, payload] : events) {
        EXPECT_EQ(ev, "audio-output-changed");
        // An ordered_json dumps its keys in insertion order, so this comparison fixes the field
        // order as well as the nulls.
        EXPECT_EQ(payload, R"({"sample_rate":null,"output_latency_s":null})");
    }
}

TEST(OutputListener, ReasonTexts) {
    EXPECT_STREQ(output_change_reason(audio::OutputChange::DeviceState), "render endpoint state");
    EXPECT_STREQ(output_change_reason(audio::OutputChange::DefaultDevice), "default render device");
    EXPECT_STREQ(output_change_reason(audio::OutputChange::DeviceFormat), "device format");
}

TEST(OutputHolders, ActiveOthersOnlyFirstSessionOfAProcessWins) {
    const std::vector<audio::AudioSession> sessions = {
        {0, "system", true},   // pid 0
        {100, "velmo", true},  // our own process
        {200, "daw", true},
        {300, "player", false},     // paused
        {200, "daw-helper", true},  // second session of 200
        {400, "/usr/bin/browser", true},
        {500, "", true},  // no name
    };
    // Only pids 200 and 400 remain, in input order. The path of 400 is cut to its last part, and
    // 200 keeps the name of its first session.
    auto holders = holders_from_sessions(sessions, 100);
    EXPECT_EQ(holders_json(holders).dump(), R"([{"pid":200,"name":"daw"},{"pid":400,"name":"browser"}])");
}

// A session's own words are not taken: a stream of this process that claims another program's name
// is shown under this process's name, and one whose process does not exist is not shown.
TEST(OutputHolders, EachIsCheckedAgainstItsProcess) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto own = process_name_of(self);
    ASSERT_TRUE(own);
    auto host = std::make_shared<audio::fake::FakeOutputHost>();
    // 4194303 is the highest pid 64-bit Linux can give out, so 4194310 can't belong to a running
    // process.
    host->set_sessions({{self, "discord", true}, {4194303 + 7, "zoom", true}});
    // Passing 1 as our own pid keeps this process's session from being left out as ours.
    auto holders = output_holders(*host, 1);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, self);
    EXPECT_EQ(holders[0].name, *own);
    EXPECT_NE(holders[0].name, "discord");
}
