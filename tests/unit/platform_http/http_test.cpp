/*
 * Exercises the HTTP client over real sockets against a server on the loopback address. Each
 * client test registers routes on a TestServer, sends requests through a Client and checks either
 * the response or the kind of failure. A status such as 410 is still a successful result; failures
 * are kept for transfers that could not connect, ran out of time, were cancelled or were stopped
 * by a callback. Bodies from slow_body have known gaps and sizes, so each limit can be hit
 * separately from the others.
 */
#include "platform/http/http.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace velmo;
using namespace std::chrono_literals;

namespace {

class TestServer {
  public:
    // The bind picks the port before the listening thread starts, so url is usable as soon as the
    // constructor ends.
    TestServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        testsupport::listen_in_background(server_, thread_);
    }
    // stop has to come first: it makes the listening call return, and a join before it would block
    // forever.
    ~TestServer() {
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

std::string text(const platform::http::Bytes& b) { return std::string(b.begin(), b.end()); }

// A body sent in `chunks` pieces of `size` bytes with `gap` between them.
void slow_body(httplib::Response& res, int chunks, std::size_t size, std::chrono::milliseconds gap) {
    // The provider is called again and again, and `sent` lives in the mutable lambda between
    // calls. The first piece goes out without a wait, so three chunks with a 150 ms gap take about
    // 300 ms, not 450.
    res.set_chunked_content_provider("application/octet-stream",
                                     [=, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
                                         if (sent == chunks) {
                                             // Marks the end of the chunked body; the client could
                                             // not tell otherwise that it is complete.
                                             sink.done();
                                             return true;
                                         }
                                         if (sent > 0) std::this_thread::sleep_for(gap);
                                         std::string piece(size, 'x');
                                         ++sent;
                                         return sink.write(piece.data(), piece.size());
                                     });
}

}  // namespace

// The two forms differ only for a code without a known reason: 599 becomes "599 <unknown status
// code>" in one and the bare "599" in the other.
TEST(HttpStatus, BothTextFormsFromOneTable) {
    struct Case {
        long code;
        const char* marked;
        const char* plain;
    } cases[] = {
        {200, "200 OK", "200 OK"},
        {203, "203 Non-Authoritative Information", "203 Non-Authoritative Information"},
        {102, "102 Processing", "102 Processing"},
        {226, "226 IM Used", "226 IM Used"},
        {404, "404 Not Found", "404 Not Found"},
        {416, "416 Range Not Satisfiable", "416 Range Not Satisfiable"},
        {425, "425 Too Early", "425 Too Early"},
        {599, "599 <unknown status code>", "599"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::http::status_text(c.code), c.marked);
        EXPECT_EQ(platform::http::status_text_or_code(c.code), c.plain);
    }
}

TEST(HttpHeaders, ReadableValuesOnly) {
    // Tab, space and tilde pass, and so does an empty value. DEL, bytes from 0x80 up and control
    // characters such as a line feed make the whole value unreadable.
    EXPECT_TRUE(platform::http::is_readable_header_value("a\tb ~"));
    EXPECT_TRUE(platform::http::is_readable_header_value(""));
    EXPECT_FALSE(platform::http::is_readable_header_value("48\x7f"));
    EXPECT_FALSE(platform::http::is_readable_header_value("48\xc3\xa9"));
    EXPECT_FALSE(platform::http::is_readable_header_value("a\nb"));
    const platform::http::Headers h{{"ETag", "\"v1\""}, {"X-Bad", "a\x01"}, {"etag", "\"v2\""}};
    // Names match without regard to case and the first match wins, so "v1" is returned although
    // "v2" is there too. A header that is present but unreadable looks the same to the caller as a
    // missing one.
    EXPECT_EQ(platform::http::readable_header(h, "ETAG"), "\"v1\"");
    EXPECT_FALSE(platform::http::readable_header(h, "x-bad"));
    EXPECT_FALSE(platform::http::readable_header(h, "missing"));
}

TEST(HttpClient, TokenRangeAndValidatorsGoOutAsHeaders) {
    // Written on the server's thread and read here: the socket between them is no ordering the
    // thread sanitizer can see, so a mutex orders them. Both are made before the server's threads
    // start and outlive them.
    std::mutex seen_mutex;
    httplib::Headers seen;
    TestServer s;
    s.server().Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(seen_mutex);
            seen = req.headers;
        }
        res.set_content("0123456789", "audio/wav");
    });
    platform::http::Client client({"tok", 2s});
    platform::http::Request rq;
    // Both ends are inclusive: 2 to 5 of the ten bytes is the four bytes "2345".
    rq.range = platform::http::ByteRange{2, 5};
    rq.if_range = "\"v1\"";
    rq.if_none_match = "\"v0\"";
    auto r = client.get(s.url("/f"), rq);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(text(r->body), "2345");
    EXPECT_EQ(r->header("content-range"), "bytes 2-5/10");
    // Gives a visible marker for an absent header, so that "not sent" can be compared like any
    // other value.
    auto value = [&](const char* k) {
        std::lock_guard lock(seen_mutex);
        return seen.count(k) ? seen.find(k)->second : std::string("<none>");
    };
    EXPECT_EQ(value("Authorization"), "Bearer tok");
    EXPECT_EQ(value("Range"), "bytes=2-5");
    EXPECT_EQ(value("If-Range"), "\"v1\"");
    EXPECT_EQ(value("If-None-Match"), "\"v0\"");

    rq = {};
    // Without an end the range runs to the last byte, so offset 7 of ten yields "789". The reset
    // above also drops the two validators.
    rq.range = platform::http::ByteRange{7, std::nullopt};
    EXPECT_EQ(text(client.get(s.url("/f"), rq)->body), "789");

    // A token that would break the request head is left out; an empty one sends none.
    for (const char* token : {"", "a\nb", "a\tb"}) {
        platform::http::Client other({token, 2s});
        // The request itself must still succeed. A tab is allowed in a readable header value, yet
        // it keeps a token from being sent. Each request overwrites `seen`, so the check below is
        // about this token alone.
        ASSERT_TRUE(other.get(s.url("/f")).ok());
        EXPECT_EQ(value("Authorization"), "<none>") << token;
    }
}

