/*
 * Stops the sidecar and clears its marker files ahead of an update install, ignoring file errors
 * so that a missing marker changes nothing.
 */
#include "update/prepare.hpp"

#include <filesystem>
#include <thread>

#include "diagnostics/global.hpp"
#include "sidecar/child_watch.hpp"
#include "sidecar/identity.hpp"

namespace velmo::update {

void prepare_for_update(sidecar::SidecarState& state, const PrepareTimings& timings) {
    diagnostics::diag_event("updater.prepare", diagnostics::Level::Info, "preparing for update install");
    state.begin_shutdown();
    std::error_code ec;
    std::filesystem::remove(state.data_folder() / sidecar::kIngestMarkerName, ec);
    sidecar::remove_pid_file(state.data_folder());
    // Attempts do not end early on success; at the default pause they take at least one second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(timings.pause);
        state.kill_recorded_child();
    }
}

}  // namespace velmo::update
