// The real executable: exit codes, the browser host's URL line and refusals, a second launch,
// start-up faults and a relaunch. Each test runs build/bin/velmo with a data folder of its own
// and without a display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Ahead of Xlib, whose Status macro would clash with the process layer's.
#include "support/files.hpp"
#include "support/serve.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"
#include "unit/models/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace proc = velmo::platform::process;
using velmo::testsupport::parse_serve_url;
using velmo::testsupport::read_file;
using velmo::testsupport::ServeUrl;
using velmo::testsupport::TempDir;
using velmo::testsupport::velmo_exe;

// A running velmo with its stdout and stderr collected.
class Velmo {
  public:
    Velmo(const fs::path& xdg, std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
          const fs::path& exe = velmo_exe()) {
        std::vector<std::pair<std::string, std::string>> env;
        for (const auto& e : extra_env) env.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
        auto child =
            proc::spawn(velmo::testsupport::velmo_spawn_options(xdg, std::move(args), std::move(env), exe));
        EXPECT_TRUE(child.ok()) << "cannot start " << exe << ": "
                                << (child.ok() ? "" : child.error().message);
        if (!child.ok()) return;
        child_ = child.value();
        out_reader_ = std::thread(
            [o = output_, fd = child_->take_stdout()]() mutable { drain(*o, std::move(fd), false); });
        err_reader_ = std::thread(
            [o = output_, fd = child_->take_stderr()]() mutable { drain(*o, std::move(fd), true); });
    }
    ~Velmo() {
        if (!exited_ && child_) {
            child_->send_signal(SIGKILL);
            wait_exit(10s);
        }
        // A relaunched successor keeps the pipes open; readers end with it (they own what they fill).
        if (out_reader_.joinable()) out_reader_.detach();
        if (err_reader_.joinable()) err_reader_.detach();
    }

    // The exit code (128 + the signal for a signal), or nullopt when it did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        if (!child_) return std::nullopt;
        decltype(child_->try_wait()) st;
        if (!velmo::testsupport::wait_until([&] { return (st = child_->try_wait()).has_value(); }, timeout))
            return std::nullopt;
        (void)child_->wait();
        exited_ = true;
        code_ = st->signaled ? 128 + st->signal : st->code;
        // Let the readers take in what the process wrote last (a relaunched successor keeps the
        // pipes open, so this waits a little at most).
        velmo::testsupport::wait_until([&] { return output_->out_done && output_->err_done; }, 1s);
        return code_;
    }

    // Waits until stdout holds `count` lines that start with `prefix`; returns the last of them.
    std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout,
                                         size_t count = 1) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto lines = stdout_lines();
            size_t n = 0;
            for (auto& l : lines)
                if (l.rfind(prefix, 0) == 0 && ++n == count) return l;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::vector<std::string> stdout_lines() {
        std::vector<std::string> lines;
        std::istringstream in(stdout_text());
        std::string l;
        while (std::getline(in, l)) lines.push_back(l);
        return lines;
    }
    std::string stdout_text() {
        std::lock_guard<std::mutex> lock(output_->m);
        return output_->out;
    }
    std::string stderr_text() {
        std::lock_guard<std::mutex> lock(output_->m);
        return output_->err;
    }
    int pid() const { return child_ ? child_->pid() : -1; }
    void signal(int sig) {
        if (child_) child_->send_signal(sig);
    }

  private:
    // What the readers fill; shared with them, since a relaunched successor may outlive this object.
    struct Output {
        std::mutex m;
        std::string out, err;
        std::atomic<bool> out_done{false}, err_done{false};
    };

    static void drain(Output& o, proc::UniqueFd fd, bool is_err) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(o.m);
            (is_err ? o.err : o.out).append(buf, static_cast<size_t>(n));
        }
        (is_err ? o.err_done : o.out_done) = true;
    }

    std::shared_ptr<proc::ChildProcess> child_;
    std::shared_ptr<Output> output_ = std::make_shared<Output>();
    bool exited_ = false;
    int code_ = -1;
    std::thread out_reader_, err_reader_;
};

struct Client {
    explicit Client(const ServeUrl& u) : url(u), http("127.0.0.1", u.port) { http.set_read_timeout(20, 0); }
    httplib::Result call(const std::string& name, const Json& args = Json::object()) {
        return http.Post(("/ipc/" + name).c_str(), {{"Authorization", "Bearer " + url.token}}, args.dump(),
                         "application/json");
    }
    ServeUrl url;
    httplib::Client http;
};

// A TCP connection to 127.0.0.1:`port`; -1 when none could be made.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// A peer that starts a request head and then sends one more header line every second (never
// silent for long), until the server closes the connection or `limit` has passed.
struct Trickler {
    std::chrono::milliseconds open{0};  // how long the connection stayed open
    std::string answer;                 // what the server sent before it closed
    bool connected = false;

