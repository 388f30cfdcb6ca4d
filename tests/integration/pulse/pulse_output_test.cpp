// The PulseAudio output layer against a private server with a null sink: the tone arrives at the
// sink's monitor, default-sink switches move the stream, a vanished sink fails it, no server means
// no device.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio/pulse/pulse_output.hpp"
#include "server.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"

namespace audio = velmo::platform::audio;
namespace pulse = velmo::platform::audio::pulse;
using velmo::testing::PulseServer;
using velmo::testsupport::wait_until;
using namespace std::chrono_literals;

namespace {

// Numbers the render side publishes and the test thread reads while the stream plays, hence the
// atomics. Tone keeps a reference to this, so a ToneState has to outlive the stream it was given
// to; the tests declare it before the stream for that reason.
struct ToneState {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint32_t> made{0};
    std::atomic<std::uint32_t> rate{0};
    std::atomic<std::uint32_t> channels{0};
    // Stays at -1 until a render call carries a latency; a call without one leaves the last value
    // in place.
    std::atomic<double> latency{-1};
};

// Writes a 1000 Hz sine of amplitude 0.5, the same value on each channel, so the recording can be
// checked against a known level (0.5 / sqrt(2), about 0.354 RMS) and frequency.
class Tone final : public audio::RenderCallback {
  public:
    Tone(ToneState& s, std::uint32_t rate, std::uint16_t channels)
        : s_(s), rate_(rate), channels_(channels) {}
    void render(std::span<float> out, std::optional<double> latency_s) noexcept override {
        // The buffer is interleaved: 960 samples in stereo are 480 frames, and frame f starts at f
        // * channels_.
        const std::size_t frames = out.size() / channels_;
        for (std::size_t f = 0; f < frames; ++f) {
            float v = static_cast<float>(0.5 * std::sin(phase_));
            // At 48000 Hz the phase grows by about 0.131 a frame, so one cycle takes 48 frames.
            // Neighbouring samples then differ by at most about 0.065, which the max_step limit of
            // 0.1 in the monitor test relies on.
            phase_ += 2 * std::numbers::pi * 1000.0 / rate_;
            // Subtracting a full turn keeps the remainder, where a reset to zero would put a small
            // jump into the wave. It also keeps the phase small, so precision does not fade on a
            // long stream.
            if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
            for (std::uint16_t c = 0; c < channels_; ++c) out[f * channels_ + c] = v;
        }
        s_.calls.fetch_add(1);
        s_.frames.fetch_add(frames);
        if (latency_s) s_.latency.store(*latency_s);
    }

  private:
    ToneState& s_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    // Carried from one render call to the next, so that consecutive buffers join without a click.
    double phase_ = 0;
};

// The returned factory holds s by reference and builds one Tone per call. made counts those calls;
// rate and channels hold what the latest one was given.
audio::MakeRender tone_factory(ToneState& s) {
    return [&s](std::uint32_t rate, std::uint16_t channels) -> audio::RenderCallbackPtr {
        s.made.fetch_add(1);
        s.rate.store(rate);
        s.channels.store(channels);
        return std::make_unique<Tone>(s, rate, channels);
    };
}

// Stream errors and change notifications as they arrive.
struct Inbox {
    // Guards both vectors, which the sinks fill while the test thread looks at them. The sinks
    // capture this, so the Inbox must outlive the stream and the subscription that hold them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<audio::OutputError> errors;
    std::vector<audio::OutputChange> changes;

    audio::StreamErrorCallback error_sink() {
        return [this](const audio::OutputError& e) {
            std::lock_guard<std::mutex> g(m);
            errors.push_back(e);
            cv.notify_all();
        };
    }
    audio::ChangeCallback change_sink() {
        return [this](audio::OutputChange c) {
            std::lock_guard<std::mutex> g(m);
            changes.push_back(c);
            cv.notify_all();
        };
    }
    // Looks through all errors so far, so one that came before the call counts too. Nothing is
    // ever removed: a second wait for the same kind returns at once. Returns false when the limit
    // passes without a match.
    bool wait_error(audio::OutputErrorKind kind, std::chrono::milliseconds limit = 3s) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [&] {
            for (const auto& e : errors)
                if (e.kind == kind) return true;
            return false;
        });
    }
    std::size_t count(audio::OutputChange c) {
        std::lock_guard<std::mutex> g(m);
        return static_cast<std::size_t>(std::count(changes.begin(), changes.end(), c));
    }
};

