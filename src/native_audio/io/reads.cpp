/*
 * Runs the HTTP reads of a file's stream and turns each answer into a value the caller can branch
 * on. The header and whole-body reads build a request whose head callback judges the status and
 * headers before the body is taken; a refusal is stored in a local and stops the transfer. After
 * the blocking get returns, that stored verdict is looked at first, then the transport failure,
 * then the body. Range reads follow the same path but compare every answer with the tokens kept in
 * their fetcher, so a fetcher has to carry the values that an accepted header window reported.
 */
#include "native_audio/io/reads.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "formats/declared_rate.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/wire_texts.hpp"

namespace velmo::native_audio {

namespace {

constexpr std::string_view kLoad = "native_audio_load";

// A decimal number between blanks; the native side takes a leading "+" as well.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    return util::parse_u64(util::trim_unicode_space(s), util::PlusSign::allowed);
}

// Quotes text for error messages. Only the double quote and the backslash gain a backslash, so a"b
// becomes "a\"b"; other bytes, control characters included, pass through unchanged.
std::string escape_debug(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

StreamClientRef make_stream_client(std::string bearer_token, std::chrono::milliseconds connect_timeout) {
    return std::make_shared<platform::http::Client>(
        platform::http::ClientOptions{std::move(bearer_token), connect_timeout});
}

std::string stream_url(std::uint16_t port, std::int64_t file_id) {
    return fmt::format("http://127.0.0.1:{}/file/{}/stream", port, file_id);
}

// ---- Header judges ---------------------------------------------------------------------------------

std::optional<NativeLoadError> read_sidecar_error_headers(std::string_view command, std::int64_t file_id,
                                                          const HttpHeaders& headers) {
    // Both load reads call this before they look at the status. Otherwise an unavailable file
    // would be reported as a plain fetch failure with a status text, and the caller could not tell
    // a missing file from an unreachable one.
    const auto error = platform::http::readable_header(headers, "x-velmo-error");
    // Any other error value yields nothing, which leaves the verdict to the caller's status check.
    if (!error || *error != "file_unavailable") return std::nullopt;
    const auto reason = platform::http::readable_header(headers, "x-velmo-error-reason");
    // Only the reason "missing" selects the missing-file error; an absent or unknown reason falls
    // back to the general unavailable error.
    if (reason && *reason == "missing") return file_missing_error(command, file_id);
    return file_unavailable_error(command, file_id);
}

bool layout_refused_header(const HttpHeaders& headers) {
    const auto v = platform::http::readable_header(headers, "x-velmo-layout");
    // Case is ignored but the whole value must match: "Refused" counts, while "refused; x" fails
    // on its length. An absent header means not refused.
    return v && v->size() == 7 && util::iequals_ascii(*v, "refused");
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_content_range(
    std::string_view text) {
    std::string_view s = util::trim_unicode_space(text);
    // The trim has already removed a trailing blank, so a bare "bytes " arrives here with 5
    // characters and is rejected. The unit is matched case-sensitively.
    if (s.size() <= 5 || s.substr(0, 6) != "bytes ") return std::nullopt;
    s.remove_prefix(6);
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = s.substr(0, slash), total_part = s.substr(slash + 1);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // Each number is trimmed on its own, so "bytes 0-99/1000" and "bytes 0 - 99 / 1000" both give
    // (0, 99, 1000). An unknown total written as "*" is no number and rejects the whole header.
    const auto first = parse_number(range.substr(0, dash));
    const auto last = parse_number(range.substr(dash + 1));
    const auto total = parse_number(total_part);
    if (!first || !last || !total) return std::nullopt;
    // The last position is inclusive, so it must stay below the total: 0-999/1000 passes and
    // 0-1000/1000 does not. Callers can rely on this order in the returned tuple.
    if (!(*first <= *last && *last < *total)) return std::nullopt;
    return std::make_tuple(*first, *last, *total);
}

bool is_strong_etag(std::string_view text) {
    const std::string_view s = util::trim_unicode_space(text);
    // A weak tag such as W/"abc" fails because it starts with W, and the empty tag "" fails the
    // length test. Strength matters because range reads send the tag in If-Range, which HTTP
    // allows only with a strong validator.
    return s.size() >= 3 && s.front() == '"' && s.back() == '"';
}

std::optional<std::chrono::steady_clock::time_point> fill_fault_deadline() {
    const char* raw = std::getenv("VELMO_NATIVE_FILL_FAULT_MS");
    if (!raw || !util::is_valid_utf8(raw)) return std::nullopt;
    const auto ms = parse_number(raw);
    // Unset, unreadable and zero values all mean that no fault window is opened.
    if (!ms || *ms == 0) return std::nullopt;
    const auto cap = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2);
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, cap)));
}

