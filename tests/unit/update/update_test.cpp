// Feed binding, the update lane against a local feed server, the preparation for an install with
// a stand-in sidecar child, and the updater plugin (check, download with progress, install)
// through the dispatcher.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "../app/test_support.hpp"
#include "../models/fixtures.hpp"
#include "app/plugins.hpp"
#include "diagnostics/global.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/http/http.hpp"
#include "platform/process/process.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/state.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"
#include "update/feed.hpp"
#include "update/lane.hpp"
#include "update/prepare.hpp"
#include "update/updater.hpp"

namespace velmo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs the updater against an HTTP server on the loopback address, from binding the feed to
// replacing an installed folder. FeedServer listens on its own thread, and tests register handlers
// by path. The earlier tests call the feed, lane and prepare functions directly. The later ones
// use PluginWorld, which sets up a signed archive, a feed offering it and an app fixture, and then
// invoke the plugin's commands. A check gives the offer's id, a download takes it and gives a
// second id, and an install needs both. Tests that read the log first direct diagnostics to a
// folder of their own.
class FeedServer {
  public:
    FeedServer() {
        // The system picks a free port, and it is known before listening starts, so url() works as
        // soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        testsupport::listen_in_background(server_, thread_);
    }
    ~FeedServer() {
        // stop() makes the listening call return. Joining first would wait for a thread that has
        // no reason to end.
        server_.stop();
        thread_.join();
    }
    void answer(const std::string& path, int status, std::string body) {
        // Status and body are captured by value, because the handler runs long after this call's
        // arguments are gone.
        server_.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // For handlers that need more than a fixed JSON answer, such as redirects, chunked bodies or
    // slow ones.
    httplib::Server& server() { return server_; }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// --- feed binding ----------------------------------------------------------------------------------

TEST(FeedBinding, RewriteRules) {
    // `want` is either the rewritten endpoint or the error text. The major is added to the segment
    // before latest.json, so search becomes search-1 for major 1, while major 0 leaves it as it
    // is. A hyphen alone is no obstacle: beta-rc becomes beta-rc-1, but search-1 and search- are
    // refused. The ending is checked for major 0 too, and in exact case.
    struct Case {
        std::string endpoint;
        std::uint64_t major;
        std::string want;
    } cases[] = {
        {"https://d.example/updates/search/latest.json", 1, "https://d.example/updates/search-1/latest.json"},
        {"https://d.example/updates/beta-rc/latest.json", 1,
         "https://d.example/updates/beta-rc-1/latest.json"},
        {"https://d.example/updates/search/latest.json", 0, "https://d.example/updates/search/latest.json"},
        {"https://d.example/updates/search-1/latest.json", 1,
         "update endpoint 'https://d.example/updates/search-1/latest.json' has feed segment 'search-1', "
         "which is not a "
         "channel feed"},
        {"https://d.example/updates/search-/latest.json", 1,
         "update endpoint 'https://d.example/updates/search-/latest.json' has feed segment 'search-', which "
         "is not a "
         "channel feed"},
        {"https://d.example/updates//latest.json", 1,
         "update endpoint 'https://d.example/updates//latest.json' has feed segment '', which is not a "
         "channel feed"},
        {"https://d.example/latest.json", 1,
         "update endpoint 'https://d.example/latest.json' has no feed segment to derive the 1.x feed from"},
        {"/updates/search/latest.json", 1, "malformed update endpoint '/updates/search/latest.json'"},
        {"https://d.example/updates/search/LATEST.JSON", 1,
         "update endpoint 'https://d.example/updates/search/LATEST.JSON' does not end in /latest.json"},
        {"https://d.example/x/latest.jso", 0,
         "update endpoint 'https://d.example/x/latest.jso' does not end in /latest.json"},
    };
    for (const auto& c : cases) {
        auto r = rewrite_feed_endpoint(c.endpoint, c.major);
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.endpoint;
    }
    // One bad entry fails the whole list, even after a well-formed one. An empty list is no error
    // and stays empty.
    EXPECT_EQ(rewrite_feed_endpoints(json::array({"https://h/a/latest.json", 5}), 1).error(),
              "an updater endpoint is not a string");
    EXPECT_TRUE(rewrite_feed_endpoints(json::array(), 1)->empty());
}

TEST(FeedBinding, BindsOrFailsClosedAndTheFirstOutcomeIsRecorded) {
    models::testing::TempDir dir;
    diagnostics::init_diag_state(dir.path());
    using Plugins = std::map<std::string, json>;
    auto updater = [](json endpoints) {
        return Plugins{{"updater", {{"endpoints", endpoints}, {"pubkey", "k"}}}};
    };

    Plugins two = updater({"https://h/updates/search/latest.json", "https://h/updates/beta/latest.json"});
    // This holds only while nothing else in the process has bound a feed, because the outcome is
    // kept for the process and the first one stays.
    EXPECT_FALSE(feed_binding());
    // The config's major comes first and the built major second. Each endpoint is rewritten in
    // place and the order is kept.
    auto b = bind_update_feed(two, 1, 1);
    EXPECT_EQ(b.kind, FeedBinding::Kind::Bound);
    EXPECT_EQ(two["updater"]["endpoints"],
              json({"https://h/updates/search-1/latest.json", "https://h/updates/beta-1/latest.json"}));

    ::testing::internal::CaptureStderr();
    // The first endpoint is good and the second has a query after latest.json, so the list is
    // mixed.
    Plugins query =
        updater({"https://h/updates/search/latest.json", "https://h/updates/search/latest.json?x"});
    auto q = bind_update_feed(query, 1, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(q.kind, FeedBinding::Kind::FailedClosed);
    // The good endpoint goes as well: after a failure the list is empty, so no endpoint is left
    // that could be asked for another build's feed.
    EXPECT_EQ(query["updater"]["endpoints"], json::array());
    EXPECT_EQ(err,
              "[update-feed] no update feed for this build: update endpoint "
              "'https://h/updates/search/latest.json?x' does not end in /latest.json\n");

    Plugins mismatch = updater(json::array());
    ::testing::internal::CaptureStderr();
    // Differing majors fail even with an empty endpoint list, which further down counts as merely
    // unbound when the majors agree. The comparison therefore comes before the look at the
    // endpoints.
    auto m = bind_update_feed(mismatch, 2, 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.text,
              "the config version is major 2 but this program was built as major 1; refusing to guess which "
              "feed this build belongs to");

    Plugins number = updater({7});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bind_update_feed(number, 1, 1).text, "an updater endpoint is not a string");
    ::testing::internal::GetCapturedStderr();

    // Four configs with nothing to bind: no updater entry, no endpoints, an empty list, and
    // endpoints that are not a list. Each must stay unchanged and print nothing.
    for (Plugins untouched : {Plugins{}, Plugins{{"updater", {{"pubkey", "k"}}}}, updater(json::array()),
                              Plugins{{"updater", {{"endpoints", "x"}}}}}) {
        Plugins before = untouched;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(bind_update_feed(untouched, 1, 1).kind, FeedBinding::Kind::Unbound);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(untouched, before);
    }
    Plugins zero = updater({"https://h/updates/search/latest.json"});
    // Major 0 has nothing to add to the endpoint but still counts as bound.
    EXPECT_EQ(bind_update_feed(zero, 0, 0).kind, FeedBinding::Kind::Bound);
    EXPECT_EQ(zero["updater"]["endpoints"][0], "https://h/updates/search/latest.json");

    // The slot kept the first outcome only; the record names its first endpoint.
    EXPECT_EQ(feed_binding()->text, "https://h/updates/search-1/latest.json");
    // Recording is a step of its own and reads the kept outcome, not the latest call. The failures
    // above therefore leave no failed_closed record, and one feed_bound record appears.
    record_update_feed_binding();
    auto lines = app::testing::log_lines(dir.path(), "updater.feed_bound");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"major\":1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"endpoint\":\"https://h/updates/search-1/latest.json\""), std::string::npos);
    EXPECT_TRUE(app::testing::log_lines(dir.path(), "updater.feed_failed_closed").empty());
}

