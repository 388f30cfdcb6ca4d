/*
 * Reads a file's stream over HTTP from the sidecar on loopback: a first window, the whole body, or
 * one exact byte range. Each read fills an Exchange with a callback that judges the response head;
 * Impl::get runs it on a pooled curl handle, and the body is taken in only if the callback agrees.
 * A refusal is stored in the read's own `decided` and must be looked at before the transfer's
 * result. The range read also compares each answer with the tag, size and rate its fetcher holds,
 * so that bytes of a changed file are not mixed in.
 */
#include "native_audio/reads.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "util/text.hpp"

namespace velmo::native_audio {

namespace {

constexpr std::string_view kLoad = "native_audio_load";

// A decimal unsigned 64-bit number with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // std::from_chars takes no leading plus, so one is removed here; a second one or a minus still
    // fails.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // The whole text must be used up: "12a" stops at the letter and gives none, and a value above
    // 64 bits fails through `ec`.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Puts text in double quotes for messages, with a backslash before each quote or backslash inside
// it; other characters pass unchanged.
std::string escape_debug(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// ---- One request on a pooled connection -----------------------------------------------------------

struct Answer {
    long status = 0;
    HttpHeaders headers;
    Bytes body;
    std::uint64_t received = 0;  // body bytes that arrived, kept or not
};

enum class HeadVerdict { Read, Stop };

// The state of one GET, reached by both curl callbacks through their user pointer. It must outlive
// the transfer and be new for each request, since get() does not reset it.
struct Exchange {
    Answer answer;
    // Separates a failure before the end of the head from one in the body; the reads report the
    // two differently.
    bool head_done = false;
    bool stopped = false;  // the head decided not to read the body
    std::function<HeadVerdict(const Answer&)> on_head;
    // Bytes beyond this are dropped but still counted in `received`, so an answer that is too long
    // can be noticed without being stored.
    std::uint64_t keep_limit = ~0ull;  // body bytes kept at most
};

// curl calls this once for each complete header line, including the status line and the blank line
// at the end. A return value other than the line's length aborts the transfer, so lines of no
// interest must return `len` too.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A status line starts a new response (after an interim 1xx one).
        ex->answer.headers.clear();
        // Stays 0 when the line has no readable code, a value that each of the reads refuses as a
        // status.
        ex->answer.status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long code = 0;
            auto rest = line.substr(sp + 1);
            // Looks at no more than three characters after the first space: "HTTP/1.1 206 Partial
            // Content" gives 206.
            std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
            ex->answer.status = code;
        }
        return len;
    }
    if (line.empty()) {
        // An interim response ends with a blank line of its own; the callback must wait for the
        // final head.
        if (ex->answer.status >= 100 && ex->answer.status < 200) return len;
        ex->head_done = true;
        if (ex->on_head && ex->on_head(ex->answer) == HeadVerdict::Stop) {
            ex->stopped = true;
            return 0;  // ends the transfer here
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated names are all kept in order of arrival; readable_header goes by the first.
    ex->answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
}

// Reports the full length even when little or nothing is kept, because a smaller count would make
// curl fail the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    ex->answer.received += len;
    const std::uint64_t kept = ex->answer.body.size();
    if (kept < ex->keep_limit) {
        // Takes only what still fits: with a limit of 10 and 8 bytes held, a chunk of 5 adds 2,
        // while `received` rises to 13.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(len, ex->keep_limit - kept));
        ex->answer.body.insert(ex->answer.body.end(), data, data + take);
    }
    return len;
}

// A failure of the transfer itself. An HTTP error status is not one: it arrives as a normal head
// and is judged by the callback.
struct Failure {
    std::string text;
    bool timed_out = false;
};

}  // namespace

// Keeps curl handles for reuse, because a handle carries its open connections with it. A handle is
// either in `idle` or in use by a single get(), so the mutex guards only the list and is not held
// during a transfer. The list grows to the largest number of requests that ran at once.
struct StreamClient::Impl {
    std::string authorization;
    std::chrono::milliseconds connect_timeout;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;

    // Frees only the handles that were given back, so no get() may still be running.
    ~Impl() {
        for (CURL* c : idle) curl_easy_cleanup(c);
    }

