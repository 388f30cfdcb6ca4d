// Shared pieces of the shell's tests: a temporary folder, diagnostics in it, an App on a fake host.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/plugins.hpp"
#include "app/runtime.hpp"
#include "diagnostics/global.hpp"
#include "platform/host/fake/fake_host.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velmo::app::testing {

using testsupport::read_file;
using testsupport::TempDir;

// The back-end log's lines whose event is `event`.
inline std::vector<std::string> log_lines(const std::filesystem::path& diag, const std::string& event) {
    std::vector<std::string> out;
    std::istringstream in(read_file(diag / "velmo-rust.log"));
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"event\":\"" + event + "\"") != std::string::npos) out.push_back(line);
    return out;
}

using testsupport::AppFixture;

}  // namespace velmo::app::testing