// A playing tone stream on the server's default sink.
audio::OutputStreamPtr start_tone(audio::OutputHost& host, ToneState& state, Inbox& inbox) {
    // gtest's ASSERT macros need a void function, so each failed step is recorded with EXPECT and
    // answered with nullptr. Callers must check the stream before they use it.
    auto device = host.default_output_device();
    EXPECT_TRUE(device.ok()) << (device.ok() ? "" : device.error().text);
    if (!device.ok()) return nullptr;
    auto config = device.value()->default_output_config();
    EXPECT_TRUE(config.ok());
    if (!config.ok()) return nullptr;
    auto stream =
        device.value()->build_output_stream(config.value(), tone_factory(state), inbox.error_sink());
    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().text);
    if (!stream.ok()) return nullptr;
    auto played = stream.value()->play();
    EXPECT_TRUE(played.ok()) << (played.ok() ? "" : played.error().text);
    return std::move(stream.value());
}

}  // namespace

TEST(PulseOutput, ToneReachesTheSinkMonitorAndStopsWithTheStream) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    auto host = pulse::make_pulse_host();

    auto mix = host->mix_format();
    ASSERT_TRUE(mix.has_value());
    EXPECT_EQ(mix->channels, 2);
    EXPECT_TRUE(mix->has_front_pair);
    // Channel numbers count from 1 here: the front pair of a two-channel sink is 1 and 2.
    EXPECT_EQ(mix->front_left, 1u);
    EXPECT_EQ(mix->front_right, 2u);

    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    // The condition does the work: up to 50 short reads, ending as soon as the recorder has
    // delivered something.
    for (int i = 0; i < 50 && rec.read_for(100).empty(); ++i) {
    }
    // Without data the silence check below would prove nothing. read_for returns the whole
    // recording so far, so a read of 0 just looks at what is there.
    ASSERT_FALSE(rec.read_for(0).empty()) << "the monitor recorder never delivered";
    ASSERT_LT(velmo::testing::loudest_window(rec.read_for(0)).rms, 1e-4)
        << "the sink is not silent before the stream";

    ToneState state;
    Inbox inbox;
    auto stream = start_tone(*host, state, inbox);
    ASSERT_TRUE(stream);
    EXPECT_EQ(state.made.load(), 1u);
    EXPECT_EQ(state.rate.load(), 48000u);
    EXPECT_EQ(state.channels.load(), 2u);

    // The recording only grows, so its size now marks where the part made during the tone begins.
    const std::size_t before = rec.read_for(0).size();
    rec.read_for(2500);
    std::vector<float> during(rec.read_for(0).begin() + static_cast<std::ptrdiff_t>(before),
                              rec.read_for(0).end());
    auto tone = velmo::testing::loudest_window(during);
    // A sine of amplitude 0.5 has an RMS of about 0.354; 0.324 to 0.384 passes.
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(tone.frequency, 1000.0, 20.0);
    // All of it, not its loudest stretch: no gap, no click.
    auto run = velmo::testing::tone_continuity(during, 0.5 / std::sqrt(2.0));
    EXPECT_GT(run.heard_frames, 48000u);
    EXPECT_EQ(run.quiet_windows, 0u);
    EXPECT_LT(run.max_step, 0.1);
    const double latency = state.latency.load();
    // The lower bound also catches a latency that was never reported, as the field starts at -1.
    EXPECT_GT(latency, 0.0);
    EXPECT_LT(latency, 1.0);

    // The sessions list shows our own stream as playing.
    auto sessions = host->sessions();
    ASSERT_TRUE(sessions.ok());
    // The list may hold other programs' sessions, so one active entry with this process's id is
    // enough.
    bool own = false;
    for (const auto& s : sessions.value())
        own = own || (s.pid == static_cast<std::uint32_t>(::getpid()) && s.active);
    EXPECT_TRUE(own);

    stream->close();
    // Taken after close has returned: any later increase is a render call that came too late.
    const auto calls = state.calls.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(state.calls.load(), calls) << "the render callback ran after close";
    EXPECT_TRUE(inbox.errors.empty());

    // Once the stream is gone the sink falls silent again.
    const std::size_t closed_at = rec.read_for(0).size();
    rec.read_for(2500);
    std::vector<float> after(rec.read_for(0).begin() + static_cast<std::ptrdiff_t>(closed_at),
                             rec.read_for(0).end());
    // The tail below steps back 48000 samples from the end, which would leave the vector if the
    // recording were shorter.
    ASSERT_GT(after.size(), 48000u);
    // Only the end is judged, since the first part may still hold tone that was buffered when the
    // stream closed.
    std::vector<float> tail(after.end() - 48000, after.end());
    EXPECT_LT(velmo::testing::loudest_window(tail).rms, 1e-4);
}

