/*
 * Turns the output layer's notifications into "audio-output-changed" events. Each subscription has
 * its own channel: the host's callback puts reason texts in, and the listener thread takes them
 * out through the coalescing loop, which calls back to log and emit. A lost server closes the
 * channel, which ends that loop and sends the thread back to subscribe again. The reason reaches
 * only the console, since the event's payload is the same for each change.
 */
#include "native_audio/output/listener.hpp"

#include <memory>
#include <thread>

#include "util/console.hpp"
#include "util/thread.hpp"

namespace velmo::native_audio {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

const char* output_change_reason(audio::OutputChange change) {
    switch (change) {
        case audio::OutputChange::DeviceState:
            return "render endpoint state";
        case audio::OutputChange::DefaultDevice:
            return "default render device";
        case audio::OutputChange::DeviceFormat:
            return "device format";
        case audio::OutputChange::ServerLost:
            return kServerLostReason;
    }
    // Reached only by a value outside the cases above, which is then reported as a change of the
    // default device.
    return "default render device";
}

void coalesce_endpoint_changes(ChangeChannel& rx, std::chrono::milliseconds quiet,
                               const std::function<void(const std::string&)>& handler) {
    for (;;) {
        auto first = rx.recv();
        if (!first) return;  // closed
        handler(*first);
        // Holds only the newest reason of a burst. With `quiet` at 250 ms and reasons at 0, 100
        // and 200 ms, the first is handled at 0, the third at about 450 ms, and the second is
        // never passed on.
        std::optional<std::string> pending;
        auto deadline = Clock::now() + quiet;
        for (;;) {
            // Rounded up, because cutting a remainder below one millisecond to zero would make the
            // loop spin until the deadline.
            auto next = rx.recv_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
            if (next) {
                pending = std::move(next);
                // Each arrival restarts the wait, so reasons that keep coming closer together than
                // `quiet` put off the trailing call without an upper bound.
                deadline = Clock::now() + quiet;
                continue;
            }
            if (rx.closed()) {
                if (pending) handler(*pending);
                return;
            }
            if (Clock::now() < deadline) continue;  // woken early
            // A whole quiet period without a reason ends the burst, and the outer loop handles the
            // next one at once. After a trailing call another period is waited out first, so a
            // reason close behind it is still held back.
            if (!pending) break;
            handler(*pending);
            pending.reset();
            deadline = Clock::now() + quiet;
        }
    }
}

nlohmann::ordered_json audio_output_change_payload() {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["sample_rate"] = nullptr;
    j["output_latency_s"] = nullptr;
    return j;
}

void register_default_output_listener(const audio::OutputHostPtr& host, const AppEventEmit& emit,
                                      ListenerConfig config) {
    if (!host) {
        util::console_line("[output-device] device enumerator unavailable: no audio output layer");
        return;
    }
    auto announce = [&](const char* reason) {
        util::console_line(std::string("[output-device] audio endpoint change (") + reason + ")");
        if (emit) (void)emit("audio-output-changed", audio_output_change_payload());
    };
    auto backoff = config.retry_first;
    bool unreachable = false;  // the last attempt failed, or the server went away
    std::string last_failure;
    for (;;) {
        // The callback shares ownership of the channel, so a notification that comes late still
        // has a valid one to write to.
        auto rx = std::make_shared<ChangeChannel>();
        // A lost server ends this subscription: the channel closes once what came before is taken.
        auto sub = host->subscribe_changes([rx](audio::OutputChange c) {
            if (c == audio::OutputChange::ServerLost) {
                rx->send(kServerLostReason);
                rx->close();
                return;
            }
            rx->send(output_change_reason(c));
        });
        if (!sub.ok()) {
            // The same failure is logged once, not on each attempt. A successful subscription
            // clears the text, so it is logged again after a later loss.
            if (sub.error().text != last_failure)
                util::console_line("[output-device] endpoint notification registration failed: " +
                                   sub.error().text + " (trying again)");
            last_failure = sub.error().text;
            unreachable = true;
            std::this_thread::sleep_for(backoff);
            // With the default settings the waits are 250, 500, 1000 and then 2000 ms for each
            // further attempt.
            backoff = std::min(backoff * 2, config.retry_max);
            continue;
        }
        backoff = config.retry_first;
        last_failure.clear();
        util::console_line("[output-device] default-output listener registered");
        // The server came back, or appeared for the first time: the output may open now.
        if (unreachable) announce("sound server reachable");
        unreachable = false;
        coalesce_endpoint_changes(*rx, config.quiet,
                                  [&](const std::string& reason) { announce(reason.c_str()); });
        sub.value().reset();
        // The loop above returns only for a closed channel, and here only the loss of the server
        // closes it, so the next successful subscription is announced as a return.
        unreachable = true;
    }
}

void spawn_output_device_listener(audio::OutputHostPtr host, AppEventEmit emit, ListenerConfig config) {
    // The closure owns the host and the emitter, because the thread body takes both by reference
    // and outlives this call.
    auto t = util::spawn_thread("velmo-mm-notify", [host = std::move(host), emit = std::move(emit), config] {
        register_default_output_listener(host, emit, config);
    });
    if (!t.ok()) {
        util::console_line("[output-device] listener thread spawn failed: " + t.error());
        return;
    }
    t.value().detach();
}

}  // namespace velmo::native_audio