std::string optional_text_debug(const std::optional<std::string>& text) {
    // Keeps an absent header apart from an empty one: the first prints as None, the second as
    // Some("").
    return text ? wire::some_text(escape_debug(*text)) : std::string(wire::kNone);
}

Result<std::uint32_t, NativeLoadError> whole_file_source_rate(
    const std::optional<std::string>& declared_rate_text) {
    const auto rate = formats::parse_declared_rate(declared_rate_text);
    // A declared 0 is refused like a missing header, but the error quotes the raw header text, so
    // the two cases stay distinguishable in the message.
    if (!rate || *rate == 0) {
        return err(command_error(
            NativeLoadErrorCode::LoadFailed, kLoad,
            "source sample rate unavailable (header: " + optional_text_debug(declared_rate_text) + ")"));
    }
    return *rate;
}

// ---- The reads -------------------------------------------------------------------------------------

HeaderOutcome fetch_header_window(const std::string& url, const StreamClientRef& client, std::int64_t file_id,
                                  std::uint64_t length, std::chrono::milliseconds limit) {
    // A length of 0 would wrap to the largest offset when 1 is subtracted, so it asks for byte 0
    // instead; the body callback then keeps nothing and the window comes back empty.
    const std::uint64_t last = length == 0 ? 0 : length - 1;
    std::optional<HeaderOutcome> decided;
    HeaderWindow window;
    platform::http::Request rq;
    // The checks run in order and the first refusal wins. Refusals that rule out streaming become
    // a HeaderFallback, while sidecar errors and unexpected statuses become a load error.
    rq.on_head = [&](const platform::http::Response& a) {
        if (auto e = read_sidecar_error_headers(kLoad, file_id, a.headers)) {
            decided = *e;
            return false;
        }
        if (a.status == 200) {
            decided = HeaderFallback{
                "native_audio_load: the server ignored the Range request (200 whole-body); the streaming "
                "load "
                "requires range support"};
            return false;
        }
        if (a.status != 206) {
            decided = command_error(NativeLoadErrorCode::SourceFetchFailed, kLoad,
                                    "header fetch failed: " + platform::http::status_text(a.status));
            return false;
        }
        const auto cr = platform::http::readable_header(a.headers, "content-range");
        const auto parsed = cr ? parse_content_range(*cr) : std::nullopt;
        if (!parsed) {
            decided = HeaderFallback{
                "native_audio_load: no exactly-parseable Content-Range on the header response"};
            return false;
        }
        // The body is taken as the first bytes of the source, so an answer that starts elsewhere
        // cannot serve as the header window even if its range is well formed.
        if (std::get<0>(*parsed) != 0) {
            decided = HeaderFallback{
                fmt::format("native_audio_load: header range answered from offset {} instead of 0",
                            std::get<0>(*parsed))};
            return false;
        }
        // The size of the whole source comes from Content-Range, not from the body, which holds
        // only the window.
        window.total = std::get<2>(*parsed);
        const auto etag = platform::http::readable_header(a.headers, "etag");
        if (!etag) {
            decided = HeaderFallback{
                "native_audio_load: no entity tag on the stream response; the streaming load requires an "
                "immutable "
                "version token - refusing (no fallback engine since S7)"};
            return false;
        }
        if (!is_strong_etag(*etag)) {
            decided =
                HeaderFallback{fmt::format("native_audio_load: entity tag {} is not a strong validator; the "
                                           "streaming load requires an immutable "
                                           "version token - refusing (no fallback engine since S7)",
                                           *etag)};
            return false;
        }
        window.etag = *etag;
        window.declared_rate_text = platform::http::readable_header(a.headers, "x-velmo-sample-rate");
        window.last_modified = platform::http::readable_header(a.headers, "last-modified");
        window.layout_refused = layout_refused_header(a.headers);
        return true;
    };
    rq.range = platform::http::ByteRange{0, last};
    rq.timeout = limit;
    // The window is read up to its size and no further, whatever the server goes on sending.
    rq.on_body = [&](const std::uint8_t* data, std::size_t size) {
        // The stored body never exceeds length, so the subtraction cannot wrap. With a length of
        // 100 and 70 bytes stored, a chunk of 50 adds 30, and the return value then ends the
        // transfer.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, length - window.body.size()));
        window.body.insert(window.body.end(), data, data + take);
        return window.body.size() < length;
    };
    auto answer = client->get(url, rq);
    // A head callback that returns false also makes the get fail, so the stored verdict must be
    // taken before the failure is examined; otherwise the specific reason would be lost.
    if (decided) return std::move(*decided);
    const bool full = window.body.size() >= length;
    // Stopping at a full window is this function's own doing and counts as success. A source
    // shorter than the window ends normally and is returned with the shorter body.
    if (!answer.ok() && !(full && answer.error().kind == platform::http::FailureKind::Stopped)) {
        const platform::http::Failure& f = answer.error();
        // A timeout keeps its own outcome even when the head had arrived. Of the other failures,
        // one after an accepted head becomes a fallback, and one before it becomes a load error.
        if (f.kind == platform::http::FailureKind::TimedOut) return ReadTimedOut{};
        if (f.head_received)
            return HeaderFallback{"native_audio_load: header body read failed: " + f.message};
        return command_error(NativeLoadErrorCode::SourceFetchFailed, kLoad,
                             "header fetch failed: " + f.message);
    }
    window.body.shrink_to_fit();
    return window;
}

