/*
 * Writes a ZIP archive front to back without seeking: each entry is deflated in memory, then its
 * header and data are appended, and a directory of all entries closes the archive. The calls go
 * create, add for each entry, finish, close; close does not call finish, and without it the file
 * has no directory. `offset_` counts the bytes written and supplies the positions the directory
 * needs, while `entries_` keeps what has to be repeated there.
 */
#include "diagnostics/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace velmo::diagnostics::internal {
namespace {

// ZIP fields are little-endian: 0x0314 is stored as the bytes 14 03.
void le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

constexpr std::uint16_t kVersionNeeded = 20;             // deflate
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, 2.0
// Marks a name as UTF-8; it is set only for names with bytes outside ASCII.
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;

}  // namespace

ZipWriter::~ZipWriter() { abandon(); }

// Can be called repeatedly, and after close, because the descriptor is reset to -1.
void ZipWriter::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status ZipWriter::create(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return err(std::string(std::strerror(errno)));
    offset_ = 0;
    entries_.clear();
    return {};
}

Status ZipWriter::put(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    // write may accept only part of the data or be interrupted, so the loop goes on from `done`.
    // Zero progress is an error, as it could otherwise loop forever. `offset_` moves only after
    // full success, so an archive cannot be continued after a failed write.
    while (done < n) {
        ssize_t w = ::write(fd_, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return err(std::string(std::strerror(errno)));
        if (w == 0) return err("short write");
        done += static_cast<std::size_t>(w);
    }
    offset_ += n;
    return {};
}

Status ZipWriter::add(std::string_view name, std::string_view content, int level) {
    if (fd_ < 0) return err("archive is not open");
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // Sizes and offsets are 32-bit fields whose largest value is reserved for the large-file
    // format, hence >= and not >.
    if (content.size() >= kMax || offset_ >= kMax)
        return err("entry too large for a zip without large-file support");

    z_stream z{};
    // Negative window bits produce raw deflate data without the zlib wrapper, which is what ZIP
    // stores.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return err("deflate init failed");
    // deflateBound gives room for the worst case, so a single call with Z_FINISH can complete the
    // stream.
    std::string packed(deflateBound(&z, static_cast<uLong>(content.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t packed_size = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return err("deflate failed");
    packed.resize(packed_size);
    if (packed.size() >= kMax) return err("entry too large for a zip without large-file support");

    Entry e;
    e.name = std::string(name);
    e.crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    e.compressed = static_cast<std::uint32_t>(packed.size());
    e.size = static_cast<std::uint32_t>(content.size());
    // Taken before the header is written, so it points at the header. It is 30 bytes plus the
    // name: after "a.txt" with 10 packed bytes, the next entry starts at 45.
    e.offset = static_cast<std::uint32_t>(offset_);

    std::string header;
    le32(header, 0x04034b50);
    le16(header, kVersionNeeded);
    le16(header, is_ascii(name) ? 0 : kUtf8NameFlag);
    le16(header, Z_DEFLATED);
    le16(header, kDosTime);
    le16(header, kDosDate);
    le32(header, e.crc);
    le32(header, e.compressed);
    le32(header, e.size);
    le16(header, static_cast<std::uint16_t>(name.size()));
    le16(header, 0);
    header.append(name);
    if (auto s = put(header.data(), header.size()); !s) return s;
    if (auto s = put(packed.data(), packed.size()); !s) return s;
    entries_.push_back(std::move(e));
    return {};
}

Status ZipWriter::finish() {
    if (fd_ < 0) return err("archive is not open");
    if (offset_ >= std::numeric_limits<std::uint32_t>::max() || entries_.size() >= 0xFFFF)
        return err("archive too large for a zip without large-file support");
    // Saved before put moves `offset_` past the directory.
    const std::uint32_t dir_offset = static_cast<std::uint32_t>(offset_);
    std::string dir;
    for (const Entry& e : entries_) {
        le32(dir, 0x02014b50);
        le16(dir, kVersionMadeBy);
        le16(dir, kVersionNeeded);
        le16(dir, is_ascii(e.name) ? 0 : kUtf8NameFlag);
        le16(dir, Z_DEFLATED);
        le16(dir, kDosTime);
        le16(dir, kDosDate);
        le32(dir, e.crc);
        le32(dir, e.compressed);
        le32(dir, e.size);
        le16(dir, static_cast<std::uint16_t>(e.name.size()));
        le16(dir, 0);               // extra field
        le16(dir, 0);               // comment
        le16(dir, 0);               // disk number
        le16(dir, 0);               // internal attributes
        // The upper 16 bits hold the Unix mode.
        le32(dir, 0100644u << 16);  // regular file, rw-r--r--
        le32(dir, e.offset);
        dir.append(e.name);
    }
    std::string end;
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    le16(end, static_cast<std::uint16_t>(entries_.size()));
    le16(end, static_cast<std::uint16_t>(entries_.size()));
    // The size is read before the end record is appended, since it must cover the directory alone.
    le32(end, static_cast<std::uint32_t>(dir.size()));
    le32(end, dir_offset);
    le16(end, 0);  // no comment
    dir.append(end);
    return put(dir.data(), dir.size());
}

Status ZipWriter::close() {
    if (fd_ < 0) return err("archive is not open");
    const int synced = ::fsync(fd_);
    // Saved at once, because ::close may overwrite errno.
    const int sync_errno = errno;
    const int rc = ::close(fd_);
    // Reset before the results are checked, so the destructor does not close the descriptor again
    // after an error.
    fd_ = -1;
    // EINVAL is let pass: it means that the target does not support syncing.
    if (synced != 0 && sync_errno != EINVAL) return err(std::string(std::strerror(sync_errno)));
    if (rc != 0) return err(std::string(std::strerror(errno)));
    return {};
}

}  // namespace velmo::diagnostics::internal
