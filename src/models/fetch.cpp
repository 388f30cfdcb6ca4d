#include "models/fetch.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "models/internal.hpp"
#include "platform/http/http.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmo::models {

namespace fs = std::filesystem;
using internal::os_error_text;

class HealNet {
  public:
    explicit HealNet(const HealTimings& t) : timings(t), client(options(t)) {}
    static http::ClientOptions options(const HealTimings& t) {
        http::ClientOptions o;
        o.connect_timeout = t.connect_timeout;
        return o;
    }
    // Every request of the run carries the heal's user agent.
    http::Request request() const {
        http::Request r;
        r.headers.emplace_back("User-Agent", std::string(kHealUserAgent));
        return r;
    }
    HealTimings timings;
    http::Client client;
};

void HealNetDeleter::operator()(HealNet* n) const { delete n; }

Result<HealNetPtr> make_heal_net(const HealTimings& timings) {
    if (sodium_init() < 0) return err(std::string("the crypto library could not be initialised"));
    return HealNetPtr(new HealNet(timings));
}

namespace {

struct FileFd {
    int fd = -1;
    FileFd() = default;
    explicit FileFd(int f) : fd(f) {}
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    ~FileFd() { close(); }
    int close() {
        if (fd < 0) return 0;
        int r = ::close(fd);
        fd = -1;
        return r;
    }
};

bool write_all(int fd, const std::uint8_t* p, std::size_t n, int& error) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

struct Sha256 {
    crypto_hash_sha256_state st;
    Sha256() { crypto_hash_sha256_init(&st); }
    void update(const void* p, std::size_t n) {
        crypto_hash_sha256_update(&st, static_cast<const unsigned char*>(p), n);
    }
    std::string hex() {
        unsigned char d[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&st, d);
        return hex_lower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
    }
};

// Feeds the whole file into `hash` in 1 MiB reads; the OS error text on failure.
Status hash_file(int fd, Sha256& hash) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        if (n == 0) return {};
        hash.update(buf.data(), static_cast<std::size_t>(n));
    }
}

