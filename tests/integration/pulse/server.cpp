/*
 * Runs a PulseAudio daemon out of a private folder, drives it with signals and pactl, records its
 * null sink through parec, and measures the captured tone. The constructor points this process's
 * environment at the private socket before start() launches the daemon. The daemon detaches from
 * the process that was spawned, so later calls find it through the pid file in the run folder. A
 * Recorder gathers float samples over repeated reads, and the two measuring functions take such
 * interleaved stereo buffers and look at the left channel alone.
 */
#include "server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/files.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
namespace proc = velmo::platform::process;

namespace velmo::testing {

namespace {

// Reads until end of file; a read error ends the loop in the same way, so the caller gets whatever
// arrived before it.
std::string read_all(proc::UniqueFd& fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

// PULSE_RUNTIME_PATH decides where the daemon writes its pid file, so the "run" folder here must
// match the path that kill(), signal() and the destructor read.
std::vector<std::pair<std::string, std::string>> PulseServer::env() const {
    return {{"PULSE_RUNTIME_PATH", (dir_ / "run").string()},
            {"PULSE_STATE_PATH", (dir_ / "state").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"PULSE_SERVER", server_address()}};
}

PulseServer::PulseServer(bool start_now) {
    for (const char* sub : {"run", "state", "config"}) fs::create_directories(dir_ / sub);
    pulse_server_.emplace("PULSE_SERVER", server_address());
    config_home_.emplace("XDG_CONFIG_HOME", (dir_ / "config").string());
    if (start_now) start();
}

bool PulseServer::start() {
    if (running_) return true;
    proc::SpawnOptions o;
    o.program = "/usr/bin/pulseaudio";
    // -D makes the daemon detach, -n skips the default startup script so that only the two modules
    // loaded here exist, and the idle time of -1 keeps it alive while no client is connected.
    o.args = {"-D",
              "--exit-idle-time=-1",
              "-n",
              "--log-level=error",
              "--load=module-null-sink sink_name=velmo_null rate=48000 channels=2",
              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()};
    o.env = env();
    o.env_remove = {"PULSE_SERVER"};
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto child = proc::spawn(o);
    if (!child.ok()) {
        failure_ = "cannot start pulseaudio: " + child.error().message;
        return false;
    }
    // With -D the spawned process ends once the daemon has come up or failed, so its exit code
    // tells whether the start worked.
    auto status = child.value()->wait();
    if (!status.ok() || status.value().code != 0 || status.value().signaled) {
        failure_ = "pulseaudio did not start";
        return false;
    }
    failure_.clear();
    running_ = true;
    return true;
}

void PulseServer::kill() {
    if (!running_) return;
    running_ = false;
    const std::string pid_text = testsupport::read_file(dir_ / "run" / "pid");
    const int pid = std::atoi(pid_text.c_str());
    // A missing or empty pid file yields 0, and kill() with 0 would signal this process's own
    // group, hence the check.
    if (pid > 0) ::kill(pid, SIGKILL);
    // Signal 0 delivers nothing and only tests whether the pid still exists.
    if (pid > 0) testsupport::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
    std::error_code ec;
    // SIGKILL gives the daemon no chance to clean up, so its pid file and socket are removed here
    // before a later start() could meet them.
    fs::remove(dir_ / "run" / "pid", ec);
    fs::remove(dir_ / "native", ec);
}

bool PulseServer::signal(int sig) const {
    if (!running_) return false;
    const int pid = std::atoi(testsupport::read_file(dir_ / "run" / "pid").c_str());
    return pid > 0 && ::kill(pid, sig) == 0;
}

PulseServer::~PulseServer() {
    if (running_) {
        proc::SpawnOptions o;
        o.program = "/usr/bin/pulseaudio";
        // --kill finds the daemon through the pid file, so it needs the same runtime path from
        // env().
        o.args = {"--kill"};
        o.env = env();
        o.pipe_stdout = false;
        o.pipe_stderr = false;
        if (auto child = proc::spawn(o); child.ok()) (void)child.value()->wait();
        // The daemon removes its pid file on the way out; give it a moment before the folder goes.
        testsupport::wait_until([&] { return !fs::exists(dir_ / "run" / "pid"); }, std::chrono::seconds(1));
    }
    // The environment goes back to what it was (a server the caller exported included).
    config_home_.reset();
    pulse_server_.reset();
}

int PulseServer::pactl(const std::vector<std::string>& args, std::string* out) const {
    proc::SpawnOptions o;
    o.program = "/usr/bin/pactl";
    o.args = args;
    o.env = env();
    o.pipe_stderr = false;
    auto child = proc::spawn(o);
    if (!child.ok()) return -1;
    auto fd = child.value()->take_stdout();
    // Output is drained before wait(): a child blocked on a full pipe would never exit.
    std::string text = read_all(fd);
    if (out) *out = text;
    auto status = child.value()->wait();
    if (!status.ok() || status.value().signaled) return -1;
    return status.value().code;
}

PulseServer::Recorder::Recorder(const PulseServer& server) {
    proc::SpawnOptions o;
    o.program = "/usr/bin/parec";
    o.args = {"-d",    "velmo_null.monitor", "--format=float32le", "--channels=2", "--rate=48000",
              "--raw", "--latency-msec=20"};
    o.env = server.env();
    o.pipe_stderr = false;
    auto child = proc::spawn(o);
    // A failed spawn leaves child_ null, which is what started(), read_for() and the destructor
    // test.
    if (!child.ok()) return;
    child_ = child.value();
    out_ = child_->take_stdout();
}

PulseServer::Recorder::~Recorder() {
    if (!child_) return;
    child_->send_signal(SIGTERM);
    (void)child_->wait();
}

const std::vector<float>& PulseServer::Recorder::read_for(int ms) {
    if (!child_) return samples_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which alone decides
        // when to stop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(out_.get(), buf, sizeof buf);
        if (n <= 0) break;
        partial_.append(buf, static_cast<std::size_t>(n));
        // A read can end inside a float, so only whole ones are moved and 0 to 3 bytes wait in
        // partial_. With 10 bytes buffered, 2 floats are appended and 2 bytes stay.
        std::size_t whole = partial_.size() / sizeof(float);
        std::size_t at = samples_.size();
        samples_.resize(at + whole);
        std::memcpy(samples_.data() + at, partial_.data(), whole * sizeof(float));
        partial_.erase(0, whole * sizeof(float));
    }
    return samples_;
}

ToneFigures loudest_window(const std::vector<float>& interleaved, std::size_t window, std::uint32_t rate) {
    ToneFigures best;
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t start = 0; start + window <= frames; start += window) {
        double sum = 0;
        std::size_t rising = 0;
        for (std::size_t i = 0; i < window; ++i) {
            float v = interleaved[(start + i) * 2];
            sum += static_cast<double>(v) * v;
            // Counts upward zero crossings, one per period of a plain tone. 100 of them in 4800
            // frames at 48000 give 1000 Hz, and one more or less shifts the result by 10 Hz.
            if (i > 0 && interleaved[(start + i - 1) * 2] < 0 && v >= 0) ++rising;
        }
        double rms = std::sqrt(sum / static_cast<double>(window));
        if (rms > best.rms) {
            best.rms = rms;
            best.frequency = static_cast<double>(rising) * rate / static_cast<double>(window);
        }
    }
    return best;
}

ToneContinuity tone_continuity(const std::vector<float>& interleaved, double rms, std::size_t window) {
    ToneContinuity c;
    const std::size_t frames = interleaved.size() / 2;
    const std::size_t windows = frames / window;
    std::vector<double> level(windows, 0.0);
    for (std::size_t w = 0; w < windows; ++w) {
        double sum = 0;
        for (std::size_t i = 0; i < window; ++i) {
            const double v = interleaved[(w * window + i) * 2];
            sum += v * v;
        }
        level[w] = std::sqrt(sum / static_cast<double>(window));
    }
    const double heard = rms / 2.0;
    std::size_t first = windows, last = 0;
    for (std::size_t w = 0; w < windows; ++w)
        if (level[w] >= heard) {
            first = std::min(first, w);
            last = w;
        }
    // At least one window must lie between the first and last heard ones. With first 3 and last 6,
    // windows 4 and 5 count, giving 480 frames at the default size.
    if (first == windows || last < first + 2) return c;
    c.heard_frames = (last - first - 1) * window;
    for (std::size_t w = first + 1; w < last; ++w)
        if (level[w] < heard) ++c.quiet_windows;
    // Starts one frame into the inner span so that both samples of each pair lie inside it,
    // leaving the tone's onset and end out of the step.
    for (std::size_t f = (first + 1) * window + 1; f < last * window; ++f)
        c.max_step = std::max(c.max_step,
                              static_cast<double>(std::fabs(interleaved[f * 2] - interleaved[(f - 1) * 2])));
    return c;
}

}  // namespace velmo::testing
