/*
 * Reads, writes and splits files for the tests without throwing on stream errors: an unreadable
 * file simply yields an empty result.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace velmo::testsupport {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    // Takes the folder error instead of an exception; the write is attempted anyway.
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final line end adds no empty entry: "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<nlohmann::json> log_records(const std::filesystem::path& log, std::string_view event) {
    std::vector<nlohmann::json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Without exceptions, a broken line parses to a discarded value, which is_object then
        // skips.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace velmo::testsupport