// --- update lane -----------------------------------------------------------------------------------

TEST(UpdateLane, LaneUrl) {
    // The version goes in as from/<version> just before latest.json; the rest of the endpoint is
    // kept.
    EXPECT_EQ(*build_lane_url("https://h/updates/search-1/latest.json", "1.0.0"),
              "https://h/updates/search-1/from/1.0.0/latest.json");
    // The doubled slash is kept, and so is the plus sign, unescaped. An empty segment is no error
    // here, unlike in the feed rewrite.
    EXPECT_EQ(*build_lane_url("https://h/u//latest.json", "2.0.0-beta.1+build.7"),
              "https://h/u//from/2.0.0-beta.1+build.7/latest.json");
    // A version with a character outside the accepted set is refused, not escaped. A slash, for
    // one, would add a path segment and ask for a different file.
    for (std::string v : {"", "1_0", "1/0", "1 0", "1.0.\xC3\xA9"})
        EXPECT_EQ(build_lane_url("https://h/f/latest.json", v).error(),
                  "refusing to build a lane URL for version '" + v + "'");
    EXPECT_EQ(build_lane_url("https://h/f/latest.json?x", "1.0.0").error(),
              "update endpoint 'https://h/f/latest.json?x' does not end in /latest.json");
    // A path without scheme and host is no absolute URL. The next test relies on this for an
    // endpoint that has no host.
    EXPECT_FALSE(platform::http::parse_absolute_url("/from/1.0.0/latest.json"));
    EXPECT_TRUE(platform::http::parse_absolute_url("http://127.0.0.1:9/x"));
}

