// The processes that play on the default output (for a busy device) and the sound settings.
#pragma once

#include <cstdint>
#include <optional>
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
// session of a process wins. A session names itself, so each is checked against the process: one
// whose process does not exist is left out, and the name shown is the process's own. Any failure
// gives an empty list.
std::vector<OutputHolder> output_holders(platform::audio::OutputHost& host, std::uint32_t own_pid);
// The name of process `pid` as the system knows it: the file name of its executable, else its
// command name; none when there is no such process.
std::optional<std::string> process_name_of(std::uint32_t pid);
std::vector<OutputHolder> holders_from_sessions(const std::vector<platform::audio::AudioSession>& sessions,
                                                std::uint32_t own_pid);

// [{"pid":..,"name":..}, ...]
nlohmann::ordered_json holders_json(const std::vector<OutputHolder>& holders);

}  // namespace velmo::native_audio
