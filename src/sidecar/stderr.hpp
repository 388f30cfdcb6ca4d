// The sidecar's standard error: the reader that logs it, the capture of the last lines before
// the port is known, and the explanation of a start that produced no port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process/process.hpp"
#include "sidecar/timings.hpp"

namespace velmo::sidecar {

inline constexpr std::size_t kStderrCaptureLines = 60;

// One per spawn, shared by its stderr reader and the supervisor that spawned it.
struct StderrCapture {
    std::mutex mutex;
    std::deque<std::string> lines;  // redacted, oldest first, at most kStderrCaptureLines
    std::uint64_t dropped = 0;      // lines pushed out at the front
    bool capturing = true;          // until the port is known
    std::atomic<bool> reader_done{false};
};

// Why the wait for the port line ended without one.
struct PortWaitFailure {
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds deadline{0};
    bool stdout_closed = false;  // the stdout reader ended before it delivered a port
};

// Keeps `line` at the back while capturing, dropping the oldest beyond the limit.
void push_stderr_line(StderrCapture& capture, std::string line);

// Ends capturing for good and forgets the held lines.
void stop_stderr_capture(StderrCapture& capture);

// A line that opens a crash report ("Fatal Python error:", "Windows fatal exception:",
// "Current thread 0x" at its very start).
bool is_fault_line(std::string_view line);

// Body of the stderr reader thread: reads until end of file, logs every non-blank line (a crash
// report as native.fault), captures the ordinary ones, and sets reader_done as its last act.
void sidecar_stderr_reader(std::shared_ptr<StderrCapture> capture, platform::process::UniqueFd pipe);

// The one-line reason for a port that did not come, after recording the failure and the
// captured stderr lines. Waits briefly for the child to be seen exited and for the reader.
std::string explain_missing_port(platform::process::ChildProcess& child, StderrCapture& capture,
                                 const PortWaitFailure& failure, const SidecarTimings& timings = {});

}  // namespace velmo::sidecar
