/*
 * Wraps POSIX descriptors and reads so that their owners neither leak nor block. UniqueFd gives up
 * its descriptor before an explicit close, so the destructor cannot close it twice. Both openers
 * check the type with fstat on the open descriptor, not on the path, so the file checked is the
 * file read. read_fd_pieces loops over read_some, which hides interrupted calls.
 */
#include "models/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace velmo::models::internal {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    return ::close(release());
}

// `flags` must not hold O_CREAT, since no mode is passed to open.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // ELOOP: the last component is a link. ENXIO: a FIFO without a reader, opened for writing.
        if (errno == ELOOP || errno == ENXIO) return err(path.string() + " is not a regular file");
        return err(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return err(path.string() + " is not a regular file");
    // Regular files ignore O_NONBLOCK; it is dropped so that the descriptor behaves as usual.
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// An empty file gives an empty string; a read error midway drops the text gathered so far.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// `size` must be above zero, or the 0 returned looks like the end of the file.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return err(os_error_text(errno));
    }
}

Status read_fd_pieces(int fd, void (*sink)(void*, const char*, std::size_t), void* ctx) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        const std::size_t n = VELMO_TRY(read_some(fd, buf.data(), buf.size()));
        if (n == 0) return {};
        // The buffer is reused, so the sink must copy what it wants to keep.
        sink(ctx, buf.data(), n);
    }
}

}  // namespace velmo::models::internal
