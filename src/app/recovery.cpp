/*
 * Stores, reads and deletes one snapshot file. Writes and deletes share a mutex and a generation
 * number, so a late request cannot undo a newer one. Reading takes no lock and relies on the file
 * being replaced by a rename.
 */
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

// Buffered data may fail to reach the file only at the flush or the close, so both results count.
// The file is closed on every path after a successful open.
bool write_file(const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fflush(f) != 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

}  // namespace

bool RecoveryState::persist(const std::string& payload, std::uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto bytes = static_cast<std::uint64_t>(payload.size());
    // An equal generation passes. After generation 5 is applied, 4 is refused while 5 and 6 are
    // accepted.
    if (gen < applied_gen_) {
        diagnostics::diag_event("audio.recovery_relaunch", Level::Info, "stale recovery write refused",
                                {{"ok", false}, {"bytes", bytes}, {"gen", gen}, {"applied", applied_gen_}});
        return false;
    }
    // The generation advances before the write, so older requests stay refused even if this write
    // fails.
    applied_gen_ = gen;
    const fs::path tmp = data_folder_ / kRecoverySnapshotTmp;
    const fs::path target = data_folder_ / kRecoverySnapshotFile;
    bool ok = write_file(tmp, payload);
    if (ok) {
        std::error_code ec;
        // The rename happens only after a complete write, so a failed write leaves the previous
        // snapshot in place.
        fs::rename(tmp, target, ec);
        ok = !ec;
    }
    diagnostics::diag_event("audio.recovery_relaunch", Level::Info, "recovery snapshot persisted to file",
                            {{"ok", ok}, {"bytes", bytes}});
    return ok;
}

std::optional<std::string> RecoveryState::peek() const {
    std::ifstream in(data_folder_ / kRecoverySnapshotFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool RecoveryState::discard(std::uint64_t gen) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gen < applied_gen_) {
        diagnostics::diag_event("audio.recovery_relaunch", Level::Info, "stale recovery delete refused",
                                {{"ok", false}, {"gen", gen}, {"applied", applied_gen_}});
        return false;
    }
    applied_gen_ = gen;
    std::error_code ec;
    // A file that was not there gives false without an error, yet the generation has still
    // advanced.
    return fs::remove(data_folder_ / kRecoverySnapshotFile, ec) && !ec;
}

}  // namespace velmo::app
