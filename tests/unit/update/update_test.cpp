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
#include "platform/process/process.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/state.hpp"
#include "update/feed.hpp"
#include "update/lane.hpp"
#include "update/prepare.hpp"
#include "update/updater.hpp"
#include "support/env.hpp"

namespace velmo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class FeedServer {
  public:
    FeedServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FeedServer() {
        server_.stop();
        thread_.join();
    }
    void answer(const std::string& path, int status, std::string body) {
        server_.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    httplib::Server& server() { return server_; }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// --- feed binding ----------------------------------------------------------------------------------

TEST(FeedBinding, RewriteRules) {
    struct Case {
        std::string endpoint;
        std::uint64_t major;
        std::string want;
    } cases[] = {
        {"https://d.example/updates/search/latest.json", 1, "https://d.example/updates/search-1/latest.json"},
        {"https://d.example/updates/beta-rc/latest.json", 1, "https://d.example/updates/beta-rc-1/latest.json"},
        {"https://d.example/updates/search/latest.json", 0, "https://d.example/updates/search/latest.json"},
        {"https://d.example/updates/search-1/latest.json", 1,
         "update endpoint 'https://d.example/updates/search-1/latest.json' has feed segment 'search-1', which is not a "
         "channel feed"},
        {"https://d.example/updates/search-/latest.json", 1,
         "update endpoint 'https://d.example/updates/search-/latest.json' has feed segment 'search-', which is not a "
         "channel feed"},
        {"https://d.example/updates//latest.json", 1,
         "update endpoint 'https://d.example/updates//latest.json' has feed segment '', which is not a channel feed"},
        {"https://d.example/latest.json", 1,
         "update endpoint 'https://d.example/latest.json' has no feed segment to derive the 1.x feed from"},
        {"/updates/search/latest.json", 1, "malformed update endpoint '/updates/search/latest.json'"},
        {"https://d.example/updates/search/LATEST.JSON", 1,
         "update endpoint 'https://d.example/updates/search/LATEST.JSON' does not end in /latest.json"},
        {"https://d.example/x/latest.jso", 0, "update endpoint 'https://d.example/x/latest.jso' does not end in /latest.json"},
    };
    for (const auto& c : cases) {
        auto r = rewrite_feed_endpoint(c.endpoint, c.major);
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.endpoint;
    }
    EXPECT_EQ(rewrite_feed_endpoints(json::array({"https://h/a/latest.json", 5}), 1).error(),
              "an updater endpoint is not a string");
    EXPECT_TRUE(rewrite_feed_endpoints(json::array(), 1)->empty());
}

TEST(FeedBinding, BindsOrFailsClosedAndTheFirstOutcomeIsRecorded) {
    models::testing::TempDir dir;
    diagnostics::init_diag_state(dir.path());
    using Plugins = std::map<std::string, json>;
    auto updater = [](json endpoints) { return Plugins{{"updater", {{"endpoints", endpoints}, {"pubkey", "k"}}}}; };

    Plugins two = updater({"https://h/updates/search/latest.json", "https://h/updates/beta/latest.json"});
    EXPECT_FALSE(feed_binding());
    auto b = bind_update_feed(two, 1, 1);
    EXPECT_EQ(b.kind, FeedBinding::Kind::Bound);
    EXPECT_EQ(two["updater"]["endpoints"],
              json({"https://h/updates/search-1/latest.json", "https://h/updates/beta-1/latest.json"}));

    ::testing::internal::CaptureStderr();
    Plugins query = updater({"https://h/updates/search/latest.json", "https://h/updates/search/latest.json?x"});
    auto q = bind_update_feed(query, 1, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(q.kind, FeedBinding::Kind::FailedClosed);
    EXPECT_EQ(query["updater"]["endpoints"], json::array());
    EXPECT_EQ(err, "[update-feed] no update feed for this build: update endpoint "
                   "'https://h/updates/search/latest.json?x' does not end in /latest.json\n");

    Plugins mismatch = updater(json::array());
    ::testing::internal::CaptureStderr();
    auto m = bind_update_feed(mismatch, 2, 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.text, "the config version is major 2 but this program was built as major 1; refusing to guess which "
                      "feed this build belongs to");

    Plugins number = updater({7});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bind_update_feed(number, 1, 1).text, "an updater endpoint is not a string");
    ::testing::internal::GetCapturedStderr();

    for (Plugins untouched : {Plugins{}, Plugins{{"updater", {{"pubkey", "k"}}}}, updater(json::array()),
                              Plugins{{"updater", {{"endpoints", "x"}}}}}) {
        Plugins before = untouched;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(bind_update_feed(untouched, 1, 1).kind, FeedBinding::Kind::Unbound);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(untouched, before);
    }
    Plugins zero = updater({"https://h/updates/search/latest.json"});
    EXPECT_EQ(bind_update_feed(zero, 0, 0).kind, FeedBinding::Kind::Bound);
    EXPECT_EQ(zero["updater"]["endpoints"][0], "https://h/updates/search/latest.json");

    // The slot kept the first outcome only; the record names its first endpoint.
    EXPECT_EQ(feed_binding()->text, "https://h/updates/search-1/latest.json");
    record_update_feed_binding();
    auto lines = app::testing::log_lines(dir.path(), "updater.feed_bound");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"major\":1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"endpoint\":\"https://h/updates/search-1/latest.json\""), std::string::npos);
    EXPECT_TRUE(app::testing::log_lines(dir.path(), "updater.feed_failed_closed").empty());
}

