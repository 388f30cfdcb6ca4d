// The processes that play on the default output (for a busy device) and the sound settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio/output.hpp"

namespace velmo::native_audio {

struct OutputHolder {
    std::uint32_t pid = 0;
    std::string name;
};

// The active sessions of others: pid 0 and `own_pid` skipped, an empty name skipped, the first
// session of a process wins. Any failure gives an empty list.
std::vector<OutputHolder> output_holders(platform::audio::OutputHost& host, std::uint32_t own_pid);
std::vector<OutputHolder> holders_from_sessions(const std::vector<platform::audio::AudioSession>& sessions,
                                                std::uint32_t own_pid);

// [{"pid":..,"name":..}, ...]
nlohmann::ordered_json holders_json(const std::vector<OutputHolder>& holders);

}  // namespace velmo::native_audio