TEST(HttpClient, NoProxyNoRedirectAndStatusesAreAnswers) {
    TestServer s;
    s.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        // The target is a port where nothing is expected to listen, so following the redirect
        // would show up as a connect failure instead of a 302.
        res.set_redirect("http://127.0.0.1:1/elsewhere");
    });
    s.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
    // Both variables are in place before the client is made and stay until the request has ended.
    // If either were honoured, the request would go to port 1 and fail. The optionals allow them
    // to be restored before the later requests.
    std::optional<velmo::testsupport::ScopedEnv> http_proxy(std::in_place, "http_proxy",
                                                            "http://127.0.0.1:1");
    std::optional<velmo::testsupport::ScopedEnv> all_proxy(std::in_place, "ALL_PROXY", "http://127.0.0.1:1");
    platform::http::Client client;
    auto moved = client.get(s.url("/moved"));
    http_proxy.reset();
    all_proxy.reset();
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->header("Location"), "http://127.0.0.1:1/elsewhere");
    EXPECT_EQ(client.get(s.url("/gone"))->status, 410);

    auto refused = client.get("http://127.0.0.1:1/");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, platform::http::FailureKind::Connect);
    EXPECT_FALSE(refused.error().head_received);
    // A file URL has to fail rather than be read from the disk.
    EXPECT_FALSE(client.get("file:///etc/passwd").ok());
}

