#include "models/fetch.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "models/internal.hpp"
#include "platform/http/http.hpp"
#include "util/console.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmo::models {

namespace fs = std::filesystem;
using internal::open_regular_file;
using internal::os_error_text;
using internal::UniqueFd;

class HealNet {
  public:
    explicit HealNet(const HealTimings& t) : timings(t), client(options(t)) {}
    static platform::http::ClientOptions options(const HealTimings& t) {
        platform::http::ClientOptions o;
        o.connect_timeout = t.connect_timeout;
        return o;
    }
    // Every request of the run carries the heal's user agent.
    platform::http::Request request() const {
        platform::http::Request r;
        r.headers.emplace_back("User-Agent", std::string(kHealUserAgent));
        return r;
    }
    HealTimings timings;
    platform::http::Client client;
};

void HealNetDeleter::operator()(HealNet* n) const { delete n; }

Result<HealNetPtr> make_heal_net(const HealTimings& timings) {
    if (sodium_init() < 0) return err(std::string("the crypto library could not be initialised"));
    return HealNetPtr(new HealNet(timings));
}

namespace {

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

// SHA-256 through libcrypto, which picks the CPU's SHA instructions where there are any.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void update(const void* p, std::size_t n) { (void)EVP_DigestUpdate(ctx_, p, n); }
    std::string hex() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        (void)EVP_DigestFinal_ex(ctx_, d, &len);
        return hex_lower(std::string_view(reinterpret_cast<const char*>(d), len));
    }

  private:
    EVP_MD_CTX* ctx_;
};

// The 1 MiB blocks of one pass, used again once every thread is done with them, so that the pass
// does not map and fault in fresh pages for each block.
class BlockPool {
  public:
    static constexpr std::size_t kBlockBytes = 1 << 20;
    std::shared_ptr<std::vector<char>> take() {
        std::unique_ptr<std::vector<char>> b;
        {
            std::lock_guard lock(m_);
            if (!free_.empty()) {
                b = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!b) {
            b = std::make_unique<std::vector<char>>();
            b->reserve(kBlockBytes);
        }
        b->clear();
        return std::shared_ptr<std::vector<char>>(b.release(), [this](std::vector<char>* v) {
            std::lock_guard lock(m_);
            free_.emplace_back(v);
        });
    }

  private:
    std::mutex m_;
    std::vector<std::unique_ptr<std::vector<char>>> free_;
};

// One digest, consumer or file write fed on a thread of its own from shared blocks. Up to 16 blocks
// wait, so that a thread the scheduler holds off for a while on a busy machine does not hold up
// the transfer at once; a full queue holds up the caller.
class BlockThread {
  public:
    using Block = std::shared_ptr<const std::vector<char>>;
    explicit BlockThread(std::function<void(const char*, std::size_t)> update)
        : update_(std::move(update)), thread_([this] { run(); }) {}
    BlockThread(const BlockThread&) = delete;
    BlockThread& operator=(const BlockThread&) = delete;
    ~BlockThread() { stop(); }

    void push(Block b) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return queue_.size() < kInFlight; });
        queue_.push_back(std::move(b));
        cv_.notify_all();
    }
    // Returns once every block pushed has been taken.
    void stop() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    static constexpr std::size_t kInFlight = 16;
    void run() {
        for (;;) {
            Block b;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                b = std::move(queue_.front());
                queue_.pop_front();
                cv_.notify_all();
            }
            update_(b->data(), b->size());
        }
    }

    std::function<void(const char*, std::size_t)> update_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Block> queue_;
    bool done_ = false;
    std::thread thread_;
};