TEST(UpdateLane, OffersNothingFailuresAndRefusals) {
    models::testing::TempDir dir;
    diagnostics::init_diag_state(dir.path());
    FeedServer s;
    json offer = {{"version", "1.1.0"},
                  {"notes", "fixes"},
                  {"pub_date", "2026-11-02T10:00:00Z"},
                  {"platforms", {{update_target(), {{"url", "https://h/x.tar.gz"}, {"signature", "sig"}}}}}};
    // The handlers answer only under from/1.0.0/, while the configured endpoints below leave that
    // part out. An offer therefore shows that the lane URL was the one asked.
    s.answer("/u/search-1/from/1.0.0/latest.json", 200, offer.dump());
    s.answer("/same/search-1/from/1.0.0/latest.json", 200, json{{"version", "1.0.0"}}.dump());
    s.answer("/bad/search-1/from/1.0.0/latest.json", 500, "oops");
    s.answer("/junk/search-1/from/1.0.0/latest.json", 200, "{not json");
    // Builds a config with one endpoint on the local server. That server speaks plain HTTP, so the
    // insecure flag is on unless a case wants the https error.
    auto plugins = [&](std::string path, bool insecure = true) {
        json u = {{"endpoints", {s.url(path)}}, {"pubkey", "k"}};
        if (insecure) u["dangerousInsecureTransportProtocol"] = true;
        return std::map<std::string, json>{{"updater", u}};
    };
    ResourceTable table;
    auto a = check_update_in_lane(plugins("/u/search-1/latest.json"), "1.0.0", 1500, table);
    ASSERT_TRUE(a) << a.error();
    // The table numbers its entries from 1 and each offer is stored in it. The second check
    // therefore gives 2, even though it offers the same version.
    EXPECT_EQ((*a)["rid"], 1);
    EXPECT_EQ((*a)["currentVersion"], "1.0.0");
    EXPECT_EQ((*a)["version"], "1.1.0");
    EXPECT_EQ((*a)["date"], "2026-11-02T10:00:00Z");
    EXPECT_EQ((*a)["body"], "fixes");
    // Compared as text because the parsed values above cannot show the order of the keys. rfind
    // with position 0 tests whether the text starts with the given string.
    EXPECT_EQ(a->dump().rfind(
                  R"({"rid":1,"currentVersion":"1.0.0","version":"1.1.0","date":"2026-11-02T10:00:00Z",)"
                  R"("body":"fixes","rawJson":{"notes":"fixes","platforms":)",
                  0),
              0u)
        << a->dump();
    auto again = check_update_in_lane(plugins("/u/search-1/latest.json"), "1.0.0", std::nullopt, table);
    EXPECT_EQ((*again)["rid"], 2);
    EXPECT_EQ(table.size(), 2u);

    EXPECT_TRUE(
        check_update_in_lane(plugins("/same/search-1/latest.json"), "1.0.0", std::nullopt, table)->is_null());
    EXPECT_TRUE(
        check_update_in_lane(plugins("/bad/search-1/latest.json"), "1.0.0", std::nullopt, table)->is_null());
    EXPECT_TRUE(
        check_update_in_lane(plugins("/junk/search-1/latest.json"), "1.0.0", std::nullopt, table)->is_null());
    // Three checks gave null but only two left a record: finding the same version is a normal
    // answer, while the 500 status and the broken JSON are failures.
    auto records = app::testing::log_lines(dir.path(), "updater.lane_unavailable");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find("\"fields\":{\"error_class\":\"ReleaseNotFound\"}"), std::string::npos)
        << records[0];
    EXPECT_NE(records[1].find("\"error_class\":\"Serialization\""), std::string::npos) << records[1];
    // The record names the kind of failure and leaves out the server's address.
    EXPECT_EQ(records[0].find("127.0.0.1"), std::string::npos);

    // A config that cannot work is an error for the caller, unlike a failed request, which gives
    // null.
    EXPECT_EQ(check_update_in_lane({}, "1.0.0", std::nullopt, table).error(),
              "no updater endpoint configured");
    EXPECT_NE(check_update_in_lane(plugins("/u/search-1/latest.json", false), "1.0.0", std::nullopt, table)
                  .error()
                  .find("https"),
              std::string::npos);
    // This endpoint ends correctly, so the lane URL is built as /from/1.0.0/latest.json and then
    // fails in the URL parser, whose own text is handed on.
    std::map<std::string, json> bare = {{"updater", {{"endpoints", {"/latest.json"}}}}};
    EXPECT_EQ(check_update_in_lane(bare, "1.0.0", std::nullopt, table).error(),
              platform::http::parse_absolute_url("/from/1.0.0/latest.json").error());
    // A version an install already put in place is not offered again.
    EXPECT_TRUE(
        check_update_in_lane(plugins("/u/search-1/latest.json"), "1.0.0", std::nullopt, table, "1.1.0")
            ->is_null());
}

// --- prepare for update ----------------------------------------------------------------------------

