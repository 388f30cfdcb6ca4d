/*
 * Builds a StandinConfig from environment variables in a single pass. Every variable but the token
 * goes through one local helper that trims it and treats a blank value as unset. Numbers, flags
 * and modes must then match in full; one that doesn't is described in `problems` and its field
 * keeps the default, so a bad value never stops the reading. Values come only from the `lookup`
 * passed in, not from the process environment directly.
 */
#include "standin/switches.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velmo::standin {
namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// `from_chars` skips no leading blanks and accepts no plus sign, so callers trim first. A number
// outside the range of `T` fails instead of wrapping.
template <class T>
std::optional<T> parse_int(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The parse must also reach the end of the text: "12ms" yields 12 but stops at the "m", so it
    // is rejected.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

StandinConfig read_config(EnvLookup lookup, std::string& problems) {
    StandinConfig c;
    auto get = [&](const char* name) -> std::optional<std::string> {
        auto v = lookup(name);
        if (!v) return std::nullopt;
        std::string t = trim(*v);
        if (t.empty()) return std::nullopt;
        return t;
    };
    auto bad = [&](const char* name, const std::string& value) {
        problems += std::string("ignoring ") + name + "=" + value + ": not a valid value\n";
    };
    // Empty for both an unset and a malformed value; only the malformed one is reported, so
    // callers simply leave the default in place.
    auto get_u64 = [&](const char* name) -> std::optional<std::uint64_t> {
        auto v = get(name);
        if (!v) return std::nullopt;
        auto n = parse_int<std::uint64_t>(*v);
        if (!n) bad(name, *v);
        return n;
    };
    // Matching is exact and case-sensitive: "yes" or "TRUE" is reported and counts as off.
    auto get_flag = [&](const char* name) {
        auto v = get(name);
        if (!v) return false;
        if (*v == "1" || *v == "true") return true;
        if (*v != "0" && *v != "false") bad(name, *v);
        return false;
    };

    if (auto v = get("DATA_DIR")) c.data_dir = *v;
    // Parsed as 16 bits, so "70000" is out of range, gets reported and leaves the port at 0.
    if (auto v = get("SIDECAR_PORT")) {
        auto n = parse_int<std::uint16_t>(*v);
        if (n)
            c.port = *n;
        else
            bad("SIDECAR_PORT", *v);
    }
    // Taken through `lookup` itself, so the token is kept byte for byte, surrounding blanks
    // included.
    if (auto v = lookup("VELMO_SIDECAR_TOKEN")) c.token = *v;
    if (auto n = get_u64("VELMO_STANDIN_WARMUP_MS")) c.warmup = std::chrono::milliseconds(*n);
    if (auto v = get("VELMO_STANDIN_DEMO_LIBRARY")) c.demo_library = *v;

    TestSwitches& s = c.switches;
    if (auto n = get_u64("VELMO_STANDIN_PORT_LINE_DELAY_MS"))
        s.port_line_delay = std::chrono::milliseconds(*n);
    s.omit_port_line = get_flag("VELMO_STANDIN_OMIT_PORT_LINE");
    // The cap is applied while the value is still 64 bits wide, so the cast to int can't overflow.
    if (auto n = get_u64("VELMO_STANDIN_STDERR_LINES"))
        s.stderr_lines = static_cast<int>(std::min<std::uint64_t>(*n, 100000));
    // Code 0 is stored like any other, distinct from no exit code at all; 256 or -1 is reported.
    if (auto v = get("VELMO_STANDIN_EXIT_CODE")) {
        auto n = parse_int<int>(*v);
        if (n && *n >= 0 && *n <= 255)
            s.exit_code = *n;
        else
            bad("VELMO_STANDIN_EXIT_CODE", *v);
    }
    if (auto n = get_u64("VELMO_STANDIN_EXIT_DELAY_MS")) s.exit_delay = std::chrono::milliseconds(*n);
    s.crash_report = get_flag("VELMO_STANDIN_CRASH_REPORT");
    if (auto v = get("VELMO_STANDIN_PING")) {
        if (*v == "fail")
            s.ping = PingMode::fail;
        else if (*v == "hang")
            s.ping = PingMode::hang;
        else
            bad("VELMO_STANDIN_PING", *v);
    }
    if (auto v = get("VELMO_STANDIN_ETAG")) {
        if (*v == "weak")
            s.etag = EtagMode::weak;
        else if (*v == "none")
            s.etag = EtagMode::none;
        else
            bad("VELMO_STANDIN_ETAG", *v);
    }
    s.ignore_range = get_flag("VELMO_STANDIN_IGNORE_RANGE");
    // Stays optional because 0 differs from unset.
    s.etag_change_after = get_u64("VELMO_STANDIN_ETAG_CHANGE_AFTER");
    // For example, "7:missing, 9" maps 7 to "missing" and 9 to "unreachable". Only the first colon
    // splits an item, and a repeated id keeps its last reason.
    if (auto v = get("VELMO_STANDIN_ERROR_IDS")) {
        std::string_view rest = *v;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string item = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (item.empty()) continue;
            auto colon = item.find(':');
            std::string id_text = trim(std::string_view(item).substr(0, colon));
            std::string reason =
                colon == std::string::npos ? "unreachable" : trim(std::string_view(item).substr(colon + 1));
            auto id = parse_int<std::int64_t>(id_text);
            // One bad item, such as "7:" with its empty reason, is reported and skipped; the
            // others still count.
            if (!id || reason.empty()) {
                bad("VELMO_STANDIN_ERROR_IDS", item);
                continue;
            }
            s.error_ids[*id] = reason;
        }
    }
    s.no_sample_rate = get_flag("VELMO_STANDIN_NO_SAMPLE_RATE");
    s.refuse_layout = get_flag("VELMO_STANDIN_REFUSE_LAYOUT");
    s.serve_as_stored = get_flag("VELMO_STANDIN_SERVE_AS_STORED");
    if (auto n = get_u64("VELMO_STANDIN_MODEL_LOADING_COUNT")) s.model_loading_count = *n;
    if (auto n = get_u64("VELMO_STANDIN_INGEST_DELAY_MS")) s.ingest_delay = std::chrono::milliseconds(*n);
    if (auto n = get_u64("VELMO_STANDIN_COPY_DELAY_MS")) s.copy_delay = std::chrono::milliseconds(*n);
    return c;
}

}  // namespace velmo::standin
