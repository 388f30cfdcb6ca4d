// The GTK host on a private Xvfb display, driven through a probe page that reports what it saw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/host/gtk/internal.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using velmo::gtktest::Child;
using velmo::gtktest::Clock;
using velmo::gtktest::TempDir;
using velmo::gtktest::Xvfb;

namespace {

// Runs the probe program as a child process on a private X display and compares the reports its
// page prints with the window the display shows. Each test starts the probe, waits for a report of
// one kind, then drives it through standard input, a simulated drag or a close request, and at the
// end expects exit code 0. The report must come first, because it shows that the page is running
// before the window is inspected. The last two tests call the request, drop-list and JSON helpers
// directly and need no display.
std::string probe_path() { return (velmo::gtktest::build_dir() / "tests" / "velmo_gtk_host_probe").string(); }

// Reads REPORT lines until one of `kind` arrives.
std::optional<json> wait_report(Child& child, const std::string& kind, Clock::time_point deadline) {
    // The deadline is a fixed point in time handed to each read, so a steady flow of other lines
    // does not prolong the wait.
    while (auto line = child.read_line(deadline)) {
        if (line->rfind("REPORT ", 0) != 0) continue;
        // Skips the seven characters of the prefix. Malformed JSON gives a discarded value, which
        // is not an object, so the line is passed over.
        json j = json::parse(line->substr(7), nullptr, false);
        if (j.is_object() && j.value("kind", "") == kind) return j;
        // A page error ends the wait at once instead of letting it run into the deadline. The
        // requested kind is tested first, so a caller could still wait for an error report.
        if (j.is_object() && j.value("kind", "") == "error") {
            ADD_FAILURE() << "page error: " << j.dump();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

class GtkHostProbe : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no probe starts without a
    // display.
    void SetUp() override { ASSERT_TRUE(xvfb_.start()) << xvfb_.error(); }
    bool start(Child& child) {
        // Probes started by one test share the data directory, which the storage check over two
        // runs relies on.
        return child.start({probe_path(), "--data", data_.path().string()}, {{"DISPLAY", xvfb_.display()}});
    }
    Xvfb xvfb_;
    TempDir data_;
};

TEST_F(GtkHostProbe, BridgeAnswersEventsWindowAndStorage) {
    Child probe;
    ASSERT_TRUE(start(probe));
    auto report = wait_report(probe, "results", Clock::now() + 30s);
    ASSERT_TRUE(report) << "the probe page reported nothing";
    // Refers into the report, which has to stay alive for all the checks below.
    const json& r = (*report)["results"];

    EXPECT_EQ(r["href"], "velmo://app/index.html");
    EXPECT_EQ(r["title"], "Probe Page");
    EXPECT_EQ(r["secure"], true);
    EXPECT_EQ(r["inlineRan"], false) << "the content security policy did not reach the page";

    struct Case {
        const char* key;
        int status;
        const char* type;
        json body;
    };
    // A rejected command gives 422 with its reason under "error", whether that is text or an
    // object. An unknown command gives 404 and a malformed body 400.
    const Case cases[] = {
        {"echo", 200, "application/json", json{{"a", 1}, {"s", "ünï ✓ \u2028"}, {"nested", {{"x", {1, 2}}}}}},
        {"emptyBody", 200, "application/json", json::object()},
        {"rejectText", 422, "application/json", json{{"error", "nope"}}},
        {"rejectObj", 422, "application/json", json{{"error", {{"code", "bad"}, {"message", "bad thing"}}}}},
        {"unknown", 404, "application/json", json{{"error", "command no_such_command not found"}}},
        {"badBody", 400, "application/json", json{{"error", "echo: the arguments must be one JSON object"}}},
        {"plugin", 200, "application/json", json{{"name", "plugin:dialog|open"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const json& got = r[c.key];
        EXPECT_EQ(got["status"], c.status);
        EXPECT_EQ(got["type"], c.type);
        // Compared as parsed JSON, so key order and escaping do not matter; text that does not
        // parse cannot equal an expected body.
        EXPECT_EQ(json::parse(got["text"].get<std::string>(), nullptr, false), c.body);
    }
    EXPECT_EQ(r["bytes"]["status"], 200);
    EXPECT_EQ(r["bytes"]["type"], "application/octet-stream");
    // The values 0 and 255 would not survive if the answer were handled as text.
    EXPECT_EQ(r["bytes"]["bytes"], json({0, 1, 2, 255}));
    EXPECT_EQ(r["getMethod"], 405);

    // Stored compressed, served plain.
    EXPECT_EQ(r["brotli"], "plain from brotli");
    EXPECT_EQ(r["missingAsset"], 404);

    json ids = json::array();
    for (int i = 0; i < 20; ++i) ids.push_back(i);
    // Each of the 20 calls must get its own number back, so the array matches only if every answer
    // reached its caller.
    EXPECT_EQ(r["later"], ids) << "answers from other threads went to the wrong calls";
    json burst = json::array();
    for (int i = 0; i < 300; ++i) burst.push_back(i);
    EXPECT_EQ(r["burst"], burst) << "events from another thread were lost or reordered";
    EXPECT_EQ(r["early"], json::array({json{{"n", 1}}}))
        << "an event emitted before the page loaded was lost";
    // The data directory is new for this test, so the first run finds nothing stored.
    EXPECT_TRUE(r["stored"].is_null());

    auto facts = velmo::gtktest::find_window(xvfb_.display(), "Velmo Probe");
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->viewable);
    EXPECT_EQ(facts->width, 1200);
    EXPECT_EQ(facts->height, 800);
    EXPECT_EQ(facts->min_width, 800);
    EXPECT_EQ(facts->min_height, 600);
    EXPECT_EQ(facts->role, "main");

    // The probe ends when its input closes. The exit is awaited before the second run opens the
    // same data directory.
    probe.close_stdin();
    EXPECT_EQ(probe.wait(Clock::now() + 20s), 0);

    // Local storage written by the first run is there for the second.
    Child again;
    ASSERT_TRUE(start(again));
    auto second = wait_report(again, "results", Clock::now() + 30s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["results"]["stored"], "kept");
    again.close_stdin();
    EXPECT_EQ(again.wait(Clock::now() + 20s), 0);
}

TEST_F(GtkHostProbe, DroppedFileReachesThePageAndClosingEndsTheRun) {
    TempDir files;
    auto dropped = files.path() / "kick drum ü.wav";
    // The URI carries the space as %20 and ü as its two UTF-8 bytes, C3 BC; the page must receive
    // the decoded path.
    std::string uri = "file://" + files.path().string() + "/kick%20drum%20%C3%BC.wav";
    Child probe;
    ASSERT_TRUE(
        probe.start({probe_path(), "--data", data_.path().string(), "--mode", "idle", "--drag-source", uri},
                    {{"DISPLAY", xvfb_.display()}}));
    ASSERT_TRUE(wait_report(probe, "loaded", Clock::now() + 30s));
    // Drags from (1400, 100), where the drag source is expected, to (600, 400) over the page.
    ASSERT_TRUE(velmo::gtktest::xtest_drag(xvfb_.display(), 1400, 100, 600, 400));
    auto drop = wait_report(probe, "drop", Clock::now() + 15s);
    ASSERT_TRUE(drop) << "the drop never reached the page";
    const json& p = (*drop)["payload"];
    EXPECT_EQ(p["type"], "drop");
    EXPECT_EQ(p["paths"], json::array({dropped.string()}));
    // Two pixels of tolerance are allowed between the pointer's target and the position the page
    // reports.
    EXPECT_NEAR(p["position"]["x"].get<int>(), 600, 2);
    EXPECT_NEAR(p["position"]["y"].get<int>(), 400, 2);

    auto facts = velmo::gtktest::find_window(xvfb_.display(), "Velmo Probe");
    ASSERT_TRUE(facts);
    ASSERT_TRUE(velmo::gtktest::request_close(xvfb_.display(), facts->id));
    // Standard input is still open here, so it is the close request that ends the run.
    EXPECT_EQ(probe.wait(Clock::now() + 20s), 0);
}

TEST_F(GtkHostProbe, PresentBringsBackAHiddenWindowFromAnotherThread) {
    Child probe;
    ASSERT_TRUE(probe.start({probe_path(), "--data", data_.path().string(), "--mode", "idle"},
                            {{"DISPLAY", xvfb_.display()}}));
    ASSERT_TRUE(wait_report(probe, "loaded", Clock::now() + 30s));
    // Window changes reach the X server with some delay, so the state is polled every 50 ms up to
    // the limit. The window has to be found in both cases: one that is gone does not count as
    // hidden.
    auto viewable_within = [&](bool want, std::chrono::seconds limit) {
        for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
            auto f = velmo::gtktest::find_window(xvfb_.display(), "Velmo Probe");
            if (f && f->viewable == want) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    // Seen first, so that the hidden state below is the result of the command and not of a window
    // that has yet to appear.
    ASSERT_TRUE(viewable_within(true, 10s));
    ASSERT_TRUE(probe.write_stdin("hide\n"));
    // Without this proof the last check could pass on a window that was never hidden.
    ASSERT_TRUE(viewable_within(false, 10s)) << "the probe could not hide its window";
    ASSERT_TRUE(probe.write_stdin("present\n"));
    EXPECT_TRUE(viewable_within(true, 10s)) << "present_main_window did not show the window again";
    probe.close_stdin();
    EXPECT_EQ(probe.wait(Clock::now() + 20s), 0);
}

TEST(GtkHostParts, RequestTargets) {
    using velmo::platform::host::internal::parse_request_uri;
    struct Case {
        const char* uri;
        bool ok;
        const char* path;
        bool command;
        const char* name;
    };
    // The path keeps its percent escapes and only the command name is decoded. A bad or cut-off
    // escape still counts as a command but has an empty name. The host must match in full, so
    // apple is refused for app, and query and fragment are dropped.
    const Case cases[] = {
        {"velmo://app/index.html", true, "/index.html", false, ""},
        {"velmo://app", true, "/", false, ""},
        {"velmo://app/?x=1#y", true, "/", false, ""},
        {"velmo://app/ipc/greet", true, "/ipc/greet", true, "greet"},
        {"velmo://app/ipc/plugin%3Adialog%7Copen?x", true, "/ipc/plugin%3Adialog%7Copen", true,
         "plugin:dialog|open"},
        {"velmo://app/ipc/bad%zz", true, "/ipc/bad%zz", true, ""},
        {"velmo://app/ipc/trunc%4", true, "/ipc/trunc%4", true, ""},
        {"velmo://app/ipc/", true, "/ipc/", true, ""},
        {"velmo://apple/index.html", false, "", false, ""},
        {"velmo://other/ipc/greet", false, "", false, ""},
        {"https://app/index.html", false, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto t = parse_request_uri(c.uri, "velmo", "app");
        ASSERT_EQ(t.has_value(), c.ok);
        // For refused addresses there is nothing more to compare.
        if (!t) continue;
        EXPECT_EQ(t->path, c.path);
        EXPECT_EQ(t->is_command, c.command);
        EXPECT_EQ(t->command, c.name);
    }
}

TEST(GtkHostParts, DroppedUriListAndEventScript) {
    using namespace velmo::platform::host::internal;
    // Entries that are not file URIs are left out, and the others keep their order with their
    // escapes decoded.
    EXPECT_EQ(
        paths_from_uri_list({"file:///tmp/a%20b.wav", "https://example.invalid/x", "file:///t/%C3%BC.wav"}),
        (std::vector<std::string>{"/tmp/a b.wav", "/t/\xC3\xBC.wav"}));
    // Invalid UTF-8 in a payload is replaced rather than failing the delivery.
    EXPECT_EQ(velmo::platform::host::dump_json(json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
