/*
 * Unpacks a gzip-compressed tar into a staging folder under a size cap, then swaps that folder in
 * as the models folder. Data is pulled: the loop in unpack_tar_gz asks TarReader for an entry,
 * TarReader reads from TarStream, and libarchive calls back for compressed pieces. An entry's
 * type, name and size are checked before anything of it is written, and its data must be consumed
 * before the next header is read. An unpack error leaves the files written so far for the caller
 * to remove. install_unpacked_models then checks sizes, writes the marker and does the renames.
 */
#include "models/install.hpp"

#include <archive.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "models/folder.hpp"
#include "models/internal.hpp"
#include "util/utf8.hpp"

namespace velmo::models {

namespace fs = std::filesystem;
using internal::open_regular_file;
using internal::os_error_text;
using internal::UniqueFd;

namespace {

constexpr std::size_t kBlock = 512;

// The decompressed tar stream: libarchive undoes the gzip layer, the tar headers are read here so
// that every type flag (global headers included) reaches our checks.
class TarStream {
  public:
    ~TarStream() {
        if (a_) archive_read_free(a_);
    }
    Status open(const ArchivePieces& pieces) {
        // Kept by address, like `this` in the open call below, so the source must outlive the
        // stream and the stream must not move once opened.
        pieces_ = &pieces;
        a_ = archive_read_new();
        if (!a_) return err(std::string("out of memory"));
        archive_read_support_filter_gzip(a_);
        archive_read_support_format_raw(a_);
        if (archive_read_open(a_, this, nullptr, &TarStream::next_piece, nullptr) != ARCHIVE_OK)
            return err(error_text());
        struct archive_entry* e = nullptr;
        if (archive_read_next_header(a_, &e) != ARCHIVE_OK) return err(error_text());
        // The raw format takes uncompressed input too, so without this check a plain tar would be
        // accepted.
        if (archive_filter_code(a_, 0) != ARCHIVE_FILTER_GZIP) return err(std::string("not a gzip stream"));
        return {};
    }
    // Up to n of the next bytes, in place (valid until the next call): empty at the end of the
    // stream, or an error.
    Result<std::string_view> take(std::size_t n) {
        // A loop, because a block of zero bytes would otherwise look like the end of the stream to
        // callers.
        while (pos_ == len_) {
            if (eof_) return std::string_view();
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(a_, &block, &size, &offset);
            if (r == ARCHIVE_EOF) {
                eof_ = true;
                return std::string_view();
            }
            if (r != ARCHIVE_OK) return err(error_text());
            data_ = static_cast<const char*>(block);
            pos_ = 0;
            len_ = size;
        }
        // Stops at the end of the current block, so a caller may get fewer than n bytes and has to
        // ask again for the rest.
        const std::size_t n_taken = std::min(n, len_ - pos_);
        std::string_view v(data_ + pos_, n_taken);
        pos_ += n_taken;
        return v;
    }
    // Reads exactly n bytes; the count read when the stream ended first, or an error.
    Result<std::size_t> read(char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const auto piece = VELMO_TRY(take(n - got));
            if (piece.empty()) break;
            std::memcpy(out + got, piece.data(), piece.size());
            got += piece.size();
        }
        return got;
    }

