/*
 * Recognises channel arguments and sends messages back as events named after their id.
 */
#include "app/channel.hpp"

#include <string>

namespace velmo::app {

std::optional<std::uint64_t> channel_id(const nlohmann::json& value) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto it = value.find("__channel");
    // Rejects -1, 1.0 and "1"; zero is a valid id.
    if (it == value.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
}

bool send_on_channel(platform::host::EventEmitter& emitter, std::uint64_t id, const nlohmann::json& message) {
    return emitter.emit("__channel:" + std::to_string(id), message);
}

}  // namespace velmo::app
