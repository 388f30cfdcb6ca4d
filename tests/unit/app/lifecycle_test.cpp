/*
 * Runs start-up and exit of the application against a fake host, with a temporary folder in place
 * of the user's data and resource folders. The larger tests call setup_app and read its results
 * back through log files, managed state, invoked commands and host events, then call on_exit where
 * exit is checked. Environment variables, the current folder, the diagnostics state and stderr
 * belong to the whole process, so overrides must be in place before setup_app runs. Smaller tests
 * check thread start, path resolution and message text without the full setup.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "app/lifecycle.hpp"
#include "app/startup_fault.hpp"
#include "platform/folders/folders.hpp"
#include "sidecar/state.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"
#include "test_support.hpp"

namespace velmo::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Resources in `dir`: a usable models folder and no sidecar executable.
AppResources resources_in(const fs::path& dir) {
    AppResources r;
    r.models_dir = dir / "bin" / "models";
    r.sidecar_exe = dir / "bin" / "velmo-search-sidecar" / "velmo-search-sidecar";
    fs::create_directories(r.models_dir / "clap");
    // The stream is a temporary, so it is flushed and closed at the semicolon and the file is
    // complete before a caller looks at it.
    std::ofstream(r.models_dir / "clap" / "clap_audio.onnx") << "m";
    // This text comes back as modelsVersion in the get_models_heal_state answer compared further
    // down, so the two literals must change together.
    std::ofstream(r.models_dir / ".velmo-models-version") << "velmo-models-v1";
    return r;
}

// The executable's parent folder is the base, so /opt/velmo/velmo gives /opt/velmo/models. A bare
// "velmo" has an empty parent path, and that must be an error rather than a path relative to the
// current folder.
TEST(Resources, PathsComeFromTheExecutablesFolder) {
    auto r = resources_beside(fs::path("/opt/velmo/velmo"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->models_dir, "/opt/velmo/models");
    EXPECT_EQ(r->sidecar_exe, "/opt/velmo/velmo-search-sidecar/velmo-search-sidecar");

    auto no_parent = resources_beside(fs::path("velmo"));
    ASSERT_FALSE(no_parent.ok());
    EXPECT_NE(no_parent.error().find("no parent folder"), std::string::npos);
    // A failure to find the executable is passed in as an error result, and its text must survive
    // into the error that comes out.
    auto unknown = resources_beside(Result<fs::path>(err(std::string("readlink failed"))));
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().find("readlink failed"), std::string::npos);
}

// The thread starter is a parameter of spawn_startup_heal, so a failed thread creation can be
// played without exhausting the system. This starter returns an error and never calls the body it
// is given.
TEST(StartupHeal, AThreadThatCannotBeCreatedBecomesAStartFault) {
    TempDir dir;
    diagnostics::init_diag_state(dir.path());
    testing::AppFixture f;
    StartupFaultSlot slot;
    std::atomic<bool> running{false};
    // A plain bool is enough here, because the starter below creates no thread.
    bool worker_ran = false;
    ::testing::internal::CaptureStderr();
    spawn_startup_heal(
        f.app, slot, running, [&] { worker_ran = true; },
        [](std::function<void()>) -> Result<util::Thread> {
            return err(std::string("Resource temporarily unavailable"));
        });
    std::string err = ::testing::internal::GetCapturedStderr();
    // With no worker to clear it, the flag must be false again after the failed start; left true,
    // it would report a heal that nobody is running.
    EXPECT_FALSE(running.load());
    EXPECT_FALSE(worker_ran);
    auto fault = current_startup_fault(slot);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, StartupFaultKind::sidecar_start_failed);
    EXPECT_NE(fault->detail.find("Resource temporarily unavailable"), std::string::npos);
    EXPECT_NE(err.find("[startup-fault] kind=sidecar_start_failed detail="), std::string::npos);
    EXPECT_EQ(f.host.events_named("startup:fault").size(), 1u);
}

// The flag must be set before the thread starts, not after. Set afterwards, it could overwrite the
// false that a fast worker had already stored and stay true for good.
TEST(StartupHeal, AStartedWorkerRunsWithTheFlagSet) {
    testing::AppFixture f;
    StartupFaultSlot slot;
    std::atomic<bool> running{false};
    std::atomic<bool> seen_running{false};
    std::atomic<bool> done{false};
    spawn_startup_heal(
        f.app, slot, running,
        [&] {
            // The flag is sampled before it is cleared, which keeps the value the worker found on
            // entry. done is stored last, so once the test sees it, seen_running already has its
            // final value.
            seen_running = running.load();
            running = false;
            done = true;
        },
        [](std::function<void()> body) { return util::spawn_thread("", std::move(body)); });
    testsupport::wait_until([&] { return done.load(); }, std::chrono::seconds(1));
    EXPECT_TRUE(done);
    EXPECT_TRUE(seen_running);
    EXPECT_FALSE(current_startup_fault(slot).has_value());
}

// XDG_DATA_HOME wins, but only as an absolute path: "relative" is passed over and HOME=/h gives
// /h/.local/share/app.id. With neither variable the answer is plain "data", without the
// identifier.
TEST(DataFolder, XdgDataHomeThenHomeThenData) {
    using platform::folders::EnvLookup;
    auto env = [](std::map<std::string, std::string> m) -> EnvLookup {
        // The map is captured by value, so the lookup stays valid after env() has returned.
        return [m](const char* k) -> std::optional<std::string> {
            auto it = m.find(k);
            if (it == m.end()) return std::nullopt;
            return it->second;
        };
    };
    using platform::folders::resolve_data_folder;
    EXPECT_EQ(resolve_data_folder("app.id", env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), "/x/app.id");
    EXPECT_EQ(resolve_data_folder("app.id", env({{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}})),
              "/h/.local/share/app.id");
    EXPECT_EQ(resolve_data_folder("app.id", env({{"HOME", "/h"}})), "/h/.local/share/app.id");
    EXPECT_EQ(resolve_data_folder("app.id", env({})), "data");
}

TEST(SetupHook, LaysDownDataFolderDiagnosticsAndManagedRecords) {
    TempDir dir;
    velmo::testsupport::ScopedEnv data_home("XDG_DATA_HOME", dir.path().string());
    // Unset so that a value inherited from the surrounding environment cannot influence where the
    // log goes; the test reads it from the diagnostics folder inside the data folder.
    velmo::testsupport::ScopedEnv no_diag_dir("VELMO_DIAG_DIR", std::nullopt);
    testing::AppFixture f;
    setup_app(f.app, resources_in(dir.path()));
    fs::path data = dir.path() / f.context->config.identifier;
    EXPECT_TRUE(fs::is_directory(data));
    auto start = testing::log_lines(data / "diagnostics", "app.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].find("\"app_version\":\"1.0.0\""), std::string::npos);
    EXPECT_NE(start[0].find("\"variant\":\"search\""), std::string::npos);
    EXPECT_NE(start[0].find("\"os\":\"linux\""), std::string::npos);
    EXPECT_NE(start[0].find("\"arch\":\""), std::string::npos);
    ASSERT_NE(f.app.state().get<StartupFaultSlot>(), nullptr);
    auto state = f.app.state().get<sidecar::SidecarState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->data_folder(), data);
    // No sidecar came up to report a port, so the state still holds 0.
    EXPECT_EQ(state->port(), 0);
    // The resources resolved, but no sidecar is installed beside them: the start fails with
    // sidecar_start_failed, not resources_missing. The models were usable: no heal.
    EXPECT_EQ(f.invoke("get_models_heal_state").json().dump(),
              R"({"phase":"idle","modelsVersion":"velmo-models-v1","canRetry":false})");
    EXPECT_EQ(f.invoke("retry_models_heal").error(), "model recovery is not available in this build");
    auto fault = f.invoke("get_startup_fault").json();
    ASSERT_FALSE(fault.is_null());
    EXPECT_EQ(fault["kind"], "sidecar_start_failed");

    // Exit: app.exit, shutdown set, the ingest marker removed; a second call does nothing.
    { std::ofstream(data / ".ingest_in_progress") << "x"; }
    on_exit(f.app);
    on_exit(f.app);
    EXPECT_TRUE(state->shutting_down());
    EXPECT_FALSE(fs::exists(data / ".ingest_in_progress"));
    // The line count is what shows that the second on_exit was ignored; the two checks above would
    // also pass if the cleanup had run twice.
    EXPECT_EQ(testing::log_lines(data / "diagnostics", "app.exit").size(), 1u);
}

TEST(SetupHook, UnresolvedResourcesSurfaceResourcesMissing) {
    TempDir dir;
    velmo::testsupport::ScopedEnv data_home("XDG_DATA_HOME", dir.path().string());
    // Held in an optional so that the override can be ended by reset() as soon as setup_app has
    // run, instead of at the end of the test.
    std::optional<velmo::testsupport::ScopedEnv> no_resources(std::in_place, kTestNoResourcesEnv, "1");
    testing::AppFixture f;
    ::testing::internal::CaptureStderr();
    setup_app(f.app);
    std::string captured = ::testing::internal::GetCapturedStderr();
    no_resources.reset();
    // The default-output listener reports on its own thread whenever it gets there; the start-up
    // fault is the one line of the setup hook itself.
    std::string err;
    std::istringstream lines(captured);
    // rfind with position 0 can match only at index 0, so it acts as a starts-with test. getline
    // drops the newline, and it is put back because the lines are counted by their newlines below.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[output-device] ", 0) != 0) err += line + "\n";
    EXPECT_EQ(err.rfind("[startup-fault] kind=resources_missing detail=", 0), 0u) << captured;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << captured;
    // The fault is pushed as an event and also kept for this command. Both must carry the same
    // JSON, so that a caller who asks after the event has passed learns the same thing.
    auto answer = f.invoke("get_startup_fault");
    EXPECT_EQ(answer.json()["kind"], "resources_missing");
    ASSERT_EQ(f.host.events_named("startup:fault").size(), 1u);
    EXPECT_EQ(f.host.events_named("startup:fault")[0].payload, answer.json());
    // The exit cleanup still runs normally.
    on_exit(f.app);
    EXPECT_TRUE(f.app.state().get<sidecar::SidecarState>()->shutting_down());
}

TEST(SetupHook, WithoutAUserFolderTheDataFolderIsRelative) {
    TempDir dir;
    // The current folder is changed before setup_app because the fallback "data" is relative and
    // would otherwise be created wherever the tests were started.
    auto old_cwd = fs::current_path();
    fs::current_path(dir.path());
    // Both variables have to be gone, since either one would be preferred to the fallback.
    velmo::testsupport::ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
    velmo::testsupport::ScopedEnv no_home("HOME", std::nullopt);
    velmo::testsupport::ScopedEnv no_diag_dir("VELMO_DIAG_DIR", std::nullopt);
    testing::AppFixture f;
    setup_app(f.app, resources_in(dir.path()));
    EXPECT_EQ(f.app.state().get<sidecar::SidecarState>()->data_folder(), fs::path("data"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "diagnostics"));
    // Restored before the destructors run, so the temporary folder is no longer the current folder
    // when its TempDir goes away.
    fs::current_path(old_cwd);
}

// An unfamiliar argument such as --x does not stop the window from being presented, and one launch
// presents it exactly once.
TEST(SecondInstance, PresentsTheMainWindow) {
    testing::AppFixture f;
    on_second_instance(f.app, {"velmo", "--x"}, "/tmp");
    EXPECT_EQ(f.host.present_count(), 1);
}

// The download address is a parameter placed inside the fixed advice. The detail follows unchanged
// after a blank line.
TEST(FatalMessage, NamesTheSiteAndCarriesTheDetail) {
    EXPECT_EQ(fatal_startup_message("could not build the application: x", "https://velmo.app"),
              "Velmo could not start. Open Velmo again; if it still will not start, reinstall Velmo from "
              "https://velmo.app.\n\ncould not build the application: x");
}

}  // namespace
}  // namespace velmo::app
