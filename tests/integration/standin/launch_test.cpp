// The launch contract, /ping and /health as the supervisor and the diagnostics bundle speak them,
// the bearer token, CORS, and what survives a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <sqlite3.h>
#include <sys/prctl.h>

#include "harness.hpp"
#include "support/wait.hpp"

using namespace standin_test;

namespace {

// Walks the string one sequence at a time, taking the length from the lead byte and then requiring
// the bits 10 at the top of every byte that follows. It checks form, not which code points come
// out. An empty string passes, so a silent stderr is fine.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
        // 14, so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte such as 0x80 fits no case and
        // gives 0.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A length of 0 has to end the walk here, since i would otherwise never advance. The
        // second test refuses a sequence cut off at the end of the text and keeps s[i + k] below
        // in range.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Local address (hex, as /proc/net/tcp writes it) of the listening socket on `port`.
std::string listening_address(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // A colon, four hex digits and the terminator take 6 of the 8 bytes. The kernel writes
    // upper-case hex padded to four digits, so port 8080 must be looked for as ":1F90".
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string sl, local, remote, state;
        ss >> sl >> local >> remote >> state;
        // State 0A is LISTEN; connections accepted on the same port have another state and are
        // passed over, as is the heading row. The size test keeps the subtraction from wrapping.
        // "0100007F:1F90" gives "0100007F".
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return local.substr(0, local.size() - 5);
    }
    return "";
}

}  // namespace

TEST(StandinLaunch, AnnouncesOnePortLineAndListensOnLoopbackOnly) {
    TempDir data;
    Sidecar sc(data.path());
    EXPECT_GT(sc.port(), 0);
    EXPECT_LT(sc.port(), 65536);
    EXPECT_EQ(listening_address(sc.port()), "0100007F");  // 127.0.0.1, not 0.0.0.0
    // Nothing else on stdout, and stderr is valid UTF-8.
    EXPECT_FALSE(sc.read_line(std::chrono::milliseconds(200)).has_value());
    EXPECT_TRUE(valid_utf8(sc.stderr_text()));
    // The index lives under DATA_DIR.
    EXPECT_TRUE(fs::exists(data / "standin-index.sqlite3"));
    EXPECT_EQ(sc.stop(), 0);
}

// Each thread of a process has one directory under /proc/<pid>/task, so counting entries counts
// threads. The number is a snapshot, and the iterator throws if the process has already gone.
std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(StandinLaunch, PortIsItsOwnAndFewThreadsWaitWhileManyConnectionsAreServed) {
    TempDir data;
    Sidecar sc(data.path());
    // No other socket may join the port (no SO_REUSEPORT on the listening socket).
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Both options are set before bind, the most favourable case for sharing. Linux lets a second
    // socket join a listening port only when both sockets asked for SO_REUSEPORT, so the failed
    // bind below shows that the sidecar's did not.
    int yes = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(sc.port()));
    // The address outlives the bind attempt: the twenty held connections below connect to it as
    // well.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(other);

    // The upper bound for a sidecar at rest. It has to be read before the connections below are
    // opened, because they make the thread count grow.
    EXPECT_LE(thread_count(sc.pid()), 16u);
    // Twenty idle connections at once, then requests on fresh ones: the pool grows to answer them
    // without waiting for the idle ones to time out.
    std::vector<int> held;
    // Nothing is ever sent on these sockets, so the server is left waiting for a request on each
    // of them until they are closed at the end of the test.
    for (int i = 0; i < 20; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        held.push_back(fd);
    }
    std::vector<std::thread> clients;
    // Eight client threads add to this at once, hence the atomic. A request that got no response
    // at all is not counted, so it shows up as a number below 8.
    std::atomic<int> answered{0};
    // Gives the server time to accept the idle connections and tie up threads with them. Without
    // the pause the requests could be answered first and prove nothing about the pool.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            // /health refuses a request without the token, as the security test shows, so a 200
            // here also means that this client sends it.
            auto r = sc.client().Get("/health");
            if (r && r->status == 200) ++answered;
        });
    const auto t0 = Clock::now();
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 8);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    // Read while the twenty sockets are still open. Together with the bound of 16 above, this
    // shows that the pool started small and grew past the number of idle connections.
    EXPECT_GT(thread_count(sc.pid()), 20u);
    for (int fd : held) ::close(fd);
}