TEST(PrepareForUpdate, StopsTheSidecarInFiveAttemptsAndRemovesItsFiles) {
    models::testing::TempDir dir;
    diagnostics::init_diag_state(dir.path() / "diag");
    sidecar::SidecarState state(dir.path());
    // A real process that would run for 30 s, so if it is gone soon after, it was stopped and did
    // not finish by itself.
    platform::process::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.pipe_stdout = o.pipe_stderr = false;
    auto child = platform::process::spawn(o);
    ASSERT_TRUE(child);
    ASSERT_TRUE(state.record_child(*child));
    // Written for the real child, as a running sidecar would have it. The check two lines down
    // makes sure that the file exists, so its absence later means that it was removed.
    sidecar::write_pid_file(dir.path(), (*child)->pid());
    models::testing::write_file(dir.path() / ".ingest_in_progress", "x");
    ASSERT_TRUE(fs::exists(sidecar::pid_file_path(dir.path(), sidecar::sidecar_run_id())));

    auto t0 = std::chrono::steady_clock::now();
    prepare_for_update(state);
    auto took = std::chrono::steady_clock::now() - t0;
    // The default timings must really be waited out, at least a second in all. The repeated call
    // further down passes 1 ms to avoid that wait.
    EXPECT_GE(took, 1000ms);
    EXPECT_TRUE(state.shutting_down());
    EXPECT_FALSE(state.recorded_pid().has_value());
    EXPECT_FALSE(fs::exists(dir.path() / ".ingest_in_progress"));
    EXPECT_FALSE(fs::exists(sidecar::pid_file_path(dir.path(), sidecar::sidecar_run_id())));
    // The test still holds the child, so it can collect its exit status and see that a signal
    // ended it.
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(app::testing::log_lines(dir.path() / "diag", "updater.prepare").size(), 1u);

    // Again: nothing to delete or kill, the record is written again.
    prepare_for_update(state, PrepareTimings{1ms});
    // The log grows by one record for each call, so the second call makes it two.
    EXPECT_EQ(app::testing::log_lines(dir.path() / "diag", "updater.prepare").size(), 2u);
}

// --- the updater plugin ----------------------------------------------------------------------------

using models::testing::TarBuilder;

// The installed folder an update replaces, and the archive of the next version.
struct InstalledFolder {
    fs::path folder;
    explicit InstalledFolder(const fs::path& root) : folder(root / "install") {
        fs::create_directories(folder / "velmo-search-sidecar");
        fs::create_directories(folder / "models");
        write_exe(folder / "velmo", "old velmo");
        write_exe(folder / "velmo-search-sidecar" / "velmo-search-sidecar", "old sidecar");
        // The archive holds no models, so this file shows whether an install keeps what the update
        // does not bring.
        models::testing::write_file(folder / "models" / "m.onnx", "models");
    }
    static void write_exe(const fs::path& p, const std::string& text) {
        models::testing::write_file(p, text);
        // Gives mode 0744: the owner may run the file, the others may only read it.
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    // Everything in the folder, by relative path.
    std::map<std::string, std::string> contents() const {
        // Only regular files are listed, so an empty folder left behind would not show in a
        // comparison.
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file())
                out[fs::relative(e.path(), folder).string()] = models::testing::read_file(e.path());
        return out;
    }
    // Names beside the folder (what an install left there).
    std::vector<std::string> siblings() const {
        // Looks for names that start with ".install". The folder itself is called "install",
        // without the dot, so it is not counted.
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(folder.parent_path()))
            if (e.path().filename().string().rfind(".install", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
    }
};

// The next version replaces both programs and adds a README that the old folder lacks. '0' is
// tar's mark for a regular file, and mode 0755 makes the two programs executable, without which an
// install is refused.
std::string next_version_archive() {
    return TarBuilder()
        .add("velmo", "new velmo", '0', 0755)
        .dir("velmo-search-sidecar")
        .add("velmo-search-sidecar/velmo-search-sidecar", "new sidecar", '0', 0755)
        .add("README", "notes")
        .gz();
}

// Members are built in the order they are declared, and several need an earlier one: data_home and
// installed take their paths from dir. The handlers capture `this`, so a world must stay where it
// was built.
struct PluginWorld {
    models::testing::TempDir dir;
    // Points the app's data folder into the temp folder for as long as the world lives, which is
    // why data() can be worked out from dir.
    velmo::testsupport::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
    models::testing::TestKey key;
    InstalledFolder installed{dir.path()};
    std::string bytes = next_version_archive();
    // `bytes` is what the signature is made over and `served` is what the server sends. They start
    // equal, and a test can change one to make them disagree.
    std::string served;
    // Turned into text at each request, so a change made after construction shows in the next
    // check.
    json feed;
    std::unique_ptr<app::testing::AppFixture> f;
    // The app state holds the same object, so a test can lower a limit after the app has been
    // built.
    std::shared_ptr<UpdaterLimits> limits = std::make_shared<UpdaterLimits>();
    FeedServer server;  // last: stopped before what its handlers read goes