// The bytes of one pass over the archive, gathered into 1 MiB blocks: the SHA-256, the consumers
// (started over here) and, once the partial file is open for them, the file's writes each take
// the blocks on a thread of their own, so that their work overlaps the transfer instead of adding
// to it, and the thread that receives does little more than copy.
class ArchivePass {
  public:
    explicit ArchivePass(ArchiveConsumers consumers) {
        for (ArchiveConsumer* c : consumers) c->reset();
        threads_.emplace_back(
            std::make_unique<BlockThread>([this](const char* p, std::size_t n) { sha_.update(p, n); }));
        for (ArchiveConsumer* c : consumers)
            threads_.emplace_back(
                std::make_unique<BlockThread>([c](const char* p, std::size_t n) { c->update(p, n); }));
    }
    // Whatever the pass's end, the bytes given so far are handed on: every thread takes them, and
    // the partial file has every byte given before it is closed.
    ~ArchivePass() {
        flush();
        threads_.clear();
    }
    ArchivePass(const ArchivePass&) = delete;
    ArchivePass& operator=(const ArchivePass&) = delete;

    // Every byte given from here on is appended to `file` too (the bytes given before are not:
    // they came from the file). A failed write stops the writes; write_error() then names it.
    void write_to(UniqueFd file) {
        flush();
        file_ = std::move(file);
        threads_.emplace_back(std::make_unique<BlockThread>([this](const char* p, std::size_t n) {
            if (write_errno_.load() != 0) return;
            int e = 0;
            if (!write_all(file_.get(), reinterpret_cast<const std::uint8_t*>(p), n, e))
                write_errno_.store(e);
        }));
    }
    // The errno of the first failed write so far, or 0.
    int write_error() const { return write_errno_.load(); }

    void update(const void* data, std::size_t n) {
        auto p = static_cast<const char*>(data);
        while (n > 0) {
            if (!block_) block_ = pool_.take();
            std::size_t take = std::min(n, kBlockBytes - block_->size());
            block_->insert(block_->end(), p, p + take);
            p += take;
            n -= take;
            if (block_->size() == kBlockBytes) flush();
        }
    }
    // Waits until every byte given has been taken: their SHA-256 in lower-case hex, or the OS
    // error text of a failed write to the partial file.
    Result<std::string> finish() {
        flush();
        for (auto& t : threads_) t->stop();
        if (int e = write_error(); e != 0) return err(os_error_text(e));
        return sha_.hex();
    }
    // Reads the file at `fd` to its end into the digests; the OS error text on failure.
    Status add_file(int fd) {
        return internal::read_to_end(fd, [&](const char* p, std::size_t n) { update(p, n); });
    }

  private:
    static constexpr std::size_t kBlockBytes = BlockPool::kBlockBytes;
    void flush() {
        if (!block_ || block_->empty()) return;
        BlockThread::Block b = std::move(block_);
        for (auto& t : threads_) t->push(b);
    }

    BlockPool pool_;  // declared first: every block has come back before it goes
    Sha256 sha_;
    UniqueFd file_;  // closed once its writes are done
    std::atomic<int> write_errno_{0};
    std::shared_ptr<std::vector<char>> block_;
    std::vector<std::unique_ptr<BlockThread>> threads_;  // declared last: stopped before the rest goes
};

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
    platform::http::Request req = net.request();
    req.head_timeout = net.timings.head_deadline;
    req.chunk_timeout = net.timings.small_chunk_deadline;
    std::string body;
    std::optional<std::string> refusal;
    long status = 0;
    req.on_head = [&](const platform::http::Response& head) {
        status = head.status;
        if (head.status < 200 || head.status > 299) {
            refusal = "model server returned " + platform::http::status_text(head.status) + " for " + url;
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
        const platform::http::Failure& f = r.error();
        if (!f.head_received) {
            if (f.kind == platform::http::FailureKind::TimedOut ||
                f.kind == platform::http::FailureKind::Stalled)
                return err("timed out reaching the model server (" + url + ")");
            return err("could not reach the model server (" + url + "): " + f.message);
        }
        if (f.kind == platform::http::FailureKind::Stalled || f.kind == platform::http::FailureKind::TimedOut)
            return err("download of " + url + " stalled");
        return err("download of " + url + " failed: " + f.message);
    }
    (void)status;
    return body;
}

