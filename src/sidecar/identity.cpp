/*
 * Gives this process its sidecar token and run id, and keeps a pid file per run so that a later
 * start can find a sidecar left behind. write_pid_file records the child's pid, the run id, and
 * the app's own pid and start time; recover_orphaned_sidecars reads such files back through
 * parse_pid_file and compares them with the running processes. Pids are reused by the system, so a
 * kill also needs a matching image path and a matching DATA_DIR. A file whose app still runs stays
 * in place.
 */
#include "sidecar/identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "platform/process/process.hpp"
#include "util/console.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace velmo::sidecar {

namespace proc = platform::process;
using diagnostics::Level;

namespace {

// Takes one optional '+' and then digits alone: "+42" gives 42, while "-1" and an empty text fail.
// A number too large for T fails as well, and out keeps its earlier value on failure.
template <class T>
bool parse_unsigned(std::string_view s, T& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool is_hex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The words are views into t, so the text must outlive them. Runs of white space yield no empty
// words; start is npos while no word is open.
std::vector<std::string_view> split_ws(std::string_view t) {
    std::vector<std::string_view> words;
    size_t i = 0, start = std::string_view::npos;
    while (i < t.size()) {
        size_t n = util::white_space_len_at(t, i);
        if (n == 0) {
            if (start == std::string_view::npos) start = i;
            ++i;
            continue;
        }
        if (start != std::string_view::npos) words.push_back(t.substr(start, i - start));
        start = std::string_view::npos;
        // White space may take more than one byte in UTF-8, hence the step by its length.
        i += n;
    }
    if (start != std::string_view::npos) words.push_back(t.substr(start));
    return words;
}

// Decodes valid UTF-8 (the input went through to_utf8_lossy) into code points.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        // The lead byte gives the length and the top bits, and later bytes add six bits apiece: C3
        // A9 becomes (0x03 << 6) | 0x29 = 0xE9. The bound on i + k stops a cut-off sequence from
        // reading past the end.
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// The reverse of decode_utf8, appending to out: 0xE9 falls in the two-byte range and gives C3 A9.
void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Lower-cases every code point (the C.UTF-8 wide facet; ASCII only when that locale is missing).
std::string lower_unicode(const std::string& text) {
    // Looked up once per process. The locale is static because the facet pointer is valid only
    // while a locale holding it lives; its constructor throws when the system lacks that locale,
    // which leaves the pointer null.
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (...) {
            return nullptr;
        }
    }();
    std::string out;
    for (char32_t cp : decode_utf8(text)) {
        if (facet != nullptr) {
            cp = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp)));
        } else if (cp >= U'A' && cp <= U'Z') {
            cp = cp - U'A' + U'a';
        }
        encode_utf8(cp, out);
    }
    return out;
}

// Assigns out only on success. An empty file counts as success with an empty text, which
// parse_pid_file then refuses.
bool read_text_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = ss.str();
    return true;
}

std::string candidates_text(const std::vector<fs::path>& candidates) {
    std::string out = "[";
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : util::to_utf8_lossy(candidates[i].string())) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

// Yields two lower-case digits per byte, high half first, so a count of 32 gives 64 characters.
std::string random_hex(std::size_t count, const char* panic_text) {
    std::vector<unsigned char> bytes(count);
    size_t got = 0;
    while (got < count) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from got until the buffer is full.
        ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) util::panic(panic_text);
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// The local static is filled on the first call, also when threads race for it, and then stays the
// same until the process ends. Clients and endpoint answers therefore carry one token.
const std::string& sidecar_token() {
    static const std::string token = random_hex(32, "getrandom for sidecar token");
    return token;
}

const std::string& sidecar_run_id() {
    static const std::string id = random_hex(16, "getrandom for sidecar run id");
    return id;
}

// The run id in the name keeps app instances that share a data folder from overwriting one
// another's file.
fs::path pid_file_path(const fs::path& data_folder, std::string_view run_id) {
    return data_folder / "sidecar.pid.d" / (std::string(run_id) + ".pid");
}

