// The default-output listener: follows changes of the default output through the output layer's
// notifications, coalesces bursts and tells the page with "audio-output-changed". It never touches
// the engine; the page answers the event with `native_audio_device_changed`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/audio/output.hpp"
#include "util/channel.hpp"

namespace velmo::native_audio {

// The reason texts of the change channel.
inline constexpr const char* kServerLostReason = "sound server lost";
const char* output_change_reason(platform::audio::OutputChange change);

// The change channel: reasons from the layer's notification threads to the listener thread.
using ChangeChannel = util::Channel<std::string>;

// Leading and trailing edge: the first reason at once, then, after a burst, its last reason once
// `quiet` has passed without another. Returns when the channel closes.
void coalesce_endpoint_changes(ChangeChannel& rx, std::chrono::milliseconds quiet,
                               const std::function<void(const std::string&)>& handler);

// The payload of "audio-output-changed": both figures absent.
nlohmann::ordered_json audio_output_change_payload();

using AppEventEmit = std::function<bool(std::string_view event, const nlohmann::ordered_json& payload)>;

struct ListenerConfig {
    std::chrono::milliseconds quiet{250};
    // Subscribing again after the sound server was unreachable or went away: the first wait, doubled
    // after each failed attempt up to the last.
    std::chrono::milliseconds retry_first{250};
    std::chrono::milliseconds retry_max{2000};
};

// Starts the detached listener thread "velmo-mm-notify"; a thread that cannot start leaves a console
// line and nothing else.
void spawn_output_device_listener(platform::audio::OutputHostPtr host, AppEventEmit emit,
                                  ListenerConfig config = {});

// The thread body: subscribes, then coalesces the reasons into events. When the subscription cannot
// be made or its server goes away it subscribes again with a backoff, and announces the loss and the
// server's return (or first appearance) with the same event, so the page reopens the output. Runs
// for the life of the process.
void register_default_output_listener(const platform::audio::OutputHostPtr& host, const AppEventEmit& emit,
                                      ListenerConfig config);

}  // namespace velmo::native_audio
