/*
 * Starts the real executable in serve mode, learns its port and token from the address line on
 * stdout, and drives it over HTTP. Commands go to the application itself through call and ok;
 * setup_library asks it for the sidecar's endpoint, which sidecar and file_id then use directly,
 * so it has to run before them. Failures are mostly recorded as test failures instead of thrown,
 * and stop ends the process and closes the pipe.
 */
#include "support/serve.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "support/files.hpp"
#include "support/wait.hpp"

namespace velmo::testsupport {

namespace fs = std::filesystem;
namespace proc = platform::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Reads lines from `fd` until an address line comes or `deadline` passes.
std::optional<ServeUrl> wait_url_line(int fd, Clock::time_point deadline) {
    std::string line;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 100 ms at a time, so the deadline is noticed even when the process prints
        // nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // The end of the pipe means that the process closed its output, so waiting longer is
        // pointless.
        if (::read(fd, &c, 1) != 1) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (auto url = parse_serve_url(line)) return url;
        line.clear();
    }
    return std::nullopt;
}

}  // namespace

fs::path velmo_exe() {
    const char* b = std::getenv("VELMO_BUILD_DIR");
    // An empty variable counts as unset. The path is made absolute so that it does not depend on
    // the child's working folder.
    return fs::absolute(fs::path(b && *b ? b : "build") / "bin" / "velmo");
}

proc::SpawnOptions velmo_spawn_options(const fs::path& data_home, std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> env,
                                       const fs::path& exe) {
    proc::SpawnOptions o;
    o.program = exe;
    o.args = std::move(args);
    o.env = {{"XDG_DATA_HOME", data_home.string()}};
    for (auto& e : env) o.env.push_back(std::move(e));
    for (const auto& kv : proc::current_environment()) {
        const std::string name = kv.substr(0, kv.find('='));
        const bool given =
            std::any_of(o.env.begin(), o.env.end(), [&](const auto& e) { return e.first == name; });
        // Keeps the developer's display and VELMO_ settings out of the child, unless the caller
        // passed the same name: an inherited VELMO_X is removed, a given one stays.
        if (!given && (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("VELMO_", 0) == 0))
            o.env_remove.push_back(name);
    }
    o.new_session = false;
    return o;
}

