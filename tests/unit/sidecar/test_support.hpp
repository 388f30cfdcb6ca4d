// Shared bits of the supervisor tests: temp folders, the diagnostics log, the helper binary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/global.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velmo::sidecar::testing {

namespace fs = std::filesystem;

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Diagnostics initialised once per test process, in a folder of its own.
inline const fs::path& diag_folder() {
    static const struct Folder {
        TempDir dir{"velmo-sidecar-diag"};
        Folder() { diagnostics::init_diag_state(dir.path()); }
    } folder;
    return folder.dir.path();
}

// The records of one log ("velmo-rust.log" or "velmo-python.log") whose event is `event`.
inline std::vector<nlohmann::json> records(const std::string& log, const std::string& event) {
    return testsupport::log_records(diag_folder() / log, event);
}

inline fs::path helper_exe() {
    return fs::path(std::getenv("VELMO_BUILD_DIR")) / "tests" / "velmo_test_helper";
}

inline fs::path standin_exe() {
    return fs::path(std::getenv("VELMO_BUILD_DIR")) / "bin" / "velmo-search-sidecar" / "velmo-search-sidecar";
}

using testsupport::wait_until;

}  // namespace velmo::sidecar::testing

#include <mutex>

#include "platform/host/host.hpp"

namespace velmo::sidecar::testing {

// Keeps every emitted event.
class RecordingEmitter final : public platform::host::EventEmitter {
  public:
    bool emit(std::string_view event, const platform::host::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
        return true;
    }
    std::vector<std::pair<std::string, platform::host::Json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, platform::host::Json>> events_;
};

}  // namespace velmo::sidecar::testing
