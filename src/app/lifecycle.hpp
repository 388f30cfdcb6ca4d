// The shell's start-up and shut-down pieces: the setup hook, the exit cleanup, the second-launch
// callback, the fatal build failure and the relaunch.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/startup_fault.hpp"
#include "util/result.hpp"
#include "util/thread.hpp"

namespace velmo::app {

// Environment switches that let tests force the failure paths of start-up. They are dropped from
// the environment of a relaunched copy.
inline constexpr const char* kTestFailContextEnv = "VELMO_TEST_FAIL_CONTEXT";  // "1": context panics
inline constexpr const char* kTestFailBuildEnv = "VELMO_TEST_FAIL_BUILD";      // "1": build fails
inline constexpr const char* kTestNoResourcesEnv = "VELMO_TEST_NO_RESOURCES";  // "1": no exe path

// The data folder of this identifier ($XDG_DATA_HOME/<id>, ~/.local/share/<id>, else "data").
std::filesystem::path data_folder_for(const ApplicationContext& context);

// Installed resources beside the executable.
struct AppResources {
    std::filesystem::path models_dir;   // <exe folder>/models
    std::filesystem::path sidecar_exe;  // <exe folder>/velmo-search-sidecar/velmo-search-sidecar
};
// Computes the paths from the executable's folder (nothing is checked on disk).
Result<AppResources> resources_beside(const Result<std::filesystem::path>& exe);

// Starts the start-up heal worker on an unnamed thread. When the thread cannot be created, the
// running flag is cleared and the fault sidecar_start_failed is surfaced with the cause; start-up
// goes on without a sidecar.
using ThreadSpawner = std::function<Result<util::Thread>(std::function<void()>)>;
void spawn_startup_heal(App& app, StartupFaultSlot& slot, std::atomic<bool>& running,
                        std::function<void()> worker, const ThreadSpawner& spawner);

// The setup hook: data folder, diagnostics, app.start, managed records, resources, then the
// sidecar, or, when the models folder is missing or of another version, the start-up model heal
// that starts the sidecar once it has ended. Always succeeds. `resources` replaces the folders
// found beside the executable (tests place them in a folder of their own).
void setup_app(App& app, std::optional<AppResources> resources = std::nullopt);

// The exit cleanup, run once when the event loop has ended: app.exit, stop the sidecar, remove the
// ingest marker and this launch's pid file. Later calls do nothing.
void on_exit(App& app);

// A second launch handed over: unminimise, show and focus the window "main".
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_folder);

// Prints the app_build_failed line, records startup.fatal, shows the fatal message box (a GTK
// dialog when a display exists, else nothing more) and exits with code 70.
[[noreturn]] void fail_app_build(const std::string& detail, const std::string& maker_site);

// The fatal message box's text.
std::string fatal_startup_message(const std::string& detail, const std::string& maker_site);

// The variables a relaunched copy does not inherit: the development fault switches.
const std::vector<std::string>& relaunch_removed_variables();

// Relaunch: lets the single-instance lock go, starts a new copy of the executable with the same
// arguments (without the removed variables) and ends this process at once with code 0, bypassing
// the exit handling. When the new copy cannot be started, takes the lock back (and the sidecar, when
// an update install had stopped it) and returns the error text.
std::string relaunch(App& app);

// The running executable's path as it was when the process started (found on the first call,
// which the process entry makes first thing).
const Result<std::filesystem::path>& start_executable_path();

// The command-line arguments of this process (set by the process entry; used by relaunch).
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

}  // namespace velmo::app
