/*
 * Serves a loopback HTTP API over a library of sound files: audio streaming, waveform peaks,
 * search, library upkeep, favourites and settings. A request first meets the pre-routing handler,
 * which answers CORS preflights and checks the bearer token; a route handler then validates the
 * input, calls the store, the search or the ingest, and sends its JSON answers through ok or fail
 * in one envelope. Switches in the configuration make it simulate trouble such as a hanging ping,
 * a model still loading or a changing version tag. Handlers run on several pool threads at once,
 * so state kept between requests is atomic or guarded by a mutex. Server::bind must succeed before
 * Server::run, which blocks until Server::stop is called.
 */
#include "sidecar/standin/server.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <sndfile.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "sidecar/standin/search.hpp"

namespace velmo::standin {
namespace {

using Clock = std::chrono::steady_clock;

// A page on another origin can read only a short default set of response headers, so the others it
// needs are named here. add_cors sends this list; a new header that page scripts must read has to
// be added to it.
constexpr const char* kExposed =
    "X-Velmo-Error, X-Velmo-Error-Reason, X-Velmo-Sample-Rate, Content-Range, ETag";
// The limit is 268,435,456 bytes. An upload to /search/audio is held in memory as a whole, so this
// also bounds what one request can occupy.
constexpr std::size_t kMaxUpload = 256u * 1024 * 1024;

// File paths may hold bytes that are not valid UTF-8, and the library's default is to throw on
// them while writing. The replace handler substitutes a replacement character instead, so one odd
// file name cannot turn a whole answer into an error.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void send_json(httplib::Response& res, int status, const Json& envelope) {
    res.status = status;
    res.set_content(dump(envelope), "application/json");
}

// The envelope has the same three keys on success and on failure, with the unused one set to null,
// so a client can read success first and then pick data or error.
void ok(httplib::Response& res, Json data) {
    send_json(res, 200, Json{{"success", true}, {"data", std::move(data)}, {"error", nullptr}});
}

void fail(httplib::Response& res, int status, const std::string& error) {
    send_json(res, status, Json{{"success", false}, {"data", nullptr}, {"error", error}});
}

// Turns the body into a JSON object or a message fit for a 400 answer. An empty body counts as an
// empty object, so a route whose fields are optional works without one, and a route that needs a
// field reports that field as missing.
Result<Json> body_object(const httplib::Request& req) {
    if (req.body.empty()) return Json::object();
    // The last argument switches parse exceptions off; bad text then yields a discarded value,
    // which the next line tests.
    auto j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return err("the request body is not valid JSON");
    if (!j.is_object()) return err("the request body must be a JSON object");
    return j;
}

// Reads a text field, treating null the same as an absent key. An optional field that is absent
// becomes an empty string, so callers cannot tell it from one sent empty, while a value of the
// wrong type is an error even when the field is optional.
Result<std::string> text_field(const Json& body, const char* key, bool required = true) {
    // The body is const, and operator[] on a const object requires the key to exist, so contains
    // must be asked first.
    if (!body.contains(key) || body[key].is_null()) {
        if (required) return err(std::string("missing field: ") + key);
        return std::string();
    }
    if (!body[key].is_string()) return err(std::string("invalid field: ") + key + " must be text");
    return body[key].get<std::string>();
}

// The fallback decides whether the field is required: without one, an absent or null field is an
// error. Numbers and text such as 1 or "true" are refused rather than converted.
Result<bool> bool_field(const Json& body, const char* key, std::optional<bool> fallback = std::nullopt) {
    if (!body.contains(key) || body[key].is_null()) {
        if (fallback) return *fallback;
        return err(std::string("missing field: ") + key);
    }
    if (!body[key].is_boolean()) return err(std::string("invalid field: ") + key + " must be true or false");
    return body[key].get<bool>();
}

std::string http_date(std::int64_t mtime_ns) {
    // HTTP dates carry whole seconds, so the division drops the rest: 1700000000900000000 ns
    // becomes 1700000000 s. Two writes within one second therefore share a date, although the
    // nanoseconds still tell them apart in the ETag.
    std::time_t t = static_cast<std::time_t>(mtime_ns / 1000000000);
    std::tm tm{};
    // The reentrant form writes into the local tm; plain gmtime shares one static buffer, which
    // handlers on several threads would overwrite for each other.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Accepts the text only when the number uses it up entirely: "12" gives 12, while "12a", an empty
// string or a value too large for 64 bits gives nothing. A minus sign is accepted, so "-3" parses
// and is left for the lookup to reject.
std::optional<std::int64_t> parse_id(const std::string& s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Like parse_id but unsigned, so a sign is refused: "-1" and "+1" both give nothing instead of
// wrapping to a huge value. Ports, limits, offsets and byte positions go through here.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A failed stat counts as "not a directory", so a root on an unmounted drive reads as false.
// Symbolic links are followed, so a link to a folder counts as a folder.
bool is_directory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Formats other than flac and aiff are announced as WAV, so a newly supported format needs its own
// line here.
const char* content_type_for(const std::string& format) {
    if (format == "flac") return "audio/flac";
    if (format == "aiff") return "audio/aiff";
    return "audio/wav";
}

struct ByteRange {
    // Both ends are inclusive, as in the HTTP header, so the length is last - first + 1. The
    // values mean something only when parse_range answers satisfiable.
    std::uint64_t first = 0, last = 0;
};
// stream turns these into its status: none sends the whole file with 200, satisfiable sends a part
// with 206, and unsatisfiable is refused with 416.
enum class RangeVerdict { none, satisfiable, unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range, clamped to the file. Anything else (several
// ranges, another unit, malformed text) counts as no range: the whole body is served.
RangeVerdict parse_range(const std::string& header, std::uint64_t size, ByteRange& out) {
    std::string_view h = header;
    while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
    while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
    if (h.substr(0, 6) != "bytes=") return RangeVerdict::none;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return RangeVerdict::none;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return RangeVerdict::none;
    auto a = h.substr(0, dash), b = h.substr(dash + 1);
    // With nothing before the dash, the number is a count of bytes from the end. For a 1000-byte
    // file "bytes=-200" gives 800 to 999, and "bytes=-5000" is clamped to 0 to 999. A bare "-" has
    // no number and counts as no range.
    if (a.empty()) {
        auto n = parse_u64(b);
        if (!n) return RangeVerdict::none;
        // Zero bytes from the end, or a suffix of an empty file, selects nothing. Leaving here
        // also keeps size - 1 below from wrapping round when size is 0.
        if (*n == 0 || size == 0) return RangeVerdict::unsatisfiable;
        out.first = *n >= size ? 0 : size - *n;
        out.last = size - 1;
        return RangeVerdict::satisfiable;
    }
    auto first = parse_u64(a);
    if (!first) return RangeVerdict::none;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = parse_u64(b);
        // A range that runs backwards, such as 500-200, is malformed rather than out of reach, so
        // it is ignored and the full body is sent.
        if (!last || *last < *first) return RangeVerdict::none;
    }
    // Positions start at 0, so in a 1000-byte file the first position past the end is 1000. The
    // test also covers an empty file, which means size - 1 below is computed only when size is at
    // least 1.
    if (*first >= size) return RangeVerdict::unsatisfiable;
    out.first = *first;
    // An end beyond the file is cut back: "bytes=900-5000" on 1000 bytes becomes 900 to 999, and
    // "bytes=900-" gives the same.
    out.last = last ? std::min(*last, size - 1) : size - 1;
    return RangeVerdict::satisfiable;
}

// The bearer token check, in constant time for tokens of the expected length.
bool token_matches(const std::string& header, const std::string& token) {
    static const std::string kPrefix = "Bearer ";
    // The length test has to come first, because the comparison below reads exactly token.size()
    // bytes after the prefix and would run past a shorter header. An empty configured token
    // matches nothing, so it does not open the API.
    if (token.empty() || header.size() != kPrefix.size() + token.size()) return false;
    const bool prefix_ok = header.compare(0, kPrefix.size(), kPrefix) == 0;
    // Both results are computed before they are combined, so a wrong prefix does not skip the
    // token comparison and change the time taken.
    const bool token_ok = sodium_memcmp(header.data() + kPrefix.size(), token.data(), token.size()) == 0;
    return prefix_ok && token_ok;
}

}  // namespace

bool allowed_origin(const std::string& origin) {
    static const std::string kScheme = "velmo://";
    static const std::string kLoopback = "http://127.0.0.1:";
    if (origin.size() > kScheme.size() && origin.compare(0, kScheme.size(), kScheme) == 0) {
        return origin.find_first_of("/ \t\r\n", kScheme.size()) == std::string::npos;
    }
    if (origin.size() > kLoopback.size() && origin.size() <= kLoopback.size() + 5 &&
        origin.compare(0, kLoopback.size(), kLoopback) == 0) {
        auto port = parse_u64(std::string_view(origin).substr(kLoopback.size()));
        return port && *port >= 1 && *port <= 65535;
    }
    return false;
}

// Holds the HTTP server and what its handlers share. The configuration is copied, but the store
// and the ingest are references, so both must outlive the Server. The handlers capture this
// object's address, which is why it lives on the heap behind Server.
struct Server::Impl {
    Impl(const StandinConfig& c, Store& s, Ingest& i)
        : cfg(c), store(s), ingest(i), search(s), started(Clock::now()) {
        model_loading_left = c.switches.model_loading_count;
        // Runs before the server listens, so the first status request already finds a measured
        // state instead of the default "ok".
        check_integrity();
    }

    StandinConfig cfg;
    Store& store;
    Ingest& ingest;
    Search search;
    httplib::Server svr;
    // A steady clock, so changing the system time cannot shorten or prolong the warm-up.
    Clock::time_point started;
    // Set by Server::stop and polled by a hanging ping, which would otherwise hold its worker
    // thread for up to two minutes during shutdown.
    std::atomic<bool> stopping{false};
    // Counts the stream requests that got past file_error, across all files together;
    // etag_change_after is compared with this number.
    std::atomic<std::uint64_t> stream_requests{0};
    // How many more search requests are to be refused as "model_loading" once the warm-up is over.
    // It starts at the configured count and only goes down.
    std::atomic<std::uint64_t> model_loading_left{0};

    // Guards the three fields below, which status requests read while a repair on another thread
    // may be writing them.
    std::mutex integrity_mu;
    std::string integrity_status = "ok";
    std::int64_t integrity_recoverable = 0;
    std::optional<std::string> repair_error;

    // Looks only at the time since construction. The countdown in model_loading_left is not part
    // of it, so /health can report a ready model while the next searches are still refused.
    bool model_ready() const { return Clock::now() - started >= cfg.warmup; }

    // True (after answering "model_loading") while the search routes must wait.
    bool refuse_while_loading(httplib::Response& res) {
        // Refusals during the warm-up leave the countdown untouched; it starts to be used up only
        // afterwards.
        if (!model_ready()) {
            fail(res, 503, "model_loading");
            return true;
        }
        // Takes one refusal from the countdown with a compare-and-swap loop. A failed exchange
        // reloads left, so two threads cannot use the same unit or push the unsigned counter below
        // zero. With a count of 2, exactly two searches after the warm-up get 503 and the third
        // goes through.
        auto left = model_loading_left.load();
        while (left > 0) {
            if (model_loading_left.compare_exchange_weak(left, left - 1)) {
                fail(res, 503, "model_loading");
                return true;
            }
        }
        return false;
    }

    // Compares the number of files with the number of rows in the text index: 10 files and 7 rows
    // give "drift" with 3 recoverable. Only the counts are compared, not which files they belong
    // to. It takes integrity_mu itself, and that mutex is not recursive, so a caller must not hold
    // it.
    void check_integrity() {
        // The store is queried before the lock is taken, so status requests do not wait on the
        // database behind integrity_mu.
        const auto files = store.file_count();
        const auto rows = store.fts_row_count();
        std::lock_guard lock(integrity_mu);
        integrity_status = files == rows ? "ok" : "drift";
        integrity_recoverable = std::llabs(files - rows);
    }

    // Allows the page's origin by name, and only if allowed_origin accepts it; a refused origin
    // gets its answer without CORS headers, so the browser withholds it from the page. Since
    // set_header adds a line rather than replacing one, the has_header test keeps a second call on
    // the same response from sending the headers twice.
    void add_cors(const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        if (origin.empty() || !allowed_origin(origin) || res.has_header("Access-Control-Allow-Origin"))
            return;
        res.set_header("Access-Control-Allow-Origin", origin);
        // The answer depends on the Origin header, so a cache must not hand a copy made for one
        // origin to another.
        res.set_header("Vary", "Origin");
        res.set_header("Access-Control-Expose-Headers", kExposed);
    }

    // Registers handlers and routes; the Server constructor calls it once, before the socket is
    // bound. The handlers do not run until listening starts.
    void install() {
        // A connection keeps its worker thread while it is being served, so long audio streams and
        // hanging pings use threads up; 32 leaves room for other requests beside them. The server
        // takes ownership of the returned pool.
        svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
        svr.set_payload_max_length(kMaxUpload);
        // An idle kept-alive connection also holds a worker, so it is dropped after five seconds.
        svr.set_keep_alive_timeout(5);
        svr.set_tcp_nodelay(true);

        // Runs before routing. Handled ends the request with the answer set here, and Unhandled
        // passes it on to the routes. The order matters: preflights and /ping are dealt with
        // before the token check because they must work without a token.
        svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Ranges are answered by the stream route itself (clamped, with If-Range); the
            // server's own range handling must not touch any answer.
            const_cast<httplib::Request&>(req).ranges.clear();
            // Browsers send preflights without the Authorization header, so demanding a token here
            // would block the real requests that follow.
            if (req.method == "OPTIONS") {
                const std::string origin = req.get_header_value("Origin");
                if (!allowed_origin(origin)) {
                    res.status = 403;
                    return httplib::Server::HandlerResponse::Handled;
                }
                res.status = 204;
                res.set_header("Access-Control-Allow-Origin", origin);
                res.set_header("Vary", "Origin");
                // A method or request header used by a new route must be added to these two lists,
                // or browsers will refuse to send the request from a page.
                res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
                res.set_header("Access-Control-Allow-Headers",
                               "Authorization, Content-Type, Range, If-Range");
                res.set_header("Access-Control-Max-Age", "600");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Ping answers without a token, so a caller can find out whether the server is up
            // before it authenticates.
            if (req.path == "/ping") return httplib::Server::HandlerResponse::Unhandled;
            if (!token_matches(req.get_header_value("Authorization"), cfg.token)) {
                fail(res, 401, "unauthorized");
                add_cors(req, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        svr.set_post_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { add_cors(req, res); });
        // Called for error statuses. It fills in the envelope only where no handler wrote a body,
        // such as an unknown path, so the messages set by fail are kept.
        svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty() && !res.has_header("Content-Type"))
                res.set_content(dump(Json{{"success", false},
                                          {"data", nullptr},
                                          {"error", res.status == 404 ? "not found" : "request failed"}}),
                                "application/json");
        });
        // An exception that leaves a handler becomes a 500 in the usual envelope. Rethrowing is
        // the only way to read the message out of an exception_ptr; something that is not a
        // std::exception keeps the plain "internal error".
        svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal error";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = std::string("internal error: ") + e.what();
            } catch (...) {
            }
            fail(res, 500, what);
        });

