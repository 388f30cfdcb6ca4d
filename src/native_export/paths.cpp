/*
 * Both tests share one guard, which keeps out any string that c_str() would cut at an inner NUL,
 * since the system would then look up a different path.
 */
#include "native_export/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velmo::native_export {
namespace {

bool usable(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

}  // namespace

bool is_existing_file(const std::string& path) {
    if (!usable(path)) return false;
    struct stat st {};
    // Devices and pipes pass here too; only folders are refused.
    if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
    return errno == EACCES && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_readable_metadata(const std::string& path) {
    struct stat st {};
    return usable(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace velmo::native_export
