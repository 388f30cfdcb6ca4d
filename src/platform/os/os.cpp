/*
 * Describes the host and the running program as text. The architecture comes from uname, the
 * version from the first os-release file that opens, and the program's path from the process
 * module. The release name and the path may hold bytes that are not UTF-8, so both go through
 * to_utf8_lossy. A failed uname or no readable release file gives an empty string rather than an
 * error.
 */
#include "platform/os/os.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/process/process.hpp"
#include "util/utf8.hpp"

namespace velmo::platform::os {

std::string os_name() { return "linux"; }

std::string os_arch() {
    struct utsname u {};
    if (uname(&u) != 0) return "";
    return u.machine;
}

namespace {

// Undoes the shell-style quoting os-release values use ("..." with backslash escapes, or '...').
std::string unquote(std::string_view v) {
    // Single quotes keep backslashes as they are; the length test stops a lone quote from counting
    // as both ends.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        v = v.substr(1, v.size() - 2);
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) {
                out += v[++i];
            } else {
                out += v[i];
            }
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

std::string pretty_name_from_os_release(std::string_view text) {
    std::string found;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view key = "PRETTY_NAME=";
        // A later PRETTY_NAME line replaces an earlier one, as it would if a shell read the file.
        if (line.substr(0, key.size()) == key) found = unquote(line.substr(key.size()));
        // After an unterminated last line this is one past the size, which ends the loop.
        pos = end + 1;
    }
    return util::to_utf8_lossy(found);
}

std::string os_version_text() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        return pretty_name_from_os_release(ss.str());
    }
    return "";
}

Result<std::string> exe_path_text() {
    const auto path = VELMO_TRY(process::current_executable_path());
    return util::to_utf8_lossy(path.native());
}

}  // namespace velmo::platform::os
