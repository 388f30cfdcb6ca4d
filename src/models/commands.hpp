// The heal's two worker threads and the commands that restart and stop a heal from the page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/state.hpp"
#include "util/result.hpp"
#include "util/thread.hpp"

namespace velmo::models {

inline constexpr std::string_view kNoRecoveryText = "model recovery is not available in this build";
inline constexpr std::string_view kAlreadyRunningText = "a model download is already running";
inline constexpr std::string_view kNoEndpointText =
    "This build has no update endpoint configured, so the sound-matching models cannot be downloaded. "
    "Reinstall "
    "from the full installer.";

using WorkerSpawner = std::function<Result<util::Thread>(std::function<void()>)>;
// An unnamed thread with the default stack.
Result<util::Thread> spawn_unnamed(std::function<void()> body);

// The reporter of a worker: every state goes to emit_heal_state.
HealReporter heal_state_reporter(util::EventSink& events, std::shared_ptr<ModelsHealShared> shared);

// The start-up heal: reports the missing configuration or runs the heal, clears the running flag
// and then starts the sidecar, whatever the outcome.
void models_heal_startup_worker(util::EventSink& events, std::optional<HealConfig> config,
                                std::shared_ptr<ModelsHealShared> shared, std::function<void()> start_sidecar,
                                const HealTimings& timings = {});

// What a retried heal does around the sidecar: stop it just before the swap, and let the
// supervisor start it again after the run.
struct RetrySidecarHooks {
    std::function<void()> pause_and_stop;  // the before-swap hook
    std::function<void()> clear_paused;    // after the run, whatever the outcome
};

void models_heal_retry_worker(util::EventSink& events, HealConfig config,
                              std::shared_ptr<ModelsHealShared> shared, RetrySidecarHooks hooks,
                              const HealTimings& timings = {});

// Starts a retry heal on a thread of its own and answers at once; refuses without a configuration
// or while a heal runs. A thread that cannot be started releases the running flag again. The
// application runs with the default timings; tests shorten them.
Status retry_models_heal(util::EventSink& events, std::shared_ptr<ModelsHealShared> shared,
                         RetrySidecarHooks hooks, const WorkerSpawner& spawner = spawn_unnamed,
                         const HealTimings& timings = {});

// Asks the running heal to stop at its next check.
void cancel_models_heal(ModelsHealShared& shared);

}  // namespace velmo::models
