/*
 * Tests how the application reaches its sidecar: the HTTP client that carries the token, the fetch
 * of a file's stream with its mapping of failures to error kinds, and the command that hands out
 * port and token. The HTTP tests run against a loopback server whose answers are chosen per file
 * id, plus one raw socket for a reply that httplib would not produce. The command tests share a
 * fixture in which a port published in SidecarState or a fault recorded in the slot decides the
 * answer, and a wait covers the time before either exists.
 */
#include <httplib.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup_fault.hpp"
#include "sidecar/client.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/launch.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"
#include "test_support.hpp"

namespace velmo::sidecar {
// The record's own locks, for the tests that hold one while a command runs.
struct SidecarStateLocks {
    // Returns the mutex itself, not a copy or a held lock, so the caller decides how long it stays
    // locked.
    static std::mutex& port(SidecarState& state) { return state.port_mutex_; }
};
}  // namespace velmo::sidecar

using namespace velmo::sidecar;
using namespace velmo::sidecar::testing;
using velmo::app::StartupFaultKind;
using velmo::app::StartupFaultSlot;
using namespace std::chrono_literals;

namespace {

// A loopback server on an ephemeral port, stopped at the end of the test.
class TestServer {
  public:
    // Binding comes first so that the port is known before the background thread begins to listen;
    // url() depends on it.
    TestServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        velmo::testsupport::listen_in_background(server_, thread_);
    }
    // stop() ends the listening loop, without which the join would never return.
    ~TestServer() {
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    // The path must bring its own leading slash, as nothing is put between it and the port.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(SidecarHttp, EveryRequestCarriesTheToken) {
    // Written on the server's thread, read here: made before the server's threads and outliving them.
    std::mutex seen_mutex;
    std::string seen;
    TestServer s;
    s.server().Get("/file/1/stream", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(seen_mutex);
            seen = req.get_header_value("Authorization");
        }
        res.set_content("abc", "audio/wav");
    });
    auto client = sidecar_http_client();
    velmo::platform::http::Request ranged;
    // Both ends of the range are inclusive, so {0, 1} asks for two bytes: "abc" comes back as "ab"
    // with status 206.
    ranged.range = velmo::platform::http::ByteRange{0, 1};
    auto r = client.get(s.url("/file/1/stream"), ranged);
    ASSERT_TRUE(r.ok()) << r.error().message;
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen, "Bearer " + sidecar_token());
    }
    EXPECT_EQ(r.value().status, 206);
    EXPECT_EQ(std::string(r.value().body.begin(), r.value().body.end()), "ab");
    // The server set the name as Content-Type; the lookup does not depend on case.
    EXPECT_EQ(r.value().header("CONTENT-TYPE"), "audio/wav");
    // A proxy named by the environment is never used for the sidecar.
    velmo::testsupport::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
    // Nothing is expected to listen on port 1, so a request sent through that proxy would fail.
    // Success means the client went straight to the server.
    EXPECT_TRUE(client.get(s.url("/file/1/stream")).ok());
}

