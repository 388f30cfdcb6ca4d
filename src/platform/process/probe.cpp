/*
 * Reads facts about processes from /proc and kills whole process trees without hitting a reused
 * pid. Small readers load a /proc file and hand it to a parser; start times combine the boot time
 * with the ticks from stat. A kill pins the root through a pidfd and checks its start. It then
 * stops the tree while repeated /proc scans collect descendants, and only after that sends
 * SIGKILL. SystemProbe offers these functions through the ProcessProbe interface.
 */
#include "platform/process/probe.hpp"

#include <dirent.h>
#include <signal.h>
extern "C" {
#include <sys/pidfd.h>  // declares its functions without C linkage
}
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/process/process.hpp"
#include "util/utf8.hpp"

namespace velmo::platform::process {

namespace {

// The gap is 134774 days of 86400 seconds, which is 11644473600 seconds, scaled here to
// microseconds.
constexpr std::uint64_t kMicrosFrom1601To1970 = 11644473600ULL * 1000000ULL;

// Copies the stream until end of file instead of asking for the size first, because /proc files
// report a size of 0.
bool read_small_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

template <class T>
bool parse_number(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be a number: "12" passes, while "12a" fails because parsing stops before
    // the end. An empty text fails too.
    return ec == std::errc() && p == s.data() + s.size();
}

std::optional<std::uint64_t> boot_time_s() {
    std::string content;
    if (!read_small_file("/proc/stat", content)) return std::nullopt;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) == 0) {
            std::uint64_t v = 0;
            if (parse_number(std::string_view(line).substr(6), v)) return v;
        }
    }
    return std::nullopt;
}

std::vector<ProcStat> scan_proc() {
    std::vector<ProcStat> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        int pid = 0;
        // /proc also holds entries such as "self" and "stat"; only names that are entirely a
        // positive number are processes.
        if (!parse_number(std::string_view(e->d_name), pid) || pid <= 0) continue;
        // A process can end between the directory read and this one; it is then left out and the
        // scan goes on.
        if (auto st = read_proc_stat(pid)) out.push_back(*st);
    }
    ::closedir(d);
    return out;
}

// Opens a pidfd for `pid` and checks afterwards that it is the process that started at
// `start_ticks`; from then on the descriptor names that process and no other.
UniqueFd pin(int pid, std::uint64_t start_ticks) {
    int fd = ::pidfd_open(pid, 0);
    if (fd < 0) return {};
    UniqueFd owned(fd);
    auto st = read_proc_stat(pid);
    if (!st || st->start_ticks != start_ticks) return {};
    return owned;
}

// Excludes init, this process itself, and zero or negative numbers, which the kill calls would
// read as groups or broadcasts.
bool safe_target(int pid) { return pid > 1 && pid != ::getpid(); }

void kill_pinned_tree(int root_pid, int root_fd, bool signal_group) {
    // Stop the root first and every descendant as it is found, so that nothing forks away
    // from the tree while it is collected.
    ::pidfd_send_signal(root_fd, SIGSTOP, nullptr, 0);
    std::vector<UniqueFd> members;
    std::set<int> seen;
    // Each scan is only a snapshot, so a child forked just before its parent was stopped shows up
    // in the next round. The loop ends once a round adds no member, and after 8 rounds at the
    // latest.
    for (int round = 0; round < 8; ++round) {
        bool added = false;
        for (const auto& d : list_descendants(root_pid)) {
            if (seen.count(d.pid) != 0 || !safe_target(d.pid)) continue;
            seen.insert(d.pid);
            UniqueFd fd = pin(d.pid, d.start_ticks);
            if (!fd) continue;
            ::pidfd_send_signal(fd.get(), SIGSTOP, nullptr, 0);
            members.push_back(std::move(fd));
            added = true;
        }
        if (!added) break;
    }
    // The group goes first, while the stopped root still holds its number. This reaches members
    // whose parent has exited: they were handed to another parent and no longer appear among the
    // descendants, but they keep their group.
    if (signal_group) ::killpg(root_pid, SIGKILL);
    ::pidfd_send_signal(root_fd, SIGKILL, nullptr, 0);
    // SIGKILL also ends stopped processes, so no SIGCONT is needed. The pidfds held in members
    // keep each signal on the process that was pinned.
    for (const auto& m : members) ::pidfd_send_signal(m.get(), SIGKILL, nullptr, 0);
}

