// The supervisor against the real stand-in sidecar, with shortened timings.
#include <signal.h>

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../unit/sidecar/test_support.hpp"
#include "app/startup_fault.hpp"
#include "diagnostics/redact.hpp"
#include "platform/process/probe.hpp"
#include "sidecar/child_watch.hpp"
#include "sidecar/client.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/launch.hpp"
#include "support/env.hpp"

using namespace velmo::sidecar;
using namespace velmo::sidecar::testing;
namespace proc = velmo::platform::process;
using velmo::app::StartupFaultKind;
using namespace std::chrono_literals;

namespace {

// Splits the NUL-terminated entries of /proc/<pid>/environ and keeps their order, which the first
// test relies on. The kernel shows the block the process was started with, so later changes in
// this process do not appear.
std::vector<std::string> environ_of(int pid) {
    std::vector<std::string> out;
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            out.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The children of this process that have ended and wait to be reaped (state Z in /proc).
std::vector<int> zombie_children() {
    std::vector<int> out;
    const int self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are processes, which also keeps the std::stoi below from throwing
        // on entries such as "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "<pid> (<comm>) <state> <ppid> ...": the command name may hold spaces and parentheses.
        const std::string stat = read_file(entry.path() / "stat");
        // The last closing parenthesis ends the command name: in "12 (a) b) Z 7" the state is Z
        // and the parent 7, while searching for the first one would read "b)" as the state. Text
        // without a parenthesis is skipped, as can happen when a process ends between the listing
        // and the read.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        int ppid = 0;
        if (rest >> state >> ppid && ppid == self && state == 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

std::string env_value(int pid, const std::string& name) {
    for (const auto& e : environ_of(pid)) {
        // The "=" belongs to the match, so asking for DATA_DIR does not pick up a longer name that
        // begins the same way.
        if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    }
    return "<unset>";
}

// Gives each test its own data folder and a fresh state with short timings. A test usually calls
// start(), disturbs the sidecar, and then polls the state, /proc and the log records until the
// supervisor has reacted. TearDown stops whatever is still recorded and checks that the process is
// really gone.
class Supervisor : public ::testing::Test {
  protected:
    void SetUp() override {
        diag_folder();
        ASSERT_TRUE(fs::exists(standin_exe())) << standin_exe();
        state = std::make_shared<SidecarState>(data.path());
        auto& t = state->timings();
        // The two waits for a start stay generous so that a slow machine does not fail them; the
        // intervals that tests have to sit through are cut to fractions of a second. A test that
        // wants another value sets it before start().
        t.port_wait = 15s;
        t.endpoint_wait = 15s;
        t.liveness_grace = 300ms;
        t.probe_interval = 200ms;
        t.socket_timeout = 300ms;
        t.replacement_wait = 5s;
        t.replacement_poll = 50ms;
        t.shutdown_poll = 50ms;
        t.respawn_delay = 100ms;
        t.paused_poll = 20ms;
        t.respawn_retry = 200ms;
        t.stop_wait = 50ms;
        t.exit_poll_limit = 750ms;
        t.reader_drain_limit = 750ms;
    }
    void TearDown() override {
        // Taken before the stop, because stopping forgets the recorded pid and the check below
        // would have nothing to look for.
        const auto pid = recorded_pid();
        stop_sidecar_for_exit(*state);
        if (pid) {
            // process_start_time() yields nothing once the pid no longer exists, which is how
            // these tests see that a process has ended.
            EXPECT_TRUE(wait_until([&] { return !proc::process_start_time(*pid); }, 5s));
        }
    }
    // Returns once the port is known or the start has failed, so callers can look at the port, the
    // pid and the fault slot right after it.
    void start() {
        start_sidecar(faults, SidecarLaunch{data.path(), data.path() / "models", standin_exe()}, state);
    }
    std::optional<int> recorded_pid() { return state->recorded_pid(); }
    TempDir data;
    std::shared_ptr<SidecarState> state;
    RecordingEmitter emitter;
    velmo::app::StartupFaultSlot slot;
    // Built from emitter and slot, so it must stay declared after both: members are initialised in
    // declaration order.
    StartFaultSink faults = velmo::app::sidecar_start_fault_sink(emitter, slot);
};

}  // namespace

// Walks through one undisturbed life: start, endpoint, authorised requests, environment, pid file
// and exit.
TEST_F(Supervisor, StartsServesTheEndpointAndLeavesNothingOnExit) {
    start();
    ASSERT_FALSE(velmo::app::current_startup_fault(slot));
    const auto pid = recorded_pid();
    ASSERT_TRUE(pid);
    ASSERT_NE(state->port(), 0);

    auto endpoint = get_sidecar_endpoint(*state, faults);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error();
    EXPECT_EQ(endpoint.value().port, state->port());
    EXPECT_EQ(endpoint.value().token, sidecar_token());
    EXPECT_TRUE(ping_sidecar(endpoint.value().port));

    // The stand-in accepts our client's token and refuses a request without it.
    auto client = sidecar_http_client();
    const std::string health = fmt::format("http://127.0.0.1:{}/health", endpoint.value().port);
    auto answer = client.get(health);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer.value().status, 200);
    auto bare =
        fetch_region_source(fmt::format("http://127.0.0.1:{}/file/1/stream", endpoint.value().port), 1);
    ASSERT_FALSE(bare.ok());  // no such file, but authorised: the error is the sidecar's, not 401
    EXPECT_NE(bare.error().message, "stream fetch failed: 401 Unauthorized");

    // The environment reached the sidecar in the given order.
    std::vector<std::string> names;
    // Keeps only the variables under test, in the order the child received them; anything else it
    // inherited is passed over, so the comparison checks order as well as presence.
    for (const auto& e : environ_of(*pid)) {
        auto name = e.substr(0, e.find('='));
        if (name == "MODELS_DIR" || name == "DATA_DIR" || name == "SIDECAR_PORT" ||
            name == "VELMO_SIDECAR_TOKEN" || name == "PYTHONUNBUFFERED" || name == "VELMO_LAUNCH_ID" ||
            name == "VELMO_SIDECAR_GEN" || name == "VELMO_SIDECAR_INSTANCE") {
            names.push_back(name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"MODELS_DIR", "DATA_DIR", "SIDECAR_PORT",
                                               "VELMO_SIDECAR_TOKEN", "PYTHONUNBUFFERED", "VELMO_LAUNCH_ID",
                                               "VELMO_SIDECAR_GEN", "VELMO_SIDECAR_INSTANCE"}));
    EXPECT_EQ(env_value(*pid, "VELMO_SIDECAR_GEN"), "0");
    EXPECT_EQ(env_value(*pid, "VELMO_SIDECAR_INSTANCE"), sidecar_run_id() + ".0");
    EXPECT_EQ(env_value(*pid, "DATA_DIR"), data.path().string());

    const fs::path pid_file = pid_file_path(data.path(), sidecar_run_id());
    ASSERT_TRUE(fs::exists(pid_file));
    EXPECT_EQ(parse_pid_file(read_file(pid_file))->child_pid, static_cast<std::uint32_t>(*pid));

    // Counted before the stop, so that only a respawn caused by this exit can change the number.
    const auto respawns = records("velmo-rust.log", "sidecar.respawn").size();
    stop_sidecar_for_exit(*state);
    EXPECT_TRUE(wait_until([&] { return !proc::process_start_time(*pid); }, 5s));
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_TRUE(wait_until([&] { return !records("velmo-rust.log", "watchdog.shutdown").empty(); }, 5s));
    // Four times the 100 ms respawn delay, which gives an unwanted respawn time to show up in the
    // log before the count is compared.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(records("velmo-rust.log", "sidecar.respawn").size(), respawns) << "no respawn after exit";
    EXPECT_FALSE(recorded_pid());
}

TEST_F(Supervisor, KilledFromOutsideComesBackWithTheNextGeneration) {
    start();
    const auto first = recorded_pid();
    ASSERT_TRUE(first);
    // Read before the kill, since the supervisor raises the generation when it replaces the child.
    const auto gen = sidecar_generation().load();
    ASSERT_EQ(::kill(*first, SIGKILL), 0);

    // Waits for a new pid and for a port: the pid alone would not show that the replacement is
    // ready to serve the endpoint request at the end.
    ASSERT_TRUE(wait_until(
        [&] {
            auto now = recorded_pid();
            return now && *now != *first && state->port() != 0;
        },
        10s));
    const int second = *recorded_pid();
    EXPECT_EQ(sidecar_generation().load(), gen + 1);
    EXPECT_EQ(env_value(second, "VELMO_SIDECAR_GEN"), std::to_string(gen + 1));
    EXPECT_EQ(env_value(second, "VELMO_SIDECAR_INSTANCE"), sidecar_run_id() + ".1");
    auto exits = records("velmo-rust.log", "sidecar.exit_unexpected");
    ASSERT_FALSE(exits.empty());
    // The exit is logged under the generation that died and the respawn under the next one, so a
    // reader of the log can pair them.
    EXPECT_EQ(exits.back()["fields"]["gen"], gen);
    EXPECT_EQ(exits.back()["fields"]["exit_status"], "Ok(ExitStatus(signal 9 (SIGKILL)))");
    auto respawns = records("velmo-rust.log", "sidecar.respawn");
    ASSERT_FALSE(respawns.empty());
    EXPECT_EQ(respawns.back()["fields"]["gen"], gen + 1);
    EXPECT_EQ(respawns.back()["fields"]["pid"], second);
    // The pid file must follow the replacement; a stale one would name the dead process.
    EXPECT_EQ(parse_pid_file(read_file(pid_file_path(data.path(), sidecar_run_id())))->child_pid,
              static_cast<std::uint32_t>(second));
    auto endpoint = get_sidecar_endpoint(*state, faults);
    ASSERT_TRUE(endpoint.ok());
    EXPECT_TRUE(ping_sidecar(endpoint.value().port));
}

TEST_F(Supervisor, HungPingIsKilledAndReplaced) {
    velmo::testsupport::ScopedEnv hang("VELMO_STANDIN_PING", "hang");
    start();
    // The running child keeps the switch in its own copy of the environment, while this process
    // drops it so that later children are not told to hang.
    hang.restore();
    const auto first = recorded_pid();
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_until(
        [&] {
            auto now = recorded_pid();
            return now && *now != *first;
        },
        15s));
    // The kill has to come from three failed pings: the third record must carry a count equal to
    // the threshold.
    auto fails = records("velmo-rust.log", "liveness.ping_fail");
    ASSERT_GE(fails.size(), 3u);
    EXPECT_EQ(fails[2]["fields"]["fails"], 3);
    EXPECT_EQ(fails[2]["fields"]["threshold"], 3);
    auto kills = records("velmo-rust.log", "liveness.kill_hung");
    ASSERT_FALSE(kills.empty());
    EXPECT_EQ(kills.front()["fields"]["pid"], *first);
    // A new pid alone would not show that the hung process is gone, so its end is checked
    // separately.
    EXPECT_TRUE(wait_until([&] { return !proc::process_start_time(*first); }, 3s));
}

TEST_F(Supervisor, DeathBeforeThePortLineIsAStartupFaultWithItsReason) {
    velmo::testsupport::ScopedEnv lines("VELMO_STANDIN_STDERR_LINES", "100");
    velmo::testsupport::ScopedEnv code("VELMO_STANDIN_EXIT_CODE", "1");
    // Earlier records may already be in the log, so the 60 expected below are measured against
    // this count.
    const auto dumps_before = records("velmo-python.log", "sidecar.stderr_pre_sentinel").size();
    // Asks for the endpoint from a second thread, 20 ms later, so that the request normally
    // overlaps the failing start. It must come back with an error instead of sitting out the 15 s
    // endpoint wait. The future from std::async joins its thread on destruction, so an early
    // return from an ASSERT does not leave the lambda running with dangling references.
    auto waiter = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        return get_sidecar_endpoint(*state, faults);
    });
    start();
    lines.restore();
    code.restore();

    auto fault = velmo::app::current_startup_fault(slot);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, StartupFaultKind::sidecar_start_failed);
    auto exits = records("velmo-rust.log", "sidecar.exit_pre_sentinel");
    ASSERT_FALSE(exits.empty());
    const auto& f = exits.back()["fields"];
    EXPECT_EQ(f["fault"], "child_exited");
    EXPECT_EQ(f["exit_status"], "exit code 1");
    // The child writes 100 lines to standard error; 60 are kept and the other 40 are only counted,
    // as the overflowed field of the last dump shows.
    EXPECT_EQ(f["stderr_records"], 60);
    // The waiting time differs from run to run, so the expected text is rebuilt from the logged
    // value and then redacted in the same way as the detail in the fault.
    const std::string expected =
        fmt::format("sidecar exited before reporting its port after {} ms (exit code 1)",
                    f["waited_ms"].get<std::int64_t>());
    EXPECT_EQ(fault->detail, velmo::diagnostics::redact_text(expected));
    auto dumps = records("velmo-python.log", "sidecar.stderr_pre_sentinel");
    ASSERT_EQ(dumps.size() - dumps_before, 60u);
    EXPECT_EQ(dumps.back()["fields"]["overflowed"], 40);
    ASSERT_FALSE(emitter.events().empty());
    EXPECT_EQ(emitter.events().back().first, "startup:fault");
    EXPECT_EQ(emitter.events().back().second["kind"], "sidecar_start_failed");

    auto answer = waiter.get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "sidecar is not coming: launch failed (sidecar_start_failed)");
    EXPECT_EQ(state->port(), 0);

    // The dead sidecar is reaped as the start fails, not left a zombie until exit: no child of
    // ours waits in /proc, its pid is forgotten and its pid file gone.
    auto spawns = records("velmo-rust.log", "sidecar.spawn");
    ASSERT_FALSE(spawns.empty());
    const int spawned = spawns.back()["fields"]["pid"].get<int>();
    // A zombie still has its /proc entry, so a missing entry shows that the child was reaped and
    // not merely dead.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(spawned))) << "pid " << spawned << " is still there";
    EXPECT_EQ(zombie_children(), std::vector<int>{});
    EXPECT_FALSE(recorded_pid());
    EXPECT_FALSE(fs::exists(pid_file_path(data.path(), sidecar_run_id())));
}

