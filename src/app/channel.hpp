// Callback channels: the page passes {"__channel": <id>} as an argument value; each message on
// that channel goes back as the event "__channel:<id>".
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/host/host.hpp"

namespace velmo::app {

// The channel id of an argument value, or nullopt when it is not a channel.
std::optional<std::uint64_t> channel_id(const nlohmann::json& value);

// Sends `message` on channel `id`; false when the host could not hand it on.
bool send_on_channel(platform::host::EventEmitter& emitter, std::uint64_t id, const nlohmann::json& message);

}  // namespace velmo::app