        svr.Get("/ping", [this](const httplib::Request&, httplib::Response& res) { ping(res); });
        svr.Get("/health", [this](const httplib::Request&, httplib::Response& res) { health(res); });
        // The id is captured as text in matches[1] and parsed later by file_error, so an id such
        // as "abc" gets a 404 with the file-error headers instead of the general "not found".
        svr.Get(R"(/file/([^/]+)/stream)",
                [this](const httplib::Request& req, httplib::Response& res) { stream(req, res); });
        svr.Get(R"(/file/([^/]+)/waveform)",
                [this](const httplib::Request& req, httplib::Response& res) { waveform(req, res); });
        install_search();
        install_library();
        install_favorites();
        install_settings();
    }

    // ---- back-end routes ----

    void ping(httplib::Response& res) {
        switch (cfg.switches.ping) {
            case PingMode::fail:
                fail(res, 503, "unavailable");
                return;
            case PingMode::hang: {
                const auto until = Clock::now() + std::chrono::seconds(120);
                // Waits in 50 ms steps instead of one long sleep so that a shutdown is noticed
                // quickly. A client that waits out the full 120 seconds gets the same 503 as in
                // fail mode.
                while (!stopping && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                fail(res, 503, "unavailable");
                return;
            }
            case PingMode::normal:
                break;
        }
        res.status = 200;
        res.set_content("pong", "text/plain");
    }

    void health(httplib::Response& res) {
        const std::string device = store.setting("device").value_or("cpu");
        ok(res, Json{{"model_ready", model_ready()},
                     {"device", device},
                     {"audio_files_count", store.file_count()},
                     {"fts5_row_count", store.fts_row_count()}});
    }

    // Answers the file-error headers and true when the file of `id` cannot be served.
    bool file_error(httplib::Response& res, const std::string& id_text, std::optional<FileRecord>& rec,
                    std::optional<std::int64_t>& id) {
        auto unavailable = [&](int status, const std::string& reason, const std::string& message) {
            res.set_header("x-velmo-error", "file_unavailable");
            res.set_header("x-velmo-error-reason", reason);
            fail(res, status, message);
            return true;
        };
        id = parse_id(id_text);
        if (!id) return unavailable(404, "unknown_file", "no indexed file has this id");
        // Simulated errors come before the store lookup, so a configured id fails even when no
        // such file is indexed. The reason "missing" gives 404 and other reasons give 503.
        if (auto it = cfg.switches.error_ids.find(*id); it != cfg.switches.error_ids.end())
            return unavailable(it->second == "missing" ? 404 : 503, it->second, "file unavailable");
        rec = store.file_by_id(*id);
        if (!rec) return unavailable(404, "unknown_file", "no indexed file has this id");
        return false;
    }

    // Sends a file, or one range of it, in these steps: open it, derive its version token, set the
    // common headers, settle Range against If-Range, then hand over a provider that reads while
    // sending. Size, date and token come from the opened descriptor, so they describe the very
    // file being sent even if the path is replaced meanwhile.
    void stream(const httplib::Request& req, httplib::Response& res) {
        std::optional<FileRecord> rec;
        std::optional<std::int64_t> id;
        if (file_error(res, req.matches[1], rec, id)) return;
        const std::uint64_t request_no = ++stream_requests;
        const int fd = ::open(rec->file_path.c_str(), O_RDONLY | O_CLOEXEC);
        auto unavailable = [&](int status, const char* reason) {
            res.set_header("x-velmo-error", "file_unavailable");
            res.set_header("x-velmo-error-reason", reason);
            fail(res, status, std::string("file unavailable: ") + reason);
        };
        if (fd < 0) {
            // A path that no longer leads anywhere is a 404; other failures, such as denied
            // permission, are a 503 because the file may still be there.
            if (errno == ENOENT || errno == ENOTDIR)
                unavailable(404, "missing");
            else
                unavailable(503, "unreadable");
            return;
        }
        struct stat st {};
        // Folders, pipes and devices can be opened too, but have no fixed content length to
        // announce. The descriptor has no owner yet at this point, so it is closed by hand.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            unavailable(503, "unreadable");
            return;
        }
        // From here the shared pointer owns the descriptor and closes it with the last copy. The
        // provider below keeps a copy, so the file stays open after this method returns, and the
        // early returns need no close of their own.
        auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        const std::int64_t mtime_ns =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;

        // Version token: a digest of the file's identity, size and modification time, so it stays
        // the same for unchanged content and moves when the file is replaced or rewritten.
        const bool moved = cfg.switches.etag_change_after && request_no > *cfg.switches.etag_change_after;
        unsigned char digest[16];
        const std::string ident = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                                  std::to_string(size) + ":" + std::to_string(mtime_ns) +
                                  (moved ? ":moved" : "");
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(ident.data()),
                           ident.size(), nullptr, 0);
        // Two hex digits for each of the 16 bytes plus the closing zero byte, 33 characters in
        // all.
        char hex[sizeof digest * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
        // The quotes are part of an entity tag in HTTP, so they belong to the value that is sent
        // and later compared.
        const std::string strong = std::string("\"") + hex + "\"";
        std::optional<std::string> etag;
        if (cfg.switches.etag == EtagMode::strong)
            etag = strong;
        else if (cfg.switches.etag == EtagMode::weak)
            etag = "W/" + strong;
        const std::string last_modified = http_date(mtime_ns);

        res.set_header("Accept-Ranges", "bytes");
        if (etag) res.set_header("ETag", *etag);
        res.set_header("Last-Modified", last_modified);
        res.set_header("Cache-Control", "no-cache");
        if (!cfg.switches.no_sample_rate) {
            // A file changed since it was indexed declares the rate its header holds now.
            std::uint32_t rate = rec->sample_rate;
            // The file is opened with the decoder only when its size or time differs from the
            // indexed record, which spares unchanged files the cost. If the decoder cannot open it
            // or reports no rate, the indexed rate is sent.
            if (static_cast<std::int64_t>(size) != rec->size || mtime_ns != rec->mtime_ns) {
                SF_INFO info{};
                if (SNDFILE* f = sf_open(rec->file_path.c_str(), SFM_READ, &info)) {
                    if (info.samplerate > 0) rate = static_cast<std::uint32_t>(info.samplerate);
                    sf_close(f);
                }
            }
            res.set_header("x-velmo-sample-rate", std::to_string(rate));
        }

        ByteRange range;
        RangeVerdict verdict = RangeVerdict::none;
        if (req.has_header("Range") && !cfg.switches.ignore_range) {
            verdict = parse_range(req.get_header_value("Range"), size, range);
            // If-Range: the range only applies to the version the client names (strong match).
            if (verdict != RangeVerdict::none && req.has_header("If-Range")) {
                // A value that starts with a quote is a tag and matches only if this server is
                // sending strong tags. Other values are compared with the Last-Modified text
                // character by character; a weak tag starts with W, so it lands there and fails.
                const std::string cond = req.get_header_value("If-Range");
                const bool same = (!cond.empty() && cond.front() == '"')
                                      ? (etag && *etag == strong && cond == strong)
                                      : cond == last_modified;
                // A mismatch means the client holds parts of another version, so it gets the whole
                // file with 200. This also replaces a 416, since a range that is out of reach may
                // have been valid for the older version.
                if (!same) verdict = RangeVerdict::none;
            }
        }
        if (verdict == RangeVerdict::unsatisfiable) {
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            fail(res, 416, "range not satisfiable");
            return;
        }
        std::uint64_t offset = 0, length = size;
        if (verdict == RangeVerdict::satisfiable) {
            offset = range.first;
            // "bytes=200-299" of a 1000-byte file gives offset 200 and length 100, and the header
            // reads "bytes 200-299/1000".
            length = range.last - range.first + 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(size));
        } else {
            res.status = 200;
        }
        // Happens only for an empty file without an applied range, because a satisfiable range
        // holds at least one byte. There is nothing for a provider to send, so an empty body is
        // set directly.
        if (length == 0) {
            res.set_content("", content_type_for(rec->format));
            return;
        }
        // The server calls this repeatedly until length bytes are sent; at counts from the start
        // of the answer, so offset is added to get the place in the file. A call may deliver less
        // than was wanted and the next one carries on from there. The buffer is shared between
        // calls to avoid a fresh allocation each time, and one megabyte caps the memory a stream
        // uses.
        res.set_content_provider(static_cast<std::size_t>(length), content_type_for(rec->format),
                                 [file, offset, buf = std::make_shared<std::vector<char>>()](
                                     std::size_t at, std::size_t want, httplib::DataSink& sink) {
                                     constexpr std::size_t kChunk = 1 << 20;
                                     buf->resize(std::min(want, kChunk));
                                     // pread takes the position as an argument and leaves the
                                     // descriptor's own position alone, so no seek is needed
                                     // between calls.
                                     const ssize_t got = ::pread(*file, buf->data(), buf->size(),
                                                                 static_cast<off_t>(offset + at));
                                     if (got <= 0) return false;  // the file shrank: end the connection
                                     return sink.write(buf->data(), static_cast<std::size_t>(got));
                                 });
    }

    // Answers the peaks in binary: channel count and peak count as two bytes each, low byte first,
    // followed by the values as floats. The audio file must still be reachable although the peaks
    // come from the store, so a missing file fails here as it does in stream.
    void waveform(const httplib::Request& req, httplib::Response& res) {
        std::optional<FileRecord> rec;
        std::optional<std::int64_t> id;
        if (file_error(res, req.matches[1], rec, id)) return;
        struct stat st {};
        if (::stat(rec->file_path.c_str(), &st) != 0) {
            res.set_header("x-velmo-error", "file_unavailable");
            res.set_header("x-velmo-error-reason",
                           errno == ENOENT || errno == ENOTDIR ? "missing" : "unreadable");
            fail(res, errno == ENOENT || errno == ENOTDIR ? 404 : 503, "file unavailable");
            return;
        }
        auto p = store.peaks(*id);
        if (!p) {
            fail(res, 404, "no indexed file has this id");
            return;
        }
        // The bytes are written one at a time so that the order does not depend on the machine: a
        // count of 800 is 0x0320 and goes out as 0x20, 0x03.
        std::string out(4, '\0');
        out[0] = static_cast<char>(p->channels & 0xFF);
        out[1] = static_cast<char>(p->channels >> 8);
        out[2] = static_cast<char>(p->count & 0xFF);
        out[3] = static_cast<char>(p->count >> 8);
        out += floats_to_blob(p->values);
        res.status = 200;
        res.set_content(out, "application/octet-stream");
    }

    // ---- search ----

    void install_search() {
        // Fields are validated before refuse_while_loading is asked, so a malformed request gets
        // its 400 even during loading and does not use up one of the simulated refusals.
        svr.Post("/search/text", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto query = text_field(*body, "query");
            if (!query) return fail(res, 400, query.error());
            if (body->contains("mode") && !(*body)["mode"].is_null()) {
                const Json& m = (*body)["mode"];
                if (!m.is_string() || (m != "metadata" && m != "semantic" && m != "hybrid"))
                    return fail(res, 400, "invalid field: mode must be metadata, semantic or hybrid");
            }
            // Null counts as not sent, as with the other optional fields. Both bounds are allowed,
            // so 0 and 1 pass.
            if (body->contains("alpha") && !(*body)["alpha"].is_null()) {
                const Json& a = (*body)["alpha"];
                if (!a.is_number() || a.get<double>() < 0 || a.get<double>() > 1)
                    return fail(res, 400, "invalid field: alpha must be a number from 0 to 1");
            }
            auto sr = request_from_json(*body);
            if (!sr) return fail(res, 400, sr.error());
            if (refuse_while_loading(res)) return;
            auto out = search.text(*query, *sr);
            if (!out) return fail(res, 500, out.error());
            ok(res, std::move(out.value()));
        });
        svr.Post("/search/audio", [this](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_file("file") || req.get_file_value("file").content.empty())
                return fail(res, 400, "missing multipart part: file");
            // Looks up a search option by name. A long id list may not fit in a URL, so within_ids
            // can also come as a part of the upload, and that part wins over a parameter of the
            // same name.
            const auto get = [&](const std::string& k) -> std::optional<std::string> {
                if (k == "within_ids" && req.has_file("within_ids"))
                    return req.get_file_value("within_ids").content;
                if (req.has_param(k)) return req.get_param_value(k);
                return std::nullopt;
            };
            auto n = narrowing_from_params(get);
            if (!n) return fail(res, 400, n.error());
            SearchRequest sr;
            sr.narrowing = std::move(n.value());
            if (auto v = get("top_k")) {
                auto k = parse_u64(*v);
                if (!k || *k == 0) return fail(res, 400, "invalid top_k: expected a positive integer");
                // Large values are cut down, not refused: 50000 becomes 10000. The minimum is
                // taken in 64 bits, before the conversion to size_t.
                sr.top_k = static_cast<std::size_t>(std::min<std::uint64_t>(*k, 10000));
            }
            // Only the exact text "true" switches this on; other values, "1" included, mean false
            // and raise no error.
            if (auto v = get("ids_only")) sr.ids_only = *v == "true";
            if (refuse_while_loading(res)) return;
            // Decoding is the expensive step, so it comes after the cheap checks and after the
            // loading refusal.
            auto info = probe_memory(req.get_file_value("file").content);
            if (!info)
                return fail(res, 400,
                            "the uploaded file is not a readable audio file (" + info.error() + ")");
            auto out = search.similar(info->features, sr);
            if (!out) return fail(res, 500, out.error());
            ok(res, std::move(out.value()));
        });
        svr.Post("/search/audio-path", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto path = text_field(*body, "path");
            if (!path) return fail(res, 400, path.error());
            auto sr = request_from_json(*body);
            if (!sr) return fail(res, 400, sr.error());
            if (refuse_while_loading(res)) return;
            // Only audio files are opened: by extension first, then by what the decoder finds.
            if (!is_audio_path(*path)) return fail(res, 400, "not an audio file: " + *path);
            std::vector<float> features;
            // An indexed file already has its features in the store, so it is neither opened nor
            // decoded again. The features used are those of the last indexing, even if the file
            // has changed since.
            if (auto rec = store.file_by_path(*path); rec) {
                features = store.features(rec->id).value_or(std::vector<float>{});
            }
            // Reached for a path that is not indexed, and for an indexed file without stored
            // features. The stat test rejects folders and devices before the decoder is started.
            if (features.empty()) {
                struct stat st {};
                if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    return fail(res, 404, "file not found: " + *path);
                auto info = probe_file(*path);
                if (!info) return fail(res, 400, "not a readable audio file: " + *path);
                features = std::move(info->features);
            }
            auto out = search.similar(features, *sr);
            if (!out) return fail(res, 500, out.error());
            ok(res, std::move(out.value()));
        });
        // Browsing needs no model, so it does not ask refuse_while_loading and works during the
        // warm-up.
        svr.Get("/library/browse", [this](const httplib::Request& req, httplib::Response& res) {
            const auto get = [&](const std::string& k) -> std::optional<std::string> {
                if (req.has_param(k)) return req.get_param_value(k);
                return std::nullopt;
            };
            auto n = narrowing_from_params(get);
            if (!n) return fail(res, 400, n.error());
            // A page holds 100 entries by default and at most 1000: limit=5000 is cut to 1000,
            // while limit=0 is an error. The offset has no upper bound here.
            std::uint64_t limit = 100, offset = 0;
            if (auto v = get("limit")) {
                auto l = parse_u64(*v);
                if (!l || *l == 0) return fail(res, 400, "invalid limit: expected a positive integer");
                limit = std::min<std::uint64_t>(*l, 1000);
            }
            if (auto v = get("offset")) {
                auto o = parse_u64(*v);
                if (!o) return fail(res, 400, "invalid offset: expected a non-negative integer");
                offset = *o;
            }
            auto out = search.browse(*n, static_cast<std::size_t>(limit), static_cast<std::size_t>(offset));
            if (!out) return fail(res, 500, out.error());
            ok(res, std::move(out.value()));
        });
    }

    // Collects the options that the text search and the path search share, so both routes check
    // them alike. The first bad option ends the work, and its message goes into the 400 answer.
    static Result<SearchRequest> request_from_json(const Json& body) {
        auto n = narrowing_from_json(body);
        if (!n) return err(n.error());
        SearchRequest sr;
        sr.narrowing = std::move(n.value());
        // An absent top_k is handed on as null, so top_k_from alone decides what that means. The
        // contains test is needed because the body is const.
        auto k = top_k_from(body.contains("top_k") ? body["top_k"] : Json());
        if (!k) return err(k.error());
        sr.top_k = *k;
        if (body.contains("ids_only") && !body["ids_only"].is_null()) {
            if (!body["ids_only"].is_boolean()) return err("invalid field: ids_only must be true or false");
            sr.ids_only = body["ids_only"].get<bool>();
        }
        return sr;
    }

    // ---- libraries ----

    Json library_list() {
        Json paths = Json::array();
        for (const auto& l : store.libraries()) paths.push_back(l.root);
        return Json{{"paths", std::move(paths)}, {"source_paths", Json::object()}};
    }

    // A library root given by the page: an absolute path of an existing folder.
    static Result<std::string> existing_folder(const std::string& given) {
        std::string root = normalize_root(given);
        if (root.empty() || root.front() != '/') return err("not an absolute folder path: " + given);
        if (!is_directory(root)) return err("folder not found: " + given);
        return root;
    }

    // Finds the library that a request names. The path is normalised like the stored roots before
    // the lookup, and callers must go on with the returned root, not with the raw text. The folder
    // need not exist on disk, so an offline library can still be changed or removed.
    Result<std::string> known_library(const Json& body, const char* key) {
        auto p = text_field(body, key);
        if (!p) return err(p.error());
        std::string root = normalize_root(*p);
        if (!store.has_library(root)) return err("no library at " + *p);
        return root;
    }

    // Builds the status answer from the ingest, the store and the integrity fields. The three root
    // lists are independent, so one library can appear in several of them.
    Json status_json() {
        IngestStatus st = ingest.status();
        Json offline = Json::array(), ignored = Json::array(), disabled = Json::array();
        for (const auto& l : store.libraries()) {
            // Asks the file system on every status request, so a drive that is unplugged or
            // plugged back in shows up at the next poll without a rescan.
            if (!is_directory(l.root)) offline.push_back(l.root);
            if (l.ignored) ignored.push_back(l.root);
            if (!l.enabled) disabled.push_back(l.root);
        }
        Json j{{"is_ingesting", st.is_ingesting},
               {"file_count", store.file_count()},
               {"log", st.log},
               {"offline_roots", std::move(offline)},
               {"ignored_roots", std::move(ignored)},
               {"disabled_roots", std::move(disabled)}};
        // The progress key is present only when the ingest reports progress, so clients must test
        // for it.
        if (st.progress) {
            const auto& p = *st.progress;
            j["progress"] = Json{{"stage_label", p.stage_label},
                                 {"stage_filename", p.stage_filename},
                                 {"current", p.current},
                                 {"total", p.total},
                                 {"eta_seconds", p.eta_seconds},
                                 {"files_indexed", p.files_indexed},
                                 {"files_skipped", p.files_skipped},
                                 {"files_failed", p.files_failed},
                                 {"rate", p.rate}};
        }
        // Held until the return, so status, error and count are read together and not halfway
        // through an update by a repair.
        std::lock_guard lock(integrity_mu);
        j["index_integrity"] = Json{{"status", integrity_status},
                                    {"sig_missing", 0},
                                    {"attempts", 0},
                                    {"pending_swap_unresolved", false},
                                    {"repair_error", repair_error ? Json(*repair_error) : Json(nullptr)},
                                    {"recoverable", integrity_recoverable},
                                    {"reembed", 0},
                                    {"deferred_disabled", 0}};
        return j;
    }

    void install_library() {
        svr.Get("/library/status",
                [this](const httplib::Request&, httplib::Response& res) { ok(res, status_json()); });
        svr.Get("/library/folders",
                [this](const httplib::Request&, httplib::Response& res) { ok(res, search.folders()); });
        svr.Get("/library/setup",
                [this](const httplib::Request&, httplib::Response& res) { ok(res, library_list()); });
        // Makes the set of libraries equal to the given list: roots no longer listed are removed,
        // new ones are added, and only the new ones are scanned. With A and B stored and B and C
        // sent, A goes, B stays as it is and C is ingested. An empty list removes them all.
        svr.Post("/library/setup", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            if (!body->contains("paths") || !(*body)["paths"].is_array())
                return fail(res, 400, "missing field: paths (a list of folders)");
            std::vector<std::string> roots;
            for (const auto& p : (*body)["paths"]) {
                if (!p.is_string()) return fail(res, 400, "invalid field: paths must hold text");
                auto root = existing_folder(p.get<std::string>());
                if (!root) return fail(res, 400, root.error());
                // Two spellings of one folder can normalise to the same root, so duplicates are
                // dropped here; otherwise the same library would be listed twice.
                if (std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(*root);
            }
            // Nested libraries would index the same files twice.
            for (const auto& a : roots)
                for (const auto& b : roots)
                    if (a != b && a.size() > b.size() && a.compare(0, b.size(), b) == 0 &&
                        (a[b.size()] == '/' || b == "/"))
                        return fail(res, 400, a + " is inside the library " + b);
            std::vector<std::string> added;
            for (const auto& l : store.libraries())
                if (std::find(roots.begin(), roots.end(), l.root) == roots.end())
                    if (auto r = store.remove_library(l.root); !r) return fail(res, 500, r.error());
            for (const auto& r : roots) {
                if (store.has_library(r)) continue;
                if (auto st = store.add_library(r); !st) return fail(res, 500, st.error());
                added.push_back(r);
            }
            ingest.start(added, false);
            ok(res, library_list());
        });
        svr.Post("/library/remove", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto root = known_library(*body, "path");
            if (!root) return fail(res, 400, root.error());
            auto removed = store.remove_library(*root);
            if (!removed) return fail(res, 500, removed.error());
            Json j = library_list();
            j["removed_files"] = *removed;
            ok(res, std::move(j));
        });
        svr.Post("/library/ignore", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto root = known_library(*body, "path");
            if (!root) return fail(res, 400, root.error());
            auto flag = bool_field(*body, "ignored");
            if (!flag) return fail(res, 400, flag.error());
            if (auto st = store.set_ignored(*root, *flag); !st) return fail(res, 500, st.error());
            ok(res, Json{{"path", *root}, {"ignored", *flag}});
        });
        svr.Post("/library/enabled", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto root = known_library(*body, "path");
            if (!root) return fail(res, 400, root.error());
            auto flag = bool_field(*body, "enabled");
            if (!flag) return fail(res, 400, flag.error());
            if (auto st = store.set_enabled(*root, *flag); !st) return fail(res, 500, st.error());
            ok(res, Json{{"path", *root}, {"enabled", *flag}, {"reaudit_error", nullptr}});
        });
        svr.Post("/library/remap",
                 [this](const httplib::Request& req, httplib::Response& res) { remap(req, res); });
        // Brings the stored size and modification time up to date for files that changed on disk.
        // The contents are not read, and files that cannot be reached are passed over and keep
        // their old record. The answer counts only the records that were really updated.
        svr.Post("/library/rehash", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto root = known_library(*body, "path");
            if (!root) return fail(res, 400, root.error());
            std::int64_t refreshed = 0;
            for (const auto& f : store.files_of(*root)) {
                struct stat st {};
                if (::stat(f.file_path.c_str(), &st) != 0) continue;
                const std::int64_t mtime =
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
                if (mtime == f.mtime_ns && st.st_size == f.size) continue;
                if (store.set_fingerprint(f.id, st.st_size, mtime)) ++refreshed;
            }
            ok(res, Json{{"path", *root}, {"refreshed", refreshed}});
        });
        // Scans the named libraries, or all enabled ones when paths is absent or null. Naming a
        // disabled library scans it all the same, because the enabled flag is consulted only for
        // the default list. An empty list is accepted and answers started: false.
        svr.Post("/library/rescan", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto force = bool_field(*body, "force", false);
            if (!force) return fail(res, 400, force.error());
            std::vector<std::string> roots;
            if (body->contains("paths") && !(*body)["paths"].is_null()) {
                if (!(*body)["paths"].is_array())
                    return fail(res, 400, "invalid field: paths must be a list");
                for (const auto& p : (*body)["paths"]) {
                    if (!p.is_string()) return fail(res, 400, "invalid field: paths must hold text");
                    std::string root = normalize_root(p.get<std::string>());
                    if (!store.has_library(root))
                        return fail(res, 400, "no library at " + p.get<std::string>());
                    roots.push_back(root);
                }
            } else {
                for (const auto& l : store.libraries())
                    if (l.enabled) roots.push_back(l.root);
            }
            ingest.start(roots, *force);
            ok(res, Json{{"started", !roots.empty()}, {"paths", roots}});
        });
        svr.Post("/library/stop", [this](const httplib::Request&, httplib::Response& res) {
            ingest.stop();
            ok(res, Json{{"stopping", true}});
        });
        // Rebuilds the text index within the request, so the answer comes only once the work is
        // over. The lock is taken just for the short updates before and after; holding it through
        // the rebuild would block status requests, which could then not show "repairing".
        svr.Post("/library/repair-index", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lock(integrity_mu);
                integrity_status = "repairing";
            }
            auto n = store.rebuild_text_index();
            {
                std::lock_guard lock(integrity_mu);
                if (n)
                    repair_error.reset();
                else
                    repair_error = n.error();
            }
            // Must run even when the rebuild failed, since it replaces "repairing" with a measured
            // state. It takes the lock itself, which is why the block above closes first.
            check_integrity();
            if (!n) return fail(res, 500, n.error());
            ok(res, Json{{"reindexed", *n}});
        });
    }

    // Points a library at a new folder, for instance after a drive was mounted elsewhere, without
    // indexing it again. It first checks on disk that the new folder holds the known files, and
    // force overrides only that check, not the earlier ones.
    void remap(const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto old_root = known_library(*body, "old_root");
        if (!old_root) return fail(res, 400, old_root.error());
        auto given = text_field(*body, "new_root");
        if (!given) return fail(res, 400, given.error());
        auto new_root = existing_folder(*given);
        if (!new_root) return fail(res, 400, new_root.error());
        auto force = bool_field(*body, "force", false);
        if (!force) return fail(res, 400, force.error());
        if (*new_root == *old_root) return fail(res, 400, "the library is already at " + *given);
        if (store.has_library(*new_root)) return fail(res, 400, *given + " is already a library");

        // Check a spread sample of the indexed files against the new folder.
        const auto files = store.files_of(*old_root);
        constexpr std::size_t kSample = 50;
        // The step spreads the checks over the whole list: 1000 files give a step of 20 and 50
        // checks. Because the division rounds down, somewhat more can be checked: 120 files give a
        // step of 2 and 60 checks, and 99 files are all checked. The lower bound of 1 keeps the
        // loop moving for small libraries.
        const std::size_t step = std::max<std::size_t>(1, files.size() / kSample);
        std::int64_t sampled = 0, found = 0, changed = 0;
        for (std::size_t i = 0; i < files.size(); i += step) {
            ++sampled;
            struct stat st {};
            const std::string p = *new_root + (new_root->back() == '/' ? "" : "/") + files[i].relative_path;
            if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            ++found;
            const std::int64_t mtime =
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            // A file that is present but has another size or time still counts as found. It is
            // only reported as drift, because copying files often changes their times.
            if (st.st_size != files[i].size || mtime != files[i].mtime_ns) ++changed;
        }
        // Refuses when fewer than half of the checked files are there: 24 of 50 is refused, 25 of
        // 50 passes. Doubling found avoids the rounding of an integer half. A library without
        // files has nothing to check and passes.
        if (sampled > 0 && found * 2 < sampled && !*force)
            return fail(res, 400,
                        "The folder " + *given + " doesn't look like the library " + *old_root + ": only " +
                            std::to_string(found) + " of " + std::to_string(sampled) +
                            " checked files are there");
        if (auto st = store.remap_library(*old_root, *new_root); !st) return fail(res, 500, st.error());
        ok(res, Json{{"new_root", *new_root},
                     {"fingerprint_drift", Json{{"checked", found}, {"changed", changed}}}});
    }

    // ---- favourites ----

    void install_favorites() {
        svr.Get("/favorites", [this](const httplib::Request&, httplib::Response& res) {
            Favorites f = store.favorites();
            Json folders = Json::array(), exclusions = Json::array();
            for (const auto& ff : f.folders)
                folders.push_back(
                    Json{{"library_root", ff.library_root},
                         {"folder_path", ff.folder_path},
                         {"display_name", ff.display_name ? Json(*ff.display_name) : Json(nullptr)}});
            for (const auto& [root, rel] : f.exclusions)
                exclusions.push_back(Json{{"library_root", root}, {"relative_path", rel}});
            ok(res, Json{{"paths", f.paths},
                         {"folders", std::move(folders)},
                         {"exclusions", std::move(exclusions)}});
        });
        // Builds the handler for adding or for removing, so both routes validate alike. The
        // returned lambda outlives this call, so it copies add and the this pointer instead of
        // holding references.
        auto file_fav = [this](bool add) {
            return [this, add](const httplib::Request& req, httplib::Response& res) {
                auto body = body_object(req);
                if (!body) return fail(res, 400, body.error());
                auto path = text_field(*body, "file_path");
                if (!path) return fail(res, 400, path.error());
                if (path->empty()) return fail(res, 400, "invalid field: file_path is empty");
                auto st = add ? store.add_favorite(*path) : store.remove_favorite(*path);
                if (!st) return fail(res, 500, st.error());
                ok(res, Json{{"file_path", *path}});
            };
        };
        svr.Post("/favorites", file_fav(true));
        svr.Delete("/favorites", file_fav(false));
        // Same pattern as for files. folder_path may be left out and is then empty, whereas
        // library_root has to hold text.
        auto folder_fav = [this](bool add) {
            return [this, add](const httplib::Request& req, httplib::Response& res) {
                auto body = body_object(req);
                if (!body) return fail(res, 400, body.error());
                auto root = text_field(*body, "library_root");
                if (!root) return fail(res, 400, root.error());
                if (root->empty()) return fail(res, 400, "invalid field: library_root is empty");
                auto folder = text_field(*body, "folder_path", false);
                if (!folder) return fail(res, 400, folder.error());
                auto st = add ? store.add_favorite_folder(*root, *folder)
                              : store.remove_favorite_folder(*root, *folder);
                if (!st) return fail(res, 500, st.error());
                ok(res, Json{{"library_root", *root}, {"folder_path", *folder}});
            };
        };
        svr.Post("/favorites/folder", folder_fav(true));
        svr.Delete("/favorites/folder", folder_fav(false));
        svr.Post("/favorites/folder/name", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto root = text_field(*body, "library_root");
            if (!root) return fail(res, 400, root.error());
            auto folder = text_field(*body, "folder_path", false);
            if (!folder) return fail(res, 400, folder.error());
            auto name = text_field(*body, "display_name", false);
            if (!name) return fail(res, 400, name.error());
            std::string trimmed = *name;
            // Trims white space at both ends, so "  Drums " is stored as "Drums". The cast is
            // needed because isspace is undefined for negative values, which bytes of non-English
            // letters have where char is signed.
            while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
                trimmed.pop_back();
            while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
                trimmed.erase(trimmed.begin());
            // A name that is absent or blank becomes no value at all, which is how a client clears
            // a display name; the answer then shows null.
            std::optional<std::string> stored;
            if (!trimmed.empty()) stored = trimmed;
            auto done = store.rename_favorite_folder(*root, *folder, stored);
            // Two outcomes are told apart here: an error from the store gives 500, while a
            // successful call that reports false means no such favourite exists and gives 404.
            if (!done) return fail(res, 500, done.error());
            if (!*done) return fail(res, 404, "this folder is not a favourite");
            ok(res, Json{{"library_root", *root},
                         {"folder_path", *folder},
                         {"display_name", stored ? Json(*stored) : Json(nullptr)}});
        });
        auto exclusion = [this](bool add) {
            return [this, add](const httplib::Request& req, httplib::Response& res) {
                auto body = body_object(req);
                if (!body) return fail(res, 400, body.error());
                auto root = text_field(*body, "library_root");
                if (!root) return fail(res, 400, root.error());
                auto rel = text_field(*body, "relative_path");
                if (!rel) return fail(res, 400, rel.error());
                if (root->empty() || rel->empty())
                    return fail(res, 400, "invalid fields: library_root and relative_path must not be empty");
                std::string norm = *rel;
                // Stores relative paths with forward slashes, so "kits\\a.wav" and "kits/a.wav"
                // name the same exclusion when adding and when removing. The answer returns this
                // form.
                std::replace(norm.begin(), norm.end(), '\\', '/');
                auto st = add ? store.add_favorite_exclusion(*root, norm)
                              : store.remove_favorite_exclusion(*root, norm);
                if (!st) return fail(res, 500, st.error());
                ok(res, Json{{"library_root", *root}, {"relative_path", norm}});
            };
        };
        svr.Post("/favorites/exclusion", exclusion(true));
        svr.Delete("/favorites/exclusion", exclusion(false));
    }

    // ---- settings ----

    Json device_settings() {
        double usage = 1.0;
        if (auto v = store.setting("resource_usage")) usage = std::strtod(v->c_str(), nullptr);
        // Written as a negated range test so that NaN is caught too, since comparisons with NaN
        // are false. Text that is not a number reads as 0 and also falls back to 1.
        if (!(usage > 0 && usage <= 1)) usage = 1.0;
        const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        // Free memory in units of 1e9 bytes with one decimal: 3,140,000,000 bytes become 31.4, are
        // rounded to 31 and give 3.1. sysconf answers -1 when it does not know a value, and the
        // result is then 0. The conversion to double comes before the product so that it cannot
        // overflow a long.
        const double gb =
            pages > 0 && page > 0 ? std::round(static_cast<double>(pages) * page / 1e8) / 10.0 : 0.0;
        return Json{{"gpu_name", nullptr},
                    {"active_device", store.setting("device").value_or("cpu")},
                    {"available_devices", Json::array({"cpu"})},
                    {"available_memory_gb", gb},
                    {"batch_size", std::max(1L, std::lround(32 * usage))},
                    {"resource_usage", usage}};
    }

    void install_settings() {
        svr.Get("/settings/device",
                [this](const httplib::Request&, httplib::Response& res) { ok(res, device_settings()); });
        svr.Put("/settings/device", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            const bool has_device = body->contains("device") && !(*body)["device"].is_null();
            const bool has_usage = body->contains("resource_usage") && !(*body)["resource_usage"].is_null();
            // The two flags are equal when both fields are sent and also when neither is, so one
            // comparison refuses both cases.
            if (has_device == has_usage)
                return fail(res, 400, "send exactly one of device or resource_usage");
            if (has_device) {
                const Json& d = (*body)["device"];
                if (!d.is_string() || d != "cpu")
                    return fail(res, 400,
                                "unknown device: " + (d.is_string() ? d.get<std::string>() : dump(d)));
                if (auto st = store.set_setting("device", d.get<std::string>()); !st)
                    return fail(res, 500, st.error());
            } else {
                const Json& u = (*body)["resource_usage"];
                // The range test is negated as a whole, so a value has to prove that it lies above
                // 0 and at most 1 to be stored.
                if (!u.is_number() || !(u.get<double>() > 0 && u.get<double>() <= 1))
                    return fail(res, 400,
                                "invalid field: resource_usage must be a number above 0 and at most 1");
                if (auto st = store.set_setting("resource_usage", std::to_string(u.get<double>())); !st)
                    return fail(res, 500, st.error());
            }
            ok(res, device_settings());
        });
    }
};

