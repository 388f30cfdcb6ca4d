// The back end's routes: liveness, health, the served bytes of a file and its waveform peaks.
#include <unistd.h>

#include <ctime>
#include <limits>
#include <thread>

#include "standin/http_server.hpp"
#include "standin/routes.hpp"

namespace velmo::standin::routes {
namespace {

// Serves the health checks and the two per-file routes, stream and waveform. Both file routes go
// through file_error first, which parses the id, applies the per-id error switches and loads the
// record; a true result means the answer is already written. stream then opens the bytes, builds
// the version tokens and lets parse_range and If-Range choose between 200, 206 and 416. Its body
// is sent by a callback that runs after the handler has returned, so the callback owns copies of
// what it needs. The routes hold the server state by reference, so the state must outlive the
// server.
std::string http_date(std::int64_t mtime_ns) {
    // Whole seconds only: 1500000000 ns becomes second 1, written as "Thu, 01 Jan 1970 00:00:01
    // GMT".
    std::time_t t = static_cast<std::time_t>(mtime_ns / 1000000000);
    std::tm tm{};
    // The _r form fills the caller's struct; gmtime would share one static buffer between request
    // threads.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Both ends are inclusive, so 0-0 is one byte. The values mean something only after parse_range
// has returned satisfiable.
struct ByteRange {
    std::uint64_t first = 0, last = 0;
};
// In stream, none leads to a 200 with the whole body, satisfiable to a 206 and unsatisfiable to a
// 416.
enum class RangeVerdict { none, satisfiable, unsatisfiable };

// Decimal digits only; a number beyond 64 bits counts as the largest one.
std::optional<std::uint64_t> saturating_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // The bound is tested before multiplying, since unsigned overflow would wrap silently.
        // With v = 1844674407370955161, the digit 5 still fits and gives exactly the maximum,
        // while 6 saturates. A saturated value stays there, but the loop goes on so that a later
        // non-digit still rejects the text.
        v = v > (std::numeric_limits<std::uint64_t>::max() - d) / 10
                ? std::numeric_limits<std::uint64_t>::max()
                : v * 10 + d;
    }
    return v;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// One range of the unit "bytes" (in any letter case): "a-b", "a-" or "-n", with blanks allowed
// around it. An end past the file is clamped to it. Another unit, several ranges or malformed
// text count as no range, so the whole body is served; only a start at or past the end (or an
// empty suffix) cannot be satisfied.
RangeVerdict parse_range(std::string_view h, std::uint64_t size, ByteRange& out) {
    while (!h.empty() && blank(h.front())) h.remove_prefix(1);
    while (!h.empty() && blank(h.back())) h.remove_suffix(1);
    constexpr std::string_view kUnit = "bytes=";
    if (h.size() < kUnit.size()) return RangeVerdict::none;
    // The size check above keeps h[i] in bounds. The cast matters because tolower is undefined for
    // negative char values.
    for (std::size_t i = 0; i < kUnit.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(h[i])) != kUnit[i]) return RangeVerdict::none;
    h.remove_prefix(kUnit.size());
    while (!h.empty() && blank(h.front())) h.remove_prefix(1);
    if (h.find(',') != std::string_view::npos) return RangeVerdict::none;
    const auto dash = h.find('-');
    if (dash == std::string_view::npos) return RangeVerdict::none;
    // Only the first dash splits the text. In "1-2-3" the second part is "2-3", which fails the
    // digit test and gives none.
    const auto a = h.substr(0, dash), b = h.substr(dash + 1);
    // Suffix form, counted from the end: for 1000 bytes, "-200" gives 800-999 and "-5000" gives
    // the whole file, 0-999.
    if (a.empty()) {
        const auto n = saturating_u64(b);
        if (!n) return RangeVerdict::none;
        // An empty file must leave here, or size - 1 below would wrap around.
        if (*n == 0 || size == 0) return RangeVerdict::unsatisfiable;
        out.first = *n >= size ? 0 : size - *n;
        out.last = size - 1;
        return RangeVerdict::satisfiable;
    }
    const auto first = saturating_u64(a);
    if (!first) return RangeVerdict::none;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = saturating_u64(b);
        // A reversed range is malformed whatever the size is, so "5000-100" on a 1000-byte file
        // gives none, not unsatisfiable.
        if (!last || *last < *first) return RangeVerdict::none;
    }
    // This also catches size 0, as any start is then at or past the end, which keeps size - 1
    // below from wrapping.
    if (*first >= size) return RangeVerdict::unsatisfiable;
    out.first = *first;
    // For 1000 bytes, "900-5000" becomes 900-999 and "900-" gives the same.
    out.last = last ? std::min(*last, size - 1) : size - 1;
    return RangeVerdict::satisfiable;
}

