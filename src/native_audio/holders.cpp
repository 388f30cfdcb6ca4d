/*
 * Reduces the audio sessions of an output host to one entry per foreign process, with a bare file
 * name, and turns that list into JSON.
 */
#include "native_audio/holders.hpp"

#include <algorithm>

namespace velmo::native_audio {

std::vector<OutputHolder> holders_from_sessions(const std::vector<platform::audio::AudioSession>& sessions,
                                                std::uint32_t own_pid) {
    std::vector<OutputHolder> out;
    for (const auto& s : sessions) {
        if (!s.active || s.pid == 0 || s.pid == own_pid) continue;
        std::string name = s.process_name;
        // Cuts at the last separator of either kind, so "/opt/app/player" becomes "player"; a path
        // that ends in a separator becomes empty and is dropped next.
        if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
        if (name.empty()) continue;
        // Compares with accepted entries only, so a session dropped for its empty name does not
        // block a later one of the same process.
        if (std::any_of(out.begin(), out.end(), [&](const OutputHolder& h) { return h.pid == s.pid; })) continue;
        out.push_back(OutputHolder{s.pid, std::move(name)});
    }
    return out;
}

std::vector<OutputHolder> output_holders(platform::audio::OutputHost& host, std::uint32_t own_pid) {
    auto sessions = host.sessions();
    if (!sessions.ok()) return {};
    return holders_from_sessions(sessions.value(), own_pid);
}

nlohmann::ordered_json holders_json(const std::vector<OutputHolder>& holders) {
    // Made an array explicitly, so no holders gives [] and not null.
    auto arr = nlohmann::ordered_json::array();
    for (const auto& h : holders) {
        nlohmann::ordered_json j;
        j["pid"] = h.pid;
        j["name"] = h.name;
        arr.push_back(std::move(j));
    }
    return arr;
}

}  // namespace velmo::native_audio