TEST_F(Supervisor, PortLineThatNeverComesTimesOutAndLeavesTheChildRunning) {
    velmo::testsupport::ScopedEnv omit("VELMO_STANDIN_OMIT_PORT_LINE", "1");
    // Shortened before start(), because the port line never comes and the test sits through the
    // whole wait.
    state->timings().port_wait = 600ms;
    start();
    omit.restore();
    auto fault = velmo::app::current_startup_fault(slot);
    ASSERT_TRUE(fault);
    auto timeouts = records("velmo-rust.log", "sidecar.port_timeout");
    ASSERT_FALSE(timeouts.empty());
    const auto waited = timeouts.back()["fields"]["waited_ms"].get<std::int64_t>();
    // The lower bound is the deadline itself; the upper one leaves room for a slow machine while
    // still catching the 15 s default of this fixture.
    EXPECT_GE(waited, 600);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(timeouts.back()["fields"]["deadline_ms"], 600);
    EXPECT_EQ(fault->detail, velmo::diagnostics::redact_text(fmt::format(
                                 "timed out waiting for sidecar port sentinel after {} ms", waited)));
    // Unlike a child that died before its port line, this one is alive, so its pid has to stay
    // known: TearDown relies on it to stop the process.
    const auto pid = recorded_pid();
    ASSERT_TRUE(pid) << "the pid stays recorded for the exit handler";
    EXPECT_TRUE(proc::process_start_time(*pid)) << "not killed, not supervised";
}

