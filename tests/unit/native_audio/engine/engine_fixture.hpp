// An engine on the scripted output device (or on the output host a test hands it), with every engine
// event it emits collected as JSON.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native_audio/engine/engine.hpp"
#include "native_audio/engine/stream.hpp"
#include "native_audio/io/wrapper.hpp"
#include "platform/audio/fake/fake_output.hpp"
#include "support/wait.hpp"

namespace velmo::native_audio::test {

using testsupport::wait_until;

struct EngineFixture {
    std::shared_ptr<platform::audio::fake::FakeOutputHost> host =
        std::make_shared<platform::audio::fake::FakeOutputHost>();
    // What the emitters collect. The engine's threads are detached and may emit once more after the
    // fixture is gone, so they share this record rather than point into the fixture.
    struct Collected {
        std::mutex m;
        std::vector<nlohmann::json> events;
        std::vector<nlohmann::json> stream_states;
        std::vector<std::chrono::steady_clock::time_point> stream_state_times;
    };
    std::shared_ptr<Collected> collected = std::make_shared<Collected>();
    std::mutex& m = collected->m;
    std::vector<nlohmann::json>& events = collected->events;
    std::vector<nlohmann::json>& stream_states = collected->stream_states;
    std::vector<std::chrono::steady_clock::time_point>& stream_state_times = collected->stream_state_times;
    EngineHandle h;
    std::uint64_t seq = (1ull << 32);

    // `script` (for the fixture's own device) is in place before the engine opens its stream.
    explicit EngineFixture(EngineConfig cfg = fast_config(), platform::audio::OutputHostPtr output = nullptr,
                           std::optional<platform::audio::fake::FakeScript> script = std::nullopt) {
        if (script) host->set_script(*script);
        // The fixture pumps blocks faster than a device asks for them: each start's preparation on
        // the stretcher's thread is waited for, so that it is the one taken however the threads run.
        set_stretch_preparation_waits(true);
        EngineEmitters em;
        em.engine_event = [c = collected](const EngineEvent& e) {
            std::lock_guard<std::mutex> g(c->m);
            c->events.push_back(nlohmann::json::parse(serialize_engine_event(e)));
        };
        em.stream_state = [c = collected](const nlohmann::ordered_json& j) {
            std::lock_guard<std::mutex> g(c->m);
            c->stream_states.push_back(nlohmann::json::parse(j.dump()));
            c->stream_state_times.push_back(std::chrono::steady_clock::now());
        };
        em.analysis = [](const AnalysisStatus&) {};
        auto r = start_engine(em, output ? std::move(output) : host, true, cfg);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        if (r.ok()) h = r.value();
    }
    ~EngineFixture() {
        if (h.stop) stop_engine(h);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    static EngineConfig fast_config() {
        EngineConfig c;
        c.delivery_window = std::chrono::milliseconds(20);
        c.owner_watchdog = OwnerWatchdogConfig{10, 80, 200};
        c.idle_poll = std::chrono::milliseconds(10);
        return c;
    }

    bool await_live() {
        auto reply = std::make_shared<Reply<bool>>();
        OwnerMsg msg;
        msg.tag = OwnerMsg::Tag::AwaitLive;
        msg.live_reply = reply;
        h.owner_tx->send(std::move(msg));
        bool timed_out = false;
        auto v = reply->wait_for(std::chrono::milliseconds(5000), timed_out);
        return v && *v;
    }

    // Waits until the open stream's stretcher, built in the background, is in the engine (its first
    // build measures the stretcher's alignment, which a loaded machine can take long over).
    bool await_stretcher(int ms = 60000) {
        return wait_until(
            [&] {
                std::lock_guard<std::mutex> g(h.core->lock);
                return h.core->state.voices.stretch.impl != nullptr;
            },
            std::chrono::milliseconds(ms));
    }

    // Commits `seconds` of a 440 Hz sine (or `fill` when given) at `rate` as gen `gen`.
    CommitVerdict commit_whole(std::uint64_t gen, double seconds, std::uint32_t rate = 48000,
                               std::size_t channels = 2, float level = 0.5f, bool sine = true) {
        return commit_frames(
            gen, static_cast<std::size_t>(seconds * rate), rate, channels, [&](std::size_t i) {
                return sine ? level * static_cast<float>(std::sin(2.0 * 3.14159265 * 440.0 * i / rate))
                            : level;
            });
    }

    // Commits `frames` frames at `rate`, every channel sample i being `sample(i)`, as gen `gen`.
    CommitVerdict commit_frames(std::uint64_t gen, std::size_t frames, std::uint32_t rate,
                                std::size_t channels, const std::function<float(std::size_t)>& sample) {
        auto src = std::make_shared<DecodedSource>();
        auto seg = std::make_shared<Segment>();
        seg->rate = rate;
        seg->channels.assign(channels, std::vector<float>(frames));
        for (auto& ch : seg->channels)
            for (std::size_t i = 0; i < frames; ++i) ch[i] = sample(i);
        src->samples = std::move(seg);
        auto reply = std::make_shared<Reply<CommitVerdict>>();
        OwnerMsg msg;
        msg.tag = OwnerMsg::Tag::Commit;
        msg.a = gen;
        msg.decoded = src;
        msg.layout = formats::SourceLayout::absent();
        msg.commit_reply = reply;
        h.owner_tx->send(std::move(msg));
        bool timed_out = false;
        auto v = reply->wait_for(std::chrono::milliseconds(5000), timed_out);
        EXPECT_TRUE(v.has_value());
        return v.value_or(CommitVerdict{});
    }

    void send(EngineMsgKind kind, std::uint64_t gen, double pos = 0.0, TransportParams p = neutral()) {
        EngineMsg msg;
        msg.kind = kind;
        msg.gen = gen;
        msg.seq = ++seq;
        msg.pos_s = pos;
        msg.params = p;
        ASSERT_TRUE(send_engine_msg(*h.engine_tx, std::move(msg)));
    }

    static TransportParams neutral() {
        TransportParams p;
        p.preserve_pitch = true;
        return p;
    }

    // Pumps `frames` in calls of `per_call`; returns every sample produced.
    std::vector<float> pump(std::size_t frames, std::size_t per_call = 480,
                            std::optional<double> latency = std::nullopt) {
        std::vector<float> all;
        while (frames > 0) {
            std::size_t n = std::min(frames, per_call);
            auto b = host->pump(n, latency);
            EXPECT_TRUE(b.has_value());
            if (!b) break;
            all.insert(all.end(), b->begin(), b->end());
            frames -= n;
        }
        return all;
    }

    std::vector<nlohmann::json> events_of(const std::string& kind) {
        std::lock_guard<std::mutex> g(m);
        std::vector<nlohmann::json> out;
        for (auto& e : events)
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }

    std::vector<nlohmann::json> wait_events(const std::string& kind, std::size_t n, int ms = 3000) {
        wait_until([&] { return events_of(kind).size() >= n; }, std::chrono::milliseconds(ms));
        return events_of(kind);
    }
};

}  // namespace velmo::native_audio::test
