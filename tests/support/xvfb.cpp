/*
 * Starts an X server as a child process, learns its display number from a pipe and ends the child
 * on destruction. The child and the pipe are stored before the wait for the number, so the
 * destructor also cleans up after a start that failed there.
 */
#include "support/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process/process.hpp"
#include "support/wait.hpp"

namespace velmo::testsupport {

namespace proc = platform::process;
using Clock = std::chrono::steady_clock;

Xvfb::~Xvfb() {
    if (child_) {
        child_->send_signal(SIGTERM);
        // SIGTERM gets one second to work; SIGKILL follows only if the child still runs.
        wait_until([&] { return child_->try_wait().has_value(); }, std::chrono::seconds(1));
        if (!child_->try_wait()) child_->send_signal(SIGKILL);
        (void)child_->wait();
    }
    if (announce_ >= 0) ::close(announce_);
}

bool Xvfb::start(int width, int height, bool keep_stderr) {
    auto program = proc::find_program("Xvfb");
    if (!program) {
        error_ = "Xvfb is not installed";
        return false;
    }
    proc::SpawnOptions o;
    o.program = *program;
    // The display number is announced on standard output, which nothing else writes to.
    o.args = {
        "-displayfd", "1",   "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten",  "tcp", "-noreset"};
    o.pipe_stderr = false;
    if (!keep_stderr) o.stderr_file = "/dev/null";
    auto child = proc::spawn(o);
    if (!child.ok()) {
        error_ = "cannot start Xvfb: " + child.error().message;
        return false;
    }
    child_ = child.value();
    announce_ = child_->take_stdout().release();
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        // Waits in slices of 100 ms, so the deadline is checked even when nothing arrives.
        pollfd p{announce_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // End of file, as when the server exits early, stops the loop like the newline does.
        // Reading "9", "9", newline gives ":99".
        if (::read(announce_, &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    if (number.empty()) {
        error_ = "Xvfb announced no display";
        return false;
    }
    display_ = ":" + number;
    return true;
}

}  // namespace velmo::testsupport