// --- update lane -----------------------------------------------------------------------------------

TEST(UpdateLane, LaneUrl) {
    EXPECT_EQ(*build_lane_url("https://h/updates/search-1/latest.json", "1.0.0"),
              "https://h/updates/search-1/from/1.0.0/latest.json");
    EXPECT_EQ(*build_lane_url("https://h/u//latest.json", "2.0.0-beta.1+build.7"),
              "https://h/u//from/2.0.0-beta.1+build.7/latest.json");
    for (std::string v : {"", "1_0", "1/0", "1 0", "1.0.\xC3\xA9"})
        EXPECT_EQ(build_lane_url("https://h/f/latest.json", v).error(),
                  "refusing to build a lane URL for version '" + v + "'");
    EXPECT_EQ(build_lane_url("https://h/f/latest.json?x", "1.0.0").error(),
              "update endpoint 'https://h/f/latest.json?x' does not end in /latest.json");
    EXPECT_FALSE(parse_absolute_url("/from/1.0.0/latest.json"));
    EXPECT_TRUE(parse_absolute_url("http://127.0.0.1:9/x"));
}

TEST(UpdateLane, OffersNothingFailuresAndRefusals) {
    models::testing::TempDir dir;
    diagnostics::init_diag_state(dir.path());
    FeedServer s;
    json offer = {{"version", "1.1.0"},
                  {"notes", "fixes"},
                  {"pub_date", "2026-11-02T10:00:00Z"},
                  {"platforms", {{update_target(), {{"url", "https://h/x.tar.gz"}, {"signature", "sig"}}}}}};
    s.answer("/u/search-1/from/1.0.0/latest.json", 200, offer.dump());
    s.answer("/same/search-1/from/1.0.0/latest.json", 200, json{{"version", "1.0.0"}}.dump());
    s.answer("/bad/search-1/from/1.0.0/latest.json", 500, "oops");
    s.answer("/junk/search-1/from/1.0.0/latest.json", 200, "{not json");
    auto plugins = [&](std::string path, bool insecure = true) {
        json u = {{"endpoints", {s.url(path)}}, {"pubkey", "k"}};
        if (insecure) u["dangerousInsecureTransportProtocol"] = true;
        return std::map<std::string, json>{{"updater", u}};
    };
    ResourceTable table;
    auto a = check_update_in_lane(plugins("/u/search-1/latest.json"), "1.0.0", 1500, table);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["rid"], 1);
    EXPECT_EQ((*a)["currentVersion"], "1.0.0");
    EXPECT_EQ((*a)["version"], "1.1.0");
    EXPECT_EQ((*a)["date"], "2026-11-02T10:00:00Z");
    EXPECT_EQ((*a)["body"], "fixes");
    EXPECT_EQ(a->dump().rfind(R"({"rid":1,"currentVersion":"1.0.0","version":"1.1.0","date":"2026-11-02T10:00:00Z",)"
                              R"("body":"fixes","rawJson":{"notes":"fixes","platforms":)",
                              0),
              0u)
        << a->dump();
    auto again = check_update_in_lane(plugins("/u/search-1/latest.json"), "1.0.0", std::nullopt, table);
    EXPECT_EQ((*again)["rid"], 2);
    EXPECT_EQ(table.size(), 2u);

    EXPECT_TRUE(check_update_in_lane(plugins("/same/search-1/latest.json"), "1.0.0", std::nullopt, table)->is_null());
    EXPECT_TRUE(check_update_in_lane(plugins("/bad/search-1/latest.json"), "1.0.0", std::nullopt, table)->is_null());
    EXPECT_TRUE(check_update_in_lane(plugins("/junk/search-1/latest.json"), "1.0.0", std::nullopt, table)->is_null());
    auto records = app::testing::log_lines(dir.path(), "updater.lane_unavailable");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find("\"fields\":{\"error_class\":\"ReleaseNotFound\"}"), std::string::npos) << records[0];
    EXPECT_NE(records[1].find("\"error_class\":\"Serialization\""), std::string::npos) << records[1];
    EXPECT_EQ(records[0].find("127.0.0.1"), std::string::npos);

    EXPECT_EQ(check_update_in_lane({}, "1.0.0", std::nullopt, table).error(), "no updater endpoint configured");
    EXPECT_NE(check_update_in_lane(plugins("/u/search-1/latest.json", false), "1.0.0", std::nullopt, table)
                  .error()
                  .find("https"),
              std::string::npos);
    std::map<std::string, json> bare = {{"updater", {{"endpoints", {"/latest.json"}}}}};
    EXPECT_EQ(check_update_in_lane(bare, "1.0.0", std::nullopt, table).error(), "relative URL without a base");
}