// Routes are installed once Impl is fully built, because the handlers use its members. No port is
// opened yet; bind does that.
Server::Server(const StandinConfig& config, Store& store, Ingest& ingest)
    : impl_(std::make_unique<Impl>(config, store, ingest)) {
    impl_->install();
}

// Defined here and not in the header because destroying the unique_ptr needs the complete type of
// Impl. If run is active on another thread, the owner should stop the server and join that thread
// before destroying this object.
Server::~Server() { stop(); }

// Binds to loopback only, so other machines cannot connect. Port 0 lets the system choose a free
// port, and the caller learns the real one from the result. Both failure paths end in -1, which
// one test turns into the error.
Result<int> Server::bind() {
    const int port = impl_->cfg.port == 0
                         ? impl_->svr.bind_to_any_port("127.0.0.1")
                         : (impl_->svr.bind_to_port("127.0.0.1", impl_->cfg.port) ? impl_->cfg.port : -1);
    if (port <= 0) return err("cannot listen on 127.0.0.1:" + std::to_string(impl_->cfg.port));
    return port;
}

// Needs a successful bind first. It blocks the calling thread while serving and returns after
// stop, which therefore has to come from another thread.
void Server::run() { impl_->svr.listen_after_bind(); }

void Server::stop() {
    // The flag goes up before the server is told to stop, so that hanging pings leave their loops;
    // the listening thread waits for its workers to finish before run can return.
    impl_->stopping = true;
    impl_->svr.stop();
}

}  // namespace velmo::standin