// Failures are printed, not returned, so the caller cannot tell that the file is missing. The
// content goes to a temporary file first, so a reader of the final name does not meet a
// half-written line.
void write_pid_file(const fs::path& data_folder, int child_pid) {
    const fs::path path = pid_file_path(data_folder, sidecar_run_id());
    auto fail = [&](const std::string& error) {
        util::console_line(fmt::format("[orphan] failed to write {}: {}", path.string(), error));
    };
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    const int self = proc::current_process_id();
    // A start time of 0 stands for unknown; recover_orphaned_sidecars has a separate liveness test
    // for it.
    const std::string content = fmt::format("{} {} {} {}", child_pid, sidecar_run_id(), self,
                                            proc::process_start_time(self).value_or(0));
    // The name ends in ".pid.tmp", so its extension is ".tmp" and the scan for ".pid" files passes
    // over a leftover.
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(std::strerror(errno));
    size_t off = 0;
    bool ok = true;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Kept before close, which may change errno.
    int saved = errno;
    // The data is flushed before the rename, so that the final name is not given to content still
    // waiting to be written.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        saved = errno;
    }
    ::close(fd);
    if (!ok) {
        remove_quietly(tmp);
        return fail(std::strerror(saved));
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        remove_quietly(tmp);
        return fail(ec.message());
    }
}

void remove_pid_file(const fs::path& data_folder) {
    remove_quietly(pid_file_path(data_folder, sidecar_run_id()));
}

fs::path exe_in_own_folder(const fs::path& folder, std::string_view name) {
    return folder / std::string(name) / std::string(name);
}

// The given program comes first. For /opt/velmo-search-sidecar/x, the list also gets
// /opt/velmo-builder-sidecar/velmo-builder-sidecar; with another folder name it stays at one
// entry.
std::vector<fs::path> sidecar_image_candidates(const fs::path& sidecar_exe) {
    std::vector<fs::path> out{sidecar_exe};
    const fs::path folder = sidecar_exe.parent_path();
    if (folder.filename() == "velmo-search-sidecar" && folder.has_parent_path() &&
        folder.parent_path() != folder) {
        out.push_back(exe_in_own_folder(folder.parent_path(), "velmo-builder-sidecar"));
    }
    return out;
}

// Both sides of a comparison must pass through here, since links are resolved and case is folded.
// A path that cannot be resolved is used as given.
std::string normalize_image_path(const fs::path& path) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    return lower_unicode(util::to_utf8_lossy((ec ? path : canon).string()));
}

// The first word alone decides success: "4321" gives a pid with complete unset, and so does a line
// whose other words are missing or malformed. The app's values are parsed into locals, so c takes
// them all or none.
std::optional<PidFileContent> parse_pid_file(std::string_view text) {
    auto words = split_ws(text);
    PidFileContent c;
    if (words.empty() || !parse_unsigned(words[0], c.child_pid)) return std::nullopt;
    std::uint32_t app_pid = 0;
    std::uint64_t app_start = 0;
    if (words.size() == 4 && is_hex(words[1]) && parse_unsigned(words[2], app_pid) &&
        parse_unsigned(words[3], app_start)) {
        c.complete = true;
        c.run_id = std::string(words[1]);
        c.app_pid = app_pid;
        c.app_start = app_start;
    }
    return c;
}

namespace {

// True when `dir` (a DATA_DIR value) names `folder`, links and dots resolved.
bool same_folder(const std::optional<std::string>& dir, const fs::path& folder) {
    // An unknown DATA_DIR counts as another folder, which keeps the process from being killed.
    if (!dir || dir->empty()) return false;
    // Trailing slashes go first, so "/data/" and "/data" compare equal, while a lone "/" is kept.
    // The weak form also accepts folders that do not exist.
    auto tidy = [](std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        std::error_code ec;
        const fs::path c = fs::weakly_canonical(fs::path(p), ec);
        return ec ? fs::path(p).lexically_normal() : c;
    };
    return tidy(*dir) == tidy(folder.string());
}

}  // namespace