// Shows both halves of the pause: nothing comes back while it is set, and clearing it is enough to
// bring up a new process.
TEST_F(Supervisor, HealPauseHoldsTheRespawnUntilCleared) {
    start();
    const auto first = recorded_pid();
    ASSERT_TRUE(first);
    pause_and_stop_sidecar(*state);
    EXPECT_FALSE(recorded_pid());
    EXPECT_TRUE(wait_until([&] { return !proc::process_start_time(*first); }, 3s));
    EXPECT_TRUE(wait_until([&] { return state->port() == 0; }, 3s));
    // Well beyond the 100 ms respawn delay and the 20 ms pause poll, so a supervisor that ignored
    // the pause would have respawned by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(recorded_pid()) << "no respawn while paused";
    state->set_paused(false);
    ASSERT_TRUE(wait_until([&] { return recorded_pid().has_value() && state->port() != 0; }, 10s));
    EXPECT_NE(*recorded_pid(), *first);
}

TEST_F(Supervisor, OrphanSweepKillsOursAndSparesTheRest) {
    // Sidecars of "earlier launches": one named by the older file, one by a file whose owner
    // (this very process, with its exact start time) is alive, a foreign program, and the sidecar
    // of an instance with another data folder, named by a file here.
    auto launch_standin = [&](const fs::path& dir) {
        proc::SpawnOptions o;
        o.program = standin_exe();
        o.env = {{"DATA_DIR", dir.string()}, {"SIDECAR_PORT", "0"}, {"VELMO_SIDECAR_TOKEN", "x"}};
        auto r = proc::spawn(o);
        EXPECT_TRUE(r.ok());
        return r.value();
    };
    TempDir d2, d3;
    auto orphan = launch_standin(data.path());
    auto shared = launch_standin(d2.path());
    auto other_folder = launch_standin(d3.path());
    proc::SpawnOptions f;
    f.program = helper_exe();
    f.args = {"sleep:20000"};
    f.pipe_stdout = f.pipe_stderr = false;
    // Runs a different executable, so its image is not among the candidates handed to the sweep,
    // although a pid file names it.
    auto foreign = proc::spawn(f).value();

    const std::string other_run = "00112233445566778899aabbccddeeff";
    const auto self_start = proc::process_start_time(::getpid()).value();
    // The older file holds a bare pid with no owner, so nothing marks this sidecar as still in
    // use.
    write_file(data.path() / "sidecar.pid", std::to_string(orphan->pid()));
    // The fields are child pid, run id, owner pid and owner start time. The start time ties the
    // owner to this very process, since a pid alone could have been reused by another one.
    write_file(data.path() / "sidecar.pid.d" / (other_run + ".pid"),
               fmt::format("{} {} {} {}", shared->pid(), other_run, ::getpid(), self_start));
    write_file(data.path() / "sidecar.pid.d" / "foreign.pid", std::to_string(foreign->pid()));
    write_file(data.path() / "sidecar.pid.d" / "other.pid", std::to_string(other_folder->pid()));

    recover_orphaned_sidecars(data.path(), sidecar_image_candidates(standin_exe()));
    // Must have ended by a signal: the sweep killed it, it did not exit by itself.
    EXPECT_TRUE(orphan->wait().value().signaled);
    EXPECT_FALSE(shared->try_wait());
    EXPECT_FALSE(foreign->try_wait());
    EXPECT_FALSE(other_folder->try_wait());
    EXPECT_FALSE(fs::exists(pid_file_path(data.path(), sidecar_run_id())));
    // The file of a live owner stays, while the one naming a foreign program is deleted even
    // though that program is left running.
    EXPECT_TRUE(fs::exists(data.path() / "sidecar.pid.d" / (other_run + ".pid")));
    EXPECT_FALSE(fs::exists(data.path() / "sidecar.pid.d" / "foreign.pid"));
    // These three were never recorded in the state, so TearDown would not stop them.
    proc::kill_process_tree(*shared);
    proc::kill_process_tree(*foreign);
    proc::kill_process_tree(*other_folder);
    (void)shared->wait();
    (void)foreign->wait();
    (void)other_folder->wait();
}