    CURL* take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                // The handle returned last goes out first, as its connection is the likeliest to
                // be still open.
                CURL* c = idle.back();
                idle.pop_back();
                return c;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* c) {
        std::lock_guard lock(pool_mutex);
        idle.push_back(c);
    }

    // GET `url`; the head goes to `ex.on_head`. Fails with the client library's error text.
    std::optional<Failure> get(const std::string& url, const std::vector<std::string>& extra,
                               std::chrono::milliseconds timeout, Exchange& ex) {
        CURL* c = take();
        if (!c) return Failure{"could not create an HTTP handle", false};
        // Clears the options of the previous request but keeps the handle's live connections.
        curl_easy_reset(c);
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        if (!authorization.empty()) headers = curl_slist_append(headers, authorization.c_str());
        for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // Keeps curl from using signals for its timeouts, which would not work with requests on
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROXY, "");  // the sidecar is on loopback: never through a proxy
        // A redirect is handed to the head callback as the final answer, where the status checks
        // refuse it.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
        // A limit of zero leaves the transfer without a total time limit; the connect timeout
        // still holds.
        if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        // curl does not copy the list, so it may be freed only after the transfer.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        const CURLcode rc = curl_easy_perform(c);
        // The error buffer and the header list end with this call while the handle lives on in the
        // pool. Both pointers are therefore taken out before the handle is given back, after which
        // another thread may use it.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        give_back(c);
        // A transfer ended by the head callback shows up in curl as an error. It is not reported
        // as a failure, so the caller must look at its own verdict.
        if (rc == CURLE_OK || ex.stopped) return std::nullopt;
        // curl does not fill the buffer for each error; the general text for the code stands in
        // then.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return Failure{std::move(text), rc == CURLE_OPERATION_TIMEDOUT};
    }
};

StreamClient::StreamClient(std::string bearer_token, std::chrono::milliseconds connect_timeout)
    : impl_(std::make_unique<Impl>()) {
    // Global setup has to come before the first handle and run once, even if several threads
    // create clients at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // A token with a control character would break the request head: send none then.
    if (is_readable_header_value(bearer_token) && bearer_token.find('\t') == std::string::npos) {
        impl_->authorization = "Authorization: Bearer " + bearer_token;
    }
    impl_->connect_timeout = connect_timeout;
}

StreamClient::~StreamClient() = default;

StreamClientRef make_stream_client(std::string bearer_token, std::chrono::milliseconds connect_timeout) {
    return std::make_shared<StreamClient>(std::move(bearer_token), connect_timeout);
}

std::string stream_url(std::uint16_t port, std::int64_t file_id) {
    return fmt::format("http://127.0.0.1:{}/file/{}/stream", port, file_id);
}

// ---- Header judges ---------------------------------------------------------------------------------

bool is_readable_header_value(std::string_view value) {
    // Accepts printable ASCII and tab. An empty value passes, and a byte of 0x80 or above makes
    // the whole value unreadable.
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

std::optional<std::string> readable_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (util::iequals_ascii(n, name)) {
            // The first header of the name decides: if its value is unreadable the result is none,
            // even when a later one could be read.
            if (!is_readable_header_value(v)) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

std::optional<NativeLoadError> read_sidecar_error_headers(std::string_view command, std::int64_t file_id,
                                                          const HttpHeaders& headers) {
    // Values are compared exactly, case included. Another value, or no such header, gives none and
    // leaves the decision to the caller's status checks.
    const auto error = readable_header(headers, "x-velmo-error");
    if (!error || *error != "file_unavailable") return std::nullopt;
    const auto reason = readable_header(headers, "x-velmo-error-reason");
    if (reason && *reason == "missing") return file_missing_error(command, file_id);
    return file_unavailable_error(command, file_id);
}

bool layout_refused_header(const HttpHeaders& headers) {
    const auto v = readable_header(headers, "x-velmo-layout");
    return v && v->size() == 7 && util::iequals_ascii(*v, "refused");
}

std::optional<std::uint32_t> parse_declared_rate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view s = util::trim_unicode_space(*text);
    // std::from_chars takes no leading plus, so one is removed; a second sign is refused, or "+-5"
    // would be read as a negative number.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    // Reads "44100", "44100.0" and "4.41e4" alike and does not depend on the locale. Text after
    // the number, as in "44100 Hz", is refused by the next check.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (p != s.data() + s.size()) return std::nullopt;
    // Out of range is an overflow (refused as infinite) or an underflow (refused as zero).
    if (ec != std::errc()) return std::nullopt;
    // from_chars also understands "nan" and "inf", hence the tests for both. The upper bound is
    // the largest 32-bit value, so the conversion below cannot go out of range.
    if (v == 0.0 || std::isnan(v) || std::isinf(v) || v < 0.0 || v > 4294967295.0) return std::nullopt;
    // Halves round away from zero, so 44099.5 gives 44100. A value such as 0.4 passes the checks
    // above and becomes 0, so a caller that needs a usable rate must test for 0 as well.
    return static_cast<std::uint32_t>(std::round(v));
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_content_range(
    std::string_view text) {
    // "bytes 0-99/1000" gives (0, 99, 1000). The unit must be in lower case and followed by a
    // space.
    std::string_view s = util::trim_unicode_space(text);
    if (s.size() <= 5 || s.substr(0, 6) != "bytes ") return std::nullopt;
    s.remove_prefix(6);
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = s.substr(0, slash), total_part = s.substr(slash + 1);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = parse_u64(util::trim_unicode_space(range.substr(0, dash)));
    const auto last = parse_u64(util::trim_unicode_space(range.substr(dash + 1)));
    const auto total = parse_u64(util::trim_unicode_space(total_part));
    if (!first || !last || !total) return std::nullopt;
    // The last position is inclusive and must lie below the total: "bytes 0-999/1000" passes,
    // "bytes 0-1000/1000" does not.
    if (!(*first <= *last && *last < *total)) return std::nullopt;
    return std::make_tuple(*first, *last, *total);
}

bool is_strong_etag(std::string_view text) {
    const std::string_view s = util::trim_unicode_space(text);
    // A weak tag begins with W/ and so fails the test of the first character; the minimum of three
    // characters rules out the empty tag, which is just two quotes.
    return s.size() >= 3 && s.front() == '"' && s.back() == '"';
}

std::optional<std::chrono::steady_clock::time_point> fill_fault_deadline() {
    // The variable gives a time in milliseconds, counted from this call: with 5000, range reads of
    // a fetcher built now fail for its first five seconds. Unset, malformed or zero means no
    // deadline.
    const char* raw = std::getenv("VELMO_NATIVE_FILL_FAULT_MS");
    if (!raw || !util::is_valid_utf8(raw)) return std::nullopt;
    const auto ms = parse_u64(util::trim_unicode_space(raw));
    if (!ms || *ms == 0) return std::nullopt;
    const auto cap = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2);
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, cap)));
}

