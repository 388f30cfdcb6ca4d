/*
 * Appends records as JSON lines to a log file that rotates by size, with a bounded in-memory list
 * as another destination. FileSink::open sets a malformed log aside, prunes old rotations and
 * opens the file. write_line first tries the shared path: it reserves room in size_, then writes
 * through a slot with its own descriptor. Lines that do not fit, or that come while torn_ is set,
 * take the exclusive lock, where finish_cuts repairs lines cut short before write_alone rotates,
 * checks the cap and appends. Lines the file sink cannot store are counted in dropped_.
 */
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

// O_APPEND makes each write land at the current end of the file, which the shared path relies on
// when several slots write to one log.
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
    // Works from the oldest down so that no rename overwrites a file still to be moved: with keep
    // = 5, .4 becomes .5, then .3 becomes .4, down to .1 becoming .2. Gaps are skipped, and with
    // keep = 1 the loop does not run.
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
        // A file exactly max_age old is still kept, and so is one whose time stamp lies in the
        // future.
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
            // A last line without a line feed is judged too. A file that is empty or blank
            // throughout ends with verdict 0 and is kept.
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
    close_slots();
    if (fd_ >= 0) ::close(fd_);
}

FileSink::Opened FileSink::open(const fs::path& path, RotationPolicy policy) {
    // Must come before open_append: an open descriptor follows its file through a rename, so later
    // lines would go into the file set aside.
    quarantine_if_corrupt(path);
    prune_rotated_logs(path, policy.keep, policy.max_age);
    std::shared_ptr<FileSink> sink(new FileSink(path, policy));
    sink->fd_ = open_append(path);
    if (sink->fd_ < 0) return {std::move(sink), true};
    struct stat st {};
    if (::fstat(sink->fd_, &st) == 0) {
        sink->size_ = static_cast<std::uint64_t>(st.st_size);
        sink->dev_ = st.st_dev;
        sink->ino_ = st.st_ino;
    }
    return {std::move(sink), false};
}

void FileSink::write(const DiagRecord& record) { write_line(record_to_json(record)); }

std::size_t FileSink::append_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t FileSink::append_once(int fd, const std::string& data) {
    ssize_t n;
    do {
        n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The caller holds lock_ shared and slot.lock. Opening by path may reach another file, if the log
// was moved or replaced, so device and inode are compared with those of fd_; -1 sends the line to
// the exclusive path.
int FileSink::slot_fd(Slot& slot) {
    if (slot.fd >= 0) return slot.fd;
    const int fd = open_append(path_);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
        ::close(fd);  // the path no longer names the log fd_ writes to
        return -1;
    }
    slot.fd = fd;
    return fd;
}

// Takes no slot lock: the callers either hold lock_ alone or are the destructor. Setting -1 makes
// slot_fd open the new log after a rotation.
void FileSink::close_slots() {
    for (Slot& slot : slots_) {
        if (slot.fd >= 0) ::close(slot.fd);
        slot.fd = -1;
    }
}

bool FileSink::blank_in_place(std::uint64_t from, std::uint64_t to) {
    if (to <= from) return true;
    int fd;
    do {
        // No O_APPEND here, because on Linux pwrite on such a descriptor appends whatever the
        // offset, and no O_CREAT, so that a missing log is not created.
        fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    // The bytes are in the file already, so this needs no room the disk may not have.
    std::string fill(static_cast<std::size_t>(to - from), ' ');
    fill.back() = '\n';
    std::size_t done = 0;
    while (ok && done < fill.size()) {
        const ssize_t n =
            ::pwrite(fd, fill.data() + done, fill.size() - done, static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

void FileSink::finish_cuts() {
    std::vector<Cut> cuts;
    {
        std::lock_guard<std::mutex> guard(cuts_lock_);
        cuts.swap(cuts_);
    }
    if (cuts.empty()) return;
    std::uint64_t length = 0;
    if (fd_ < 0 || !file_length(fd_, length)) {
        dropped_.fetch_add(cuts.size(), std::memory_order_relaxed);
        return;
    }
    // Other writers may have appended after a fragment before they saw it: such a fragment
    // becomes a blank line and its line is written again whole. Only a fragment that still ends
    // the file is completed where it is.
    // (Shared writers write only while the log ends on a whole line, so only a cut can end it.)
    bool ends_mid_line = false;
    std::vector<std::string> again;
    for (Cut& cut : cuts) {
        if (!cut.end_known) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            ends_mid_line = true;
            continue;
        }
        // Say 50 bytes of a 120-byte line were written and end at 1050. If the log is 1050 long,
        // the other 70 follow directly; if it has grown to 1200, bytes 1000 to 1049 are blanked
        // and the whole line is queued in `again`.
        if (cut.end == length) {
            const std::string rest = cut.line.substr(cut.done);
            const std::size_t n = append_all(fd_, rest);
            length += n;
            if (n != rest.size()) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                ends_mid_line = true;
            }
            continue;
        }
        if (blank_in_place(cut.end - cut.done, cut.end)) {
            again.push_back(std::move(cut.line));
        } else {
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Replaces the full reservations that cut lines left in size_ with the measured length. Both
    // stores must precede the loop below, since write_alone reads size_ and torn_, and the
    // blanking must be over by then because write_alone may rotate the file.
    size_.store(length, std::memory_order_relaxed);
    torn_.store(ends_mid_line, std::memory_order_release);
    for (std::string& line : again) write_alone(std::move(line));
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
            // Reserving first keeps writers from passing the limit together. With the default
            // 5,242,880 and size_ at 5,242,800, two 60-byte lines get 5,242,800 and 5,242,860 as
            // `at`; the first ends at 5,242,860 and fits, the second would end at 5,242,920 and
            // gives its room back.
            const std::uint64_t at = size_.fetch_add(len, std::memory_order_relaxed);
            if (at + len <= limit) {
                // Each thread draws a number once and keeps it; threads 0 and 16 share slot 0,
                // where slot.lock keeps them apart.
                thread_local const std::size_t t_slot = [] {
                    static std::atomic<std::size_t> next{0};
                    return next.fetch_add(1, std::memory_order_relaxed);
                }();
                Slot& slot = slots_[t_slot % kSlots];
                std::unique_lock own(slot.lock);
                const int fd = slot_fd(slot);
                if (fd >= 0) {
                    const std::size_t done = append_once(fd, line);
                    if (done == len) return;
                    if (done == 0) {
                        size_.fetch_sub(len, std::memory_order_relaxed);
                        dropped_.fetch_add(1, std::memory_order_relaxed);
                        return;
                    }
                    // Cut short. A retry here could land after other writers' lines, so the rest
                    // is written alone, and the slot's own description tells where the cut ends.
                    Cut cut;
                    // Read while slot.lock is held, as another thread on this slot would move the
                    // offset. After an O_APPEND write it stands right behind the bytes written.
                    const off_t end = ::lseek(fd, 0, SEEK_CUR);
                    own.unlock();
                    cut.end_known = end >= 0;
                    cut.end = end >= 0 ? static_cast<std::uint64_t>(end) : 0;
                    cut.done = done;
                    cut.line = std::move(line);
                    {
                        std::lock_guard<std::mutex> guard(cuts_lock_);
                        cuts_.push_back(std::move(cut));
                    }
                    // Set after the cut is queued and before the shared lock goes, so whoever gets
                    // the exclusive lock next finds the cut in cuts_.
                    torn_.store(true, std::memory_order_release);
                    // A shared_mutex cannot be upgraded; asking for the exclusive lock while still
                    // holding the shared one could deadlock.
                    shared.unlock();
                    std::unique_lock exclusive(lock_);
                    finish_cuts();  // nothing left to do when another writer came first
                    return;
                }
            }
            size_.fetch_sub(len, std::memory_order_relaxed);
        }
    }
    std::unique_lock exclusive(lock_);
    finish_cuts();
    write_alone(std::move(line));
}

void FileSink::write_alone(std::string line) {
    const std::uint64_t len = line.size();
    if (fd_ < 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::uint64_t need = len + (torn_.load(std::memory_order_acquire) ? 1 : 0);
    if (size_.load(std::memory_order_relaxed) + need > policy_.rotate_bytes) {
        // The descriptors must be closed before the rename, or they would go on writing into the
        // file now called .1.
        close_slots();
        ::close(fd_);
        fd_ = -1;
        const std::string failure = rotate_logs(path_, policy_.keep);
        fd_ = open_append(path_);
        if (fd_ < 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        struct stat st {};
        const bool known = ::fstat(fd_, &st) == 0;
        if (known) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        if (failure.empty()) {
            size_.store(0, std::memory_order_relaxed);
            torn_.store(false, std::memory_order_release);
            prune_rotated_logs(path_, policy_.keep, policy_.max_age);
        } else if (known) {
            // After a failed rotation the path may still name the full log, so the real size is
            // taken and lines go on being appended up to cap_bytes. Rotation is tried again with
            // each later line that would pass rotate_bytes.
            size_.store(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
        }
        need = len + (torn_.load(std::memory_order_acquire) ? 1 : 0);
    }
    // Checked before torn_ is cleared, so a line dropped here leaves the mark for the next one.
    if (size_.load(std::memory_order_relaxed) + need > policy_.cap_bytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // After a torn write the next line starts on a line of its own.
    if (torn_.exchange(false, std::memory_order_acq_rel)) line.insert(line.begin(), '\n');
    const std::size_t done = append_all(fd_, line);
    size_.fetch_add(done, std::memory_order_relaxed);
    if (done != line.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (done > 0) torn_.store(true, std::memory_order_release);
    }
}

void MemorySink::write(const DiagRecord& record) {
    std::lock_guard<std::mutex> guard(lock_);
    // Beyond 512 lines the oldest goes, and dropped() does not count it.
    if (lines_.size() >= kMaxLines) lines_.pop_front();
    lines_.push_back(record_to_json(record));
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace velmo::diagnostics