void recover_orphaned_sidecars(const fs::path& data_folder, const std::vector<fs::path>& candidates,
                               proc::ProcessProbe& probe, std::chrono::milliseconds kill_pause) {
    std::vector<fs::path> files;
    std::error_code ec;
    const fs::path legacy = data_folder / "sidecar.pid";
    if (fs::is_regular_file(legacy, ec)) files.push_back(legacy);
    const fs::path own = pid_file_path(data_folder, sidecar_run_id());
    std::vector<fs::path> launch_files;
    // A missing folder just sets ec and the loop does not run, leaving at most the single file
    // found above.
    for (fs::directory_iterator it(data_folder / "sidecar.pid.d", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        const fs::path& p = it->path();
        // This run's own file names its own sidecar, so it must not be treated as a leftover.
        if (p.extension() != ".pid" || p == own) continue;
        launch_files.push_back(p);
    }
    // Directory order is unspecified; sorting makes the order of handling repeatable.
    std::sort(launch_files.begin(), launch_files.end());
    files.insert(files.end(), launch_files.begin(), launch_files.end());

    std::vector<std::string> wanted;
    for (const auto& c : candidates) wanted.push_back(normalize_image_path(c));

    for (const auto& file : files) {
        std::string text;
        // A file that cannot be read or is not UTF-8 stays on disk, unlike one that reads well but
        // does not parse.
        if (!read_text_file(file, text) || !util::is_valid_utf8(text)) continue;
        auto parsed = parse_pid_file(text);
        if (!parsed) {
            remove_quietly(file);
            util::console_line(fmt::format("[orphan] pid file unreadable: {}", text));
            diagnostics::diag_event("orphan.pidfile_error", Level::Warn, "sidecar pid file unreadable",
                                    {{"error_class", std::string("unparseable")}});
            continue;
        }
        const auto child_pid = parsed->child_pid;
        // A pid above the int range cannot be probed. It leaves child_start empty, so nothing is
        // killed for it.
        const bool pid_fits = child_pid <= static_cast<std::uint32_t>(std::numeric_limits<int>::max());
        const int pid = pid_fits ? static_cast<int>(child_pid) : 0;

        std::optional<std::uint64_t> app_now;
        if (parsed->complete &&
            parsed->app_pid <= static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
            app_now = probe.start_time(static_cast<int>(parsed->app_pid));
        }
        std::optional<std::uint64_t> child_start;
        if (pid_fits) child_start = probe.start_time(pid);
        bool ours = false;
        if (child_start) {
            auto image = probe.image_path(pid);
            if (image) {
                auto norm = normalize_image_path(*image);
                ours = std::find(wanted.begin(), wanted.end(), norm) != wanted.end();
            }
        }
        // Another instance may run with another data folder; its sidecar is never ours to end,
        // whatever a pid file here says.
        const bool this_data_folder =
            ours && same_folder(probe.environment_value(pid, "DATA_DIR"), data_folder);
        const diagnostics::FieldValue pid_field = static_cast<std::uint64_t>(child_pid);

        if (parsed->complete && app_now) {
            // The app is live if its pid still has the recorded start time: recorded 500 but now
            // 900 means the pid was reused. With 0 recorded, an app that started no later than the
            // child passes, as a parent precedes its child; if the child is gone, the app counts
            // as live.
            bool live = parsed->app_start != 0 ? parsed->app_start == *app_now
                                               : (!child_start || *app_now <= child_start.value_or(0));
            if (live) {
                util::console_line(
                    "[orphan] pid file belongs to a LIVE app sharing this data dir - leaving it");
                diagnostics::diag_event("orphan.recovered", Level::Warn, "orphaned sidecar handled",
                                        {{"pid", pid_field}, {"action", std::string("skipped_live")}});
                continue;
            }
        }
        // From here on the file goes whatever happens to the process, so a process left alone is
        // not looked at again through this file.
        remove_quietly(file);
        if (!child_start) continue;
        if (ours && !this_data_folder) {
            util::console_line(fmt::format(
                "[orphan] pid={} is a sidecar of another data folder - leaving alone", child_pid));
            diagnostics::diag_event("orphan.recovered", Level::Warn, "orphaned sidecar handled",
                                    {{"pid", pid_field}, {"action", std::string("skipped")}});
        } else if (ours) {
            util::console_line(fmt::format("[orphan] killing leftover sidecar pid={}", child_pid));
            diagnostics::diag_event("orphan.recovered", Level::Warn, "orphaned sidecar handled",
                                    {{"pid", pid_field}, {"action", std::string("killed")}});
            // The start time read earlier goes with the pid, since the number alone could by now
            // belong to another process.
            probe.kill_tree(pid, *child_start);
            // The pause follows each kill, so three leftovers hold the caller for three pauses.
            std::this_thread::sleep_for(kill_pause);
        } else {
            util::console_line(fmt::format("[orphan] pid={} alive but not running any of {} - leaving alone",
                                           child_pid, candidates_text(candidates)));
            diagnostics::diag_event("orphan.recovered", Level::Warn, "orphaned sidecar handled",
                                    {{"pid", pid_field}, {"action", std::string("skipped")}});
        }
    }
}

}  // namespace velmo::sidecar
