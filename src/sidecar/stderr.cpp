/*
 * Drains the sidecar's stderr and, when no port arrives, turns what was collected into a
 * diagnosis. The reader redacts each line, keeps the latest ones in a shared StderrCapture and
 * also logs them if diagnostics are up. explain_missing_port runs on the waiting side: it settles
 * whether the child ended, gives the reader a bounded time to finish, then logs the captured lines
 * and returns one sentence for the caller. The capture's mutex guards the lines and the dropped
 * count, while reader_done is polled without it.
 */
#include "sidecar/stderr.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "sidecar/internal.hpp"
#include "util/text.hpp"

namespace velmo::sidecar {

namespace proc = platform::process;
using diagnostics::Level;
using Clock = std::chrono::steady_clock;

void push_stderr_line(StderrCapture& capture, std::string line) {
    std::lock_guard lock(capture.mutex);
    if (!capture.capturing) return;
    capture.lines.push_back(std::move(line));
    // Oldest lines go first, since the last words before a death explain most; dropped lets the
    // report say how many are gone.
    while (capture.lines.size() > kStderrCaptureLines) {
        capture.lines.pop_front();
        ++capture.dropped;
    }
}

void stop_stderr_capture(StderrCapture& capture) {
    std::lock_guard lock(capture.mutex);
    capture.capturing = false;
    capture.lines.clear();
}

// Matches only at the very start of the line and with exact case, so an indented or prefixed copy
// of these texts does not count.
bool is_fault_line(std::string_view line) {
    return line.starts_with("Fatal Python error:") || line.starts_with("Windows fatal exception:") ||
           line.starts_with("Current thread 0x");
}

void sidecar_stderr_reader(std::shared_ptr<StderrCapture> capture, proc::UniqueFd pipe) {
    bool fault_mode = false;
    internal::read_pipe_lines(pipe.get(), [&](std::string line) {
        if (util::trim_unicode_space(line).empty()) return;
        // Once set, this stays set until the pipe ends: the stack lines after a fault header match
        // none of the prefixes, yet belong to the same fault.
        if (!fault_mode && is_fault_line(line)) fault_mode = true;
        std::string redacted = diagnostics::redact_text(line);
        // Fault output bypasses the capture, so explain_missing_port does not replay it as
        // ordinary stderr. The text is copied here because the log fields below need it too.
        if (!fault_mode) push_stderr_line(*capture, redacted);
        if (diagnostics::diag_state() == nullptr) return;
        diagnostics::Fields fields{{"line", redacted}, {"via", std::string("stderr")}};
        if (fault_mode) {
            diagnostics::python_log_event("native.fault", Level::Fatal, "sidecar native fault output",
                                          std::move(fields));
        } else {
            diagnostics::python_log_event("sidecar.stderr", Level::Debug, "sidecar stderr line",
                                          std::move(fields));
        }
    });
    pipe.reset();
    // Set after the last line has been pushed, so whoever sees true finds the capture complete.
    capture->reader_done.store(true);
}

std::string explain_missing_port(proc::ChildProcess& child, StderrCapture& capture,
                                 const PortWaitFailure& failure, const SidecarTimings& timings) {
    // 1. Has the child ended? (Asked without reaping it: the number stays ours.)
    std::optional<proc::ExitStatus> exited;
    const auto first = Clock::now();
    // Asks at least once, even with a zero limit, and goes on for a while because a child's output
    // can close shortly before its exit becomes visible.
    for (;;) {
        exited = child.try_wait();
        if (exited || Clock::now() - first >= timings.exit_poll_limit) break;
        std::this_thread::sleep_for(timings.explain_poll);
    }
    const std::optional<std::string> exit_text =
        exited ? std::optional<std::string>(proc::exit_status_text(*exited)) : std::nullopt;

    // An exit outranks a closed stdout: with both true the fault is "child_exited", and "deadline"
    // remains only when neither happened.
    const char* fault = exited ? "child_exited" : failure.stdout_closed ? "stdout_closed" : "deadline";
    if (exited || failure.stdout_closed) {
        const auto since = Clock::now();
        // Bounded because a descendant that inherited stderr can hold the pipe open after the
        // child is gone. On a plain deadline this wait is skipped, as a live child would normally
        // keep the reader busy.
        while (!capture.reader_done.load() && Clock::now() - since < timings.reader_drain_limit) {
            std::this_thread::sleep_for(timings.explain_poll);
        }
    }

    std::int64_t stderr_records = 0;
    if (diagnostics::diag_state() != nullptr) {
        std::vector<std::string> lines;
        std::uint64_t dropped = 0;
        {
            // Copies under the lock and logs after it, so the reader is not held up by the event
            // writes.
            std::lock_guard lock(capture.mutex);
            lines.assign(capture.lines.begin(), capture.lines.end());
            dropped = capture.dropped;
        }
        const auto n = static_cast<std::int64_t>(lines.size());
        if (n == 0) {
            diagnostics::python_log_event(
                "sidecar.stderr_pre_sentinel", Level::Error, "sidecar died before serving and said nothing",
                {{"fault", std::string(fault)}, {"lines", std::int64_t{0}}, {"overflowed", dropped}});
            stderr_records = 1;
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                diagnostics::python_log_event("sidecar.stderr_pre_sentinel", Level::Error,
                                              "sidecar stderr before it died",
                                              {{"fault", std::string(fault)},
                                               {"line", lines[static_cast<size_t>(i)]},
                                               {"idx", i + 1},
                                               {"lines", n},
                                               {"overflowed", dropped}});
            }
            stderr_records = n;
        }
    }

    const auto waited_ms = static_cast<std::int64_t>(failure.waited.count());
    if (!exited && !failure.stdout_closed) {
        diagnostics::diag_event("sidecar.port_timeout", Level::Error, "sidecar port sentinel timed out",
                                {{"fault", std::string(fault)},
                                 {"waited_ms", waited_ms},
                                 {"deadline_ms", static_cast<std::int64_t>(failure.deadline.count())},
                                 {"stderr_records", stderr_records}});
        return fmt::format("timed out waiting for sidecar port sentinel after {} ms", waited_ms);
    }
    diagnostics::diag_event("sidecar.exit_pre_sentinel", Level::Error,
                            "sidecar stopped answering before its port sentinel",
                            {{"fault", std::string(fault)},
                             {"waited_ms", waited_ms},
                             {"exit_status", exit_text.value_or("still running")},
                             {"stderr_records", stderr_records}});
    // No exit text at this point means stdout closed while the child still appeared to run, since
    // the deadline case has already returned.
    if (!exit_text)
        return fmt::format("sidecar closed its output before reporting its port after {} ms", waited_ms);
    return fmt::format("sidecar exited before reporting its port after {} ms ({})", waited_ms, *exit_text);
}

}  // namespace velmo::sidecar
