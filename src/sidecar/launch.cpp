/*
 * Brings the sidecar up in one blocking sequence: spawn with a prepared environment, record the
 * child and its pid file, wait for the port on its stdout, publish it, then hand over to the
 * watchdog and the liveness prober. Detached threads read the two output pipes; they share
 * ownership of what they use, so they may outlive the call that started them. The stdout reader
 * passes the port back through a channel guarded by a mutex. Two process-wide atomic counters feed
 * the child's environment.
 */
#include "sidecar/launch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "platform/process/probe.hpp"
#include "sidecar/child_watch.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/internal.hpp"
#include "util/console.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace velmo::sidecar {

namespace proc = platform::process;
using diagnostics::Level;

namespace {

// One slot for the port, closed when the stdout reader ends.
struct PortChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint16_t> port;
    bool closed = false;
};

// Goes on draining after the port is found, because a child that keeps printing would block on a
// full pipe. Only the first line that parses as a port is sent; later ones are merely echoed.
void sidecar_stdout_reader(proc::UniqueFd pipe, const std::shared_ptr<PortChannel>& channel) {
    bool sent = false;
    internal::read_pipe_lines(pipe.get(), [&](std::string line) {
        if (!sent) {
            if (auto port = parse_port_line(line)) {
                std::lock_guard lock(channel->mutex);
                channel->port = port;
                channel->changed.notify_all();
                sent = true;
            }
        }
        util::console_line("[sidecar] " + line);
        diagnostics::diag_event("sidecar.stdout", Level::Debug, "sidecar stdout line",
                                {{"line", diagnostics::redact_text(line)}});
    });
    // The channel closes after the last line was handled, so a waiter that finds it closed and
    // without a port knows that none will come.
    pipe.reset();
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->changed.notify_all();
}

// std::function accepts only copyable callables, so callers hold a pipe in a shared_ptr instead of
// moving it into the lambda. Failure to start a thread ends in a panic.
void start_detached(std::function<void()> body) {
    auto thread = util::spawn_thread("", std::move(body));
    if (!thread.ok()) util::panic("failed to spawn thread");
    thread.value().detach();
}

std::string path_text(const fs::path& p) { return util::to_utf8_lossy(p.string()); }

// A plain function, so that its address can be handed to diagnostics as the source of the
// generation number.
std::uint32_t current_generation() { return sidecar_generation().load(); }

}  // namespace

Result<SidecarResources> sidecar_resources_beside(const fs::path& exe) {
    const fs::path folder = exe.parent_path();
    // A bare file name such as "velmo" has an empty parent path and ends here.
    if (folder.empty()) return err("application executable has no parent directory: " + path_text(exe));
    return SidecarResources{folder / "models", exe_in_own_folder(folder, "velmo-search-sidecar")};
}

Result<SidecarResources> locate_sidecar_resources() {
    auto exe = proc::current_executable_path();
    if (!exe.ok()) return err("cannot locate the application executable: " + exe.error());
    return sidecar_resources_beside(exe.value());
}

std::atomic<std::uint32_t>& sidecar_generation() {
    static std::atomic<std::uint32_t> generation{0};
    return generation;
}

std::atomic<std::uint64_t>& sidecar_spawn_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// The counter rises when a command is built, so a spawn that then fails still uses up a number.
// fetch_add gives concurrent callers different names; the first ends in ".0".
std::string sidecar_instance_env(proc::SpawnOptions& command) {
    const std::uint64_t n = sidecar_spawn_counter().fetch_add(1);
    std::string instance = fmt::format("{}.{}", sidecar_run_id(), n);
    command.env.emplace_back("VELMO_SIDECAR_INSTANCE", instance);
    return instance;
}

proc::SpawnOptions sidecar_command(const SidecarLaunch& launch) {
    proc::SpawnOptions command;
    command.program = launch.sidecar_exe;
    command.env = {
        {"MODELS_DIR", path_text(launch.models_dir)},
        {"DATA_DIR", path_text(launch.data_folder)},
        {"SIDECAR_PORT", "0"},
        {"VELMO_SIDECAR_TOKEN", sidecar_token()},
        {"PYTHONUNBUFFERED", "1"},
        {"VELMO_LAUNCH_ID", diagnostics::launch_id()},
        {"VELMO_SIDECAR_GEN", std::to_string(current_generation())},
    };
    // Must follow the assignment of the list above, which would replace an entry added earlier.
    sidecar_instance_env(command);
    command.pipe_stdout = true;
    command.pipe_stderr = true;
    return command;
}