    void run(int port, std::chrono::milliseconds limit) {
        const int fd = connect_loopback(port);
        if (fd < 0) return;
        connected = true;
        const auto start = std::chrono::steady_clock::now();
        std::string line = "GET / HTTP/1.1\r\n";
        for (int k = 0; std::chrono::steady_clock::now() - start < limit; ++k) {
            if (!line.empty() && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
            line = "X-Slow-" + std::to_string(k) + ": 1\r\n";
            // Up to a second for the server to answer or close before the next line.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
            line.clear();  // answered: wait for the close
        }
        open =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ::close(fd);
    }
};

std::string data_folder(const TempDir& xdg) {
    for (auto& e : fs::directory_iterator(xdg.path()))
        if (e.is_directory()) return e.path().string();
    return "";
}

TEST(VelmoExit, ContextFailureExits101WithOneLineAndNoWindow) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"}, {"VELMO_TEST_FAIL_CONTEXT=1"});
    EXPECT_EQ(v.wait_exit(20s), 101);
    // Exactly one line on stderr, and it names what failed.
    std::string err = v.stderr_text();
    size_t lines = 0;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(err.find("application context panicked during creation"), std::string::npos) << err;
    EXPECT_EQ(v.stdout_text(), "");
}

TEST(VelmoExit, BuildFailuresExit70WithTheStartupFaultLine) {
    struct Case {
        std::vector<std::string> args, env;
        std::string detail;
    };
    std::vector<Case> cases = {
        {{"--serve"}, {"VELMO_TEST_FAIL_BUILD=1"}, "could not build the application: build failure forced"},
        {{}, {}, "could not build the application: no display"},
    };
    for (const auto& c : cases) {
        TempDir xdg;
        Velmo v(xdg.path(), c.args, c.env);
        EXPECT_EQ(v.wait_exit(20s), 70) << c.detail;
        EXPECT_EQ(v.stderr_text().rfind("[startup-fault] kind=app_build_failed detail=" + c.detail, 0), 0u)
            << v.stderr_text();
        EXPECT_EQ(v.stdout_text(), "");
    }
}

TEST(VelmoExit, ABusyPortIsABuildFailure) {
    httplib::Server holder;
    int port = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve", "--port", std::to_string(port)});
    EXPECT_EQ(v.wait_exit(20s), 70);
    EXPECT_NE(v.stderr_text().find("could not build the application: cannot listen on 127.0.0.1:" +
                                   std::to_string(port)),
              std::string::npos)
        << v.stderr_text();
    EXPECT_EQ(v.stdout_text(), "");

    Velmo bad(xdg.path(), {"--serve", "--port", "http"});
    EXPECT_EQ(bad.wait_exit(20s), 2);
}

Window find_window(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = title == name;
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

TEST(VelmoExit, WithADisplayTheBuildFailureWaitsForTheMessageBox) {
    velmo::testsupport::Xvfb x;
    if (!x.start(1024, 768, true)) GTEST_SKIP() << x.error();
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"}, {"VELMO_TEST_FAIL_BUILD=1", "DISPLAY=" + x.display()});
    Display* d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    Window box = 0;
    velmo::testsupport::wait_until(
        [&] {
            box = find_window(d, DefaultRootWindow(d), "Velmo");
            return box != 0;
        },
        10s);
    ASSERT_NE(box, 0u) << v.stderr_text();
    // The process waits for the box.
    EXPECT_FALSE(v.wait_exit(300ms).has_value());
    EXPECT_EQ(v.stderr_text().rfind(
                  "[startup-fault] kind=app_build_failed detail=could not build the application: ", 0),
              0u);

    // Closing the box ends the process with code 70.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = box;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, box, False, NoEventMask, &ev);
    XFlush(d);
    EXPECT_EQ(v.wait_exit(20s), 70);
    XCloseDisplay(d);
}

TEST(VelmoServe, OneUrlLineAndTheBridgeRefusesStrangers) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"});
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    auto url = parse_serve_url(*line);
    ASSERT_TRUE(url) << *line;
    Client c(*url);

    auto greet = c.call("greet", {{"name", "Velmo"}});
    ASSERT_TRUE(greet);
    EXPECT_EQ(greet->status, 200);
    EXPECT_EQ(greet->body, "\"Hello, Velmo!\"");
    auto exe = c.call("get_exe_path");
    EXPECT_EQ(Json::parse(exe->body).get<std::string>(), fs::canonical(velmo_exe()).string());

    auto unknown = c.call("no_such_command");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(Json::parse(unknown->body)["error"], "command no_such_command not found");
    // A load from a page without an audio id block is refused with the load's own error object.
    auto later = c.call("native_audio_load", {{"fileId", 1}, {"requestId", 1}});
    EXPECT_EQ(later->status, 422);
    EXPECT_EQ(Json::parse(later->body)["error"]["code"], "audio_client_unattached");
    auto acl = c.call("plugin%3Awindow%7Cset_size");
    EXPECT_EQ(acl->status, 422);
    EXPECT_EQ(Json::parse(acl->body)["error"], "plugin:window|set_size not allowed by ACL");

    const std::string port = std::to_string(url->port);
    auto no_token = c.http.Post("/ipc/greet", R"({"name":"x"})", "application/json");
    EXPECT_EQ(no_token->status, 401);
    auto host =
        c.http.Post("/ipc/greet", {{"Authorization", "Bearer " + url->token}, {"Host", "localhost:" + port}},
                    R"({"name":"x"})", "application/json");
    EXPECT_EQ(host->status, 403);
    auto origin = c.http.Post(
        "/ipc/greet", {{"Authorization", "Bearer " + url->token}, {"Origin", "http://attacker.example"}},
        R"({"name":"x"})", "application/json");
    EXPECT_EQ(origin->status, 403);
    auto page = c.http.Get("/");
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Velmo Builder</title>"), std::string::npos);
    EXPECT_FALSE(page->get_header_value("Content-Security-Policy").empty());

    // SIGTERM takes the exit path: code 0, app.exit recorded, the token in no log.
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(20s), 0);
    EXPECT_EQ(v.stdout_lines().size(), 1u);
    std::string log = read_file(fs::path(data_folder(xdg)) / "diagnostics" / "velmo-rust.log");
    EXPECT_NE(log.find("\"event\":\"app.exit\""), std::string::npos);
    EXPECT_EQ(log.find(url->token), std::string::npos);
    EXPECT_EQ(v.stderr_text().find(url->token), std::string::npos);
}

