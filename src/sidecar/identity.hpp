// The sidecar's run identity (token, run id), its pid files, the sweep of sidecars left behind
// by earlier launches, and the form in which executable images are compared.
//
// Pid file (sidecar.pid.d/<run id>.pid in the data folder), ASCII without a line end:
//   "<child pid> <run id> <app pid> <app start>"
// where app start is the application's start time in microseconds since 1601-01-01 UTC as
// platform::process::process_start_time gives it (0 when it cannot be read). The older
// sidecar.pid holds the child pid alone; it is never written, only swept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/probe.hpp"

namespace velmo::sidecar {

// 64 lower-case hex digits from 32 random bytes; made once per process.
const std::string& sidecar_token();

// 32 lower-case hex digits from 16 random bytes; made once per process.
const std::string& sidecar_run_id();

// Lower-case hex of `count` bytes from the OS random source; panics with `panic_text` on failure.
std::string random_hex(std::size_t count, const char* panic_text);

std::filesystem::path pid_file_path(const std::filesystem::path& data_folder, std::string_view run_id);

// Writes this launch's pid file for `child_pid` through a sibling ".tmp" file and a rename, so a
// reader never sees it empty or half written. Never fails; problems are printed.
void write_pid_file(const std::filesystem::path& data_folder, int child_pid);

// Deletes this launch's pid file; every error ignored.
void remove_pid_file(const std::filesystem::path& data_folder);

// folder/name/name: where an installed helper executable lives beside the application.
std::filesystem::path exe_in_own_folder(const std::filesystem::path& folder, std::string_view name);

// The executables that count as one of our sidecars: `sidecar_exe`, and the builder edition's
// sidecar installed beside it when `sidecar_exe` sits in a folder named "velmo-search-sidecar".
std::vector<std::filesystem::path> sidecar_image_candidates(const std::filesystem::path& sidecar_exe);

// Canonical (links resolved; unchanged when that fails), as text, lower-cased.
std::string normalize_image_path(const std::filesystem::path& path);

struct PidFileContent {
    std::uint32_t child_pid = 0;
    bool complete = false;  // the four-field form; the fields below are set only then
    std::string run_id;
    std::uint32_t app_pid = 0;
    std::uint64_t app_start = 0;
};

// None when the first word is not an unsigned 32-bit decimal. A text that is not the complete
// four-field form counts as the older layout (child pid only).
std::optional<PidFileContent> parse_pid_file(std::string_view text);

// The sweep, run once before this launch's first spawn. `kill_pause` follows every kill.
void recover_orphaned_sidecars(
    const std::filesystem::path& data_folder, const std::vector<std::filesystem::path>& candidates,
    platform::process::ProcessProbe& probe = platform::process::system_process_probe(),
    std::chrono::milliseconds kill_pause = std::chrono::milliseconds(750));

}  // namespace velmo::sidecar
