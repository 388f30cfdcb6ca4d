/*
 * Turns a proposed region name into a safe file name, then claims and fills a cache file for its
 * key. The write runs in two phases: under the process-wide claims lock it picks or creates a path
 * and fetches that path's writer lock, then it writes the bytes under the writer lock alone. A
 * slow write therefore holds up neither new claims nor writes to other files. Claims are recorded
 * once and kept until the process ends.
 */
#include "native_export/regions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace velmo::native_export {
namespace {

namespace fs = std::filesystem;

// Which key owns each file this process created, and one write lock per file so that two exports of
// the same region never interleave their bytes.
struct RegionClaims {
    // Guards both maps, and is released before a writer mutex is locked.
    std::mutex mutex;
    // Full path to identity key. A file deleted from outside still belongs to its key, whose next
    // write creates it again.
    std::map<std::string, std::string> owners;
    std::map<std::string, std::shared_ptr<std::mutex>> writers;
};

RegionClaims& claims() {
    static RegionClaims c;
    return c;
}

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

Err<NativeExportError> fail(NativeExportCode code, std::string message) {
    return Err<NativeExportError>{NativeExportError{code, std::move(message)}};
}

bool ieq_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Letter case is ignored, and COM and LPT need exactly one digit from 1 to 9: "com1" is reserved,
// "com0" and "com10" are not.
bool reserved_device_name(std::string_view stem) {
    static constexpr std::string_view kFixed[] = {"CON", "PRN", "AUX", "NUL"};
    for (auto r : kFixed)
        if (ieq_ascii(stem, r)) return true;
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
        return ieq_ascii(stem.substr(0, 3), "COM") || ieq_ascii(stem.substr(0, 3), "LPT");
    return false;
}

// Writes every byte, repeating interrupted writes; the cause of a failure as text.
std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // Without this exit, a write that makes no progress would repeat forever.
        if (n == 0) return std::string("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace

// For example, "Löop  1.wav" becomes "L_op_1.wav": the two-byte letter gives one underscore and
// the two spaces collapse into one.
std::optional<std::string> sanitize_region_name(std::string_view name) {
    // Tested on the raw name, because the loop below would collapse "a..b" into "a.b" and hide the
    // dots.
    if (name.find("..") != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(name.size());
    auto append = [&](char c, bool collapse) {
        if (collapse && !out.empty() && out.back() == c) return;
        out.push_back(c);
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its character was handled at its lead
        const char c = static_cast<char>(b);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
            c == '-')
            append(c, false);
        else if (c == '.' || c == '_')
            append(c, true);
        else
            append('_', true);  // any other character, one per character whatever its encoded length
    }
    if (out.empty()) return std::nullopt;
    // After this strip ".wav" is just "wav" and fails the extension test, so an accepted name has
    // at least one character before its extension.
    const std::size_t lead = out.find_first_not_of("-._");
    if (lead == std::string::npos) return std::nullopt;
    out.erase(0, lead);
    if (out.size() < 4 || !ieq_ascii(std::string_view(out).substr(out.size() - 4), ".wav"))
        return std::nullopt;
    // The stem ends at the first dot, so "con.mix.wav" becomes "_con.mix.wav". The added byte
    // counts towards the length limit checked next.
    if (reserved_device_name(std::string_view(out).substr(0, out.find('.')))) out.insert(0, "_");
    if (out.size() > kMaxRegionNameBytes) return std::nullopt;
    return out;
}

Result<std::string, NativeExportError> write_region_file(const fs::path& data_folder, std::string_view name,
                                                         std::string_view key,
                                                         std::span<const std::uint8_t> wav) {
    const fs::path folder = regions_folder(data_folder);
    const auto file_name = sanitize_region_name(name);
    // Name and key are checked before the folder is created, so a refused request leaves nothing
    // on disk.
    if (!file_name) return fail(NativeExportCode::write_invalid_name, "invalid name");
    if (key.empty()) return fail(NativeExportCode::write_missing_key, "missing region identity key");

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(NativeExportCode::write_dir_create_failed,
                    "creating the regions cache directory failed: " + os_error(ec.value()));

    // Claim a file under the lock: the key's own file, or a new one created only if no file of that
    // name exists.
    std::string target;
    int fresh_fd = -1;
    std::shared_ptr<std::mutex> writer;
    {
        auto& c = claims();
        std::lock_guard<std::mutex> lock(c.mutex);
        const std::string stem = file_name->substr(0, file_name->size() - 4);
        const std::string ext = file_name->substr(file_name->size() - 4);
        // Tries "kick.wav", then "kick-2.wav", up to "kick-512.wav". If another key owns the first
        // and the second is free, this key gets "kick-2.wav".
        for (int n = 1; n <= kRegionNameVariants && target.empty(); ++n) {
            const std::string candidate = n == 1 ? *file_name : fmt::format("{}-{}{}", stem, n, ext);
            // Later suffixes are never shorter, so the search stops here and ends as exhausted
            // names.
            if (candidate.size() > kMaxRegionNameBytes) break;
            const std::string path = (folder / candidate).string();
            if (auto it = c.owners.find(path); it != c.owners.end()) {
                if (it->second == key) target = path;
                continue;
            }
            // O_EXCL makes the existence test and the creation one step, so a file or link already
            // there gives EEXIST and the next variant is tried.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return fail(NativeExportCode::write_claim_create_failed,
                            "creating a region file failed: " + os_error(errno));
            }
            c.owners.emplace(path, std::string(key));
            fresh_fd = fd;
            target = path;
        }
        if (target.empty())
            return fail(NativeExportCode::write_names_exhausted,
                        fmt::format("no free region filename after {} variants", kRegionNameVariants));
        // A new entry starts as a null pointer and gets its mutex on first use; later exports to
        // this path share it.
        auto& w = c.writers[target];
        if (!w) w = std::make_shared<std::mutex>();
        writer = w;
    }

    std::lock_guard<std::mutex> write_lock(*writer);
    if (fresh_fd >= 0) {
        const auto cause = write_all(fresh_fd, wav);
        ::close(fresh_fd);
        // The claim outlives a failed write, so a retry with the same key finds this path and
        // takes the rewrite branch.
        if (cause)
            return fail(NativeExportCode::write_fresh_write_failed,
                        "writing the region bytes failed: " + *cause);
        return target;
    }
    // The key's own file, never what a link put in its place points to.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return fail(NativeExportCode::write_rewrite_failed,
                    "rewriting this key's region file failed: " + os_error(errno));
    // The open has just emptied the file, so no tail of a longer earlier version remains.
    const auto cause = write_all(fd, wav);
    ::close(fd);
    if (cause)
        return fail(NativeExportCode::write_rewrite_failed,
                    "rewriting this key's region file failed: " + *cause);
    return target;
}

}  // namespace velmo::native_export