// Arguments nested past the limit, too large, or with very many keys: the first two are refused
// with a 400 before any command runs, the last is parsed in linear time, and the bridge goes on.
TEST(VelmoServe, TheBridgeRefusesDeepOrHugeArgumentsAndTakesManyKeys) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"});
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    Client c(*parse_serve_url(*line));
    const auto post = [&](const std::string& body) {
        return c.http.Post("/ipc/greet", {{"Authorization", "Bearer " + c.url.token}}, body,
                           "application/json");
    };

    // Two members, the first nested 100,000 deep: the ordered object once copied it recursively.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string deep_object;
    for (int i = 0; i < 50000; ++i) deep_object += R"({"k":)";
    deep_object += "1" + std::string(50000, '}');
    for (const std::string& body :
         {R"({"a":)" + deep + R"(,"b":)" + deep + "}", R"({"name":"x","a":)" + deep + "}",
          R"({"a":)" + std::string(50000, '[') + "{}", R"({"name":)" + deep_object + "}"}) {
        auto r = post(body);
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(Json::parse(r->body)["error"], "greet: the arguments are nested more than 64 levels deep");
    }
    auto huge = post(R"({"name":"x","pad":")" + std::string(17u << 20, 'a') + R"("})");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 400);
    EXPECT_EQ(Json::parse(huge->body)["error"], "greet: the arguments are larger than 16 MiB");
    // The HTTP library's own limit on form-encoded bodies is not reported as that.
    auto form = c.http.Post("/ipc/greet", {{"Authorization", "Bearer " + c.url.token}},
                            std::string(9000, 'a'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 413);
    EXPECT_EQ(form->body.find("16 MiB"), std::string::npos);

    // 100,000 keys (about 1.3 MB): a search through the object's members for each key once held
    // the main thread half a minute. The wait below is long enough for a sanitizer build on a busy
    // machine and still far short of what the quadratic parse took; the speed itself is the bench's.
    std::string wide = R"({"name":"x")";
    for (int i = 0; i < 100000; ++i) wide += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
    wide += "}";
    c.http.set_read_timeout(20, 0);
    auto many = post(wide);
    ASSERT_TRUE(many) << "no answer within 20 s";
    EXPECT_EQ(many->status, 200);
    EXPECT_EQ(many->body, "\"Hello, x!\"");

    auto greet = c.call("greet", {{"name", "y"}});
    ASSERT_TRUE(greet);
    EXPECT_EQ(greet->body, "\"Hello, y!\"");
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(20s), 0);
}

// Peers that hold connections open do not keep the page's commands waiting: twelve without a
// token trickling one header line a second, and twelve event streams (twelve tabs).
TEST(VelmoServe, SlowPeersAndEventStreamsLeaveCommandsAnswered) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"});
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    const ServeUrl url = *parse_serve_url(*line);
    std::atomic<bool> stop{false};
    std::vector<std::thread> peers;
    std::atomic<int> streaming{0};
    for (int i = 0; i < 12; ++i) {
        peers.emplace_back([&] {
            const int fd = connect_loopback(url.port);
            if (fd >= 0) {
                const std::string head = "GET / HTTP/1.1\r\n";
                (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                for (int k = 0; !stop && k < 600; ++k) {
                    const std::string more = "X-Slow-" + std::to_string(k) + ": 1\r\n";
                    if (k % 10 == 0 && ::send(fd, more.data(), more.size(), MSG_NOSIGNAL) < 0) break;
                    std::this_thread::sleep_for(100ms);
                }
            }
            ::close(fd);
        });
        peers.emplace_back([&] {
            httplib::Client events("127.0.0.1", url.port);
            events.set_read_timeout(60, 0);
            events.Get("/events", {{"Authorization", "Bearer " + url.token}}, [&](const char*, size_t) {
                ++streaming;
                return !stop.load();
            });
        });
    }
    velmo::testsupport::wait_until([&] { return streaming.load() >= 12; }, 5s);
    EXPECT_EQ(streaming.load(), 12);
    std::this_thread::sleep_for(500ms);
    Client c(url);
    c.http.set_read_timeout(5, 0);
    for (int i = 0; i < 3; ++i) {
        auto greet = c.call("greet", {{"name", "x"}});
        ASSERT_TRUE(greet) << "no answer within 5 s";
        EXPECT_EQ(greet->status, 200);
    }
    stop = true;
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(20s), 0);
    for (auto& t : peers) t.join();
}