void err_line(const std::string& line) {
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

fs::path etag_path(const fs::path& partial) {
    fs::path p = partial;
    p += ".etag";
    return p;
}

std::string hex_lower(std::string_view bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

bool digest_matches(std::string_view computed_lower, std::string_view expected) {
    return util::iequals_ascii(computed_lower, expected);
}

Result<std::string> fetch_small_file(HealNet& net, const std::string& url) {
    http::Request req = net.request();
    req.head_timeout = net.timings.head_deadline;
    req.chunk_timeout = net.timings.small_chunk_deadline;
    std::string body;
    std::optional<std::string> refusal;
    long status = 0;
    req.on_head = [&](const http::Response& head) {
        status = head.status;
        if (head.status < 200 || head.status > 299) {
            refusal = "model server returned " + http::status_text(head.status) + " for " + url;
            return false;
        }
        return true;
    };
    req.on_body = [&](const std::uint8_t* p, std::size_t n) {
        if (body.size() + n > kSmallFileCap) {
            refusal = url + " exceeds the " + std::to_string(kSmallFileCap) + "-byte cap";
            return false;
        }
        body.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    auto r = net.client.send(url, req);
    if (refusal) return err(std::move(*refusal));
    if (!r) {
        const http::Failure& f = r.error();
        if (!f.head_received) {
            if (f.kind == http::FailureKind::TimedOut || f.kind == http::FailureKind::Stalled)
                return err("timed out reaching the model server (" + url + ")");
            return err("could not reach the model server (" + url + "): " + f.message);
        }
        if (f.kind == http::FailureKind::Stalled || f.kind == http::FailureKind::TimedOut)
            return err("download of " + url + " stalled");
        return err("download of " + url + " failed: " + f.message);
    }
    (void)status;
    return body;
}

Result<void, ArchiveFetchError> fetch_archive_stream(HealNet& net, const ArchiveTarget& target, bool resume,
                                                     std::uint64_t offset, const std::optional<std::string>& stored_etag,
                                                     const fs::path& etag_file, const CancelFlag& cancel,
                                                     ProgressContext& progress) {
    using K = ArchiveFetchErrorKind;
    auto fail = [](K kind, std::string message) -> Result<void, ArchiveFetchError> {
        return err(ArchiveFetchError{kind, std::move(message)});
    };
    auto cancelled = [&] { return cancel && cancel->load(); };

    http::Request req = net.request();
    req.head_timeout = net.timings.head_deadline;
    req.chunk_timeout = net.timings.archive_chunk_deadline;
    if (resume) {
        req.range = http::ByteRange{offset, std::nullopt};
        req.if_range = stored_etag.value_or("");
    }
    Sha256 hash;
    FileFd out;
    std::uint64_t received = 0;
    std::optional<ArchiveFetchError> outcome;

    req.on_head = [&](const http::Response& head) {
        if (head.status == 200) {
            out.fd = ::open(target.partial_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out.fd < 0) {
                outcome = ArchiveFetchError{K::KeepPartial, os_error_text(errno)};
                return false;
            }
            received = 0;
            auto etag = head.header("etag");
            std::error_code ec;
            if (etag && http::is_readable_header_value(*etag) && etag->rfind("W/", 0) != 0) {
                FileFd side(::open(etag_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                int e = 0;
                if (side.fd >= 0)
                    (void)write_all(side.fd, reinterpret_cast<const std::uint8_t*>(etag->data()), etag->size(), e);
            } else {
                fs::remove(etag_file, ec);
            }
        } else if (head.status == 206 && resume) {
            FileFd in(::open(target.partial_path.c_str(), O_RDONLY | O_CLOEXEC));
            if (in.fd < 0) {
                outcome = ArchiveFetchError{K::KeepPartial, os_error_text(errno)};
                return false;
            }
            if (auto h = hash_file(in.fd, hash); !h) {
                outcome = ArchiveFetchError{K::KeepPartial, h.error()};
                return false;
            }
            out.fd = ::open(target.partial_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (out.fd < 0) {
                outcome = ArchiveFetchError{K::KeepPartial, os_error_text(errno)};
                return false;
            }
            received = offset;
        } else {
            outcome = ArchiveFetchError{K::KeepPartial, "model server returned " + std::to_string(head.status) +
                                                            " for " + target.url};
            return false;
        }
        if (cancelled()) {
            outcome = ArchiveFetchError{K::Cancelled, {}};
            return false;
        }
        return true;
    };
    req.on_body = [&](const std::uint8_t* p, std::size_t n) {
        hash.update(p, n);
        int e = 0;
        if (!write_all(out.fd, p, n, e)) {
            outcome = ArchiveFetchError{K::DiscardPartial, "could not write download: " + os_error_text(e)};
            return false;
        }
        received += n;
        if (received > target.size) {
            outcome = ArchiveFetchError{K::DiscardPartial, "download exceeds expected size " +
                                                               std::to_string(target.size) + " bytes"};
            return false;
        }
        report_download_progress(progress, received);
        if (cancelled()) {
            outcome = ArchiveFetchError{K::Cancelled, {}};
            return false;
        }
        return true;
    };

    auto r = net.client.send(target.url, req);
    if (outcome) return err(std::move(*outcome));
    if (!r) {
        const http::Failure& f = r.error();
        if (!f.head_received) {
            if (f.kind == http::FailureKind::TimedOut || f.kind == http::FailureKind::Stalled)
                return fail(K::KeepPartial, "timed out reaching the model server");
            return fail(K::KeepPartial, "could not reach the model server: " + f.message);
        }
        if (f.kind == http::FailureKind::Stalled || f.kind == http::FailureKind::TimedOut)
            return fail(K::KeepPartial, "download stalled (no data for 60s)");
        return fail(K::KeepPartial, "download interrupted: " + f.message);
    }
    out.close();
    if (received != target.size)
        return fail(K::KeepPartial, "download incomplete (" + std::to_string(received) + " of " +
                                        std::to_string(target.size) + " bytes)");
    std::string got = hash.hex();
    if (!digest_matches(got, target.sha256))
        return fail(K::DiscardPartial, "downloaded archive hash mismatch (got " + got + ")");
    return {};
}

namespace {

std::uint64_t file_length(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_stored_etag(const fs::path& p) {
    FileFd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return std::string(util::trim_unicode_space(text));
}

// The local check of a partial file that is already as long as the archive.
Result<void, ArchiveFetchError> verify_complete_partial(const ArchiveTarget& target, ProgressContext& progress) {
    FileFd in(::open(target.partial_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return err(ArchiveFetchError{ArchiveFetchErrorKind::KeepPartial, os_error_text(errno)});
    Sha256 hash;
    if (auto h = hash_file(in.fd, hash); !h) return err(ArchiveFetchError{ArchiveFetchErrorKind::KeepPartial, h.error()});
    in.close();
    std::string got = hash.hex();
    if (!digest_matches(got, target.sha256))
        return err(ArchiveFetchError{ArchiveFetchErrorKind::DiscardPartial,
                                     "existing download hash mismatch (got " + got + ")"});
    report_download_progress(progress, target.size);
    return {};
}

}  // namespace

Status download_models_archive(HealNet& net, const ArchiveTarget& target, const CancelFlag& cancel,
                               ProgressContext& progress) {
    const fs::path side = etag_path(target.partial_path);
    for (int pass = 0; pass < 2; ++pass) {
        std::uint64_t length = file_length(target.partial_path);
        std::optional<std::string> etag = read_stored_etag(side);
        bool resume = etag && length >= 1 && length <= target.size;
        Result<void, ArchiveFetchError> r = (resume && length == target.size)
                                                ? verify_complete_partial(target, progress)
                                                : fetch_archive_stream(net, target, resume, length, etag, side, cancel,
                                                                       progress);
        if (r) return {};
        ArchiveFetchError e = std::move(r).error();
        switch (e.kind) {
            case ArchiveFetchErrorKind::Cancelled: return err(std::string("download cancelled"));
            case ArchiveFetchErrorKind::KeepPartial: return err(std::move(e.message));
            case ArchiveFetchErrorKind::DiscardPartial:
                if (pass == 1) return err(std::move(e.message));
                err_line("[models-heal] discarding partial download: " + e.message);
                std::error_code ec;
                fs::remove(target.partial_path, ec);
                fs::remove(side, ec);
                break;
        }
    }
    return err(std::string("download failed"));
}

}  // namespace velmo::models
