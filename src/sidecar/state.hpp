// The supervisor's shared record of one sidecar: made by the setup hook, shared by the supervisor's
// threads and the commands that need the sidecar's port. Every field is behind a function; which
// lock or atomic guards it is the record's own business.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sidecar/timings.hpp"
#include "util/wire_texts.hpp"

namespace velmo::platform::process {
class ChildProcess;
}

namespace velmo::sidecar {

// The sidecar's marker of an ingest under way, in the data folder; removed on a clean exit.
using wire::kIngestMarkerName;

class SidecarState {
  public:
    explicit SidecarState(std::filesystem::path data) : data_folder_(std::move(data)) {}
    SidecarState(const SidecarState&) = delete;
    SidecarState& operator=(const SidecarState&) = delete;

    const std::filesystem::path& data_folder() const { return data_folder_; }

    // Waits and time-outs of the supervisor; tests shorten them before the sidecar is started.
    SidecarTimings& timings() { return timings_; }
    const SidecarTimings& timings() const { return timings_; }

    // --- port handshake ---
    // The sidecar's port, 0 while none is known. Never waits.
    std::uint16_t port() const { return port_.load(); }
    // Stores the port, marks it known and wakes every waiter.
    void publish_port(std::uint16_t port);
    // The sidecar went away: no port until the next one is published.
    void clear_port();
    // The start failed: wakes every waiter, who then stops waiting.
    void mark_start_failed();
    struct PortWait {
        std::uint16_t port = 0;     // 0: none came
        bool start_failed = false;  // the wait ended because the start failed
    };
    // Waits up to `wait` for a published port or a failed start.
    PortWait wait_for_port(std::chrono::milliseconds wait);

    // --- the running sidecar ---
    // Records `child` as the current sidecar. Once shutdown has begun nothing is recorded any more:
    // the child's tree is killed instead and false answered.
    bool record_child(const std::shared_ptr<platform::process::ChildProcess>& child);
    // Forgets `child` when it is still the recorded one.
    void forget_child(const platform::process::ChildProcess& child);
    // The recorded sidecar, or null.
    std::shared_ptr<platform::process::ChildProcess> recorded_child() const;
    // Its pid, none when no sidecar is recorded.
    std::optional<int> recorded_pid() const;
    // Both at once.
    std::pair<std::optional<int>, std::shared_ptr<platform::process::ChildProcess>> recorded() const;
    // Takes the recorded sidecar out of the record and kills its tree while the record is locked, so
    // no other thread can record or signal a process meanwhile. Only a process known to be our own
    // child is ever signalled.
    void kill_recorded_child();

    // --- lifecycle flags ---
    // Shutdown: no respawn, no new child recorded. Begun by the exit path and the update preparation.
    bool shutting_down() const { return shutdown_.load(); }
    void begin_shutdown() { shutdown_.store(true); }
    // After a stop, ready for another start: the port handshake is forgotten and shutdown ends.
    void resume();
    // Paused: the watchdog holds back its respawn (a model heal replaces the models meanwhile).
    bool paused() const { return paused_.load(); }
    void set_paused(bool paused) { paused_.store(paused); }

    // Supervisor threads (watchdog, liveness) still running for this record.
    void supervisor_thread_started() { supervisor_threads_.fetch_add(1); }
    void supervisor_thread_ended() { supervisor_threads_.fetch_sub(1); }
    int supervisor_threads() const { return supervisor_threads_.load(); }

  private:
    // Tests hold the locks to show which paths never take them.
    friend struct SidecarStateLocks;

    const std::filesystem::path data_folder_;
    SidecarTimings timings_{};

    // `port_known` and `start_failed` under `port_mutex_`; `port_` is read without it.
    std::mutex port_mutex_;
    std::condition_variable port_ready_;
    bool port_known_ = false;
    bool start_failed_ = false;
    std::atomic<std::uint16_t> port_{0};

    // The recorded child: set, taken and cleared under `child_mutex_`, and checked against shutdown
    // there too.
    mutable std::mutex child_mutex_;
    std::shared_ptr<platform::process::ChildProcess> child_;

    std::atomic<bool> shutdown_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> supervisor_threads_{0};
};

}  // namespace velmo::sidecar