Result<SpawnedSidecar, proc::OsError> spawn_sidecar_process(const SidecarLaunch& launch) {
    diagnostics::set_sidecar_generation_source(&current_generation);
    auto child = VELMO_TRY(proc::spawn(sidecar_command(launch)));
    SpawnedSidecar out{std::move(child), std::make_shared<StderrCapture>()};
    auto pipe = std::make_shared<proc::UniqueFd>(out.child->take_stderr());
    // Without a pipe no reader runs, so the capture is marked as done at once.
    if (!*pipe) {
        out.capture->reader_done.store(true);
    } else {
        start_detached([capture = out.capture, pipe] { sidecar_stderr_reader(capture, std::move(*pipe)); });
    }
    return out;
}

// " SIDECAR_PORT= +8080" is trimmed, loses its prefix, is trimmed again, loses the "+" and gives
// 8080.
std::optional<std::uint16_t> parse_port_line(std::string_view line) {
    std::string_view t = util::trim_unicode_space(line);
    constexpr std::string_view kPrefix = "SIDECAR_PORT=";
    if (!t.starts_with(kPrefix)) return std::nullopt;
    t = util::trim_unicode_space(t.substr(kPrefix.size()));
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // Five digits at most keep the sum below 100000, so it cannot overflow. "00080" gives 80,
    // while "000080" is refused for its length.
    if (t.empty() || t.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t, PortWaitFailure> await_port_sentinel(proc::UniqueFd pipe,
                                                           std::chrono::milliseconds deadline) {
    auto channel = std::make_shared<PortChannel>();
    auto owned = std::make_shared<proc::UniqueFd>(std::move(pipe));
    // Taken before the thread starts, so the time needed to start it counts towards the deadline.
    const auto start = std::chrono::steady_clock::now();
    start_detached([owned, channel] { sidecar_stdout_reader(std::move(*owned), channel); });
    std::unique_lock lock(channel->mutex);
    // The predicate catches a port that arrived before the wait began and ignores spurious
    // wake-ups.
    channel->changed.wait_until(lock, start + deadline,
                                [&] { return channel->port.has_value() || channel->closed; });
    // The port is looked at before the closed flag, so a child that announces its port and closes
    // stdout at once still succeeds.
    if (channel->port) return *channel->port;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return err(PortWaitFailure{waited, deadline, channel->closed});
}

void start_sidecar(const StartFaultSink& faults, const SidecarLaunch& launch,
                   std::shared_ptr<SidecarState> state) {
    auto fail = [&](std::string detail) {
        if (faults.report) faults.report(std::move(detail));
        // Whoever waits for the port learns at once that it is not coming.
        state->mark_start_failed();
    };

    auto spawned = spawn_sidecar_process(launch);
    if (!spawned.ok()) return fail("failed to spawn sidecar: " + spawned.error().message);
    SpawnedSidecar sidecar = std::move(spawned.value());
    const int pid = sidecar.child->pid();
    // A child the state does not accept ends the start here, before a pid file is written and
    // without a fault report.
    if (!state->record_child(sidecar.child)) return;
    // Written before the port wait, so that if the application dies meanwhile, the next launch's
    // sweep finds the child.
    write_pid_file(state->data_folder(), pid);
    util::console_line(fmt::format("[sidecar-watchdog] spawned pid={}", pid));
    diagnostics::diag_event("sidecar.spawn", Level::Info, "sidecar spawned",
                            {{"pid", std::int64_t{pid}},
                             {"gen", std::uint64_t{current_generation()}},
                             {"exe_kind", std::string("release")}});

    auto out = sidecar.child->take_stdout();
    if (!out) return fail("failed to capture sidecar stdout");
    auto port = await_port_sentinel(std::move(out), state->timings().port_wait);
    if (!port.ok()) {
        fail(explain_missing_port(*sidecar.child, *sidecar.capture, port.error(), state->timings()));
        // A sidecar that already ended is reaped now rather than left a zombie until exit.
        if (sidecar.child->try_wait()) {
            (void)sidecar.child->wait();
            // Reached only when the child has ended. One that is still running keeps its record
            // and its pid file.
            state->forget_child(*sidecar.child);
            remove_pid_file(state->data_folder());
        }
        return;
    }

    stop_stderr_capture(*sidecar.capture);
    state->publish_port(port.value());
    util::console_line(fmt::format("[sidecar-watchdog] sidecar port={}", port.value()));
    diagnostics::diag_event("sidecar.port", Level::Info, "sidecar port resolved",
                            {{"port", std::uint64_t{port.value()}}});

    // The lambda copies the shared pointers, which keeps the child and the state alive for as long
    // as the watchdog runs.
    start_detached([sidecar, launch, state] { sidecar_watchdog_thread(sidecar, launch, state); });
    spawn_liveness_thread(state);
}

}  // namespace velmo::sidecar