  private:
    // libarchive's read callback: the next piece of the compressed stream, 0 at its end.
    static la_ssize_t next_piece(struct archive* a, void* self, const void** buffer) {
        auto piece = (*static_cast<TarStream*>(self)->pieces_)();
        if (!piece) {
            // Stores the source's own message in the archive handle, from where error_text() hands
            // it on.
            archive_set_error(a, EIO, "%s", piece.error().c_str());
            return -1;
        }
        *buffer = piece->data();
        // An empty piece gives 0, which libarchive takes as the end of the input.
        return static_cast<la_ssize_t>(piece->size());
    }
    std::string error_text() const {
        const char* t = a_ ? archive_error_string(a_) : nullptr;
        return t ? t : "unreadable gzip stream";
    }
    const ArchivePieces* pieces_ = nullptr;
    struct archive* a_ = nullptr;
    const char* data_ = nullptr;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

// Reads a numeric header field as octal text or, when the top bit of the first byte is set, as
// big-endian binary. The octal text "0000644" followed by NUL gives 420. Nullopt means malformed
// or too large for 64 bits.
std::optional<std::uint64_t> parse_number(const char* field, std::size_t len) {
    auto b = reinterpret_cast<const unsigned char*>(field);
    if (b[0] & 0x80) {                          // base-256
        if (b[0] != 0x80) return std::nullopt;  // negative or out of range
        std::uint64_t v = 0;
        for (std::size_t i = 1; i < len; ++i) {
            // A set bit in the top byte would be lost by the shift of 8; the octal loop makes the
            // same test for its top three bits.
            if (v >> 56) return std::nullopt;
            v = (v << 8) | b[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < len && field[i] == ' ') ++i;
    std::uint64_t v = 0;
    bool any = false;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v >> 61) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
        any = true;
    }
    // After the digits only spaces and NULs may follow, so "12x" is refused instead of being read
    // as 10.
    for (; i < len; ++i)
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    // A blank field counts as zero, not as an error.
    if (!any) return 0;
    return v;
}

// Bounded by len because a field filled to its last byte, such as a 100-character name, has no
// NUL.
std::string field_text(const char* f, std::size_t len) { return std::string(f, strnlen(f, len)); }

struct TarEntry {
    unsigned char type = 0;
    std::string path;  // raw bytes
    std::uint64_t size = 0;
    std::uint64_t mode = 0;
};

// The next entry with long names and pax headers applied; nullopt at the end of the archive. Every
// header block and extension record read is charged against the cap as it comes; the entries the
// caller takes are charged by the caller (`charge`), after its own checks.
class TarReader {
  public:
    TarReader(TarStream& s, std::uint64_t cap) : s_(s), cap_(cap) {}

    // False (and over_cap() true from then on) when the counted bytes pass the cap.
    bool charge(std::uint64_t n) {
        // Saturates, so a huge declared size cannot wrap the count back under the cap. Padding is
        // not counted: a 700-byte file costs 512 + 700 = 1212. Reaching the cap exactly is still
        // allowed.
        counted_ = n > std::numeric_limits<std::uint64_t>::max() - counted_
                       ? std::numeric_limits<std::uint64_t>::max()
                       : counted_ + n;
        if (counted_ > cap_) over_cap_ = true;
        return !over_cap_;
    }
    bool over_cap() const { return over_cap_; }

    // Loops over extension records until it meets a real entry. The caller must consume that entry
    // with data() or skip() before calling again, or its data would be read as a header.
    Result<std::optional<TarEntry>> next() {
        // Local to one call, so a long name or pax value applies to the entry that follows it and
        // to no later one.
        std::optional<std::string> long_name, pax_path;
        std::optional<std::uint64_t> pax_size;
        for (;;) {
            char h[kBlock];
            const auto got = VELMO_TRY(s_.read(h, kBlock));
            if (got == 0) return std::optional<TarEntry>();  // ended between two entries
            if (got < kBlock) return err(std::string("truncated tar header"));
            bool zero = true;
            for (char c : h)
                if (c) zero = false;
            // One zero block is enough to end the archive; what follows it is not read.
            if (zero) return std::optional<TarEntry>();  // end-of-archive marker
            auto sum = parse_number(h + 148, 8);
            std::uint64_t want = 0;
            // The sum runs over unsigned bytes, with the eight bytes of the checksum field itself
            // counted as spaces, which add 8 * 32 = 256.
            for (std::size_t i = 0; i < kBlock; ++i)
                want += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
            if (!sum || *sum != want) return err(std::string("bad tar header checksum"));
            auto size = parse_number(h + 124, 12);
            if (!size) return err(std::string("bad size field in tar header"));
            unsigned char type = static_cast<unsigned char>(h[156]);
            // Type 'g' is not handled here: it goes back as an ordinary entry, and unpack_tar_gz
            // refuses it by type. The data of 'K' is read to keep the stream in step but is not
            // used, since link entries are refused as well.
            if (type == 'L' || type == 'K' || type == 'x') {
                // Charged before the data is read. The caller tells this failure from a corrupt
                // header through over_cap().
                if (!charge(kBlock) || !charge(*size)) return err(std::string("over the size cap"));
                const std::string data = VELMO_TRY(read_data(*size));
                if (type == 'L') long_name = field_text(data.data(), data.size());
                if (type == 'x') VELMO_TRY_STATUS(parse_pax(data, pax_path, pax_size));
                continue;
            }
            TarEntry e;
            e.type = type;
            // A pax size replaces the header's, and it also decides how many data bytes are read
            // and charged.
            e.size = pax_size.value_or(*size);
            // An unreadable mode becomes 0, which means no execute bits, and does not fail the
            // entry.
            e.mode = parse_number(h + 100, 8).value_or(0);
            // A pax path wins over a GNU long name, and both win over the name in the header.
            if (pax_path) {
                e.path = *pax_path;
            } else if (long_name) {
                e.path = *long_name;
            } else {
                std::string name = field_text(h, 100);
                // The six bytes include the NUL, so GNU headers, which have a space there, do not
                // match; their bytes at offset 345 are not a path prefix.
                bool posix_ustar = std::memcmp(h + 257, "ustar\0", 6) == 0;
                std::string prefix = posix_ustar ? field_text(h + 345, 155) : std::string();
                e.path = prefix.empty() ? name : prefix + "/" + name;
            }
            pending_ = e.size;
            return std::optional<TarEntry>(std::move(e));
        }
    }