WholeOutcome fetch_whole_stream(const std::string& url, const StreamClientRef& client, std::int64_t file_id,
                                std::chrono::milliseconds limit) {
    std::optional<NativeLoadError> decided;
    WholeStream whole;
    platform::http::Request rq;
    rq.on_head = [&](const platform::http::Response& a) {
        if (auto e = read_sidecar_error_headers(kLoad, file_id, a.headers)) {
            decided = *e;
            return false;
        }
        // Any 2xx is accepted, since no range was asked for. No entity tag is required either,
        // because the body comes from a single answer and needs no matching with later reads.
        if (a.status < 200 || a.status > 299) {
            decided = command_error(NativeLoadErrorCode::SourceFetchFailed, kLoad,
                                    "stream fetch failed: " + platform::http::status_text(a.status));
            return false;
        }
        whole.declared_rate_text = platform::http::readable_header(a.headers, "x-velmo-sample-rate");
        whole.layout_refused = layout_refused_header(a.headers);
        return true;
    };
    rq.timeout = limit;
    auto answer = client->get(url, rq);
    if (decided) return std::move(*decided);
    if (!answer.ok()) {
        const platform::http::Failure& f = answer.error();
        if (f.kind == platform::http::FailureKind::TimedOut) return ReadTimedOut{};
        const char* what = f.head_received ? "stream body read failed: " : "stream fetch failed: ";
        return command_error(NativeLoadErrorCode::SourceFetchFailed, kLoad, what + f.message);
    }
    whole.body = std::move(answer.value().body);
    whole.body.shrink_to_fit();
    return whole;
}

RangeFetcher make_range_fetcher(const RangeFetcherFactory& f) {
    RangeFetcher r;
    r.url = f.url;
    r.etag = f.etag;
    r.last_modified = f.last_modified;
    r.timeout = f.range_timeout;
    // Evaluated here rather than copied from the factory, so the environment variable is read anew
    // for each fetcher.
    r.fault_deadline = fill_fault_deadline();
    r.client = f.client;
    r.total = f.total;
    r.declared_rate = f.declared_rate;
    return r;
}