// --- prepare for update ----------------------------------------------------------------------------

TEST(PrepareForUpdate, StopsTheSidecarInFiveAttemptsAndRemovesItsFiles) {
    models::testing::TempDir dir;
    diagnostics::init_diag_state(dir.path() / "diag");
    sidecar::SidecarState state(dir.path());
    platform::process::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.pipe_stdout = o.pipe_stderr = false;
    auto child = platform::process::spawn(o);
    ASSERT_TRUE(child);
    ASSERT_TRUE(state.record_child(*child));
    sidecar::write_pid_file(dir.path(), (*child)->pid());
    models::testing::write_file(dir.path() / ".ingest_in_progress", "x");
    ASSERT_TRUE(fs::exists(sidecar::pid_file_path(dir.path(), sidecar::sidecar_run_id())));

    auto t0 = std::chrono::steady_clock::now();
    prepare_for_update(state);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1000ms);
    EXPECT_TRUE(state.shutting_down());
    EXPECT_FALSE(state.recorded_pid().has_value());
    EXPECT_FALSE(fs::exists(dir.path() / ".ingest_in_progress"));
    EXPECT_FALSE(fs::exists(sidecar::pid_file_path(dir.path(), sidecar::sidecar_run_id())));
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(app::testing::log_lines(dir.path() / "diag", "updater.prepare").size(), 1u);

    // Again: nothing to delete or kill, the record is written again.
    prepare_for_update(state, PrepareTimings{1ms});
    EXPECT_EQ(app::testing::log_lines(dir.path() / "diag", "updater.prepare").size(), 2u);
}

// --- the updater plugin ----------------------------------------------------------------------------

struct PluginWorld {
    models::testing::TempDir dir;
    velmo::testsupport::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
    FeedServer server;
    models::testing::TestKey key;
    std::string bytes = std::string(300000, 'u');
    std::unique_ptr<app::testing::AppFixture> f;

    PluginWorld() {
        bytes[1000] = 'v';
        server.server().Get("/dl/velmo-2.0.0.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(served, "application/octet-stream");
        });
        json feed = {{"version", "2.0.0"},
                     {"notes", "new"},
                     {"pub_date", "2027-01-01T00:00:00Z"},
                     {"platforms",
                      {{update_target(),
                        {{"url", server.url("/dl/velmo-2.0.0.tar.gz")},
                         {"signature", platform::minisign::encode_base64(key.sign(bytes))}}}}}};
        server.answer("/feed/latest.json", 200, feed.dump());
        served = bytes;
        ProcessControl pc;
        f = std::make_unique<app::testing::AppFixture>(
            std::make_shared<app::Plugins>(std::make_unique<platform::dialog::FakeDialogBackend>(), pc));
        f->context->config.plugins["updater"] = {{"endpoints", {server.url("/feed/latest.json")}},
                                                 {"pubkey", key.config_text()},
                                                 {"dangerousInsecureTransportProtocol", true}};
        f->app.state().manage(std::make_shared<ResourceTable>());
    }
    using ProcessControl = app::ProcessControl;
    std::string served;
};

