/*
 * Keeps the sidecar running with two loops that meet in a shared SidecarState. The watchdog blocks
 * until the child ends, starts a replacement and publishes its port; the liveness loop pings that
 * port and kills a child that stops answering, which ends the watchdog's wait and so leads to a
 * respawn. Stopping works through the same state: the shutdown or pause flag is set first and the
 * child killed after, so the watchdog does not take a wanted end for a crash or replace the child
 * at once.
 */
#include "sidecar/child_watch.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "platform/net/net.hpp"
#include "platform/process/probe.hpp"
#include "sidecar/identity.hpp"
#include "util/console.hpp"
#include "util/thread.hpp"
#include "util/wire_texts.hpp"

namespace velmo::sidecar {

namespace proc = platform::process;
using diagnostics::Level;
using Clock = std::chrono::steady_clock;

const char kPingRequest[] = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
static_assert(sizeof(kPingRequest) - 1 == 58);

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    // Dividing as a double keeps fractions: 1500 ms becomes "1.5s".
    return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

std::string outcome_text(const Result<proc::ExitStatus, proc::OsError>& outcome) {
    if (!outcome.ok()) return wire::err_text(outcome.error().message);
    const auto& s = outcome.value();
    if (s.signaled) return wire::ok_exit_status_text(proc::exit_status_text(s));
    // The code is shown as unsigned, so -1 reads as 4294967295.
    return wire::ok_exit_status_text(std::to_string(static_cast<std::uint32_t>(s.code)));
}

}  // namespace

bool sleep_unless_shutdown(const SidecarState& state, std::chrono::milliseconds duration) {
    const auto until = Clock::now() + duration;
    // The floor of 1 ms keeps a poll interval of zero from turning the loop into a busy wait.
    const auto step = std::max(state.timings().shutdown_poll, std::chrono::milliseconds(1));
    for (;;) {
        if (state.shutting_down()) return false;
        const auto now = Clock::now();
        if (now >= until) return true;
        // Sleeps no longer than what is left: 250 ms with a step of 100 ms is slept as 100, 100
        // and about 50, with the shutdown flag read before each part.
        std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
    }
}

bool ping_sidecar(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto answer = platform::net::loopback_exchange(port, kPingRequest, timeout, 12);
    // The status line is judged on its first 12 bytes, 8 for the version and 4 for the space and
    // code. "HTTP/1.1 200" passes, "HTTP/1.1 204" does not, and a shorter answer counts as a
    // failure.
    if (!answer || answer->size() < 12) return false;
    const std::string_view head(*answer);
    return (head.substr(0, 8) == "HTTP/1.1" || head.substr(0, 8) == "HTTP/1.0") &&
           head.substr(8, 4) == " 200";
}

namespace {

// Counts a supervisor thread in its record for as long as it runs.
struct CountedThread {
    // Counting in the constructor and destructor covers each early return of the loops. The waits
    // for shutdown depend on this count, as the threads may be detached and cannot then be joined.
    explicit CountedThread(SidecarState& s) : state(s) { state.supervisor_thread_started(); }
    ~CountedThread() { state.supervisor_thread_ended(); }
    SidecarState& state;
};

}  // namespace