Result<Bytes, RangeReadError> range_fetch(const RangeFetcher& f, std::uint64_t offset, std::uint64_t length) {
    const auto transient = [](std::string text) {
        return Err<RangeReadError>{RangeReadError{RangeReadError::Kind::Transient, std::move(text)}};
    };
    // Comes before every other check, so even an empty read fails as transient until the deadline
    // passes.
    if (f.fault_deadline && std::chrono::steady_clock::now() < *f.fault_deadline) {
        return transient("range fetch failed: VELMO_NATIVE_FILL_FAULT_MS injected transient");
    }
    // Must precede the arithmetic below, where offset 0 with length 0 would wrap the last
    // position.
    if (length == 0) return Bytes{};
    // Tests the sum without forming it: for length 20, an offset within the last 19 values of the
    // 64-bit range is refused instead of wrapping to a small end position.
    if (offset > ~0ull - length) return transient("range arithmetic overflow");
    const std::uint64_t last = offset + length - 1;
    if (!f.client) return transient("range fetch failed: no HTTP client");

    std::optional<std::string> decided;
    platform::http::Request rq;
    rq.keep_limit = length;
    rq.on_head = [&](const platform::http::Response& a) {
        // If-Range makes a server answer 200 with the whole body once the tag no longer matches,
        // so that case lands here. Every other status but 206 is treated the same way and ends as
        // SourceChanged, not as transient.
        if (a.status != 206) {
            decided =
                "source changed: expected 206 for a range read, got " + platform::http::status_text(a.status);
            return false;
        }
        const auto etag = platform::http::readable_header(a.headers, "etag");
        if (!etag || *etag != f.etag) {
            decided =
                fmt::format("source changed: entity tag moved ({} -> {})", f.etag, optional_text_debug(etag));
            return false;
        }
        const auto cr = platform::http::readable_header(a.headers, "content-range");
        const auto parsed = cr ? parse_content_range(*cr) : std::nullopt;
        if (!parsed) {
            decided = "source changed: unparseable Content-Range";
            return false;
        }
        const auto [first, end, total] = *parsed;
        // The answer must match the request exactly, so callers must keep the range inside the
        // source. With a total of 1000, asking for 200 bytes from 900 requests 900-1099; a server
        // that clips this to 900-999 is reported as a changed source.
        if (first != offset || end != last || total != f.total) {
            decided = fmt::format("source changed: range answered [{}-{}/{}] for a request of [{}-{}/{}]",
                                  first, end, total, offset, last, f.total);
            return false;
        }
        const auto rate =
            formats::parse_declared_rate(platform::http::readable_header(a.headers, "x-velmo-sample-rate"));
        // Only a readable rate that differs counts as a change; a missing or unparseable one is
        // ignored.
        if (rate && *rate != f.declared_rate) {
            decided =
                fmt::format("source changed: declared rate moved ({} -> {} Hz)", f.declared_rate, *rate);
            return false;
        }
        // Compared only when the fetcher holds a value. In that case a response without the header
        // counts as moved too.
        if (f.last_modified) {
            const auto lm = platform::http::readable_header(a.headers, "last-modified");
            if (lm != f.last_modified) {
                decided = fmt::format("source changed: Last-Modified moved ({} -> {})",
                                      optional_text_debug(f.last_modified), optional_text_debug(lm));
                return false;
            }
        }
        return true;
    };
    rq.range = platform::http::ByteRange{offset, last};
    rq.if_range = f.etag;
    rq.timeout = f.timeout;
    auto answer = f.client->get(f.url, rq);
    // Every verdict of the head callback means a changed source, while failures of the transfer
    // itself stay transient, which is what callers use to choose between stopping and retrying.
    if (decided)
        return Err<RangeReadError>{RangeReadError{RangeReadError::Kind::SourceChanged, std::move(*decided)}};
    if (!answer.ok()) {
        const platform::http::Failure& failure = answer.error();
        return transient((failure.head_received ? "range body read failed: " : "range fetch failed: ") +
                         failure.message);
    }
    // A body of the wrong length under a matching head is a broken transfer, not a changed source,
    // so it may be tried again. Callers that get a value can rely on the full length having
    // arrived.
    if (answer.value().received != length) {
        return transient(fmt::format("range read returned {} bytes for a {}-byte request",
                                     answer.value().received, length));
    }
    return std::move(answer.value().body);
}

}  // namespace velmo::native_audio
