#include "app/recovery.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "diagnostics/global.hpp"
#include "util/utf8.hpp"

namespace velmo::app {

namespace fs = std::filesystem;
using diagnostics::Level;

namespace {

bool write_file(const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fflush(f) != 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

}  // namespace

bool persist_recovery_snapshot(sidecar::SidecarState& state, const std::string& payload, std::uint64_t gen) {
    std::lock_guard<std::mutex> lock(state.recovery_mutex);
    const auto bytes = static_cast<std::uint64_t>(payload.size());
    if (gen < state.recovery_gen) {
        diagnostics::diag_event(
            "audio.recovery_relaunch", Level::Info, "stale recovery write refused",
            {{"ok", false}, {"bytes", bytes}, {"gen", gen}, {"applied", state.recovery_gen}});
        return false;
    }
    state.recovery_gen = gen;
    const fs::path tmp = state.data_folder / kRecoverySnapshotTmp;
    const fs::path target = state.data_folder / kRecoverySnapshotFile;
    bool ok = write_file(tmp, payload);
    if (ok) {
        std::error_code ec;
        fs::rename(tmp, target, ec);
        ok = !ec;
    }
    diagnostics::diag_event("audio.recovery_relaunch", Level::Info, "recovery snapshot persisted to file",
                            {{"ok", ok}, {"bytes", bytes}});
    return ok;
}

std::optional<std::string> peek_recovery_file_snapshot(sidecar::SidecarState& state) {
    std::ifstream in(state.data_folder / kRecoverySnapshotFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool discard_recovery_file_snapshot(sidecar::SidecarState& state, std::uint64_t gen) {
    std::lock_guard<std::mutex> lock(state.recovery_mutex);
    if (gen < state.recovery_gen) {
        diagnostics::diag_event("audio.recovery_relaunch", Level::Info, "stale recovery delete refused",
                                {{"ok", false}, {"gen", gen}, {"applied", state.recovery_gen}});
        return false;
    }
    state.recovery_gen = gen;
    std::error_code ec;
    return fs::remove(state.data_folder / kRecoverySnapshotFile, ec) && !ec;
}

}  // namespace velmo::app