    // The current entry's data, in pieces handed to `sink` (an error from the sink stops).
    template <class Sink>
    Status data(Sink&& sink) {
        // Kept apart from `left` because the padding depends on the full size. When the sink
        // fails, the stream stays in the middle of the entry and next() must not be called again.
        const std::uint64_t size = pending_;
        std::uint64_t left = size;
        while (left > 0) {
            // Straight from the decompressed block to the sink, without a copy of our own.
            const auto piece =
                VELMO_TRY(s_.take(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20))));
            if (piece.empty()) return err(std::string("truncated tar entry data"));
            if (auto s = sink(piece.data(), piece.size()); !s) return s;
            left -= piece.size();
        }
        pending_ = 0;
        return pad(size);
    }
    Status skip() {
        return data([](const char*, std::size_t) { return Status{}; });
    }

  private:
    Result<std::string> read_data(std::uint64_t size) {
        // Limits the allocation below to 1 MiB, whatever size the header declares and however
        // large the cap is.
        if (size > (1u << 20)) return err(std::string("oversized tar extension header"));
        std::string out(static_cast<std::size_t>(size), '\0');
        const auto got = VELMO_TRY(s_.read(out.data(), out.size()));
        if (got < out.size()) return err(std::string("truncated tar extension header"));
        VELMO_TRY_STATUS(pad(size));
        return out;
    }
    Status pad(std::uint64_t size) {
        // Rounds up to the next block: 700 bytes leave 324 to skip, while 1024 leave 0 thanks to
        // the outer modulo.
        std::size_t n = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
        char tmp[kBlock];
        const auto got = VELMO_TRY(s_.read(tmp, n));
        if (got < n) return err(std::string("truncated tar entry data"));
        return {};
    }
    // Reads records of the form "length key=value" with a line end, where the length counts the
    // whole record, itself included. "15 path=models" plus its line end is 15 bytes: the space is
    // at 2, and the 11 bytes from 3 are "path=models". Other keys are ignored, and the last of
    // repeated keys wins.
    static Status parse_pax(const std::string& data, std::optional<std::string>& path,
                            std::optional<std::uint64_t>& size) {
        std::size_t i = 0;
        while (i < data.size()) {
            std::size_t sp = data.find(' ', i);
            if (sp == std::string::npos) return err(std::string("malformed pax header"));
            std::uint64_t len = 0;
            for (std::size_t k = i; k < sp; ++k) {
                if (data[k] < '0' || data[k] > '9') return err(std::string("malformed pax header"));
                len = len * 10 + static_cast<std::uint64_t>(data[k] - '0');
                // Tested after each digit, which also keeps the multiplication from overflowing.
                if (len > data.size()) return err(std::string("malformed pax header"));
            }
            // The lower bound covers the digits, the space and the line end. It keeps the substr
            // length below from wrapping and ensures that i moves forward.
            if (len < sp - i + 2 || i + len > data.size() || data[i + len - 1] != '\n')
                return err(std::string("malformed pax header"));
            std::string record = data.substr(sp + 1, i + len - 1 - (sp + 1));
            std::size_t eq = record.find('=');
            if (eq == std::string::npos) return err(std::string("malformed pax header"));
            std::string key = record.substr(0, eq), value = record.substr(eq + 1);
            if (key == "path") path = value;
            if (key == "size") {
                std::uint64_t n = 0;
                for (char c : value) {
                    // The limit is tested before the multiplication and leaves room for a last
                    // digit of 9. An empty value gives 0.
                    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
                        return err(std::string("malformed pax size"));
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                }
                size = n;
            }
            i += len;
        }
        return {};
    }