// More peers than the pool has threads, each trickling its request head a line a second: beyond
// the cap of heads read at once the slowest give way, the rest are dropped at the head deadline,
// and commands are answered all the while.
TEST(VelmoServe, TrickledHeadsAreCappedAndDroppedAtTheirDeadline) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"});
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    const ServeUrl url = *parse_serve_url(*line);
    constexpr int kPeers = 150;  // the pool has 128 threads
    std::vector<Trickler> tricklers(kPeers);
    std::vector<std::thread> peers;
    for (auto& t : tricklers) peers.emplace_back([&t, &url] { t.run(url.port, 12s); });
    std::this_thread::sleep_for(1500ms);
    Client c(url);
    c.http.set_read_timeout(3, 0);
    auto greet = c.call("greet", {{"name", "x"}});
    ASSERT_TRUE(greet) << "no answer within 3 s";
    EXPECT_EQ(greet->status, 200);
    for (auto& t : peers) t.join();
    for (const auto& t : tricklers) EXPECT_TRUE(t.connected);

    // Alone (a burst of connections can wait in the listen queue), a trickled head goes at 5 s.
    Trickler alone;
    alone.run(url.port, 15s);
    ASSERT_TRUE(alone.connected);
    EXPECT_GE(alone.open, 4s) << alone.answer;
    EXPECT_LE(alone.open, 8s) << alone.answer;
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(20s), 0);
}

// The file-transfer commands answer through the bridge of the real binary. Without a window and
// without a display, a drag and a paste fail with their texts, so the page can fall back.
TEST(VelmoServe, FileTransferCommandsAnswerThroughTheBridge) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"});  // the launcher leaves DISPLAY out
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    auto url = parse_serve_url(*line);
    ASSERT_TRUE(url) << *line;
    Client c(*url);
    const std::string exe = fs::canonical(velmo_exe()).string();

    auto missing = c.call("missing_source_paths", {{"paths", {exe, "/nowhere/x.wav", ""}}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 200);
    EXPECT_EQ(Json::parse(missing->body), (Json{"/nowhere/x.wav", ""}));
    auto gone = c.call("drag_files", {{"paths", {exe, "/nowhere/x.wav"}}});
    EXPECT_EQ(gone->status, 422);
    EXPECT_EQ(Json::parse(gone->body)["error"], "File not found: /nowhere/x.wav");
    auto drag = c.call("drag_files", {{"paths", {exe}}});
    EXPECT_EQ(drag->status, 422);
    EXPECT_EQ(Json::parse(drag->body)["error"], "drag-out failed: no application window to drag from");
    auto daw = c.call("insert_to_daw");
    EXPECT_EQ(daw->status, 422);
    EXPECT_EQ(Json::parse(daw->body)["error"], "NO_DAW");
    auto empty = c.call("copy_files_to_clipboard", {{"paths", Json::array()}});
    EXPECT_EQ(empty->status, 422);
    EXPECT_EQ(Json::parse(empty->body)["error"], "No files provided");
}

TEST(VelmoServe, ASecondLaunchHandsOverAndExits0) {
    TempDir xdg;
    Velmo first(xdg.path(), {"--serve"});
    auto line = first.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line);
    Velmo second(xdg.path(), {"--serve", "--some-arg"});
    EXPECT_EQ(second.wait_exit(20s), 0);
    EXPECT_EQ(second.stdout_text(), "");
    Client c(*parse_serve_url(*line));
    auto greet = c.call("greet", {{"name", "still here"}});
    ASSERT_TRUE(greet);
    EXPECT_EQ(greet->status, 200);
    first.signal(SIGINT);
    EXPECT_EQ(first.wait_exit(20s), 0);
}