TEST(StandinLaunch, PingAnswersTheLivenessProbeWithoutTokenAndCloses) {
    TempDir data;
    Sidecar sc(data.path());
    const std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // 20 bytes of request line, 17 of Host, 19 of Connection and 2 for the blank line. Pinning the
    // total makes a change to the probe's exact bytes stand out.
    ASSERT_EQ(req.size(), 58u);
    const auto t0 = Clock::now();
    const std::string answer = raw_exchange(sc.port(), req);
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
    // raw_exchange returned because the server closed the connection, well before its 5 s limit.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

TEST(StandinLaunch, HealthHasContentLengthAndTheFourMembers) {
    TempDir data;
    Sidecar sc(data.path());
    // Sent as raw bytes so that the header lines can be checked as they travel, before a client
    // library has interpreted them.
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                            "\r\nConnection: close\r\n\r\n";
    const auto t0 = Clock::now();
    const std::string answer = raw_exchange(sc.port(), req);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
    auto sep = answer.find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos);
    const std::string head = answer.substr(0, sep);
    EXPECT_NE(head.find("Content-Length:"), std::string::npos);
    // With a stated length and no chunk markers, everything after the blank line is the JSON body
    // itself. That is why it can be parsed below from sep + 4 without any decoding.
    EXPECT_EQ(head.find("chunked"), std::string::npos);
    auto j = Json::parse(answer.substr(sep + 4));
    EXPECT_EQ(j["success"], true);
    EXPECT_TRUE(j["error"].is_null());
    const Json& d = j["data"];
    // Types alone are checked here. The values depend on the index and the machine, and other
    // tests pin them where they are known, such as five files for the fixture.
    EXPECT_TRUE(d["model_ready"].is_boolean());
    EXPECT_TRUE(d["device"].is_string());
    EXPECT_TRUE(d["audio_files_count"].is_number_integer());
    EXPECT_TRUE(d["fts5_row_count"].is_number_integer());
}

TEST(StandinSecurity, MissingOrWrongTokenGets401AndChangesNothing) {
    TempDir data;
    Sidecar sc(data.path());
    // Near misses of the one accepted header: no header, no token, another token, a lower-case
    // scheme, one character too many, one too few, another scheme, and the token alone. The longer
    // and shorter tokens would catch a comparison that stops early.
    const std::vector<std::string> bad = {"",
                                          "Bearer",
                                          "Bearer " + std::string(64, 'b'),
                                          "bearer " + kToken,
                                          "Bearer " + kToken + "a",
                                          "Bearer " + kToken.substr(1),
                                          "Basic " + kToken,
                                          kToken};
    for (const auto& auth : bad) {
        // A plain client, so that the request carries just the header under test and no token of
        // its own.
        httplib::Client c("127.0.0.1", sc.port());
        httplib::Headers h;
        if (!auth.empty()) h.emplace("Authorization", auth);
        auto r = c.Post("/favorites", h, Json{{"file_path", "/x/y.wav"}}.dump(), "application/json");
        ASSERT_TRUE(r) << auth;
        EXPECT_EQ(r->status, 401) << auth;
        auto j = Json::parse(r->body);
        EXPECT_EQ(j["success"], false);
        EXPECT_TRUE(j["error"].is_string());
        // Nothing is indexed, so file 1 does not exist. Getting 401 for it, rather than a
        // not-found answer, shows that the token is checked before the file is looked up.
        for (const char* path :
             {"/health", "/library/status", "/file/1/stream", "/file/1/waveform", "/settings/device"}) {
            auto g = c.Get(path, h);
            ASSERT_TRUE(g);
            EXPECT_EQ(g->status, 401) << path << " with " << auth;
        }
    }
    // Asked with the right token after eight refused posts: the empty list shows that they were
    // turned away before anything was stored.
    EXPECT_EQ(sc.call("GET", "/favorites")["data"]["paths"].size(), 0u);
    // The token never shows up in the sidecar's output.
    EXPECT_EQ(sc.stderr_text().find(kToken), std::string::npos);
}

