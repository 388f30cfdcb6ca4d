#include "diagnostics/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "diagnostics/text_util.hpp"
#include "util/utf8.hpp"

namespace velmo::diagnostics {
namespace fs = std::filesystem;

namespace {

int open_append(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool file_length(int fd, std::uint64_t& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out = static_cast<std::uint64_t>(st.st_size);
    return true;
}

}  // namespace

fs::path rotated_name(const fs::path& path, std::size_t n) {
    fs::path out = path;
    out += "." + std::to_string(n);
    return out;
}

std::string rotate_logs(const fs::path& path, std::size_t keep) {
    if (keep < 1) keep = 1;
    std::error_code ec;
    const fs::path oldest = rotated_name(path, keep);
    if (fs::exists(oldest, ec)) fs::remove(oldest, ec);
    for (std::size_t i = keep; i >= 2; --i) {
        const fs::path from = rotated_name(path, i - 1);
        if (!fs::exists(from, ec)) continue;
        if (::rename(from.c_str(), rotated_name(path, i).c_str()) != 0) return std::strerror(errno);
    }
    if (::rename(path.c_str(), rotated_name(path, 1).c_str()) != 0) return std::strerror(errno);
    return {};
}

void prune_rotated_logs(const fs::path& path, std::size_t keep, std::chrono::seconds max_age) {
    const auto now = fs::file_time_type::clock::now();
    for (std::size_t n = 1; n <= keep; ++n) {
        const fs::path rotated = rotated_name(path, n);
        std::error_code ec;
        const auto mtime = fs::last_write_time(rotated, ec);
        if (ec) continue;  // missing or unreadable
        if (mtime < now && now - mtime > max_age) fs::remove(rotated, ec);
    }
}

void quarantine_if_corrupt(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;

    // 0: keep reading, 1: sound or undecidable (keep the file), 2: corrupt.
    auto judge = [](std::string& line) -> int {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!util::is_valid_utf8(line)) return 1;
        const std::string_view t = internal::trim_white_space(line);
        if (t.empty()) return 0;
        return t.front() == '{' ? 1 : 2;
    };

    int verdict = 0;
    std::string line;
    char buf[8192];
    while (verdict == 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            verdict = 1;
            break;
        }
        if (n == 0) {
            if (!line.empty()) verdict = judge(line);
            break;
        }
        for (ssize_t i = 0; i < n && verdict == 0; ++i) {
            if (buf[i] == '\n') {
                verdict = judge(line);
                line.clear();
            } else {
                line.push_back(buf[i]);
            }
        }
    }
    ::close(fd);
    if (verdict != 2) return;

    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const long long secs = since.count() < 0 ? 0 : duration_cast<seconds>(since).count();
    fs::path target = path;
    target += ".corrupt-" + std::to_string(secs);
    (void)::rename(path.c_str(), target.c_str());  // on failure the sink appends to the old file
}

FileSink::FileSink(fs::path path, RotationPolicy policy) : path_(std::move(path)), policy_(policy) {}

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

FileSink::Opened FileSink::open(const fs::path& path, RotationPolicy policy) {
    quarantine_if_corrupt(path);
    prune_rotated_logs(path, policy.keep, policy.max_age);
    std::shared_ptr<FileSink> sink(new FileSink(path, policy));
    sink->fd_ = open_append(path);
    if (sink->fd_ < 0) return {std::move(sink), true};
    std::uint64_t length = 0;
    sink->size_ = file_length(sink->fd_, length) ? length : 0;
    return {std::move(sink), false};
}

void FileSink::write(const DiagRecord& record) { write_line(record_to_json(record)); }

std::size_t FileSink::append_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > 0 && done < data.size()) torn_.store(true, std::memory_order_release);
    return done;
}

std::size_t FileSink::append_once(const std::string& data) {
    ssize_t n;
    do {
        n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void FileSink::finish_torn_tail() {
    std::string tail;
    {
        std::lock_guard<std::mutex> guard(tail_lock_);
        tail.swap(tail_);
    }
    if (tail.empty()) return;
    // The cut line's room is still reserved in size_: give back what does not reach the file.
    const std::size_t done = fd_ >= 0 ? append_all(tail) : 0;
    size_.fetch_sub(tail.size() - done, std::memory_order_relaxed);
    if (done == tail.size()) {
        torn_.store(false, std::memory_order_release);
    } else {
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

void FileSink::write_line(std::string line) {
    line.push_back('\n');
    const std::uint64_t len = line.size();
    {
        // The common case: the line fits before rotation and the cap. Its room is reserved, and
        // the append needs no exclusive section: appends to one file land whole, one after another.
        std::shared_lock shared(lock_);
        if (fd_ >= 0 && !torn_.load(std::memory_order_acquire)) {
            const std::uint64_t limit = std::min(policy_.rotate_bytes, policy_.cap_bytes);
            const std::uint64_t at = size_.fetch_add(len, std::memory_order_relaxed);
            if (at + len <= limit) {
                const std::size_t done = append_once(line);
                if (done == len) return;
                if (done == 0) {
                    size_.fetch_sub(len, std::memory_order_relaxed);
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                    return;
                }
                // Cut short: other writers hold the lock too, and a retry here would let their
                // lines land inside this one. New lines go to the exclusive section instead, and
                // the rest of this one is written there before any of them.
                {
                    std::lock_guard<std::mutex> guard(tail_lock_);
                    tail_.append(line, done, std::string::npos);
                }
                torn_.store(true, std::memory_order_release);
                shared.unlock();
                std::unique_lock exclusive(lock_);
                finish_torn_tail();  // nothing left to do when another writer came first
                return;
            }
            size_.fetch_sub(len, std::memory_order_relaxed);
        }
    }
    std::unique_lock exclusive(lock_);
    finish_torn_tail();
    if (fd_ < 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::uint64_t need = len + (torn_.load(std::memory_order_acquire) ? 1 : 0);
    if (size_.load(std::memory_order_relaxed) + need > policy_.rotate_bytes) {
        ::close(fd_);
        fd_ = -1;
        const std::string failure = rotate_logs(path_, policy_.keep);
        fd_ = open_append(path_);
        if (fd_ < 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (failure.empty()) {
            size_.store(0, std::memory_order_relaxed);
            torn_.store(false, std::memory_order_release);
            prune_rotated_logs(path_, policy_.keep, policy_.max_age);
        } else {
            std::uint64_t now_size = 0;
            if (file_length(fd_, now_size)) size_.store(now_size, std::memory_order_relaxed);
        }
        need = len + (torn_.load(std::memory_order_acquire) ? 1 : 0);
    }
    if (size_.load(std::memory_order_relaxed) + need > policy_.cap_bytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // After a torn write the next line starts on a line of its own.
    if (torn_.exchange(false, std::memory_order_acq_rel)) line.insert(line.begin(), '\n');
    const std::size_t done = append_all(line);
    size_.fetch_add(done, std::memory_order_relaxed);
    if (done != line.size()) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void MemorySink::write(const DiagRecord& record) {
    std::lock_guard<std::mutex> guard(lock_);
    if (lines_.size() >= kMaxLines) lines_.pop_front();
    lines_.push_back(record_to_json(record));
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace velmo::diagnostics
