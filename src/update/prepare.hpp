// Readying the machine for an update install: the supervisor into shutdown, the indexing marker
// and this launch's pid file gone, and the sidecar's tree killed in five attempts.
#pragma once

#include <chrono>

#include "sidecar/state.hpp"

namespace velmo::update {

struct PrepareTimings {
    std::chrono::milliseconds pause{250};  // between two kill attempts
};

// Writes updater.prepare, sets the shutdown flag, deletes .ingest_in_progress and the pid file,
// then makes five kill attempts (each under the pid lock, on a process known to be our child)
// with four pauses between them. Returns when all five are done.
void prepare_for_update(sidecar::SidecarState& state, const PrepareTimings& timings = {});

}  // namespace velmo::update
