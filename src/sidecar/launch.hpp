// Starting the search sidecar: its installed location, its environment, the spawn, and the
// handshake in which it announces its HTTP port on standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process.hpp"
#include "sidecar/start_fault.hpp"
#include "sidecar/state.hpp"
#include "sidecar/stderr.hpp"
#include "util/result.hpp"

namespace velmo::sidecar {

struct SidecarResources {
    std::filesystem::path models_dir;   // <exe folder>/models
    std::filesystem::path sidecar_exe;  // <exe folder>/velmo-search-sidecar/velmo-search-sidecar
};

// Where the installed resources lie beside the running executable. Nothing checks they exist.
Result<SidecarResources> locate_sidecar_resources();

// The same for an executable at `exe` (the error texts name it).
Result<SidecarResources> sidecar_resources_beside(const std::filesystem::path& exe);

// What a spawn needs; built once by the setup hook and copied into the watchdog.
struct SidecarLaunch {
    std::filesystem::path data_folder;
    std::filesystem::path models_dir;
    std::filesystem::path sidecar_exe;
};

struct SpawnedSidecar {
    std::shared_ptr<platform::process::ChildProcess> child;  // its stdout pipe not yet taken
    std::shared_ptr<StderrCapture> capture;                  // its stderr reader already runs
};

// Unexpected sidecar exits so far in this process; raised only by the watchdog.
std::atomic<std::uint32_t>& sidecar_generation();

// Spawns made so far in this process.
std::atomic<std::uint64_t>& sidecar_spawn_counter();

// Sets VELMO_SIDECAR_INSTANCE ("<run id>.<spawn counter before its raise>") on `command` and
// answers the instance name.
std::string sidecar_instance_env(platform::process::SpawnOptions& command);

// The command of one spawn: the executable with no arguments and the environment below, on top
// of this process's own: MODELS_DIR, DATA_DIR, SIDECAR_PORT "0", VELMO_SIDECAR_TOKEN,
// PYTHONUNBUFFERED "1", VELMO_LAUNCH_ID, VELMO_SIDECAR_GEN, VELMO_SIDECAR_INSTANCE.
platform::process::SpawnOptions sidecar_command(const SidecarLaunch& launch);

// Spawns the sidecar and starts the reader of its standard error.
Result<SpawnedSidecar, platform::process::OsError> spawn_sidecar_process(const SidecarLaunch& launch);

// Spawns the sidecar, records its pid and pid file, waits for its port and publishes it, then
// starts the watchdog and the liveness prober. A failure is reported to `faults` and wakes every
// get_sidecar_endpoint waiter. Returns only when the port
// is known or the start has failed. Called once per process.
void start_sidecar(const StartFaultSink& faults, const SidecarLaunch& launch,
                   std::shared_ptr<SidecarState> state);

// The port from the sidecar's stdout (read on a thread of its own that keeps echoing the output
// afterwards), or why it did not come within `deadline`: a closed stdout ends the wait at once.
Result<std::uint16_t, PortWaitFailure> await_port_sentinel(platform::process::UniqueFd pipe,
                                                           std::chrono::milliseconds deadline);

// "SIDECAR_PORT=<1..65535>" after trimming, with an optional "+"; anything else gives none.
std::optional<std::uint16_t> parse_port_line(std::string_view line);

}  // namespace velmo::sidecar