std::string optional_text_debug(const std::optional<std::string>& text) {
    // Keeps an absent value apart from an empty one: None against Some("").
    return text ? "Some(" + escape_debug(*text) + ")" : "None";
}

Result<std::uint32_t, NativeLoadError> whole_file_source_rate(
    const std::optional<std::string>& declared_rate_text) {
    const auto rate = parse_declared_rate(declared_rate_text);
    // Zero is tested separately because a small fraction is rounded down to it while parsing.
    if (!rate || *rate == 0) {
        return err(command_error(
            NativeLoadErrorCode::LoadFailed, kLoad,
            "source sample rate unavailable (header: " + optional_text_debug(declared_rate_text) + ")"));
    }
    return *rate;
}

std::string http_status_text(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == status) return fmt::format("{} {}", status, phrase);
    }
    // A code outside the table still gives a text: 299 becomes "299 <unknown status code>".
    return fmt::format("{} <unknown status code>", status);
}

// ---- The reads -------------------------------------------------------------------------------------

namespace {

// Tells whether the read's own limit has run out. curl uses the same error code for its connect
// timeout, so `timed_out` alone cannot tell: a connect timeout of 5 s under a limit of 60 s is a
// failed fetch, not a timed-out read. A limit of zero never runs out.
bool past(std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit) {
    return limit.count() > 0 && std::chrono::steady_clock::now() - start >= limit;
}

}  // namespace