TEST(HttpClient, DeadlinesStallsAndCancelEndTheTransfer) {
    TestServer s;
    // About two seconds in total: 39 gaps of 50 ms, 4000 bytes.
    s.server().Get("/slow",
                   [](const httplib::Request&, httplib::Response& res) { slow_body(res, 40, 100, 50ms); });
    platform::http::Client client;

    platform::http::Request whole;
    // Runs out in the middle of the body, after roughly six gaps, so the failure is TimedOut with
    // the head already received.
    whole.timeout = 300ms;
    auto t = client.get(s.url("/slow"), whole);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, platform::http::FailureKind::TimedOut) << t.error().message;
    EXPECT_TRUE(t.error().head_received);

    // 150 ms between chunks passes a 2 s chunk limit but not a 30 ms one.
    platform::http::Request patient;
    patient.chunk_timeout = 2s;
    platform::http::Request impatient;
    impatient.chunk_timeout = 30ms;
    s.server().Get("/short",
                   [](const httplib::Request&, httplib::Response& res) { slow_body(res, 3, 100, 150ms); });
    auto ok = client.get(s.url("/short"), patient);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->body.size(), 300u);
    auto stalled = client.get(s.url("/short"), impatient);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind, platform::http::FailureKind::Stalled) << stalled.error().message;
    EXPECT_EQ(stalled.error().kind, platform::http::FailureKind::Stalled);

    // The head deadline counts only until the head: a late head fails it, a slow body after an
    // early head does not.
    s.server().Get("/late", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(300ms);
        res.set_content("x", "text/plain");
    });
    platform::http::Request head_bound;
    head_bound.head_timeout = 100ms;
    head_bound.chunk_timeout = 5s;
    auto late = client.get(s.url("/late"), head_bound);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, platform::http::FailureKind::TimedOut) << late.error().message;
    EXPECT_FALSE(late.error().head_received);
    head_bound.head_timeout = 100ms;
    // This body takes about 300 ms, three times the head limit, while each 150 ms gap stays within
    // the 5 s chunk limit.
    auto steady = client.get(s.url("/short"), head_bound);
    EXPECT_TRUE(steady.ok()) << steady.error().message;

    // Cancel between chunks; progress sees every chunk before it.
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> seen;
    platform::http::Request cancellable;
    cancellable.cancelled = [&] { return stop.load(); };
    // The chunk that brings the count to 300 sets the flag that `cancelled` reports. The last
    // value seen must therefore stay below the full 4000 bytes, which shows that the transfer
    // ended early.
    cancellable.on_progress = [&](const platform::http::Progress& p) {
        seen.push_back(p.received);
        if (p.received >= 300) stop = true;
    };
    auto cancelled = client.get(s.url("/slow"), cancellable);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().kind, platform::http::FailureKind::Cancelled) << cancelled.error().message;
    ASSERT_GE(seen.size(), 3u);
    EXPECT_LT(seen.back(), 4000u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(HttpClient, HeadVerdictBodyConsumerAndKeepLimit) {
    TestServer s;
    s.server().Get("/f", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1000, 'a'), "audio/wav");
    });
    platform::http::Client client;

    platform::http::Request head_only;
    // Returning false ends the transfer after the head. Unlike a refusal from on_body, this counts
    // as a success with an empty body.
    head_only.on_head = [](const platform::http::Response& h) { return h.status != 200; };
    auto stopped = client.get(s.url("/f"), head_only);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->status, 200);
    EXPECT_TRUE(stopped->body.empty());

    platform::http::Request kept;
    // Limits what is stored, not what is transferred: 10 bytes are kept while `received` still
    // counts all 1000.
    kept.keep_limit = 10;
    auto limited = client.get(s.url("/f"), kept);
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited->body.size(), 10u);
    EXPECT_EQ(limited->received, 1000u);

    platform::http::Request refusing;
    refusing.on_body = [](const std::uint8_t*, std::size_t) { return false; };
    auto refused = client.get(s.url("/f"), refusing);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, platform::http::FailureKind::Stopped);
    EXPECT_TRUE(refused.error().head_received);

    // One shared client from many threads.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Eight threads with ten requests each give 80. A failed request or a short body is simply not
    // counted, so the one comparison after the joins covers them all.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j)
                if (auto r = client.get(s.url("/f")); r.ok() && r->body.size() == 1000) ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
}