Result<void, ArchiveFetchError> fetch_archive_stream(HealNet& net, const ArchiveTarget& target, bool resume,
                                                     std::uint64_t offset,
                                                     const std::optional<std::string>& stored_etag,
                                                     const fs::path& etag_file, const CancelFlag& cancel,
                                                     ProgressContext& progress, ArchiveConsumers consumers) {
    using K = ArchiveFetchErrorKind;
    auto fail = [](K kind, std::string message) -> Result<void, ArchiveFetchError> {
        return err(ArchiveFetchError{kind, std::move(message)});
    };
    auto cancelled = [&] { return cancel && cancel->load(); };

    platform::http::Request req = net.request();
    req.head_timeout = net.timings.head_deadline;
    req.chunk_timeout = net.timings.archive_chunk_deadline;
    // A range is only ever asked for under a validator: without one a changed archive would be
    // spliced onto the old prefix.
    const bool ranged = resume && stored_etag && !stored_etag->empty() &&
                        platform::http::is_readable_header_value(*stored_etag);
    if (ranged) {
        req.range = platform::http::ByteRange{offset, std::nullopt};
        req.if_range = *stored_etag;
    }
    std::optional<ArchivePass> pass;
    UniqueFd out;
    std::uint64_t received = 0;
    std::optional<ArchiveFetchError> outcome;

    req.on_head = [&](const platform::http::Response& head) {
        if (head.status == 200) {
            // A fresh file in place of whatever is there: a link planted at the path is removed,
            // never followed.
            (void)::unlink(target.partial_path.c_str());
            out.reset(::open(target.partial_path.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!out) {
                outcome = ArchiveFetchError{
                    K::KeepPartial, errno == EEXIST ? target.partial_path.string() + " is not a regular file"
                                                    : os_error_text(errno)};
                return false;
            }
            received = 0;
            pass.emplace(consumers);
            pass->write_to(std::move(out));
            auto etag = head.header("etag");
            (void)::unlink(etag_file.c_str());
            if (etag && platform::http::is_readable_header_value(*etag) && etag->rfind("W/", 0) != 0) {
                UniqueFd etag_out(
                    ::open(etag_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
                int e = 0;
                if (etag_out)
                    (void)write_all(etag_out.get(), reinterpret_cast<const std::uint8_t*>(etag->data()),
                                    etag->size(), e);
            }
        } else if (head.status == 206 && ranged) {
            auto in = open_regular_file(target.partial_path, O_RDONLY);
            if (!in) {
                outcome = ArchiveFetchError{K::KeepPartial, in.error()};
                return false;
            }
            pass.emplace(consumers);
            if (auto h = pass->add_file(in->get()); !h) {
                outcome = ArchiveFetchError{K::KeepPartial, h.error()};
                return false;
            }
            auto appending = open_regular_file(target.partial_path, O_WRONLY | O_APPEND);
            if (!appending) {
                outcome = ArchiveFetchError{K::KeepPartial, appending.error()};
                return false;
            }
            pass->write_to(std::move(*appending));
            received = offset;
        } else {
            outcome =
                ArchiveFetchError{K::KeepPartial, "model server returned " + std::to_string(head.status) +
                                                      " for " + target.url};
            return false;
        }
        if (cancelled()) {
            outcome = ArchiveFetchError{K::Cancelled, {}};
            return false;
        }
        return true;
    };
    auto write_failure = [](const std::string& text) {
        return ArchiveFetchError{K::DiscardPartial, "could not write download: " + text};
    };
    req.on_body = [&](const std::uint8_t* p, std::size_t n) {
        if (int e = pass->write_error(); e != 0) {
            outcome = write_failure(os_error_text(e));
            return false;
        }
        pass->update(p, n);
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
        const platform::http::Failure& f = r.error();
        if (!f.head_received) {
            if (f.kind == platform::http::FailureKind::TimedOut ||
                f.kind == platform::http::FailureKind::Stalled)
                return fail(K::KeepPartial, "timed out reaching the model server");
            return fail(K::KeepPartial, "could not reach the model server: " + f.message);
        }
        if (f.kind == platform::http::FailureKind::Stalled || f.kind == platform::http::FailureKind::TimedOut)
            return fail(K::KeepPartial, "download stalled (no data for 60s)");
        return fail(K::KeepPartial, "download interrupted: " + f.message);
    }
    if (received != target.size)
        return fail(K::KeepPartial, "download incomplete (" + std::to_string(received) + " of " +
                                        std::to_string(target.size) + " bytes)");
    auto finished = pass->finish();
    if (!finished) return err(write_failure(finished.error()));
    const std::string& got = *finished;
    if (!digest_matches(got, target.sha256))
        return fail(K::DiscardPartial, "downloaded archive hash mismatch (got " + got + ")");
    return {};
}

namespace {

// The partial file's length; 0 when it is missing or not a regular file (a link is not followed).
std::uint64_t file_length(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_stored_etag(const fs::path& p) {
    auto text = internal::read_regular_file(p);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::string(util::trim_unicode_space(*text));
}

// The local check of a partial file that is already as long as the archive.
Result<void, ArchiveFetchError> verify_complete_partial(const ArchiveTarget& target,
                                                        ProgressContext& progress,
                                                        ArchiveConsumers consumers) {
    std::string got;
    {
        auto in = open_regular_file(target.partial_path, O_RDONLY);
        if (!in) return err(ArchiveFetchError{ArchiveFetchErrorKind::KeepPartial, in.error()});
        ArchivePass pass(consumers);
        if (auto h = pass.add_file(in->get()); !h)
            return err(ArchiveFetchError{ArchiveFetchErrorKind::KeepPartial, h.error()});
        got = *pass.finish();  // nothing is written here
    }
    if (!digest_matches(got, target.sha256))
        return err(ArchiveFetchError{ArchiveFetchErrorKind::DiscardPartial,
                                     "existing download hash mismatch (got " + got + ")"});
    report_download_progress(progress, target.size);
    return {};
}

}  // namespace

Result<void, ArchiveFetchError> download_models_archive(HealNet& net, const ArchiveTarget& target,
                                                        const CancelFlag& cancel, ProgressContext& progress,
                                                        ArchiveConsumers consumers) {
    const fs::path side_file = etag_path(target.partial_path);
    for (int pass = 0; pass < 2; ++pass) {
        std::uint64_t length = file_length(target.partial_path);
        std::optional<std::string> etag = read_stored_etag(side_file);
        bool resume = etag && length >= 1 && length <= target.size;
        Result<void, ArchiveFetchError> r =
            (resume && length == target.size) ? verify_complete_partial(target, progress, consumers)
                                              : fetch_archive_stream(net, target, resume, length, etag,
                                                                     side_file, cancel, progress, consumers);
        if (r) return {};
        ArchiveFetchError e = std::move(r).error();
        switch (e.kind) {
            case ArchiveFetchErrorKind::Cancelled:
                return Err<ArchiveFetchError>{ArchiveFetchError{e.kind, "download cancelled"}};
            case ArchiveFetchErrorKind::KeepPartial:
                return Err<ArchiveFetchError>{std::move(e)};
            case ArchiveFetchErrorKind::DiscardPartial:
                if (pass == 1) return Err<ArchiveFetchError>{std::move(e)};
                util::console_line("[models-heal] discarding partial download: " + e.message);
                std::error_code ec;
                fs::remove(target.partial_path, ec);
                fs::remove(side_file, ec);
                break;
        }
    }
    return Err<ArchiveFetchError>{
        ArchiveFetchError{ArchiveFetchErrorKind::DiscardPartial, "download failed"}};
}

}  // namespace velmo::models