HeaderOutcome fetch_header_window(const std::string& url, const StreamClientRef& client, std::int64_t file_id,
                                  std::uint64_t length, std::chrono::milliseconds limit) {
    // Both ends of a byte range are inclusive, so a length of 65536 asks for 0-65535. Zero would
    // wrap around and asks for the single byte 0-0 instead.
    const std::uint64_t last = length == 0 ? 0 : length - 1;
    std::optional<HeaderOutcome> decided;
    HeaderWindow window;
    Exchange ex;
    ex.on_head = [&](const Answer& a) {
        // Comes before the status checks, so that the sidecar's own reason wins over a general
        // status text.
        if (auto e = read_sidecar_error_headers(kLoad, file_id, a.headers)) {
            decided = *e;
            return HeadVerdict::Stop;
        }
        // A 200 means the whole file would follow; stopping here avoids reading it.
        if (a.status == 200) {
            decided = HeaderFallback{
                "native_audio_load: the server ignored the Range request (200 whole-body); the streaming "
                "load "
                "requires range support"};
            return HeadVerdict::Stop;
        }
        if (a.status != 206) {
            decided = command_error(NativeLoadErrorCode::SourceFetchFailed, kLoad,
                                    "header fetch failed: " + http_status_text(a.status));
            return HeadVerdict::Stop;
        }
        const auto cr = readable_header(a.headers, "content-range");
        const auto parsed = cr ? parse_content_range(*cr) : std::nullopt;
        if (!parsed) {
            decided = HeaderFallback{
                "native_audio_load: no exactly-parseable Content-Range on the header response"};
            return HeadVerdict::Stop;
        }
        // Only the start is compared. The end may be lower than asked, since a file of 1000 bytes
        // answers 0-65535 with "bytes 0-999/1000".
        if (std::get<0>(*parsed) != 0) {
            decided = HeaderFallback{
                fmt::format("native_audio_load: header range answered from offset {} instead of 0",
                            std::get<0>(*parsed))};
            return HeadVerdict::Stop;
        }
        // The size of the whole file, which a partial response gives only here; its Content-Length
        // covers just the window.
        window.total = std::get<2>(*parsed);
        const auto etag = readable_header(a.headers, "etag");
        if (!etag) {
            decided = HeaderFallback{
                "native_audio_load: no entity tag on the stream response; the streaming load requires an "
                "immutable "
                "version token - refusing (no fallback engine since S7)"};
            return HeadVerdict::Stop;
        }
        // HTTP allows only a strong tag in If-Range, the header range_fetch sends with its tag.
        if (!is_strong_etag(*etag)) {
            decided =
                HeaderFallback{fmt::format("native_audio_load: entity tag {} is not a strong validator; the "
                                           "streaming load requires an immutable "
                                           "version token - refusing (no fallback engine since S7)",
                                           *etag)};
            return HeadVerdict::Stop;
        }
        window.etag = *etag;
        // The rate, the date and the layout mark are only recorded; their absence does not refuse
        // the window.
        window.declared_rate_text = readable_header(a.headers, "x-velmo-sample-rate");
        window.last_modified = readable_header(a.headers, "last-modified");
        window.layout_refused = layout_refused_header(a.headers);
        return HeadVerdict::Read;
    };
    const auto start = std::chrono::steady_clock::now();
    auto failure = client->impl().get(url, {fmt::format("Range: bytes=0-{}", last)}, limit, ex);
    // Must come before the failure check: get() reports no failure for a stopped transfer, and
    // without this test a refused response would be returned as a window.
    if (decided) return std::move(*decided);
    if (failure) {
        if (failure->timed_out && past(start, limit)) return ReadTimedOut{};
        // The server had already given an acceptable head, so a break in the body asks for the
        // fallback, while an earlier break is an error.
        if (ex.head_done)
            return HeaderFallback{"native_audio_load: header body read failed: " + failure->text};
        return command_error(NativeLoadErrorCode::SourceFetchFailed, kLoad,
                             "header fetch failed: " + failure->text);
    }
    window.body = std::move(ex.answer.body);
    // The body grew chunk by chunk; this asks for the spare capacity to be released before the
    // window is handed on.
    window.body.shrink_to_fit();
    return window;
}

WholeOutcome fetch_whole_stream(const std::string& url, const StreamClientRef& client, std::int64_t file_id,
                                std::chrono::milliseconds limit) {
    std::optional<NativeLoadError> decided;
    WholeStream whole;
    Exchange ex;
    ex.on_head = [&](const Answer& a) {
        if (auto e = read_sidecar_error_headers(kLoad, file_id, a.headers)) {
            decided = *e;
            return HeadVerdict::Stop;
        }
        // No range is requested here, so each 2xx status is accepted, not only 200.
        if (a.status < 200 || a.status > 299) {
            decided = command_error(NativeLoadErrorCode::SourceFetchFailed, kLoad,
                                    "stream fetch failed: " + http_status_text(a.status));
            return HeadVerdict::Stop;
        }
        // The text is passed on unparsed; whole_file_source_rate turns such a text into a rate or
        // an error.
        whole.declared_rate_text = readable_header(a.headers, "x-velmo-sample-rate");
        whole.layout_refused = layout_refused_header(a.headers);
        return HeadVerdict::Read;
    };
    const auto start = std::chrono::steady_clock::now();
    auto failure = client->impl().get(url, {}, limit, ex);
    // As with the header window, a refused head leaves no failure behind, so the verdict is tested
    // first.
    if (decided) return std::move(*decided);
    if (failure) {
        if (failure->timed_out && past(start, limit)) return ReadTimedOut{};
        const char* what = ex.head_done ? "stream body read failed: " : "stream fetch failed: ";
        return command_error(NativeLoadErrorCode::SourceFetchFailed, kLoad, what + failure->text);
    }
    whole.body = std::move(ex.answer.body);
    whole.body.shrink_to_fit();
    return whole;
}

