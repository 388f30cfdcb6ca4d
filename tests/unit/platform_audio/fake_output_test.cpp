/*
 * Checks the scripted fake audio host that stands in for a real output device. A test sets a
 * script on the host, asks for the default device and builds a stream, which calls the render
 * factory once unless the script skips it. The test then drives everything by hand: pump() runs
 * the render callback, a latch holds a build halfway, and errors or change notices are injected.
 * The counters show what the host saw.
 */
#include "platform/audio/fake/fake_output.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velmo::platform::audio::fake {
namespace {

// Fills the buffer with 0.5 so a pumped buffer can be told from an untouched one. The counter
// belongs to the test and must outlive the stream that owns this object.
struct CountingRender : RenderCallback {
    explicit CountingRender(std::atomic<int>& calls) : calls(calls) {}
    void render(std::span<float> out, std::optional<double>) noexcept override {
        ++calls;
        for (auto& s : out) s = 0.5f;
    }
    std::atomic<int>& calls;
};

// Returns a stream that is already playing. The factory captures this function's parameters by
// reference, so it may run only while build_output_stream is in progress. If a step fails, the
// EXPECT reports it but does not stop the function.
OutputStreamPtr open(FakeOutputHost& host, std::atomic<int>& calls,
                     std::vector<std::pair<std::uint32_t, std::uint16_t>>* seen = nullptr) {
    auto dev = host.default_output_device();
    EXPECT_TRUE(dev.ok());
    auto cfg = dev.value()->default_output_config();
    EXPECT_TRUE(cfg.ok());
    auto stream = dev.value()->build_output_stream(
        cfg.value(),
        [&](std::uint32_t rate, std::uint16_t ch) {
            if (seen) seen->emplace_back(rate, ch);
            return RenderCallbackPtr(std::make_unique<CountingRender>(calls));
        },
        [](const OutputError&) {});
    EXPECT_TRUE(stream.ok());
    EXPECT_TRUE(stream.value()->play().ok());
    return std::move(stream).value();
}

TEST(FakeOutput, PumpRunsTheCallbackOnTheCallingThreadUntilTheStreamCloses) {
    auto host = std::make_shared<FakeOutputHost>();
    FakeScript sc;
    sc.config = {44100, 6};
    // The script has to be set before the stream is opened, since the opened configuration is
    // taken from it.
    host->set_script(sc);
    std::atomic<int> calls{0};
    std::vector<std::pair<std::uint32_t, std::uint16_t>> seen;
    auto stream = open(*host, calls, &seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::pair<std::uint32_t, std::uint16_t>{44100, 6}));
    auto buf = host->pump(100);
    ASSERT_TRUE(buf);
    // 100 frames of 6 channels make 600 interleaved samples, and index 599 shows the callback
    // filled the buffer to its end.
    EXPECT_EQ(buf->size(), 600u);
    EXPECT_EQ((*buf)[599], 0.5f);
    // Destroying the stream closes it: the next pump returns nothing and leaves the call count at
    // 1.
    stream.reset();
    EXPECT_FALSE(host->pump(100));
    EXPECT_EQ(calls.load(), 1);
    auto c = host->counters();
    EXPECT_EQ(c.opens, 1u);
    EXPECT_EQ(c.closes, 1u);
    EXPECT_EQ(c.make_render_calls, 1u);
}

TEST(FakeOutput, ScriptedFailuresAndModes) {
    auto host = std::make_shared<FakeOutputHost>();
    FakeScript absent;
    // Each script replaces the previous one, so a failure set for one step does not leak into the
    // next.
    absent.device_present = false;
    host->set_script(absent);
    auto none = host->default_output_device();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, OutputErrorKind::DeviceNotAvailable);

    FakeScript busy;
    busy.config_error = OutputError{OutputErrorKind::DeviceBusy, "busy"};
    host->set_script(busy);
    EXPECT_EQ(host->default_output_device().value()->default_output_config().error().kind,
              OutputErrorKind::DeviceBusy);

    // A stream without its factory being called; a close that throws still closes.
    FakeScript odd;
    odd.skip_make_render = true;
    odd.close_throws = true;
    host->set_script(odd);
    auto dev = host->default_output_device();
    bool called = false;
    auto stream = dev.value()->build_output_stream(
        OutputConfig{48000, 2},
        [&](std::uint32_t, std::uint16_t) {
            called = true;
            return RenderCallbackPtr();
        },
        [](const OutputError&) {});
    ASSERT_TRUE(stream.ok());
    EXPECT_FALSE(called);
    // The exception reaches the caller, but the host must already count the stream as closed;
    // otherwise a failing close would leave the device occupied.
    EXPECT_THROW(stream.value()->close(), std::runtime_error);
    EXPECT_FALSE(host->stream_open());
    EXPECT_EQ(host->counters().closes, 1u);
}

TEST(FakeOutput, LatchHoldsTheBuildUntilReleasedAndErrorsArriveFromAnotherThread) {
    auto host = std::make_shared<FakeOutputHost>();
    // Armed before the thread starts, or the build could pass the latch before the test gets to
    // look.
    host->building.arm();
    std::atomic<int> calls{0};
    std::atomic<bool> errored{false};
    OutputStreamPtr stream;
    std::thread t([&] {
        auto dev = host->default_output_device();
        auto s = dev.value()->build_output_stream(
            OutputConfig{48000, 2},
            [&](std::uint32_t, std::uint16_t) {
                return RenderCallbackPtr(std::make_unique<CountingRender>(calls));
            },
            [&](const OutputError& e) { errored = e.kind == OutputErrorKind::RouteChanged; });
        stream = std::move(s).value();
    });
    // From here the build is known to be held inside the host, so the check that no stream is open
    // yet cannot race with it.
    ASSERT_TRUE(host->building.wait_entered());
    EXPECT_FALSE(host->stream_open());
    host->building.release();
    // The join must come before stream is read, because the other thread assigns it without a
    // lock.
    t.join();
    ASSERT_TRUE(stream);
    std::thread([&] {
        host->inject_error(OutputError{OutputErrorKind::RouteChanged, kRouteChangedText});
    }).join();
    EXPECT_TRUE(errored.load());

    // A plain int is enough because the listener is expected to run on the notifying thread.
    // Dropping the subscription ends delivery, so the second notice leaves the count at 1.
    int changes = 0;
    auto sub = host->subscribe_changes([&](OutputChange) { ++changes; });
    host->notify_change(OutputChange::DefaultDevice);
    sub.value().reset();
    host->notify_change(OutputChange::DefaultDevice);
    EXPECT_EQ(changes, 1);
    host->set_sessions({{42, "player", true}});
    EXPECT_EQ(host->sessions().value().at(0).process_name, "player");
}

}  // namespace
}  // namespace velmo::platform::audio::fake