    PluginWorld() {
        server.server().Get("/dl/velmo-1.1.0.tar.gz",
                            [this](const httplib::Request&, httplib::Response& res) {
                                res.set_content(served, "application/octet-stream");
                            });
        // The URL contains the port, so the server must already be bound. The signature covers the
        // intact archive and travels in base64.
        feed = {{"version", "1.1.0"},
                {"notes", "new"},
                {"pub_date", "2027-01-01T00:00:00Z"},
                {"platforms",
                 {{update_target(),
                   {{"url", server.url("/dl/velmo-1.1.0.tar.gz")},
                    {"signature", platform::minisign::encode_base64(key.sign(bytes))}}}}}};
        server.server().Get("/feed/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed.dump(), "application/json");
        });
        served = bytes;
        f = std::make_unique<app::testing::AppFixture>(std::make_shared<app::Plugins>(
            std::make_unique<platform::dialog::FakeDialogBackend>(), app::ProcessControl{}));
        // The plugin's check asks this endpoint as it stands, without the from/<version> part that
        // the lane adds. The public key belongs to `key`, so archives signed with it are accepted.
        f->context->config.plugins["updater"] = {{"endpoints", {server.url("/feed/latest.json")}},
                                                 {"pubkey", key.config_text()},
                                                 {"dangerousInsecureTransportProtocol", true}};
        // The commands find their resource table, install target and limits in the app state, so
        // these must be there before the first invoke.
        f->app.state().manage(std::make_shared<ResourceTable>());
        f->app.state().manage(std::make_shared<InstallTarget>(InstallTarget{installed.folder, "velmo"}));
        f->app.state().manage(limits);
    }
    fs::path data() const { return dir.path() / f->context->config.identifier; }
    fs::path updates() const { return data() / "updates"; }
    std::string log() const { return models::testing::read_file(data() / "diagnostics" / "velmo-rust.log"); }
    // Runs a check and gives the offer's id. A refused check is reported here and gives a null id,
    // so no field is read from an error.
    platform::host::Json offer_rid() {
        auto meta = f->invoke("plugin:updater|check", {{"timeout", 5000}});
        EXPECT_FALSE(meta.rejected()) << meta.describe();
        return meta.rejected() ? platform::host::Json() : meta.json()["rid"];
    }
    // Progress arrives as host events named "__channel:" and the number, so a test passes its own
    // number to pick out its events.
    platform::host::FakeAnswer download(const platform::host::Json& rid, int channel = 1) {
        return f->invoke("plugin:updater|download", {{"onEvent", {{"__channel", channel}}}, {"rid", rid}});
    }
};

TEST(UpdaterPlugin, ASignedUpdateIsDownloadedWithProgressInstalledAndNotOfferedAgain) {
    PluginWorld w;
    // The world comes first because data() needs the fixture's app identifier.
    diagnostics::init_diag_state(w.data() / "diagnostics");
    auto rid = w.offer_rid();
    auto dl = w.download(rid, 9);
    ASSERT_FALSE(dl.rejected()) << dl.describe();
    auto events = w.f->host.events_named("__channel:9");
    // At least Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().payload["event"], "Started");
    EXPECT_EQ(events.front().payload["data"]["contentLength"], w.bytes.size());
    EXPECT_EQ(events.back().payload["event"], "Finished");
    // How the transfer is cut into chunks is not fixed, so only the sum of their lengths can be
    // compared.
    std::uint64_t sum = 0;
    for (auto& e : events)
        if (e.payload["event"] == "Progress") sum += e.payload["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_EQ(sum, w.bytes.size());
    // Streamed to a file of its own, not held in memory.
    EXPECT_EQ(models::testing::read_file(w.updates() / "1.1.0" / "velmo-1.1.0.tar.gz"), w.bytes);

    // The answer to a download is itself a resource id, and it stands for the downloaded archive.
    auto inst = w.f->invoke("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", dl.json()}});
    ASSERT_FALSE(inst.rejected()) << inst.describe();
    EXPECT_EQ(w.installed.contents(), (std::map<std::string, std::string>{
                                          {"README", "notes"},
                                          {"models/m.onnx", "models"},
                                          {"velmo", "new velmo"},
                                          {"velmo-search-sidecar/velmo-search-sidecar", "new sidecar"}}));
    EXPECT_EQ(fs::status(w.installed.folder / "velmo").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_TRUE(w.installed.siblings().empty());
    // A finished install removes the download and leaves the version number under updates/. With
    // that version in place, the check below gives null although the feed still offers it.
    EXPECT_FALSE(fs::exists(w.updates() / "1.1.0"));
    EXPECT_EQ(installed_update_version(w.updates()), "1.1.0");

    // The version now in place is never offered again.
    auto again = w.f->invoke("plugin:updater|check", {});
    ASSERT_FALSE(again.rejected()) << again.describe();
    EXPECT_TRUE(again.json().is_null());
}

TEST(UpdaterPlugin, ATamperedUpdateIsRefusedWithNothingKeptAndSignatureInTheLog) {
    PluginWorld w;
    diagnostics::init_diag_state(w.data() / "diagnostics");
    // Flips one bit in the middle of the archive. The length stays the same and the feed still
    // carries the signature of the intact bytes, so only the signature check can notice.
    w.served[w.served.size() / 2] ^= 1;
    auto dl = w.download(w.offer_rid(), 3);
    ASSERT_TRUE(dl.rejected());
    EXPECT_EQ(dl.error(), "signature verification failed: The signature verification failed");
    // Progress may have been reported before the signature was checked, but Finished must not be.
    for (auto& e : w.f->host.events_named("__channel:3")) EXPECT_NE(e.payload["event"], "Finished");
    EXPECT_FALSE(fs::exists(w.updates() / "1.1.0"));
    auto records = app::testing::log_lines(w.data() / "diagnostics", "updater.error");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("\"error_class\":\"signature\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"phase\":\"download\""), std::string::npos) << records[0];
}

