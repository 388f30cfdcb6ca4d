/*
 * Checks the Linux platform layer against the running system: OS and executable names, the
 * addresses that may be opened, and the single-instance lock. Some checks need a second process: a
 * copy of this test program prints its own path, and forked children act as another user and
 * report through exit codes and pipes. In the lock tests one acquire takes the lock and serves
 * handovers on a background thread, while later acquires with the same key either hand over their
 * arguments or are refused.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <condition_variable>
#include <mutex>

#include "platform/os/os.hpp"
#include "platform/process/process.hpp"
#include "platform/shell/shell.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "test_support.hpp"

namespace velmo {
namespace {

// The os-release text is passed in, so quoting can be tested without the machine's own file.
// Double quotes, single quotes and no quotes are accepted, \" inside double quotes becomes ", and
// the carriage return of a \r\n line is dropped. A NAME line must not be mistaken for PRETTY_NAME,
// so "NAME=x" alone gives an empty string.
TEST(Os, NameMachineAndVersion) {
    EXPECT_EQ(platform::os::os_name(), "linux");
    EXPECT_FALSE(platform::os::os_arch().empty());
    EXPECT_EQ(platform::os::pretty_name_from_os_release(
                  "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(platform::os::pretty_name_from_os_release("PRETTY_NAME='Single'\r\n"), "Single");
    EXPECT_EQ(platform::os::pretty_name_from_os_release("PRETTY_NAME=Bare"), "Bare");
    EXPECT_EQ(platform::os::pretty_name_from_os_release("PRETTY_NAME=\"say \\\"hi\\\"\""), "say \"hi\"");
    EXPECT_EQ(platform::os::pretty_name_from_os_release("NAME=x\n"), "");
}

// The expected name is that of this test binary, so renaming the build target breaks the check.
TEST(Os, ExePathIsTheRunningProgram) {
    auto p = platform::process::current_executable_path();
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->is_absolute());
    EXPECT_EQ(p->filename(), "app_unit_tests");
}

TEST(Os, ExePathTextReplacesInvalidBytes) {
    // A copy of this test program under a folder whose name is not UTF-8 reports U+FFFD there.
    app::testing::TempDir dir;
    // The byte 0xff never occurs in valid UTF-8. The space after the escape matters, because a hex
    // digit there would be read as part of it.
    auto folder = dir.path() / std::string("bad\xff name");
    std::filesystem::create_directories(folder);
    auto exe = folder / "probe";
    std::filesystem::copy_file(platform::process::current_executable_path().value(), exe);
    // The quotes keep the space in the folder name from splitting the path, and the filter makes
    // the copy run just the printing helper.
    std::string cmd = "'" + exe.string() + "' --gtest_filter=Os.PrintExePathText 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    // Output is collected until fread returns 0 at end of file, and only then is the pipe closed,
    // so the child is not cut off while printing.
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character and the rest
    // of the path is unchanged.
    EXPECT_NE(out.find("EXE=" + dir.path().string() + "/bad\xEF\xBF\xBD name/probe\n"), std::string::npos)
        << out;
}

// In a normal run this checks nothing and passes. The "EXE=" prefix and the newline are part of
// the text the test above searches for.
TEST(Os, PrintExePathText) {
    // Helper of the test above: prints what exe_path_text gives for this process.
    std::printf("EXE=%s\n", platform::os::exe_path_text().value_or("?").c_str());
}

TEST(Shell, OnlyWebMailAndTelephoneAddressesOpen) {
    for (const char* ok : {"https://velmo.app", "http://a.b", "mailto:x@y", "tel:12"})
        EXPECT_TRUE(platform::shell::is_openable_url(ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "https://a", "ftp://x.y",
                            "https://-x", "/usr/bin/xterm", "--help", "HTTPS://x.y", ""})
        EXPECT_FALSE(platform::shell::is_openable_url(bad)) << bad;
    // open_url has to refuse by itself too, for callers that do not ask is_openable_url first.
    auto refused = platform::shell::open_url("file:///etc/passwd");
    ASSERT_FALSE(refused.ok());
}

// A successful acquire has two outcomes: a non-null lock means this is the first instance, and a
// null lock means the arguments went to the instance already running. Trouble of other kinds comes
// back as an error.
TEST(SingleInstance, ASecondLaunchHandsOverItsArguments) {
    app::testing::TempDir dir;
    // The key depends on the data folder, so a fresh temporary folder keeps this test apart from
    // other instances.
    const std::string key = platform::single_instance::key_for_folder("test.velmo", dir.path().string());
    auto first = platform::single_instance::acquire(key, {{"velmo"}, "/"});
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_NE(first->lock, nullptr);
    std::mutex m;
    std::condition_variable cv;
    std::optional<platform::single_instance::Handover> got;
    // The handler runs on the lock's serving thread, so the result crosses to the test under a
    // mutex.
    first->lock->serve([&](platform::single_instance::Handover h) {
        std::lock_guard<std::mutex> lock(m);
        got = std::move(h);
        cv.notify_all();
    });

    // "x y" contains a space to show that arguments travel as separate items and are not joined
    // and split again.
    auto second = platform::single_instance::acquire(key, {{"velmo", "--serve", "x y"}, "/work"});
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->lock, nullptr);
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a handover that arrived before the wait began, as well as spurious
        // wake-ups.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.has_value(); }));
        EXPECT_EQ(got->args, (std::vector<std::string>{"velmo", "--serve", "x y"}));
        EXPECT_EQ(got->working_folder, "/work");
    }

    // Another data folder is another instance.
    app::testing::TempDir other;
    auto independent = platform::single_instance::acquire(
        platform::single_instance::key_for_folder("test.velmo", other.path().string()), {});
    ASSERT_TRUE(independent.ok());
    EXPECT_NE(independent->lock, nullptr);

    // Released, the lock can be taken by a successor.
    first->lock->release();
    auto successor = platform::single_instance::acquire(key, {});
    ASSERT_TRUE(successor.ok());
    EXPECT_NE(successor->lock, nullptr);
}

// Runs `body` in a forked child under another user's id; answers the child's exit code.
int as_other_user(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. 99 stays clear of the codes the body returns, and _exit keeps the child from
        // running the test program's exit handlers or flushing copied output buffers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal answers 128, so a crash cannot pass for the success code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(SingleInstance, AHolderOrALaunchOfAnotherUserIsHandedNothing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    app::testing::TempDir dir;
    const std::string key = platform::single_instance::key_for_folder("test.velmo", dir.path().string());

    // Another user's launch reaching our lock: refused, and our holder hears nothing from it.
    auto mine = platform::single_instance::acquire(key, {});
    ASSERT_TRUE(mine.ok() && mine->lock);
    std::atomic<int> handovers{0};
    mine->lock->serve([&](platform::single_instance::Handover) { ++handovers; });
    // Exit codes: 0 is a refusal with the expected text, 1 took the lock, 2 handed over, 3 is some
    // other error.
    const int launch = as_other_user([&] {
        auto r = platform::single_instance::acquire(key, {{"velmo", "--secret"}, "/home/x"});
        if (r.ok()) return r->lock ? 1 : 2;  // took the lock, or handed over
        return r.error().find("another user") != std::string::npos ? 0 : 3;
    });
    EXPECT_EQ(launch, 0);
    // A wrongly accepted handover would be counted on the serving thread, possibly after the child
    // has exited, so it gets a moment to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handovers.load(), 0);
    // Destroyed, not only released: its serving thread is joined before the next fork copies it.
    mine->lock.reset();

    // A holder of another user: our launch hands it nothing and says so.
    int ready[2];
    // The first pipe tells the parent that the child has tried to take the lock; without it the
    // parent could get there first. The second tells the child when it may exit.
    ASSERT_EQ(::pipe(ready), 0);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        auto r = platform::single_instance::acquire(key, {});
        std::atomic<int> got{0};
        // Readiness is reported even if the lock was not obtained, so the parent does not wait for
        // ever; its own acquire then succeeds and the assertion on refused fails.
        if (r.ok() && r->lock) r->lock->serve([&](platform::single_instance::Handover) { ++got; });
        (void)!::write(ready[1], "r", 1);
        // The read keeps the child, and with it the lock, alive until the parent has made its
        // attempt. The handover count then becomes the exit code, so 0 means none arrived.
        char c;
        (void)!::read(stop[0], &c, 1);
        ::_exit(got.load());
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto refused = platform::single_instance::acquire(key, {{"velmo"}, "/"});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("held by a process of another user (uid 65534)"), std::string::npos)
        << refused.error();
    (void)!::write(stop[1], "s", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign holder received a handover";
    for (int fd : {ready[0], ready[1], stop[0], stop[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmo
