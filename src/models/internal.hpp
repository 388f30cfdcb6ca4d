// Small helpers shared by the model store's files: error texts, the standard-error line, an owning
// file descriptor and the opens and reads that never follow a link or block on a special file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace velmo::models::internal {

// "No such file or directory (os error 2)".
inline std::string os_error_text(int e) {
    return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}
inline std::string os_error_text(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category()
               ? os_error_text(ec.value())
               : ec.message();
}

// An owned file descriptor, closed when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);
    // Closes now; the close's own result (0, or -1 with errno set).
    int close();

  private:
    int fd_ = -1;
};

// Opens the regular file at `path` with `flags` (O_RDONLY, or O_WRONLY | O_APPEND and the like),
// never through a link at the last component and without blocking on a FIFO or device: anything
// that is not a regular file is refused with "<path> is not a regular file". The OS error text on
// other failures.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags);

// The whole content of the file at `path` (a link to a regular file is followed); nothing when it
// is missing, unreadable or not a regular file (a FIFO is never waited for).
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// One read(2) of up to `size` bytes into `buffer`, tried again when a signal breaks it: the count
// read (0 at the end of the file) or the OS error text.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// Reads `fd` to its end in 1 MiB pieces, handing each to `sink`; the OS error text on failure.
template <class Sink>
Status read_to_end(int fd, Sink&& sink);

Status read_fd_pieces(int fd, void (*sink)(void*, const char*, std::size_t), void* ctx);

template <class Sink>
Status read_to_end(int fd, Sink&& sink) {
    return read_fd_pieces(
        fd,
        [](void* c, const char* p, std::size_t n) {
            (*static_cast<std::remove_reference_t<Sink>*>(c))(p, n);
        },
        &sink);
}

}  // namespace velmo::models::internal