TEST(SidecarRegionSource, AnswersAndErrors) {
    TestServer s;
    // One handler serves the whole test and the id in the path picks the answer. The pattern
    // allows a minus sign so that the negative id -7 reaches it as well.
    s.server().Get(R"(/file/(-?\d+)/stream)", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        if (id == "1") {
            res.set_header("x-velmo-sample-rate", "48000");
            res.set_content("RIFFdata", "audio/wav");
        } else if (id == "2") {
            res.status = 404;
            res.set_header("x-velmo-error", "file_unavailable");
            res.set_header("x-velmo-error-reason", "missing");
        } else if (id == "3") {
            res.status = 500;
        } else if (id == "4") {
            // The byte 0xfe never occurs in UTF-8, so this header is present but cannot be read as
            // text.
            res.set_header("x-velmo-sample-rate", "48\xfe");
            res.set_content("x", "audio/wav");
        } else if (id == "5") {
            res.status = 200;
            // An error header with any other value than file_unavailable does not turn a 200 into
            // a failure.
            res.set_header("x-velmo-error", "something_else");
            res.set_content("y", "audio/wav");
        } else if (id == "6") {
            res.status = 200;
            res.set_header("x-velmo-error", "file_unavailable");  // wins over the status
        } else if (id == "-7") {
            res.set_content("z", "audio/wav");
        }
    });
    auto ok = fetch_region_source(s.url("/file/1/stream"), 1);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(std::string(ok.value().body.begin(), ok.value().body.end()), "RIFFdata");
    EXPECT_EQ(ok.value().declared_rate_text, "48000");

    // The file_unavailable message names the file id but neither the status nor the reason header,
    // so id 2 with its 404 and id 6 with its 200 read alike. A plain bad status is reported with
    // its number and reason phrase instead.
    struct Case {
        std::int64_t id;
        RegionFetchError::Kind kind;
        const char* message;
    } errors[] = {
        {2, RegionFetchError::Kind::FileUnavailable, "file_unavailable for file 2"},
        {3, RegionFetchError::Kind::StatusError, "stream fetch failed: 500 Internal Server Error"},
        {6, RegionFetchError::Kind::FileUnavailable, "file_unavailable for file 6"},
    };
    for (const auto& c : errors) {
        auto r = fetch_region_source(s.url("/file/" + std::to_string(c.id) + "/stream"), c.id);
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    auto unreadable_rate = fetch_region_source(s.url("/file/4/stream"), 4);
    ASSERT_TRUE(unreadable_rate.ok());
    // An unreadable rate is treated as one that was not declared: the optional stays empty and the
    // fetch still succeeds.
    EXPECT_FALSE(unreadable_rate.value().declared_rate_text);
    EXPECT_TRUE(fetch_region_source(s.url("/file/5/stream"), 5).ok());
    EXPECT_TRUE(fetch_region_source(s.url("/file/-7/stream"), -7).ok());

    auto refused = fetch_region_source("http://127.0.0.1:1/file/1/stream", 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, RegionFetchError::Kind::FetchFailed);
    // rfind with position 0 can match at the very start alone, so this is a prefix check. The rest
    // of the text comes from the connection error and is left open.
    EXPECT_EQ(refused.error().message.rfind("stream fetch failed: ", 0), 0u);
    // A malformed URL is reported as the same kind as a refused connection and does not throw.
    auto bad_url = fetch_region_source("not a url", 1);
    ASSERT_FALSE(bad_url.ok());
    EXPECT_EQ(bad_url.error().kind, RegionFetchError::Kind::FetchFailed);
}

TEST(SidecarRegionSource, BodyCutShortIsABodyFailure) {
    // A raw server that promises more body than it sends, then closes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread server([fd] {
        int c = ::accept(fd, nullptr, nullptr);
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        // The header promises 100 bytes and the body has 5, so the connection closes with 95 still
        // due. The size less one leaves out the literal's terminating zero.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
    });
    auto r =
        fetch_region_source("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/file/9/stream", 9);
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a thread that is still joinable ends the whole program.
    server.join();
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RegionFetchError::Kind::BodyFailed);
    EXPECT_EQ(r.error().message.rfind("stream body read failed: ", 0), 0u);
}

// Shared setup for the endpoint command. The sink is built over the same emitter and slot that the
// tests read, so a fault raised in a test or by start_sidecar is what the command sees.
class SidecarEndpointCommand : public ::testing::Test {
  protected:
    // Counts the error records of this one command. Tests compare a count taken before the call
    // with one taken after, so records already in the log do not disturb them.
    static size_t command_errors() {
        size_t n = 0;
        for (const auto& r : records("velmo-rust.log", "ipc.command_error")) {
            if (r["fields"]["command"] == "get_sidecar_endpoint") ++n;
        }
        return n;
    }
    void SetUp() override {
        diag_folder();
        state = std::make_shared<SidecarState>(dir.path());
        // An upper limit for the wait; tests that study the wait itself set their own.
        state->timings().endpoint_wait = 3s;
    }
    TempDir dir;
    std::shared_ptr<SidecarState> state;
    StartupFaultSlot slot;
    RecordingEmitter emitter;
    // Members are initialised in the order they are declared, so emitter and slot have to stay
    // above this line.
    StartFaultSink faults = velmo::app::sidecar_start_fault_sink(emitter, slot);
};

