/*
 * Tests the sidecar's liveness ping, its interruptible sleep and its stop paths against real
 * sockets and real child processes. CannedServer answers one connection on a loopback port, so the
 * ping tests can choose the exact bytes the client sees. The stop tests spawn the helper program
 * through sleeper(), record it in a SidecarState, run one of the stop or forget calls and then
 * look at both sides: what the state still records, and the child's own wait status. The test
 * keeps its own shared_ptr to the child, so that status can be read after the state has dropped
 * the record.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/process/probe.hpp"
#include "sidecar/child_watch.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/launch.hpp"
#include "test_support.hpp"

using namespace velmo::sidecar;
using namespace velmo::sidecar::testing;
namespace proc = velmo::platform::process;
using namespace std::chrono_literals;

namespace {

// Accepts one connection, keeps what it was sent, answers `reply` (or nothing when `hang`).
class CannedServer {
  public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns: the connection waits in the backlog until accept takes it.
    CannedServer(std::string reply, bool hang = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        // The address was bound with port 0, so the kernel picked a free port and getsockname is
        // what reveals it.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The reply and the flag are copied into the lambda because the constructor's parameters
        // are gone while the thread still runs. It also holds `this`, so the object has to stay in
        // place until the thread is joined.
        thread_ = std::thread([this, reply, hang] {
            int c = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the listening socket down before a client came;
            // the thread then ends and can be joined.
            if (c < 0) return;
            char buf[256];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n > 0) received_.assign(buf, static_cast<size_t>(n));
            if (hang) {
                // Longer than the 1500 ms bound in the silence test, so a client that waited for
                // the close instead of its own timeout would fail there.
                std::this_thread::sleep_for(2500ms);
            } else {
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        });
    }
    // The order matters: shutdown wakes a blocked accept, join waits for the thread, and the
    // descriptor is closed last so that its number cannot be reused while the thread still holds
    // it.
    ~CannedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Joining first makes received_ readable without a lock. The empty thread put in its place
    // keeps thread_ joinable, since joining a finished and already joined std::thread throws; a
    // second call and the destructor both join again.
    std::string received() {
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

// A child that sleeps; with a grandchild of its own when asked (then only a tree kill ends both).
std::shared_ptr<proc::ChildProcess> sleeper(bool with_grandchild = true) {
    // With a grandchild the arguments become {"child", "sleep:30000"}. A failed spawn returns
    // null, which is why callers assert the pointer before use.
    proc::SpawnOptions o;
    o.program = helper_exe();
    o.args = {"sleep:30000"};
    if (with_grandchild) o.args.insert(o.args.begin(), "child");
    o.pipe_stderr = false;
    auto r = proc::spawn(o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : nullptr;
}

}  // namespace

TEST(SidecarPing, StatusLines) {
    // The version must be HTTP/1.x in capitals and the status exactly 200. A reply that ends right
    // after "200" is enough, while one cut to "20" or closed without a byte counts as not alive.
    struct Case {
        const char* reply;
        bool alive;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"HTTP/1.0 200 OK\r\n\r\n", true},
        {"HTTP/1.1 200", true},
        {"HTTP/1.1 503 Service Unavailable\r\n\r\n", false},
        {"HTTP/2 200\r\n\r\n", false},
        {"HTTP/1.1 20", false},
        {"http/1.1 200 OK\r\n\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        CannedServer server(c.reply);
        EXPECT_EQ(ping_sidecar(server.port(), 2s), c.alive) << c.reply;
    }
}

TEST(SidecarPing, SendsTheFixedRequestAndGivesUpOnSilence) {
    {
        CannedServer server("HTTP/1.1 200 OK\r\n\r\n");
        EXPECT_TRUE(ping_sidecar(server.port(), 2s));
        EXPECT_EQ(server.received(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // 20 bytes for the request line, 17 for Host, 19 for Connection and 2 for the blank line
        // make 58.
        EXPECT_EQ(server.received().size(), 58u);
    }
    CannedServer silent("", true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping_sidecar(silent.port(), 200ms));
    // The bound lies between the 200 ms timeout and the server's 2500 ms silence, so it shows
    // which of the two ended the ping.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_FALSE(ping_sidecar(1, 200ms)) << "nothing listens";
}

TEST(SidecarSleep, EndsEarlyOnShutdown) {
    SidecarState state("/tmp");
    state.timings().shutdown_poll = 20ms;
    // True means the full time was slept, false that shutdown cut it short.
    EXPECT_TRUE(sleep_unless_shutdown(state, 50ms));
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        state.begin_shutdown();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleep_unless_shutdown(state, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    stopper.join();
}

TEST(SidecarStop, PauseAndStopTakesThePidAndKillsTheTree) {
    auto state = std::make_shared<SidecarState>("/tmp");
    state->timings().stop_wait = 50ms;
    auto child = sleeper();
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    char buf[64] = {0};
    // The read blocks until the helper has written, so the grandchild already exists when the stop
    // begins. One byte of the buffer is left unread to keep the text zero-terminated.
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    // The pid starts after the first six characters of the helper's output; stoi stops at the
    // first character that is not a digit.
    const int grandchild = std::stoi(std::string(buf).substr(6));
    ASSERT_TRUE(state->record_child(child));
    pause_and_stop_hook(state)();
    EXPECT_TRUE(state->paused());
    EXPECT_FALSE(state->recorded_pid());
    EXPECT_FALSE(state->recorded_child());
    EXPECT_TRUE(child->wait().value().signaled);
    // The grandchild is not a child of this process and cannot be waited for, so its end is seen
    // by its start time no longer being found.
    EXPECT_TRUE(wait_until([&] { return !proc::process_start_time(grandchild); }, 3s));
    pause_and_stop_sidecar(*state);  // nothing recorded: only the flag and the sleep
}

TEST(SidecarStop, AReapedChildIsForgottenAndNeverSignalled) {
    SidecarState state("/tmp");
    auto old_child = sleeper(false);
    auto new_child = sleeper(false);
    ASSERT_TRUE(old_child && new_child);
    ASSERT_TRUE(state.record_child(old_child));
    // Recording a second child replaces the first, which leaves old_child running but no longer
    // known to the state.
    ASSERT_TRUE(state.record_child(new_child));
    old_child->send_signal(SIGKILL);
    (void)old_child->wait();
    state.forget_child(*old_child);  // no longer the recorded one: nothing changes
    EXPECT_EQ(state.recorded_pid(), new_child->pid());
    new_child->send_signal(SIGKILL);
    (void)new_child->wait();
    state.forget_child(*new_child);
    EXPECT_FALSE(state.recorded_pid()) << "cleared as it was reaped";
    state.kill_recorded_child();  // nothing left to kill
}

TEST(SidecarStop, NothingIsRecordedAfterShutdown) {
    SidecarState state("/tmp");
    state.begin_shutdown();
    auto child = sleeper();
    ASSERT_TRUE(child);
    // After shutdown the state refuses the child and kills it, so the wait below returns at once
    // rather than after the 30 second sleep.
    EXPECT_FALSE(state.record_child(child));
    EXPECT_TRUE(child->wait().value().signaled) << "killed instead of outliving the application";
    EXPECT_FALSE(state.recorded_pid());
}

TEST(SidecarStop, ExitCleanupRemovesThePidFileAndKills) {
    TempDir dir;
    SidecarState state(dir.path());
    auto child = sleeper();
    ASSERT_TRUE(child);
    ASSERT_TRUE(state.record_child(child));
    write_pid_file(dir.path(), child->pid());
    stop_sidecar_for_exit(state);
    EXPECT_TRUE(state.shutting_down());
    EXPECT_FALSE(fs::exists(pid_file_path(dir.path(), sidecar_run_id())));
    EXPECT_TRUE(child->wait().value().signaled);
}