class SystemProbe final : public ProcessProbe {
  public:
    std::optional<std::uint64_t> start_time(int pid) override { return process_start_time(pid); }
    std::optional<std::string> image_path(int pid) override { return process_image_path(pid); }
    std::optional<std::string> environment_value(int pid, std::string_view name) override {
        return process_environment_value(pid, name);
    }
    void kill_tree(int pid, std::uint64_t expected_start) override {
        kill_process_tree_if(pid, expected_start);
    }
};

}  // namespace

// Searches for the first '(' and the last ')' because the name between them may itself hold blanks
// and brackets: "42 (a) b) S 1 42 ..." gives pid 42 and state S. Splitting at blanks from the
// start would shift the later fields.
std::optional<ProcStat> parse_proc_stat(std::string_view content) {
    auto open = content.find('(');
    auto close = content.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    ProcStat st;
    std::string_view head = content.substr(0, open);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    if (!parse_number(head, st.pid)) return std::nullopt;
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    std::string_view rest = content.substr(close + 1);
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j > i) fields.push_back(rest.substr(i, j - i));
        i = j;
    }
    // Field n sits at index n - 3, so the start time, field 22, is fields[19] and at least 20
    // fields are needed.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    st.state = fields[0][0];
    if (!parse_number(fields[1], st.ppid) || !parse_number(fields[2], st.pgid) ||
        !parse_number(fields[19], st.start_ticks)) {
        return std::nullopt;
    }
    return st;
}

std::optional<ProcStat> read_proc_stat(int pid) {
    if (pid <= 0) return std::nullopt;
    std::string content;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", content)) return std::nullopt;
    return parse_proc_stat(content);
}

std::uint64_t start_ticks_to_micros(std::uint64_t start_ticks, std::uint64_t boot_time_s, long ticks_per_s) {
    // sysconf answers -1 on failure; 100 ticks per second then stands in, which also rules out a
    // division by zero.
    if (ticks_per_s <= 0) ticks_per_s = 100;
    const auto hz = static_cast<std::uint64_t>(ticks_per_s);
    // Whole seconds and leftover ticks are converted separately, so the large product cannot
    // overflow early and the fraction is kept. At 100 ticks per second, 12345 ticks give 123000000
    // + 45 * 1000000 / 100 = 123450000 microseconds after boot.
    return kMicrosFrom1601To1970 + boot_time_s * 1000000ULL + (start_ticks / hz) * 1000000ULL +
           (start_ticks % hz) * 1000000ULL / hz;
}

std::optional<std::uint64_t> process_start_time(int pid) {
    auto st = read_proc_stat(pid);
    // A zombie keeps its stat file until its parent reaps it, so the state decides here, not
    // whether the file exists.
    if (!st || st->state == 'Z' || st->state == 'X' || st->state == 'x') return std::nullopt;
    auto boot = boot_time_s();
    if (!boot) return std::nullopt;
    return start_ticks_to_micros(st->start_ticks, *boot, ::sysconf(_SC_CLK_TCK));
}