// The two headers let a client tell a file problem from other failures and read its cause without
// parsing the message.
void unavailable(httplib::Response& res, int status, const std::string& reason, const std::string& message) {
    res.set_header("x-velmo-error", "file_unavailable");
    res.set_header("x-velmo-error-reason", reason);
    fail(res, status, message);
}

// Answers the file-error headers and true when the file of `id_text` cannot be served.
bool file_error(ServerState& state, httplib::Response& res, const std::string& id_text,
                std::optional<FileRecord>& rec, std::optional<std::int64_t>& id) {
    id = parse_id(id_text);
    if (!id) {
        unavailable(res, 404, "unknown_file", "no indexed file has this id");
        return true;
    }
    // The switch is tested before the store, so a listed id fails even when no such file is
    // indexed. The reason "missing" gives 404, any other gives 503.
    if (auto it = state.cfg.switches.error_ids.find(*id); it != state.cfg.switches.error_ids.end()) {
        unavailable(res, it->second == "missing" ? 404 : 503, it->second, "file unavailable");
        return true;
    }
    rec = state.store.file_by_id(*id);
    if (!rec) {
        unavailable(res, 404, "unknown_file", "no indexed file has this id");
        return true;
    }
    // From here on both rec and id hold values; the callers dereference them without a check.
    return false;
}

