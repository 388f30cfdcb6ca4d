// Process probes through /proc and the process-tree kill.
//
// Start times are microseconds since 1601-01-01 UTC: the boot time (btime of /proc/stat) plus the
// process's start in clock ticks after boot (field 22 of /proc/<pid>/stat). The pid files written
// by the supervisor and the sweep that reads them both use this unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform::process {

class ChildProcess;

// Fields of /proc/<pid>/stat that the probes use.
struct ProcStat {
    int pid = 0;
    char state = '?';
    int ppid = 0;
    int pgid = 0;
    std::uint64_t start_ticks = 0;  // field 22
};

// Parses the content of a /proc/<pid>/stat file (the command name may hold blanks and ')').
std::optional<ProcStat> parse_proc_stat(std::string_view content);

std::optional<ProcStat> read_proc_stat(int pid);

// Converts a start in clock ticks after boot into microseconds since 1601-01-01 UTC.
std::uint64_t start_ticks_to_micros(std::uint64_t start_ticks, std::uint64_t boot_time_s, long ticks_per_s);

// The start time of a running process; none when it does not exist or has ended (a zombie counts
// as ended).
std::optional<std::uint64_t> process_start_time(int pid);

// The full path of the process's executable (without the " (deleted)" mark of a replaced file,
// decoded lossily); none when it cannot be read.
std::optional<std::string> process_image_path(int pid);

// The process's own name (/proc/<pid>/comm, at most 15 bytes) and the first argument it was started
// with (/proc/<pid>/cmdline up to its first NUL), decoded lossily; none that cannot be read or is
// empty. A program run through a loader (a Windows program under Wine) is told by these, not by its
// executable, which is the loader's.
std::optional<std::string> process_command_name(int pid);
std::optional<std::string> process_first_argument(int pid);

// The value of `name` in the environment the process was started with (/proc/<pid>/environ);
// none when the variable is not set or the environment cannot be read (another user's process).
std::optional<std::string> process_environment_value(int pid, std::string_view name);

// Every process whose parent chain leads to `root` (not `root` itself), from one scan of /proc.
std::vector<ProcStat> list_descendants(int root);

// Kills `pid` and all its descendants with SIGKILL: the tree is first stopped so that nothing
// forks away from it, each member is pinned through a pidfd, and the process group is signalled
// too when `pid` leads one. Never fails; returns once the signals are sent.
void kill_process_tree(int pid);

// The same, only when `pid` still is the process that started at `expected_start` (checked after
// it has been pinned, so a reused number is never hit). Answers whether the tree was signalled.
bool kill_process_tree_if(int pid, std::uint64_t expected_start);

// The same for one of our own children: the root is signalled through its pidfd, its group only
// while it has not been reaped. Does nothing for a reaped child.
void kill_process_tree(ChildProcess& child);

// What the orphan sweep needs to know about other processes; the system one reads /proc.
class ProcessProbe {
  public:
    virtual ~ProcessProbe() = default;
    virtual std::optional<std::uint64_t> start_time(int pid) = 0;
    virtual std::optional<std::string> image_path(int pid) = 0;
    virtual std::optional<std::string> environment_value(int pid, std::string_view name) = 0;
    // Kills the tree of `pid` when it still started at `expected_start`.
    virtual void kill_tree(int pid, std::uint64_t expected_start) = 0;
};

ProcessProbe& system_process_probe();

}  // namespace velmo::platform::process