TEST(PulseOutput, DefaultSinkSwitchMovesTheStreamAndNotifiesOnce) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    // Loaded before the subscription, so that the new sink's own arrival is not what the inbox is
    // asked about.
    ASSERT_EQ(server.pactl(
                  {"load-module", "module-null-sink", "sink_name=velmo_other", "rate=48000", "channels=2"}),
              0);
    auto host = pulse::make_pulse_host();
    Inbox inbox;
    auto sub = host->subscribe_changes(inbox.change_sink());
    ASSERT_TRUE(sub.ok()) << sub.error().text;
    ToneState state;
    auto stream = start_tone(*host, state, inbox);
    ASSERT_TRUE(stream);
    std::this_thread::sleep_for(200ms);

    ASSERT_EQ(server.pactl({"set-default-sink", "velmo_other"}), 0);
    EXPECT_TRUE(inbox.wait_error(audio::OutputErrorKind::RouteChanged));
    // Time for a second notification to arrive; without the wait, a count of exactly one could
    // pass too early.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inbox.count(audio::OutputChange::DefaultDevice), 1u);
    // Both sinks run at 48000 Hz with two channels, so the switch changes the device but not its
    // format.
    EXPECT_EQ(inbox.count(audio::OutputChange::DeviceFormat), 0u);
    {
        // The stream is still open and its error sink may add to the vector during the loop. More
        // than one route notice is accepted here, another kind of error is not.
        std::lock_guard<std::mutex> g(inbox.m);
        for (const auto& e : inbox.errors) {
            EXPECT_EQ(e.kind, audio::OutputErrorKind::RouteChanged);
            EXPECT_EQ(e.text, audio::kRouteChangedText);
        }
    }
    // The stream keeps playing after the move.
    // The stream keeps being pulled after the move (an idle null sink asks for data in blocks of
    // up to two seconds).
    const auto frames = state.frames.load();
    wait_until([&] { return state.frames.load() != frames; }, 4000ms);
    EXPECT_GT(state.frames.load(), frames);
    stream->close();
}

TEST(PulseOutput, UnloadingTheOnlySinkFailsTheStreamAndAReopenWorksOnceItIsBack) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    auto host = pulse::make_pulse_host();
    Inbox inbox;
    auto sub = host->subscribe_changes(inbox.change_sink());
    ASSERT_TRUE(sub.ok());
    ToneState state;
    auto stream = start_tone(*host, state, inbox);
    ASSERT_TRUE(stream);

    // Unloading by module name leaves the server without a sink, so there is nowhere to move the
    // stream to.
    ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}), 0);
    EXPECT_TRUE(inbox.wait_error(audio::OutputErrorKind::DeviceNotAvailable));
    std::this_thread::sleep_for(200ms);
    // At least one, not exactly one: a vanishing sink may be reported as more than one state
    // change.
    EXPECT_GE(inbox.count(audio::OutputChange::DeviceState), 1u);
    stream->close();

    auto none = host->default_output_device();
    // With no sink left the host answers with an error of the same kind as the stream's own
    // notice.
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, audio::OutputErrorKind::DeviceNotAvailable);

    ASSERT_EQ(
        server.pactl({"load-module", "module-null-sink", "sink_name=velmo_null", "rate=48000", "channels=2"}),
        0);
    // Fresh state and inbox, so frames counted for the failed stream cannot satisfy the check
    // below. The host is the old one on purpose: it has to find the returned sink without being
    // made anew.
    ToneState again;
    Inbox inbox2;
    auto reopened = start_tone(*host, again, inbox2);
    ASSERT_TRUE(reopened);
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(again.frames.load(), 0u);
    reopened->close();
}