TEST(VelmoServe, MissingResourcesAreAStartupFaultOnScreenAndOnRequest) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"}, {"VELMO_TEST_NO_RESOURCES=1"});
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line);
    Client c(*parse_serve_url(*line));
    auto fault = c.call("get_startup_fault");
    ASSERT_TRUE(fault);
    auto j = Json::parse(fault->body);
    EXPECT_EQ(j["kind"], "resources_missing");
    EXPECT_EQ(fault->body.rfind("{\"kind\":\"resources_missing\",\"detail\":", 0), 0u) << fault->body;
    // The event surfaced before the page listened reaches the first event stream.
    std::string events;
    c.http.Get("/events", {{"Authorization", "Bearer " + c.url.token}}, [&](const char* d, size_t n) {
        events.append(d, n);
        return events.find("startup:fault") == std::string::npos;
    });
    EXPECT_NE(events.find("\"event\":\"startup:fault\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"payload\":{\"kind\":\"resources_missing\",\"detail\":"), std::string::npos)
        << events;
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(20s), 0);
    EXPECT_NE(v.stderr_text().find("[startup-fault] kind=resources_missing detail="), std::string::npos);
}

// The process whose environment names `xdg` as its data home, other than `except`.
// Only the application itself: the sidecars it starts (the dying copy's too) carry its environment as well.
std::optional<pid_t> find_velmo(const fs::path& xdg, pid_t except) {
    const std::string needle = "XDG_DATA_HOME=" + xdg.string();
    for (auto& e : fs::directory_iterator("/proc")) {
        pid_t pid = 0;
        try {
            pid = std::stoi(e.path().filename().string());
        } catch (...) {
            continue;
        }
        if (pid <= 1 || pid == except) continue;
        const std::string cmdline = read_file(e.path() / "cmdline");
        if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() != "velmo") continue;
        std::string env = read_file(e.path() / "environ");
        size_t pos = 0;
        while (pos < env.size()) {
            size_t end = env.find('\0', pos);
            if (end == std::string::npos) end = env.size();
            if (env.compare(pos, end - pos, needle) == 0) return pid;
            pos = end + 1;
        }
    }
    return std::nullopt;
}

// The processes whose environment holds `entry` exactly.
std::vector<pid_t> processes_with_env(const std::string& entry) {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        pid_t pid = 0;
        try {
            pid = std::stoi(e.path().filename().string());
        } catch (...) {
            continue;
        }
        std::string env = read_file(e.path() / "environ");
        std::string stat = read_file(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        for (size_t pos = 0; pos < env.size();) {
            size_t end = env.find('\0', pos);
            if (end == std::string::npos) end = env.size();
            if (env.compare(pos, end - pos, entry) == 0) out.push_back(pid);
            pos = end + 1;
        }
    }
    return out;
}

TEST(VelmoServe, PrepareForUpdateStopsTheSidecarForGood) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"});
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    Client c(*parse_serve_url(*line));
    auto endpoint = c.call("get_sidecar_endpoint");
    ASSERT_TRUE(endpoint);
    ASSERT_EQ(endpoint->status, 200) << endpoint->body;
    const std::string data = data_folder(xdg);
    auto sidecars = processes_with_env("DATA_DIR=" + data);
    ASSERT_EQ(sidecars.size(), 1u);
    { std::ofstream(fs::path(data) / ".ingest_in_progress") << "x"; }

    auto t0 = std::chrono::steady_clock::now();
    auto answer = c.call("prepare_for_update");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "null");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(fs::exists(fs::path(data) / ".ingest_in_progress"));
    std::size_t pid_files = 0;
    if (fs::exists(fs::path(data) / "sidecar.pid.d"))
        for ([[maybe_unused]] auto& f : fs::directory_iterator(fs::path(data) / "sidecar.pid.d")) ++pid_files;
    EXPECT_EQ(pid_files, 0u);
    // The sidecar is gone and the supervisor, now in shutdown, starts no other.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(processes_with_env("DATA_DIR=" + data).empty());
    std::string log = read_file(fs::path(data) / "diagnostics" / "velmo-rust.log");
    EXPECT_NE(log.find("\"event\":\"updater.prepare\""), std::string::npos);
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(20s), 0);
}