    TarStream& s_;
    std::uint64_t pending_ = 0;
    std::uint64_t cap_ = 0;
    std::uint64_t counted_ = 0;
    bool over_cap_ = false;
};

// Drops empty and "." parts but keeps "..", so "a//./b/" gives a and b, and "./" gives nothing.
// Callers have to deal with ".." themselves.
std::vector<std::string> split_parts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// A folder fd under `root` for the first `count` parts, each created 0755 where missing; never
// through a link.
Result<UniqueFd> open_dir_under(int root, const std::vector<std::string>& parts, std::size_t count) {
    // Works on a duplicate, so the caller's root stays open; with a count of 0 the duplicate
    // itself is returned.
    UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!cur) return err(os_error_text(errno));
    for (std::size_t i = 0; i < count; ++i) {
        // mkdirat applies the umask, hence the chmod, which is done only for a folder created
        // here. An existing name is accepted for now and judged by the openat below.
        if (::mkdirat(cur.get(), parts[i].c_str(), 0755) == 0)
            (void)::fchmodat(cur.get(), parts[i].c_str(), 0755, 0);
        else if (errno != EEXIST)
            return err(os_error_text(errno));
        // O_NOFOLLOW with O_DIRECTORY makes a link or a file of this name fail. Opening one part
        // at a time applies that to the whole path, where a single open would guard just its last
        // part.
        UniqueFd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return err(os_error_text(errno));
        cur = std::move(next);
    }
    return cur;
}

enum class Unpacked { written, declined };

// Writes one entry below dest_fd and consumes its data. `declined` means the path has a ".." part
// or no parts at all; it is returned before anything is created, and the caller turns it into an
// error.
Result<Unpacked> unpack_entry(int dest_fd, const TarEntry& e, TarReader& reader, bool keep_exec_bits) {
    std::vector<std::string> parts = split_parts(e.path);
    for (const auto& p : parts)
        if (p == "..") return Unpacked::declined;
    if (parts.empty()) return Unpacked::declined;
    auto parent = open_dir_under(dest_fd, parts, parts.size() - 1);
    if (!parent) return err(parent.error());
    const std::string& leaf = parts.back();
    if (e.type == '5') {
        if (::mkdirat(parent->get(), leaf.c_str(), 0755) == 0) {
            (void)::fchmodat(parent->get(), leaf.c_str(), 0755, 0);
        } else {
            // Saved first because fstatat can overwrite errno. A folder that is already there is
            // fine, since an earlier file entry may have created it as a parent; a link or file of
            // that name is an error.
            int e2 = errno;
            struct stat st {};
            if (e2 != EEXIST || ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode))
                return err(os_error_text(e2));
        }
        // A folder entry may still declare data, which has to be passed over to reach the next
        // header.
        VELMO_TRY_STATUS(reader.skip());
        return Unpacked::written;
    }
    // Any execute bit in the archive gives 0755; the other mode bits are not carried over. Mode
    // 0700 becomes 0755 and 0600 becomes 0644.
    const mode_t mode = keep_exec_bits && (e.mode & 0111) ? 0755 : 0644;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and the fstat below then refuses what is
    // not a regular file. With O_TRUNC a later entry of the same path replaces the earlier one.
    UniqueFd out(::openat(parent->get(), leaf.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!out) return err(os_error_text(errno));
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return err(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));
    // The mode given to openat is cut by the umask and ignored for an existing file, so it is set
    // again here.
    if (::fchmod(out.get(), mode) != 0) return err(os_error_text(errno));
    auto s = reader.data([&](const char* p, std::size_t n) -> Status {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; a
        // signal just repeats the call.
        while (n > 0) {
            ssize_t w = ::write(out.get(), p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return err(os_error_text(errno));
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    });
    if (!s) return err(s.error());
    // Some file systems report a failed write only at close, so the result counts as part of the
    // unpack.
    if (out.close() != 0) return err(os_error_text(errno));
    return Unpacked::written;
}

std::string cap_refusal(std::uint64_t cap) {
    return "archive unpacks past the declared size cap (" + std::to_string(cap) + " bytes) \u2014 refusing";
}

}  // namespace

