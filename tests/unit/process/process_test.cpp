/*
 * Starts real child processes and checks what they inherit, how their end is reported, what the
 * probes read about them and how whole trees are killed. Most children are the test helper, which
 * carries out its arguments as steps in order and prints lines that the tests parse. A typical
 * test spawns a child, takes its pipes, reads the output and then waits. That wait reaps the
 * child: until then its number stays reserved and the status can be peeked at, and afterwards
 * signals and tree kills no longer apply to it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/probe.hpp"
#include "platform/process/process.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace velmo::platform::process;
using namespace std::chrono_literals;

namespace {

// VELMO_BUILD_DIR must be set to the build tree before these tests run.
fs::path helper() { return fs::path(std::getenv("VELMO_BUILD_DIR")) / "tests" / "velmo_test_helper"; }

// Reads everything until end of file (bounded by a few seconds).
std::string drain(UniqueFd& fd) {
    std::string out;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        // Polling in slices of 100 ms lets the time limit be checked while the child is silent. A
        // bare read could block for as long as some process holds the write end open.
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads one line (without its end).
std::string read_line(int fd) {
    std::string out;
    // Reads single bytes so that nothing after the newline is consumed; the next call, or drain,
    // starts exactly at the following line.
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

// A failed spawn is recorded as a test failure and gives a null pointer, so callers assert on the
// result before using it.
std::shared_ptr<ChildProcess> run(std::vector<std::string> steps,
                                  std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions o;
    o.program = helper();
    o.args = std::move(steps);
    o.env = std::move(env);
    auto r = spawn(o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : nullptr;
}

// The start time is also absent for a process that has ended but was not reaped. This matters for
// grandchildren, which this process cannot wait for itself.
bool gone_within(int pid, std::chrono::milliseconds limit) {
    return velmo::testsupport::wait_until([&] { return !process_start_time(pid); }, limit);
}

}  // namespace

TEST(ProcessBuildEnvironment, OverridesReplaceAndAppendInOrder) {
    std::vector<std::string> base{"HOME=/root", "SIDECAR_PORT=9", "PATH=/bin", "EMPTY="};
    // An overridden name loses its old place and is appended in the order of the overrides:
    // SIDECAR_PORT leaves the middle of the base list and comes back after MODELS_DIR.
    auto env = build_environment(base, {{"MODELS_DIR", "/m"}, {"SIDECAR_PORT", "0"}, {"EMPTY", "x"}});
    EXPECT_EQ(env, (std::vector<std::string>{"HOME=/root", "PATH=/bin", "MODELS_DIR=/m", "SIDECAR_PORT=0",
                                             "EMPTY=x"}));
}

TEST(ProcessExitTexts, CodesAndSignals) {
    struct Case {
        // The members are whether a signal ended the process, its exit code and the signal number.
        ExitStatus status;
        const char* text;
    } cases[] = {
        {{false, 0, 0}, "exit code 0"},       {{false, 1, 0}, "exit code 1"},
        {{false, 255, 0}, "exit code 255"},   {{true, 0, 11}, "signal 11 (SIGSEGV)"},
        {{true, 0, 9}, "signal 9 (SIGKILL)"}, {{true, 0, 6}, "signal 6 (SIGABRT)"},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
    EXPECT_EQ(exit_code_text(0xC0000005u), "exit code 3221225477 (0xC0000005 STATUS_ACCESS_VIOLATION)");
    // A code without a known name still gets its decimal and hexadecimal forms; only the name is
    // left out.
    EXPECT_EQ(exit_code_text(0xC0000001u), "exit code 3221225473 (0xC0000001)");
    EXPECT_EQ(exit_code_text(0xC000041Du),
              "exit code 3221226525 (0xC000041D STATUS_FATAL_USER_CALLBACK_EXCEPTION)");
    EXPECT_EQ(error_class(ENOENT), "NotFound");
    EXPECT_EQ(error_class(EACCES), "PermissionDenied");
    EXPECT_EQ(error_class(EIO), "Uncategorized");
}

TEST(ProcessSpawn, EnvironmentIsInheritedAndOverridden) {
    velmo::testsupport::ScopedEnv inherited("VELMO_PROCESS_TEST_INHERITED", "parent");
    velmo::testsupport::ScopedEnv overridden("VELMO_PROCESS_TEST_OVERRIDDEN", "parent");
    // The value of ADDED holds a space and a second equals sign, and both must arrive unchanged.
    auto child = run({"env:VELMO_PROCESS_TEST_INHERITED", "env:VELMO_PROCESS_TEST_OVERRIDDEN", "env:ADDED"},
                     {{"VELMO_PROCESS_TEST_OVERRIDDEN", "child"}, {"ADDED", "a b=c"}});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    EXPECT_EQ(drain(out),
              "VELMO_PROCESS_TEST_INHERITED=parent\nVELMO_PROCESS_TEST_OVERRIDDEN=child\nADDED=a b=c\n");
    EXPECT_EQ(child->wait().value(), (ExitStatus{false, 0, 0}));
}

TEST(ProcessSpawn, RemovedVariablesAreAbsentInTheChild) {
    velmo::testsupport::ScopedEnv removed("VELMO_PROCESS_TEST_REMOVED", "parent");
    velmo::testsupport::ScopedEnv kept("VELMO_PROCESS_TEST_KEPT", "parent");
    SpawnOptions o;
    o.program = helper();
    o.args = {"env:VELMO_PROCESS_TEST_REMOVED", "env:VELMO_PROCESS_TEST_KEPT"};
    // A name that was not set in the parent may be listed as well; it must not make the spawn
    // fail.
    o.env_remove = {"VELMO_PROCESS_TEST_REMOVED", "VELMO_PROCESS_TEST_NEVER_SET"};
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    auto out = (*child)->take_stdout();
    EXPECT_EQ(drain(out), "VELMO_PROCESS_TEST_REMOVED unset\nVELMO_PROCESS_TEST_KEPT=parent\n");
    EXPECT_EQ((*child)->wait().value(), (ExitStatus{false, 0, 0}));
}

TEST(ProcessSpawn, TheSessionCanBeKept) {
    SpawnOptions o;
    o.program = helper();
    o.args = {"ids"};
    o.new_session = false;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    auto out = child.value()->take_stdout();
    const std::string text = drain(out);
    // The child must report this process's own session. The trailing space keeps a number such as
    // 12 from matching 123.
    EXPECT_NE(text.find("sid=" + std::to_string(::getsid(0)) + " "), std::string::npos) << text;
    (void)child.value()->wait();
}

TEST(ProcessSpawn, FindProgramSearchesPath) {
    ASSERT_TRUE(find_program("sh"));
    EXPECT_TRUE(find_program("sh")->is_absolute());
    // A path, unlike a bare name, comes back as it was given.
    EXPECT_EQ(find_program(helper().string()), helper());
    EXPECT_FALSE(find_program("velmo-no-such-program"));
    EXPECT_FALSE(find_program("/etc/passwd"));  // not executable
}

TEST(ProcessSpawn, OwnSessionNoTerminalPipedOutputAndOnlyStandardDescriptors) {
    int stray = ::open("/dev/null", O_RDONLY);  // inheritable: must not reach the child
    ASSERT_GE(stray, 0);
    auto child = run({"ids", "fds", "err:to stderr"});
    ::close(stray);
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Reading stdout to its end first works because stderr carries only one short line. Output
    // larger than the pipe's buffer would block the child before it could close stdout.
    std::string text = drain(out);
    std::string pid = std::to_string(child->pid());
    EXPECT_NE(text.find("pid=" + pid + " "), std::string::npos) << text;
    // Equal numbers mean that the child leads its own group and session. A new session has no
    // controlling terminal, so the helper cannot open /dev/tty.
    EXPECT_NE(text.find("pgid=" + pid + " sid=" + pid + " tty=no"), std::string::npos) << text;
    // The newline is part of the match, so a further descriptor such as a leaked `stray` would
    // make it fail.
    EXPECT_NE(text.find("fds=0,1,2\n"), std::string::npos) << text;
    EXPECT_EQ(drain(err), "to stderr\n");
    EXPECT_FALSE(child->take_stdout()) << "a pipe is handed out once";
    (void)child->wait();
}

TEST(ProcessSpawn, StandardErrorCanGoToAFile) {
    velmo::testsupport::TempDir dir;
    const fs::path log = dir / "stderr.log";
    // Longer than what the child writes, so a file that was not truncated would show leftover text
    // at the end.
    velmo::testsupport::write_file(log, "an older and much longer run's output\n");
    SpawnOptions o;
    o.program = helper();
    o.args = {"err:first", "out:on stdout", "err:second", "fds"};
    o.pipe_stderr = false;
    o.stderr_file = log;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message;
    EXPECT_FALSE((*child)->take_stderr());
    auto out = (*child)->take_stdout();
    // The log is reachable as descriptor 2 only; the descriptor it was opened with must not remain
    // as a fourth one.
    EXPECT_EQ(drain(out), "on stdout\nfds=0,1,2\n");
    EXPECT_EQ((*child)->wait().value(), (ExitStatus{false, 0, 0}));
    EXPECT_EQ(velmo::testsupport::read_file(log), "first\nsecond\n");
}

TEST(ProcessSpawn, StandardInputCanBeAPipe) {
    SpawnOptions o;
    o.program = "/bin/cat";
    o.pipe_stdin = true;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message;
    UniqueFd in = (*child)->take_stdin();
    ASSERT_TRUE(in);
    EXPECT_FALSE((*child)->take_stdin()) << "a pipe is handed out once";
    const std::string text = "to the child\n";
    ASSERT_EQ(::write(in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    in.reset();  // end of its input: cat ends
    auto out = (*child)->take_stdout();
    EXPECT_EQ(drain(out), text);
    EXPECT_EQ((*child)->wait().value(), (ExitStatus{false, 0, 0}));
    // Without the option there is no pipe to take.
    auto plain = run({"out:x"});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->take_stdin());
    (void)plain->wait();
}

TEST(ProcessSpawn, MissingProgramIsAnOsError) {
    SpawnOptions o;
    o.program = "/nonexistent/velmo-search-sidecar";
    // The failed start has to come back from spawn itself, not as a child that exits with an error
    // code.
    auto r = spawn(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_EQ(error_class(r.error().code), "NotFound");
}

TEST(ProcessWait, ExitCodeSignalAndUnreapedPeek) {
    auto child = run({"out:ready", "sleep:200", "exit:3"});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    // Waiting for this line proves that the child is up and has its 200 ms sleep still ahead, so
    // the peek below finds it running.
    EXPECT_EQ(read_line(out.get()), "ready");
    EXPECT_FALSE(child->try_wait()) << "still running";
    EXPECT_TRUE(process_start_time(child->pid()));
    // try_wait only peeks: it reports the status but leaves the child unreaped, so it can be asked
    // repeatedly.
    ASSERT_TRUE(velmo::testsupport::wait_until([&] { return child->try_wait().has_value(); }, 10s))
        << "the child did not end";
    // Ended but not reaped: the zombie counts as gone, and the number stays ours.
    EXPECT_EQ(*child->try_wait(), (ExitStatus{false, 3, 0}));
    EXPECT_FALSE(process_start_time(child->pid()));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
    EXPECT_FALSE(child->reaped());
    EXPECT_EQ(child->wait().value(), (ExitStatus{false, 3, 0}));
    EXPECT_TRUE(child->reaped());
    // The first wait has reaped the child, so this second answer must come from the remembered
    // status.
    EXPECT_EQ(child->wait().value(), (ExitStatus{false, 3, 0}));
    EXPECT_FALSE(child->send_signal(SIGKILL)) << "a reaped child is never signalled";

    // The helper restores the signal's default action before raising it, so the signal really ends
    // the process.
    auto crashed = run({"raise:11"});
    ASSERT_TRUE(crashed);
    auto s = crashed->wait().value();
    EXPECT_EQ(exit_status_text(s), "signal 11 (SIGSEGV)");
}

TEST(ProcessProbes, StartTimeOfSelfChildAndMissing) {
    auto self = process_start_time(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(process_start_time(::getpid()), self) << "stable between reads";
    // Start times count microseconds from a point 11644473600 seconds before the Unix epoch, so
    // the current time is shifted by the same amount before the comparison.
    auto now_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) +
                  11644473600ULL * 1000000ULL;
    // Two seconds of slack, as the two values come from different clock readings.
    EXPECT_LE(*self, now_us + 2000000);
    EXPECT_GE(*self + 600000000ULL, now_us) << "this test process started within the last ten minutes";

    auto child = run({"sleep:5000"});
    ASSERT_TRUE(child);
    auto child_start = process_start_time(child->pid());
    ASSERT_TRUE(child_start);
    EXPECT_GE(*child_start, *self);
    child->send_signal(SIGKILL);
    (void)child->wait();
    EXPECT_FALSE(process_start_time(child->pid()));
    EXPECT_FALSE(process_start_time(0));
    EXPECT_FALSE(process_start_time(-5));
    // 250 ticks at 100 per second are 2.5 s, or 2500000 microseconds, added to a boot time of 1000
    // s and the shift of the epoch.
    EXPECT_EQ(start_ticks_to_micros(250, 1000, 100),
              11644473600ULL * 1000000ULL + 1000ULL * 1000000ULL + 2500000ULL);
}

TEST(ProcessProbes, ParseProcStatWithAwkwardCommandName) {
    // The command name holds spaces and closing parentheses, so it ends only at the last ")" of
    // the line. Stopping at the first one would take "(c))" for the state and move every later
    // field.
    auto st = parse_proc_stat(
        "4242 (a b) (c)) S 1200 4242 4242 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 98765 1 2 3\n");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 4242);
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->ppid, 1200);
    EXPECT_EQ(st->pgid, 4242);
    EXPECT_EQ(st->start_ticks, 98765u);
    // A line that ends before the start time is rejected as a whole, not returned half filled.
    EXPECT_FALSE(parse_proc_stat("4242 (x) S 1"));
    EXPECT_FALSE(parse_proc_stat(""));
}

TEST(ProcessProbes, ImagePathAlsoOfAReplacedExecutable) {
    auto child = run({"sleep:5000"});
    ASSERT_TRUE(child);
    // The expected path is made canonical because the kernel reports the executable with symbolic
    // links resolved.
    EXPECT_EQ(process_image_path(child->pid()), fs::canonical(helper()).string());
    kill_process_tree(*child);
    (void)child->wait();

    // The process number in the name keeps test processes running at the same time out of each
    // other's directory.
    auto dir = fs::temp_directory_path() / ("velmo-process-image-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto copy = dir / "copied-helper";
    fs::copy_file(helper(), copy, fs::copy_options::overwrite_existing);
    SpawnOptions o;
    o.program = copy;
    o.args = {"sleep:5000"};
    auto moved = spawn(o);
    ASSERT_TRUE(moved.ok());
    // The child keeps running from the removed file, but Linux now adds " (deleted)" to the link
    // under /proc. The probe must return the path without it.
    fs::remove(copy);
    EXPECT_EQ(process_image_path(moved.value()->pid()), copy.string()) << "no \" (deleted)\" mark";
    kill_process_tree(*moved.value());
    (void)moved.value()->wait();
    fs::remove_all(dir);
    EXPECT_FALSE(process_image_path(-1));
}

TEST(ProcessKillTree, KillsChildGroupAndDescendantsInOtherSessions) {
    // One grandchild stays in the child's process group and the other gets a session of its own,
    // so a signal to the group alone would miss the second.
    auto child = run({"child", "childsid", "sleep:30000"});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    // Each line appears only after its grandchild was started, so reading both guarantees that the
    // listing below finds two.
    std::string l1 = read_line(out.get()), l2 = read_line(out.get());
    ASSERT_EQ(l1.rfind("child=", 0), 0u);
    ASSERT_EQ(l2.rfind("child=", 0), 0u);
    int same_group = std::stoi(l1.substr(6)), own_session = std::stoi(l2.substr(6));
    EXPECT_EQ(list_descendants(child->pid()).size(), 2u);
    kill_process_tree(*child);
    auto s = child->wait().value();
    EXPECT_EQ(s, (ExitStatus{true, 0, SIGKILL}));
    EXPECT_TRUE(gone_within(same_group, 3s));
    EXPECT_TRUE(gone_within(own_session, 3s));
    kill_process_tree(*child);  // reaped: a no-op
}

TEST(ProcessKillTree, ByPidOnlyWhenTheStartTimeStillMatches) {
    auto child = run({"childsid", "sleep:30000"});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    std::string line = read_line(out.get());
    int grandchild = std::stoi(line.substr(6));
    auto start = process_start_time(child->pid());
    ASSERT_TRUE(start);
    // One microsecond off already counts as a different process. This keeps a recorded number from
    // killing a stranger that was given the same number later; the child must still be running
    // afterwards.
    EXPECT_FALSE(kill_process_tree_if(child->pid(), *start + 1));
    EXPECT_FALSE(child->try_wait());
    EXPECT_TRUE(kill_process_tree_if(child->pid(), *start));
    EXPECT_EQ(child->wait().value(), (ExitStatus{true, 0, SIGKILL}));
    EXPECT_TRUE(gone_within(grandchild, 3s));
    // Never ourselves or init.
    kill_process_tree(::getpid());
    kill_process_tree(1);
    // There is no value to check: the test passes by still being alive. Zero matters because kill
    // takes it to mean the caller's own process group.
    kill_process_tree(0);
}