// Every refused transfer leaves nothing under updates/ (a part file of an earlier run included) and
// names its cause.
TEST(UpdaterPlugin, RefusedDownloadsLeaveNothingBehind) {
    // `arrange` changes the world before the check, because the offer is made from the feed as it
    // stands then. error_start holds just the beginning of the message, as some messages go on
    // with details that vary.
    struct Case {
        std::string name;
        std::function<void(PluginWorld&)> arrange;
        std::string error_class;
        std::string error_start;
    };
    auto serve = [](PluginWorld& w, httplib::Server::Handler h) {
        w.server.server().Get("/dl/other", std::move(h));
    };
    // Moves the offer's URL to the handler that `serve` registers. The signature stays that of the
    // original archive.
    auto point_at_other = [](PluginWorld& w) {
        w.feed["platforms"][update_target()]["url"] = w.server.url("/dl/other");
    };
    std::vector<Case> cases = {
        {"another key",
         [](PluginWorld& w) {
             // The signature is sound in itself and covers the right bytes, but it was made with a
             // key that the config does not name.
             models::testing::TestKey other;
             w.feed["platforms"][update_target()]["signature"] =
                 platform::minisign::encode_base64(other.sign(w.bytes));
         },
         "signature", "signature verification failed: " + std::string(platform::minisign::kDifferentKey)},
        {"legacy signature",
         [](PluginWorld& w) {
             w.feed["platforms"][update_target()]["signature"] =
                 platform::minisign::encode_base64(w.key.sign(w.bytes, false));
         },
         "signature", "signature verification failed: "},
        {"redirect",
         [&](PluginWorld& w) {
             point_at_other(w);
             serve(w, [&w](const httplib::Request&, httplib::Response& res) {
                 // The redirect leads to the good archive, so following it would make the download
                 // succeed and the case fail.
                 res.set_redirect(w.server.url("/dl/velmo-1.1.0.tar.gz"));
             });
         },
         "status",
         "could not download the update: the server answered 302 Found (redirects are not followed)"},
        {"truncated",
         [&](PluginWorld& w) {
             // The new content no longer fits the signature. That does not matter here, since the
             // transfer breaks off before there is a whole file to verify.
             w.bytes.assign(1000, 't');
             point_at_other(w);
             serve(w, [&w](const httplib::Request&, httplib::Response& res) {
                 res.set_content_provider(w.bytes.size(), "application/octet-stream",
                                          [&w](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // The first call sends 500 of the 1000 announced
                                              // bytes. The second call comes with offset 500 and
                                              // returns false, which ends the connection early.
                                              if (offset > 0) return false;
                                              sink.write(w.bytes.data(), w.bytes.size() / 2);
                                              return true;
                                          });
             });
         },
         "truncated", "the update download ended after 500 of 1000 bytes"},
        {"announced past the limit", [](PluginWorld& w) { w.limits->update_bytes = 100; }, "too_large",
         "the update is larger than the limit of 100 bytes (it announces"},
        {"received past the limit",
         [&](PluginWorld& w) {
             w.limits->update_bytes = 1000;
             w.bytes.resize(5000, 'x');
             point_at_other(w);
             serve(w, [&w](const httplib::Request&, httplib::Response& res) {
                 // A chunked answer announces no length, so the limit can only act on what
                 // arrives: 600 bytes pass, and the next 600 make 1200, over the limit of 1000.
                 res.set_chunked_content_provider(
                     "application/octet-stream", [&w](std::size_t offset, httplib::DataSink& sink) {
                         // The comma expression ends the chunked body and then returns true, so
                         // the provider reports success.
                         if (offset >= w.bytes.size()) return sink.done(), true;
                         return sink.write(w.bytes.data() + offset,
                                           std::min<std::size_t>(600, w.bytes.size() - offset));
                     });
             });
         },
         "too_large", "the update is larger than the limit of 1000 bytes"},
        {"stall",
         [&](PluginWorld& w) {
             w.limits->stall = 300ms;
             point_at_other(w);
             serve(w, [](const httplib::Request&, httplib::Response& res) {
                 res.set_chunked_content_provider("application/octet-stream",
                                                  [](std::size_t offset, httplib::DataSink& sink) {
                                                      // The first 100 bytes come at once, then nothing for
                                                      // 2 s, well past the 300 ms limit.
                                                      if (offset > 0) std::this_thread::sleep_for(2s);
                                                      return sink.write(std::string(100, 's').data(), 100);
                                                  });
             });
         },
         "stalled", "the update download stalled: no data for 300 ms"},
        {"trickle",
         [&](PluginWorld& w) {
             // The server sends 10 bytes about every 50 ms, roughly 80 bytes in the 400 ms window,
             // where 10000 bytes/s would need 4000. Data keeps coming, so this is slowness and not
             // a stall.
             w.limits->rate_window = 400ms;
             w.limits->min_rate = 10000;
             point_at_other(w);
             serve(w, [&w](const httplib::Request&, httplib::Response& res) {
                 res.set_chunked_content_provider("application/octet-stream",
                                                  [](std::size_t offset, httplib::DataSink& sink) {
                                                      std::this_thread::sleep_for(50ms);
                                                      if (offset > 20000) return false;
                                                      return sink.write("0123456789", 10);
                                                  });
             });
         },
         "too_slow", "the update download is too slow: less than 10000 bytes/s over 400 ms"},
    };
    // All cases share one log folder, while each gets a fresh world. The records add up, so after
    // case i there must be i + 1 of them, and the last one belongs to that case.
    models::testing::TempDir diag;
    diagnostics::init_diag_state(diag.path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        PluginWorld w;
        c.arrange(w);
        models::testing::write_file(w.updates() / "1.1.0" / ".velmo-1.1.0.tar.gz.part",
                                    "left by an earlier run");
        auto dl = w.download(w.offer_rid());
        ASSERT_TRUE(dl.rejected()) << c.name;
        if (!c.error_start.empty()) {
            EXPECT_EQ(dl.error().get<std::string>().rfind(c.error_start, 0), 0u)
                << c.name << ": " << dl.describe();
        }
        EXPECT_FALSE(fs::exists(w.updates() / "1.1.0")) << c.name;
        auto records = app::testing::log_lines(diag.path(), "updater.error");
        ASSERT_EQ(records.size(), i + 1) << c.name;
        if (!c.error_class.empty()) {
            EXPECT_NE(records.back().find("\"error_class\":\"" + c.error_class + "\""), std::string::npos)
                << records.back();
        }
    }
}