std::optional<ServeUrl> parse_serve_url(const std::string& line) {
    // Matches the whole line, with a token of exactly 64 lowercase hex digits, so other output is
    // passed over.
    static const std::regex re(R"(^VELMO_SERVE_URL=http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64})$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return std::nullopt;
    return ServeUrl{std::stoi(m[1]), m[2]};
}

ServedVelmo::ServedVelmo(Env env) {
    // Port 0 lets the system choose a free port, so servers running side by side do not collide.
    auto o = velmo_spawn_options(data.path(), {"--serve", "--port", "0"}, std::move(env));
    // With stderr in a file, a talkative child cannot block on a full pipe, and the text can be
    // read at any time.
    o.pipe_stderr = false;
    o.stderr_file = data / "stderr.log";
    auto child = proc::spawn(o);
    if (!child.ok()) {
        ADD_FAILURE() << "cannot start " << o.program << ": " << child.error().message;
        return;
    }
    child_ = child.value();
    // Takes over ownership of the descriptor, which stop closes.
    out_ = child_->take_stdout().release();
    if (auto url = wait_url_line(out_, Clock::now() + 60s)) {
        port = url->port;
        token = url->token;
    }
    EXPECT_GT(port, 0) << "no address line; stderr:\n" << read_stderr();
}

ServedVelmo::~ServedVelmo() { stop(); }

void ServedVelmo::stop() {
    // A reaped child is left alone, so the destructor can call this again after an explicit stop.
    if (child_ && !child_->reaped()) {
        child_->send_signal(SIGTERM);
        // Allows 3 s for an orderly exit before SIGKILL; the wait after it reaps the child either
        // way.
        wait_until([&] { return child_->try_wait().has_value(); }, 3s);
        if (!child_->try_wait()) child_->send_signal(SIGKILL);
        (void)child_->wait();
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

std::string ServedVelmo::read_stderr() const {
    std::ifstream in(data / "stderr.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

httplib::Result ServedVelmo::call(const std::string& name, const Json& args) const {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(30, 0);
    return http.Post(("/ipc/" + name).c_str(), {{"Authorization", "Bearer " + token}}, args.dump(),
                     "application/json");
}

nlohmann::json ServedVelmo::ok(const std::string& name, const Json& args) const {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name;
    // Null stands for a request that got no answer. Another status is reported too, but its body
    // is still returned.
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << name << ": " << r->body;
    return r->body.empty() ? Json(nullptr) : Json::parse(r->body, nullptr, false);
}

nlohmann::json ServedVelmo::sidecar(const std::string& method, const std::string& path,
                                    const Json& body) const {
    httplib::Client c("127.0.0.1", sidecar_port);
    c.set_read_timeout(30, 0);
    httplib::Headers h{{"Authorization", "Bearer " + sidecar_token}};
    auto r =
        method == "POST" ? c.Post(path.c_str(), h, body.dump(), "application/json") : c.Get(path.c_str(), h);
    return r ? Json::parse(r->body, nullptr, false) : Json(nullptr);
}

void ServedVelmo::setup_library(const fs::path& root) {
    auto ep = ok("get_sidecar_endpoint");
    if (!ep.is_object()) return;  // the failure is reported
    sidecar_port = ep["port"];
    sidecar_token = ep["token"];
    auto r = sidecar("POST", "/library/setup", Json{{"paths", {root.string()}}});
    // A refused setup returns here, without waiting for a scan that will not start.
    ASSERT_EQ(r["success"], true) << r.dump();
    // A failed request gives null, whose missing fields compare unequal to true, so it just leads
    // to another try.
    const bool scanned = wait_until(
        [&] {
            auto st = sidecar("GET", "/library/status");
            return st["success"] == true && st["data"]["is_ingesting"] == false;
        },
        30s);
    if (!scanned) FAIL() << "library scan did not finish";
}

std::int64_t ServedVelmo::file_id(const std::string& name) const {
    Json rows;
    std::int64_t id = 0;
    // The stand-in answers model_loading for a moment after start.
    const bool found = wait_until(
        [&] {
            // Searches by the stem, so "rain.wav" asks for "rain", then accepts only a row with
            // the exact file name. It must be among the first 10 results.
            auto r = sidecar("POST", "/search/text",
                             Json{{"query", fs::path(name).stem().string()}, {"top_k", 10}});
            if (!r.is_object() || r["success"] != true) return false;
            rows = r["data"];
            for (auto& row : rows)
                if (fs::path(row["file_path"].get<std::string>()).filename() == name) {
                    id = row["id"].get<std::int64_t>();
                    return true;
                }
            return false;
        },
        10s);
    if (!found) ADD_FAILURE() << "no file " << name << " in " << rows.dump();
    return id;
}

std::vector<nlohmann::json> ServedVelmo::records(const std::string& event) const {
    std::vector<Json> out;
    for (auto& f : fs::recursive_directory_iterator(data.path())) {
        // Looks in every folder below the data home. Records are in order within one log, but not
        // across several.
        if (f.path().filename() != "velmo-rust.log") continue;
        for (auto& j : log_records(f.path(), event)) out.push_back(std::move(j));
    }
    return out;
}

int ServedVelmo::pid() const { return child_ ? child_->pid() : -1; }

// Skips the 6-character label; stoul passes over the padding and stops before the unit. Gives 0
// when the process is gone or was never started.
std::size_t ServedVelmo::rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::stoul(l.substr(6));
    return 0;
}

std::optional<ServedVelmo::Json> ServedVelmo::poll(const std::string& name,
                                                   const std::function<bool(const Json&)>& pred,
                                                   std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Goes through ok, so a failing call during the polling also fails the test.
        auto j = ok(name);
        if (pred(j)) return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

}  // namespace velmo::testsupport
