/*
 * Runs blocking HTTP requests over libcurl's multi interface and offers small helpers for headers,
 * status codes and URLs. Client::send takes a pooled slot, sets the handle up from scratch, and
 * drives it in a loop that keeps the deadlines and asks about cancelling. Meanwhile on_header and
 * on_write fill an Exchange on the sender's stack and note why they stopped a transfer. After the
 * loop the slot goes back to the pool, and those notes are weighed before libcurl's own result
 * code, since a stop requested here looks like a write error there.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velmo::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// How often a transfer that waits for bytes wakes to look at its deadlines and its cancel question.
constexpr std::chrono::milliseconds kWakeStep{20};

// State of one send(), passed to both callbacks as their user pointer. The callbacks run inside
// curl_multi_perform on the sending thread, so the fields need no lock.
struct Exchange {
    const Request* request = nullptr;
    CURL* curl = nullptr;
    Response response;
    // Moved forward by header lines as well as body chunks; chunk_timeout is measured from here.
    Clock::time_point last_bytes;
    bool head_done = false;
    bool stopped_after_head = false;  // on_head ended the request
    bool stopped_by_body = false;     // on_body refused a chunk
    bool cancelled = false;
};

// libcurl passes one whole header line per call, without a terminating zero. Any return value
// other than the line's length makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t len = size * count;
    ex->last_bytes = Clock::now();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A status line starts a new response (after an interim 1xx one).
        ex->response.headers.clear();
        ex->response.status = 0;
        // The code is the three characters after the first blank: "HTTP/1.1 404 Not Found" gives
        // 404, and "HTTP/2 200" works without a phrase. With no blank or no digits the status
        // stays 0.
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long code = 0;
            const auto rest = line.substr(sp + 1);
            std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
            ex->response.status = code;
        }
        return len;
    }
    if (line.empty()) {
        // The blank line after an interim head is not the end of the final one, so head_done stays
        // false and the head deadline keeps running.
        if (ex->response.status >= 100 && ex->response.status < 200) return len;
        ex->head_done = true;
        if (ex->request->on_head && !ex->request->on_head(ex->response)) {
            ex->stopped_after_head = true;
            return 0;  // ends the transfer here
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    // The split is at the first colon, so later ones stay in the value: "Host: a:80" gives "a:80".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
}

// Takes one chunk of the body. As with on_header, returning less than the full length aborts the
// transfer, so each early return first sets the flag that tells send() the reason.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t len = size * count;
    ex->last_bytes = Clock::now();
    const Request& rq = *ex->request;
    if (!ex->head_done) {  // a body after a head we did not see end
        long status = 0;
        curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
        ex->response.status = status;
        ex->head_done = true;
    }
    // Asked before the chunk is counted, so a chunk that arrives after the cancel is neither added
    // to received nor passed on.
    if (rq.cancelled && rq.cancelled()) {
        ex->cancelled = true;
        return 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Counted before on_body sees it, so a refused chunk is still part of the total.
    ex->response.received += len;
    if (rq.on_body) {
        if (!rq.on_body(bytes, len)) {
            ex->stopped_by_body = true;
            return 0;
        }
    } else {
        const std::uint64_t kept = ex->response.body.size();
        if (kept < rq.keep_limit) {
            // With keep_limit 10, 8 bytes kept and a chunk of 5, two bytes are stored and received
            // becomes 13. The full length is still returned, so the transfer goes on past the
            // limit.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(len, rq.keep_limit - kept));
            ex->response.body.insert(ex->response.body.end(), bytes, bytes + take);
        }
    }
    if (rq.on_progress) {
        // libcurl reports -1 when the length is not known, which leaves total empty instead of
        // zero.
        curl_off_t length = -1;
        curl_easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        Progress p;
        p.received = ex->response.received;
        if (length >= 0) p.total = static_cast<std::uint64_t>(length);
        rq.on_progress(p);
    }
    return len;
}

// A handle and the multi handle that drives it; the multi handle keeps the connection cache, so
// a pooled pair reuses its kept-alive connection.
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

Failure failure(FailureKind kind, bool head, std::string message) {
    return Failure{kind, head, std::move(message)};
}

}  // namespace

void init() {
    static std::once_flag once;
    // Clients built at the same time on several threads wait here until the one set-up call has
    // finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The authorization and the connect limit are set in the constructor and then only read, so the
// mutex guards just the idle list.
struct Client::Impl {
    std::string authorization;  // the whole header line; never logged
    std::chrono::milliseconds connect_timeout{10'000};
    std::mutex pool_mutex;
    std::vector<Slot> idle;

    // Frees the idle slots only; a slot in use belongs to its send(), so the client must outlive
    // its running requests. The easy handle goes before the multi handle that drove it.
    ~Impl() {
        for (Slot& s : idle) {
            curl_easy_cleanup(s.easy);
            curl_multi_cleanup(s.multi);
        }
    }

    // The caller owns the slot until give_back. The pool has no upper bound: it grows to the
    // largest number of requests that ran at once.
    std::optional<Slot> take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                // The slot returned last is taken first, as its connection is the likeliest to be
                // still open.
                Slot s = idle.back();
                idle.pop_back();
                return s;
            }
        }
        Slot s{curl_multi_init(), curl_easy_init()};
        // Either half can fail alone, so the one that was made is freed here.
        if (s.multi == nullptr || s.easy == nullptr) {
            if (s.easy != nullptr) curl_easy_cleanup(s.easy);
            if (s.multi != nullptr) curl_multi_cleanup(s.multi);
            return std::nullopt;
        }
        return s;
    }

    void give_back(Slot s) {
        std::lock_guard lock(pool_mutex);
        idle.push_back(s);
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    init();
    // A token that would break the request head is not sent at all.
    const std::string& token = options.bearer_token;
    // The readable check refuses line breaks but lets a tab through, hence the extra test. A
    // refused token leaves the authorization empty and the client still works, without that
    // header.
    if (!token.empty() && is_readable_header_value(token) && token.find('\t') == std::string::npos)
        impl_->authorization = "Authorization: Bearer " + token;
    impl_->connect_timeout = options.connect_timeout;
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response, Failure> Client::send(const std::string& url, const Request& request) const {
    // Refused before a slot is taken, so there is nothing to give back.
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST")
        return err(failure(FailureKind::Setup, false, "unsupported method " + request.method));
    auto slot = impl_->take();
    if (!slot) return err(failure(FailureKind::Setup, false, "could not create an HTTP handle"));
    CURL* c = slot->easy;
    // Drops all options of the previous request on this handle; live connections survive a reset.
    curl_easy_reset(c);

    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    ex.request = &request;
    ex.curl = c;

    curl_slist* headers = nullptr;
    // curl_slist_append copies the string, so the temporaries built for the headers may die at
    // once.
    if (!impl_->authorization.empty()) headers = curl_slist_append(headers, impl_->authorization.c_str());
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    if (request.range) {
        // First 100 and last 199 give "bytes=100-199"; without a last the text ends at the dash,
        // "bytes=100-".
        const std::string last = request.range->last ? std::to_string(*request.range->last) : "";
        headers =
            curl_slist_append(headers, fmt::format("Range: bytes={}-{}", request.range->first, last).c_str());
        // Sits inside the range branch, so if_range without a range is ignored.
        if (request.if_range)
            headers = curl_slist_append(headers, ("If-Range: " + *request.if_range).c_str());
    }
    if (request.if_none_match)
        headers = curl_slist_append(headers, ("If-None-Match: " + *request.if_none_match).c_str());

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        // A header name with nothing after the colon removes libcurl's own Expect header, so a
        // large body is not held back waiting for a 100 Continue.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and does not copy the body; the request outlives the transfer
        // because send() blocks. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->connect_timeout.count()));
    // The whole-request and chunk deadlines are kept by the transfer loop below.
    // Never hand a request (or its token) to a proxy named by the environment, nor to another host.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

    const auto start = Clock::now();
    // The chunk deadline therefore counts from the start and covers connecting too: a
    // chunk_timeout below the connect limit can end a slow connect as Stalled.
    ex.last_bytes = start;
    std::optional<FailureKind> ours;  // a deadline or a cancel seen by the loop below
    bool head_deadline = false;       // the deadline was the one for the response head
    CURLcode rc = CURLE_OK;
    if (curl_multi_add_handle(slot->multi, c) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
    } else {
        int running = 1;
        while (true) {
            if (curl_multi_perform(slot->multi, &running) != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
            // Nothing left to run means success or failure alike; the result is read from the
            // message queue below.
            if (running == 0) break;
            const auto now = Clock::now();
            // The longest sleep, shortened by each limit in turn. With timeout 5000 after 4700 ms,
            // 300 remain; a chunk_timeout of 200 with bytes 50 ms ago lowers it to 150, and a
            // cancel question to 20.
            auto wait = std::chrono::milliseconds(1000);
            if (request.timeout.count() > 0) {
                const auto left =
                    request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
                // Checked first, so when several deadlines have passed together the whole-request
                // one is reported.
                if (left.count() <= 0) {
                    ours = FailureKind::TimedOut;
                    break;
                }
                wait = std::min(wait, left);
            }
            if (request.head_timeout.count() > 0 && !ex.head_done) {
                const auto left =
                    request.head_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
                if (left.count() <= 0) {
                    ours = FailureKind::TimedOut;
                    head_deadline = true;
                    break;
                }
                wait = std::min(wait, left);
            }
            if (request.chunk_timeout.count() > 0) {
                const auto left = request.chunk_timeout -
                                  std::chrono::duration_cast<std::chrono::milliseconds>(now - ex.last_bytes);
                if (left.count() <= 0) {
                    ours = FailureKind::Stalled;
                    break;
                }
                wait = std::min(wait, left);
            }
            if (request.cancelled) {
                if (request.cancelled()) {
                    ours = FailureKind::Cancelled;
                    break;
                }
                wait = std::min(wait, kWakeStep);
            }
            // Returns early when the socket has something to do, so the wait is only an upper
            // bound.
            curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)),
                            nullptr);
        }
        int queued = 0;
        // A transfer broken off by the loop has no message here and rc stays CURLE_OK, so `ours`
        // must be looked at before rc.
        while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
        }
        // Detaches the handle before the slot is pooled, since the next send() adds it again; an
        // unfinished transfer is dropped by this.
        curl_multi_remove_handle(slot->multi, c);
    }
    // The error buffer and the header list belong to this call, so the pooled handle must not keep
    // pointers to them.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    impl_->give_back(*slot);

    // A cancel seen by on_write ends the transfer with a write error; this gives it the same
    // result as one seen by the loop.
    if (ex.cancelled) ours = FailureKind::Cancelled;
    if (ours) {
        switch (*ours) {
            case FailureKind::TimedOut:
                if (head_deadline)
                    return err(
                        failure(*ours, false,
                                fmt::format("no response head within {} ms", request.head_timeout.count())));
                return err(failure(*ours, ex.head_done,
                                   fmt::format("timed out after {} ms with {} bytes received",
                                               request.timeout.count(), ex.response.received)));
            case FailureKind::Stalled:
                return err(failure(*ours, ex.head_done,
                                   fmt::format("no data for {} ms after {} bytes",
                                               request.chunk_timeout.count(), ex.response.received)));
            default:
                return err(failure(FailureKind::Cancelled, ex.head_done, "cancelled"));
        }
    }
    // on_head's stop also leaves a write error in rc, so it has to be turned into a success before
    // rc is judged.
    if (ex.stopped_after_head) return std::move(ex.response);
    if (rc == CURLE_OK) {
        if (!ex.head_done) {
            long status = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
            ex.response.status = status;
        }
        return std::move(ex.response);
    }
    if (ex.stopped_by_body)
        return err(failure(FailureKind::Stopped, true, "body consumer stopped the transfer"));
    // libcurl does not fill the buffer for every error; the generic text for the code stands in
    // then.
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    FailureKind kind = FailureKind::Transfer;
    switch (rc) {
        case CURLE_FAILED_INIT:
            kind = FailureKind::Setup;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            // The connect limit is the only time limit given to libcurl, as the others live in the
            // loop.
            kind = ex.head_done ? FailureKind::Transfer : FailureKind::Connect;  // the connect limit
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            kind = FailureKind::Connect;
            break;
        default:
            break;
    }
    return err(failure(kind, ex.head_done, std::move(message)));
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (util::iequals_ascii(k, name)) return v;
    }
    return std::nullopt;
}

// An empty value passes. Line breaks, other control characters, 0x7F and every byte above it fail,
// so UTF-8 text beyond ASCII is not readable.
bool is_readable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

std::optional<std::string> readable_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (util::iequals_ascii(n, name)) {
            // The first match decides: an unreadable value gives nothing even if a later header of
            // the same name is readable.
            if (!is_readable_header_value(v)) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

// The returned view points at a string literal, so it stays valid for the life of the program.
std::optional<std::string_view> reason_phrase(long status) {
    static const std::pair<long, std::string_view> kPhrases[] = {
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
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status) return phrase;
    }
    return std::nullopt;
}

Status parse_absolute_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return err(std::string("out of memory"));
    // The flag accepts schemes libcurl cannot transfer, so a URL that passes here may still be
    // refused by send(), which allows http and https.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* host = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    // Must be worked out before the string is freed. The host is still null when parsing failed,
    // and curl_free accepts that.
    const bool has_host = host && *host;
    curl_free(host);
    curl_url_cleanup(u);
    // A missing host can show up as an error code or as an empty string; both give the same
    // message.
    if (rc == CURLUE_NO_HOST || (rc == CURLUE_OK && !has_host)) return err(std::string("empty host"));
    if (rc != CURLUE_OK) return err(std::string(curl_url_strerror(rc)));
    return {};
}

std::string status_text(long status) {
    const auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

std::string status_text_or_code(long status) {
    const auto phrase = reason_phrase(status);
    return phrase ? fmt::format("{} {}", status, *phrase) : std::to_string(status);
}

}  // namespace velmo::platform::http
