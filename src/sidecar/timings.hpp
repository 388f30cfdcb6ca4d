// Every wait, poll and time-out of the sidecar supervisor, in one place so tests can shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmo::sidecar {

struct SidecarTimings {
    using ms = std::chrono::milliseconds;

    ms port_wait{30000};                  // for the port line after a spawn
    ms endpoint_wait{30000};              // get_sidecar_endpoint's wait for a port, in total
    ms liveness_grace{30000};             // before the first probe of a new sidecar
    ms probe_interval{10000};             // between probes
    std::uint32_t failure_threshold = 3;  // failed probes in a row before the kill
    ms socket_timeout{5000};              // connect, write and read of a probe
    ms replacement_wait{15000};           // after a liveness kill, for the new pid
    ms replacement_poll{500};
    ms shutdown_poll{500};       // longest step of a sleep that watches the shutdown flag
    ms respawn_delay{1000};      // after an unexpected exit
    ms paused_poll{200};         // while the heal holds the sidecar
    ms respawn_retry{5000};      // after a failed respawn
    ms stop_wait{1500};          // pause_and_stop_sidecar's sleep after the kill
    ms exit_wait{1000};          // stop_sidecar_for_exit: for the supervisor threads to end
    ms exit_poll_limit{750};     // explanation: waiting for the child to be seen exited
    ms reader_drain_limit{750};  // explanation: waiting for the stderr reader to finish
    ms explain_poll{10};
    ms orphan_kill_pause{750};       // after each orphan killed by the sweep
    ms http_connect_timeout{10000};  // the sidecar HTTP client
};

}  // namespace velmo::sidecar
