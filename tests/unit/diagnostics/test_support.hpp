// Helpers for the diagnostics tests, from the shared test support.
#pragma once

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velmo::diagnostics::testing {

using testsupport::lines_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

}  // namespace velmo::diagnostics::testing