TEST(UpdaterPlugin, ASignedUpdateIsOfferedDownloadedWithProgressAndStaged) {
    PluginWorld w;
    auto meta = w.f->invoke("plugin:updater|check", {{"timeout", 5000}});
    ASSERT_FALSE(meta.rejected()) << meta.describe();
    EXPECT_EQ(meta.json()["version"], "2.0.0");
    auto rid = meta.json()["rid"];
    auto dl = w.f->invoke("plugin:updater|download", {{"onEvent", {{"__channel", 9}}}, {"rid", rid}});
    ASSERT_FALSE(dl.rejected()) << dl.describe();
    auto events = w.f->host.events_named("__channel:9");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().payload["event"], "Started");
    EXPECT_EQ(events.front().payload["data"]["contentLength"], 300000);
    EXPECT_EQ(events.back().payload["event"], "Finished");
    std::uint64_t sum = 0;
    for (auto& e : events)
        if (e.payload["event"] == "Progress") sum += e.payload["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_EQ(sum, 300000u);
    auto inst = w.f->invoke("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", dl.json()}});
    ASSERT_FALSE(inst.rejected()) << inst.describe();
    fs::path staged = w.dir.path() / w.f->context->config.identifier / "updates" / "2.0.0" / "velmo-2.0.0.tar.gz";
    EXPECT_EQ(models::testing::read_file(staged), w.bytes);
}

TEST(UpdaterPlugin, ATamperedUpdateIsRefusedBeforeInstall) {
    PluginWorld w;
    w.served[5] ^= 1;
    auto meta = w.f->invoke("plugin:updater|check", {});
    ASSERT_FALSE(meta.rejected()) << meta.describe();
    auto dl = w.f->invoke("plugin:updater|download",
                          {{"onEvent", {{"__channel", 3}}}, {"rid", meta.json()["rid"]}});
    ASSERT_TRUE(dl.rejected());
    EXPECT_EQ(dl.error(), "signature verification failed: The signature verification failed");
    for (auto& e : w.f->host.events_named("__channel:3")) EXPECT_NE(e.payload["event"], "Finished");
    EXPECT_FALSE(fs::exists(w.dir.path() / w.f->context->config.identifier / "updates"));
}

// An id of one kind handed where another is expected is refused by name, never cast.
TEST(UpdaterPlugin, AnIdOfTheWrongKindIsRefused) {
    PluginWorld w;
    auto meta = w.f->invoke("plugin:updater|check", {});
    ASSERT_FALSE(meta.rejected()) << meta.describe();
    auto rid = meta.json()["rid"].get<std::uint32_t>();
    auto dl = w.f->invoke("plugin:updater|download", {{"rid", rid}});
    ASSERT_FALSE(dl.rejected()) << dl.describe();
    auto bytes_rid = dl.json().get<std::uint32_t>();
    struct Case {
        std::string command;
        json args;
        std::string error;
    } cases[] = {
        {"download", {{"rid", bytes_rid}},
         "plugin:updater|download: resource 2 is a downloaded update, not an update offer"},
        {"install", {{"updateRid", bytes_rid}, {"bytesRid", bytes_rid}},
         "plugin:updater|install: resource 2 is a downloaded update, not an update offer"},
        {"install", {{"updateRid", rid}, {"bytesRid", rid}},
         "plugin:updater|install: resource 1 is an update offer, not a downloaded update"},
        {"download", {{"rid", 77}}, "plugin:updater|download: no update offer with id 77"},
        {"download", json::object(), "plugin:updater|download: no rid given"},
        {"install", {{"updateRid", rid}, {"bytesRid", -1}}, "plugin:updater|install: bytesRid is not a resource id"},
    };
    for (const auto& c : cases) {
        auto r = w.f->invoke("plugin:updater|" + c.command, c.args);
        ASSERT_TRUE(r.rejected()) << c.args.dump();
        EXPECT_EQ(r.error(), c.error) << c.args.dump();
    }
}

}  // namespace
}  // namespace velmo::update
