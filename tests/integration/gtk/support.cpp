#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

extern char** environ;

namespace velmo::gtktest {

namespace {

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) {
        if (v.empty())
            all.erase(k);
        else
            all[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Child::~Child() {
    close_stdin();
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool Child::start(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& env,
                  bool quiet) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = argv_in;
    auto args = c_array(argv);
    auto envs = merged_env(env);
    auto envp = c_array(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        pid_ = -1;
        return false;
    }
    in_ = in[1];
    out_ = out[0];
    return true;
}

std::optional<std::string> Child::read_line(Clock::time_point deadline) {
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (eof_ || out_ < 0) {
            if (buffer_.empty()) return std::nullopt;
            std::string last = std::move(buffer_);  // a last line without its newline
            buffer_.clear();
            return last;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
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
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Child::wait(Clock::time_point deadline) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(status);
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