RangeFetcher make_range_fetcher(const RangeFetcherFactory& f) {
    RangeFetcher r;
    r.url = f.url;
    r.etag = f.etag;
    r.last_modified = f.last_modified;
    r.timeout = f.range_timeout;
    // Set once, as the fetcher is built, so its reads share one deadline rather than starting a
    // new one each time.
    r.fault_deadline = fill_fault_deadline();
    r.client = f.client;
    r.total = f.total;
    r.declared_rate = f.declared_rate;
    return r;
}

Result<Bytes> range_fetch(const RangeFetcher& f, std::uint64_t offset, std::uint64_t length) {
    // Tested before the arguments, so even a read of length zero fails while the deadline is
    // ahead.
    if (f.fault_deadline && std::chrono::steady_clock::now() < *f.fault_deadline) {
        return err("range fetch failed: VELMO_NATIVE_FILL_FAULT_MS injected transient");
    }
    // Without this return, `last` would wrap around for a read of length zero at offset 0.
    if (length == 0) return Bytes{};
    // Rearranged so that the test itself cannot overflow; it ensures that offset + length fits in
    // 64 bits.
    if (offset > ~0ull - length) return err("range arithmetic overflow");
    const std::uint64_t last = offset + length - 1;
    if (!f.client) return err("range fetch failed: no HTTP client");

    std::optional<std::string> decided;
    Exchange ex;
    // A longer answer is cut in memory, yet its surplus is counted and makes the length check at
    // the end fail.
    ex.keep_limit = length;
    ex.on_head = [&](const Answer& a) {
        // When the tag in If-Range no longer matches, a server answers 200 with the whole new
        // file, so a status other than 206 is taken as a changed source.
        if (a.status != 206) {
            decided = "source changed: expected 206 for a range read, got " + http_status_text(a.status);
            return HeadVerdict::Stop;
        }
        const auto etag = readable_header(a.headers, "etag");
        // Checked even after a 206, and byte for byte; a missing tag counts as a change.
        if (!etag || *etag != f.etag) {
            decided =
                fmt::format("source changed: entity tag moved ({} -> {})", f.etag, optional_text_debug(etag));
            return HeadVerdict::Stop;
        }
        const auto cr = readable_header(a.headers, "content-range");
        const auto parsed = cr ? parse_content_range(*cr) : std::nullopt;
        if (!parsed) {
            decided = "source changed: unparseable Content-Range";
            return HeadVerdict::Stop;
        }
        const auto [first, end, total] = *parsed;
        // All three numbers must match. A read past the end is refused too: 900-1099 of a
        // 1000-byte file would be answered as 900-999.
        if (first != offset || end != last || total != f.total) {
            decided = fmt::format("source changed: range answered [{}-{}/{}] for a request of [{}-{}/{}]",
                                  first, end, total, offset, last, f.total);
            return HeadVerdict::Stop;
        }
        const auto rate = parse_declared_rate(readable_header(a.headers, "x-velmo-sample-rate"));
        // Only a rate that can be read and differs is a change; a missing or malformed header is
        // let pass.
        if (rate && *rate != f.declared_rate) {
            decided =
                fmt::format("source changed: declared rate moved ({} -> {} Hz)", f.declared_rate, *rate);
            return HeadVerdict::Stop;
        }
        if (f.last_modified) {
            const auto lm = readable_header(a.headers, "last-modified");
            // Compares the optional values, so a date that has disappeared counts as a change just
            // like a different one.
            if (lm != f.last_modified) {
                decided = fmt::format("source changed: Last-Modified moved ({} -> {})",
                                      optional_text_debug(f.last_modified), optional_text_debug(lm));
                return HeadVerdict::Stop;
            }
        }
        return HeadVerdict::Read;
    };
    auto failure = f.client->impl().get(
        f.url, {fmt::format("Range: bytes={}-{}", offset, last), "If-Range: " + f.etag}, f.timeout, ex);
    if (decided) return err(std::move(*decided));
    if (failure) {
        // A timeout has no outcome of its own here; it is reported in the error text like other
        // failures.
        return err((ex.head_done ? "range body read failed: " : "range fetch failed: ") + failure->text);
    }
    // A transfer can end without an error and still be short or too long: 80 bytes for a request
    // of 100 is refused here, so a caller gets exactly the length it asked for or an error.
    if (ex.answer.received != length) {
        return err(
            fmt::format("range read returned {} bytes for a {}-byte request", ex.answer.received, length));
    }
    return std::move(ex.answer.body);
}

}  // namespace velmo::native_audio
