// The supervisor's shared record: made by the setup hook, its fields owned by the sidecar supervisor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "sidecar/timings.hpp"

namespace velmo::platform::process {
class ChildProcess;
}

namespace velmo::sidecar {

// The sidecar's marker of an ingest under way, in the data folder; removed on a clean exit.
inline constexpr const char* kIngestMarkerName = ".ingest_in_progress";

struct SidecarState {
    explicit SidecarState(std::filesystem::path data) : data_folder(std::move(data)) {}

    const std::filesystem::path data_folder;

    // Port handshake: `port_known` under `port_mutex`; waiters on `port_ready` are woken when the
    // port is published (and when a start-up fault makes waiting pointless: `start_failed`).
    std::mutex port_mutex;
    std::condition_variable port_ready;
    bool port_known = false;
    bool start_failed = false;

    // Last applied recovery-snapshot generation.
    std::mutex recovery_mutex;
    std::uint64_t recovery_gen = 0;

    // The running sidecar's pid, cleared when the child is reaped. `child` is the same process as
    // a handle that can only ever signal that process; both are set, taken and cleared together.
    // Stop the sidecar through kill_recorded_sidecar (sidecar/watchdog.hpp), not by the number.
    std::mutex pid_mutex;
    std::optional<int> pid;
    std::shared_ptr<platform::process::ChildProcess> child;

    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> shutdown{false};
    std::atomic<bool> paused{false};
    // Supervisor threads (watchdog, liveness) still running for this record.
    std::atomic<int> supervisor_threads{0};

    // Waits and time-outs of the supervisor; tests shorten them before the sidecar is started.
    SidecarTimings timings{};
};

}  // namespace velmo::sidecar