// A stream's owner may close or destroy it from inside its own error notice, or destroy another
// stream from there. Nothing may then run on the freed stream (the sanitizer build sees it), the
// stream gives no further notice, and the other streams play on.
TEST(PulseOutput, AStreamClosedOrDestroyedFromInsideANoticeIsLeftAlone) {
    // Move switches the default sink, which gives a route notice; Failure unloads the null sinks,
    // which gives a failure notice.
    enum class Trigger { Move, Failure };
    enum class Act { DestroySelf, CloseSelfThenDestroy, DestroyOther };
    struct Case {
        const char* name;
        Trigger trigger;
        Act act;
    };
    const Case cases[] = {
        {"destroyed in its route notice", Trigger::Move, Act::DestroySelf},
        {"destroyed in its failure notice", Trigger::Failure, Act::DestroySelf},
        {"closed in its route notice, then destroyed", Trigger::Move, Act::CloseSelfThenDestroy},
        {"another stream destroyed in a route notice", Trigger::Move, Act::DestroyOther},
    };
    // A stream the notices reach through its holder.
    struct Held {
        // Guards stream, which both the notice and the test thread take or reset.
        std::mutex m;
        audio::OutputStreamPtr stream;
        std::atomic<int> notices{0};
        // Set once the notice has finished its action; the test thread polls it.
        std::atomic<bool> acted{false};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PulseServer server;
        ASSERT_TRUE(server.running()) << server.failure();
        ASSERT_EQ(server.pactl({"load-module", "module-null-sink", "sink_name=velmo_other", "rate=48000",
                                "channels=2"}),
                  0);
        auto host = pulse::make_pulse_host();
        ToneState acting_tone, other_tone;
        // Declared after the tone states and the host, so on leaving the loop body any stream
        // still held is destroyed before the state its render callback refers to.
        Held acting, other;
        // The stream the notice acts on. The notice itself always comes from acting; only
        // DestroyOther points it at the second stream.
        Held& target = c.act == Act::DestroyOther ? other : acting;
        auto notice = [&](const audio::OutputError&) {
            acting.notices.fetch_add(1);
            // The action happens once; later notices are only counted.
            if (acting.acted.load()) return;
            audio::OutputStreamPtr gone;
            {
                std::lock_guard<std::mutex> g(target.m);
                // A notice can come before open has stored the stream. It returns without setting
                // acted, so a later one can still act.
                if (!target.stream) return;
                if (c.act == Act::CloseSelfThenDestroy)
                    target.stream->close();
                else
                    gone = std::move(target.stream);
            }
            // The stream was moved out under the lock and is destroyed after its release, so its
            // teardown does not run with the holder's mutex held.
            gone.reset();
            // Set last: when the test thread sees it, the close or destruction is over.
            acting.acted.store(true);
        };
        // An ASSERT in here leaves only the lambda, so the calls are wrapped in
        // ASSERT_NO_FATAL_FAILURE to end the test as well.
        auto open = [&](Held& h, ToneState& state, audio::StreamErrorCallback cb) {
            auto device = host->default_output_device();
            ASSERT_TRUE(device.ok());
            auto config = device.value()->default_output_config();
            ASSERT_TRUE(config.ok());
            auto stream =
                device.value()->build_output_stream(config.value(), tone_factory(state), std::move(cb));
            ASSERT_TRUE(stream.ok()) << stream.error().text;
            ASSERT_TRUE(stream.value()->play().ok());
            std::lock_guard<std::mutex> g(h.m);
            h.stream = std::move(stream.value());
        };
        ASSERT_NO_FATAL_FAILURE(open(acting, acting_tone, notice));
        ASSERT_NO_FATAL_FAILURE(
            open(other, other_tone, [&](const audio::OutputError&) { other.notices.fetch_add(1); }));
        std::this_thread::sleep_for(200ms);

        if (c.trigger == Trigger::Move)
            ASSERT_EQ(server.pactl({"set-default-sink", "velmo_other"}), 0);
        else
            ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}), 0);
        wait_until([&] { return acting.acted.load(); }, 3000ms);
        ASSERT_TRUE(acting.acted.load()) << "no notice reached the stream";
        if (c.act == Act::CloseSelfThenDestroy) {
            // Its owner lets go of the closed stream at once, from another thread.
            std::lock_guard<std::mutex> g(acting.m);
            acting.stream.reset();
        }
        // Leaves time for a late callback to touch the stream that is gone.
        std::this_thread::sleep_for(200ms);
        {
            std::lock_guard<std::mutex> g(target.m);
            EXPECT_FALSE(target.stream);
        }

        // The stream acted on gives no further notice.
        const int notices = target.notices.load();
        // Switching back causes a second route change that a surviving stream would report. After
        // Failure there is no sink left to switch to.
        if (c.trigger == Trigger::Move) {
            ASSERT_EQ(server.pactl({"set-default-sink", "velmo_null"}), 0);
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(target.notices.load(), notices);
        }
        if (c.act == Act::DestroyOther) {
            // The acting stream plays on; it goes away from the test thread as usual.
            const auto frames = acting_tone.frames.load();
            wait_until([&] { return acting_tone.frames.load() != frames; }, 4000ms);
            EXPECT_GT(acting_tone.frames.load(), frames);
            std::lock_guard<std::mutex> g(acting.m);
            acting.stream.reset();
        } else {
            std::lock_guard<std::mutex> g(other.m);
            other.stream.reset();
        }
    }
}

