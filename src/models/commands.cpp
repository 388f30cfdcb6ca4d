/*
 * Runs the model heal on worker threads and lets the page retry or cancel it. The workers and
 * commands meet in one shared state: `running` admits one retry at a time, and `cancel` is handed
 * to the heal, which reports its progress as events. A retry claims `running`, and its worker
 * gives it up at the end.
 */
#include "models/commands.hpp"

#include "models/heal.hpp"
#include "models/internal.hpp"
#include "util/console.hpp"

namespace velmo::models {

Result<util::Thread> spawn_unnamed(std::function<void()> body) {
    return util::spawn_thread("", std::move(body));
}

HealReporter heal_state_reporter(util::EventSink& events, std::shared_ptr<ModelsHealShared> shared) {
    // Holds `events` by reference but shares ownership of `shared`, so the event sink must outlive
    // the returned reporter.
    return [&events, shared = std::move(shared)](HealState s) {
        emit_heal_state(events, *shared, std::move(s));
    };
}

void models_heal_startup_worker(util::EventSink& events, std::optional<HealConfig> config,
                                std::shared_ptr<ModelsHealShared> shared, std::function<void()> start_sidecar,
                                const HealTimings& timings) {
    if (!config) {
        HealState s = new_heal_state(HealPhase::failed);
        s.error = std::string(kNoEndpointText);
        emit_heal_state(events, *shared, std::move(s));
    } else {
        HealOutcome outcome = run_models_heal(
            *config, shared->cancel, heal_state_reporter(events, shared), [] {}, timings);
        util::console_line("[models-heal] startup outcome: " + debug_text(outcome));
    }
    shared->running.store(false);
    if (start_sidecar) start_sidecar();
}

void models_heal_retry_worker(util::EventSink& events, HealConfig config,
                              std::shared_ptr<ModelsHealShared> shared, RetrySidecarHooks hooks,
                              const HealTimings& timings) {
    HealOutcome outcome = run_models_heal(config, shared->cancel, heal_state_reporter(events, shared),
                                          hooks.pause_and_stop, timings);
    // Runs while `running` is still set, so no new retry can pause the sidecar and then have that
    // pause cleared by this one.
    if (hooks.clear_paused) hooks.clear_paused();
    shared->running.store(false);
    util::console_line("[models-heal] retry outcome: " + debug_text(outcome));
}

Status retry_models_heal(util::EventSink& events, std::shared_ptr<ModelsHealShared> shared,
                         RetrySidecarHooks hooks, const WorkerSpawner& spawner, const HealTimings& timings) {
    HealConfig config;
    {
        // The lock covers only the check and the copy; the worker then uses its own snapshot.
        std::lock_guard lock(shared->config_mutex);
        if (!shared->config) return err(std::string(kNoRecoveryText));
        config = *shared->config;
    }
    bool expected = false;
    // Test and set are one atomic step: of two simultaneous calls, one gets true and the other is
    // refused.
    if (!shared->running.compare_exchange_strong(expected, true))
        return err(std::string(kAlreadyRunningText));
    // Cleared only after `running` is won, so a refused retry cannot erase a cancel meant for the
    // current heal.
    shared->cancel->store(false);
    auto t =
        spawner([&events, config = std::move(config), shared, hooks = std::move(hooks), timings]() mutable {
            models_heal_retry_worker(events, std::move(config), shared, std::move(hooks), timings);
        });
    if (!t) {
        // No worker will ever release the flag: release it here so a later retry is possible.
        shared->running.store(false);
        return err("could not start the model download: " + t.error());
    }
    t->detach();
    return {};
}

void cancel_models_heal(ModelsHealShared& shared) { shared.cancel->store(true); }

}  // namespace velmo::models