void sidecar_watchdog_thread(SpawnedSidecar current, SidecarLaunch launch,
                             std::shared_ptr<SidecarState> state) {
    const CountedThread counted(*state);
    const SidecarTimings& t = state->timings();
    for (;;) {
        auto outcome = current.child->wait();
        state->forget_child(*current.child);
        // Read after the wait returns: with the flag set, this end was asked for and gets no
        // respawn.
        if (state->shutting_down()) {
            util::console_line("[sidecar-watchdog] shutdown \u2014 exiting");
            diagnostics::diag_event("watchdog.shutdown", Level::Info, "watchdog shut down");
            return;
        }
        const std::string text = outcome_text(outcome);
        util::console_line(
            fmt::format("[sidecar-watchdog] sidecar exited unexpectedly ({}); respawning", text));
        diagnostics::diag_event("sidecar.exit_unexpected", Level::Warn, "sidecar exited unexpectedly",
                                {{"gen", std::uint64_t{sidecar_generation().load()}}, {"exit_status", text}});

        // The liveness loop does not ping while the port is 0, so clearing it here keeps pings
        // from going to the dead child's port during the respawn.
        state->clear_port();
        // fetch_add returns the old value, so the + 1 gives the new generation: 4 becomes 5. The
        // exit event above carries the old number and the respawn event below the new one.
        const std::uint32_t gen = sidecar_generation().fetch_add(1) + 1;

        std::optional<SpawnedSidecar> next;
        while (!next) {
            std::this_thread::sleep_for(t.respawn_delay);
            // The pause is checked after the delay and before each attempt, so a pause set while
            // this thread sleeps still holds back the next start. Shutdown is checked inside as
            // well, or a paused watchdog would never end.
            while (state->paused()) {
                if (state->shutting_down()) return;
                std::this_thread::sleep_for(t.paused_poll);
            }
            if (state->shutting_down()) return;
            auto spawned = spawn_sidecar_process(launch);
            if (!spawned.ok()) {
                util::console_line(fmt::format("[sidecar-watchdog] respawn failed: {}; retrying in {}",
                                               spawned.error().message, seconds_text(t.respawn_retry)));
                diagnostics::diag_event(
                    "sidecar.respawn_failed", Level::Error, "sidecar respawn failed",
                    {{"error_class", proc::error_class(spawned.error().code)},
                     {"retry_in_ms", static_cast<std::int64_t>(t.respawn_retry.count())}});
                // A failed start waits here and then again for respawn_delay at the top of the
                // loop, where pause and shutdown are checked afresh.
                std::this_thread::sleep_for(t.respawn_retry);
                continue;
            }
            next = std::move(spawned.value());
        }

        const int pid = next->child->pid();
        util::console_line(fmt::format("[sidecar-watchdog] respawned pid={}", pid));
        diagnostics::diag_event("sidecar.respawn", Level::Info, "sidecar respawned",
                                {{"pid", std::int64_t{pid}}, {"gen", std::uint64_t{gen}}});
        if (!state->record_child(next->child)) return;  // shut down meanwhile: killed
        write_pid_file(state->data_folder(), pid);

        // Blocks this thread while the child announces its port. If none arrives, nothing is
        // published, and the loop still goes on to wait for this child's end.
        if (auto out = next->child->take_stdout()) {
            auto port = await_port_sentinel(std::move(out), t.port_wait);
            if (port.ok()) {
                stop_stderr_capture(*next->capture);
                state->publish_port(port.value());
                util::console_line(fmt::format("[sidecar-watchdog] respawned port={}", port.value()));
                diagnostics::diag_event("sidecar.port", Level::Info, "sidecar port resolved",
                                        {{"port", std::uint64_t{port.value()}}});
            } else {
                const std::string why = explain_missing_port(*next->child, *next->capture, port.error(), t);
                util::console_line("[sidecar-watchdog] port parse failed: " + why);
            }
        }
        // The replacement becomes the child that the wait at the top of the loop watches next.
        current = std::move(*next);
    }
}

void spawn_liveness_thread(std::shared_ptr<SidecarState> state) {
    auto thread = util::spawn_thread("", [state] { sidecar_liveness_thread(state); });
    if (!thread.ok()) util::panic("failed to spawn thread");
    // The thread is never joined; its lambda holds a share of the state, which keeps the state
    // alive for as long as the loop runs.
    thread.value().detach();
}