TEST(PulseOutput, NoReachableServerMeansNoDeviceWithoutHanging) {
    // Set before the host is made and kept for the whole test, so each call below meets a socket
    // path that does not exist.
    velmo::testsupport::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/velmo/native");
    auto host = pulse::make_pulse_host();
    // The two seconds cover all the host calls below together, so a connection timeout in one of
    // them fails the test.
    const auto t0 = std::chrono::steady_clock::now();
    auto device = host->default_output_device();
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().kind, audio::OutputErrorKind::DeviceNotAvailable);
    EXPECT_FALSE(host->mix_format().has_value());
    EXPECT_FALSE(host->subscribe_changes([](audio::OutputChange) {}).ok());
    EXPECT_FALSE(host->sessions().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(PulseOutput, SessionsComeFromTheSinkInputsProcessProperties) {
    struct Case {
        pulse::SinkInputProps props;
        // Empty means that no session is expected; name and active are then not compared.
        std::optional<std::uint32_t> pid;
        std::string name;
        bool active;
    };
    // The id must be a whole number: "12x", an empty string and a missing id give no session,
    // while "0" is accepted. The name is the process binary, or the next property when that is
    // missing, as with "Player". That row also shows the flag that makes a session inactive.
    const Case cases[] = {
        {{"4242", "daw", "The DAW", false}, 4242, "daw", true},
        {{"17", std::nullopt, "Player", true}, 17, "Player", false},
        {{"0", "kernelish", std::nullopt, false}, 0, "kernelish", true},
        {{std::nullopt, "noid", std::nullopt, false}, std::nullopt, "", false},
        {{"12x", "bad", std::nullopt, false}, std::nullopt, "", false},
        {{"", "empty", std::nullopt, false}, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        auto s = pulse::session_from_sink_input(c.props);
        ASSERT_EQ(s.has_value(), c.pid.has_value()) << c.props.process_binary.value_or("?");
        // A rejected input has no fields to compare.
        if (!s) continue;
        EXPECT_EQ(s->pid, *c.pid);
        EXPECT_EQ(s->process_name, c.name);
        EXPECT_EQ(s->active, c.active);
    }
}

TEST(PulseServerFixture, PutsTheEnvironmentItChangesBackAsItWas) {
    using velmo::testsupport::ScopedEnv;
    // Copies the text, because the pointer from getenv may not survive a later change of the
    // environment. An unset variable gives nullopt and so differs from an empty one.
    auto value_of = [](const char* name) -> std::optional<std::string> {
        const char* v = ::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // Both starting points matter: a variable that was set must get its old value back, and one
    // that was unset must be unset again.
    const std::optional<std::string> cases[] = {"outer value", std::nullopt};
    for (const auto& before : cases) {
        ScopedEnv outer_server("PULSE_SERVER", before ? "unix:/outer/" + *before : before);
        ScopedEnv outer_config("XDG_CONFIG_HOME", before ? "/outer/" + *before : before);
        // Read back from the environment, since the outer values carry a prefix: "outer value"
        // becomes "unix:/outer/outer value" for the server.
        const auto server_before = value_of("PULSE_SERVER");
        const auto config_before = value_of("XDG_CONFIG_HOME");
        {
            // The inner block ends the server's life before the checks below, which look at what
            // its destructor restored.
            PulseServer server;
            ASSERT_TRUE(server.running()) << server.failure();
            EXPECT_EQ(value_of("PULSE_SERVER"), server.server_address());
            EXPECT_NE(value_of("XDG_CONFIG_HOME"), config_before);
        }
        EXPECT_EQ(value_of("PULSE_SERVER"), server_before);
        EXPECT_EQ(value_of("XDG_CONFIG_HOME"), config_before);
    }
}
