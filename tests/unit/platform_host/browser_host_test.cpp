/*
 * Checks the browser host, which serves the page, its commands, downloads and an event stream over
 * HTTP on 127.0.0.1. Served sets up a host with a few commands and runs its loop on another
 * thread, while the tests act as HTTP clients. A command request passes the Host, Origin and token
 * checks, then the check of its JSON body, and only then reaches the invoke handler, whose
 * resolver produces the answer. Tests that need other assets or folders build the host themselves
 * and must call quit() before joining the loop.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/host/browser/browser_host.hpp"
#include "support/wait.hpp"

namespace velmo::platform::host {
namespace {

const char kPage[] = "<!doctype html><title>t</title>";

// A browser host with a small command set, running its loop on a thread of its own.
struct Served {
    explicit Served(BrowserHostConfig config = {}) {
        HostOptions o;
        o.content_security_policy = "default-src 'self'";
        o.assets = [](std::string_view path) -> std::optional<Asset> {
            // No asset means a 404; other paths get the page. Its length leaves out the
            // terminating zero, which would otherwise be sent as part of the body.
            if (path == "/missing.js") return std::nullopt;
            return Asset{"text/html", std::string_view(kPage, sizeof kPage - 1), {}, "\"p1\""};
        };
        auto h = make_browser_host(o, config);
        EXPECT_TRUE(h.ok());
        host = std::move(h.value());
        // Installed before the loop thread starts, so no request can arrive without a handler.
        // Returning false means the name is unknown, which the client sees as a 404.
        host->set_invoke_handler([this](Invocation& inv) {
            // Counts unknown names too, so an unchanged count proves that a request was stopped
            // before it reached the handler.
            calls++;
            if (inv.name == "echo") {
                inv.resolver.resolve(inv.args);
            } else if (inv.name == "raw") {
                inv.resolver.resolve(inv.raw_args);
            } else if (inv.name == "throws") {
                throw std::runtime_error("unexpected");
            } else if (inv.name == "bytes") {
                inv.resolver.resolve_bytes({0, 1, 2, 255});
            } else if (inv.name == "fail_text") {
                inv.resolver.reject("it failed");
            } else if (inv.name == "fail_object") {
                inv.resolver.reject(Json{{"code", "load_failed"}, {"message", "m"}});
            } else if (inv.name == "plugin:dialog|open") {
                inv.resolver.resolve("routed");
            } else if (inv.name == "late") {
                // The resolver is copied into the thread because the handler returns true at once;
                // the HTTP answer has to wait until the copy resolves.
                std::thread([r = inv.resolver]() mutable {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    r.resolve("late answer");
                }).detach();
            } else {
                return false;
            }
            return true;
        });
        // Started last in the constructor body, when the members declared after the thread are
        // already initialised.
        loop = std::thread([this] { code = host->run({}); });
    }
    // quit() makes run() return, and the join must follow, because destroying a joinable
    // std::thread ends the process.
    ~Served() {
        host->quit(0);
        loop.join();
    }
    httplib::Client client() {
        // The address is spelled as a number on purpose: the host compares the Host header
        // literally and refuses localhost.
        httplib::Client c("127.0.0.1", host->port());
        c.set_read_timeout(5, 0);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + host->token()}}; }

    std::unique_ptr<BrowserHost> host;
    std::thread loop;
    std::atomic<int> calls{0};
    // Written by the loop thread without a lock, so it may be read only after the join.
    int code = -1;
};

TEST(BrowserHost, TokenAndUrl) {
    Served s;
    // 64 hex digits are 32 bytes. The token travels in the URL fragment, which browsers do not
    // send to the server.
    EXPECT_TRUE(std::regex_match(s.host->token(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(s.host->page_url(),
              "http://127.0.0.1:" + std::to_string(s.host->port()) + "/#token=" + s.host->token());
    EXPECT_NE(new_bearer_token(), new_bearer_token());
}

TEST(BrowserHost, CommandAnswerForms) {
    Served s;
    auto c = s.client();
    auto ok = c.Post("/ipc/echo", s.auth(), R"({"a":[1,"x"]})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(ok->body), Json::parse(R"({"a":[1,"x"]})"));

    // An empty body counts as an empty argument object, so the handler sees {} and not a parse
    // error.
    auto empty = c.Post("/ipc/echo", s.auth(), "", "application/json");
    EXPECT_EQ(empty->body, "{}");

    auto bytes = c.Post("/ipc/bytes", s.auth(), "{}", "application/json");
    EXPECT_EQ(bytes->status, 200);
    EXPECT_EQ(bytes->get_header_value("Content-Type"), "application/octet-stream");
    // The explicit length is needed because the data starts with a zero byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(bytes->body, std::string("\0\1\2\xff", 4));

    // A rejection is a 422 whose error member holds what the command gave: a string stays a string
    // and an object stays an object.
    auto text = c.Post("/ipc/fail_text", s.auth(), "{}", "application/json");
    EXPECT_EQ(text->status, 422);
    EXPECT_EQ(Json::parse(text->body), (Json{{"error", "it failed"}}));
    auto object = c.Post("/ipc/fail_object", s.auth(), "{}", "application/json");
    EXPECT_EQ(object->status, 422);
    EXPECT_EQ(Json::parse(object->body)["error"]["code"], "load_failed");

    auto unknown = c.Post("/ipc/nope", s.auth(), "{}", "application/json");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(Json::parse(unknown->body)["error"], "command nope not found");

    // The escapes %3A and %7C stand for a colon and a bar, so the host must decode the path before
    // it looks up the name.
    auto plugin = c.Post("/ipc/plugin%3Adialog%7Copen", s.auth(), "{}", "application/json");
    EXPECT_EQ(plugin->status, 200);
    EXPECT_EQ(plugin->body, "\"routed\"");

    auto late = c.Post("/ipc/late", s.auth(), "{}", "application/json");
    EXPECT_EQ(late->body, "\"late answer\"");

    // The command sees the body as sent: a key given twice survives for it to refuse.
    const std::string twice = R"({"cmd":{"op":"play","op":"stop"}})";
    // Parsing would keep only one of the two op keys. The raw text comes back as a JSON string,
    // hence the comparison with the dumped string.
    auto raw = c.Post("/ipc/raw", s.auth(), twice, "application/json");
    EXPECT_EQ(raw->body, Json(twice).dump());
    EXPECT_EQ(c.Post("/ipc/raw", s.auth(), "", "application/json")->body, "\"{}\"");

    // An exception in a command becomes a 500 that names the command, and the host keeps running
    // for the requests that follow.
    auto thrown = c.Post("/ipc/throws", s.auth(), "{}", "application/json");
    EXPECT_EQ(thrown->status, 500);
    EXPECT_EQ(Json::parse(thrown->body)["error"], "throws: the command failed unexpectedly");

    const int before = s.calls;
    // An array, a string, a truncated object and null are all refused with 400 before the handler
    // runs, as the unchanged count shows.
    for (const char* bad : {"[1]", "\"x\"", "{", "null"}) {
        auto r = c.Post("/ipc/echo", s.auth(), bad, "application/json");
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(Json::parse(r->body)["error"], "echo: the arguments must be one JSON object");
    }
    EXPECT_EQ(s.calls, before);
}

TEST(BrowserHost, RefusedRequestsDoNothing) {
    Served s;
    auto c = s.client();
    const std::string port = std::to_string(s.host->port());
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const std::string bearer = "Bearer " + s.host->token();
    std::string wrong = s.host->token();
    // Changes one digit and keeps the length, so the token differs in content only.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // The 401 rows lack a correct bearer header: none, a wrong token, no Bearer prefix, one digit
    // too many. The 403 rows carry the right one, so only Host or Origin can be the cause. Host
    // must include the port, and localhost counts as a different origin although it is the same
    // machine.
    std::vector<Case> cases = {
        {{}, 401},
        {{{"Authorization", "Bearer " + wrong}}, 401},
        {{{"Authorization", s.host->token()}}, 401},
        {{{"Authorization", bearer + "0"}}, 401},
        {{{"Authorization", bearer}, {"Host", "localhost:" + port}}, 403},
        {{{"Authorization", bearer}, {"Host", "127.0.0.1"}}, 403},
        {{{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
        {{{"Authorization", bearer}, {"Origin", "http://localhost:" + port}}, 403},
        {{{"Authorization", bearer}, {"Origin", "null"}}, 403},
    };
    // Commands and the event stream are tried with the same headers, because both must apply the
    // same checks.
    for (const auto& k : cases) {
        auto r = c.Post("/ipc/echo", k.headers, "{}", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        auto e = c.Get("/events", k.headers);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, k.status);
    }
    EXPECT_EQ(s.calls, 0);
    // The page itself needs no token, but Host is checked there too.
    EXPECT_EQ(c.Get("/")->status, 200);
    EXPECT_EQ(c.Get("/", {{"Host", "evil.example"}})->status, 403);
    // A same-origin request with the token is served.
    auto same = c.Post("/ipc/echo", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + port}}, "{}",
                       "application/json");
    EXPECT_EQ(same->status, 200);
}

TEST(BrowserHost, AssetsCarryTheirTypeAndPolicy) {
    Served s;
    auto c = s.client();
    auto page = c.Get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, kPage);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
    // The policy is the text given in HostOptions, passed through unchanged.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(c.Get("/missing.js")->status, 404);
}

TEST(BrowserHost, StoredBrotliGoesOutAsItIsAndPlainBytesToTheOthers) {
    // Static, so the asset callback can use the strings without capturing them and they outlive
    // the server thread.
    static const std::string plain = std::string(5000, 'a') + "console.log('velmo');";
    static const std::string packed = [] {
        std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
        // On entry n is the capacity of the buffer, and on return the number of bytes written. The
        // buffer starts at the worst-case size and is cut down to n afterwards.
        size_t n = out.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data()));
        out.resize(n);
        return out;
    }();
    HostOptions o;
    o.assets = [](std::string_view) -> std::optional<Asset> {
        return Asset{"text/javascript", plain, packed, "\"v1\""};
    };
    auto h = make_browser_host(o);
    ASSERT_TRUE(h.ok());
    std::thread loop([&] { (*h)->run({}); });
    httplib::Client c("127.0.0.1", (*h)->port());
    // Keeps the client from unpacking the body, so the comparison sees the bytes as they were
    // sent.
    c.set_decompress(false);
    // Coding names ignore case, q=0 means not acceptable, and the token is br, so the word brotli
    // does not select it.
    struct Case {
        const char* accept;
        bool brotli;
    } cases[] = {
        {"gzip, deflate, br", true}, {"BR;q=0.5", true}, {"br;q=0", false}, {"gzip", false},
        {"identity", false},         {"", false},        {"brotli", false},
    };
    for (const auto& k : cases) {
        auto r = c.Get("/app.js", {{"Accept-Encoding", k.accept}});
        ASSERT_TRUE(r) << k.accept;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, k.brotli ? packed : plain) << k.accept;
        EXPECT_EQ(r->get_header_value("Content-Encoding"), k.brotli ? "br" : "") << k.accept;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript");
        // Each representation has its own validator.
        EXPECT_EQ(r->get_header_value("ETag"), k.brotli ? "\"v1-br\"" : "\"v1\"") << k.accept;
        EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    }
    // A reload with the validator of the representation it holds fetches nothing again; the other
    // representation's validator does not stand for it.
    for (const char* tag : {"\"v1-br\"", "\"v0\", \"v1-br\"", "W/\"v1-br\"", "*"}) {
        auto again = c.Get("/app.js", {{"If-None-Match", tag}, {"Accept-Encoding", "br"}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 304) << tag;
        EXPECT_TRUE(again->body.empty());
    }
    // Requests that set no Accept-Encoding here are matched against the plain bytes, so v1 gives
    // 304 and v1-br gives 200. Once br is accepted, v1 no longer matches and the packed body is
    // sent.
    EXPECT_EQ(c.Get("/app.js", {{"If-None-Match", "\"v1\""}})->status, 304);
    auto other = c.Get("/app.js", {{"If-None-Match", "\"v1\""}, {"Accept-Encoding", "br"}});
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, packed);
    EXPECT_EQ(c.Get("/app.js", {{"If-None-Match", "\"v1-br\""}})->status, 200);
    EXPECT_EQ(c.Get("/app.js", {{"If-None-Match", "\"v0\""}})->status, 200);
    (*h)->quit(0);
    loop.join();
}

// Only the token's holder gets files, and only regular files that sit in a download folder.
TEST(BrowserHost, DownloadsServeTheFoldersOwnFilesOnly) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that happen at the same time out of each other's folders.
    const fs::path root = fs::temp_directory_path() / ("velmo-downloads-" + std::to_string(::getpid()));
    fs::create_directories(root / "regions");
    fs::create_directories(root / "more");
    std::ofstream(root / "regions" / "kick_0-500.wav", std::ios::binary) << std::string("RIFF\0\x01", 6);
    std::ofstream(root / "more" / "bundle.zip") << "PK";
    // Lies one level above both download folders, so a single parent step or the symlink below
    // would reach it.
    std::ofstream(root / "secret.txt") << "not for the page";
    fs::create_symlink(root / "secret.txt", root / "regions" / "link.wav");
    // A directory with a file-like name, to show that the kind of entry decides and not its
    // extension.
    fs::create_directories(root / "regions" / "folder.wav");
    HostOptions o;
    BrowserHostConfig cfg;
    cfg.download_folders = {root / "regions", root / "more"};
    auto h = make_browser_host(o, cfg);
    ASSERT_TRUE(h.ok());
    std::thread loop([&] { (*h)->run({}); });
    httplib::Client c("127.0.0.1", (*h)->port());
    const httplib::Headers auth = {{"Authorization", "Bearer " + (*h)->token()}};

    auto wav = c.Get("/download/kick_0-500.wav", auth);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->status, 200);
    EXPECT_EQ(wav->body, std::string("RIFF\0\x01", 6));
    EXPECT_EQ(wav->get_header_value("Content-Disposition"), "attachment; filename=\"kick_0-500.wav\"");
    // The archive sits in the second folder, so the lookup must go on when the first folder has no
    // match.
    auto zip = c.Get("/download/bundle.zip", auth);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->body, "PK");
    EXPECT_EQ(c.Get("/download/kick_0-500.wav")->status, 401);
    // Covers a symlink that leads outside, a directory, encoded parent steps, an absent file and
    // an empty name. The exact status is left open; what counts is that it is not 200 and that the
    // text of the outside file does not appear.
    for (const char* path : {"/download/link.wav", "/download/folder.wav", "/download/..%2Fsecret.txt",
                             "/download/%2E%2E", "/download/nothing.wav", "/download/"}) {
        auto r = c.Get(path, auth);
        ASSERT_TRUE(r) << path;
        EXPECT_NE(r->status, 200) << path;
        EXPECT_EQ(r->body.find("not for the page"), std::string::npos) << path;
    }
    (*h)->quit(0);
    loop.join();
    fs::remove_all(root);
}

TEST(BrowserHost, EventsStreamInOrderAndWaitForTheFirstListener) {
    Served s;
    // Emitted before anyone listens: kept for the first stream.
    s.host->emit("startup:fault", Json{{"kind", "resources_missing"}, {"detail", "d"}});
    std::string received;  // written by the reader thread only until it is joined
    std::atomic<bool> got_fault{false};
    std::thread reader([&] {
        auto c = s.client();
        // Data may arrive in pieces, so the whole text is searched each time. Returning false once
        // the third tick is in ends the request and lets the thread finish.
        c.Get("/events", s.auth(), [&](const char* data, size_t len) {
            received.append(data, len);
            if (received.find("startup:fault") != std::string::npos) got_fault = true;
            return received.find("\"n\":2") == std::string::npos;
        });
    });
    // Waits until the kept event has been delivered, so the ticks go to a stream that is already
    // open. The atomic flag is needed because received belongs to the reader until the join.
    testsupport::wait_until([&] { return got_fault.load(); }, std::chrono::seconds(5));
    for (int i = 0; i < 3; ++i) s.host->emit("tick", Json{{"n", i}});
    reader.join();
    auto first = received.find(
        "data: "
        "{\"event\":\"startup:fault\",\"payload\":{\"kind\":\"resources_missing\",\"detail\":\"d\"}}\n\n");
    auto t0 = received.find("data: {\"event\":\"tick\",\"payload\":{\"n\":0}}\n\n");
    auto t2 = received.find("\"n\":2");
    ASSERT_NE(first, std::string::npos) << received;
    ASSERT_NE(t0, std::string::npos) << received;
    EXPECT_LT(first, t0);
    EXPECT_LT(t0, t2);
}

TEST(BrowserHost, QuitEndsRunWithItsCode) {
    HostOptions o;
    auto h = make_browser_host(o);
    ASSERT_TRUE(h.ok());
    // quit() may run before or after run() has started; the test holds only if an early quit is
    // remembered.
    std::thread t([&] { (*h)->quit(3); });
    EXPECT_EQ((*h)->run({}), 3);
    t.join();
    // After the loop has ended, emit reports that the event was not taken.
    EXPECT_FALSE((*h)->emit("x", 1));
}

// Event streams beyond the cap are refused; one that ends makes room for the next.
TEST(BrowserHost, EventStreamsBeyondTheCapAreRefused) {
    BrowserHostConfig cfg;
    cfg.max_event_streams = 1;
    Served s(cfg);
    std::atomic<bool> connected{false}, stop{false};
    std::thread first([&] {
        auto c = s.client();
        c.Get("/events", s.auth(), [&](const char*, size_t) {
            // The receiver runs only when bytes arrive. No event has been emitted yet, so the host
            // itself has to send something on a new stream.
            connected = true;
            return !stop.load();
        });
    });
    testsupport::wait_until([&] { return connected.load(); }, std::chrono::seconds(5));
    ASSERT_TRUE(connected);
    auto c = s.client();
    auto second = c.Get("/events", s.auth());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(Json::parse(second->body)["error"], "too many event streams (at most 1)");
    // The flag alone changes nothing while the stream is idle; the emitted event gives the
    // receiver a call in which it can return false.
    stop = true;
    s.host->emit("wake", Json::object());
    first.join();
    // The freed place takes a new stream once the host has seen the first one end.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            bool again = false;
            auto c2 = s.client();
            c2.Get("/events", s.auth(), [&](const char*, size_t) {
                again = true;
                return false;
            });
            return again;
        },
        std::chrono::seconds(2)));
}

TEST(BrowserHost, ABusyPortIsAnError) {
    HostOptions o;
    auto first = make_browser_host(o);
    ASSERT_TRUE(first.ok());
    BrowserHostConfig cfg;
    // The first host has its port as soon as it is made, without run(), so the clash must show up
    // when the second is created. The error text has to name the port.
    cfg.port = (*first)->port();
    auto second = make_browser_host(o, cfg);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().find(std::to_string(cfg.port)), std::string::npos);
}

}  // namespace
}  // namespace velmo::platform::host