// A release of the offer stops its download.
TEST(UpdaterPlugin, ClosingTheOfferCancelsItsDownload) {
    PluginWorld w;
    w.server.server().Get("/dl/slow", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
                static const std::string chunk(1000, 'c');
                std::this_thread::sleep_for(20ms);
                // About 1000 bytes every 20 ms up to 64 MiB would take over twenty minutes, so a
                // prompt end can only come from the cancellation.
                return offset < (64u << 20) && sink.write(chunk.data(), chunk.size());
            });
    });
    w.feed["platforms"][update_target()]["url"] = w.server.url("/dl/slow");
    auto rid = w.offer_rid();
    // The download blocks the calling thread, so the close has to come from another one. The pause
    // gives the transfer time to start.
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        w.f->invoke("plugin:resources|close", {{"rid", rid}});
    });
    auto dl = w.download(rid);
    // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
    // that was not joined ends the whole program.
    closer.join();
    ASSERT_TRUE(dl.rejected());
    EXPECT_EQ(dl.error(), "the update download was cancelled");
    EXPECT_FALSE(fs::exists(w.updates() / "1.1.0"));
}

// Offers are judged when they are checked: another major, a version that is not a semantic version
// and a feed past its limit fail the check, before anything is downloaded or shut down.
TEST(UpdaterPlugin, TheCheckRefusesOtherMajorsAndVersionsThatAreNotSemantic) {
    // The version also names the folder under updates/, so a text with path parts must not get
    // past the check. A lone "9", a leading v and the leading zero in 1.01.0 break the rules of
    // semantic versioning as well.
    struct Case {
        json version;
        std::string error;
    } cases[] = {
        {"2.0.0", "the update check failed: OtherMajor(the feed offers 2.0.0 to a 1.x build)"},
        {"9", "the update check failed: InvalidVersion(the feed's version is not a semantic version)"},
        {"1.1.0/../../../x",
         "the update check failed: InvalidVersion(the feed's version is not a semantic version)"},
        {"v1.1.0", "the update check failed: InvalidVersion(the feed's version is not a semantic version)"},
        {"1.01.0", "the update check failed: InvalidVersion(the feed's version is not a semantic version)"},
    };
    for (const auto& c : cases) {
        PluginWorld w;
        w.feed["version"] = c.version;
        auto r = w.f->invoke("plugin:updater|check", {});
        ASSERT_TRUE(r.rejected()) << c.version;
        EXPECT_EQ(r.error(), c.error);
    }
    PluginWorld big;
    // The notes alone fill 4 MiB, so the rest of the feed takes it over the limit.
    big.feed["notes"] = std::string(4u << 20, 'n');
    auto r = big.f->invoke("plugin:updater|check", {});
    ASSERT_TRUE(r.rejected());
    EXPECT_EQ(r.error(), "the update check failed: FeedTooLarge(the feed is larger than 4 MiB)");

    // A newer pre-release of the same major is an offer; an older version is none.
    PluginWorld pre;
    pre.feed["version"] = "1.1.0-beta.2";
    EXPECT_EQ(pre.f->invoke("plugin:updater|check", {}).json()["version"], "1.1.0-beta.2");
    pre.feed["version"] = "0.9.0";
    EXPECT_TRUE(pre.f->invoke("plugin:updater|check", {}).rejected());  // another major
    // Numeric parts of a pre-release are compared as numbers, so 10 is above 9, although as text
    // "10" sorts before "9".
    EXPECT_EQ(compare_versions("1.0.0-alpha.10", "1.0.0-alpha.9"), 1);
    // Build metadata after the plus sign has no part in the order.
    EXPECT_EQ(compare_versions("1.0.0", "1.0.0+build.5"), 0);
    // "1.0" lacks the third number, so there is no result at all, which is different from a result
    // of 0.
    EXPECT_FALSE(compare_versions("1.0", "1.0.0"));
}