// Used for the refusal text only. An unlisted flag is shown by its decimal value, so 'V' gives
// __Nonexhaustive(86).
std::string tar_type_name(unsigned char flag) {
    switch (flag) {
        case '\0':
        case '0':
            return "Regular";
        case '1':
            return "Link";
        case '2':
            return "Symlink";
        case '3':
            return "Char";
        case '4':
            return "Block";
        case '5':
            return "Directory";
        case '6':
            return "Fifo";
        case '7':
            return "Continuous";
        case 'L':
            return "GNULongName";
        case 'K':
            return "GNULongLink";
        case 'S':
            return "GNUSparse";
        case 'g':
            return "XGlobalHeader";
        case 'x':
            return "XHeader";
        default:
            return "__Nonexhaustive(" + std::to_string(flag) + ")";
    }
}

// Ten percent above the declared size, which leaves room for the header blocks that are charged
// too: 1000 gives 1100. Multiplying before dividing keeps small sizes exact to the byte, so 15
// gives 16. The clamp stops the product from wrapping.
std::uint64_t unpack_cap(std::uint64_t unpacked_bytes) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t product = unpacked_bytes > kMax / 11 ? kMax : unpacked_bytes * 11;
    return product / 10;
}

// Stops at the first entry it refuses and does not undo the entries before it, so the caller has
// to discard `dest` on failure.
Status unpack_tar_gz(const ArchivePieces& pieces, const fs::path& dest, const UnpackRules& rules) {
    {
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) return err("could not create staging dir: " + os_error_text(ec));
    }
    // Entries are created relative to this descriptor, so they stay in the folder opened here even
    // if its path is renamed or replaced meanwhile.
    UniqueFd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dest_fd) return err("could not create staging dir: " + os_error_text(errno));

    TarStream stream;
    if (auto s = stream.open(pieces); !s) return err("corrupt archive: " + s.error());
    TarReader reader(stream, rules.size_cap);
    for (;;) {
        auto next = reader.next();
        if (!next)
            return err(reader.over_cap() ? cap_refusal(rules.size_cap)
                                         : "corrupt archive entry: " + next.error());
        if (!*next) break;
        const TarEntry& e = **next;
        // An allow-list: regular files in both spellings, and folders. Links, devices and global
        // headers end the unpack.
        if (!(e.type == '\0' || e.type == '0' || e.type == '5'))
            return err("archive contains a disallowed entry type (" + tar_type_name(e.type) +
                       ") \u2014 refusing to unpack");
        // The lossy text serves the name checks and the messages; unpack_entry works on the raw
        // bytes in e.path.
        std::string name = util::to_utf8_lossy(e.path);
        if (!is_safe_relative_path(name)) return err("archive entry '" + name + "' has an unsafe path");
        if (rules.refuse_name)
            if (auto refusal = rules.refuse_name(name)) return err(std::move(*refusal));
        // The header block and the declared data, before anything of the entry is written.
        if (!reader.charge(kBlock) || !reader.charge(e.size)) return err(cap_refusal(rules.size_cap));
        auto u = unpack_entry(dest_fd.get(), e, reader, rules.keep_exec_bits);
        if (!u) return err("could not unpack '" + name + "': " + u.error());
        if (*u == Unpacked::declined) return err("archive entry '" + name + "' escaped the staging dir");
    }
    return {};
}