TEST_F(Supervisor, ShutdownDuringAPauseEndsTheWatchdogWithoutARespawn) {
    start();
    ASSERT_TRUE(recorded_pid());
    pause_and_stop_sidecar(*state);
    EXPECT_TRUE(wait_until([&] { return state->port() == 0; }, 3s));
    const auto respawns = records("velmo-rust.log", "sidecar.respawn").size();
    // Shutdown has to begin before the pause is lifted; in the other order the watchdog would be
    // free to respawn, as the pause test above shows.
    state->begin_shutdown();
    std::this_thread::sleep_for(100ms);
    state->set_paused(false);
    // Long enough for a respawn after the 100 ms delay, so the unchanged count below means that
    // none was attempted.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(recorded_pid());
    EXPECT_EQ(records("velmo-rust.log", "sidecar.respawn").size(), respawns);
}

TEST_F(Supervisor, FailedRespawnsAreRetriedUntilTheExecutableIsBack) {
    // The sidecar runs from a copy that disappears while it runs.
    TempDir install;
    const fs::path exe = install.path() / "velmo-search-sidecar" / "velmo-search-sidecar";
    fs::create_directories(exe.parent_path());
    fs::copy_file(standin_exe(), exe);
    start_sidecar(faults, SidecarLaunch{data.path(), data.path() / "models", exe}, state);
    const auto first = recorded_pid();
    ASSERT_TRUE(first);
    const auto gen = sidecar_generation().load();
    const fs::path aside = install.path() / "aside";
    // Renaming leaves the running process untouched, since it holds the file itself and not its
    // path; only the next spawn fails to find it.
    fs::rename(exe, aside);
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    // Two failures are needed to show that the attempt is repeated and not given up after the
    // first.
    ASSERT_TRUE(
        wait_until([&] { return records("velmo-rust.log", "sidecar.respawn_failed").size() >= 2; }, 10s));
    auto failed = records("velmo-rust.log", "sidecar.respawn_failed");
    EXPECT_EQ(failed.back()["fields"]["error_class"], "NotFound");
    // The respawn_retry value set in SetUp.
    EXPECT_EQ(failed.back()["fields"]["retry_in_ms"], 200);
    EXPECT_FALSE(recorded_pid());
    fs::rename(aside, exe);
    ASSERT_TRUE(wait_until([&] { return recorded_pid().has_value() && state->port() != 0; }, 10s));
    EXPECT_EQ(sidecar_generation().load(), gen + 1) << "one unexpected exit, however many attempts";
}