// An install that cannot complete leaves the installed folder as it was and nothing beside it.
TEST(UpdaterPlugin, AFailedInstallLeavesTheOldFolderWhole) {
    // Each archive fails at a different point. In "not executable" velmo is present but was added
    // without mode 0755, and this counts as holding no program. '2' is tar's mark for a symbolic
    // link, which makes the unpacking fail.
    struct Case {
        std::string name;
        std::string archive;
        std::string error_start;
    } cases[] = {
        {"no program", TarBuilder().add("README", "x").gz(), "the update holds no program velmo"},
        {"no sidecar", TarBuilder().add("velmo", "v", '0', 0755).gz(),
         "the update holds no program velmo-search-sidecar/velmo-search-sidecar"},
        {"not executable",
         TarBuilder().add("velmo", "v").add("velmo-search-sidecar/velmo-search-sidecar", "s", '0', 0755).gz(),
         "the update holds no program velmo"},
        {"unsafe entry", TarBuilder().add("../escape", "x").gz(), "the update could not be unpacked: "},
        {"link entry", TarBuilder().add("velmo", "", '2').gz(), "the update could not be unpacked: "},
        {"not an archive", std::string(5000, 'j'), "the update could not be unpacked: "},
    };
    for (const auto& c : cases) {
        PluginWorld w;
        // Both the signed and the served bytes are replaced and the feed is signed again below, so
        // the download succeeds and the failure must come from the install.
        w.bytes = w.served = c.archive;
        w.feed["platforms"][update_target()]["signature"] =
            platform::minisign::encode_base64(w.key.sign(w.bytes));
        const auto before = w.installed.contents();
        auto rid = w.offer_rid();
        auto dl = w.download(rid);
        ASSERT_FALSE(dl.rejected()) << dl.describe();
        auto inst = w.f->invoke("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", dl.json()}});
        ASSERT_TRUE(inst.rejected()) << c.name;
        EXPECT_EQ(inst.error().get<std::string>().rfind(c.error_start, 0), 0u)
            << c.name << ": " << inst.describe();
        // Compares names and contents with the copy taken before the check, so a half-replaced
        // folder would show.
        EXPECT_EQ(w.installed.contents(), before) << c.name;
        EXPECT_TRUE(w.installed.siblings().empty()) << c.name;
        EXPECT_FALSE(installed_update_version(w.updates())) << c.name;
        // The download is still held, so the install can be tried again.
        EXPECT_TRUE(fs::exists(w.updates() / "1.1.0")) << c.name;
    }
}

// An id of one kind handed where another is expected is refused by name, never cast.
TEST(UpdaterPlugin, AnIdOfTheWrongKindIsRefused) {
    PluginWorld w;
    auto meta = w.f->invoke("plugin:updater|check", {});
    ASSERT_FALSE(meta.rejected()) << meta.describe();
    auto rid = meta.json()["rid"].get<std::uint32_t>();
    auto dl = w.download(rid);
    ASSERT_FALSE(dl.rejected()) << dl.describe();
    auto bytes_rid = dl.json().get<std::uint32_t>();
    // The messages name resources 1 and 2 outright: in a fresh table the offer is 1 and the
    // download is 2. An unknown id, a missing one and a negative one each have their own message.
    struct Case {
        std::string command;
        json args;
        std::string error;
    } cases[] = {
        {"download",
         {{"rid", bytes_rid}},
         "plugin:updater|download: resource 2 is a downloaded update, not an update offer"},
        {"install",
         {{"updateRid", bytes_rid}, {"bytesRid", bytes_rid}},
         "plugin:updater|install: resource 2 is a downloaded update, not an update offer"},
        {"install",
         {{"updateRid", rid}, {"bytesRid", rid}},
         "plugin:updater|install: resource 1 is an update offer, not a downloaded update"},
        {"download", {{"rid", 77}}, "plugin:updater|download: no update offer with id 77"},
        {"download", json::object(), "plugin:updater|download: no rid given"},
        {"install",
         {{"updateRid", rid}, {"bytesRid", -1}},
         "plugin:updater|install: bytesRid is not a resource id"},
    };
    for (const auto& c : cases) {
        // No row passes onEvent, and the download rows still get an error about the id.
        auto r = w.f->invoke("plugin:updater|" + c.command, c.args);
        ASSERT_TRUE(r.rejected()) << c.args.dump();
        EXPECT_EQ(r.error(), c.error) << c.args.dump();
    }
}

}  // namespace
}  // namespace velmo::update