void ping(ServerState& state, httplib::Response& res) {
    switch (state.cfg.switches.ping) {
        case PingMode::fail:
            fail(res, 503, "unavailable");
            return;
        case PingMode::hang: {
            // Holds the request for up to 120 seconds, but looks at the stopping flag about every
            // 50 ms so that a shutdown need not wait for the full time.
            const auto until = Clock::now() + std::chrono::seconds(120);
            while (!state.stopping && Clock::now() < until)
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

void health(ServerState& state, httplib::Response& res) {
    const std::string device = state.store.setting("device").value_or("cpu");
    ok(res, Json{{"model_ready", state.model_ready()},
                 {"device", device},
                 {"audio_files_count", state.store.file_count()},
                 {"fts5_row_count", state.store.fts_row_count()}});
}

void stream(ServerState& state, const httplib::Request& req, httplib::Response& res) {
    std::optional<FileRecord> rec;
    std::optional<std::int64_t> id;
    if (file_error(state, res, req.matches[1], rec, id)) return;
    // One counter serves all files. Requests refused by file_error are not counted, while those
    // that fail to open below are.
    const std::uint64_t request_no = ++state.stream_requests;
    auto served = state.served.open(*rec);
    if (!served) {
        unavailable(res, served.error().status, served.error().reason,
                    "file unavailable: " + served.error().reason);
        return;
    }
    const std::uint64_t size = served->size;

    // From the (K+1)-th request on, the test switch makes both version tokens move.
    const bool moved =
        state.cfg.switches.etag_change_after && request_no > *state.cfg.switches.etag_change_after;
    // The suffix changes the digest's input, so the tag differs although the bytes are the same.
    // The quotes are part of the tag and take part in the comparisons below.
    const std::string strong = "\"" + version_digest(served->identity + (moved ? ":moved" : "")) + "\"";
    std::optional<std::string> etag;
    if (state.cfg.switches.etag == EtagMode::strong)
        etag = strong;
    else if (state.cfg.switches.etag == EtagMode::weak)
        etag = "W/" + strong;
    // http_date drops fractions of a second, so the shift must be a full second to show in the
    // header.
    const std::string last_modified = http_date(served->mtime_ns + (moved ? 1000000000 : 0));

    res.set_header("Accept-Ranges", "bytes");
    if (etag) res.set_header("ETag", *etag);
    res.set_header("Last-Modified", last_modified);
    res.set_header("Cache-Control", "no-cache");
    if (!state.cfg.switches.no_sample_rate)
        res.set_header("x-velmo-sample-rate", std::to_string(served->rate));
    if (state.cfg.switches.refuse_layout) res.set_header("x-velmo-layout", "refused");

    ByteRange range;
    RangeVerdict verdict = RangeVerdict::none;
    if (req.has_header(kClientRangeHeader) && !state.cfg.switches.ignore_range) {
        verdict = parse_range(req.get_header_value(kClientRangeHeader), size, range);
        // If-Range: the range only applies to the version the client names (strong match).
        if (verdict != RangeVerdict::none && req.has_header("If-Range")) {
            const std::string cond = req.get_header_value("If-Range");
            // A leading quote marks an entity tag; anything else is compared as a date, text for
            // text. A weak tag starts with W, so it never matches here, and with weak or absent
            // tags a quoted condition fails too.
            const bool same = (!cond.empty() && cond.front() == '"')
                                  ? (etag && *etag == strong && cond == strong)
                                  : cond == last_modified;
            // This also cancels an unsatisfiable verdict: a client with an outdated version gets
            // the whole new body instead of a 416.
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
        // Inclusive ends: 900-999 is 100 bytes.
        length = range.last - range.first + 1;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" + std::to_string(size));
    } else {
        res.status = 200;
    }
    // Only the whole body of an empty file gets here, as a satisfiable range holds at least one
    // byte.
    if (length == 0) {
        res.set_content("", served->content_type);
        return;
    }
    // The buffer is shared so that the callback stays copyable and reuses one allocation between
    // calls.
    res.set_content_provider(
        static_cast<std::size_t>(length), served->content_type,
        [file = served->fd, pending = served->pending, offset, buf = std::make_shared<std::vector<char>>()](
            std::size_t at, std::size_t want, httplib::DataSink& sink) {
            // At most 1 MiB is read per call, which bounds the memory of each stream; the library
            // calls again with a larger `at` until the length is reached.
            constexpr std::size_t kChunk = 1 << 20;
            buf->resize(std::min(want, kChunk));
            // A copy still being written: wait for these bytes; a copy that
            // failed ends the connection.
            if (pending && !pending->wait_for(offset + at + buf->size())) return false;
            // `at` counts from the start of the body, so for range 900-999 an `at` of 40 reads
            // from byte 940. pread leaves the descriptor's own position alone, and a short read is
            // fine because only the bytes got are sent.
            const ssize_t got = ::pread(*file, buf->data(), buf->size(), static_cast<off_t>(offset + at));
            if (got <= 0) return false;  // the file shrank: end the connection
            return sink.write(buf->data(), static_cast<std::size_t>(got));
        });
}

void waveform(ServerState& state, const httplib::Request& req, httplib::Response& res) {
    std::optional<FileRecord> rec;
    std::optional<std::int64_t> id;
    if (file_error(state, res, req.matches[1], rec, id)) return;
    struct stat sb {};
    // The peaks come from the store, but the file itself is checked first so that a deleted file
    // is reported as missing.
    if (::stat(rec->file_path.c_str(), &sb) != 0) {
        // errno is read at once, before another call can change it. A path that does not exist
        // gives 404; other failures, such as denied access, give 503.
        const bool gone = errno == ENOENT || errno == ENOTDIR;
        unavailable(res, gone ? 404 : 503, gone ? "missing" : "unreadable", "file unavailable");
        return;
    }
    auto p = state.store.peaks(*id);
    if (!p) {
        fail(res, 404, "no indexed file has this id");
        return;
    }
    // The body starts with two 16-bit little-endian numbers, channels and count, followed by the
    // values. A count of 800 (0x0320) is sent as 0x20, 0x03. Each field has room for at most
    // 65535.
    std::string out(4, '\0');
    out[0] = static_cast<char>(p->channels & 0xFF);
    out[1] = static_cast<char>(p->channels >> 8);
    out[2] = static_cast<char>(p->count & 0xFF);
    out[3] = static_cast<char>(p->count >> 8);
    out += floats_to_blob(p->values);
    res.status = 200;
    res.set_content(out, "application/octet-stream");
}

}  // namespace

void install_file_routes(httplib::Server& svr, ServerState& state) {
    svr.Get("/ping", [&state](const httplib::Request&, httplib::Response& res) { ping(state, res); });
    svr.Get("/health", [&state](const httplib::Request&, httplib::Response& res) { health(state, res); });
    // The group takes one path segment of any text, so an id that parse_id rejects still reaches
    // file_error and gets its error headers.
    svr.Get(R"(/file/([^/]+)/stream)",
            [&state](const httplib::Request& req, httplib::Response& res) { stream(state, req, res); });
    svr.Get(R"(/file/([^/]+)/waveform)",
            [&state](const httplib::Request& req, httplib::Response& res) { waveform(state, req, res); });
}

}  // namespace velmo::standin::routes
