// After a successful start: the watchdog that respawns the sidecar when it ends, the liveness
// prober that kills a sidecar that stopped answering, and the stops on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "sidecar/launch.hpp"
#include "sidecar/state.hpp"

namespace velmo::sidecar {

// Thread body: waits for the child to end, then (unless shutting down) clears the port, raises
// the generation and spawns a replacement, waiting while `paused` is set. Ends on shutdown.
void sidecar_watchdog_thread(SpawnedSidecar child, SidecarLaunch launch, std::shared_ptr<SidecarState> state);

// Starts the liveness prober on an unnamed, unjoined thread.
void spawn_liveness_thread(std::shared_ptr<SidecarState> state);

// Thread body of the liveness prober.
void sidecar_liveness_thread(std::shared_ptr<SidecarState> state);

// Sleeps `duration` in steps of at most timings.shutdown_poll; false when it ended early because
// shutdown was seen.
bool sleep_unless_shutdown(const SidecarState& state, std::chrono::milliseconds duration);

// GET /ping by hand over a raw TCP connection to 127.0.0.1:port; alive when the answer's status
// line is "HTTP/1.1 200" or "HTTP/1.0 200". Every step is bounded by `timeout`.
bool ping_sidecar(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The request ping_sidecar writes (58 bytes).
extern const char kPingRequest[];

// The exit handler's part: shutdown flag, this launch's pid file, the recorded sidecar's tree; then
// waits up to timings.exit_wait for the supervisor threads to end (the watchdog records its
// shutdown as it ends).
void stop_sidecar_for_exit(SidecarState& state);

// After stop_sidecar_for_exit, makes the record ready for start_sidecar again: waits up to `wait` for
// the supervisor threads to end, then clears the shutdown flag and the port handshake. False (and
// nothing changed) when a thread is still running by then.
bool resume_after_stop(SidecarState& state, std::chrono::milliseconds wait);

// Stops the sidecar for a model heal: sets `paused`, kills the recorded sidecar, then sleeps
// timings.stop_wait. The watchdog respawns once the heal clears `paused`.
void pause_and_stop_sidecar(SidecarState& state);

// pause_and_stop_sidecar bound to a share of the state, for the heal's before-swap hook.
std::function<void()> pause_and_stop_hook(std::shared_ptr<SidecarState> state);

}  // namespace velmo::sidecar
