#include "app/lifecycle.hpp"
#include "app/dispatch.hpp"
#include "app/recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "diagnostics/global.hpp"
#include "models/commands.hpp"
#include "models/config.hpp"
#include "models/folder.hpp"
#include "models/state.hpp"
#include "native_audio/commands/command_side.hpp"
#include "native_audio/output/listener.hpp"
#include "platform/audio/select.hpp"
#include "platform/folders/folders.hpp"
#include "platform/os/os.hpp"
#include "platform/process/process.hpp"
#include "sidecar/child_watch.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/launch.hpp"
#include "sidecar/state.hpp"
#include "update/feed.hpp"
#include "update/updater.hpp"

#include "platform/host/gtk/gtk_host.hpp"
#include "util/console.hpp"
#include "util/env.hpp"

namespace velmo::app {

namespace fs = std::filesystem;
using diagnostics::Level;

namespace {

std::vector<std::string>& args_storage() {
    static std::vector<std::string> args;
    return args;
}

// The sidecar supervisor's view of the installed resources, in the shell's record.
Result<AppResources> located_resources() {
    const auto found = VELMO_TRY(sidecar::locate_sidecar_resources());
    return AppResources{found.models_dir, found.sidecar_exe};
}

}  // namespace

void set_process_args(std::vector<std::string> args) { args_storage() = std::move(args); }

const Result<fs::path>& start_executable_path() {
    static const Result<fs::path> path = platform::process::current_executable_path();
    return path;
}
const std::vector<std::string>& process_args() { return args_storage(); }

fs::path data_folder_for(const ApplicationContext& context) {
    return platform::folders::resolve_data_folder(context.config.identifier);
}

Result<AppResources> resources_beside(const Result<fs::path>& exe) {
    if (!exe) return err("cannot determine the running executable's path: " + exe.error());
    fs::path dir = exe->parent_path();
    if (dir.empty()) return err("the running executable's path has no parent folder: " + exe->string());
    AppResources r;
    r.models_dir = dir / "models";
    r.sidecar_exe = dir / "velmo-search-sidecar" / "velmo-search-sidecar";
    return r;
}

void spawn_startup_heal(App& app, StartupFaultSlot& slot, std::atomic<bool>& running,
                        std::function<void()> worker, const ThreadSpawner& spawner) {
    running.store(true);
    auto t = spawner(std::move(worker));
    if (t) {
        t->detach();
        return;
    }
    // Without the worker nothing would ever start the sidecar or clear the flag: say so in the
    // window instead of ending the process.
    running.store(false);
    surface_startup_fault(app.emitter(), slot, StartupFaultKind::sidecar_start_failed,
                          "failed to spawn thread: " + t.error());
}

void setup_app(App& app, std::optional<AppResources> given) {
    const ApplicationContext& ctx = app.context();

    // 1. Data folder.
    fs::path data = data_folder_for(ctx);
    {
        std::error_code ec;
        fs::create_directories(data, ec);
    }

    // 2. Diagnostics.
    diagnostics::init_diag_state(diagnostics::diag_dir(data));

    // 3. The update-feed binding made before the application was built.
    update::record_update_feed_binding();

    // 4. app.start.
    diagnostics::diag_event("app.start", Level::Info, "app started",
                            {{"app_version", ctx.package.version.text()},
                             {"variant", diagnostics::build_variant(ctx.package.name)},
                             {"os", platform::os::os_name()},
                             {"os_version", platform::os::os_version_text()},
                             {"arch", platform::os::os_arch()}});

    // 5. Start-up fault slot.
    auto slot = std::make_shared<StartupFaultSlot>();
    app.state().manage(slot);

    // 6. Resources beside the executable.
    Result<AppResources> resources = given ? Result<AppResources>(*given)
                                     : util::env_is_one(kTestNoResourcesEnv)
                                         ? Result<AppResources>(err(std::string(
                                               "cannot determine the running executable's path (forced by "
                                               "VELMO_TEST_NO_RESOURCES)")))
                                         : located_resources();

    // 7. Sidecar state, native audio's command side and the default-output listener (a failed start
    // does not stop start-up). The audio engine starts with the first load; what its start builds is
    // prepared in the background from now on, so that load does not wait for it.
    auto sidecar_state = std::make_shared<sidecar::SidecarState>(data);
    attach_native_audio(app);
    native_audio::prepare_engine_start();
    // The listener outlives this application in tests that build several: it emits through the sink
    // just attached, which is taken back when the application ends.
    native_audio::spawn_output_device_listener(
        platform::audio::default_output_host(),
        [](std::string_view event, const nlohmann::ordered_json& payload) {
            return native_audio::emit_app_event(event, payload);
        });

    // 8. Managed state.
    auto heal = std::make_shared<models::ModelsHealShared>();
    app.state().manage(heal);
    app.state().manage(std::make_shared<update::ResourceTable>());
    // The folder an update replaces: the one this program was started from.
    if (const auto& exe = start_executable_path(); exe && !util::env_is_one(kTestNoResourcesEnv)) {
        app.state().manage(std::make_shared<update::InstallTarget>(
            update::InstallTarget{exe->parent_path(), exe->filename().string()}));
        update::sweep_update_leftovers(data / "updates");
    }
    app.state().manage(sidecar_state);
    app.state().manage(std::make_shared<RecoveryState>(data));

    // 9. Resources failed: the window shows the fault; no sidecar, no sweep, no heal.
    if (!resources) {
        surface_startup_fault(app.emitter(), *slot, StartupFaultKind::resources_missing, resources.error());
        return;
    }

    // 10. Models check.
    const auto check = models::check_models_folder(resources->models_dir);
    const bool heal_needed =
        check == models::ModelsFolderCheck::Missing || check == models::ModelsFolderCheck::WrongVersion;
    const fs::path& models = resources->models_dir;

    // 11. Launch record (kept, so that a failed relaunch can start the sidecar again).
    const sidecar::SidecarLaunch launch{data, models, resources->sidecar_exe};
    app.state().manage(std::make_shared<sidecar::SidecarLaunch>(launch));

    // 12. Sidecars left behind by earlier launches, before this launch has one.
    sidecar::recover_orphaned_sidecars(data, sidecar::sidecar_image_candidates(resources->sidecar_exe),
                                       platform::process::system_process_probe(),
                                       sidecar_state->timings().orphan_kill_pause);

    // 13. No heal: the sidecar now (returns when the port is known or the start failed). Heal: the
    //     start-up worker heals, clears the running flag and then starts the sidecar itself.
    if (!heal_needed) {
        sidecar::start_sidecar(sidecar_start_fault_sink(app.emitter(), *slot), launch, sidecar_state);
        return;
    }
    std::optional<models::HealConfig> config =
        models::derive_heal_config(ctx.config.plugins, resources->models_dir);
    {
        std::lock_guard lock(heal->config_mutex);
        heal->config = config;
    }
    // Tests manage shorter timings; the application runs with the defaults.
    const auto managed_timings = app.state().get<models::HealTimings>();
    const models::HealTimings timings = managed_timings ? *managed_timings : models::HealTimings{};
    spawn_startup_heal(
        app, *slot, heal->running,
        [&app, config, heal, slot, launch, sidecar_state, timings] {
            models::models_heal_startup_worker(
                app.emitter(), config, heal,
                [&app, slot, launch, sidecar_state] {
                    sidecar::start_sidecar(sidecar_start_fault_sink(app.emitter(), *slot), launch,
                                           sidecar_state);
                },
                timings);
        },
        models::spawn_unnamed);
}

namespace {
std::atomic<bool> g_exit_done{false};
}

void on_exit(App& app) {
    if (g_exit_done.exchange(true)) return;
    diagnostics::diag_event("app.exit", Level::Info, "app exited", {{"clean", true}});
    auto state = app.state().get<sidecar::SidecarState>();
    if (!state) return;
    std::error_code ec;
    fs::remove(state->data_folder() / sidecar::kIngestMarkerName, ec);
    sidecar::stop_sidecar_for_exit(*state);
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
    app.host().present_main_window();
}

std::string fatal_startup_message(const std::string& detail, const std::string& maker_site) {
    return "Velmo could not start. Open Velmo again; if it still will not start, reinstall Velmo from " +
           maker_site + ".\n\n" + detail;
}

void fail_app_build(const std::string& detail, const std::string& maker_site) {
    util::console_line("[startup-fault] kind=app_build_failed detail=" + detail);
    diagnostics::diag_event("startup.fatal", Level::Error, "launch failed before the app existed",
                            {{"detail", detail}});
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
        platform::host::show_gtk_error_dialog("Velmo", fatal_startup_message(detail, maker_site));
    std::fflush(nullptr);
    std::_Exit(70);
}

const std::vector<std::string>& relaunch_removed_variables() {
    static const std::vector<std::string> kRemoved = {
        "VELMO_DEV_PLAYBACK_FAULT",
        "VELMO_DEV_PLAYBACK_FAULT_MS",
        "VELMO_DEV_STARTUP_FAULT",
        "VELMO_DEV_SIDECAR_FAULT",
        "VELMO_DEV_SIDECAR_PORT_TIMEOUT_MS",
        "VELMO_NATIVE_FILL_FAULT_MS",
        kTestFailContextEnv,
        kTestFailBuildEnv,
        kTestNoResourcesEnv,
    };
    return kRemoved;
}

namespace {

// The successor could not be spawned: this copy goes on as it was, with its lock, its sidecar (started
// again when an update install had stopped it) and its exit path.
std::string resume_after_failed_relaunch(App& app, std::string error) {
    if (auto lock_error = app.after_failed_relaunch()) error += "; " + *lock_error;
    auto state = app.state().get<sidecar::SidecarState>();
    auto launch = app.state().get<sidecar::SidecarLaunch>();
    auto slot = app.state().get<StartupFaultSlot>();
    if (state && launch && slot && state->shutting_down()) {
        if (sidecar::resume_after_stop(*state, state->timings().stop_wait * 4 + std::chrono::seconds(2)))
            sidecar::start_sidecar(sidecar_start_fault_sink(app.emitter(), *slot), *launch, state);
        else
            error += "; the sidecar could not be started again";
    }
    diagnostics::diag_event("app.relaunch_failed", Level::Error, "relaunch failed", {{"error", error}});
    return error;
}

}  // namespace

std::string relaunch(App& app) {
    // The path the program was started from: after an install it holds the new version, while
    // this process's own file has moved aside with the old folder.
    const auto& exe = start_executable_path();
    if (!exe) return exe.error();
    // The framework's clean-up: the single-instance lock goes, so the successor does not hand over
    // to this dying copy. The shell's exit handling does not run (no app.exit; the sidecar, the
    // marker and the pid file are left to prepare_for_update and the next launch). The successor
    // gets standard input and output only, and stays in this session as a copy started here would.
    app.before_relaunch();
    platform::process::SpawnOptions options;
    options.program = *exe;
    const std::vector<std::string>& args = process_args();
    if (!args.empty()) {
        options.argv0 = args.front();
        options.args.assign(args.begin() + 1, args.end());
    }
    options.env_remove = relaunch_removed_variables();
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    options.new_session = false;
    auto child = platform::process::spawn(options);
    if (!child)
        return resume_after_failed_relaunch(app,
                                            "could not spawn the relaunched app: " + child.error().message);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace velmo::app
