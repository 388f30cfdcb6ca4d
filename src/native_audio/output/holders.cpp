/*
 * Finds which other processes hold the default output and gives them as pid and name. The host's
 * sessions are first filtered and reduced to one entry per process; each entry is then looked up
 * under /proc, and the name found there replaces the one the session gave. The result can be
 * turned into a JSON array in the same order.
 */
#include "native_audio/output/holders.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace velmo::native_audio {

std::vector<OutputHolder> holders_from_sessions(const std::vector<platform::audio::AudioSession>& sessions,
                                                std::uint32_t own_pid) {
    std::vector<OutputHolder> out;
    for (const auto& s : sessions) {
        if (!s.active || s.pid == 0 || s.pid == own_pid) continue;
        std::string name = s.process_name;
        // Keeps what follows the last separator of either kind: "/usr/bin/player" becomes
        // "player", while "bin/" becomes empty and is dropped by the next check.
        if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
        if (name.empty()) continue;
        // Runs after the empty-name check, so a nameless session does not use up its pid and a
        // later named session of the same process can still be taken.
        if (std::any_of(out.begin(), out.end(), [&](const OutputHolder& h) { return h.pid == s.pid; }))
            continue;
        out.push_back(OutputHolder{s.pid, std::move(name)});
    }
    return out;
}

std::optional<std::string> process_name_of(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec && exe.has_filename()) {
        std::string name = exe.filename().string();
        // Linux adds this to the link target once the running executable has been unlinked, for
        // example by an upgrade. It is cut only when something remains in front of it.
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() &&
            name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.resize(name.size() - deleted.size());
        if (!name.empty()) return name;
    }
    // Another user's process: its executable cannot be read, its command name can.
    std::ifstream comm(dir / "comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
}

std::vector<OutputHolder> output_holders(platform::audio::OutputHost& host, std::uint32_t own_pid) {
    auto sessions = host.sessions();
    if (!sessions.ok()) return {};
    std::vector<OutputHolder> out;
    for (auto& h : holders_from_sessions(sessions.value(), own_pid)) {
        auto real = process_name_of(h.pid);
        if (!real) continue;
        h.name = std::move(*real);
        out.push_back(std::move(h));
    }
    return out;
}

nlohmann::ordered_json holders_json(const std::vector<OutputHolder>& holders) {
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