TEST_F(SidecarEndpointCommand, KnownPortAnswersAtOnceWithoutTheLock) {
    state->publish_port(8123);
    // This same thread holds the mutex during the call, so the command has to answer a known port
    // without locking it; a std::mutex must not be locked twice by one thread.
    std::lock_guard held(SidecarStateLocks::port(*state));  // a waiter holds the lock meanwhile
    auto r = get_sidecar_endpoint(*state, faults);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().port, 8123);
    EXPECT_EQ(r.value().token, sidecar_token());
    EXPECT_EQ(to_json(r.value()).dump(), "{\"port\":8123,\"token\":\"" + sidecar_token() + "\"}");
}

TEST_F(SidecarEndpointCommand, RecordedFaultRefusesWithItsKind) {
    velmo::app::surface_startup_fault(emitter, slot, StartupFaultKind::resources_missing, "no exe");
    const auto before = command_errors();
    auto r = get_sidecar_endpoint(*state, faults);
    ASSERT_FALSE(r.ok());
    // The refusal carries the kind's name and leaves out the detail text "no exe".
    EXPECT_EQ(r.error(), "sidecar is not coming: launch failed (resources_missing)");
    EXPECT_EQ(command_errors(), before + 1) << "recorded exactly once";
    // A later fault replaces the one in the slot, and the next refusal names the new kind.
    velmo::app::surface_startup_fault(emitter, slot, StartupFaultKind::sidecar_start_failed, "x");
    EXPECT_EQ(get_sidecar_endpoint(*state, faults).error(),
              "sidecar is not coming: launch failed (sidecar_start_failed)");
}

TEST_F(SidecarEndpointCommand, WaitsForAPortPublishedLater) {
    auto waiter = std::async(std::launch::async, [&] { return get_sidecar_endpoint(*state, faults); });
    // Two callers wait at the same time, so a publish that woke a single waiter would leave the
    // other to run into its 3 second limit.
    auto other = std::async(std::launch::async, [&] { return get_sidecar_endpoint(*state, faults); });
    // Gives both callers time to start waiting before the port arrives.
    std::this_thread::sleep_for(200ms);
    state->publish_port(9001);
    auto a = waiter.get();
    auto b = other.get();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.value().port, 9001);
    EXPECT_EQ(b.value().port, 9001);
}

TEST_F(SidecarEndpointCommand, TimesOut) {
    state->timings().endpoint_wait = 200ms;
    const auto before = command_errors();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = get_sidecar_endpoint(*state, faults);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "timed out waiting for sidecar to report its port");
    EXPECT_EQ(command_errors(), before + 1) << "recorded exactly once";
    // The lower bound shows that the command really waited and did not refuse early.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST_F(SidecarEndpointCommand, AFailedStartWakesEveryWaiter) {
    // Far above the 5 seconds allowed below, so a waiter that simply ran out its time cannot pass.
    state->timings().endpoint_wait = 20s;
    const auto before = command_errors();
    auto waiter = std::async(std::launch::async, [&] { return get_sidecar_endpoint(*state, faults); });
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    // The executable does not exist, so the spawn fails and the fault is recorded. That has to
    // wake the waiter, since no port will be published.
    start_sidecar(faults, SidecarLaunch{dir.path(), dir.path() / "models", dir.path() / "missing-sidecar"},
                  state);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the waiter is not left for the full wait";
    auto r = waiter.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "sidecar is not coming: launch failed (sidecar_start_failed)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(command_errors(), before + 1) << "recorded exactly once";
    auto fault = velmo::app::current_startup_fault(slot);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, StartupFaultKind::sidecar_start_failed);
    // One failed start produces one event, however many callers were waiting for it.
    ASSERT_EQ(emitter.events().size(), 1u);
    EXPECT_EQ(emitter.events()[0].first, "startup:fault");
    EXPECT_FALSE(state->recorded_pid()) << "no child, no pid";
}
