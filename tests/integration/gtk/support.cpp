/*
 * Runs helper programs as child processes and drives X11 windows from outside them. Child owns
 * both pipe ends and the exit status: start fills them, read_line and write_stdin use the pipes,
 * wait collects the status once, and the destructor closes and kills whatever is left. capture
 * builds on Child to run a command to its end, and find_window and screenshot build on capture.
 * request_close and xtest_drag instead talk to the X server over a short-lived connection of their
 * own.
 */
#include "support.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

// Ahead of Xlib, whose Status macro would clash with the process layer's.
#include "platform/process/process.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

namespace velmo::gtktest {

namespace proc = platform::process;

// Input closes first, so a child that reads it sees end of file. A child whose status was not
// collected is then killed and waited for, which leaves no zombie behind.
Child::~Child() {
    close_stdin();
    if (out_ >= 0) close(out_);
    if (child_ && !status_) {
        child_->send_signal(SIGKILL);
        (void)child_->wait();
    }
}

pid_t Child::pid() const { return child_ ? child_->pid() : -1; }

bool Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  bool quiet) {
    // The argument copy below starts at begin() + 1, which needs at least one element.
    if (argv.empty()) return false;
    auto program = proc::find_program(argv[0]);
    if (!program) return false;
    proc::SpawnOptions o;
    o.program = *program;
    o.argv0 = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
    for (const auto& [k, v] : env) {
        if (v.empty())
            o.env_remove.push_back(k);
        else
            o.env.emplace_back(k, v);
    }
    o.pipe_stdin = true;
    o.pipe_stderr = false;
    if (quiet) o.stderr_file = "/dev/null";
    o.new_session = false;
    auto child = proc::spawn(o);
    if (!child.ok()) return false;
    child_ = child.value();
    // release() hands the raw descriptors to this object, which from here on must close them
    // itself.
    in_ = child_->take_stdin().release();
    out_ = child_->take_stdout().release();
    return true;
}

// Bytes past the newline stay in buffer_ for the next call: after one read of "a\nb\n", the first
// call returns "a" and the second returns "b" without touching the pipe.
std::optional<std::string> Child::read_line(Clock::time_point deadline) {
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        // Checked after the newline search, so complete lines still buffered at end of file are
        // handed out first.
        if (eof_ || out_ < 0) {
            if (buffer_.empty()) return std::nullopt;
            std::string last = std::move(buffer_);  // a last line without its newline
            buffer_.clear();
            return last;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // Waits at most 200 ms at a time, which also keeps the value within int. A timeout or an
        // interrupted poll goes round again, and the deadline check above ends the loop.
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (r <= 0) continue;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool Child::write_stdin(const std::string& text) {
    if (in_ < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the loop carries on from the first unwritten
        // byte.
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Child::close_stdin() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void Child::signal(int sig) {
    // Once the status is collected the pid may belong to another process, so nothing is sent.
    if (child_ && !status_) child_->send_signal(sig);
}

std::optional<int> Child::wait(Clock::time_point deadline) {
    if (status_) return status_;
    if (!child_) return std::nullopt;
    for (;;) {
        // Tried before the deadline is looked at, so a deadline of now works as a single check
        // that does not block.
        if (child_->try_wait()) {
            auto st = child_->wait();
            if (!st.ok()) return std::nullopt;
            // A child ended by SIGKILL (9) gives 137, as a shell reports it. The value is kept,
            // and later calls return it at once.
            status_ = st.value().signaled ? 128 + st.value().signal : st.value().code;
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> capture(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env) {
    Child child;
    if (!child.start(argv, env, true)) return std::nullopt;
    child.close_stdin();
    std::string out;
    // One 30-second limit covers both reading and waiting. When it passes, the result is nullopt
    // and Child's destructor kills the command.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (auto line = child.read_line(deadline)) out += *line + "\n";
    auto code = child.wait(deadline);
    if (!code || *code != 0) return std::nullopt;
    return out;
}

std::optional<WindowFacts> find_window(const std::string& display, const std::string& title) {
    auto info = capture({"xwininfo", "-display", display, "-name", title});
    if (!info) return std::nullopt;
    WindowFacts f;
    std::smatch m;
    if (std::regex_search(*info, m, std::regex("Window id: (0x[0-9a-fA-F]+)"))) f.id = m[1];
    if (std::regex_search(*info, m, std::regex("Width: (\\d+)"))) f.width = std::stoi(m[1]);
    if (std::regex_search(*info, m, std::regex("Height: (\\d+)"))) f.height = std::stoi(m[1]);
    f.viewable = info->find("Map State: IsViewable") != std::string::npos;
    if (f.id.empty()) return std::nullopt;
    // Asks by id, so both tools describe the same window even if another shares the title. If
    // xprop fails, the minimum size stays 0 and the role empty.
    auto props = capture({"xprop", "-display", display, "-id", f.id, "WM_NORMAL_HINTS", "WM_WINDOW_ROLE"});
    if (props) {
        if (std::regex_search(*props, m, std::regex("minimum size: (\\d+) by (\\d+)"))) {
            f.min_width = std::stoi(m[1]);
            f.min_height = std::stoi(m[2]);
        }
        if (std::regex_search(*props, m, std::regex("WM_WINDOW_ROLE\\(STRING\\) = \"([^\"]*)\"")))
            f.role = m[1];
    }
    return f;
}

bool screenshot(const std::string& display, const std::string& id, const std::filesystem::path& file) {
    return capture({"import", "-display", display, "-window", id, file.string()}).has_value();
}

bool request_close(const std::string& display, const std::string& id) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    Window w = static_cast<Window>(std::stoul(id, nullptr, 16));
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. Success means
    // only that it was sent; a caller has to wait for the window or process to go.
    Status ok = XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
    XCloseDisplay(dpy);
    return ok != 0;
}

bool xtest_drag(const std::string& display, int x0, int y0, int x1, int y1) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    XTestFakeMotionEvent(dpy, -1, x0, y0, CurrentTime);
    XFlush(dpy);
    pause();
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XFlush(dpy);
    pause();
    const int steps = 30;
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing makes the last step land exactly on the target. From 1400 to
        // 700, step 1 gives 1377 and step 30 gives 700; a fixed step of -23 would stop at 710.
        XTestFakeMotionEvent(dpy, -1, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, CurrentTime);
        XFlush(dpy);
        pause();
    }
    // A source sends a new position only once the target has answered the last one: nudge the
    // pointer and come back so the final position is the one the drop carries.
    for (int i = 0; i < 10; ++i) pause();
    XTestFakeMotionEvent(dpy, -1, x1 + 1, y1, CurrentTime);
    XFlush(dpy);
    for (int i = 0; i < 5; ++i) pause();
    XTestFakeMotionEvent(dpy, -1, x1, y1, CurrentTime);
    XFlush(dpy);
    for (int i = 0; i < 10; ++i) pause();
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    XCloseDisplay(dpy);
    return true;
}

std::filesystem::path build_dir() {
    // A variable that is set but empty counts as unset.
    const char* build = std::getenv("VELMO_BUILD_DIR");
    return build && *build ? std::filesystem::path(build) : std::filesystem::path(VELMO_TEST_BUILD_DIR);
}

std::filesystem::path artifacts_dir() {
    std::filesystem::path dir = build_dir() / "test-artifacts";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace velmo::gtktest
