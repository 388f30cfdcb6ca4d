// Whole-file reads and writes for test fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo::testsupport {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Replaces the file with `bytes`, making its parent folders first.
void write_file(const std::filesystem::path& p, std::string_view bytes);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// The records of a diagnostics log (one JSON object a line) whose "event" is `event`, in order.
std::vector<nlohmann::json> log_records(const std::filesystem::path& log, std::string_view event);

}  // namespace velmo::testsupport