TEST(VelmoServe, RelaunchStartsASuccessorAndExits0) {
    TempDir xdg;
    const std::vector<std::string> dev_vars = {
        "VELMO_DEV_PLAYBACK_FAULT", "VELMO_DEV_PLAYBACK_FAULT_MS",       "VELMO_DEV_STARTUP_FAULT",
        "VELMO_DEV_SIDECAR_FAULT",  "VELMO_DEV_SIDECAR_PORT_TIMEOUT_MS", "VELMO_NATIVE_FILL_FAULT_MS"};
    std::vector<std::string> env = {"VELMO_TEST_NO_RESOURCES=1", "VELMO_RELAUNCH_KEPT=yes"};
    for (const auto& d : dev_vars) env.push_back(d + "=1");
    Velmo v(xdg.path(), {"--serve"}, env);
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line);
    Client c(*parse_serve_url(*line));
    EXPECT_EQ(Json::parse(c.call("get_startup_fault")->body)["kind"], "resources_missing");
    (void)c.call("relaunch_app");  // never answered: the process ends
    EXPECT_EQ(v.wait_exit(20s), 0);
    // The exit handling was bypassed: the relaunch is recorded, no app.exit.
    std::string log = read_file(fs::path(data_folder(xdg)) / "diagnostics" / "velmo-rust.log");
    EXPECT_NE(log.find("\"event\":\"updater.relaunch\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"method\":\"restart\""), std::string::npos);
    EXPECT_EQ(log.find("\"event\":\"app.exit\""), std::string::npos);

    // The successor took the instance lock (it did not hand over to the dying copy), prints its
    // own URL, and runs without the development fault variables.
    auto next_line = v.wait_line("VELMO_SERVE_URL=", 20s, 2);
    ASSERT_TRUE(next_line) << v.stdout_text();
    Client next(*parse_serve_url(*next_line));
    auto fault = next.call("get_startup_fault");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->body.find("resources_missing"), std::string::npos) << fault->body;
    auto successor = find_velmo(xdg.path(), v.pid());
    ASSERT_TRUE(successor);
    ASSERT_GT(*successor, 1);
    // Same arguments after the program, and none of the development variables.
    std::string cmdline = read_file("/proc/" + std::to_string(*successor) + "/cmdline");
    EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1), std::string("--serve") + '\0');
    std::string environ_text = read_file("/proc/" + std::to_string(*successor) + "/environ");
    EXPECT_NE(environ_text.find("VELMO_RELAUNCH_KEPT=yes"), std::string::npos);
    for (const auto& d : dev_vars) EXPECT_EQ(environ_text.find(d + "="), std::string::npos) << d;
    ::kill(*successor, SIGTERM);
    // Gone, or a zombie that only waits for the system to reap it.
    auto alive = [](pid_t p) {
        if (::kill(p, 0) != 0) return false;
        std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
        auto close = stat.rfind(')');
        return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    };
    velmo::testsupport::wait_until([&] { return !alive(*successor); }, 10s);
    EXPECT_FALSE(alive(*successor));
}

// SIGHUP takes the exit path with a sidecar running: exit code 0, the exit and the watchdog's
// shutdown recorded and on the console, and no sidecar left behind.
TEST(VelmoServe, SighupTakesTheExitPath) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"});
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line);
    Client c(*parse_serve_url(*line));
    auto endpoint = c.call("get_sidecar_endpoint");
    ASSERT_TRUE(endpoint);
    ASSERT_EQ(endpoint->status, 200) << endpoint->body;
    const std::string data = data_folder(xdg);
    ASSERT_EQ(processes_with_env("DATA_DIR=" + data).size(), 1u);
    v.signal(SIGHUP);
    EXPECT_EQ(v.wait_exit(20s), 0);
    std::string log = read_file(fs::path(data) / "diagnostics" / "velmo-rust.log");
    EXPECT_NE(log.find("\"event\":\"app.exit\""), std::string::npos);
    EXPECT_NE(log.find("\"event\":\"watchdog.shutdown\""), std::string::npos);
    EXPECT_NE(v.stderr_text().find("[sidecar-watchdog] shutdown \u2014 exiting"), std::string::npos)
        << v.stderr_text();
    EXPECT_TRUE(processes_with_env("DATA_DIR=" + data).empty());
}

// A copy of the executable whose file is gone by the time it relaunches: the spawn fails, and the
// copy goes on with its instance lock, its sidecar and a working exit path.
TEST(VelmoServe, ARelaunchThatCannotSpawnKeepsTheLockTheSidecarAndTheExit) {
    TempDir xdg, bin;
    const fs::path built = velmo_exe().parent_path();
    fs::copy_file(built / "velmo", bin.path() / "velmo");
    fs::create_directory_symlink(built / "velmo-search-sidecar", bin.path() / "velmo-search-sidecar");
    fs::create_directory_symlink(built / "models", bin.path() / "models");
    Velmo v(xdg.path(), {"--serve"}, {}, bin.path() / "velmo");
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    Client c(*parse_serve_url(*line));
    auto before = c.call("get_sidecar_endpoint");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200) << before->body;

    fs::remove(bin.path() / "velmo");
    auto relaunch = c.call("relaunch_app");
    ASSERT_TRUE(relaunch);
    EXPECT_EQ(relaunch->status, 422);
    EXPECT_EQ(Json::parse(relaunch->body)["error"].get<std::string>().rfind(
                  "could not spawn the relaunched app: ", 0),
              0u)
        << relaunch->body;

    auto after = c.call("get_sidecar_endpoint");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->body;
    EXPECT_NE(Json::parse(after->body)["port"], 0);
    const fs::path pids = fs::path(data_folder(xdg)) / "sidecar.pid.d";
    EXPECT_FALSE(fs::is_empty(pids));

    Velmo second(xdg.path(), {"--serve"});  // the lock is held again: the launch hands over
    EXPECT_EQ(second.wait_exit(20s), 0);
    EXPECT_EQ(second.stdout_text(), "");

    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(20s), 0);
    EXPECT_TRUE(fs::is_empty(pids)) << "the exit path ran no cleanup";
}

// --- updates through the real program -----------------------------------------------------------

