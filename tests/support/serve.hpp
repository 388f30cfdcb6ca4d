// A running `velmo --serve` for integration tests, talked to over its HTTP bridge, and the
// stand-in sidecar it supervises.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"

namespace velmo::testsupport {

// <build>/bin/velmo.
std::filesystem::path velmo_exe();

// How to start `exe` with `args` the way a user's desktop would not: XDG_DATA_HOME set to
// `data_home`, no display and none of this process's VELMO_ variables, then `env` on top (which
// may set any of them again). Output is piped; the child stays in this session.
platform::process::SpawnOptions velmo_spawn_options(const std::filesystem::path& data_home,
                                                    std::vector<std::string> args,
                                                    std::vector<std::pair<std::string, std::string>> env,
                                                    const std::filesystem::path& exe = velmo_exe());

// The browser host's address line: "VELMO_SERVE_URL=http://127.0.0.1:<port>/#token=<64 hex>".
struct ServeUrl {
    int port = 0;
    std::string token;
};
std::optional<ServeUrl> parse_serve_url(const std::string& line);

// <build>/bin/velmo --serve --port 0 with a data folder of its own (XDG_DATA_HOME), no display
// and none of this process's VELMO_ variables; `env` is added on top. Its standard error goes to
// <data>/stderr.log. The constructor waits for the address line; `port` stays 0 when none came.
// Ended with SIGTERM (SIGKILL after 3 s) on destruction.
class ServedVelmo {
  public:
    using Json = nlohmann::json;
    using Env = std::vector<std::pair<std::string, std::string>>;

    explicit ServedVelmo(Env env = {});
    ~ServedVelmo();
    ServedVelmo(const ServedVelmo&) = delete;
    ServedVelmo& operator=(const ServedVelmo&) = delete;

    // POST /ipc/<name> with the session's token.
    httplib::Result call(const std::string& name, const Json& args = Json::object()) const;
    // The same, expected to answer 200; the answer's JSON (null when it did not).
    Json ok(const std::string& name, const Json& args = Json::object()) const;
    // Calls `name` every 50 ms until `pred` holds for its answer (returned) or `limit` has passed.
    std::optional<Json> poll(const std::string& name, const std::function<bool(const Json&)>& pred,
                             std::chrono::milliseconds limit) const;

    // A request to the stand-in sidecar (after `setup_library`); its JSON answer, null when none.
    Json sidecar(const std::string& method, const std::string& path, const Json& body = nullptr) const;
    // Takes the sidecar's endpoint, makes `root` the library and waits until its scan is done.
    void setup_library(const std::filesystem::path& root);
    // The id of the library file named `name`, found by a text search for its stem; 0 (and a
    // test failure) when it is not found within ten seconds.
    std::int64_t file_id(const std::string& name) const;

    // Ends the process (SIGTERM, SIGKILL after 3 s) and waits for it; later calls do nothing.
    void stop();

    // The back end's diagnostics records (velmo-rust.log under the data folder) of one event.
    std::vector<Json> records(const std::string& event) const;

    int pid() const;
    std::size_t rss_kib() const;      // its resident memory
    std::string read_stderr() const;  // what it wrote to standard error so far

    TempDir data{"velmo-serve"};
    int port = 0;
    std::string token;
    int sidecar_port = 0;
    std::string sidecar_token;

  private:
    std::shared_ptr<platform::process::ChildProcess> child_;
    int out_ = -1;  // its standard output, kept open while it runs
};

}  // namespace velmo::testsupport
