// The VELMO_STANDIN_* test switches and the warm-up, each against the real executable.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/wait.hpp"

using namespace standin_test;

namespace {

// Counts matches, not lines: the search resumes one character after each hit, so a line holding
// the needle twice adds 2.
int count_lines_with(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A running sidecar over an indexed fixture library, with the id of its first file. Members are
// destroyed in reverse order, so sc goes before the folders it was given.
struct Indexed {
    Fixture fx;
    TempDir data;
    std::unique_ptr<Sidecar> sc;
    std::int64_t id = 0;
    explicit Indexed(Sidecar::Env env) {
        // Written into the by-value copy after the caller's settings, so it wins over them: no
        // test that uses this type has to wait for the model.
        env["VELMO_STANDIN_WARMUP_MS"] = "0";
        sc = std::make_unique<Sidecar>(data.path(), env);
        // The setup has to come before the browse, because the id is taken from the first row of
        // the library it fills.
        sc->setup({fx.root().string()});
        id = sc->call("GET", "/library/browse")["data"]["files"][0]["id"];
    }
    httplib::Result stream(httplib::Headers h = {}) const {
        return sc->client().Get(("/file/" + std::to_string(id) + "/stream").c_str(), h);
    }
};

}  // namespace

TEST(StandinSwitches, PortLineDelayedOrOmitted) {
    {
        TempDir data;
        // Taken before construction, so that the wait for the port line, which happens inside the
        // constructor, falls within the measured time.
        const auto t0 = Clock::now();
        Sidecar sc(data.path(), {{"VELMO_STANDIN_PORT_LINE_DELAY_MS", "400"}});
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
        EXPECT_EQ(sc.call("GET", "/health")["success"], true);
    }
    {
        TempDir data;
        // The false keeps the constructor from waiting for a port line that is not going to come.
        Sidecar sc(data.path(), {{"VELMO_STANDIN_OMIT_PORT_LINE", "1"}}, false);
        // No line within 500 ms could also mean that the process has died, so the exit check after
        // it is what proves a silent but live process.
        EXPECT_FALSE(sc.read_line(std::chrono::milliseconds(500)).has_value());
        EXPECT_FALSE(sc.wait_exit(std::chrono::milliseconds(10)).has_value());  // still running
    }
}

TEST(StandinSwitches, StderrLinesThenExitCode) {
    // One start of the executable: its switches, then the number of stderr lines, the exit code,
    // and whether a port line and a crash report are expected.
    struct Case {
        Sidecar::Env env;
        int lines;
        int code;
        bool port_line;
        bool crash;
    };
    // The first three cases exit before announcing a port. In the last, the 200 ms exit delay
    // leaves time for the port line, so it expects one and then code 9.
    const std::vector<Case> cases = {
        {{{"VELMO_STANDIN_STDERR_LINES", "3"}, {"VELMO_STANDIN_EXIT_CODE", "7"}}, 3, 7, false, false},
        {{{"VELMO_STANDIN_EXIT_CODE", "0"}}, 0, 0, false, false},
        {{{"VELMO_STANDIN_STDERR_LINES", "2"},
          {"VELMO_STANDIN_EXIT_CODE", "3"},
          {"VELMO_STANDIN_CRASH_REPORT", "1"}},
         2,
         3,
         false,
         true},
        {{{"VELMO_STANDIN_EXIT_CODE", "9"}, {"VELMO_STANDIN_EXIT_DELAY_MS", "200"}}, 0, 9, true, false},
    };
    for (const auto& c : cases) {
        TempDir data;
        Sidecar sc(data.path(), c.env, false);
        auto line = sc.read_line(std::chrono::seconds(5));
        // rfind with position 0 tests for a prefix. The has_value check comes first because most
        // cases end without a line to look at.
        EXPECT_EQ(line.has_value() && line->rfind("SIDECAR_PORT=", 0) == 0, c.port_line);
        // An empty result differs from every code, so a process that is still running after 10 s
        // fails even the case that expects 0.
        EXPECT_EQ(sc.wait_exit(std::chrono::seconds(10)), c.code);
        // Read after the exit, when nothing more can be written, so the count of lines is final.
        const std::string err = sc.stderr_text();
        EXPECT_EQ(count_lines_with(err, "test line"), c.lines) << err;
        EXPECT_EQ(err.find("Fatal Python error:") != std::string::npos, c.crash) << err;
        // The leading newline demands that the thread header starts a line of its own, not just
        // that the text occurs somewhere.
        EXPECT_EQ(err.find("\nCurrent thread 0x") != std::string::npos, c.crash) << err;
    }
}

TEST(StandinSwitches, CrashReportWhileRunning) {
    TempDir data;
    Sidecar sc(data.path(), {{"VELMO_STANDIN_CRASH_REPORT", "1"}});
    // The report may reach stderr later than the port line reaches stdout, hence the polling. Its
    // result is not needed: the searches below fail with the missing text.
    velmo::testsupport::wait_until(
        [&] { return sc.stderr_text().find("Current thread 0x") != std::string::npos; },
        std::chrono::seconds(5));
    const std::string err = sc.stderr_text();
    EXPECT_NE(err.find("Fatal Python error:"), std::string::npos);
    EXPECT_NE(err.find("Current thread 0x"), std::string::npos);
    EXPECT_EQ(sc.call("GET", "/health")["success"], true);
}

TEST(StandinSwitches, PingFailsOrHangs) {
    // With Connection: close the server ends the connection after its answer, so the end of the
    // exchange does not depend on keep-alive.
    const std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    {
        TempDir data;
        Sidecar sc(data.path(), {{"VELMO_STANDIN_PING", "fail"}});
        const std::string answer = raw_exchange(sc.port(), req);
        // Twelve characters cover the version and the status: 8 for HTTP/1.1, a space and 3
        // digits.
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503");
    }
    {
        TempDir data;
        Sidecar sc(data.path(), {{"VELMO_STANDIN_PING", "hang"}});
        // An empty string after 600 ms means that not even a status line was sent, which tells a
        // hang from an error answer.
        EXPECT_EQ(raw_exchange(sc.port(), req, std::chrono::milliseconds(600)), "");
        // Other routes still answer.
        EXPECT_EQ(sc.call("GET", "/health")["success"], true);
    }
}

TEST(StandinSwitches, EntityTagModes) {
    {
        Indexed ix(Sidecar::Env{{"VELMO_STANDIN_ETAG", "weak"}});
        auto r = ix.stream({{"Range", "bytes=0-9"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(r->get_header_value("ETag").rfind("W/\"", 0), 0u);
        // A weak tag never satisfies If-Range.
        auto c = ix.stream({{"Range", "bytes=0-9"}, {"If-Range", r->get_header_value("ETag")}});
        ASSERT_TRUE(c);
        // 200 instead of 206 shows that the Range was dropped, although the tag sent back is the
        // one just received.
        EXPECT_EQ(c->status, 200);
    }
    {
        Indexed ix(Sidecar::Env{{"VELMO_STANDIN_ETAG", "none"}});
        auto r = ix.stream({{"Range", "bytes=0-9"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 206);
        EXPECT_FALSE(r->has_header("ETag"));
    }
    {
        // With a value of 2, the first two answers carry the old validators and later ones the
        // new.
        Indexed ix(Sidecar::Env{{"VELMO_STANDIN_ETAG_CHANGE_AFTER", "2"}});
        std::vector<std::string> tags, dates;
        // Four requests put two answers on each side of the change: indexes 0 and 1 before it, 2
        // and 3 after. The last pair being equal shows that the tag changes once, not on every
        // later request.
        for (int i = 0; i < 4; ++i) {
            auto r = ix.stream({{"Range", "bytes=0-9"}});
            ASSERT_TRUE(r);
            tags.push_back(r->get_header_value("ETag"));
            dates.push_back(r->get_header_value("Last-Modified"));
        }
        EXPECT_EQ(tags[0], tags[1]);
        EXPECT_NE(tags[1], tags[2]);
        EXPECT_EQ(tags[2], tags[3]);
        // A strong tag opens with the quote itself, a weak one with W/.
        EXPECT_EQ(tags[2].front(), '"');
        // Last-Modified moves with the tag.
        EXPECT_EQ(dates[0], dates[1]);
        // HTTP dates count whole seconds, so the two times must differ by at least a second for
        // these strings to differ.
        EXPECT_NE(dates[1], dates[2]);
        EXPECT_EQ(dates[2], dates[3]);
        // Neither old validator matches any more: If-Range gets the whole body.
        for (const std::string& old : {tags[0], dates[0]}) {
            auto r = ix.stream({{"Range", "bytes=0-9"}, {"If-Range", old}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << old;
        }
        // The counterpart to the loop above: the current date still earns a 206, so the 200
        // answers came from stale validators and not from If-Range being refused altogether.
        auto now = ix.stream({{"Range", "bytes=0-9"}, {"If-Range", dates[3]}});
        ASSERT_TRUE(now);
        EXPECT_EQ(now->status, 206);
    }
}

TEST(StandinSwitches, RangeIgnoredAndSampleRateDropped) {
    Indexed ix({{"VELMO_STANDIN_IGNORE_RANGE", "1"}, {"VELMO_STANDIN_NO_SAMPLE_RATE", "1"}});
    auto r = ix.stream({{"Range", "bytes=0-9"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Ten bytes were asked for; a longer body confirms that the range was ignored and not merely
    // answered with the wrong status.
    EXPECT_GT(r->body.size(), 10u);
    EXPECT_FALSE(r->has_header("Content-Range"));
    EXPECT_FALSE(r->has_header("x-velmo-sample-rate"));
}

TEST(StandinSwitches, ErrorHeadersForChosenIds) {
    // A first run without switches finds out the id, since the second process needs it in its
    // environment before it has scanned anything.
    Indexed probe_ids(Sidecar::Env{});
    const std::int64_t id = probe_ids.id;
    // Entries are id:reason pairs. The space after the comma is deliberate input: the second entry
    // must work in spite of it.
    Indexed ix({{"VELMO_STANDIN_ERROR_IDS", std::to_string(id) + ":missing, 424242:unreachable"}});
    ASSERT_EQ(ix.id, id);  // same fixture, same scan order, same ids
    for (const char* route : {"stream", "waveform"}) {
        auto r = ix.sc->client().Get(("/file/" + std::to_string(id) + "/" + route).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get_header_value("x-velmo-error"), "file_unavailable");
        EXPECT_EQ(r->get_header_value("x-velmo-error-reason"), "missing");
        auto u = ix.sc->client().Get((std::string("/file/424242/") + route).c_str());
        ASSERT_TRUE(u);
        EXPECT_EQ(u->get_header_value("x-velmo-error-reason"), "unreachable");
    }
    // Other files are served as usual.
    auto rows = ix.sc->call("GET", "/library/browse")["data"]["files"];
    // Row 1 is not the file from row 0, whose id is on the error list, so it has to stream
    // normally.
    auto other = ix.sc->client().Get(
        ("/file/" + std::to_string(rows[1]["id"].get<std::int64_t>()) + "/stream").c_str());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
}

TEST(StandinSwitches, ModelLoadingAnswersAndWarmUp) {
    {
        Indexed ix(Sidecar::Env{{"VELMO_STANDIN_MODEL_LOADING_COUNT", "2"}});
        const Json body{{"query", "rain"}, {"top_k", 5}};
        // Two searches use up the count of 2; the third, after the loop, must succeed.
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            auto r = ix.sc->call("POST", "/search/text", body, &status);
            EXPECT_EQ(r["success"], false);
            EXPECT_EQ(r["error"], "model_loading");
        }
        EXPECT_EQ(ix.sc->call("POST", "/search/text", body)["success"], true);
        // Health stays ready: the count only affects searches.
        EXPECT_EQ(ix.sc->call("GET", "/health")["data"]["model_ready"], true);
    }
    {
        TempDir data;
        Sidecar sc(data.path(), {{"VELMO_STANDIN_WARMUP_MS", "700"}});
        const auto t0 = Clock::now();
        auto h = sc.call("GET", "/health")["data"];
        auto s = sc.call("POST", "/search/text", Json{{"query", "x"}});
        // The path need not exist, because model_loading is expected before the file matters.
        auto p = sc.call("POST", "/search/audio-path", Json{{"path", "/nope.wav"}});
        // Judged after all three answers are in. If they took 600 ms or more, the 700 ms warm-up
        // may have ended in between, so a slow machine skips these checks instead of failing them.
        const bool still_warming = Clock::now() - t0 < std::chrono::milliseconds(600);
        if (still_warming) {
            EXPECT_EQ(h["model_ready"], false);
            EXPECT_EQ(s["error"], "model_loading");
            EXPECT_EQ(p["error"], "model_loading");
            // The library routes do not wait for the model.
            EXPECT_EQ(sc.call("GET", "/library/browse")["success"], true);
        }
        velmo::testsupport::wait_until(
            [&] { return sc.call("GET", "/health")["data"]["model_ready"] == true; },
            std::chrono::seconds(10));
        // Asked again because the wait's result is dropped; this is where a model that never gets
        // ready is reported.
        EXPECT_EQ(sc.call("GET", "/health")["data"]["model_ready"], true);
        EXPECT_EQ(sc.call("POST", "/search/text", Json{{"query", "x"}})["success"], true);
    }
}

TEST(StandinSwitches, MalformedValuesAreReportedAndLeftOff) {
    TempDir data;
    Sidecar sc(data.path(), {{"VELMO_STANDIN_PING", "sometimes"}, {"VELMO_STANDIN_ETAG_CHANGE_AFTER", "x"}});
    const std::string answer =
        raw_exchange(sc.port(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The unknown ping mode must act as if it were unset, so the route answers normally.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
    const std::string err = sc.stderr_text();
    EXPECT_NE(err.find("VELMO_STANDIN_PING"), std::string::npos);
    EXPECT_NE(err.find("VELMO_STANDIN_ETAG_CHANGE_AFTER"), std::string::npos);
}