// The test's own builds of the program (1.0.0 and 1.1.0), trusting the feed and key of the test.
fs::path update_build(const std::string& version) {
    return fs::path(VELMO_UPDATE_BUILDS) / version / "velmo";
}

// An installed folder as a user has it: the program, its sidecar and the models the heal put there.
fs::path make_installed_folder(const fs::path& root, const std::string& version) {
    const fs::path folder = root / "Velmo Search";  // a space in the path, as installs have
    const fs::path built = velmo_exe().parent_path();
    fs::create_directories(folder);
    fs::copy_file(update_build(version), folder / "velmo");
    fs::copy(built / "velmo-search-sidecar", folder / "velmo-search-sidecar", fs::copy_options::recursive);
    fs::copy(built / "models", folder / "models", fs::copy_options::recursive);
    return folder;
}

// The update archive of `version`: the program and the sidecar (the models stay with the install).
std::string update_archive(const std::string& version, bool with_sidecar = true) {
    const fs::path built = velmo_exe().parent_path();
    velmo::models::testing::TarBuilder tar;
    tar.add("velmo", read_file(update_build(version)), '0', 0755);
    if (with_sidecar) {
        tar.dir("velmo-search-sidecar");
        tar.add("velmo-search-sidecar/velmo-search-sidecar",
                read_file(built / "velmo-search-sidecar" / "velmo-search-sidecar"), '0', 0755);
    }
    return tar.gz();
}

// A local feed of the 1.x line offering `version` as `archive`, signed with `key`.
class UpdateFeed {
  public:
    UpdateFeed(const velmo::models::testing::TestKey& key, const std::string& version, std::string archive)
        : archive_(std::move(archive)) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        Json platforms = Json::object();
        platforms["linux-x86_64"] = {
            {"url", url("/dl/velmo-" + version + ".tar.gz")},
            {"signature", velmo::platform::minisign::encode_base64(key.sign(archive_))}};
        feed_ = Json{{"version", version}, {"notes", "next"}, {"platforms", platforms}}.dump();
        server_.Get("/updates/search-1/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed_, "application/json");
        });
        server_.Get("/dl/velmo-" + version + ".tar.gz",
                    [this](const httplib::Request&, httplib::Response& res) {
                        res.set_content(archive_, "application/octet-stream");
                    });
        velmo::testsupport::listen_in_background(server_, thread_);
    }
    ~UpdateFeed() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string endpoint() const { return url("/updates/search/latest.json"); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::string archive_, feed_;
    std::thread thread_;
};

std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            out[fs::relative(e.path(), folder).string()] =
                velmo::models::testing::sha256_hex(read_file(e.path()));
    return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Checks, downloads, prepares and installs through the bridge; the install's answer.
httplib::Result update_through_the_bridge(Client& c) {
    auto check = c.call("plugin%3Aupdater%7Ccheck", {{"timeout", 10000}});
    EXPECT_TRUE(check && check->status == 200) << (check ? check->body : "no answer");
    if (!check || check->status != 200) return check;
    const Json offer = Json::parse(check->body);
    EXPECT_EQ(offer["version"], "1.1.0") << check->body;
    auto dl = c.call("plugin%3Aupdater%7Cdownload", {{"rid", offer["rid"]}, {"onEvent", {{"__channel", 1}}}});
    EXPECT_TRUE(dl && dl->status == 200) << (dl ? dl->body : "no answer");
    if (!dl || dl->status != 200) return dl;
    auto prepared = c.call("prepare_for_update");
    EXPECT_TRUE(prepared && prepared->status == 200);
    return c.call("plugin%3Aupdater%7Cinstall",
                  {{"updateRid", offer["rid"]}, {"bytesRid", Json::parse(dl->body)}});
}