TEST(StandinSecurity, CorsAnswersOnlyTheApplicationsOrigins) {
    TempDir data;
    Sidecar sc(data.path());
    struct Case {
        std::string origin;
        bool allowed;
    };
    const std::vector<Case> cases = {{"velmo://app", true},
                                     {"http://127.0.0.1:5173", true},
                                     {"http://127.0.0.1:1", true},
                                     {"http://localhost:5173", false},
                                     {"https://127.0.0.1:5173", false},
                                     {"http://127.0.0.1", false},
                                     {"http://127.0.0.1:99999", false},
                                     {"http://127.0.0.1.evil.com:80", false},
                                     {"http://evil.example", false},
                                     {"null", false}};
    for (const auto& c : cases) {
        httplib::Client cl("127.0.0.1", sc.port());
        // A browser sends the preflight without the Authorization header, so this one has no token
        // either and must still be answered with a 2xx for an allowed origin.
        auto pre =
            cl.Options("/search/text", {{"Origin", c.origin},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "authorization, content-type"}});
        ASSERT_TRUE(pre) << c.origin;
        // The origin does not decide whether a request is served: with the token it is 200 for
        // every case. What changes is whether the browser lets the page read the answer.
        auto get = cl.Get("/health", {{"Origin", c.origin}, {"Authorization", "Bearer " + kToken}});
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 200);
        if (c.allowed) {
            EXPECT_EQ(pre->status / 100, 2) << c.origin;
            EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), c.origin);
            EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("Authorization"),
                      std::string::npos);
            EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), c.origin);
            // A page's script can read few response headers of a cross-origin answer unless they
            // are named here. Dropping one from the list would hide it from the page while the
            // request itself still worked.
            const std::string exposed = get->get_header_value("Access-Control-Expose-Headers");
            for (const char* h :
                 {"X-Velmo-Error", "X-Velmo-Error-Reason", "X-Velmo-Sample-Rate", "Content-Range", "ETag"})
                EXPECT_NE(exposed.find(h), std::string::npos) << h;
        } else {
            EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin")) << c.origin;
            EXPECT_FALSE(get->has_header("Access-Control-Allow-Origin")) << c.origin;
        }
        EXPECT_NE(get->get_header_value("Access-Control-Allow-Origin"), "*");
    }
    // A refused request still carries the CORS answer, so the page can read the envelope.
    httplib::Client cl("127.0.0.1", sc.port());
    auto r = cl.Get("/library/status", {{"Origin", "velmo://app"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "velmo://app");
}

TEST(StandinPersistence, IndexFavouritesAndSettingsSurviveARestart) {
    Fixture fx;
    TempDir data;
    // Declared outside the block because the first sidecar ends with it, and its answers are
    // compared with those of the second one.
    Json first_browse, first_status;
    {
        Sidecar sc(data.path());
        sc.setup({fx.root().string()});
        first_browse = sc.call("GET", "/library/browse?limit=100")["data"];
        ASSERT_EQ(first_browse["total"], 5);
        const std::string fav = first_browse["files"][0]["file_path"];
        EXPECT_EQ(sc.call("POST", "/favorites", Json{{"file_path", fav}})["success"], true);
        EXPECT_EQ(sc.call("POST", "/favorites/folder",
                          Json{{"library_root", fx.root().string()}, {"folder_path", "Rain/"}})["success"],
                  true);
        EXPECT_EQ(sc.call("POST", "/library/ignore",
                          Json{{"path", fx.root().string()}, {"ignored", true}})["success"],
                  true);
        EXPECT_EQ(sc.call("PUT", "/settings/device", Json{{"resource_usage", 0.5}})["success"], true);
        // Read after the library was marked as ignored, so the list compared after the restart is
        // not an empty one.
        first_status = sc.call("GET", "/library/status")["data"];
        EXPECT_EQ(sc.stop(), 0);
    }
    Sidecar again(data.path());
    // No scan is needed: the index is there at once.
    EXPECT_EQ(again.call("GET", "/health")["data"]["audio_files_count"], 5);
    // The whole page is compared, so ids, order and audio properties must come back the same, not
    // just the number of files.
    EXPECT_EQ(again.call("GET", "/library/browse?limit=100")["data"], first_browse);
    auto libs = again.call("GET", "/library/setup")["data"];
    EXPECT_EQ(libs["paths"], Json::array({fx.root().string()}));
    auto favs = again.call("GET", "/favorites")["data"];
    EXPECT_EQ(favs["paths"].size(), 1u);
    EXPECT_EQ(favs["folders"].size(), 1u);
    EXPECT_EQ(again.call("GET", "/library/status")["data"]["ignored_roots"], first_status["ignored_roots"]);
    EXPECT_DOUBLE_EQ(again.call("GET", "/settings/device")["data"]["resource_usage"].get<double>(), 0.5);
    // A rescan of an unchanged library re-probes nothing.
    again.call("POST", "/library/rescan", Json{{"force", false}});
    auto st = again.wait_idle();
    // The log is searched in its dumped form, so the check does not depend on how its entries are
    // laid out. Zero indexed shows that the stored file details were enough to recognise all five.
    EXPECT_NE(st["log"].dump().find("0 indexed, 5 unchanged"), std::string::npos) << st["log"].dump();
}

TEST(StandinLaunch, DemoLibraryFromTheEnvironmentIsIngestedOnceAtStart) {
    TempDir dir;
    {
        // The generator writes the library and exits 0.
        const std::string cmd =
            sidecar_exe().string() + " --generate-demo-library " + (dir / "demo").string() + " > /dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    Sidecar sc(dir / "data", {{"VELMO_STANDIN_DEMO_LIBRARY", (dir / "demo").string()}});
    auto st = sc.wait_idle();
    // A lower bound, so the generator may add files without breaking this test.
    EXPECT_GE(st["file_count"].get<int>(), 35);
    EXPECT_EQ(sc.call("GET", "/library/setup")["data"]["paths"], Json::array({(dir / "demo").string()}));
    auto hits = sc.call("POST", "/search/text",
                        Json{{"query", "rain"}, {"top_k", 10}, {"mode", "hybrid"}, {"alpha", 0.6}})["data"];
    EXPECT_GE(hits.size(), 2u);
    // The next sidecar opens the same data directory, so this one is stopped first.
    sc.stop();
    // Once a library is configured, the variable does not add it again.
    TempDir other;
    // The second folder really exists. Its absence from the list below therefore cannot come from
    // a path that was refused as missing.
    fs::create_directories(other / "x");
    Sidecar again(dir / "data", {{"VELMO_STANDIN_DEMO_LIBRARY", (other / "x").string()}});
    EXPECT_EQ(again.call("GET", "/library/setup")["data"]["paths"], Json::array({(dir / "demo").string()}));
}

TEST(StandinLaunch, FixedPortAndCommandLine) {
    // A port chosen by the caller is used as given.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, which makes the kernel pick a free one. getsockname then
    // tells which, and the number is passed to the sidecar once the probe is closed.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(probe);
    TempDir data;
    Sidecar sc(data.path(), {{"SIDECAR_PORT", std::to_string(port)}});
    EXPECT_EQ(sc.port(), port);
    // The sidecar takes no arguments besides the demo generator's.
    const std::string cmd = sidecar_exe().string() + " --unknown 2> /dev/null";
    // std::system gives a wait status, not an exit code, so it has to be taken apart with the
    // macros below. The shell passes on the exit code of the command it ran.
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(StandinPersistence, AnOlderIndexIsUpgradedKeepingItsIds) {
    Fixture fx;
    TempDir data;
    // The tables as earlier builds made them (ids could be handed out again, no word forms), with
    // one row whose id is above every id the scan below will make.
    {
        sqlite3* db = nullptr;
        // The name must be the one the sidecar opens in its data directory; under another name it
        // would start with an empty index and the upgrade would never run.
        ASSERT_EQ(sqlite3_open((data / "standin-index.sqlite3").c_str(), &db), SQLITE_OK);
        // A plain INTEGER PRIMARY KEY takes the highest id present plus one, so a deleted top id
        // can come back. The text table uses the unicode61 tokenizer without stemming, so in it
        // "kick" would not match "kicks".
        const char* old_schema =
            "CREATE TABLE libraries(root TEXT PRIMARY KEY, position INTEGER NOT NULL, enabled INTEGER NOT "
            "NULL "
            "DEFAULT 1, ignored INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE files(\n  id INTEGER PRIMARY KEY,\n  library_root TEXT NOT NULL,\n  relative_path "
            "TEXT "
            "NOT NULL,\n  file_path TEXT NOT NULL UNIQUE,\n  name TEXT NOT NULL,\n  description TEXT NOT "
            "NULL "
            "DEFAULT '',\n  format TEXT NOT NULL,\n  sample_rate INTEGER NOT NULL,\n  channels INTEGER NOT "
            "NULL,\n  frames INTEGER NOT NULL,\n  duration REAL NOT NULL,\n  size INTEGER NOT NULL,\n  "
            "mtime_ns "
            "INTEGER NOT NULL,\n  peak_count INTEGER NOT NULL,\n  peaks BLOB,\n  features BLOB);"
            "CREATE VIRTUAL TABLE files_fts USING fts5(name, path, description, tokenize='unicode61 "
            "remove_diacritics 2');"
            "INSERT INTO libraries VALUES('/gone', 1, 1, 0);"
            "INSERT INTO files VALUES(40, '/gone', 'Kicks/kicks.wav', '/gone/Kicks/kicks.wav', 'kicks.wav', "
            "'', "
            "'wav', 44100, 1, 10, 0.1, 100, 1, 1, NULL, NULL);"
            "INSERT INTO files_fts(rowid, name, path, description) VALUES(40, 'kicks', 'Kicks/kicks', '');";
        ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Closed before the sidecar starts, so that it finds a finished database which nobody else
        // holds open.
        sqlite3_close(db);
    }
    Sidecar sc(data.path());
    EXPECT_EQ(sc.call("GET", "/health")["data"]["audio_files_count"], 1);
    EXPECT_EQ(sc.call("GET", "/health")["data"]["fts5_row_count"], 1);
    // The text index was made again with word forms: "kick" finds "kicks".
    const Json found = sc.call("POST", "/search/text", Json{{"query", "kick"}, {"mode", "metadata"}})["data"];
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], 40);
    // The order matters: removing this library deletes the row with id 40 and leaves the table
    // empty. If the upgrade had not kept 40 as the highest id ever used, the scan that follows
    // would start again from 1.
    ASSERT_EQ(sc.call("POST", "/library/remove", Json{{"path", "/gone"}})["success"], true);
    sc.setup({fx.root().string()});
    const Json files = sc.call("GET", "/library/browse")["data"]["files"];
    ASSERT_EQ(files.size(), 5u);
    for (const auto& f : files) EXPECT_GT(f["id"].get<std::int64_t>(), 40) << f.dump();
}

TEST(StandinLaunch, EndsWhenTheProcessThatStartedItIsGone) {
    TempDir data;
    // This test process adopts the orphaned sidecar, so it can see it end and reap it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pipe_fds[2];
    // This pipe carries the sidecar's pid from the middle process back to the test, which did not
    // fork the sidecar itself and has no other way to learn it.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // The starting process: launches the sidecar, reports its pid and ends at once.
        ::close(pipe_fds[0]);
        // The strings are named locals because argv and envp hold bare pointers into them, which
        // must stay valid until execve has copied them.
        const std::string exe = sidecar_exe().string();
        const std::string dd = "DATA_DIR=" + data.path().string();
        const std::string token = "VELMO_SIDECAR_TOKEN=" + kToken;
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        // This is the whole environment of the sidecar. Nothing set for the test run, such as a
        // fixed port, reaches it.
        char* envp[] = {const_cast<char*>(dd.c_str()), const_cast<char*>(token.c_str()), nullptr};
        int out[2];
        // Inside the forked copies _exit is used rather than exit, so that the test program's exit
        // handlers and buffered output do not run a second time.
        if (::pipe(out) != 0) ::_exit(1);
        const pid_t child = ::fork();
        if (child == 0) {
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(out[1], 1);
            ::dup2(null_fd, 2);
            ::execve(exe.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(out[1]);
        // Ends once the sidecar is serving (its port line came).
        char c = 0;
        // Reads byte by byte up to the end of the line. If the sidecar dies without printing one,
        // the read returns 0 and the loop ends, because this process has closed its own copy of
        // the write end.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
        }
        (void)!::write(pipe_fds[1], &child, sizeof child);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pid_t sidecar = -1;
    // The test closed its write end just above. If the middle process ends without reporting, the
    // read therefore returns 0 and the assertion fails instead of hanging.
    ASSERT_EQ(::read(pipe_fds[0], &sidecar, sizeof sidecar), static_cast<ssize_t>(sizeof sidecar));
    ::close(pipe_fds[0]);
    int status = 0;
    // Once this returns, the sidecar's parent is certainly gone, and the wait below measures how
    // it reacts to that.
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    // The sidecar notices and stops cleanly, well within its shutdown time.
    pid_t reaped = 0;
    // With WNOHANG, waitpid gives 0 while the sidecar runs, its pid once it has ended and -1 on an
    // error. The last two stop the wait, and comparing reaped with the pid afterwards tells them
    // apart.
    velmo::testsupport::wait_until([&] { return (reaped = ::waitpid(sidecar, &status, WNOHANG)) != 0; },
                                   std::chrono::seconds(10));
    if (reaped != sidecar) {
        ::kill(sidecar, SIGKILL);
        ::waitpid(sidecar, &status, 0);
        FAIL() << "the sidecar kept running after its parent ended";
    }
    // An ordinary exit with code 0 is required; an end by signal would fail the first check.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