Status unpack_tar_gz(const fs::path& archive, const fs::path& dest, const UnpackRules& rules) {
    auto archive_fd = open_regular_file(archive, O_RDONLY);
    if (!archive_fd) return err("could not open archive: " + archive_fd.error());
    std::vector<char> buffer(1 << 20);
    const int fd = archive_fd->get();
    // One buffer serves every piece, so a view is valid until the next call. It is declared before
    // the stream that reads from it and outlives the whole unpack.
    const ArchivePieces pieces = [&]() -> Result<std::string_view> {
        const std::size_t n = VELMO_TRY(internal::read_some(fd, buffer.data(), buffer.size()));
        return std::string_view(buffer.data(), n);
    };
    return unpack_tar_gz(pieces, dest, rules);
}

UnpackRules models_unpack_rules(std::uint64_t size_cap) {
    UnpackRules rules;
    rules.size_cap = size_cap;
    rules.refuse_name = [](const std::string& name) -> std::optional<std::string> {
        // The marker vouches for a checked folder and is written by install_unpacked_models, so an
        // archive may not bring its own.
        if (name == kMarkerName)
            return std::string("archive illegally contains a version marker \u2014 refusing");
        return std::nullopt;
    };
    return rules;
}

// Expects a finished unpack in `staging`, on the same file system as models_dir because rename
// cannot cross file systems. An error before the first rename leaves the installed models
// untouched, and removing staging after a failure is the caller's task.
Status install_unpacked_models(const fs::path& staging, const PlatformEntry& entry,
                               const fs::path& models_dir, const std::function<void()>& before_swap) {
    // Verify against the platform entry.
    for (const FileEntry& f : entry.files) {
        std::error_code ec;
        fs::path target = staging;
        for (const auto& part : split_parts(f.path)) target /= part;
        // symlink_status and lstat look at the name itself, so a link is refused even if it points
        // to a file of the right size.
        auto st = fs::symlink_status(target, ec);
        if (ec || !fs::exists(st)) return err("model file '" + f.path + "' missing after unpack");
        std::uint64_t found = 0;
        struct stat raw {};
        if (::lstat(target.c_str(), &raw) == 0) found = static_cast<std::uint64_t>(raw.st_size);
        if (!fs::is_regular_file(st) || found != f.size)
            return err("model file '" + f.path + "' has size " + std::to_string(found) + " (expected " +
                       std::to_string(f.size) + ")");
    }
    // The loop above checks just what the manifest lists, so a manifest that leaves out a required
    // file would pass it unnoticed.
    for (std::string_view required : kRequiredModelFiles) {
        bool listed = false;
        for (const FileEntry& f : entry.files)
            if (f.path == required) listed = true;
        if (!listed)
            return err("model manifest is missing required file '" + std::string(required) +
                       "' for this build");
    }

    // Marker and swap.
    if (auto m = write_models_version_marker(staging); !m)
        return err("could not write version marker: " + m.error());
    // Runs after the checks and the marker, so a refused archive does not trigger it.
    if (before_swap) before_swap();
    fs::path parent = models_dir.parent_path();
    if (parent.empty()) return err(std::string("models dir has no parent"));
    // If the process dies before this folder is deleted, the models.old- prefix lets
    // sweep_leftovers find it in a later run.
    fs::path old = parent / ("models.old-" + std::to_string(::getpid()));
    bool moved_old = false;
    struct stat st {};
    // lstat also finds a dangling link at this path, which is then moved aside like a folder.
    if (::lstat(models_dir.c_str(), &st) == 0) {
        if (::rename(models_dir.c_str(), old.c_str()) != 0)
            return err("could not move the old models aside: " + os_error_text(errno));
        moved_old = true;
    }
    // Between the two renames there is no models folder at all. If this one fails, the old folder
    // is moved back, and errno is saved first because that rename can change it.
    if (::rename(staging.c_str(), models_dir.c_str()) != 0) {
        int e = errno;
        if (moved_old) (void)::rename(old.c_str(), models_dir.c_str());
        return err("could not move new models into place: " + os_error_text(e));
    }
    if (moved_old) {
        std::error_code ec;
        // The new models are already in place, so a failed delete is not reported as a failed
        // install.
        fs::remove_all(old, ec);
    }
    return {};
}

}  // namespace velmo::models
