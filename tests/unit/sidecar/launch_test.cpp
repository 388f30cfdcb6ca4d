/*
 * Follows the start of a sidecar from its command to the report of a failed start. Pure checks
 * cover the port line, the resource paths, the environment and the ring of stderr lines; the
 * others run the helper program with a small script of things to print and do. In those,
 * await_port_sentinel takes the child's stdout and returns the port or an error, and
 * explain_missing_port turns that error, the child and its captured stderr into a message and log
 * records. A child still running at the end of a test is killed and then waited for.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diagnostics/redact.hpp"

#include "platform/process/probe.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/launch.hpp"
#include "sidecar/stderr.hpp"
#include "support/env.hpp"
#include "test_support.hpp"

using namespace velmo::sidecar;
using namespace velmo::sidecar::testing;
namespace proc = velmo::platform::process;
using namespace std::chrono_literals;

namespace {

// A helper child whose script comes through the environment, as a sidecar's would.
SpawnedSidecar spawn_helper(const std::string& script, const fs::path& data = "/tmp") {
    ::setenv("VELMO_TEST_HELPER_SCRIPT", script.c_str(), 1);
    // The script has to be in the environment before the spawn, since the child inherits it from
    // there. It stays set until the next call overwrites it. A failed spawn gives an empty
    // SpawnedSidecar, so callers assert `child` first.
    auto spawned = spawn_sidecar_process(SidecarLaunch{data, "/models/here", helper_exe()});
    EXPECT_TRUE(spawned.ok());
    return spawned.ok() ? spawned.value() : SpawnedSidecar{};
}

// Reads until the other end is closed, so it returns once the child has exited or closed its
// stdout. Taking the descriptor by value closes it on return.
std::string drain(proc::UniqueFd fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

TEST(SidecarPortLine, AcceptedAndRefusedForms) {
    // The name must match in case and open the trimmed line. The value may have spaces around it,
    // one plus sign and leading zeros, so "00080" is 80, and it must lie between 1 and 65535. The
    // twenty-digit number does not fit 64 bits either and has to be refused, not wrapped round.
    struct Case {
        const char* line;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"SIDECAR_PORT=8123", 8123},
        {"  SIDECAR_PORT=8123", 8123},
        {"SIDECAR_PORT= +8123", 8123},
        {"SIDECAR_PORT=8123 ", 8123},
        {"SIDECAR_PORT=+65535", 65535},
        {"SIDECAR_PORT=1", 1},
        {"\tSIDECAR_PORT=00080\r", 80},
        {"\xc2\xa0SIDECAR_PORT=8123\xe3\x80\x80", 8123},  // Unicode spaces trimmed too
        {"SIDECAR_PORT=0", std::nullopt},
        {"SIDECAR_PORT=-1", std::nullopt},
        {"SIDECAR_PORT=65536", std::nullopt},
        {"SIDECAR_PORT=99999999999999999999", std::nullopt},
        {"SIDECAR_PORT=", std::nullopt},
        {"SIDECAR_PORT=+", std::nullopt},
        {"SIDECAR_PORT=++1", std::nullopt},
        {"SIDECAR_PORT=12a", std::nullopt},
        {"SIDECAR_PORT=12 34", std::nullopt},
        {"sidecar_port=8123", std::nullopt},
        {"SIDECAR_PORT 8123", std::nullopt},
        {"x SIDECAR_PORT=8123", std::nullopt},
        {"", std::nullopt},
    };
    // The brackets in the failure message make leading and trailing spaces visible.
    for (const auto& c : cases) EXPECT_EQ(parse_port_line(c.line), c.port) << "[" << c.line << "]";
}

TEST(SidecarResources, BesideTheExecutable) {
    auto r = sidecar_resources_beside("/opt/velmo/velmo");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().models_dir, fs::path("/opt/velmo/models"));
    EXPECT_EQ(r.value().sidecar_exe, fs::path("/opt/velmo/velmo-search-sidecar/velmo-search-sidecar"));
    // A bare file name has no parent folder to look in, so this is an error and not a path
    // relative to the current folder.
    auto none = sidecar_resources_beside("velmo");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "application executable has no parent directory: velmo");
    auto own = locate_sidecar_resources();
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own.value().models_dir,
              fs::canonical(fs::path(std::getenv("VELMO_BUILD_DIR")) / "tests") / "models");
}

TEST(SidecarSpawn, EnvironmentInOrderWithInstanceAndGeneration) {
    // Building a command takes the next number even when nothing is spawned, so the first command
    // carries this value and the second one more. Reading it first keeps the test independent of
    // spawns made earlier.
    const auto counter = sidecar_spawn_counter().load();
    auto first = sidecar_command(SidecarLaunch{"/data/dir", "/models/dir", "/x/sidecar"});
    auto second = sidecar_command(SidecarLaunch{"/data/dir", "/models/dir", "/x/sidecar"});
    std::vector<std::string> names;
    for (const auto& [k, v] : first.env) names.push_back(k);
    // The list is compared as a whole, so both the order and the absence of further variables are
    // checked. The entries below are then read by position.
    EXPECT_EQ(names, (std::vector<std::string>{"MODELS_DIR", "DATA_DIR", "SIDECAR_PORT",
                                               "VELMO_SIDECAR_TOKEN", "PYTHONUNBUFFERED", "VELMO_LAUNCH_ID",
                                               "VELMO_SIDECAR_GEN", "VELMO_SIDECAR_INSTANCE"}));
    EXPECT_EQ(first.env[0].second, "/models/dir");
    EXPECT_EQ(first.env[1].second, "/data/dir");
    // The fixed 0 is not the port in use; the real one comes back in the child's SIDECAR_PORT
    // line.
    EXPECT_EQ(first.env[2].second, "0");
    EXPECT_EQ(first.env[3].second, sidecar_token());
    EXPECT_EQ(first.env[4].second, "1");
    EXPECT_EQ(first.env[5].second, velmo::diagnostics::launch_id());
    EXPECT_EQ(first.env[6].second, std::to_string(sidecar_generation().load()));
    EXPECT_EQ(first.env[7].second, sidecar_run_id() + "." + std::to_string(counter));
    EXPECT_EQ(second.env[7].second, sidecar_run_id() + "." + std::to_string(counter + 1));
    EXPECT_TRUE(first.args.empty());
    EXPECT_EQ(first.program, fs::path("/x/sidecar"));
}

TEST(SidecarSpawn, TheChildSeesItsVariablesOverTheInheritedOnes) {
    velmo::testsupport::ScopedEnv port("SIDECAR_PORT",
                                       "4444");  // the child must get "0", not the parent's value
    velmo::testsupport::ScopedEnv ping("VELMO_STANDIN_PING", "hang");
    auto sc = spawn_helper("env:SIDECAR_PORT;env:DATA_DIR;env:VELMO_STANDIN_PING;env:VELMO_SIDECAR_TOKEN");
    ASSERT_TRUE(sc.child);
    // The output shows both halves of the merge: SIDECAR_PORT is replaced, while
    // VELMO_STANDIN_PING comes through from the parent untouched.
    EXPECT_EQ(drain(sc.child->take_stdout()),
              "SIDECAR_PORT=0\nDATA_DIR=/tmp\nVELMO_STANDIN_PING=hang\nVELMO_SIDECAR_TOKEN=" +
                  sidecar_token() + "\n");
    (void)sc.child->wait();
}

TEST(SidecarSpawn, MissingExecutableIsTheOsError) {
    auto r = spawn_sidecar_process(SidecarLaunch{"/tmp", "/m", "/nonexistent/velmo-search-sidecar"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No such file or directory");
}

TEST(SidecarPortWait, FirstPortLineAfterOtherOutputAndAfterBadBytes) {
    // Bytes that are not UTF-8 do not end the reader; the second port line is only echoed, and a
    // child that keeps writing afterwards is still drained (it ends by itself, not by SIGPIPE).
    auto sc = spawn_helper(
        "out:starting;outhex:fffe0a;out:SIDECAR_PORT=4321;out:SIDECAR_PORT=5555;errn:3;"
        "outhex:c328290a;sleep:50;errn:2000;exit:0");
    ASSERT_TRUE(sc.child);
    // The script prints the bytes ff fe as a line before the first port line, so a reader that
    // gave up on invalid text would never reach 4321. The 5555 after it must not replace the first
    // answer.
    auto port = await_port_sentinel(sc.child->take_stdout(), 5s);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(port.value(), 4321);
    auto status = sc.child->wait();
    ASSERT_TRUE(status.ok());
    // Neither a signal nor an error code. A write to a pipe without a reader would have ended the
    // child by SIGPIPE.
    EXPECT_EQ(status.value(), (proc::ExitStatus{false, 0, 0}));
}

TEST(SidecarPortWait, ClosedOutputEndsTheWaitAtOnce) {
    auto sc = spawn_helper("out:no port here;closeout;sleep:20000");
    ASSERT_TRUE(sc.child);
    const auto t0 = std::chrono::steady_clock::now();
    // The child lives on after closing its output, so the end of the stream alone has to finish
    // the wait, well before the 20 seconds are over.
    auto port = await_port_sentinel(sc.child->take_stdout(), 20s);
    ASSERT_FALSE(port.ok());
    EXPECT_TRUE(port.error().stdout_closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // The error carries the limit that was given, separate from the time actually waited.
    EXPECT_EQ(port.error().deadline, 20s);
    // The child would sleep on for up to 20 seconds, and the wait below would last as long.
    proc::kill_process_tree(*sc.child);
    (void)sc.child->wait();
}

TEST(SidecarPortWait, DeadlineReportsTheTimeWaited) {
    auto sc = spawn_helper("sleep:20000");
    ASSERT_TRUE(sc.child);
    auto port = await_port_sentinel(sc.child->take_stdout(), 300ms);
    ASSERT_FALSE(port.ok());
    // Tells a wait that ran out from one that ended because the child closed its output.
    EXPECT_FALSE(port.error().stdout_closed);
    EXPECT_GE(port.error().waited, 300ms);
    EXPECT_LT(port.error().waited, 2000ms);
    proc::kill_process_tree(*sc.child);
    (void)sc.child->wait();
}

TEST(SidecarStderrCapture, KeepsTheLastSixtyAndCountsTheRest) {
    StderrCapture c;
    // Of 100 lines the ring keeps the last 60, that is l41 to l100, and counts the 40 it pushed
    // out.
    for (int i = 1; i <= 100; ++i) push_stderr_line(c, "l" + std::to_string(i));
    EXPECT_EQ(c.lines.size(), 60u);
    EXPECT_EQ(c.lines.front(), "l41");
    EXPECT_EQ(c.lines.back(), "l100");
    EXPECT_EQ(c.dropped, 40u);
    // Stopping empties the ring but keeps the count. A line pushed afterwards is neither stored
    // nor counted, so `dropped` remains 40.
    stop_stderr_capture(c);
    push_stderr_line(c, "late");
    EXPECT_TRUE(c.lines.empty());
    EXPECT_EQ(c.dropped, 40u);
}

TEST(SidecarStderrCapture, FaultLines) {
    EXPECT_TRUE(is_fault_line("Fatal Python error: Segmentation fault"));
    EXPECT_TRUE(is_fault_line("Windows fatal exception: access violation"));
    EXPECT_TRUE(is_fault_line("Current thread 0x00001234 (most recent call first):"));
    // The text has to stand at the very start of the line and match in case, and "Current thread"
    // needs more after it than a number. Indented or merely similar lines stay ordinary output.
    EXPECT_FALSE(is_fault_line("  Fatal Python error: and more"));
    EXPECT_FALSE(is_fault_line("fatal python error:"));
    EXPECT_FALSE(is_fault_line("Current thread 1"));
}

class SidecarExplain : public ::testing::Test {
  protected:
    void SetUp() override { diag_folder(); }
    // A fresh copy for each test, so a limit shortened in one does not carry over to the next.
    SidecarTimings timings;
};

TEST_F(SidecarExplain, DiedAfterAHundredLines) {
    // The log can hold records from earlier tests, so the new ones are found by position from this
    // count onwards.
    const auto before = records("velmo-python.log", "sidecar.stderr_pre_sentinel").size();
    auto sc = spawn_helper("errhex:ff0a;errn:99;exit:1");
    ASSERT_TRUE(sc.child);
    auto port = await_port_sentinel(sc.child->take_stdout(), 5s);
    ASSERT_FALSE(port.ok());
    std::string text = explain_missing_port(*sc.child, *sc.capture, port.error(), timings);
    EXPECT_EQ(text.rfind("sidecar exited before reporting its port after ", 0), 0u) << text;
    // The time in the middle varies from run to run, so the start and the end of the message are
    // checked separately.
    EXPECT_TRUE(text.ends_with(" ms (exit code 1)")) << text;
    auto dump = records("velmo-python.log", "sidecar.stderr_pre_sentinel");
    // An assertion, because the loop below reads 60 records by index.
    ASSERT_EQ(dump.size() - before, 60u);
    for (size_t i = 0; i < 60; ++i) {
        const auto& f = dump[before + i]["fields"];
        EXPECT_EQ(f["idx"], i + 1);
        EXPECT_EQ(f["lines"], 60);
        EXPECT_EQ(f["overflowed"], 40);
        EXPECT_EQ(f["fault"], "child_exited");
        EXPECT_EQ(f["line"], velmo::diagnostics::redact_text("stderr line " + std::to_string(40 + i)));
    }
    auto exits = records("velmo-rust.log", "sidecar.exit_pre_sentinel");
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(exits.back()["fields"]["exit_status"], "exit code 1");
    EXPECT_EQ(exits.back()["fields"]["stderr_records"], 60);
    EXPECT_TRUE(sc.child->try_wait()) << "seen exited";
    // An exited child that has not been reaped keeps its pid, so the number cannot pass to another
    // process while it is still on record.
    EXPECT_FALSE(sc.child->reaped()) << "but not reaped: the recorded number stays ours";
}

TEST_F(SidecarExplain, CrashReportIsLoggedAsFaultAndNotDumped) {
    const auto before = records("velmo-python.log", "native.fault").size();
    const auto dumps_before = records("velmo-python.log", "sidecar.stderr_pre_sentinel").size();
    auto sc = spawn_helper(
        "err:ordinary line;err:Fatal Python error: Segmentation fault;err:;err:  File x, line 3;"
        "raise:11");
    ASSERT_TRUE(sc.child);
    auto port = await_port_sentinel(sc.child->take_stdout(), 5s);
    ASSERT_FALSE(port.ok());
    std::string text = explain_missing_port(*sc.child, *sc.capture, port.error(), timings);
    EXPECT_TRUE(text.ends_with(" ms (signal 11 (SIGSEGV))")) << text;
    // From the "Fatal Python error" line on, the stderr text belongs to the crash report. Of its
    // three lines the blank one is dropped, which leaves two; the ordinary line before it goes to
    // the usual dump.
    EXPECT_EQ(records("velmo-python.log", "native.fault").size() - before, 2u) << "the blank line is skipped";
    auto dumps = records("velmo-python.log", "sidecar.stderr_pre_sentinel");
    ASSERT_EQ(dumps.size() - dumps_before, 1u);
    EXPECT_EQ(dumps.back()["fields"]["line"], velmo::diagnostics::redact_text("ordinary line"));
}

TEST_F(SidecarExplain, StillRunningAtTheDeadlineSaidNothing) {
    const auto before = records("velmo-python.log", "sidecar.stderr_pre_sentinel").size();
    auto sc = spawn_helper("sleep:20000");
    ASSERT_TRUE(sc.child);
    auto port = await_port_sentinel(sc.child->take_stdout(), 200ms);
    ASSERT_FALSE(port.ok());
    // The child sleeps on, so looking for its exit is bound to fail; the short limit keeps the
    // test quick.
    timings.exit_poll_limit = 50ms;
    std::string text = explain_missing_port(*sc.child, *sc.capture, port.error(), timings);
    // The message gives the time actually waited, whereas the log record further down gives the
    // 200 ms limit.
    EXPECT_EQ(text, fmt::format("timed out waiting for sidecar port sentinel after {} ms",
                                port.error().waited.count()));
    auto dumps = records("velmo-python.log", "sidecar.stderr_pre_sentinel");
    // A child that wrote nothing still leaves one record that says so, and stderr_records counts
    // it as 1.
    ASSERT_EQ(dumps.size() - before, 1u);
    EXPECT_EQ(dumps.back()["msg"], "sidecar died before serving and said nothing");
    EXPECT_EQ(dumps.back()["fields"]["fault"], "deadline");
    auto timeouts = records("velmo-rust.log", "sidecar.port_timeout");
    ASSERT_FALSE(timeouts.empty());
    EXPECT_EQ(timeouts.back()["fields"]["deadline_ms"], 200);
    EXPECT_EQ(timeouts.back()["fields"]["stderr_records"], 1);
    EXPECT_FALSE(sc.child->try_wait()) << "the child is not killed";
    proc::kill_process_tree(*sc.child);
    (void)sc.child->wait();
}

TEST_F(SidecarExplain, ClosedOutputWhileRunning) {
    auto sc = spawn_helper("closeout;sleep:20000");
    ASSERT_TRUE(sc.child);
    auto port = await_port_sentinel(sc.child->take_stdout(), 5s);
    ASSERT_FALSE(port.ok());
    timings.exit_poll_limit = 50ms;
    // The child keeps running with its stderr open, so waiting for the reader to finish would not
    // end by itself either.
    timings.reader_drain_limit = 50ms;
    std::string text = explain_missing_port(*sc.child, *sc.capture, port.error(), timings);
    EXPECT_EQ(text, fmt::format("sidecar closed its output before reporting its port after {} ms",
                                port.error().waited.count()));
    // The record is written although the child has not exited; its status field then says that it
    // is still running.
    EXPECT_EQ(records("velmo-rust.log", "sidecar.exit_pre_sentinel").back()["fields"]["exit_status"],
              "still running");
    proc::kill_process_tree(*sc.child);
    (void)sc.child->wait();
}