// The whole path a user takes: the 1.0.0 build is offered 1.1.0 by its feed, downloads and installs
// it, and the relaunch starts 1.1.0 from the same folder with the same arguments; 1.1.0 is then
// not offered again.
TEST(VelmoUpdate, AnInstalledUpdateIsTheVersionTheRelaunchStarts) {
    TempDir xdg, root;
    velmo::models::testing::TestKey key;
    UpdateFeed feed(key, "1.1.0", update_archive("1.1.0"));
    const fs::path folder = make_installed_folder(root.path(), "1.0.0");
    const auto models_before = folder_files(folder / "models");
    Velmo v(
        xdg.path(), {"--serve", "--label", "a b"},
        {"VELMO_TEST_UPDATER_ENDPOINT=" + feed.endpoint(), "VELMO_TEST_UPDATER_PUBKEY=" + key.config_text()},
        folder / "velmo");
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    Client c(*parse_serve_url(*line));
    EXPECT_EQ(Json::parse(c.call("diag_launch_context")->body)["app_version"], "1.0.0");
    // The binding's first record: this build's feed.
    const fs::path data = data_folder(xdg);
    std::string log = read_file(data / "diagnostics" / "velmo-rust.log");
    EXPECT_NE(log.find("\"event\":\"updater.feed_bound\""), std::string::npos) << log;
    EXPECT_NE(log.find(feed.url("/updates/search-1/latest.json")), std::string::npos);

    auto installed = update_through_the_bridge(c);
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->status, 200) << installed->body;
    (void)c.call("relaunch_app");  // never answered: the process ends
    EXPECT_EQ(v.wait_exit(20s), 0);

    auto next_line = v.wait_line("VELMO_SERVE_URL=", 30s, 2);
    ASSERT_TRUE(next_line) << v.stdout_text() << v.stderr_text();
    Client next(*parse_serve_url(*next_line));
    EXPECT_EQ(Json::parse(next.call("diag_launch_context")->body)["app_version"], "1.1.0");
    auto successor = find_velmo(xdg.path(), v.pid());
    ASSERT_TRUE(successor);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*successor) + "/exe"), folder / "velmo");
    std::string cmdline = read_file("/proc/" + std::to_string(*successor) + "/cmdline");
    EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1), std::string("--serve\0--label\0a b\0", 20));
    // The new folder in place of the old, the models carried over, nothing left beside or behind.
    EXPECT_EQ(read_file(folder / "velmo"), read_file(update_build("1.1.0")));
    EXPECT_EQ(folder_files(folder / "models"), models_before);
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"Velmo Search"});
    EXPECT_EQ(names_in(fs::path(data) / "updates"), std::vector<std::string>{"installed"});
    // The version that runs is not offered again.
    auto again = next.call("plugin%3Aupdater%7Ccheck", {{"timeout", 10000}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "null");
    ::kill(*successor, SIGTERM);
    velmo::testsupport::wait_until(
        [&] {
            return !(::kill(*successor, 0) == 0 &&
                     fs::exists("/proc/" + std::to_string(*successor) + "/exe"));
        },
        10s);
}

// An update that cannot be installed leaves the installed folder as it was: the relaunch the page
// then offers starts the old version again.
TEST(VelmoUpdate, AFailedInstallLeavesTheOldVersionRunnable) {
    TempDir xdg, root;
    velmo::models::testing::TestKey key;
    UpdateFeed feed(key, "1.1.0", update_archive("1.1.0", false));
    const fs::path folder = make_installed_folder(root.path(), "1.0.0");
    const auto before = folder_files(folder);
    Velmo v(
        xdg.path(), {"--serve"},
        {"VELMO_TEST_UPDATER_ENDPOINT=" + feed.endpoint(), "VELMO_TEST_UPDATER_PUBKEY=" + key.config_text()},
        folder / "velmo");
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    Client c(*parse_serve_url(*line));
    auto installed = update_through_the_bridge(c);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->status, 422);
    EXPECT_EQ(Json::parse(installed->body)["error"],
              "the update holds no program velmo-search-sidecar/velmo-search-sidecar");
    EXPECT_EQ(folder_files(folder), before);
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"Velmo Search"});
    const std::string log = read_file(fs::path(data_folder(xdg)) / "diagnostics" / "velmo-rust.log");
    EXPECT_NE(log.find("\"error_class\":\"archive\""), std::string::npos);

    (void)c.call("relaunch_app");
    EXPECT_EQ(v.wait_exit(20s), 0);
    auto next_line = v.wait_line("VELMO_SERVE_URL=", 30s, 2);
    ASSERT_TRUE(next_line) << v.stdout_text() << v.stderr_text();
    Client next(*parse_serve_url(*next_line));
    EXPECT_EQ(Json::parse(next.call("diag_launch_context")->body)["app_version"], "1.0.0");
    auto successor = find_velmo(xdg.path(), v.pid());
    ASSERT_TRUE(successor);
    ::kill(*successor, SIGTERM);
}

// A feed that cannot be bound to this build's major is emptied and recorded as such.
TEST(VelmoUpdate, AnUnboundableFeedFailsClosedWithItsRecord) {
    TempDir xdg;
    Velmo v(xdg.path(), {"--serve"},
            {"VELMO_TEST_UPDATER_ENDPOINT=https://h.example/updates/search-1/latest.json"},
            update_build("1.0.0"));
    auto line = v.wait_line("VELMO_SERVE_URL=", 20s);
    ASSERT_TRUE(line) << v.stderr_text();
    EXPECT_NE(
        v.stderr_text().find("[update-feed] no update feed for this build: update endpoint "
                             "'https://h.example/updates/search-1/latest.json' has feed segment 'search-1'"),
        std::string::npos)
        << v.stderr_text();
    Client c(*parse_serve_url(*line));
    ASSERT_TRUE(c.call("greet", {{"name", "x"}}));  // the setup hook has run
    const std::string log = read_file(fs::path(data_folder(xdg)) / "diagnostics" / "velmo-rust.log");
    EXPECT_NE(log.find("\"event\":\"updater.feed_failed_closed\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"major\":1"), std::string::npos);
    auto check = c.call("plugin%3Aupdater%7Ccheck", {{"timeout", 1000}});
    EXPECT_EQ(check->status, 422);
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(20s), 0);
}

}  // namespace