void sidecar_liveness_thread(std::shared_ptr<SidecarState> state) {
    const CountedThread counted(*state);
    const SidecarTimings& t = state->timings();
    std::optional<int> tracked;
    std::uint32_t fails = 0;
    while (!state->shutting_down()) {
        auto [pid, child] = state->recorded();
        // A pid not seen before gets a grace period and a fresh failure count, so a child that is
        // still starting is not pinged or killed. An early wake by shutdown needs no check here,
        // as the loop condition reads the flag again.
        if (pid && tracked != pid) {
            fails = 0;
            util::console_line(fmt::format("[sidecar-liveness] tracking pid={}; grace {}",
                                           wire::some_text(std::to_string(*pid)),
                                           seconds_text(t.liveness_grace)));
            sleep_unless_shutdown(*state, t.liveness_grace);
            tracked = pid;
            continue;
        }
        if (!pid) {
            if (tracked) {
                fails = 0;
                sleep_unless_shutdown(*state, t.probe_interval);
                // Forgetting the pid means that the next recorded child gets its grace period even
                // if the system reuses the same number.
                tracked.reset();
            } else {
                sleep_unless_shutdown(*state, t.probe_interval);
            }
            continue;
        }
        const std::uint16_t port = state->port();
        // No port yet is neither a success nor a failure, so the count stays as it is.
        if (port == 0) {
            sleep_unless_shutdown(*state, t.probe_interval);
            continue;
        }
        if (ping_sidecar(port, t.socket_timeout)) {
            fails = 0;
            sleep_unless_shutdown(*state, t.probe_interval);
            continue;
        }
        ++fails;
        util::console_line(
            fmt::format("[sidecar-liveness] /ping failed ({}/{})", fails, t.failure_threshold));
        diagnostics::diag_event(
            "liveness.ping_fail", Level::Warn, "sidecar ping failed",
            {{"fails", std::uint64_t{fails}}, {"threshold", std::uint64_t{t.failure_threshold}}});
        // Only failures in a row count: with a threshold of 3, two failures and then a success
        // start again from 0, while a third failure goes on to the kill.
        if (fails < t.failure_threshold) {
            sleep_unless_shutdown(*state, t.probe_interval);
            continue;
        }
        const int p = *pid;
        util::console_line(fmt::format("[sidecar-liveness] sidecar hung \u2014 killing pid={}", p));
        diagnostics::diag_event("liveness.kill_hung", Level::Error, "hung sidecar killed",
                                {{"pid", std::int64_t{p}}});
        // This loop only kills; starting the replacement is left to the watchdog, whose wait on
        // the child then returns.
        if (child) proc::kill_process_tree(*child);
        const auto deadline = Clock::now() + t.replacement_wait;
        for (;;) {
            if (Clock::now() >= deadline) break;
            if (state->shutting_down()) return;
            auto [now_pid, ignored] = state->recorded();
            // Waits for a different pid; having none recorded is not enough. If the deadline
            // passes first, the failure count stays at the threshold, so one more failed ping of
            // the same pid kills again.
            if (now_pid && *now_pid != p) break;
            std::this_thread::sleep_for(t.replacement_poll);
        }
    }
}

namespace {
// Waits up to `wait` for the supervisor threads to end; false when one still runs by then.
bool wait_for_supervisors(const SidecarState& state, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (state.supervisor_threads() > 0) {
        // Checked before sleeping, so a wait of zero with a thread still running returns false at
        // once.
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
}  // namespace

void stop_sidecar_for_exit(SidecarState& state) {
    // Must come before the kill: the watchdog reads the flag as soon as the child has ended and
    // would otherwise start a replacement.
    state.begin_shutdown();
    remove_pid_file(state.data_folder());
    state.kill_recorded_child();
    // The watchdog sees its sidecar end and writes its shutdown line and record: the process
    // must not end before it has.
    (void)wait_for_supervisors(state, state.timings().exit_wait);
}

bool resume_after_stop(SidecarState& state, std::chrono::milliseconds wait) {
    // The flag is lifted only when no supervisor is left. An old watchdog that had not seen it yet
    // would otherwise carry on beside a new one.
    if (!wait_for_supervisors(state, wait)) return false;
    state.resume();
    return true;
}

void pause_and_stop_sidecar(SidecarState& state) {
    // Set before the kill, so the watchdog finds the pause when it comes to respawn. Unlike a
    // shutdown, this leaves both loops running.
    state.set_paused(true);
    state.kill_recorded_child();
    // A fixed wait that gives the killed process time to end; whether it has ended is not checked.
    std::this_thread::sleep_for(state.timings().stop_wait);
}

std::function<void()> pause_and_stop_hook(std::shared_ptr<SidecarState> state) {
    // The hook keeps its own share of the state, so it may be called after the caller has dropped
    // theirs. A call blocks for the whole stop_wait.
    return [state = std::move(state)] { pause_and_stop_sidecar(*state); };
}

}  // namespace velmo::sidecar