std::optional<std::string> process_image_path(int pid) {
    if (pid <= 0) return std::nullopt;
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts long targets silently and adds no terminator, so a completely filled
        // buffer may hold a truncated path. Only a shorter result is accepted; otherwise the
        // buffer doubles from 4096 bytes, and a result that fills 1 MiB is given up.
        if (static_cast<size_t>(n) < buf.size()) {
            std::string s(buf.data(), static_cast<size_t>(n));
            constexpr std::string_view kDeleted = " (deleted)";
            if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
            return util::to_utf8_lossy(s);
        }
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> process_command_name(int pid) {
    std::string content;
    if (pid <= 0 || !read_small_file("/proc/" + std::to_string(pid) + "/comm", content)) return std::nullopt;
    while (!content.empty() && content.back() == '\n') content.pop_back();
    if (content.empty()) return std::nullopt;
    return util::to_utf8_lossy(content);
}

std::optional<std::string> process_first_argument(int pid) {
    std::string content;
    if (pid <= 0 || !read_small_file("/proc/" + std::to_string(pid) + "/cmdline", content))
        return std::nullopt;
    // Without a NUL, find answers npos and min keeps the whole content. Kernel threads have an
    // empty cmdline and therefore answer none.
    content.resize(std::min(content.find('\0'), content.size()));
    if (content.empty()) return std::nullopt;
    return util::to_utf8_lossy(content);
}

std::vector<ProcStat> list_descendants(int root) {
    auto all = scan_proc();
    // The map points into `all`, which must not change while the map is in use.
    std::multimap<int, const ProcStat*> by_parent;
    for (const auto& st : all) by_parent.emplace(st.ppid, &st);
    std::vector<ProcStat> out;
    std::vector<int> frontier{root};
    // Stat files are read one after another, so parent links may come from different moments.
    // Remembering visited pids, the root included, guarantees that the walk ends and lists each
    // pid once.
    std::set<int> seen{root};
    while (!frontier.empty()) {
        int p = frontier.back();
        frontier.pop_back();
        auto [lo, hi] = by_parent.equal_range(p);
        for (auto it = lo; it != hi; ++it) {
            if (!seen.insert(it->second->pid).second) continue;
            // A process is listed before its own children are looked up, so parents precede their
            // descendants in the result.
            out.push_back(*it->second);
            frontier.push_back(it->second->pid);
        }
    }
    return out;
}

void kill_process_tree(int pid) {
    if (!safe_target(pid)) return;
    auto st = read_proc_stat(pid);
    if (!st) return;
    UniqueFd fd = pin(pid, st->start_ticks);
    if (!fd) return;
    // A process leads its group when both numbers are equal. Otherwise it belongs to another
    // leader's group, and only the tree is signalled.
    kill_pinned_tree(pid, fd.get(), st->pgid == pid);
}

bool kill_process_tree_if(int pid, std::uint64_t expected_start) {
    if (!safe_target(pid)) return false;
    auto st = read_proc_stat(pid);
    if (!st) return false;
    UniqueFd fd = pin(pid, st->start_ticks);
    if (!fd) return false;
    // pin compared ticks read moments ago; this compares with the start the caller recorded, in
    // microseconds. A zombie has no start time here, so the answer is then false.
    auto now = process_start_time(pid);
    if (!now || *now != expected_start) return false;
    kill_pinned_tree(pid, fd.get(), st->pgid == pid);
    return true;
}

void kill_process_tree(ChildProcess& child) {
    // The child's mutex stays locked during the whole kill, so wait() cannot reap the child and
    // free its number meanwhile. The callback may use pidfd(), which takes no lock; a call to
    // reaped() or send_signal() would deadlock.
    child.while_unreaped([&](int pid) { kill_pinned_tree(pid, child.pidfd(), true); });
}

std::optional<std::string> process_environment_value(int pid, std::string_view name) {
    if (pid <= 0 || name.empty()) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        // Testing for '=' right after the name rejects longer names: for "PATH", "PATH2=x" has '2'
        // at index 4, while "PATH=/bin" matches and yields "/bin".
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            entry.compare(0, name.size(), name) == 0)
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

ProcessProbe& system_process_probe() {
    // Built on first use and shared by all callers; it holds no state of its own.
    static SystemProbe probe;
    return probe;
}

}  // namespace velmo::platform::process
